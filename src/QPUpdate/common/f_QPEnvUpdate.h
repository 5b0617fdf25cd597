// The binding of the outside usage-tracking library libQPEnvUpdateSDK.so
// (beside the program by default), shared by the upgrade library and the
// update service. Nineteen exports are bound by name; only three are called:
//   int  InitializeQPEnvUpdate(char* params)          params: a 10,240-byte buffer
//   void TrackCustomData(const char* a, const char* b, const char* c, char** data)
//                                                     *data: a 10,240-byte buffer
//   bool isFinished()
// Texts handed in hold at most 10,239 bytes and a NUL (longer ones are cut);
// the library may rewrite a buffer, and what it leaves is read up to its NUL
// or the buffer's last byte, which always counts as the NUL.
//
// A missing library or export never fails the caller: initialisation
// answers -1, custom data is dropped, isFinished answers true. An
// initialisation answering -1 unbinds every export (the library stays
// loaded), so nothing more goes out.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Module.h"

namespace qpupdate {

inline constexpr size_t kTrackBufferSize = 10240;
inline constexpr const char* kTrackingLibraryName = "QPEnvUpdateSDK.dll";

class TQPEnvUpdate {
 public:
  // Binds the library at `libraryPath` (default: beside the program).
  explicit TQPEnvUpdate(std::filesystem::path libraryPath = DefaultLibraryPath());
  ~TQPEnvUpdate();
  TQPEnvUpdate(const TQPEnvUpdate&) = delete;
  TQPEnvUpdate& operator=(const TQPEnvUpdate&) = delete;

  static std::filesystem::path DefaultLibraryPath();

  bool IsLoaded() const { return library_.loaded(); }
  // Any export bound (false after a failed initialisation).
  bool IsBound() const;
  // Initialises the library with the parameter list; -1 when it is not
  // bound or answers -1. `libPath`, when a file exists there, replaces the
  // library path before loading.
  int InitializeTracking(std::string& params, const std::filesystem::path& libPath = {});
  void TrackCustomData(const std::string& a, const std::string& b, const std::string& c, std::string& data);
  bool IsFinished();
  // "AreaCode=<code>;" to InitializeTracking; the answer is not used.
  void SendAreaCode(const std::string& areaCode);

 private:
  void Load();
  void BindExports();
  void UnbindExports();

  std::filesystem::path path_;
  platform::Module library_;
  using InitializeFn = int(char*);
  using TrackCustomDataFn = void(const char*, const char*, const char*, char**);
  using IsFinishedFn = bool();
  InitializeFn* initialize_ = nullptr;
  TrackCustomDataFn* trackCustomData_ = nullptr;
  IsFinishedFn* isFinished_ = nullptr;
  int otherBound_ = 0;  // exports bound but never called
};

// The process-wide binding, made at first use.
TQPEnvUpdate& GetQPEnvUpdate();
// Replaces the process-wide binding by one of `libraryPath` (the default
// path when empty): a test's own library.
void ResetQPEnvUpdate(const std::filesystem::path& libraryPath = {});
// Frees the process-wide binding (unload; between test cases); the next use
// binds again.
void ReleaseQPEnvUpdate();

// Hands a report to the tracking library's custom data: with the library
// loaded, `gatherData` (when not empty) becomes the item "gatherData" of
// `params`, the list is logged as "QPEnvUpdate.TrackCustomData:" and sent
// with `a`, `b`, `c`; `params` then holds what the library left. Nothing
// happens when the library is not loaded.
void TrackGatherData(TQPEnvUpdate& binding, const std::string& a, const std::string& b, const std::string& c,
                     std::string& params, const std::string& gatherData);
// The same through the process-wide binding (the service's HotGather).
void HotGather(const std::string& a, const std::string& b, const std::string& c, std::string& params,
               const std::string& gatherData);

}  // namespace qpupdate

// The plug-in's binding of the outside usage-tracking library
// libQPEnvUpdateSDK.so: one instance per process, made at first use.
//
// The library is looked for in <drive>/Vorelta/EnvUpdate/, else in the host
// program's folder, and is loaded only by that absolute path and only when
// neither the file nor its folder could have been written by another user.
// Two exports are bound by name (either may be missing):
//   int  InitializeQPEnvUpdate(char* params)          params: a 10,240-byte buffer
//   void TrackCustomData(const char* uid, const char* pid, const char* theme, char** data)
//                                                     *data: a 10,240-byte buffer
// Texts handed in hold at most 10,239 bytes and a NUL (longer ones are cut);
// what the library leaves in a buffer is read up to its NUL or the buffer's
// end.
#pragma once

#include <filesystem>
#include <string>

#include "platform/Module.h"

namespace vlnative {

inline constexpr size_t kEnvUpdateBufferSize = 10240;

class TQPEnvUpdate {
 public:
  // Finds and loads the library and initialises it with the empty list.
  TQPEnvUpdate();
  ~TQPEnvUpdate() = default;
  TQPEnvUpdate(const TQPEnvUpdate&) = delete;
  TQPEnvUpdate& operator=(const TQPEnvUpdate&) = delete;

  // <drive>/Vorelta/EnvUpdate/libQPEnvUpdateSDK.so when it exists, else the
  // library in the host folder.
  static std::filesystem::path LibraryPath();

  bool Loaded() const { return library_.loaded(); }
  // Appends the area code to `params` and hands the list to
  // InitializeQPEnvUpdate; `params` then holds what the library left. -1
  // without the export. `newPath`, when given, is loaded first.
  int Initialize(std::string& params, const std::filesystem::path& newPath = {});
  // Hands a record to TrackCustomData; false without the export.
  bool TrackCustomData(const std::string& uid, const std::string& pid, const std::string& theme,
                       const std::string& record);

 private:
  void Load(const std::filesystem::path& path);

  using InitializeFn = int(char*);
  using TrackCustomDataFn = void(const char*, const char*, const char*, char**);
  InitializeFn* initialize_ = nullptr;
  TrackCustomDataFn* trackCustomData_ = nullptr;
  platform::Module library_;
  std::filesystem::path path_;
};

// The area code handed to the library: characters 2 to 5 of [QYXX] SWJGDM of
// VLCommon.ini when it has at least six characters, else [Common] Areacode,
// "0000" when neither gives one or the file is missing.
std::string EnvUpdateAreaCode();

// The process-wide binding, made (and the library loaded) at first use.
TQPEnvUpdate& QPEnvUpdate();
// Frees the process-wide binding and unloads the library (the plug-in's last
// steps).
void ReleaseQPEnvUpdate();

}  // namespace vlnative

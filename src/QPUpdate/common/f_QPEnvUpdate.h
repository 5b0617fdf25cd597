// The binding of the optional usage-tracking library libQPEnvUpdateSDK.so.
//
// The library is looked for beside the host program (or at the path given);
// when it or its export is missing the binding is disabled and every call
// does nothing. Only the custom-data export is used here: statistics and
// failure reports travel through it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Module.h"

namespace qpupdate {

inline constexpr const char* kQPEnvUpdateLibrary = "libQPEnvUpdateSDK.so";
// The size of the buffer the parameter list is handed over in.
inline constexpr size_t kTrackDataBufferSize = 10240;

class TQPEnvUpdate {
 public:
  // Binds `library` when it exists (the host program's folder +
  // libQPEnvUpdateSDK.so when empty).
  explicit TQPEnvUpdate(const std::filesystem::path& library = {});
  TQPEnvUpdate(const TQPEnvUpdate&) = delete;
  TQPEnvUpdate& operator=(const TQPEnvUpdate&) = delete;

  bool Enabled() const { return track_ != nullptr; }
  // Hands `data` (a parameter list, cut to the buffer) to the library with
  // the three texts; `data` receives what the library left in the buffer.
  // Nothing happens when the binding is disabled.
  void TrackCustomData(std::string_view a, std::string_view b, std::string_view c, std::string& data);

 private:
  using TrackFn = void (*)(const char*, const char*, const char*, char**);
  platform::Module module_;
  TrackFn track_ = nullptr;
};

// The process's binding, created at first use.
TQPEnvUpdate& GetQPEnvUpdate();
// Replaces the process's binding by one of `library` (tests).
void ResetQPEnvUpdate(const std::filesystem::path& library = {});
// Frees the binding; the next use binds again.
void ReleaseQPEnvUpdate();

}  // namespace qpupdate

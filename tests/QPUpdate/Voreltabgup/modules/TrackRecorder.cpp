// A stand-in for the usage-tracking library: records every call in
// "track-record.txt" beside itself, one line each:
//   Init|<params>
//   Track|<a>|<b>|<c>|<length of the data>|<data>
// Files beside it steer it: "init-fails" makes InitializeQPEnvUpdate answer
// -1; "fill" makes TrackCustomData fill the whole buffer without a NUL;
// otherwise it appends ";answered=1" to the data; "busy" makes isFinished
// false.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Export.h"

namespace {

constexpr size_t kBufferSize = 10240;

std::filesystem::path Beside(const char* name) {
  Dl_info info{};
  ::dladdr(reinterpret_cast<void*>(&Beside), &info);
  return std::filesystem::path(info.dli_fname).parent_path() / name;
}

void Record(const std::string& line) { std::ofstream(Beside("track-record.txt"), std::ios::app) << line << "\n"; }

}  // namespace

VL_EXPORT int InitializeQPEnvUpdate(char* params) {
  Record(std::string("Init|") + params);
  return std::filesystem::exists(Beside("init-fails")) ? -1 : 0;
}

VL_EXPORT void TrackCustomData(const char* a, const char* b, const char* c, char** data) {
  const std::string text = *data;
  Record(std::string("Track|") + a + "|" + b + "|" + c + "|" + std::to_string(text.size()) + "|" + text);
  if (std::filesystem::exists(Beside("fill"))) {
    std::memset(*data, 'x', kBufferSize);
    return;
  }
  const char answer[] = ";answered=1";
  if (text.size() + sizeof answer <= kBufferSize) std::strcat(*data, answer);
}

VL_EXPORT bool isFinished() { return !std::filesystem::exists(Beside("busy")); }

// Bound by the service, never called.
VL_EXPORT void FinalizaQPEnvUpdate() {}
VL_EXPORT void TrackAppStart() {}
VL_EXPORT void TrackAppEnd() {}
VL_EXPORT void TrackPageStart() {}
VL_EXPORT void TrackPageEnd() {}
VL_EXPORT void TrackEvent() {}
VL_EXPORT void ReportAppState() {}
VL_EXPORT void setTrackDebugMode() {}
VL_EXPORT void SendTaskData() {}
VL_EXPORT void SetGatherSwitchOn() {}
VL_EXPORT void SetGatherSwitchOff() {}
VL_EXPORT void SetProxy() {}
VL_EXPORT void PlugInInstall() {}
VL_EXPORT void Install() {}
VL_EXPORT void RepairInstall() {}
VL_EXPORT void UnInstall() {}

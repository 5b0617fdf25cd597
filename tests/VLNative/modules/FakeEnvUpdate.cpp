// A stand-in of the outside usage-tracking library: appends every call to
// the file named by $VL_FAKE_ENVUPDATE_LOG, one line each, starting with the
// file this copy was loaded from:
//   <file> init <params>
//   <file> track <uid>|<pid>|<theme>|<data>
// With $VL_FAKE_ENVUPDATE_FILL set, the initialisation fills the whole
// buffer without a NUL, as a careless library may.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Export.h"

namespace {

void Record(const std::string& line) {
  const char* log = std::getenv("VL_FAKE_ENVUPDATE_LOG");
  if (log == nullptr) return;
  Dl_info info{};
  static const char anchor = 0;
  const char* file = (::dladdr(&anchor, &info) != 0 && info.dli_fname != nullptr) ? info.dli_fname : "?";
  if (FILE* f = std::fopen(log, "a")) {
    std::fprintf(f, "%s %s\n", file, line.c_str());
    std::fclose(f);
  }
}

}  // namespace

VL_EXPORT int InitializeQPEnvUpdate(char* params);

int InitializeQPEnvUpdate(char* params) {
  Record(std::string("init ") + params);
  if (std::getenv("VL_FAKE_ENVUPDATE_FILL") != nullptr) std::memset(params, 'x', 10240);
  return 7;
}

#ifndef VL_FAKE_ENVUPDATE_NO_TRACK
VL_EXPORT void TrackCustomData(const char* uid, const char* pid, const char* theme, char** data);

void TrackCustomData(const char* uid, const char* pid, const char* theme, char** data) {
  Record(std::string("track ") + uid + "|" + pid + "|" + theme + "|" + *data);
  // The library writes its answer into the buffer it was handed.
  std::strcpy(*data, "Result=0;");
}
#endif

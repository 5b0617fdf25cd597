// A recording stand-in of libQPGrant.so for the boot program's tests: each
// call appends "<export>|<text 1>|<text 2>|<text 3>|<parameter text>" to
// QPGrant.calls beside the library. UpgradeOnline then fills the whole
// 102,400-byte buffer (102,399 characters "r" and the NUL) and answers 0.
#include <cstring>
#include <fstream>
#include <string>

#include "base/intf/QPGrantIntf.h"
#include "platform/Export.h"
#include "platform/Paths.h"

namespace {

void Record(const char* name, const char* a, const char* b, const char* c, char** params) {
  std::ofstream out(platform::ModuleDir(reinterpret_cast<const void*>(&Record)) / "QPGrant.calls", std::ios::app);
  out << name << '|' << a << '|' << b << '|' << c << '|' << *params << "\n";
}

}  // namespace

VL_EXPORT int RegBackgroundUpdate(const char* runningPath, const char* entryNames, const char* libPath, char** params) {
  Record("RegBackgroundUpdate", runningPath, entryNames, libPath, params);
  return 0;
}

VL_EXPORT int UpgradeOnline(const char* nsrsbh, const char* productList, const char* entryNames, char** params) {
  Record("UpgradeOnline", nsrsbh, productList, entryNames, params);
  std::memset(*params, 'r', intf::kQPGrantBufferSize - 1);
  (*params)[intf::kQPGrantBufferSize - 1] = '\0';
  return 0;
}

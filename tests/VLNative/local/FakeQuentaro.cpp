// A stand-in of the portal's taxpayer library: the portal path chooses the
// answer.
#include <cstring>

#include "platform/Export.h"

#ifndef VL_FAKE_QUENTARO_NO_EXPORT
VL_EXPORT bool GetNsrRegList(const char* path, char** result, char** error);

bool GetNsrRegList(const char* path, char** result, char** error) {
  if (std::strcmp(path, "list") == 0) {
    std::strcpy(*result, "[{\"nsrsbh\":\"91110000\",\"nsrmc\":\"\xE6\xB5\x8B\xE8\xAF\x95\"}]");
    return true;
  }
  if (std::strcmp(path, "empty") == 0) return true;
  if (std::strcmp(path, "full") == 0) {
    // The whole buffer without a NUL.
    std::memset(*result, 'x', 1048576);
    return true;
  }
  std::strcpy(*error, "no portal at ");
  std::strncat(*error, path, 900);
  return false;
}
#else
VL_EXPORT int SomethingElse();
int SomethingElse() { return 1; }
#endif

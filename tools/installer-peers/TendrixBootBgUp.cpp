// The installer's client library for the upgrade library: its
// GetUpdateRequestInfo answers the product of the "Version" file beside the
// library ("<PID>=<Ver>"), with empty taxpayer id and tax-office code and
// the parameter list left as it came.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/intf/QPGrantIntf.h"
#include "platform/Export.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"

namespace {

void Put(char** buffer, const std::string& text) {
  if (buffer == nullptr || *buffer == nullptr) return;
  const size_t n = std::min(text.size(), intf::kQPGrantBufferSize - 1);
  std::memcpy(*buffer, text.data(), n);
  (*buffer)[n] = '\0';
}

}  // namespace

VL_EXPORT void GetUpdateRequestInfo(char** pNsrsbh, char** pProductInfo, char** pSwjgdm, char** /*pFuncParams*/) {
  const auto version = platform::ModuleDir(reinterpret_cast<const void*>(&Put)) / "Version";
  const std::string pid = platform::ini::ReadString(version, "Tendrix", "PID", "07380100010000");
  const std::string ver = platform::ini::ReadString(version, "Tendrix", "Ver", "");
  Put(pNsrsbh, "");
  Put(pProductInfo, pid + "=" + ver);
  Put(pSwjgdm, "");
}

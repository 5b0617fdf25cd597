// A client library as the registry calls it: answers GetUpdateRequestInfo.
// The answers are derived from the parameter list it is handed, so a test
// can both steer them and see what it was given:
//   taxpayer id  = "NSR" + KVTGUID
//   product list = the value of `products`
//   tax office   = "14403000000"
//   parameter list gains "seen=1".
// With "broken=1" in the list it answers as the framework does when its
// manifest cannot be read: empty answers, "ErrorCode=-1;ErrorMsg=..." added.
#include <cstring>
#include <string>

#include "platform/Export.h"

namespace {

std::string Param(const std::string& text, const std::string& key) {
  const std::string needle = key + "=";
  size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == ';') {
      const size_t start = at + needle.size();
      const size_t end = text.find(';', start);
      std::string value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"&eq%", "="}, {"&lim%", ";"}}) {
        for (size_t p; (p = value.find(from)) != std::string::npos;) value.replace(p, from.size(), to);
      }
      return value;
    }
    at += needle.size();
  }
  return {};
}

void Put(char** target, const std::string& text) { std::strcpy(*target, text.c_str()); }

}  // namespace

VL_EXPORT void GetUpdateRequestInfo(char** pNsrsbh, char** pProductInfo, char** pSwjgdm, char** pFuncParams) {
  const std::string params = *pFuncParams;
  if (Param(params, "broken") == "1") {
    Put(pNsrsbh, "");
    Put(pProductInfo, "");
    Put(pSwjgdm, "");
    Put(pFuncParams, params + "ErrorCode=-1;ErrorMsg=manifest unreadable;");
    return;
  }
  Put(pNsrsbh, "NSR" + Param(params, "KVTGUID"));
  Put(pProductInfo, Param(params, "products"));
  Put(pSwjgdm, "14403000000");
  Put(pFuncParams, params + "seen=1;");
}

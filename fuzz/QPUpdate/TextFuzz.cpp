// Parameter lists, product lists, proxy passwords and AES hex texts come
// from files other programs write and from callers of the exports. The
// input is split at '\x01' into list, key and value; every routine must
// cope, and a plain value set under a plain key reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "QPUpdate/common/AES.h"
#include "QPUpdate/common/ProxySettings.h"
#include "QPUpdate/common/TCrypt.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"

using namespace qpupdate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t a = input.find('\x01');
  const size_t b = a == std::string_view::npos ? a : input.find('\x01', a + 1);
  const std::string_view list = input.substr(0, a);
  const std::string_view key = a == std::string_view::npos ? std::string_view() : input.substr(a + 1, b - a - 1);
  const std::string_view value = b == std::string_view::npos ? std::string_view() : input.substr(b + 1);

  GetParamValue(list, key);
  GetParamValueTrimmed(list, key);
  const std::string set = SetParamValue(list, key, value);
  const bool plainKey = !key.empty() && key.find_first_of("=;") == std::string_view::npos;
  if (plainKey && !value.empty() && value.find('&') == std::string_view::npos && GetParamValue(set, key) != value)
    std::abort();

  const std::string normalized = NormalizeVersion(value);
  if (NormalizeVersion(normalized) != normalized) std::abort();
  NormalizeProductList(list);
  TStringList items;
  SplitTrimmed(input, items, ';');
  for (const std::string& item : items)
    if (item.empty()) std::abort();
  GetHostUrl(input);
  MaskProxyCredentials(input);
  NormalizeProxyMode(input);

  const TCrypt crypt;
  crypt.Decrypt(input);
  DecryptMarkedPassword(input);
  for (bool pkcs7 : {false, true}) {
    try {
      DecryptHexText(list, key, pkcs7, static_cast<int>(size % 4));
    } catch (const EConvertError&) {
    } catch (const EReadError&) {
    } catch (const EAESError&) {
    }
  }
  if (!value.empty()) {
    const std::string hex = EncryptToHexText(value, key, true, 0);
    if (DecryptHexText(hex, key, true, 0) != value && value.size() % 16 != 0) std::abort();
  }
  return 0;
}

// Parameter lists, BOM texts and log masking come from hosts, pages and
// files. The input is split at '\x01' into list, key and value; every
// routine must cope, and a value set under a plain key reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Hostara/core/FrameLog.h"
#include "Hostara/core/MachineTextUtils.h"
#include "Hostara/core/ParamList.h"
#include "platform/TextConv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t a = input.find('\x01');
  const size_t b = a == std::string_view::npos ? a : input.find('\x01', a + 1);
  const std::string_view list = input.substr(0, a);
  const std::string_view key = a == std::string_view::npos ? std::string_view() : input.substr(a + 1, b - a - 1);
  const std::string_view value = b == std::string_view::npos ? std::string_view() : input.substr(b + 1);

  hostara::ReadBomText(input);
  hostara::MaskSecrets(input);
  hostara::GetParamA(list, key);
  hostara::GetParamValue(platform::Utf8ToUtf16(list), platform::Utf8ToUtf16(key));
  const std::string unescaped = hostara::UnescapeParamA(value);
  hostara::UnescapeParamValue(platform::Utf8ToUtf16(value));

  const std::string set = hostara::SetParamA(list, key, value);
  // A plain key (no separators, no escapes) and a non-empty value without
  // escape-like text read back exactly.
  const bool plainKey = !key.empty() && key.find_first_of("=;&") == std::string_view::npos;
  const bool plainValue = !value.empty() && value.find('&') == std::string_view::npos;
  if (plainKey && plainValue && hostara::GetParamA(set, key) != value) std::abort();
  if (hostara::UnescapeParamA(hostara::EscapeParamA(value)) != value && value.find('&') == std::string_view::npos) {
    std::abort();
  }
  return 0;
}

/*
 * Converts text between UTF-8 and UTF-16LE bytes by way of a u16string; shifts and masks set the
 * byte order, so it does not depend on the host's.
 */
#include "push/IPC/WireText.h"

#include <cstdint>

#include "platform/TextConv.h"

namespace push::ipc {

std::string ToWireText(std::string_view utf8) {
  const std::u16string units = platform::Utf8ToUtf16(utf8);
  std::string out;
  out.reserve(units.size() * 2);
  for (const char16_t unit : units) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

std::string FromWireText(std::string_view utf16le) {
  std::u16string units(utf16le.size() / 2, u'\0');
  for (size_t k = 0; k < units.size(); ++k) {
    // The uint8_t casts keep a byte of 0x80 or more from sign-extending into the other half.
    units[k] = static_cast<char16_t>(static_cast<uint8_t>(utf16le[2 * k]) |
                                     (static_cast<uint8_t>(utf16le[2 * k + 1]) << 8));
  }
  return platform::Utf16ToUtf8(units);
}

}  // namespace push::ipc

// The Base64 alphabet of RFC 4648 and the group encoder shared by TBase64 and
// the stream Base64.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace codecs::base64 {

inline constexpr char kPad = '=';

// The 6-bit value of an alphabet character, or -1 for any other byte
// (the pad character included).
int ValueOf(char c);

// True for the 64 alphabet characters and the pad character.
inline bool IsBase64Char(char c) { return c == kPad || ValueOf(c) >= 0; }

// Appends the Base64 text of `bytes`: four characters per three bytes and, for
// a final group of one or two bytes, "==" or "=". No line breaks.
void AppendEncoded(std::string_view bytes, std::string& out);

}  // namespace codecs::base64

// Hand-made byte strings for the wire tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace pipetest {

// Takes int so that values above 127, such as 0xFF, need no cast in the list.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

inline std::string Int32LE(int32_t v) {
  std::string out;
  // Lowest byte first, so 32 gives 20 00 00 00. Shifting the unsigned form makes -1 come out as
  // four FF bytes.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
  return out;
}

inline std::string Int64LE(int64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
  return out;
}

// ASCII -> UTF-16LE, written out by hand rather than by the code under test.
inline std::string AsciiUtf16(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) {
    // The low byte comes first and the high byte is zero, which holds only for characters below
    // 128.
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// One stream entry from its parts.
inline std::string Entry(std::string_view name, std::string_view value) {
  // The name's length counts bytes, not characters. "Command" with "SIGNAL" takes 4 + 14 + 8 + 6 =
  // 32 bytes.
  const std::string wireName = AsciiUtf16(name);
  return Int32LE(static_cast<int32_t>(wireName.size())) + wireName + Int64LE(static_cast<int64_t>(value.size())) +
         std::string(value);
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    // The cast keeps a negative char from being widened with its sign.
    out.push_back(kHex[(static_cast<uint8_t>(c) >> 4) & 0xF]);
    out.push_back(kHex[static_cast<uint8_t>(c) & 0xF]);
  }
  return out;
}

}  // namespace pipetest

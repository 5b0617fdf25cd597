/*
 * Maps between 6-bit values and Base64 characters. Encoding indexes the alphabet string directly,
 * while decoding uses a reverse table built from that same string at compile time, so the two
 * directions cannot disagree.
 */
#include "base/codecs/Base64Alphabet.h"

#include <array>

namespace codecs::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> MakeValues() {
  std::array<signed char, 256> values{};
  // Zero is the value of A, so bytes outside the alphabet need -1 to stand apart.
  for (auto& v : values) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return values;
}

constexpr std::array<signed char, 256> kValues = MakeValues();

}  // namespace

// The cast keeps bytes above 127 from becoming negative indexes where char is signed.
int ValueOf(char c) { return kValues[static_cast<unsigned char>(c)]; }

void AppendEncoded(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned b0 = static_cast<unsigned char>(bytes[i]);
    const unsigned b1 = static_cast<unsigned char>(bytes[i + 1]);
    const unsigned b2 = static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)];
    out += kAlphabet[b2 & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const unsigned b0 = static_cast<unsigned char>(bytes[i]);
  const unsigned b1 = rest == 2 ? static_cast<unsigned char>(bytes[i + 1]) : 0u;
  // For the two bytes 77 and 97 (Ma) the values are 19, 22 and 4, giving TWE and one pad.
  out += kAlphabet[b0 >> 2];
  out += kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
  out += rest == 2 ? kAlphabet[(b1 & 0x0F) << 2] : kPad;
  out += kPad;
}

}  // namespace codecs::base64

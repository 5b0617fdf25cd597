// The small cipher of "(*)"-marked proxy passwords.
//
// Decoding: the text is cut into blocks of kBlockLength characters; each
// block into groups of three characters read as a number in base
// kLargeBase (digits: the first characters of the alphabet) and rewritten
// in base kSmallBase, six digits wide (a shorter last group: three digits).
// The odd groups form a front text, the even ones are put in front of a back
// text; front + back, read three decimal digits at a time, gives one
// character each. The first two decoded characters are a number from 10 to
// 99 that, plus kStartKey, starts a 16-bit key; every further character c
// yields c XOR the key's high byte, and the key becomes
// (c + key) * kMultiplier + kAddend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qpupdate {

class TCrypt {
 public:
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+-";
  static constexpr size_t kBlockLength = 30;
  // 64^3 exceeds 255255, the largest pair of three-digit character codes a
  // six-digit group carries.
  static constexpr int kLargeBase = 64;
  static constexpr int kSmallBase = 10;
  static constexpr uint16_t kMultiplier = 52845;
  static constexpr uint16_t kAddend = 22719;
  static constexpr uint16_t kStartKey = 41;

  // The plain text, or "" when the text does not decode to a key number and
  // at least one character.
  std::string Decrypt(std::string_view text) const;
  // The inverse, for writers of such passwords; `keyNumber` from 10 to 99.
  std::string Encrypt(std::string_view plain, int keyNumber) const;
};

// A password beginning with "(*)": the rest (at most 255 characters)
// decoded by TCrypt; any other text as it is.
std::string DecryptMarkedPassword(std::string_view password);

}  // namespace qpupdate

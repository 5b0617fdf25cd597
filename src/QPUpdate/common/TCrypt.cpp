#include "QPUpdate/common/TCrypt.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace qpupdate {

namespace {

constexpr size_t kGroupChars = 3;
constexpr size_t kFullDigits = 6;   // a three-character group in decimal
constexpr size_t kShortDigits = 3;  // a shorter last group

// Value of a group in the large base; -1 for a character outside its digits.
long long ReadLarge(std::string_view group) {
  long long value = 0;
  for (char c : group) {
    const size_t digit = TCrypt::kAlphabet.find(c);
    if (digit == std::string_view::npos || digit >= static_cast<size_t>(TCrypt::kLargeBase)) return -1;
    value = value * TCrypt::kLargeBase + static_cast<long long>(digit);
  }
  return value;
}

std::string WriteBase(long long value, int base, size_t width) {
  std::string digits;
  do {
    digits.insert(digits.begin(), TCrypt::kAlphabet[static_cast<size_t>(value % base)]);
    value /= base;
  } while (value > 0);
  if (digits.size() < width) digits.insert(0, width - digits.size(), TCrypt::kAlphabet[0]);
  return digits;
}

// One block of cipher characters to its decimal text (front + back).
std::string DecodeBlock(std::string_view block) {
  std::string front, back;
  size_t index = 0;
  for (size_t at = 0; at < block.size(); at += kGroupChars, ++index) {
    const std::string_view group = block.substr(at, kGroupChars);
    const long long value = ReadLarge(group);
    const std::string rewritten =
        value < 0 ? std::string() : WriteBase(value, TCrypt::kSmallBase, group.size() == kGroupChars ? kFullDigits : kShortDigits);
    if (index % 2 == 0) {
      front += rewritten;
    } else {
      back.insert(0, rewritten);
    }
  }
  const std::string digits = front + back;
  std::string out;
  for (size_t at = 0; at + 3 <= digits.size(); at += 3) {  // a last lone digit or two is ignored
    int number = 0;
    bool ok = true;
    for (size_t i = at; i < at + 3; ++i) {
      if (digits[i] < '0' || digits[i] > '9') ok = false;
      number = number * 10 + (digits[i] - '0');
    }
    out += static_cast<char>(ok ? (number & 0xFF) : 0);
  }
  return out;
}

// The block's digit text split into its groups' decimal pieces and encoded.
std::string EncodeBlock(std::string_view digits) {
  std::vector<size_t> widths(digits.size() / kFullDigits, kFullDigits);
  if (digits.size() % kFullDigits != 0) widths.push_back(kShortDigits);
  std::vector<std::string> groups(widths.size());
  size_t at = 0;
  for (size_t i = 0; i < widths.size(); i += 2) {  // front: odd groups in order
    groups[i] = std::string(digits.substr(at, widths[i]));
    at += widths[i];
  }
  // back: the even groups, last first
  for (size_t i = widths.size() - (widths.size() % 2 == 0 ? 1 : 2); i >= 1 && i < widths.size(); i -= 2) {
    groups[i] = std::string(digits.substr(at, widths[i]));
    at += widths[i];
    if (i == 1) break;
  }
  std::string out;
  for (size_t i = 0; i < groups.size(); ++i)
    out += WriteBase(std::stoll(groups[i]), TCrypt::kLargeBase, widths[i] == kFullDigits ? kGroupChars : 2);
  return out;
}

// The key after a byte: (byte + key) * kMultiplier + kAddend, modulo 2^16.
// Unsigned, so the product wraps instead of overflowing an int.
uint16_t NextKey(uint8_t c, uint16_t key) {
  return static_cast<uint16_t>((uint32_t{c} + key) * TCrypt::kMultiplier + TCrypt::kAddend);
}

}  // namespace

std::string TCrypt::Decrypt(std::string_view text) const {
  std::string decoded;
  for (size_t at = 0; at < text.size(); at += kBlockLength) decoded += DecodeBlock(text.substr(at, kBlockLength));
  if (decoded.size() <= 2) return {};
  const char a = decoded[0], b = decoded[1];
  // Two digits, or a sign and a digit (which is below 10 and so refused).
  if (!(a >= '0' && a <= '9') || !(b >= '0' && b <= '9')) return {};
  const int number = (a - '0') * 10 + (b - '0');
  if (number < 10 || number > 99) return {};
  auto key = static_cast<uint16_t>(number + kStartKey);
  std::string out;
  for (size_t i = 2; i < decoded.size(); ++i) {
    const auto c = static_cast<uint8_t>(decoded[i]);
    out += static_cast<char>(c ^ (key >> 8));
    key = NextKey(c, key);
  }
  return out;
}

std::string TCrypt::Encrypt(std::string_view plain, int keyNumber) const {
  if (keyNumber < 10 || keyNumber > 99) throw std::invalid_argument("key number out of range");
  std::string stream = std::to_string(keyNumber);
  auto key = static_cast<uint16_t>(keyNumber + kStartKey);
  for (char p : plain) {
    const auto c = static_cast<uint8_t>(static_cast<uint8_t>(p) ^ (key >> 8));
    stream += static_cast<char>(c);
    key = NextKey(c, key);
  }
  std::string digits;
  for (char c : stream) digits += WriteBase(static_cast<uint8_t>(c), 10, 3);
  // A block of kBlockLength characters carries 2 * kBlockLength digits.
  std::string out;
  const size_t perBlock = 2 * kBlockLength;
  for (size_t at = 0; at < digits.size(); at += perBlock)
    out += EncodeBlock(std::string_view(digits).substr(at, perBlock));
  return out;
}

std::string DecryptMarkedPassword(std::string_view password) {
  if (!password.starts_with("(*)")) return std::string(password);
  return TCrypt().Decrypt(password.substr(3, 255));
}

}  // namespace qpupdate

/*
 * Converts between UTF-8 and UTF-16, repairs invalid UTF-8 and compares text without ASCII case.
 * Utf8ToUtf16 and the sanitiser share DecodeUtf8, so both place replacement characters at the same
 * spots. CompareText, SameText, StartsWithNoCase and UpperCase all rest on Fold, so they agree on
 * which letters are equal.
 */
#include "platform/TextConv.h"

#include <cstdint>
#include <cstring>

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Lies above U+10FFFF, so it cannot be confused with a decoded character, not even with a U+FFFD
// that was properly encoded in the input.
constexpr char32_t kInvalid = 0xFFFFFFFF;  // DecodeUtf8: not a character

// Decodes one character at `i` and advances past it. An invalid sequence
// gives kInvalid and advances past its maximal invalid prefix (at least one
// byte), the way the Unicode standard recommends.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  char32_t cp = 0;
  // C0 and C1 could only start overlong forms and F5 upwards only values above U+10FFFF; like
  // stray continuation bytes, they fall to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    ++i;
    return kInvalid;
  }
  size_t k = i + 1;
  for (size_t n = 0; n < need; ++n, ++k) {
    if (k >= s.size() || byte(k) < lo || byte(k) > hi) {
      // The offending byte is not consumed, as it may start a character: E2 82 41 gives one
      // kInvalid and then 'A'.
      i = k;
      return kInvalid;
    }
    // For E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC. The narrowed range holds for the first
    // continuation byte alone, so it is widened again afterwards.
    cp = (cp << 6) | (byte(k) & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  i = k;
  return cp;
}

// Folds to upper case, so that the order is the one of the class library's CompareText
// ('_' sorts after letters).
unsigned char Fold(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - ('a' - 'A')) : u;
}
}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: a sequence of one to three bytes gives one unit, and one of four bytes
  // gives two.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = DecodeUtf8(utf8, i);
    if (cp == kInvalid) cp = kReplacement;
    // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten,
    // 0x200, give DE00.
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // An estimate, not a bound: a unit can need three bytes, and the string then grows.
  out.reserve(utf16.size() * 3 / 2);
  for (size_t i = 0; i < utf16.size(); ++i) {
    const char16_t u = utf16[i];
    char32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
        ++i;
      } else {
        // The unit after an unpaired high surrogate is not skipped, so it is still decoded in its
        // own right.
        cp = kReplacement;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::string DecodeByByteOrderMark(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const bool little = bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE;
  const bool big = bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF;
  if (little || big) {
    std::u16string wide;
    wide.reserve(bytes.size() / 2);
    // Starts after the two mark bytes; the test on i + 1 leaves out an odd last byte.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      const unsigned first = byte(i), second = byte(i + 1);
      wide += static_cast<char16_t>(little ? first | (second << 8) : (first << 8) | second);
    }
    return Utf16ToUtf8(wide);
  }
  // UTF-8 with its mark, or 8-bit text, which is UTF-8 on this platform.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // The bytes are not validated here, so invalid sequences reach the caller.
  return std::string(bytes);
}

std::string SanitizeUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  AppendSanitizedUtf8(out, utf8);
  return out;
}

// The view must not point into out, whose buffer may move while the text is appended.
void AppendSanitizedUtf8(std::string& out, std::string_view utf8) {
  size_t copied = 0;  // the valid bytes before an invalid sequence go at once
  for (size_t i = 0; i < utf8.size();) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++i;
      // ASCII eight bytes at a time.
      while (i + 8 <= utf8.size()) {
        uint64_t word;
        std::memcpy(&word, utf8.data() + i, 8);
        // A set top bit in any of the eight bytes means non-ASCII, whatever the byte order. memcpy
        // is used because the position may be unaligned.
        if ((word & 0x8080808080808080ull) != 0) break;
        i += 8;
      }
      continue;
    }
    const size_t start = i;
    if (DecodeUtf8(utf8, i) == kInvalid) {
      // For "ab", FF, "cd": "ab" is copied, U+FFFD follows, copied becomes 3, and the final append
      // adds "cd". Valid text is appended once, at the end.
      out.append(utf8.substr(copied, start - copied));
      AppendUtf8(out, kReplacement);
      copied = i;
    }
  }
  out.append(utf8.substr(copied));
}

int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // With an equal common part the shorter text sorts first: "ab" before "ABC".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Folding never changes the length, so texts of different sizes are ruled out without comparing.
bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareText(a, b) == 0; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  // Bytes from 0x80 upwards pass through unchanged, so multi-byte UTF-8 characters stay intact.
  for (char& c : out) c = static_cast<char>(Fold(c));
  return out;
}

}  // namespace platform

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

#include "platform/TextConv.h"

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kInvalid = 0xFFFFFFFF;  // DecodeUtf8: not a character

bool IsUtf8Name(std::string_view name) { return SameText(name, "UTF-8") || SameText(name, "UTF8"); }

// Size of one code unit of an encoding, so that an invalid unit is skipped
// whole and the rest of the input stays aligned.
size_t UnitSize(std::string_view name) {
  const std::string upper = UpperCase(name);
  if (upper.starts_with("UTF-32") || upper.starts_with("UTF32") || upper.starts_with("UCS-4")) return 4;
  if (upper.starts_with("UTF-16") || upper.starts_with("UTF16") || upper.starts_with("UCS-2")) return 2;
  return 1;
}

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
      i = k;
      return kInvalid;
    }
    cp = (cp << 6) | (byte(k) & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  i = k;
  return cp;
}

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

class Iconv {
 public:
  Iconv(const std::string& from, const std::string& to) : cd_(iconv_open(to.c_str(), from.c_str())) {
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw std::invalid_argument("unknown code page conversion " + from + " -> " + to);
  }
  ~Iconv() { iconv_close(cd_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  // Converts `in` as far as it goes; returns false when it stopped at an
  // invalid or unconvertible sequence (left at `in`). Output is appended.
  bool Run(std::string_view& in, std::string& out) {
    char buffer[4096];
    while (!in.empty()) {
      char* src = const_cast<char*>(in.data());
      size_t srcLeft = in.size();
      char* dst = buffer;
      size_t dstLeft = sizeof(buffer);
      const size_t rc = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      out.append(buffer, static_cast<size_t>(dst - buffer));
      in.remove_prefix(in.size() - srcLeft);
      if (rc == static_cast<size_t>(-1) && errno != E2BIG) return false;
    }
    // Flush the shift state of stateful encodings.
    char* dst = buffer;
    size_t dstLeft = sizeof(buffer);
    iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
    out.append(buffer, static_cast<size_t>(dst - buffer));
    return true;
  }

  // Converts a short, valid piece completely or returns "".
  std::string Whole(std::string_view in) {
    std::string out;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    return Run(in, out) ? out : std::string();
  }

 private:
  iconv_t cd_;
};

// Any encoding -> UTF-8; each invalid code unit becomes U+FFFD.
std::string ToUtf8(std::string_view text, const std::string& from) {
  if (IsUtf8Name(from)) return SanitizeUtf8(text);
  Iconv cd(from, "UTF-8");
  const size_t unit = UnitSize(from);
  std::string out;
  while (!cd.Run(text, out)) {
    AppendUtf8(out, kReplacement);
    text.remove_prefix(std::min(unit, text.size()));
  }
  return out;
}

// Valid UTF-8 -> any encoding; each character the target lacks becomes the
// target's U+FFFD, else its '?'.
std::string FromUtf8(std::string_view utf8, const std::string& to) {
  if (IsUtf8Name(to)) return std::string(utf8);
  Iconv cd("UTF-8", to);
  std::string replacement = cd.Whole("\xEF\xBF\xBD");
  if (replacement.empty()) replacement = cd.Whole("?");
  std::string out;
  std::string_view rest = utf8;
  bool done = cd.Run(rest, out);
  while (!done) {
    out += replacement;
    size_t i = 0;
    DecodeUtf8(rest, i);
    rest.remove_prefix(i);
    done = cd.Run(rest, out);
  }
  return out;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = DecodeUtf8(utf8, i);
    if (cp == kInvalid) cp = kReplacement;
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
  out.reserve(utf16.size() * 3 / 2);
  for (size_t i = 0; i < utf16.size(); ++i) {
    const char16_t u = utf16[i];
    char32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
        ++i;
      } else {
        cp = kReplacement;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::string SanitizeUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const size_t start = i;
    if (DecodeUtf8(utf8, i) == kInvalid)
      AppendUtf8(out, kReplacement);
    else
      out.append(utf8.substr(start, i - start));
  }
  return out;
}

std::string Utf8ToGbk(std::string_view utf8) { return ConvertCodePage(utf8, "UTF-8", "GBK"); }

std::string GbkToUtf8(std::string_view gbk) { return ConvertCodePage(gbk, "GBK", "UTF-8"); }

std::string ConvertCodePage(std::string_view text, const std::string& from, const std::string& to) {
  return FromUtf8(ToUtf8(text, from), to);
}

}  // namespace platform

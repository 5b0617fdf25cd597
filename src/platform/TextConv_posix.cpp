#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/TextConv.h"

namespace platform {

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

bool IsUtf8Name(std::string_view name) { return SameText(name, "UTF-8") || SameText(name, "UTF8"); }

// Size of one code unit of an encoding, so that an invalid unit is skipped
// whole and the rest of the input stays aligned.
size_t UnitSize(std::string_view name) {
  const std::string upper = UpperCase(name);
  if (upper.starts_with("UTF-32") || upper.starts_with("UTF32") || upper.starts_with("UCS-4")) return 4;
  if (upper.starts_with("UTF-16") || upper.starts_with("UTF16") || upper.starts_with("UCS-2")) return 2;
  return 1;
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
    out += kReplacementUtf8;
    text.remove_prefix(std::min(unit, text.size()));
  }
  return out;
}

// Length of the character that starts with `lead` in valid UTF-8.
size_t Utf8SequenceLength(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// Valid UTF-8 -> any encoding; each character the target lacks becomes the
// target's U+FFFD, else its '?'.
std::string FromUtf8(std::string_view utf8, const std::string& to) {
  if (IsUtf8Name(to)) return std::string(utf8);
  Iconv cd("UTF-8", to);
  std::string replacement = cd.Whole(kReplacementUtf8);
  if (replacement.empty()) replacement = cd.Whole("?");
  std::string out;
  std::string_view rest = utf8;
  bool done = cd.Run(rest, out);
  while (!done) {
    out += replacement;
    rest.remove_prefix(std::min(Utf8SequenceLength(rest.front()), rest.size()));
    done = cd.Run(rest, out);
  }
  return out;
}

}  // namespace

std::string Utf8ToGbk(std::string_view utf8) { return ConvertCodePage(utf8, "UTF-8", "GBK"); }

std::string GbkToUtf8(std::string_view gbk) { return ConvertCodePage(gbk, "GBK", "UTF-8"); }

std::string ConvertCodePage(std::string_view text, const std::string& from, const std::string& to) {
  return FromUtf8(ToUtf8(text, from), to);
}

}  // namespace platform

#include "guide/xml/CodePage.h"

#include <iconv.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

namespace guidexml {
namespace {

struct EncodingRow {
  const char* name;
  int codePage;
};

// The encodings the reader and writer accept, searched in this order.
constexpr std::array<EncodingRow, 24> kEncodings{{
    {"UTF-8", 65001},        {"GBK", 936},           {"GB2312", 936},
    {"BIG5", 950},           {"WINDOWS-1250", 1250}, {"WINDOWS-1251", 1251},
    {"WINDOWS-1252", 1252},  {"WINDOWS-1253", 1253}, {"WINDOWS-1254", 1254},
    {"WINDOWS-1255", 1255},  {"WINDOWS-1256", 1256}, {"WINDOWS-1257", 1257},
    {"WINDOWS-1258", 1258},  {"ISO-8859-1", 28591},  {"ISO-8859-2", 28592},
    {"ISO-8859-3", 28593},   {"ISO-8859-4", 28594},  {"ISO-8859-5", 28595},
    {"ISO-8859-6", 28596},   {"ISO-8859-7", 28597},  {"ISO-8859-8", 28598},
    {"ISO-8859-9", 28599},   {"ISO-2022-JP", 50220}, {"GB18030", 54936},
}};

// iconv's name for a code page of the table.
std::string IconvName(int codePage) {
  if (codePage == 936) return "CP936";
  if (codePage == 950) return "CP950";
  if (codePage >= 1250 && codePage <= 1258) return "CP" + std::to_string(codePage);
  if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
  if (codePage == 50220) return "ISO-2022-JP";
  if (codePage == 54936) return "GB18030";
  if (codePage == kCodePageUtf8) return "UTF-8";
  throw std::invalid_argument("code page " + std::to_string(codePage) + " has no converter");
}

const char* const kUtf32 = std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";

// One iconv descriptor, closed with its owner.
class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw std::runtime_error("no conversion from " + from + " to " + to);
  }
  ~Iconv() { iconv_close(cd_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  iconv_t get() const { return cd_; }
  void Reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
};

// Encoders are reused: the writer converts many short pieces. The library is
// used from one thread at a time, but a cache per thread keeps it safe anyway.
Iconv& Encoder(int codePage) {
  thread_local std::map<int, std::unique_ptr<Iconv>> cache;
  auto& slot = cache[codePage];
  if (!slot) slot = std::make_unique<Iconv>(IconvName(codePage), kUtf32);
  slot->Reset();
  return *slot;
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Appends `run` converted by iconv; characters the code page cannot hold
// become kDefaultChar.
void AppendConverted(std::u32string_view run, int codePage, std::string& out) {
  Iconv& cd = Encoder(codePage);
  // No code page of the table needs more than 8 bytes for one code point
  // (ISO-2022-JP: an escape sequence and a double-byte character).
  size_t start = out.size();
  out.resize(start + run.size() * 8 + 8);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(run.data()));
  size_t inLeft = run.size() * sizeof(char32_t);
  char* outPtr = out.data() + start;
  size_t outLeft = out.size() - start;
  while (inLeft > 0) {
    if (iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG || outLeft == 0) throw std::runtime_error("code-page conversion overflow");
    *outPtr++ = kDefaultChar;  // a character the code page cannot hold
    --outLeft;
    in += sizeof(char32_t);
    inLeft -= sizeof(char32_t);
  }
  iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft);  // back to the initial shift state
  out.resize(out.size() - outLeft);
}

}  // namespace

int AnsiCodePage() { return 936; }

int CodePageOfEncoding(std::string_view name) {
  for (const auto& row : kEncodings) {
    std::string_view rowName(row.name);
    if (rowName.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char c = name[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == rowName[i];
    }
    if (same) return row.codePage;
  }
  return kCodePageNone;
}

bool IsLeadByte(int codePage, unsigned char b) {
  switch (codePage) {
    case 936:
    case 950:
    case 54936:
      return b >= 0x81 && b <= 0xFE;
    default:
      return false;
  }
}

size_t FindInAnsi(std::string_view text, std::string_view needle, size_t from) {
  const int ansi = AnsiCodePage();
  for (size_t i = 0; i < text.size();) {
    if (i >= from && text.substr(i, needle.size()) == needle) return i;
    i += IsLeadByte(ansi, static_cast<unsigned char>(text[i])) ? 2 : 1;
  }
  return std::string_view::npos;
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

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t cp = kReplacementChar;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b < 0xE0 && cont(i + 1)) {
      cp = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && cont(i + 1) && cont(i + 2)) {
      char32_t v = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3F);
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = 3;
      }
    } else if (b >= 0xF0 && b < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      char32_t v = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3F);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        len = 4;
      }
    }
    out += cp;
    i += len;
  }
  return out;
}

std::u16string EncodeUtf16(std::u32string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp > 0x10FFFF ? kReplacementChar : cp);
    }
  }
  return out;
}

std::u32string DecodeUtf16(std::u16string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      out += 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      out += kReplacementChar;
    } else {
      out += u;
    }
  }
  return out;
}

struct CodePageDecoder::Impl {
  int codePage;
  std::unique_ptr<Iconv> cd;  // none for UTF-8, which is decoded here
  std::string pending;        // bytes of an incomplete sequence
};

CodePageDecoder::CodePageDecoder(int codePage) : impl_(std::make_unique<Impl>()) {
  impl_->codePage = codePage;
  if (codePage != kCodePageUtf8) impl_->cd = std::make_unique<Iconv>(kUtf32, IconvName(codePage));
}

CodePageDecoder::~CodePageDecoder() = default;

void CodePageDecoder::Decode(std::string_view bytes, bool last, std::u32string& out) {
  std::string data = std::move(impl_->pending);
  impl_->pending.clear();
  data.append(bytes);
  if (!impl_->cd) {
    // UTF-8: keep back only a sequence that the end of the chunk cut short.
    size_t keep = 0;
    if (!last) {
      for (size_t back = 1; back <= 3 && back <= data.size(); ++back) {
        unsigned char b = static_cast<unsigned char>(data[data.size() - back]);
        if ((b & 0xC0) == 0x80) continue;
        size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (need > back) keep = back;
        break;
      }
    }
    impl_->pending = data.substr(data.size() - keep);
    out += DecodeUtf8(std::string_view(data).substr(0, data.size() - keep));
    return;
  }
  char* in = data.data();
  size_t inLeft = data.size();
  std::u32string buffer(data.size() + 4, U'\0');
  while (inLeft > 0) {
    char* outPtr = reinterpret_cast<char*>(buffer.data());
    size_t outLeft = buffer.size() * sizeof(char32_t);
    size_t rc = iconv(impl_->cd->get(), &in, &inLeft, &outPtr, &outLeft);
    int err = errno;
    out.append(buffer.data(), (buffer.size() * sizeof(char32_t) - outLeft) / sizeof(char32_t));
    if (rc != static_cast<size_t>(-1)) break;
    if (err == E2BIG) continue;
    if (err == EINVAL && !last) {
      impl_->pending.assign(in, inLeft);
      return;
    }
    // An invalid byte, or a cut sequence at the very end: one U+FFFD per byte.
    out += kReplacementChar;
    ++in;
    --inLeft;
  }
}

std::string CodePageDecoder::TakePending() { return std::exchange(impl_->pending, std::string()); }

std::u32string CodePageToUnicode(std::string_view bytes, int codePage) {
  if (codePage == kCodePageUtf8) return DecodeUtf8(bytes);
  if (IsAscii(bytes) && codePage != 50220) return std::u32string(bytes.begin(), bytes.end());
  std::u32string out;
  CodePageDecoder(codePage).Decode(bytes, true, out);
  return out;
}

std::string UnicodeToCodePage(std::u32string_view text, int codePage) {
  std::string out;
  out.reserve(text.size());
  if (codePage == kCodePageUtf8) {
    for (char32_t cp : text) AppendUtf8(out, cp);
    return out;
  }
  // ASCII is the same in every code page of the table but ISO-2022-JP, whose
  // shift state must see it; elsewhere only the runs of other characters go
  // through iconv.
  const bool asciiPassesThrough = codePage != 50220;
  size_t i = 0;
  while (i < text.size()) {
    if (asciiPassesThrough && text[i] < 0x80) {
      out += static_cast<char>(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && !(asciiPassesThrough && text[end] < 0x80)) ++end;
    AppendConverted(text.substr(i, end - i), codePage, out);
    i = end;
  }
  return out;
}

std::string AnsiToCodePage(std::string_view ansi, int codePage) {
  if (codePage == AnsiCodePage() || (IsAscii(ansi) && codePage != 50220)) return std::string(ansi);
  return UnicodeToCodePage(CodePageToUnicode(ansi, AnsiCodePage()), codePage);
}

std::string CodePageToAnsi(std::string_view bytes, int codePage) {
  if (codePage == AnsiCodePage() || (IsAscii(bytes) && codePage != 50220)) return std::string(bytes);
  return UnicodeToCodePage(CodePageToUnicode(bytes, codePage), AnsiCodePage());
}

std::string AnsiToUtf8(std::string_view ansi) { return AnsiToCodePage(ansi, kCodePageUtf8); }
std::string Utf8ToAnsi(std::string_view utf8) { return CodePageToAnsi(utf8, kCodePageUtf8); }

std::u16string AnsiToUtf16(std::string_view ansi) {
  return EncodeUtf16(CodePageToUnicode(ansi, AnsiCodePage()));
}

std::string Utf16ToAnsi(std::u16string_view utf16) {
  return UnicodeToCodePage(DecodeUtf16(utf16), AnsiCodePage());
}

}  // namespace guidexml

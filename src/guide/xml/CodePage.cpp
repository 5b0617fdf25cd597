#include "guide/xml/CodePage.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/TextConv.h"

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

constexpr int kCodePageIso2022Jp = 50220;

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

// iconv's name of a code page of the table.
std::string IconvNameOfCodePage(int codePage) {
  if (codePage == kCodePageUtf8) return "UTF-8";
  if (codePage == 936) return "CP936";
  if (codePage == 950) return "CP950";
  if (codePage >= 1250 && codePage <= 1258) return "CP" + std::to_string(codePage);
  if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
  if (codePage == kCodePageIso2022Jp) return "ISO-2022-JP";
  if (codePage == 54936) return "GB18030";
  throw std::invalid_argument("code page " + std::to_string(codePage) + " has no converter");
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// ASCII is the same bytes in every code page of the table but ISO-2022-JP,
// where it may stand in a shift state of its own.
bool AsciiIsUnchanged(std::string_view text, int codePage) {
  return codePage != kCodePageIso2022Jp && IsAscii(text);
}

bool IsContinuation(std::string_view text, size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// One iconv descriptor, closed with its owner. Only the streaming decoder
// needs one of its own: whole texts go through the platform layer.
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

 private:
  iconv_t cd_;
};

}  // namespace

int AnsiCodePage() { return kCodePageUtf8; }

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

size_t CharSize(int codePage, std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  const auto b = static_cast<unsigned char>(text[at]);
  if (codePage == kCodePageUtf8) {
    const size_t need = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
    for (size_t k = 1; k < need; ++k)
      if (!IsContinuation(text, at + k)) return 1;  // not a whole sequence: a byte of its own
    return need;
  }
  return IsLeadByte(codePage, b) && at + 1 < text.size() ? 2 : 1;
}

size_t FindInAnsi(std::string_view text, std::string_view needle, size_t from) {
  const int ansi = AnsiCodePage();
  for (size_t i = 0; i < text.size(); i += CharSize(ansi, text, i)) {
    if (i >= from && text.substr(i, needle.size()) == needle) return i;
  }
  return std::string_view::npos;
}

namespace {
// True when `text` is well-formed UTF-8 (no overlong form, no surrogate,
// nothing past U+10FFFF): the common case, checked without copying.
bool IsWellFormedUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      while (end - p >= 8) {  // ASCII eight bytes at a time
        uint64_t word;
        std::memcpy(&word, p, 8);
        if ((word & 0x8080808080808080ull) != 0) break;
        p += 8;
      }
      continue;
    }
    const unsigned char b = *p;
    if (b >= 0xE0 && b <= 0xEF) {  // first: the three-byte characters of CJK text
      if (end - p < 3) return false;
      uint16_t trail;  // both continuation bytes checked at once
      std::memcpy(&trail, p + 1, 2);
      if ((trail & 0xC0C0) != 0x8080) return false;
      if (b == 0xE0 && p[1] < 0xA0) return false;   // overlong
      if (b == 0xED && p[1] >= 0xA0) return false;  // surrogate
      p += 3;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (end - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return false;
      if (b == 0xF0 && p[1] < 0x90) return false;   // overlong
      if (b == 0xF4 && p[1] >= 0x90) return false;  // past U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The bytes at the end of `data` that start a UTF-8 sequence it cuts short.
size_t IncompleteUtf8Tail(std::string_view data) {
  for (size_t back = 1; back <= 3 && back <= data.size(); ++back) {
    const auto b = static_cast<unsigned char>(data[data.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}
}  // namespace

struct CodePageDecoder::Impl {
  explicit Impl(int codePage) {
    // UTF-8 needs no conversion, only the check that it is UTF-8.
    if (codePage != kCodePageUtf8) cd = std::make_unique<Iconv>("UTF-8", IconvNameOfCodePage(codePage));
  }
  std::unique_ptr<Iconv> cd;
  std::string pending;  // bytes of an incomplete sequence
  std::string work;     // the pending bytes and the next chunk together
};

CodePageDecoder::CodePageDecoder(int codePage) : impl_(std::make_unique<Impl>(codePage)) {}

CodePageDecoder::~CodePageDecoder() = default;

void CodePageDecoder::Decode(std::string_view bytes, bool last, std::string& out) {
  // The kept tail goes first; without one the bytes are taken where they
  // are. (The work buffer keeps its capacity from chunk to chunk.)
  std::string& work = impl_->work;
  work.clear();
  if (!impl_->pending.empty()) {
    work.append(impl_->pending);
    work.append(bytes);
    impl_->pending.clear();
    bytes = work;
  }
  if (!impl_->cd) {
    const size_t keep = last ? 0 : IncompleteUtf8Tail(bytes);
    const std::string_view whole = bytes.substr(0, bytes.size() - keep);
    if (IsWellFormedUtf8(whole))
      out += whole;
    else
      platform::AppendSanitizedUtf8(out, whole);
    impl_->pending.assign(bytes.substr(bytes.size() - keep));
    return;
  }
  // iconv does not write to its input.
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char buffer[8192];
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    const size_t rc = iconv(impl_->cd->get(), &in, &inLeft, &outPtr, &outLeft);
    const int err = errno;
    out.append(buffer, static_cast<size_t>(outPtr - buffer));
    if (rc != static_cast<size_t>(-1)) break;
    if (err == E2BIG) continue;
    if (err == EINVAL && !last) {
      impl_->pending.assign(in, inLeft);
      return;
    }
    // An invalid byte, or a cut sequence at the very end: one U+FFFD per byte.
    out += kReplacementUtf8;
    ++in;
    --inLeft;
  }
}

std::string_view CodePageDecoder::DecodeInPlace(std::string_view bytes, bool last, std::string& buffer) {
  if (!impl_->cd && impl_->pending.empty()) {
    const size_t keep = last ? 0 : IncompleteUtf8Tail(bytes);
    const std::string_view whole = bytes.substr(0, bytes.size() - keep);
    if (IsWellFormedUtf8(whole)) {
      impl_->pending.assign(bytes.substr(whole.size()));
      return whole;
    }
  }
  const size_t from = buffer.size();
  Decode(bytes, last, buffer);
  return std::string_view(buffer).substr(from);
}

std::string CodePageDecoder::TakePending() { return std::exchange(impl_->pending, std::string()); }

std::string AnsiToCodePage(std::string_view ansi, int codePage) {
  if (codePage == AnsiCodePage() || AsciiIsUnchanged(ansi, codePage)) return std::string(ansi);
  return platform::ConvertCodePage(ansi, "UTF-8", IconvNameOfCodePage(codePage));
}

std::string CodePageToAnsi(std::string_view bytes, int codePage) {
  if (codePage == AnsiCodePage() || AsciiIsUnchanged(bytes, codePage)) return std::string(bytes);
  return platform::ConvertCodePage(bytes, IconvNameOfCodePage(codePage), "UTF-8");
}

std::u16string AnsiToUtf16(std::string_view ansi) { return platform::Utf8ToUtf16(ansi); }

std::string Utf16ToAnsi(std::u16string_view utf16) { return platform::Utf16ToUtf8(utf16); }

}  // namespace guidexml

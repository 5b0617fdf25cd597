// Code-page conversions of the XML library.
//
// Every text in an XML tree is "ANSI" text: bytes in the system's ANSI code
// page. The reader converts the declared encoding into it and the writer
// converts out of it. This unit is the only place that knows how; it works
// through Unicode code points (char32_t) and uses iconv for the code pages
// other than UTF-8, so that it can later delegate to the platform's helpers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace guidexml {

inline constexpr int kCodePageNone = 0;  // "not known" / raw bytes before a declaration
inline constexpr int kCodePageUtf8 = 65001;

// The system's ANSI code page. The systems this library serves use the
// simplified-Chinese double-byte code page 936.
int AnsiCodePage();

// The code page of an encoding name of the reader's table (24 names, compared
// without regard to letter case); kCodePageNone for any other name.
int CodePageOfEncoding(std::string_view name);

// True when `b` starts a two-byte character in a double-byte code page.
bool IsLeadByte(int codePage, unsigned char b);

// Finds `needle` (ASCII) in ANSI text at a character start: the trail byte
// of a double-byte character (which may be "]" or "\\") never matches.
size_t FindInAnsi(std::string_view text, std::string_view needle, size_t from = 0);

// The character that stands for one that the target code page cannot hold.
inline constexpr char kDefaultChar = '?';
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the bytes of one code page into code points, chunk by chunk. A
// sequence cut at the end of a chunk is kept and completed by the next chunk,
// so chunks may end anywhere; state of stateful encodings (ISO-2022-JP)
// carries over. Invalid bytes become U+FFFD, one per byte.
class CodePageDecoder {
 public:
  explicit CodePageDecoder(int codePage);
  ~CodePageDecoder();
  CodePageDecoder(const CodePageDecoder&) = delete;
  CodePageDecoder& operator=(const CodePageDecoder&) = delete;

  // Appends the code points of `bytes` to `out`. With `last` set, an
  // incomplete sequence at the end is decoded byte by byte instead of kept.
  void Decode(std::string_view bytes, bool last, std::u32string& out);
  // Hands back the bytes kept from the last chunk (when the code page changes).
  std::string TakePending();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whole-text conversions. Characters without a form in the target become
// kDefaultChar; invalid input bytes become U+FFFD (then kDefaultChar).
std::u32string CodePageToUnicode(std::string_view bytes, int codePage);
std::string UnicodeToCodePage(std::u32string_view text, int codePage);

std::string AnsiToCodePage(std::string_view ansi, int codePage);
std::string CodePageToAnsi(std::string_view bytes, int codePage);

std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);
std::u16string AnsiToUtf16(std::string_view ansi);
std::string Utf16ToAnsi(std::u16string_view utf16);

// Plain UTF encodings of code points (no code page involved).
void AppendUtf8(std::string& out, char32_t cp);
std::u32string DecodeUtf8(std::string_view utf8);
std::u16string EncodeUtf16(std::u32string_view text);
std::u32string DecodeUtf16(std::u16string_view utf16);

}  // namespace guidexml

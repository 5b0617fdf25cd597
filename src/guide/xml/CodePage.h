// Code-page conversions of the XML library.
//
// Every text in an XML tree is "ANSI" text, and the ANSI code page of this
// system is UTF-8 (code page 65001): text is UTF-8 inside the system. A
// document in another encoding is converted at its edge: the reader turns the
// declared encoding into UTF-8 and the writer turns UTF-8 into the declared
// encoding. This unit knows the encodings of the reader's table and the
// streaming decoder the reader needs; whole texts are converted by the
// platform layer (platform/TextConv.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace guidexml {

inline constexpr int kCodePageNone = 0;  // "not known" / raw bytes before a declaration
inline constexpr int kCodePageUtf8 = 65001;

// The system's ANSI code page: UTF-8, which holds every character.
int AnsiCodePage();

// The code page of an encoding name of the reader's table (24 names, compared
// without regard to letter case); kCodePageNone for any other name.
int CodePageOfEncoding(std::string_view name);

// True when `b` starts a two-byte character in a double-byte code page (GBK,
// BIG5, GB18030); never in UTF-8 or the single-byte code pages.
bool IsLeadByte(int codePage, unsigned char b);

// The number of bytes of the character that starts at `at` in text of
// `codePage`: two for a lead byte of a double-byte code page, the length of
// the sequence in UTF-8 (one for a byte that starts no valid sequence), one
// otherwise. Never runs past the end of `text`.
size_t CharSize(int codePage, std::string_view text, size_t at);

// Finds `needle` (ASCII) in ANSI text at a character start. In UTF-8 no byte
// of a multi-byte character is ASCII, so a plain search is already safe; in a
// double-byte code page the trail byte (which may be "]" or "\\") never
// matches.
size_t FindInAnsi(std::string_view text, std::string_view needle, size_t from = 0);

// Decodes the bytes of one code page into UTF-8, chunk by chunk. A sequence
// cut at the end of a chunk is kept and completed by the next chunk, so
// chunks may end anywhere; state of stateful encodings (ISO-2022-JP) carries
// over. Invalid bytes become U+FFFD: one per byte, in UTF-8 (which is only
// checked) one per maximal invalid sequence.
class CodePageDecoder {
 public:
  explicit CodePageDecoder(int codePage);
  ~CodePageDecoder();
  CodePageDecoder(const CodePageDecoder&) = delete;
  CodePageDecoder& operator=(const CodePageDecoder&) = delete;

  // Appends the UTF-8 text of `bytes` to `out`. With `last` set, an
  // incomplete sequence at the end is decoded byte by byte instead of kept.
  void Decode(std::string_view bytes, bool last, std::string& out);
  // The same, handing out the text where it can be taken unchanged (a
  // well-formed UTF-8 chunk): a view of `bytes` then, else of what was
  // appended to `buffer`.
  std::string_view DecodeInPlace(std::string_view bytes, bool last, std::string& buffer);
  // Hands back the bytes kept from the last chunk (when the code page changes).
  std::string TakePending();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whole-text conversions between ANSI (UTF-8) text and a code page of the
// table (all but UTF-8 through platform::ConvertCodePage). Characters
// without a form in the target become "?"; invalid input bytes become U+FFFD
// ("?" where the target lacks it).
std::string AnsiToCodePage(std::string_view ansi, int codePage);
std::string CodePageToAnsi(std::string_view bytes, int codePage);

// ANSI text <-> UTF-16 (wide values, the binary form's wide option).
std::u16string AnsiToUtf16(std::string_view ansi);
std::string Utf16ToAnsi(std::u16string_view utf16);

}  // namespace guidexml

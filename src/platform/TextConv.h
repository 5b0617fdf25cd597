// Text conversion between the encodings the system meets.
//
// Text is UTF-8 inside the system. UTF-16 appears where an export or a file
// format says so (std::u16string, little-endian on this platform), GBK where a
// peer reads the Chinese ANSI code page, and any other code page by its iconv
// name. No conversion ever fails on bad input: an invalid sequence becomes
// U+FFFD (or '?' in a byte encoding that lacks it) and the rest goes on.
// Case-insensitive comparison is ASCII only, as for section names, keys,
// command names and file names.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-8 -> UTF-16. Each maximal invalid subsequence (stray continuation byte,
// truncated, overlong or surrogate encoding, value above U+10FFFF) becomes one
// U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);

// UTF-16 -> UTF-8. A lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

// A whole document by its byte-order mark, as UTF-8: FF FE -> UTF-16LE,
// FE FF -> UTF-16BE, EF BB BF (dropped) or no mark -> UTF-8 as it is. A last
// odd byte of a UTF-16 text is dropped.
std::string DecodeByByteOrderMark(std::string_view bytes);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF, no surrogate).
void AppendUtf8(std::string& out, char32_t cp);

// Replaces invalid UTF-8 sequences by U+FFFD; valid text comes back unchanged.
std::string SanitizeUtf8(std::string_view utf8);
// The same, appended to `out` (no buffer of its own).
void AppendSanitizedUtf8(std::string& out, std::string_view utf8);

// UTF-8 <-> GBK (code page 936). A character that GBK cannot hold becomes
// '?'; an invalid GBK byte sequence becomes U+FFFD.
std::string Utf8ToGbk(std::string_view utf8);
std::string GbkToUtf8(std::string_view gbk);

// Any conversion iconv knows, by its names ("GBK", "UTF-16LE", "BIG5", ...).
// Input that is invalid or unmappable in the target becomes U+FFFD when the
// target can hold it, else '?'. Throws std::invalid_argument when iconv does
// not know one of the names.
std::string ConvertCodePage(std::string_view text, const std::string& from, const std::string& to);

// ASCII case-insensitive comparison: <0, 0, >0 like strcmp after folding
// 'a'-'z' to 'A'-'Z' (so '_' sorts after the letters, as in the class
// library's CompareText). Bytes outside ASCII compare as they are.
int CompareText(std::string_view a, std::string_view b);
bool SameText(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix`, ASCII case ignored.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
std::string LowerCase(std::string_view text);
std::string UpperCase(std::string_view text);

// Ordering for maps and sets keyed without ASCII case.
struct TextLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return CompareText(a, b) < 0; }
};

}  // namespace platform

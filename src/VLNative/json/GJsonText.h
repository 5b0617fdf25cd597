// The character-level steps of the JSON model's reader and writer: blank and
// comment skipping, cutting a text into members, number texts, escaping and
// the locale comparison of element texts. Shared by the node classes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vljson::text {

// Skips characters of code 32 or below, line comments (through the line feed)
// and block comments (through "*/"; "/*/" is complete).
const char16_t* SkipBlanksFrom(const char16_t* p, const char16_t* end);
inline const char16_t* SkipBlanks(const char16_t* p, const char16_t* end) {
  // Most calls stand on the next part already.
  if (p < end && *p > 32 && *p != u'/') return p;
  return SkipBlanksFrom(p, end);
}

// The end of `begin..end` without trailing characters of code 32 or below and
// whole block comments (line comments stay).
const char16_t* TrimEndFrom(const char16_t* begin, const char16_t* end);
inline const char16_t* TrimEnd(const char16_t* begin, const char16_t* end) {
  // Most texts end in a part.
  if (end > begin && end[-1] > 32 && end[-1] != u'/') return end;
  return TrimEndFrom(begin, end);
}

// Trims characters of code 32 or below at both ends.
std::u16string_view Trim(std::u16string_view text);

// `p` is at a double quote, [ or {: returns the position of its partner, or
// `end`. Iterative: nesting depth costs heap, not stack.
const char16_t* SkipNested(const char16_t* p, const char16_t* end);

// Integer texts: leading spaces, an optional sign, decimal digits or
// hexadecimal digits after "$", "x" or "0x"; out of the signed 64-bit range
// does not convert.
bool TryToInt64(std::u16string_view text, std::int64_t& value);
// Float texts: sign, digits with "." as the decimal separator, exponent;
// surrounding spaces are allowed. "." whatever the locale.
bool TryToFloat(std::u16string_view text, double& value);
// General format, at most 15 significant digits, fixed or scientific.
std::u16string FloatToText(double value);
std::u16string IntegerToText(std::int64_t value);

// ASCII case-insensitive equality.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

// The comparison of element texts for IndexOf and Sort: with `caseSensitive`
// off both texts are lowered with the user locale's ctype<wchar_t>, then they
// are ordered by the user locale's collate<wchar_t> (std::locale(""), the
// classic locale when the environment names none that is installed).
int LocaleCompare(std::u16string_view a, std::u16string_view b, bool caseSensitive);

}  // namespace vljson::text

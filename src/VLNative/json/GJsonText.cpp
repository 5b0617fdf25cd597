#include "VLNative/json/GJsonText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


namespace vljson::text {

const char16_t* SkipBlanksFrom(const char16_t* p, const char16_t* end) {
  while (p < end) {
    if (*p <= 32) {
      ++p;
    } else if (*p == u'/' && end - p >= 2 && p[1] == u'/') {
      p += 2;
      while (p < end && *p != u'\n') ++p;
      if (p < end) ++p;
    } else if (*p == u'/' && end - p >= 2 && p[1] == u'*') {
      // The search for "*/" starts at the opening star, so "/*/" is a whole comment.
      const char16_t* q = p + 1;
      while (q + 1 < end && !(q[0] == u'*' && q[1] == u'/')) ++q;
      p = (q + 1 < end) ? q + 2 : end;
    } else {
      break;
    }
  }
  return p;
}

const char16_t* TrimEndFrom(const char16_t* begin, const char16_t* end) {
  for (;;) {
    while (end > begin && end[-1] <= 32) --end;
    if (end - begin < 4 || end[-1] != u'/' || end[-2] != u'*') return end;
    // Look for the "/*" that opens this comment; it must end before the closing "*/".
    const char16_t* close = end - 2;
    const char16_t* open = nullptr;
    for (const char16_t* q = close - 2; q >= begin; --q) {
      if (q[0] == u'/' && q[1] == u'*') {
        open = q;
        break;
      }
    }
    if (open == nullptr) return end;
    end = open;
  }
}

std::u16string_view Trim(std::u16string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && text[b] <= 32) ++b;
  while (e > b && text[e - 1] <= 32) --e;
  return text.substr(b, e - b);
}

namespace {

// The characters that matter to SkipNested: quote, backslash and brackets.
bool IsNestingChar(char16_t c) {
  return c == u'"' || c == u'\\' || (c | 0x20) == u'{' || (c | 0x20) == u'}';
}

// The nesting characters among the `count` (at most 8) units at `p`: bit
// 2*i is set for unit i, the odd bits are clear.
unsigned NestingCharsIn(const char16_t* p, std::size_t count) {
#if defined(__SSE2__)
  if (count == 8) {
    // Eight units at a time where the processor has the instructions; "[" and
    // "]" are "{" and "}" with bit 5 clear.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi16(0x20));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16(u'"')), _mm_cmpeq_epi16(v, _mm_set1_epi16(u'\\'))),
        _mm_or_si128(_mm_cmpeq_epi16(folded, _mm_set1_epi16(u'{')), _mm_cmpeq_epi16(folded, _mm_set1_epi16(u'}'))));
    return static_cast<unsigned>(_mm_movemask_epi8(hits)) & 0x5555u;
  }
#endif
  unsigned mask = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (IsNestingChar(p[i])) mask |= 1u << (2 * i);
  return mask;
}

// The first quote or backslash in `p..end`, or `end`.
const char16_t* FindQuoteOrBackslash(const char16_t* p, const char16_t* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi16(u'"'), backslash = _mm_set1_epi16(u'\\');
  for (; end - p >= 8; p += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(v, quote), _mm_cmpeq_epi16(v, backslash))));
    if (hits != 0) return p + (static_cast<unsigned>(__builtin_ctz(hits)) >> 1);
  }
#endif
  while (p < end && *p != u'"' && *p != u'\\') ++p;
  return p;
}

// SkipNested for a text that starts as a string (no brackets to match).
const char16_t* SkipString(const char16_t* p, const char16_t* end) {
  for (++p;;) {
    p = FindQuoteOrBackslash(p, end);
    if (p >= end) return end;
    if (*p == u'"') return p;
    if (end - p < 2) return end;
    p += 2;  // the escaped character is ordinary
  }
}

}  // namespace

const char16_t* SkipNested(const char16_t* p, const char16_t* end) {
  if (*p != u'[' && *p != u'{') return SkipString(p, end);
  // The closing brackets still owed, innermost last. Strings do not nest, so
  // being inside one is a flag; most texts nest a few levels, so the stack
  // starts in place and moves to the heap only for deep texts.
  constexpr std::size_t kInPlace = 64;
  char16_t inPlace[kInPlace];
  std::vector<char16_t> deep;
  std::size_t depth = 0;
  auto push = [&](char16_t closing) {
    if (depth < kInPlace) {
      inPlace[depth] = closing;
    } else {
      if (deep.size() < depth - kInPlace + 1) deep.resize(depth - kInPlace + 1);
      deep[depth - kInPlace] = closing;
    }
    ++depth;
  };
  auto top = [&]() { return depth <= kInPlace ? inPlace[depth - 1] : deep[depth - 1 - kInPlace]; };
  bool inString = *p != u'[' && *p != u'{';
  if (!inString) push(*p == u'[' ? u']' : u'}');
  // The text is read eight units at a time; only the units that may matter
  // are looked at one by one. Inside a string only a quote or a backslash
  // matters (a backslash makes the next unit ordinary), outside strings only
  // quotes and brackets.
  const char16_t* q = p + 1;
  while (q < end) {
    const char16_t* const block = q;
    const std::size_t count = std::min<std::size_t>(8, static_cast<std::size_t>(end - q));
    q += count;
    for (unsigned mask = NestingCharsIn(block, count); mask != 0; mask &= mask - 1) {
      const char16_t* const at = block + (static_cast<unsigned>(__builtin_ctz(mask)) >> 1);
      const char16_t c = *at;
      if (inString) {
        if (c == u'\\') {
          if (end - at < 2) return end;
          if (at + 1 >= q) {
            q = at + 2;  // the escaped unit opens the next block
            break;
          }
          // The escaped unit is ordinary: drop its bit, if it has one.
          mask &= ~(1u << (2 * static_cast<unsigned>(at + 1 - block)));
        } else if (c == u'"') {
          inString = false;
          if (depth == 0) return at;
        }
        continue;
      }
      if (c == u'\\') continue;
      if (c == top()) {
        if (--depth == 0) return at;
      } else if (c == u'"') {
        inString = true;
      } else if (c == u'[' || c == u'{') {
        push(c == u'[' ? u']' : u'}');
      }
    }
  }
  return end;
}

namespace {

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

bool TryToInt64(std::u16string_view text, std::int64_t& value) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && text[i] == u' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  int base = 10;
  if (i < n && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  if (i >= n) return false;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t acc = 0;
  for (; i < n; ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0 || d >= base) return false;
    if (acc > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return false;
    acc = acc * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  value = negative ? static_cast<std::int64_t>(0 - acc) : static_cast<std::int64_t>(acc);
  return true;
}

bool TryToFloat(std::u16string_view text, double& value) {
  std::size_t i = 0, n = text.size();
  while (i < n && text[i] == u' ') ++i;
  while (n > i && text[n - 1] == u' ') --n;
  std::string ascii;  // the checked text, without a leading "+"
  bool exponentNegative = false;
  if (i < n && (text[i] == u'-' || text[i] == u'+')) {
    if (text[i] == u'-') ascii += '-';
    ++i;
  }
  std::size_t digits = 0;
  for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i, ++digits) ascii += static_cast<char>(text[i]);
  if (i < n && text[i] == u'.') {
    ascii += '.';
    for (++i; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i, ++digits) ascii += static_cast<char>(text[i]);
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == u'e' || text[i] == u'E')) {
    ascii += 'e';
    ++i;
    if (i < n && (text[i] == u'-' || text[i] == u'+')) {
      exponentNegative = text[i] == u'-';
      if (exponentNegative) ascii += '-';
      ++i;
    }
    std::size_t expDigits = 0;
    for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i, ++expDigits) ascii += static_cast<char>(text[i]);
    if (expDigits == 0) return false;
  }
  if (i != n) return false;
  double result = 0;
  const auto [ptr, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), result);
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinite, too small becomes zero, with the sign kept.
    const bool negative = !ascii.empty() && ascii[0] == '-';
    result = exponentNegative ? 0.0 : std::numeric_limits<double>::infinity();
    if (negative) result = -result;
  } else if (ec != std::errc() || ptr != ascii.data() + ascii.size()) {
    return false;
  }
  value = result;
  return true;
}

std::u16string FloatToText(double value) {
  if (std::isnan(value)) return u"NAN";
  if (std::isinf(value)) return value > 0 ? u"INF" : u"-INF";
  if (value == 0) return u"0";
  // Round to 15 significant digits: d.dddddddddddddde±x. The text is built in
  // place (at most 15 digits, a sign, "0." and four zeros, or an exponent).
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  const char* p = buf;
  char16_t out[64];
  std::size_t n = 0;
  if (*p == '-') {
    out[n++] = u'-';
    ++p;
  }
  const char* ePos = std::find(p, static_cast<const char*>(res.ptr), 'e');
  char digits[32];
  std::size_t count = 0;
  for (; p < ePos; ++p)
    if (*p != '.') digits[count++] = *p;
  int exponent = 0;
  const char* q = ePos + 1;
  const bool negativeExponent = *q == '-';
  if (*q == '-' || *q == '+') ++q;
  for (; q < res.ptr; ++q) exponent = exponent * 10 + (*q - '0');
  if (negativeExponent) exponent = -exponent;
  while (count > 1 && digits[count - 1] == '0') --count;
  auto put = [&](const char* from, std::size_t size) {
    for (std::size_t k = 0; k < size; ++k) out[n++] = static_cast<char16_t>(from[k]);
  };
  auto zeros = [&](std::size_t size) {
    for (std::size_t k = 0; k < size; ++k) out[n++] = u'0';
  };
  if (exponent >= 15 || exponent < -4) {
    out[n++] = static_cast<char16_t>(digits[0]);
    if (count > 1) {
      out[n++] = u'.';
      put(digits + 1, count - 1);
    }
    out[n++] = u'E';
    char e[16];
    const auto written = std::to_chars(e, e + sizeof e, exponent);
    put(e, static_cast<std::size_t>(written.ptr - e));
  } else if (exponent >= 0) {
    const std::size_t intDigits = static_cast<std::size_t>(exponent) + 1;
    if (count <= intDigits) {
      put(digits, count);
      zeros(intDigits - count);
    } else {
      put(digits, intDigits);
      out[n++] = u'.';
      put(digits + intDigits, count - intDigits);
    }
  } else {
    out[n++] = u'0';
    out[n++] = u'.';
    zeros(static_cast<std::size_t>(-exponent - 1));
    put(digits, count);
  }
  return std::u16string(out, n);
}

std::u16string IntegerToText(std::int64_t value) {
  const std::string s = std::to_string(value);
  return std::u16string(s.begin(), s.end());
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

namespace {

const std::locale& UserLocale() {
  static const std::locale locale = [] {
    try {
      return std::locale("");
    } catch (const std::runtime_error&) {
      return std::locale::classic();
    }
  }();
  return locale;
}

std::wstring ToWide(std::u16string_view text, bool lower) {
  std::wstring wide;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    wide += static_cast<wchar_t>(c);
  }
  if (lower) std::use_facet<std::ctype<wchar_t>>(UserLocale()).tolower(wide.data(), wide.data() + wide.size());
  return wide;
}

}  // namespace

int LocaleCompare(std::u16string_view a, std::u16string_view b, bool caseSensitive) {
  const std::wstring wa = ToWide(a, !caseSensitive);
  const std::wstring wb = ToWide(b, !caseSensitive);
  const auto& collate = std::use_facet<std::collate<wchar_t>>(UserLocale());
  return collate.compare(wa.data(), wa.data() + wa.size(), wb.data(), wb.data() + wb.size());
}

}  // namespace vljson::text

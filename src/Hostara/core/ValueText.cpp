/*
 * Converts numbers and Booleans to and from text without shared state, and copies text into fixed
 * caller buffers. The optional-returning parsers accept a text as a whole or give nothing, and the
 * Def forms wrap them to supply a fallback. TextToBool builds on both number parsers, so a change
 * in what they accept also changes which texts count as Booleans.
 */
#include "Hostara/core/ValueText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/numtext/NumberText.h"
#include "platform/TextConv.h"

namespace hostara {

std::string BoolToText(bool value) { return value ? "-1" : "0"; }

std::string FloatToText(double value) {
  std::string text = numtext::FormatFloat(value, 'G', 15);
  // "1E+20" -> "1E20", "1E-05" -> "1E-5", as the general format writes it.
  const size_t e = text.find('E');
  if (e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    // The minus is noted before the sign is erased, because the zeros can be stripped only once
    // they stand at the front. The loop leaves the last digit, so an exponent is never emptied.
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    text = mantissa + "E" + (negative ? "-" : "") + exponent;
  }
  return text;
}

// The sign comes before the base prefix: "-$1F" gives -31, while "$-1F" gives nothing because
// from_chars takes no minus for an unsigned type.
std::optional<int64_t> TextToInt(std::string_view text) {
  bool negative = false;
  size_t pos = 0;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    negative = text[pos] == '-';
    ++pos;
  }
  int base = 10;
  if (pos < text.size() && text[pos] == '$') {
    base = 16;
    ++pos;
  } else if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  }
  // An empty text, a lone sign and a bare "$" or "0x" all end here.
  if (pos >= text.size()) return std::nullopt;
  uint64_t magnitude = 0;
  const char* first = text.data() + pos;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, magnitude, base);
  if (error != std::errc() || end != last) return std::nullopt;
  // The same limit holds for both signs, so the negation below cannot overflow; the lowest value
  // accepted is -9223372036854775807.
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  const auto value = static_cast<int64_t>(magnitude);
  return negative ? -value : value;
}

std::optional<double> TextToFloat(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);  // from_chars takes no '+'
  if (text.empty() || text.front() <= ' ' || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", which the finite test turns away; "1E999" already fails
  // as out of range.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<bool> TextToBool(std::string_view text) {
  if (platform::SameText(text, "true")) return true;
  if (platform::SameText(text, "false")) return false;
  // The float parser handles "0.5" and plain integers. It stops at the "x" of "0x10" and refuses
  // "$10", so those reach the integer parser.
  if (const auto number = TextToFloat(text)) return *number != 0;
  if (const auto number = TextToInt(text)) return *number != 0;
  return std::nullopt;
}

int32_t TextToIntDef(std::string_view text, int32_t def) {
  const auto value = TextToInt(text);
  // The range is tested before narrowing, so 3000000000 and "$FFFFFFFF" give the default instead
  // of wrapping to a negative number.
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return def;
  }
  return static_cast<int32_t>(*value);
}

double TextToFloatDef(std::string_view text, double def) { return TextToFloat(text).value_or(def); }

bool TextToBoolDef(std::string_view text, bool def) { return TextToBool(text).value_or(def); }

void CopyToBuffer(std::string_view text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  // text[n] is the first byte left out. For "aé" (3 bytes) and size 3, n starts at 2 on a
  // continuation byte and steps back to 1, so just "a" is copied.
  if (n < text.size()) {
    // Step back over continuation bytes so no character is cut in half.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace hostara

/*
 * Converts typed values to text, numbers, booleans and dates and back, with Base64 and hexadecimal
 * helpers alongside. A Variant holds either a 64-bit number (an integer, a scaled currency or the
 * bits of a double) or a run of bytes, and its type code decides how these are read. Conversions
 * from text first go through VariantToString and then one of the strict parsers. Dates pass
 * through EncodeDateTime and DecodeDateTime, which share one day count. A value that does not fit
 * raises an XML error; VariantEquals alone catches it and answers false.
 */
#include "guide/xml/XmlValue.h"

#include "platform/TextConv.h"

#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/numtext/NumberText.h"
#include "guide/xml/CodePage.h"
#include "guide/xml/XmlError.h"

namespace guidexml {
namespace {

// The names serve the conversion error messages; an unlisted code still gets a name, so that
// raising the error cannot fail on it.
const char* TypeName(int type) {
  switch (type) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varBoolean: return "Boolean";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "LongWord";
    case varInt64: return "Int64";
    case varString: return "String";
    case varByteArray: return "Array Byte";
    default: return "Unknown";
  }
}

// Being noreturn, it lets a conversion function end on this call without returning a value.
[[noreturn]] void CannotConvert(int from, const char* to) { RaiseXmlError(msg::kConvert, {TypeName(from), to}); }

// Boolean counts as an integer, as its number is 0 or 1. Currency does not: its number is scaled
// by 10000.
bool IsIntegerType(int t) {
  return t == varSmallint || t == varInteger || t == varShortInt || t == varByte || t == varWord ||
         t == varLongWord || t == varInt64 || t == varBoolean;
}

// Currency is grouped here although its number is not the bits of a double, so callers must deal
// with it before they read floatValue().
bool IsFloatType(int t) { return t == varSingle || t == varDouble || t == varDate || t == varCurrency; }

// A decimal integer with optional sign and nothing else.
bool ParseDecimal(std::string_view s, int64_t& out) {
  // On false, `out` may already be changed: "12.5" stores 12 and then fails on the rest.
  // VariantToInt overwrites it in its fallback.
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (s[0] == '-') out = -out;
  return true;
}

// A decimal number: optional sign, digits with an optional ".", optional
// exponent. Nothing else (no spaces, no commas, no hexadecimal).
bool ParseFloat(std::string_view s, double& out) {
  // The form is checked by hand before from_chars converts, because from_chars would also take
  // "inf" and "nan" and would stop quietly at trailing text. `out` is written only on success.
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t start = i, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and an empty text do
  // not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  if (i != s.size()) return false;
  // The sign is left out, as from_chars refuses a "+"; it is put back at the end, so "-1e400"
  // becomes minus infinity.
  std::string body(s.substr(start));
  if (!body.empty() && body[0] == '.') body.insert(body.begin(), '0');  // from_chars wants a digit first
  double value = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero.
    size_t e = body.find_first_of("eE");
    // The error code is the same for both directions and leaves `value` unset, so the exponent's
    // sign decides: "1e-400" gives 0, "1e400" infinity.
    bool tiny = e != std::string::npos && e + 1 < body.size() && body[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || p != body.data() + body.size()) {
    return false;
  }
  out = negative ? -value : value;
  return true;
}

// Days from 0000-03-01 based civil calendar (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the year before, which puts the leap day last and
  // keeps it out of the month formula.
  y -= m <= 2;
  // Rounds down for negative years too; plain division would round towards zero.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
  // for May.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The shift makes 1970-01-01 day 0: it is day 135080 of era 4, and 4 * 146097 + 135080 = 719468.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, taking days since 1970-01-01.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on an era's final
  // day: 146096 would otherwise give year 400 instead of 399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Day number 0 of a date value is 1899-12-30, which is -25569 here; a date value of 25569 is
// therefore 1970-01-01.
const int64_t kEpochDays = DaysFromCivil(1899, 12, 30);
constexpr int64_t kMsPerDay = 86400000;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Used by VariantToString; FloatToXmlText writes the fixed exponent form instead.
std::string FormatGeneral(double v) {
  // The general conversion of a float: 15 significant digits, shortest form.
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  std::string s = numtext::FormatFloat(v, 'G', 15);
  size_t e = s.find('E');
  if (e != std::string::npos) {  // "1E+20" -> "1E20", "1E-05" -> "1E-5"
    std::string mant = s.substr(0, e);
    int exp = std::atoi(s.c_str() + e + 1);
    s = mant + "E" + std::to_string(exp);
  }
  return s;
}

}  // namespace

// Accepts the same codes that TypeName names; a new type has to be added to both and to the
// conversion switches.
bool IsKnownVarType(int type) {
  switch (type) {
    case varEmpty: case varNull: case varSmallint: case varInteger: case varSingle: case varDouble:
    case varCurrency: case varDate: case varOleStr: case varBoolean: case varShortInt: case varByte:
    case varWord: case varLongWord: case varInt64: case varString: case varByteArray:
      return true;
    default:
      return false;
  }
}

// Makes one factory per integer type. The cast to 64 bits keeps sign and value, so an unsigned
// 32-bit number stays positive. Currency expects an amount already scaled by 10000: 12.5 is passed
// as 125000.
#define VL_VARIANT_INT(Name, code, CType)   \
  Variant Variant::Name(CType v) {          \
    Variant r;                              \
    r.SetNumber(code, static_cast<int64_t>(v)); \
    return r;                               \
  }
VL_VARIANT_INT(Int16, varSmallint, int16_t)
VL_VARIANT_INT(Int32, varInteger, int32_t)
VL_VARIANT_INT(Currency, varCurrency, int64_t)
VL_VARIANT_INT(Bool, varBoolean, bool)
VL_VARIANT_INT(Int8, varShortInt, int8_t)
VL_VARIANT_INT(UInt8, varByte, uint8_t)
VL_VARIANT_INT(UInt16, varWord, uint16_t)
VL_VARIANT_INT(UInt32, varLongWord, uint32_t)
VL_VARIANT_INT(Int64, varInt64, int64_t)
#undef VL_VARIANT_INT

Variant Variant::Null() {
  Variant r;
  r.type_ = varNull;
  return r;
}
Variant Variant::Single(float v) {
  Variant r;
  // A float is widened first, so that Single, Double and Date all keep the bits of a double. A
  // plain cast to an integer would lose the fraction.
  r.SetNumber(varSingle, std::bit_cast<int64_t>(static_cast<double>(v)));
  return r;
}
Variant Variant::Double(double v) {
  Variant r;
  r.SetNumber(varDouble, std::bit_cast<int64_t>(static_cast<double>(v)));
  return r;
}
Variant Variant::Date(double days) {
  Variant r;
  r.SetNumber(varDate, std::bit_cast<int64_t>(days));
  return r;
}
Variant Variant::Wide(std::u16string_view v) {
  Variant r;
  // The UTF-16 units are kept as raw bytes, so the stored size is twice the number of units.
  r.SetText(varOleStr, {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(char16_t)});
  return r;
}

// The view points into this value's own storage and must not outlive it or a change to it. Wide
// text gives an empty view, as its bytes are UTF-16; wide() reads it.
std::string_view Variant::text() const {
  return type_ == varString || type_ == varByteArray ? text_.view() : std::string_view();
}

std::u16string Variant::wide() const {
  std::u16string out;
  if (type_ != varOleStr) return out;
  out.resize(text_.size() / sizeof(char16_t));
  std::memcpy(out.data(), text_.data(), out.size() * sizeof(char16_t));
  return out;
}
Variant Variant::Text(std::string_view ansi) {
  Variant r;
  r.SetText(varString, ansi);
  return r;
}
Variant Variant::Bytes(std::vector<uint8_t> bytes) {
  Variant r;
  // Shares the storage of ordinary text, with only the type code telling them apart. The length is
  // explicit, so zero bytes are kept.
  r.SetText(varByteArray, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  return r;
}

bool Variant::IsNumeric() const { return IsIntegerType(type_) || IsFloatType(type_); }

// Differs from VariantToString where the document form does: Null is a marker instead of an empty
// text, a Boolean is "1" or "0", and floats and dates have fixed layouts. Empty and unknown types
// go to VariantToString, which gives "" for the first and raises for the second.
std::string ValueToText(const Variant& v) {
  switch (v.type()) {
    case varNull: return "{{null}}";
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord: case varLongWord:
    case varInt64:
      return std::to_string(v.intValue());
    case varSingle: case varDouble: return FloatToXmlText(v.floatValue());
    case varCurrency: return FloatToXmlText(static_cast<double>(v.intValue()) / 10000.0);
    case varDate: return DateTimeToXmlText(v.floatValue());
    case varOleStr: return Utf16ToAnsi(v.wide());
    case varBoolean: return v.intValue() ? "1" : "0";
    case varString: return std::string(v.text());
    case varByteArray:
      return Base64Encode(reinterpret_cast<const uint8_t*>(v.text().data()), v.text().size(), 0);
    default: return VariantToString(v);
  }
}

std::string VariantToString(const Variant& v) {
  switch (v.type()) {
    case varEmpty: case varNull: return "";
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord: case varLongWord:
    case varInt64:
      return std::to_string(v.intValue());
    case varSingle: case varDouble: return FormatGeneral(v.floatValue());
    case varCurrency: return FormatGeneral(static_cast<double>(v.intValue()) / 10000.0);
    case varDate: {
      // Raises when the day number is out of range. Milliseconds do not count below, so half a
      // second past midnight prints as the date alone.
      DateTimeParts p = DecodeDateTime(v.floatValue());
      char buf[48];
      if (p.hour == 0 && p.minute == 0 && p.second == 0)
        std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d", p.year, p.month, p.day);
      else
        std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d", p.year, p.month, p.day, p.hour,
                      p.minute, p.second);
      return buf;
    }
    case varOleStr: return Utf16ToAnsi(v.wide());
    case varBoolean: return v.intValue() ? "True" : "False";
    case varString: return std::string(v.text());
    // Byte arrays end here too: they have a text form only in ValueToText.
    default: CannotConvert(v.type(), "String");
  }
}

// Besides the two words any decimal number is taken: "0.0" is false, "2" is true. An empty text
// raises, whereas an Empty value is false in VariantToBool.
bool TextToBool(std::string_view text) {
  if (platform::SameText(text, "True")) return true;
  if (platform::SameText(text, "False")) return false;
  double d = 0;
  if (ParseFloat(text, d)) return d != 0;
  CannotConvert(varString, "Boolean");
}

bool VariantToBool(const Variant& v) {
  if (v.type() == varEmpty) return false;
  if (IsIntegerType(v.type())) return v.intValue() != 0;
  // Currency is tested as an integer, since its number read as a double would be meaningless; for
  // a test against zero the scale does not matter.
  if (IsFloatType(v.type())) return v.type() == varCurrency ? v.intValue() != 0 : v.floatValue() != 0;
  if (v.IsText()) return TextToBool(VariantToString(v));
  CannotConvert(v.type(), "Boolean");
}

double VariantToDouble(const Variant& v) {
  if (v.type() == varEmpty) return 0;
  // Must come before the IsFloatType test, which also accepts Currency: 125000 gives 12.5 here.
  if (v.type() == varCurrency) return static_cast<double>(v.intValue()) / 10000.0;
  if (IsIntegerType(v.type())) return static_cast<double>(v.intValue());
  if (IsFloatType(v.type())) return v.floatValue();
  if (v.IsText()) {
    double d = 0;
    if (ParseFloat(VariantToString(v), d)) return d;
    CannotConvert(v.type(), "Double");
  }
  CannotConvert(v.type(), "Double");
}

int32_t VariantToInt(const Variant& v) {
  int64_t i = 0;
  if (v.type() == varEmpty) return 0;
  if (IsIntegerType(v.type()) && v.type() != varBoolean) {
    i = v.intValue();
  } else if (v.type() == varBoolean) {
    // Any nonzero number of a Boolean becomes exactly 1.
    return v.intValue() ? 1 : 0;
  } else if (v.IsText() && ParseDecimal(VariantToString(v), i)) {
    // a decimal integer text
  } else {
    // Reached by floats, Currency and texts that are not plain integers, such as "12.5" or "1e3";
    // Null and byte arrays raise.
    double d = 0;
    if (v.IsText() ? !ParseFloat(VariantToString(v), d) : !v.IsNumeric()) CannotConvert(v.type(), "Integer");
    if (!v.IsText()) d = VariantToDouble(v);
    // Checked before the cast, as casting a double outside the 64-bit range is undefined. The half
    // on each side admits values that round into range, such as 2147483647.4.
    if (!std::isfinite(d) || d < -2147483648.5 || d > 2147483647.5) CannotConvert(v.type(), "Integer");
    // In the default rounding mode halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
    i = static_cast<int64_t>(std::nearbyint(d));
  }
  // Also catches wide integer types, so an unsigned 3000000000 raises instead of wrapping, and
  // 2147483647.5 once rounded up.
  if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
    CannotConvert(v.type(), "Integer");
  return static_cast<int32_t>(i);
}

// A number is taken as a day number as it stands; its range is checked only when it is decoded.
double VariantToDate(const Variant& v) {
  if (v.IsText()) return XmlTextToDateTime(VariantToString(v));
  if (v.type() == varEmpty || v.IsNumeric()) return VariantToDouble(v);
  CannotConvert(v.type(), "Date");
}

// The order of the tests sets the meaning. Null equals only Null, and a byte array only another
// with the same bytes. Two texts compare as text, so "1" differs from "1.0", and Empty equals "".
// Other pairs compare as numbers, so "1.0" equals the integer 1.
bool VariantEquals(const Variant& a, const Variant& b) {
  try {
    if (a.type() == varNull || b.type() == varNull) return a.type() == b.type();
    if (a.type() == varByteArray || b.type() == varByteArray) return a.type() == b.type() && a.text() == b.text();
    if ((a.IsText() || a.IsEmpty()) && (b.IsText() || b.IsEmpty()))
      return VariantToString(a) == VariantToString(b);
    return VariantToDouble(a) == VariantToDouble(b);
  } catch (const XmlError&) {
    return false;
  }
}

std::string FloatToXmlText(double v) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  std::string s = numtext::FormatFloat(v, 'E', 14);
  size_t e = s.find('E');
  int exp = std::atoi(s.c_str() + e + 1);
  char tail[16];
  // Rewrites the exponent with a sign and at least four digits: 3 becomes "E+0003", -12 becomes
  // "E-0012".
  std::snprintf(tail, sizeof tail, "E%c%.4d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return s.substr(0, e) + tail;
}

// Reads back what FloatToXmlText writes, including the names for infinity and NaN, which the
// number parser refuses.
double XmlTextToFloat(std::string_view text) {
  double d = 0;
  if (ParseFloat(text, d)) return d;
  if (platform::SameText(text, "INF") || platform::SameText(text, "+INF")) return std::numeric_limits<double>::infinity();
  if (platform::SameText(text, "-INF")) return -std::numeric_limits<double>::infinity();
  if (platform::SameText(text, "NAN")) return std::numeric_limits<double>::quiet_NaN();
  RaiseXmlError(msg::kBadFloat, {std::string(text)});
}

double EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table; February gains its day in leap years only.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && IsLeap(year)) || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || ms < 0 || ms > 999)
    RaiseXmlError(msg::kBadDate);
  double date = static_cast<double>(DaysFromCivil(year, month, day) - kEpochDays);
  double time = static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + ms) / kMsPerDay;
  // The time always moves away from zero, so the fraction is its size and not a signed offset:
  // 1899-12-29 06:00 is -1.25. DecodeDateTime relies on this.
  return date < 0 ? date - time : date + time;
}

DateTimeParts DecodeDateTime(double dt) {
  // Year 1 to 9999 lies within these day numbers.
  if (!std::isfinite(dt) || dt < -693594.0 || dt >= 2958466.0) RaiseXmlError(msg::kBadDate);
  // Truncation, not rounding down, matches that layout: -1.25 splits into day -1 and 6 hours.
  double whole = std::trunc(dt);
  int64_t ms = std::llround(std::fabs(dt - whole) * kMsPerDay);
  // Rounding can reach a full day, as for 0.9999999999; without the cap the hour would be 24.
  if (ms >= kMsPerDay) ms = kMsPerDay - 1;
  DateTimeParts p{};
  CivilFromDays(static_cast<int64_t>(whole) + kEpochDays, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.ms = static_cast<int>(ms % 1000);
  return p;
}

// The time fields are parted by "-", as XmlTextToDateTime expects, and milliseconds are dropped:
// 1.5 gives "1899-12-31T12-00-00".
std::string DateTimeToXmlText(double dt) {
  DateTimeParts p = DecodeDateTime(dt);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d-%.2d-%.2d", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  return buf;
}

// Reads up to six numbers, each followed by its own separator; the first one missing ends the
// reading. "2024-05-06" is midnight of that day, while "2024-05" leaves day 0 and raises in
// EncodeDateTime.
double XmlTextToDateTime(std::string_view text) {
  static constexpr char kSeparators[] = {'-', '-', 'T', '-', '-'};
  int parts[6] = {0, 0, 0, 0, 0, 0};
  size_t pos = 0;
  for (int k = 0; k < 6; ++k) {
    int64_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Further digits are passed over without being added, so `n` stays below 1000000000 and fits
      // the int it is stored in.
      if (n < 100000000) n = n * 10 + (text[pos] - '0');  // larger is invalid anyway
      ++pos;
    }
    parts[k] = static_cast<int>(n);
    if (k == 5) break;
    if (pos < text.size() && text[pos] == kSeparators[k]) {
      ++pos;
    } else {
      pos = text.size();  // the later numbers are all 0
      for (int rest = k + 1; rest < 6; ++rest) parts[rest] = 0;
      break;
    }
  }
  return EncodeDateTime(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], 0);
}

std::string Base64Encode(const uint8_t* data, size_t size, int lineLength) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain;
  plain.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    // Missing bytes of the last group count as zero bits and their places become "=": the single
    // byte 0x4D gives "TQ==".
    uint32_t n = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < size) n |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) n |= data[i + 2];
    plain += kAlphabet[(n >> 18) & 63];
    plain += kAlphabet[(n >> 12) & 63];
    plain += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    plain += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  if (lineLength <= 0) return plain;
  std::string out;
  out.reserve(plain.size() + plain.size() / static_cast<size_t>(lineLength) * 2);
  for (size_t i = 0; i < plain.size(); i += static_cast<size_t>(lineLength)) {
    // Breaks go between lines only, so the text does not end in one.
    if (i) out += "\r\n";
    out.append(plain, i, static_cast<size_t>(lineLength));
  }
  return out;
}

std::vector<uint8_t> Base64Decode(std::string_view text) {
  // Blanks, line breaks and control characters are dropped first, so wrapped text decodes like
  // unwrapped.
  std::string chars;
  chars.reserve(text.size());
  for (char c : text)
    if (static_cast<unsigned char>(c) >= '!') chars += c;
  std::vector<uint8_t> out;
  // Also ensures at least one group, which the look at the last group below needs.
  if (chars.size() < 4) return out;
  auto value = [](char c) -> uint32_t {
    if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Padding counts as zero bits; the bytes it produces are cut off at the end.
    return 0;
  };
  // Only whole groups of four are read; a cut group at the end is left out.
  size_t groups = chars.size() / 4;
  out.reserve(groups * 3);
  for (size_t g = 0; g < groups; ++g) {
    const char* q = chars.data() + g * 4;
    uint32_t n = (value(q[0]) << 18) | (value(q[1]) << 12) | (value(q[2]) << 6) | value(q[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  // "TQ==" decodes to 4D 00 00, and its two "=" remove the last two bytes.
  const char* last = chars.data() + (groups - 1) * 4;
  if (last[2] == '=' && last[3] == '=')
    out.resize(out.size() - 2);
  else if (last[3] == '=')
    out.resize(out.size() - 1);
  return out;
}

// A negative value prints as its 32-bit pattern, -1 as "FFFFFFFF". `digits` is a minimum: 255 with
// 4 gives "00FF", and longer results are not cut.
std::string IntToHex(int32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", static_cast<uint32_t>(value));
  std::string s(buf);
  if (digits > 0 && s.size() < static_cast<size_t>(digits)) s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
  return s;
}

int32_t HexTextToInt(std::string_view text) {
  if (text.size() < 2 || text[0] != '$') RaiseXmlError(msg::kBadInteger, {std::string(text)});
  uint64_t n = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) RaiseXmlError(msg::kBadInteger, {std::string(text)});
    n = n * 16 + static_cast<uint64_t>(d);
    // Checked after each digit, so `n` cannot overflow its 64 bits however long the text is.
    if (n > 0xFFFFFFFFull) RaiseXmlError(msg::kBadInteger, {std::string(text)});
  }
  // The upper half of the range becomes negative: "$FFFFFFFF" gives -1, matching IntToHex.
  return static_cast<int32_t>(static_cast<uint32_t>(n));
}

}  // namespace guidexml

/*
 * Converts field values to and from their stored bytes, finds fields inside a record, and keeps a
 * sorted index per indexed field. AddField and LoadFrom build the field list, and AfterFieldModif
 * then works out offsets and the default record, which GetData needs to cut a field out of a
 * record. The index holds physical record numbers and compares the values ValueAt fetches through
 * the table's fGetRecordData. For a unique field, Validate must run before FieldIndexModify adds a
 * record, because the check leaves behind the insert position. The rest wraps a record as a value
 * and writes records as JSON.
 */
#include "base/BigTableLib/SynTable.h"

#include "platform/TextConv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace bigtable {

namespace {

// Code page 1252 above 0x7F: 0x80..0x9F differ from Latin-1, 0 is unused.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::string WinAnsiToUtf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    uint32_t cp = c;
    // Outside 0x80..0x9F the byte is its own code point. A zero table entry keeps the byte's value
    // instead of producing U+0000.
    if (c >= 0x80 && c < 0xA0) cp = kCp1252High[c - 0x80] ? kCp1252High[c - 0x80] : c;
    platform::AppendUtf8(out, cp);
  }
  return out;
}

// Gives one output byte per UTF-8 sequence, with '?' for what the code page cannot hold. C3 A9,
// for example, decodes to (3 << 6) | 0x29 = 0xE9 and is stored as the byte E9. A two or three byte
// sequence cut off by the end of the text falls through with n = 1, so each leftover byte becomes
// its own '?'.
std::string Utf8ToWinAnsi(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = '?';
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      n = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      // Code points this high have no byte in the code page, so cp stays '?' and the whole
      // sequence gives a single '?'. The step may pass the end of the text, which the loop test
      // tolerates.
      n = 4;
    }
    i += n;
    char b = '?';
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      b = static_cast<char>(cp);
    } else {
      for (int k = 0; k < 32; ++k)
        if (kCp1252High[k] == cp) b = static_cast<char>(0x80 + k);
    }
    out.push_back(b);
  }
  return out;
}

// Assembles the number byte by byte, so the host's byte order and the pointer's alignment do not
// matter. The result is zero-extended (34 12 gives 0x1234); callers that need a sign must cast to
// the signed type of the same width.
uint64_t LoadLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Keeps the low n bytes and drops the rest without a range check. -2 stored in two bytes is FE FF.
std::string StoreLE(uint64_t v, int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

// An empty text still yields one byte, its zero length. A stored form of no bytes at all therefore
// stays free to mean "no value". "abc" becomes 03 61 62 63.
std::string TextWithLength(std::string_view text) {
  std::string s;
  AppendVarUInt32(s, static_cast<uint32_t>(text.size()));
  s.append(text);
  return s;
}

// Decodes a 7-bit group number held in `field` (already bounded).
uint64_t DecodeVar(std::string_view field) {
  TFileBufferReader rd(field.data(), field.size());
  return rd.ReadVarUInt64();
}

// The bytes of a text or blob value after its length header.
std::string_view TextPayload(std::string_view field) {
  TFileBufferReader rd(field.data(), field.size());
  uint32_t len = rd.ReadVarUInt32();
  size_t at = rd.Position();
  // A length that runs past the field gives an empty payload. The min keeps the unsigned
  // subtraction from wrapping should the position lie beyond the field.
  if (len > field.size() - std::min(at, field.size())) return {};
  return field.substr(at, len);
}

// The leading integer of a text: optional sign and digits; 0 when none.
int64_t LeadingInt64(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // Digits are gathered, and the sign applied, in unsigned arithmetic, so a number that is too
  // long wraps instead of being undefined behaviour. "-5x" gives v = 5 and then 0 - 5, read back
  // as -5.
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// The leading decimal number of a text ("C" rules whatever the locale);
// 0 when none.
double LeadingDouble(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // std::from_chars does not accept a leading plus sign, so it is skipped here.
  if (i < s.size() && s[i] == '+') ++i;
  double v = 0;
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), v);
  return r.ec == std::errc() ? v : 0;
}

// The shortest text that reads back as the same double.
std::string DoubleText(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

double DoubleOf(std::string_view field) {
  // A missing or cut field reads as 0, which is also what the all-zero default of a double field
  // decodes to.
  if (field.size() < 8) return 0;
  uint64_t bits = LoadLE(reinterpret_cast<const uint8_t*>(field.data()), 8);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

std::string StoreDouble(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return StoreLE(bits, 8);
}

void AppendJSONString(std::string& w, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  w.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': w += "\\\""; break;
      case '\\': w += "\\\\"; break;
      case '\n': w += "\\n"; break;
      case '\r': w += "\\r"; break;
      case '\t': w += "\\t"; break;
      case '\b': w += "\\b"; break;
      case '\f': w += "\\f"; break;
      default:
        if (c < 0x20) {
          w += "\\u00";
          w.push_back(hex[c >> 4]);
          w.push_back(hex[c & 15]);
        } else {
          w.push_back(static_cast<char>(c));
        }
    }
  }
  w.push_back('"');
}

bool IsSignedType(TSynTableFieldType t) {
  return t == tftInt32 || t == tftInt64 || t == tftCurrency || t == tftVarInt32 ||
         t == tftVarInt64;
}

}  // namespace

// The result steers the whole layout. A positive number is a fixed byte count, -1 a number in
// 7-bit groups, -2 a length header followed by bytes, and -3 a blob that takes no bytes in the
// record. 0 marks a type that cannot be stored, which AddField refuses.
int FieldTypeWidth(TSynTableFieldType type) {
  switch (type) {
    case tftBoolean:
    case tftUInt8: return 1;
    case tftUInt16: return 2;
    case tftUInt24: return 3;
    case tftInt32: return 4;
    case tftInt64:
    case tftCurrency:
    case tftDouble: return 8;
    case tftVarUInt32:
    case tftVarInt32:
    case tftVarUInt64:
    case tftVarInt64: return -1;
    case tftWinAnsi:
    case tftUTF8:
    case tftBlobInternal: return -2;
    case tftBlobExternal: return -3;
    default: return 0;
  }
}

// ASCII letters, digits and underscore only, not starting with a digit. LoadFrom applies the same
// test as AddField and the table constructor, so a name accepted here can also be read back.
bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (char c : name)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

bool SameTextA(std::string_view a, std::string_view b) { return platform::SameText(a, b); }

// ------------------------------------------------------------ field values

int64_t TSynTableFieldProperties::GetLength(const uint8_t* p, size_t avail) const {
  // Here and below, -1 means that the remaining bytes are too few for the field; callers must test
  // for it before adding the length to a position.
  if (FieldSize > 0) return static_cast<size_t>(FieldSize) <= avail ? FieldSize : -1;
  if (FieldSize == -3) return 0;
  if (FieldSize == -1) {
    // A 64-bit number needs at most ten groups of seven bits, so a longer run of continuation
    // bytes is refused.
    for (size_t i = 0; i < avail && i < 10; ++i)
      if (!(p[i] & 0x80)) return static_cast<int64_t>(i + 1);
    return -1;
  }
  // Text or blob: VarUInt32 length, then the bytes.
  uint64_t len = 0;
  size_t i = 0;
  for (int shift = 0;; shift += 7) {
    // Shifts 0 to 28 allow five groups, enough for a 32-bit length. The bytes AC 02 give 44 + (2
    // << 7) = 300 with i = 2, so the field takes 302 bytes in all.
    if (i >= avail || shift > 28) return -1;
    uint8_t b = p[i++];
    len |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  // i never exceeds avail here, so this subtraction cannot wrap.
  if (len > avail - i) return -1;
  return static_cast<int64_t>(i + len);
}

// Values are cut to the field's width, not range-checked: 300 in a tftUInt8 field is stored as 2C,
// which reads back as 44. Types that are not plain integers give an empty result, which callers
// take as "no stored form".
TSBFString TSynTableFieldProperties::SBF(int64_t value) const {
  switch (FieldType) {
    case tftUInt8:
    case tftUInt16:
    case tftUInt24:
    case tftInt64: return StoreLE(static_cast<uint64_t>(value), FieldSize);
    case tftInt32: return StoreLE(static_cast<uint64_t>(value), 4);
    case tftVarUInt32: {
      std::string s;
      AppendVarUInt32(s, static_cast<uint32_t>(value));
      return s;
    }
    case tftVarInt32: {
      std::string s;
      // ZigZag interleaves the signs (0, -1, 1, -2 become 0, 1, 2, 3), so small negative numbers
      // stay short. A plain cast would make -1 take the longest form.
      AppendVarUInt32(s, ZigZag32(static_cast<int32_t>(value)));
      return s;
    }
    case tftVarUInt64: {
      std::string s;
      AppendVarUInt64(s, static_cast<uint64_t>(value));
      return s;
    }
    case tftVarInt64: {
      std::string s;
      AppendVarUInt64(s, ZigZag64(value));
      return s;
    }
    default: return {};
  }
}

TSBFString TSynTableFieldProperties::SBF32(int32_t value) const {
  std::string s;
  switch (FieldType) {
    case tftUInt8:
    case tftUInt16:
    case tftUInt24:
    case tftInt32: return StoreLE(static_cast<uint32_t>(value), FieldSize);
    // The value is widened as a signed number first, so that -1 fills all eight bytes with FF.
    case tftInt64: return StoreLE(static_cast<uint64_t>(static_cast<int64_t>(value)), 8);
    case tftVarInt32: AppendVarUInt32(s, ZigZag32(value)); return s;
    case tftVarInt64: AppendVarUInt64(s, ZigZag64(value)); return s;
    case tftVarUInt32:
    case tftVarUInt64:
      // A negative number has no stored form in an unsigned field, and the empty result says so.
      if (value < 0) return {};
      AppendVarUInt32(s, static_cast<uint32_t>(value));
      return s;
    default: return {};
  }
}

TSBFString TSynTableFieldProperties::SBF(bool value) const {
  if (FieldType != tftBoolean) return {};
  return std::string(1, value ? '\1' : '\0');
}

TSBFString TSynTableFieldProperties::SBF(std::string_view utf8) const {
  if (FieldType == tftUTF8) return TextWithLength(utf8);
  // Text arrives as UTF-8 and is converted before its length is taken, so the header counts stored
  // bytes and not the bytes passed in.
  if (FieldType == tftWinAnsi) return TextWithLength(Utf8ToWinAnsi(utf8));
  if (FieldType == tftBlobInternal) return TextWithLength(utf8);
  return {};
}

TSBFString TSynTableFieldProperties::SBFFromRawUTF8(std::string_view text) const {
  switch (FieldType) {
    case tftBoolean: {
      // Any non-zero leading number or the word "true" in any case counts as true; "0", "yes" and
      // an empty text count as false.
      bool v = LeadingInt64(text) != 0 || SameTextA(text, "true");
      return SBF(v);
    }
    case tftUInt8:
    case tftUInt16:
    case tftUInt24:
    case tftInt32:
    case tftVarInt32: return SBF32(static_cast<int32_t>(LeadingInt64(text)));
    // These types go through the 64-bit form because their values may not fit an int32_t:
    // 3000000000 is valid in a tftVarUInt32 field.
    case tftInt64:
    case tftVarUInt32:
    case tftVarUInt64:
    case tftVarInt64: return SBF(LeadingInt64(text));
    // Currency is stored as a whole number of ten-thousandths, so "12.5" becomes 125000. Rounding
    // absorbs the small binary error of the multiplication, which plain truncation could turn into
    // a value one unit too low.
    case tftCurrency: return StoreLE(static_cast<uint64_t>(std::llround(LeadingDouble(text) * 10000.0)), 8);
    case tftDouble: return StoreDouble(LeadingDouble(text));
    case tftWinAnsi:
    case tftUTF8:
    case tftBlobInternal: return SBF(text);
    default: return {};
  }
}

namespace {

// A whole text as a decimal number, independent of the locale; 0 when the
// text is not a number. A fraction is cut towards zero.
double TextAsDouble(std::string_view text) {
  double d = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, d);
  // The whole text must be a number, unlike in LeadingDouble: "12abc" gives 0 here and 12 there.
  // Infinities and NaN also give 0.
  return error == std::errc() && end == last && std::isfinite(d) ? d : 0;
}

int64_t TextAsInt64(std::string_view text) {
  int64_t i = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, i);
  // The integer reading is tried first because a double cannot hold every 64-bit integer exactly.
  // Only texts such as "1.9" or "1e3" go on to the double, giving 1 and 1000.
  if (error == std::errc() && end == last) return i;
  const double d = TextAsDouble(text);
  // 9.2e18 lies just under 2^63; converting a double outside the integer's range would be
  // undefined behaviour.
  return std::abs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
}

}  // namespace

TSBFString TSynTableFieldProperties::SBFVar(const TVarValue& value) const {
  TSBFString r;
  // Each alternative of the variant is tried in turn, and a value that holds none of them, such as
  // null, counts as 0.
  auto asInt64 = [&]() -> int64_t {
    if (auto* i = std::get_if<int64_t>(&value)) return *i;
    if (auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
    // A number beyond the 64-bit range (or not a number) counts as 0.
    if (auto* d = std::get_if<double>(&value)) return std::abs(*d) < 9.2e18 ? static_cast<int64_t>(*d) : 0;
    // Text holding a number counts as that number.
    if (auto* s = std::get_if<std::string>(&value)) return TextAsInt64(*s);
    return 0;
  };
  auto asText = [&]() -> std::string {
    if (auto* s = std::get_if<std::string>(&value)) return *s;
    if (auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
    if (auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
    if (auto* d = std::get_if<double>(&value)) return DoubleText(*d);
    return {};
  };
  switch (FieldType) {
    case tftBoolean: r = SBF(asInt64() != 0); break;
    case tftCurrency:
      // A double is scaled and rounded, and a text is parsed by SBFFromRawUTF8, which does its own
      // scaling. Anything else counts as whole units, so the integer 5 is stored as 50000.
      if (auto* d = std::get_if<double>(&value))
        r = SBFCurr(std::llround(*d * 10000.0));
      else if (auto* t = std::get_if<std::string>(&value))
        r = SBFFromRawUTF8(*t);
      else
        r = SBFCurr(asInt64() * 10000);
      break;
    case tftDouble: {
      double d = std::holds_alternative<double>(value)        ? std::get<double>(value)
                 : std::holds_alternative<std::string>(value) ? TextAsDouble(std::get<std::string>(value))
                                                              : static_cast<double>(asInt64());
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      r = StoreLE(bits, 8);
      break;
    }
    case tftWinAnsi:
    case tftUTF8:
    case tftBlobInternal: r = SBF(asText()); break;
    default: r = SBF(asInt64()); break;
  }
  // Text and blobs never end up here, since even an empty one has its length byte; an empty result
  // means the type gave no stored form.
  if (r.empty()) r = SBFDefault;
  return r;
}

int64_t TSynTableFieldProperties::GetInt64Of(std::string_view field) const {
  const auto* p = reinterpret_cast<const uint8_t*>(field.data());
  // This guard must come before the fixed-width cases, which read their bytes without a further
  // check.
  if (FieldSize > 0 && field.size() < static_cast<size_t>(FieldSize)) return 0;
  switch (FieldType) {
    case tftBoolean:
    case tftUInt8: return p[0];
    case tftUInt16: return static_cast<int64_t>(LoadLE(p, 2));
    case tftUInt24: return static_cast<int64_t>(LoadLE(p, 3));
    // The cast to int32_t restores the sign: FF FF FF FF is -1 here, whereas the narrower types
    // above are zero-extended.
    case tftInt32: return static_cast<int32_t>(LoadLE(p, 4));
    case tftInt64:
    case tftCurrency: return static_cast<int64_t>(LoadLE(p, 8));
    case tftVarUInt32: return static_cast<uint32_t>(DecodeVar(field));
    case tftVarInt32: return UnZigZag32(static_cast<uint32_t>(DecodeVar(field)));
    // Values from 2^63 up come out negative. GetValue and SortCompare cast them back to unsigned,
    // and any new user of this result must do the same.
    case tftVarUInt64: return static_cast<int64_t>(DecodeVar(field));
    case tftVarInt64: return UnZigZag64(DecodeVar(field));
    default: return 0;
  }
}

std::string TSynTableFieldProperties::GetValue(std::string_view field) const {
  switch (FieldType) {
    case tftBoolean: return GetInt64Of(field) != 0 ? "true" : "false";
    case tftUInt8:
    case tftUInt16:
    case tftUInt24:
    case tftInt32:
    case tftInt64:
    case tftVarUInt32:
    case tftVarInt32:
    case tftVarUInt64:
    case tftVarInt64:
      if (FieldType == tftVarUInt64) return std::to_string(static_cast<uint64_t>(GetInt64Of(field)));
      return std::to_string(GetInt64Of(field));
    case tftCurrency: {
      int64_t v = GetInt64Of(field);
      std::string s = std::to_string(v / 10000);
      int64_t frac = v % 10000;
      if (frac < 0) frac = -frac;
      // Integer division turns -500 into 0 and loses the sign, so it is put back by hand. The
      // result for -500 is "-0.05"; at -10000 and below the quotient carries the sign itself.
      if (v < 0 && v > -10000) s = "-" + s;
      if (frac) {
        // Adding 10000 and dropping the first digit keeps the leading zeros: 500 becomes 10500,
        // then "0500", and "05" once the trailing zeros are gone.
        std::string f = std::to_string(frac + 10000).substr(1);
        while (!f.empty() && f.back() == '0') f.pop_back();
        s += "." + f;
      }
      return s;
    }
    case tftDouble: return DoubleText(DoubleOf(field));
    case tftUTF8:
    case tftBlobInternal: return std::string(TextPayload(field));
    case tftWinAnsi: return WinAnsiToUtf8(TextPayload(field));
    default: return {};
  }
}

TVarValue TSynTableFieldProperties::GetVariant(std::string_view field) const {
  switch (FieldType) {
    case tftBoolean: return GetInt64Of(field) != 0;
    case tftDouble: return DoubleOf(field);
    case tftUTF8:
    case tftWinAnsi:
    case tftBlobInternal: return GetValue(field);
    case tftBlobExternal:
    case tftUnknown: return std::string();
    default: return GetInt64Of(field);
  }
}

int32_t TSynTableFieldProperties::GetInteger(std::string_view record) const {
  return static_cast<int32_t>(GetInt64(record));
}

int64_t TSynTableFieldProperties::GetInt64(std::string_view record) const {
  if (!Owner || record.empty()) return 0;
  return GetInt64Of(Owner->GetData(record, *this));
}

std::string TSynTableFieldProperties::GetRawUTF8(std::string_view record) const {
  if (!Owner || record.empty()) return {};
  return GetValue(Owner->GetData(record, *this));
}

int TSynTableFieldProperties::SortCompare(std::string_view a, std::string_view b) const {
  // The same bytes in memory need no decoding.
  if (a.data() == b.data() && a.size() == b.size()) return 0;
  // A missing value sorts before every stored one, and two missing values fall through to the
  // comparison by type.
  if (a.empty() && !b.empty()) return -1;
  if (b.empty() && !a.empty()) return 1;
  switch (FieldType) {
    case tftDouble: {
      double x = DoubleOf(a), y = DoubleOf(b);
      return x - y < 0 ? -1 : (x - y == 0 ? 0 : 1);
    }
    case tftWinAnsi:
    case tftUTF8:
    case tftBlobInternal: {
      std::string_view x = TextPayload(a), y = TextPayload(b);
      size_t n = std::min(x.size(), y.size());
      // Case folding covers ASCII letters only; other bytes, such as those of accented UTF-8
      // letters, are compared as they are. The bytes are taken as unsigned, so those from 0x80 up
      // sort after ASCII.
      bool ci = (Options & tfoCaseInsensitive) != 0;
      for (size_t i = 0; i < n; ++i) {
        int cx = static_cast<unsigned char>(x[i]), cy = static_cast<unsigned char>(y[i]);
        if (ci) {
          if (cx >= 'a' && cx <= 'z') cx -= 32;
          if (cy >= 'a' && cy <= 'z') cy -= 32;
        }
        if (cx != cy) return cx - cy;
      }
      // When one text is the start of the other, the shorter comes first: "ab" before "abc".
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    case tftBlobExternal:
    case tftUnknown: return 0;
    default: {
      int64_t x = GetInt64Of(a), y = GetInt64Of(b);
      if (IsSignedType(FieldType)) return x < y ? -1 : (x > y ? 1 : 0);
      // Compared as signed numbers, a tftVarUInt64 value of 2^63 or more would sort before 0.
      auto ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
      return ux < uy ? -1 : (ux > uy ? 1 : 0);
    }
  }
}

void TSynTableFieldProperties::SaveTo(TFileBufferWriter& wr) const {
  // LoadFrom reads these items back in exactly this order. Offsets and default values are not
  // written, because AfterFieldModif derives them from the type and the position of the field.
  wr.Write(Name);
  wr.Write1(FieldType);
  wr.Write1(Options);
  // Physical indexes are never negative: their unsigned form is the same.
  wr.WriteVarUInt32Array(reinterpret_cast<const uint32_t*>(OrderedIndex.data()), OrderedIndexCount(),
                         wkVarUInt32);
}

// ------------------------------------------------------------ sorted index

std::string_view TSynTableFieldProperties::ValueAt(int physicalIndex) {
  if (physicalIndex < 0) return {};
  auto i = static_cast<size_t>(physicalIndex);
  // Sorting and searching ask for the same values again and again, so each is read from its record
  // once and then kept by physical index. The cache does not notice a changed record: whoever
  // replaces one must call ForgetValue or drop the cache.
  if (i < valueCached_.size() && valueCached_[i]) return valueCache_[i];
  std::string temp;
  std::string_view rec;
  if (Owner && Owner->fGetRecordData) rec = Owner->fGetRecordData(physicalIndex, temp);
  // The value is copied, because the record may be a view into temp, which ends with this call.
  std::string value(Owner ? Owner->GetData(rec, *this) : std::string_view());
  if (i >= valueCached_.size()) {
    // Growing by an extra eighth avoids a resize for each new record: index 800 makes room for 901
    // entries.
    valueCached_.resize(i + 1 + i / 8, 0);
    valueCache_.resize(valueCached_.size());
  }
  valueCache_[i] = std::move(value);
  valueCached_[i] = 1;
  return valueCache_[i];
}

void TSynTableFieldProperties::ForgetValue(int physicalIndex) {
  auto i = static_cast<size_t>(physicalIndex);
  // Clearing the flag is enough, as the next ValueAt overwrites the old string.
  if (physicalIndex >= 0 && i < valueCached_.size()) valueCached_[i] = 0;
}

// Keeps the opposite mapping, from physical index to position in OrderedIndex, with -1 for records
// not in the index. An empty map is built in full first, so passing -1 as the position only asks
// for that build. For OrderedIndex {5, 2} it gets six entries, with 0 at index 5, 1 at index 2 and
// -1 elsewhere.
void TSynTableFieldProperties::IndexSetReverse(int position) {
  if (OrderedIndexReverse.empty() && !OrderedIndex.empty()) {
    int highest = *std::max_element(OrderedIndex.begin(), OrderedIndex.end());
    OrderedIndexReverse.assign(static_cast<size_t>(std::max<int>(highest, OrderedIndexCount()) + 1), -1);
    for (int p = 0; p < OrderedIndexCount(); ++p)
      OrderedIndexReverse[static_cast<size_t>(OrderedIndex[static_cast<size_t>(p)])] = p;
  }
  if (position >= 0 && position < OrderedIndexCount()) {
    auto phys = static_cast<size_t>(OrderedIndex[static_cast<size_t>(position)]);
    if (phys >= OrderedIndexReverse.size()) OrderedIndexReverse.resize(phys + 1 + phys / 8, -1);
    OrderedIndexReverse[phys] = position;
  }
}

void TSynTableFieldProperties::IndexSort() {
  auto less = [this](int32_t a, int32_t b) { return SortCompare(ValueAt(a), ValueAt(b)) < 0; };
  auto first = OrderedIndex.begin();
  // Entries before sortedPrefix_ are already in order and those from it on may not be. The min
  // covers an index that has become shorter than the recorded prefix.
  auto mid = first + std::min<ptrdiff_t>(sortedPrefix_, OrderedIndexCount());
  // Only the entries appended or changed since the last sort need sorting;
  // they are then merged into the sorted part (usually a no-op, as new
  // values tend to come after the old ones).
  std::sort(mid, OrderedIndex.end(), less);
  bool merged = false;
  // A merge is needed only if the smallest new value belongs before the largest old one. With a
  // prefix of 10, 20 and a tail of 40, 30, the sorted tail starts at 30, so nothing is merged and
  // only positions from 2 on get new reverse entries.
  if (mid != first && mid != OrderedIndex.end() && less(*mid, *(mid - 1))) {
    std::inplace_merge(first, mid, OrderedIndex.end(), less);
    merged = true;
  }
  const int from = merged ? 0 : static_cast<int>(mid - first);
  sortedPrefix_ = OrderedIndexCount();
  OrderedIndexNotSorted = false;
  if (OrderedIndexReverse.empty() || from == 0) {
    // Emptying the map first is what makes IndexSetReverse build it anew.
    OrderedIndexReverse.clear();
    IndexSetReverse(-1);
  } else {
    // Only the positions from `from` on moved.
    for (int p = from; p < OrderedIndexCount(); ++p) IndexSetReverse(p);
  }
}

void TSynTableFieldProperties::OrderedIndexRefresh() {
  if (OrderedIndexNotSorted) IndexSort();
}

// Returns a position in OrderedIndex, not a physical index, or -1 when the value is absent. Among
// equal values it may stop at any one of them, so a caller that wants them all has to look in both
// directions.
int TSynTableFieldProperties::IndexFind(std::string_view value) {
  if (!Owner || !Owner->fGetRecordData) return -1;
  OrderedIndexRefresh();
  int lo = 0, hi = OrderedIndexCount() - 1;
  while (lo <= hi) {
    int m = (lo + hi) / 2;
    int c = SortCompare(ValueAt(OrderedIndex[static_cast<size_t>(m)]), value);
    if (c == 0) return m;
    if (c < 0)
      lo = m + 1;
    else
      hi = m - 1;
  }
  return -1;
}

// Finds the first position whose value is not below the given one. With 10, 20, 30 in the index,
// 25 moves lo to 2 and then hi to 2, so 2 is returned and remembered for the insert in
// OrderedIndexUpdate. A value already present gives -1 and clears the remembered position.
int TSynTableFieldProperties::IndexFindInsert(std::string_view value) {
  OrderedIndexRefresh();
  int lo = 0, hi = OrderedIndexCount();
  while (lo < hi) {
    int m = (lo + hi) / 2;
    if (SortCompare(ValueAt(OrderedIndex[static_cast<size_t>(m)]), value) < 0)
      lo = m + 1;
    else
      hi = m;
  }
  if (lo < OrderedIndexCount() &&
      SortCompare(ValueAt(OrderedIndex[static_cast<size_t>(lo)]), value) == 0) {
    fOrderedIndexFindAdd = -1;
    return -1;
  }
  fOrderedIndexFindAdd = lo;
  return lo;
}

bool TSynTableFieldProperties::OrderedIndexUpdate(int aOldIndex, int aNewIndex,
                                                  std::string_view aOldRecordData,
                                                  std::string_view aNewRecordData) {
  if (!Owner || !Owner->fGetRecordData) return false;
  // The signs of the two indexes choose the action: both negative sorts everything again, only the
  // old one negative adds a record, only the new one negative removes one, and otherwise the new
  // record takes the old one's place.
  if (aOldIndex < 0 && aNewIndex < 0) {
    sortedPrefix_ = 0;
    IndexSort();
  } else if (aOldIndex < 0) {
    if (Options & tfoUnique) {
      // The insert position comes from the uniqueness check made just before, through
      // IndexFindInsert. Without it the new entry could break the order or duplicate a value.
      if (fOrderedIndexFindAdd < 0)
        throw ESynException("TSynTableFieldProperties.CheckConstraint call needed before " + Name +
                            ".OrderedIndexUpdate");
      OrderedIndex.insert(OrderedIndex.begin() + fOrderedIndexFindAdd, aNewIndex);
      // An insert at its sorted place lengthens the sorted part by one instead of ending it.
      if (sortedPrefix_ >= fOrderedIndexFindAdd) ++sortedPrefix_;
      // Every entry behind the insert has moved one place, so its reverse position must be written
      // again.
      for (int p = fOrderedIndexFindAdd; p < OrderedIndexCount(); ++p) IndexSetReverse(p);
    } else {
      OrderedIndex.push_back(aNewIndex);
      IndexSetReverse(OrderedIndexCount() - 1);
      // Appending is cheap, and the sort waits until the next search, so a long run of adds pays
      // for it once.
      OrderedIndexNotSorted = true;
    }
  } else {
    if (OrderedIndexReverse.empty()) IndexSetReverse(-1);
    auto old = static_cast<size_t>(aOldIndex);
    int p = old < OrderedIndexReverse.size() ? OrderedIndexReverse[old] : -1;
    // The old record is not in this index, so there is nothing to remove or replace.
    if (p < 0) return false;
    if (aNewIndex < 0) {
      OrderedIndex.erase(OrderedIndex.begin() + p);
      OrderedIndexReverse[old] = -1;
      // Removing an entry inside the sorted part shortens that part, while the order of the others
      // stays valid.
      if (sortedPrefix_ > p) --sortedPrefix_;
      for (int q = p; q < OrderedIndexCount(); ++q) IndexSetReverse(q);
    } else {
      OrderedIndex[static_cast<size_t>(p)] = aNewIndex;
      if (aOldIndex != aNewIndex) OrderedIndexReverse[old] = -1;
      IndexSetReverse(p);
      // The old value is copied before ForgetValue runs. When both indexes are the same, the cache
      // may be the last place that still holds it.
      std::string oldValue(aOldRecordData.empty() ? ValueAt(aOldIndex)
                                                  : Owner->GetData(aOldRecordData, *this));
      // The new record may replace the old one at the same index.
      ForgetValue(aNewIndex);
      std::string newValue(aNewRecordData.empty() ? ValueAt(aNewIndex)
                                                  : Owner->GetData(aNewRecordData, *this));
      if (SortCompare(oldValue, newValue) != 0) {
        // Everything from the changed entry on is sorted again on demand.
        OrderedIndexNotSorted = true;
        // Entries before p are still in order, so only the rest has to be sorted again.
        sortedPrefix_ = std::min(sortedPrefix_, p);
        if (Options & tfoUnique) IndexSort();
      }
    }
  }
  // A remembered position is good for one change only, since any change shifts the entries it was
  // computed for.
  fOrderedIndexFindAdd = -1;
  return true;
}

bool TSynTableFieldProperties::OrderedIndexMatch(std::string_view whereSBF,
                                                 std::vector<int32_t>& matchIndex, int limit) {
  // false means no match through the index, and it also covers a field without a usable index, so
  // a caller cannot tell the two apart from the result alone.
  if (whereSBF.empty() || !Owner || !Owner->fGetRecordData || !(Options & tfoIndex) ||
      OrderedIndex.empty())
    return false;
  int p = IndexFind(whereSBF);
  if (p < 0) return false;
  auto add = [&](int32_t phys) {
    // matchIndex stays in ascending order without duplicates, even when it already holds entries
    // from an earlier call.
    auto it = std::lower_bound(matchIndex.begin(), matchIndex.end(), phys);
    if (it == matchIndex.end() || *it != phys) matchIndex.insert(it, phys);
  };
  // One entry is enough here: a unique field has no second match, and with a limit of 1 any of the
  // equal entries will do.
  if ((Options & tfoUnique) || limit == 1) {
    add(OrderedIndex[static_cast<size_t>(p)]);
    return true;
  }
  // IndexFind may land in the middle of a run of equal values, so step back to its first entry
  // before collecting forwards.
  int l = p;
  while (l > 0 && SortCompare(ValueAt(OrderedIndex[static_cast<size_t>(l - 1)]), whereSBF) == 0) --l;
  int n = 0;
  for (int q = l; q < OrderedIndexCount(); ++q) {
    if (SortCompare(ValueAt(OrderedIndex[static_cast<size_t>(q)]), whereSBF) != 0) break;
    add(OrderedIndex[static_cast<size_t>(q)]);
    // The limit counts the matches found by this call, including those matchIndex already held.
    if (limit > 0 && ++n >= limit) break;
  }
  return true;
}

// Translates the index after records have moved: newIndexs gives the new physical index for each
// old one, and a negative entry drops the record. With newIndexs {0, -1, 1}, an index of {2, 1, 0}
// becomes {1, 0}. The values themselves do not change, so the relative order is kept and no sort
// follows.
void TSynTableFieldProperties::IndexRemap(const std::vector<int32_t>& newIndexs) {
  std::vector<int32_t> kept;
  for (int32_t phys : OrderedIndex) {
    int32_t n = phys >= 0 && static_cast<size_t>(phys) < newIndexs.size()
                    ? newIndexs[static_cast<size_t>(phys)]
                    : -1;
    if (n >= 0) kept.push_back(n);
  }
  OrderedIndex = std::move(kept);
  OrderedIndexReverse.clear();
  // Cached values are filed under the old physical indexes and would now be taken for those of
  // other records.
  InvalidateValueCache();
  IndexSetReverse(-1);
}

// Sorts the given records from scratch. Values already in the cache are used as they stand, so a
// caller whose records have changed must invalidate the cache first.
void TSynTableFieldProperties::IndexRebuild(const std::vector<int32_t>& physicalIndexes) {
  OrderedIndex = physicalIndexes;
  OrderedIndexReverse.clear();
  sortedPrefix_ = 0;
  IndexSort();
}

std::string TSynTableFieldProperties::Validate(std::string_view record, int recordIndex) {
  if (Validates.empty() || !Owner) return {};
  std::string value = GetValue(Owner->GetData(record, *this));
  for (auto& v : Validates) {
    // Validators that look at the table need the field and the record under test. Both are set
    // anew before each run, because the validator object stays with the field and is used for many
    // records.
    if (auto* t = dynamic_cast<TSynValidateTable*>(v.get())) {
      t->ProcessField = this;
      t->ProcessRecordIndex = recordIndex;
    }
    std::string err;
    // An empty return value means success, so a failing rule without a message of its own must be
    // given one here.
    if (!v->Process(FieldNumber, value, err))
      return err.empty() ? "\"" + v->DisplayName() + "\" rule failed" : err;
  }
  return {};
}

bool TSynValidateTableUniqueField::Process(int /*fieldIndex*/, const std::string& value,
                                           std::string& errorMsg) {
  TSynTableFieldProperties* f = ProcessField;
  // A unique field must have a value, and without an index there is nothing to check it against;
  // both cases count as a failure.
  if (value.empty() || !f || !(f->Options & tfoIndex)) return false;
  TSBFString sbf = f->SBFFromRawUTF8(value);
  if (sbf.empty()) return false;
  // Besides proving the value free, this stores the insert position that OrderedIndexUpdate needs
  // when the record is then added.
  if (f->IndexFindInsert(sbf) >= 0) return true;
  // A record being updated may keep its own value: the entry found must point to that same record.
  // New records come with a negative index and get no such exception.
  if (ProcessRecordIndex >= 0) {
    int p = f->IndexFind(sbf);
    if (p >= 0 && f->OrderedIndex[static_cast<size_t>(p)] == ProcessRecordIndex) return true;
  }
  errorMsg = "Value already used for this unique key field";
  return false;
}

// ------------------------------------------------------------ layout

TSynTable::TSynTable(std::string_view tableName) : fTableName(tableName) {
  if (!IsIdentifier(tableName))
    throw ESynException("Invalid TSynTable.Create(" + std::string(tableName) + ")");
}

TSynTableFieldProperties* TSynTable::GetFieldFromName(std::string_view name) const {
  for (auto& f : fField)
    if (SameTextA(f->Name, name)) return f.get();
  return nullptr;
}

int TSynTable::GetFieldIndexFromName(std::string_view name) const {
  auto* f = GetFieldFromName(name);
  return f ? f->FieldNumber : -1;
}

TSynTableFieldProperties* TSynTable::AddField(std::string_view name, TSynTableFieldType type,
                                              TSynTableFieldOptions options) {
  int width = FieldTypeWidth(type);
  // ID and ROWID are reserved because TSynTableData answers those names with the record's ID, so a
  // field of that name could never be reached.
  if (width == 0 || SameTextA(name, "ID") || SameTextA(name, "ROWID") || !IsIdentifier(name) ||
      GetFieldFromName(name) || FieldCount() >= kMaxFields)
    return nullptr;
  auto field = std::make_unique<TSynTableFieldProperties>();
  field->Name = std::string(name);
  field->FieldType = type;
  field->FieldSize = width;
  // Uniqueness is checked through the sorted index, so it cannot work without one.
  if (options & tfoUnique) options |= tfoIndex;
  // An external blob has no value in the record to compare, so it can be neither indexed nor
  // unique.
  if (type == tftBlobExternal) options &= static_cast<uint8_t>(~(tfoIndex | tfoUnique));
  field->Options = options;
  bool indexed = options & tfoIndex;
  auto firstVar = std::find_if(fField.begin(), fField.end(), [](auto& f) { return !f->IsFixed(); });
  auto at = fField.end();
  // Fixed fields must all come before variable ones, or AfterFieldModif throws. Among the fixed
  // ones, indexed fields go first, then plain ones of a multiple of four bytes, then the odd
  // sizes. Adding an indexed tftInt32, a plain tftUInt8 and a plain tftDouble gives the order
  // tftInt32, tftDouble, tftUInt8, at offsets 0, 4 and 12.
  if (width > 0) {
    if (indexed && width % 4 == 0) {
      at = fField.begin();
    } else if (!indexed && width % 4 != 0) {
      at = firstVar;
    } else {
      at = fField.begin();
      while (at != fField.end() && (*at)->IsFixed() && ((*at)->Options & tfoIndex)) ++at;
    }
  } else if (indexed && firstVar != fField.end()) {
    at = firstVar;
    while (at != fField.end() && ((*at)->Options & tfoIndex)) ++at;
  }
  if (options & tfoUnique) field->Validates.push_back(std::make_unique<TSynValidateTableUniqueField>());
  TSynTableFieldProperties* result = field.get();
  fField.insert(at, std::move(field));
  // The raw pointer stays valid when later inserts shift the list, since the list holds owning
  // pointers and not the fields themselves.
  fAddedField.push_back(result);
  AfterFieldModif();
  return result;
}

// Must run after every change to the field list. It renumbers the fields, so a FieldNumber kept
// from before an AddField may now name another field, and it rebuilds the offsets and the default
// record.
void TSynTable::AfterFieldModif() {
  int offset = 0;
  fFieldVariableIndex = -1;
  fFieldVariableOffset = 0;
  fDefaultRecordData.clear();
  for (size_t i = 0; i < fField.size(); ++i) {
    auto& f = *fField[i];
    f.FieldNumber = static_cast<int>(i);
    f.Owner = this;
    f.FieldSize = FieldTypeWidth(f.FieldType);
    if (f.FieldSize > 0) {
      // offset turns negative at the first variable field, so a fixed field met after that has no
      // constant place in the record.
      if (offset < 0) throw ESynException("Assertion failed: fixed field after a variable one");
      f.Offset = offset;
      offset += f.FieldSize;
      f.SBFDefault.assign(static_cast<size_t>(f.FieldSize), '\0');
    } else {
      // One zero byte is both the number 0 in 7-bit groups and the length of an empty text.
      f.SBFDefault = f.FieldSize == -3 ? std::string() : std::string(1, '\0');
      if (fFieldVariableIndex < 0) {
        fFieldVariableIndex = static_cast<int>(i);
        fFieldVariableOffset = offset;
        // Fixed fields have their real byte offset, while variable ones are numbered -1, -2 and so
        // on. After tftInt32, tftDouble and tftUInt8, a text field gets offset -1,
        // fFieldVariableOffset is 13, and the default record is 14 bytes long.
        offset = -1;
      }
      f.Offset = offset;
      --offset;
    }
    fDefaultRecordData += f.SBFDefault;
  }
}

void TSynTable::SaveTo(TFileBufferWriter& wr) const {
  wr.Write(fTableName);
  wr.WriteVarUInt32(static_cast<uint32_t>(fField.size()));
  for (auto& f : fField) f->SaveTo(wr);
}

void TSynTable::LoadFrom(TFileBufferReader& rd) {
  fField.clear();
  // Fields read from the file are not new, so none of them may be left marked as waiting for a
  // rewrite of the records.
  fAddedField.clear();
  std::string name = rd.ReadRawUTF8();
  if (!IsIdentifier(name)) TFileBufferReader::ErrorInvalidContent();
  fTableName = name;
  uint32_t count = rd.ReadVarUInt32();
  // The count is checked before the loop, so a damaged number cannot make it create fields without
  // bound.
  if (count > static_cast<uint32_t>(kMaxFields)) TFileBufferReader::ErrorInvalidContent();
  for (uint32_t i = 0; i < count; ++i) {
    auto f = std::make_unique<TSynTableFieldProperties>();
    f->Name = rd.ReadRawUTF8();
    uint8_t type = rd.ReadByte();
    f->Options = rd.ReadByte();
    // A type that cannot be stored (width 0) would make the layout
    // meaningless, as would a type value from outside the enumeration.
    if (!IsIdentifier(f->Name) || type > kLastFieldType || type == tftUnknown)
      TFileBufferReader::ErrorInvalidContent();
    f->FieldType = static_cast<TSynTableFieldType>(type);
    std::vector<uint32_t> idx;
    int n = rd.ReadVarUInt32Array(idx);
    if (n < 0) TFileBufferReader::ErrorInvalidContent();
    // Index entries on a field that is not flagged as indexed contradict its options, so the
    // content is rejected.
    if (n > 0 && !(f->Options & tfoIndex)) TFileBufferReader::ErrorInvalidContent();
    f->OrderedIndex.assign(idx.begin(), idx.begin() + n);
    if (f->Options & tfoUnique) f->Validates.push_back(std::make_unique<TSynValidateTableUniqueField>());
    fField.push_back(std::move(f));
  }
  AfterFieldModif();
}

void TSynTable::RemoveFields(const std::vector<TSynTableFieldProperties*>& fields) {
  auto gone = [&](const std::unique_ptr<TSynTableFieldProperties>& f) {
    return std::find(fields.begin(), fields.end(), f.get()) != fields.end();
  };
  // The fields are destroyed with their list entries below, so fAddedField must let go of its
  // pointers to them.
  std::erase_if(fAddedField, [&](TSynTableFieldProperties* f) {
    return std::find(fields.begin(), fields.end(), f) != fields.end();
  });
  std::erase_if(fField, gone);
  AfterFieldModif();
  // Values cached under the old layout must not be mixed with values cut out under the new one.
  for (auto& f : fField) f->InvalidateValueCache();
}

void TSynTable::Clear() {
  fField.clear();
  fAddedField.clear();
  AfterFieldModif();
}

// Returns a view into the record, valid only as long as the record's bytes are. A record too short
// for the field gives an empty view instead of reading past its end.
std::string_view TSynTable::GetData(std::string_view record,
                                    const TSynTableFieldProperties& field) const {
  const auto* p = reinterpret_cast<const uint8_t*>(record.data());
  if (field.FieldSize > 0) {
    auto end = static_cast<size_t>(field.Offset + field.FieldSize);
    if (end > record.size()) return {};
    return record.substr(static_cast<size_t>(field.Offset), static_cast<size_t>(field.FieldSize));
  }
  if (fFieldVariableIndex < 0) return {};
  // Variable fields have no fixed place, so the lengths of those before the wanted one are added
  // up first.
  auto pos = static_cast<size_t>(fFieldVariableOffset);
  for (int i = fFieldVariableIndex; i < field.FieldNumber; ++i) {
    // Checked before the unsigned subtraction below, which would wrap if pos were past the end.
    if (pos > record.size()) return {};
    int64_t len = fField[static_cast<size_t>(i)]->GetLength(p + pos, record.size() - pos);
    if (len < 0) return {};
    pos += static_cast<size_t>(len);
  }
  if (pos > record.size()) return {};
  int64_t len = field.GetLength(p + pos, record.size() - pos);
  if (len < 0) return {};
  return record.substr(pos, static_cast<size_t>(len));
}

// Adds up the length of each field in layout order; -1 means the record ends inside one. Bytes
// after the last field are not counted, which lets Data cut them off.
int64_t TSynTable::DataLength(std::string_view record) const {
  if (record.empty()) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(record.data());
  size_t pos = 0;
  for (auto& f : fField) {
    int64_t len = f->GetLength(p + pos, record.size() - pos);
    if (len < 0) return -1;
    pos += static_cast<size_t>(len);
  }
  return static_cast<int64_t>(pos);
}

void TSynTable::UpdateFieldData(std::string_view record, int fieldIndex, std::string& result,
                                std::string_view newFieldData) const {
  if (record.empty()) record = fDefaultRecordData;
  // The record would be a view into the very string that is to be overwritten.
  if (record.data() == result.data())
    throw ESynException("In-place call of TSynTable.UpdateFieldData");
  auto* f = GetFieldType(fieldIndex);
  if (!f) {
    result.assign(record);
    return;
  }
  std::string_view cur = GetData(record, *f);
  // An external blob is allowed through, as it takes no bytes even in a complete record.
  if (cur.empty() && f->FieldSize != -3) {
    // The record is too short for the field: rebuild it from the default.
    result.assign(record);
    return;
  }
  // The field is a view into the record, so the distance between the two pointers is its byte
  // position.
  size_t at = static_cast<size_t>(cur.data() - record.data());
  std::string r;
  r.reserve(record.size() + newFieldData.size());
  r.append(record.substr(0, at));
  r.append(newFieldData.empty() ? std::string_view(f->SBFDefault) : newFieldData);
  r.append(record.substr(at + cur.size()));
  result = std::move(r);
}

// Rewrites a record of an older layout into the present one. Bit n of availableFields says that
// field n, in today's numbering, is present in the old record. With fields tftInt32, a new
// tftUInt8 and a text, the mask 101 in binary copies the first four bytes, adds a zero byte, then
// copies the text. This works because inserting a field keeps the order of the others.
void TSynTable::UpdateFieldRecord(std::string_view record, uint64_t availableFields,
                                  std::string& result) const {
  std::string r;
  const auto* p = reinterpret_cast<const uint8_t*>(record.data());
  size_t pos = 0;
  for (auto& f : fField) {
    // Shifting a 64-bit value by 64 or more is undefined, so the field number is tested first.
    bool avail = f->FieldNumber < 64 && (availableFields >> f->FieldNumber) & 1;
    if (avail) {
      int64_t len = pos <= record.size() ? f->GetLength(p + pos, record.size() - pos) : -1;
      if (len < 0) {
        r += f->SBFDefault;
        // A position past the end makes every later field fail the length test too, so after the
        // first cut field the rest get their defaults.
        pos = record.size() + 1;
        continue;
      }
      r.append(record.substr(pos, static_cast<size_t>(len)));
      pos += static_cast<size_t>(len);
    } else {
      r += f->SBFDefault;
    }
  }
  result = std::move(r);
}

std::string TSynTable::Validate(std::string_view record, int recordIndex) {
  for (auto& f : fField) {
    std::string err = f->Validate(record, recordIndex);
    // The first failing field ends the check, so the fields after it have not been tested and
    // unique ones among them hold no new insert position.
    if (!err.empty()) return err;
  }
  return {};
}

bool TSynTable::FieldIndexModify(int aOldIndex, int aNewIndex, std::string_view aOldRecordData,
                                 std::string_view aNewRecordData) {
  // Each index is updated even after one has failed, because the call stands to the left of "&&
  // ok". Turning the operands round would skip the remaining indexes.
  bool ok = true;
  for (auto& f : fField)
    if (f->Options & tfoIndex)
      ok = f->OrderedIndexUpdate(aOldIndex, aNewIndex, aOldRecordData, aNewRecordData) && ok;
  return ok;
}

// ------------------------------------------------------------ record value

void TSynTableData::CheckVTable() const {
  if (!VTable) throw ESynException("TSynTableData non initialized");
}

void TSynTableData::Init(TSynTable* aTable, uint32_t aID) {
  VTable = aTable;
  VID = aID;
  VValue = aTable ? aTable->DefaultRecordData() : std::string();
}

void TSynTableData::Init(TSynTable* aTable, uint32_t aID, std::string_view recordBuffer) {
  if (recordBuffer.empty()) {
    // An empty buffer means that no record was found, so the result gets ID 0 together with the
    // default values, whatever ID was passed.
    Init(aTable, 0);
    return;
  }
  VTable = aTable;
  VID = aID;
  VValue.assign(recordBuffer);
}

TVarValue TSynTableData::GetFieldValue(std::string_view fieldName) const {
  CheckVTable();
  // These names are answered before the field list is searched, just as AddField refuses them as
  // field names.
  if (SameTextA(fieldName, "ID") || SameTextA(fieldName, "ROWID")) return static_cast<int64_t>(VID);
  auto* f = VTable->GetFieldFromName(fieldName);
  if (!f) throw ESynException("Unknown " + std::string(fieldName) + " property");
  return f->GetVariant(VTable->GetData(VValue, *f));
}

TSBFString TSynTableData::GetFieldSBFValue(const TSynTableFieldProperties* field) const {
  CheckVTable();
  if (!field) return {};
  return TSBFString(VTable->GetData(VValue, *field));
}

void TSynTableData::SetFieldValue(std::string_view fieldName, const TVarValue& value) {
  CheckVTable();
  if (SameTextA(fieldName, "ID") || SameTextA(fieldName, "ROWID")) {
    // Only an integer value changes the ID; a value of another type is ignored without an error.
    if (auto* i = std::get_if<int64_t>(&value)) VID = static_cast<uint32_t>(*i);
    return;
  }
  auto* f = VTable->GetFieldFromName(fieldName);
  if (!f) throw ESynException("Unknown " + std::string(fieldName) + " property");
  SetFieldSBFValue(f, f->SBFVar(value));
}

void TSynTableData::SetFieldSBFValue(const TSynTableFieldProperties* field, std::string_view value) {
  CheckVTable();
  if (!field) return;
  if (VValue.empty()) VValue = VTable->DefaultRecordData();
  if (field->FieldSize > 0 &&
      static_cast<size_t>(field->Offset + field->FieldSize) <= VValue.size()) {
    // A fixed field is overwritten in place.
    std::string v(value.substr(0, static_cast<size_t>(field->FieldSize)));
    // The value is cut or padded with zero bytes to the exact width, so the fields behind it do
    // not move. An empty value therefore sets the field to its all-zero default.
    v.resize(static_cast<size_t>(field->FieldSize), '\0');
    VValue.replace(static_cast<size_t>(field->Offset), v.size(), v);
    return;
  }
  // A variable field may change its length, so the record is put together anew in a second string,
  // as UpdateFieldData refuses to work in place.
  std::string result;
  VTable->UpdateFieldData(VValue, field->FieldNumber, result, value);
  VValue = std::move(result);
}

// ------------------------------------------------------------ more stored forms

TSBFString TSynTableFieldProperties::SBFCurr(int64_t valueTimes10000) const {
  if (FieldType != tftCurrency) return {};
  return StoreLE(static_cast<uint64_t>(valueTimes10000), 8);
}

TSBFString TSynTableFieldProperties::SBFFloat(double value) const {
  if (FieldType != tftDouble) return {};
  return StoreDouble(value);
}

TSBFString TSynTableFieldProperties::SBF(const void* value, size_t valueLen) const {
  if (FieldType != tftBlobInternal) return {};
  // A null pointer is stored as an empty blob, whatever length came with it.
  if (!value) valueLen = 0;
  return TextWithLength(std::string_view(static_cast<const char*>(value), valueLen));
}

bool TSynTableFieldProperties::GetBoolean(std::string_view record) const {
  return (GetInteger(record) & 0xFF) != 0;
}

int64_t TSynTableFieldProperties::GetCurrency(std::string_view record) const {
  if (!Owner || record.empty()) return 0;
  if (FieldType == tftCurrency) return GetInt64Of(Owner->GetData(record, *this));
  // Integer fields are brought to the same scale of ten-thousandths, so a stored 3 gives 30000.
  return GetInt64(record) * 10000;
}

double TSynTableFieldProperties::GetDouble(std::string_view record) const {
  if (!Owner || record.empty()) return 0;
  if (FieldType == tftDouble) return DoubleOf(Owner->GetData(record, *this));
  return static_cast<double>(GetInt64(record));
}

void TSynTableFieldProperties::GetJSON(std::string_view field, std::string& w) const {
  switch (FieldType) {
    case tftBoolean: w += GetInt64Of(field) != 0 ? "true" : "false"; break;
    case tftDouble: {
      const double d = DoubleOf(field);
      // JSON has no form for infinities and NaN.
      w += std::isfinite(d) ? DoubleText(d) : std::string("null");
      break;
    }
    case tftWinAnsi:
    case tftUTF8: AppendJSONString(w, GetValue(field)); break;
    case tftBlobInternal: {
      static const char* hex = "0123456789ABCDEF";
      std::string_view bytes = TextPayload(field);
      // Blobs are written as a quoted hex text, so the bytes 0A FF appear as "X'0AFF'".
      w += "\"X'";
      for (unsigned char c : bytes) {
        w.push_back(hex[c >> 4]);
        w.push_back(hex[c & 15]);
      }
      w += "'\"";
      break;
    }
    // Nothing is appended for these types, and AddValue turns an empty text into null.
    case tftBlobExternal:
    case tftUnknown: break;
    default: w += GetValue(field); break;  // numbers and currency
  }
}

TSynFilterOrValidate* TSynTableFieldProperties::AddFilterOrValidate(
    std::unique_ptr<TSynFilterOrValidate> aFilter) {
  if (!aFilter) return nullptr;
  TSynFilterOrValidate* result = aFilter.get();
  if (auto* f = dynamic_cast<TSynFilter*>(result)) {
    // Ownership passes to the list that matches the object's kind. An object of neither kind stays
    // with aFilter, is destroyed on return, and the caller gets nullptr.
    aFilter.release();
    Filters.emplace_back(f);
    return result;
  }
  if (auto* v = dynamic_cast<TSynValidate*>(result)) {
    aFilter.release();
    Validates.emplace_back(v);
    return result;
  }
  return nullptr;
}

// ------------------------------------------------------------ filters, values, JSON

void TSynTable::Filter(std::string& record) const {
  for (auto& f : fField) {
    if (f->Filters.empty()) continue;
    // The field is read from the current record on each pass, because an earlier filter may have
    // changed a length and moved the fields behind it.
    const std::string before = f->GetValue(GetData(record, *f));
    std::string value = before;
    // Filters run in the order they were added, each on the text left by the one before.
    for (auto& filter : f->Filters) filter->Process(f->FieldNumber, value);
    // An unchanged value is not stored again, so the field keeps its exact bytes and is spared the
    // way through text and back.
    if (value == before) continue;
    std::string result;
    UpdateFieldData(record, f->FieldNumber, result, f->SBFFromRawUTF8(value));
    record = std::move(result);
  }
}

TSynTableData TSynTable::Data(uint32_t aID, std::string_view record) {
  TSynTableData d;
  // An empty record keeps the given ID along with the default values. A record whose DataLength is
  // -1 is cut to nothing instead, and Init then gives it ID 0.
  if (record.empty())
    d.Init(this, aID);
  else
    d.Init(this, aID, record.substr(0, static_cast<size_t>(std::max<int64_t>(DataLength(record), 0))));
  return d;
}

// A record is written by BeginRecord, then AddValue for each column in the order of ColNames, then
// EndRecord. The expanded form makes one object per record, while the other form lists bare
// values, where only the column count tells one row from the next.
void TSynTableJSONWriter::BeginRecord() {
  if (Expand) {
    if (RowCount > 0) fBody.push_back(',');
    fBody.push_back('{');
  }
  fFirstValue = true;
}

void TSynTableJSONWriter::AddValue(int column, std::string_view json) {
  if (Expand) {
    if (!fFirstValue) fBody.push_back(',');
    AppendJSONString(fBody, ColNames[static_cast<size_t>(column)]);
    fBody.push_back(':');
  } else {
    // The body is one flat list across all records, so every value but the very first needs a
    // comma.
    if (!fBody.empty()) fBody.push_back(',');
  }
  fBody.append(json.empty() ? std::string_view("null") : json);
  fFirstValue = false;
}

void TSynTableJSONWriter::EndRecord() {
  if (Expand) fBody.push_back('}');
  ++RowCount;
}

// In the compact form the column names open the values list. Columns ID and Name with one record
// give {"fieldCount":2,"values":["ID","Name",1,"a"],"rowCount":1}.
std::string TSynTableJSONWriter::Text() const {
  if (Expand) return "[" + fBody + "]";
  std::string s = "{\"fieldCount\":" + std::to_string(ColNames.size()) + ",\"values\":[";
  for (size_t i = 0; i < ColNames.size(); ++i) {
    if (i) s.push_back(',');
    AppendJSONString(s, ColNames[i]);
  }
  if (!fBody.empty()) s += "," + fBody;
  s += "],\"rowCount\":" + std::to_string(RowCount) + "}";
  return s;
}

std::unique_ptr<TSynTableJSONWriter> TSynTable::CreateJSONWriter(bool expand, bool withID,
                                                                 const std::vector<int>& fields) const {
  std::vector<int> chosen;
  // Unknown and repeated field numbers are dropped, and the rest keep the caller's order.
  for (int n : fields)
    if (GetFieldType(n) && std::find(chosen.begin(), chosen.end(), n) == chosen.end()) chosen.push_back(n);
  if (chosen.empty() && !withID) return nullptr;
  auto w = std::make_unique<TSynTableJSONWriter>();
  w->Expand = expand;
  w->WithID = withID;
  w->Fields = chosen;
  // ID takes the first column name, matching GetJSONValues, which writes the ID before the fields.
  if (withID) w->ColNames.emplace_back("ID");
  for (int n : chosen) w->ColNames.push_back(GetFieldType(n)->Name);
  return w;
}

void TSynTable::GetJSONValues(uint32_t aID, std::string_view record, TSynTableJSONWriter& w) const {
  if (record.empty()) record = fDefaultRecordData;
  w.BeginRecord();
  int column = 0;
  if (w.WithID) w.AddValue(column++, std::to_string(aID));
  std::string json;
  for (int n : w.Fields) {
    // GetJSON appends, so the text of the previous field must be removed first.
    json.clear();
    if (auto* f = GetFieldType(n)) f->GetJSON(GetData(record, *f), json);
    w.AddValue(column++, json);
  }
  w.EndRecord();
}

std::function<bool(uint32_t, int, std::string_view)> TSynTable::IterateJSONValues(
    TSynTableJSONWriter& w, const std::vector<TSynTableWhere>& where) const {
  // The returned function keeps a reference to w and a pointer to this table, so both must outlive
  // it. More than one condition gives a function that writes nothing and returns false at once.
  if (where.size() > 1) return [](uint32_t, int, std::string_view) { return false; };
  if (where.empty())
    return [this, &w](uint32_t id, int, std::string_view data) {
      GetJSONValues(id, data, w);
      return true;
    };
  const TSynTableWhere cond = where.front();
  // Condition fields count from 1, with 0 standing for the record's ID, so condition 3 tests field
  // number 2.
  const TSynTableFieldProperties* field = cond.Field > 0 ? GetFieldType(cond.Field - 1) : nullptr;
  if (cond.Field != 0 && !field) return [](uint32_t, int, std::string_view) { return false; };
  // The wanted value is converted once, outside the returned function, and then compared in stored
  // form with each record.
  const TSBFString value = field ? field->SBFFromRawUTF8(cond.Value) : TSBFString();
  const int64_t wantedID = LeadingInt64(cond.Value);
  return [this, &w, field, value, wantedID](uint32_t id, int, std::string_view data) {
    // SortCompare follows the field's options, so a case-insensitive field also matches text that
    // differs only in ASCII case.
    const bool match = field ? field->SortCompare(GetData(data, *field), value) == 0
                             : static_cast<int64_t>(id) == wantedID;
    if (match) GetJSONValues(id, data, w);
    return true;
  };
}

void TSynTableData::FilterSBFValue() {
  CheckVTable();
  if (VValue.empty()) VValue = VTable->DefaultRecordData();
  VTable->Filter(VValue);
}

std::string TSynTableData::ValidateSBFValue(int recordIndex) const {
  CheckVTable();
  // The record's own physical index lets a unique field accept the value this record already
  // holds; a negative one treats the record as new.
  return VTable->Validate(VValue, recordIndex);
}

}  // namespace bigtable

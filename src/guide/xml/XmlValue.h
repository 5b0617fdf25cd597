// Typed values (variants) of attributes, element values and text nodes, and
// the text forms of floats, date-times, hexadecimal integers and bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "guide/xml/XmlString.h"

namespace guidexml {

// Value type codes, as DataType/AttrType return them and the binary form
// stores them.
enum VarType : int {
  varEmpty = 0,
  varNull = 1,
  varSmallint = 2,   // signed 16-bit
  varInteger = 3,    // signed 32-bit
  varSingle = 4,     // 32-bit float
  varDouble = 5,     // 64-bit float
  varCurrency = 6,   // signed 64-bit count of ten-thousandths
  varDate = 7,       // days since 1899-12-30 as a 64-bit float
  varOleStr = 8,     // wide text (UTF-16)
  varBoolean = 11,
  varShortInt = 16,  // signed 8-bit
  varByte = 17,      // unsigned 8-bit
  varWord = 18,      // unsigned 16-bit
  varLongWord = 19,  // unsigned 32-bit
  varInt64 = 20,
  varString = 256,   // ANSI text
  varByteArray = 8209,
};

bool IsKnownVarType(int type);

// A typed value, kept compact (32 bytes: attributes and element values are
// the bulk of a tree). Texts and byte arrays are in `text_` (a block of the
// object cache when longer than 16 bytes), and so are the UTF-16 units of a
// wide text, as bytes. A value that is no text keeps its number in the
// place of a short text: integers, Booleans and currency the number, floats
// and dates the bits of a double.
class Variant {
 public:
  Variant() = default;

  static Variant Null();
  static Variant Int16(int16_t v);
  static Variant Int32(int32_t v);
  static Variant Single(float v);
  static Variant Double(double v);
  static Variant Currency(int64_t tenThousandths);
  static Variant Date(double days);
  static Variant Wide(std::u16string_view v);
  static Variant Bool(bool v);
  static Variant Int8(int8_t v);
  static Variant UInt8(uint8_t v);
  static Variant UInt16(uint16_t v);
  static Variant UInt32(uint32_t v);
  static Variant Int64(int64_t v);
  static Variant Text(std::string_view ansi);
  static Variant Bytes(std::vector<uint8_t> bytes);

  int type() const { return type_; }
  bool IsEmpty() const { return type_ == varEmpty; }
  bool IsNumeric() const;   // integers, floats, currency, dates, Booleans
  bool IsText() const { return type_ == varString || type_ == varOleStr; }

  // integer codes, Boolean (0/1), currency; 0 for the others
  int64_t intValue() const { return HoldsFloat() || HoldsText() ? 0 : text_.Word(); }
  // 4, 5, 7; 0 for the others
  double floatValue() const { return HoldsFloat() ? std::bit_cast<double>(text_.Word()) : 0.0; }
  std::string_view text() const;  // 256; raw bytes for 8209; empty for the others
  std::u16string wide() const;      // 8; empty for the others
  std::vector<uint8_t> bytes() const {
    if (!HoldsText()) return {};
    return {text_.begin(), text_.end()};
  }

  friend bool operator==(const Variant& a, const Variant& b) {
    if (a.type_ != b.type_) return false;
    if (a.HoldsText()) return a.text_ == b.text_;
    return a.intValue() == b.intValue() && a.floatValue() == b.floatValue();
  }

 private:
  bool HoldsFloat() const { return type_ == varSingle || type_ == varDouble || type_ == varDate; }
  bool HoldsText() const { return type_ == varString || type_ == varOleStr || type_ == varByteArray; }
  void SetText(int type, std::string_view bytes) {
    text_.assign(bytes);
    type_ = type;
  }
  void SetNumber(int type, int64_t number) {
    text_.SetWord(number);
    type_ = type;
  }

  XmlString text_;  // or the number
  int type_ = varEmpty;
};

// Text of a value as the XML forms write it ("{{null}}", float text, ...).
std::string ValueToText(const Variant& v);

// The general conversions (what a caller asking for "the value as text",
// "as integer", ... gets). They raise XmlError with the conversion message
// when the value does not convert.
std::string VariantToString(const Variant& v);
bool VariantToBool(const Variant& v);
int32_t VariantToInt(const Variant& v);
double VariantToDouble(const Variant& v);
double VariantToDate(const Variant& v);
// Compares two values the way FindElement does; false when they cannot be
// compared.
bool VariantEquals(const Variant& a, const Variant& b);

// Float text: "1.50000000000000E+0000"; reading also takes INF, +INF, -INF
// and NAN.
std::string FloatToXmlText(double v);
double XmlTextToFloat(std::string_view text);

// Date-times as days since 1899-12-30 with the time of day as fraction.
double EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms);
struct DateTimeParts {
  int year, month, day, hour, minute, second, ms;
};
DateTimeParts DecodeDateTime(double dt);
std::string DateTimeToXmlText(double dt);      // "2014-05-06T10-20-30"
double XmlTextToDateTime(std::string_view text);

// Base64 with "\r\n" after every `lineLength` characters (none when <= 0).
std::string Base64Encode(const uint8_t* data, size_t size, int lineLength = 0);
std::vector<uint8_t> Base64Decode(std::string_view text);

// Hexadecimal text of a 32-bit value, upper case, at least `digits` long.
std::string IntToHex(int32_t value, int digits);
int32_t HexTextToInt(std::string_view text);  // "$" + hex digits

// "True"/"False" and numeric text, as AttrBool reads them.
bool TextToBool(std::string_view text);

}  // namespace guidexml

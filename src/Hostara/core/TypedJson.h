// The typed-value JSON that answers page calls:
//   {"paramTypes":[4,0],"paramValues":["x",1]}
// with the codes 0 integer, 1 Boolean, 3 floating-point number, 4 text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

namespace hostara {

// One element of a typed value list, tagged with the kind numbers of the
// host language's open arrays (so an unsupported kind reports its number).
struct TVarRec {
  enum Kind : int {
    vtInteger = 0, vtBoolean = 1, vtChar = 2, vtExtended = 3, vtString = 4, vtPointer = 5, vtPChar = 6,
    vtObject = 7, vtClass = 8, vtWideChar = 9, vtPWideChar = 10, vtAnsiString = 11, vtCurrency = 12,
    vtVariant = 13, vtInterface = 14, vtWideString = 15, vtInt64 = 16, vtUnicodeString = 17
  };
  Kind kind;
  // Integers (and currency in ten-thousandths), Booleans, floats, texts.
  std::variant<int64_t, bool, double, std::string> value;

  static TVarRec Int(int64_t v) { return {vtInt64, v}; }
  static TVarRec Bool(bool v) { return {vtBoolean, v}; }
  static TVarRec Float(double v) { return {vtExtended, v}; }
  static TVarRec Currency(int64_t tenThousandths) { return {vtCurrency, tenThousandths}; }
  static TVarRec Str(std::string v) { return {vtUnicodeString, std::move(v)}; }
  static TVarRec Pointer() { return {vtPointer, std::string()}; }
};

// Throws std::runtime_error "not support type: <kind>" for objects,
// classes, variants and interfaces.
std::string ValuesToTypedJson(const std::vector<TVarRec>& values);

// A variant by its variant type code (VT_I2 = 2, VT_BSTR = 8, ...).
struct TVariantValue {
  uint16_t vt;
  std::variant<int64_t, bool, double, std::string> value;
};

// Integers -> 0 (as 32-bit), Boolean -> 1, single/double/currency/date ->
// 3, OLE and 8-bit texts -> 4; empty, null, error, unknown, 0x2000 and
// 0x0FFF -> 4 with an empty text; any other type throws
// "not support type: <vt>".
std::string VariantsToTypedJson(const std::vector<TVariantValue>& values);

}  // namespace hostara

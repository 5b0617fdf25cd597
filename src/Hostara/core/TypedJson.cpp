/*
 * Turns a list of typed values into one JSON text with two parallel arrays, so the code at index i
 * describes the value at index i. Both converters pick a code from each element's kind, not from
 * what its variant holds, and push to both arrays together. The As helpers convert the held value
 * and fall back to zero, false or empty text when it does not suit. An unsupported kind throws in
 * the middle of the list, so the caller gets no partial document.
 */
#include "Hostara/core/TypedJson.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace hostara {

namespace {

using nlohmann::json;

[[noreturn]] void NotSupported(int kind) { throw std::runtime_error(fmt::format("not support type: {}", kind)); }

double AsDouble(const std::variant<int64_t, bool, double, std::string>& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}

// A double is cut toward zero, so 2.9 gives 2 and -2.9 gives -2; a text is not parsed and gives 0.
int64_t AsInt(const std::variant<int64_t, bool, double, std::string>& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}

// Numbers and Booleans are not formatted as text; they come out as an empty text.
std::string AsText(const std::variant<int64_t, bool, double, std::string>& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

// A non-Boolean goes through AsInt, so 2 is true, while 0 and texts are false.
bool AsBool(const std::variant<int64_t, bool, double, std::string>& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return AsInt(v) != 0;
}

std::string Build(const json& types, const json& values) {
  json doc = json::object();
  doc["paramTypes"] = types;
  doc["paramValues"] = values;
  // Texts come from scripts and hosts as they are; bytes that are no UTF-8
  // are written as U+FFFD rather than failing the whole call.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string ValuesToTypedJson(const std::vector<TVarRec>& values) {
  json types = json::array();
  json out = json::array();
  for (const TVarRec& rec : values) {
    switch (rec.kind) {
      case TVarRec::vtInteger:
      case TVarRec::vtInt64:
        types.push_back(0);
        // Both integer kinds keep all 64 bits here, unlike the variant list below.
        out.push_back(AsInt(rec.value));
        break;
      case TVarRec::vtBoolean:
        types.push_back(1);
        out.push_back(AsBool(rec.value));
        break;
      case TVarRec::vtExtended:
        types.push_back(3);
        out.push_back(AsDouble(rec.value));
        break;
      case TVarRec::vtCurrency:
        types.push_back(3);
        // Currency is held in ten-thousandths: 12345 goes out as 1.2345.
        out.push_back(static_cast<double>(AsInt(rec.value)) / 10000.0);
        break;
      case TVarRec::vtPointer:
        types.push_back(4);
        // The pointer's value is never written; the empty text keeps the two arrays the same
        // length.
        out.push_back("");
        break;
      case TVarRec::vtChar:
      case TVarRec::vtString:
      case TVarRec::vtPChar:
      case TVarRec::vtWideChar:
      case TVarRec::vtPWideChar:
      case TVarRec::vtAnsiString:
      case TVarRec::vtWideString:
      case TVarRec::vtUnicodeString:
        types.push_back(4);
        out.push_back(AsText(rec.value));
        break;
      default:
        NotSupported(rec.kind);
    }
  }
  return Build(types, out);
}

std::string VariantsToTypedJson(const std::vector<TVariantValue>& values) {
  json types = json::array();
  json out = json::array();
  for (const TVariantValue& v : values) {
    switch (v.vt) {
      case 2: case 3: case 16: case 17: case 18: case 19: case 20:  // I2 I4 I1 UI1 UI2 UI4 I8
        types.push_back(0);
        // The cast keeps the low 32 bits as a signed number, so a UI4 of 4294967295 goes out as
        // -1.
        out.push_back(static_cast<int32_t>(AsInt(v.value)));
        break;
      case 11:  // BOOL
        types.push_back(1);
        out.push_back(AsBool(v.value));
        break;
      case 4: case 5: case 6: case 7:  // R4 R8 CY DATE
        types.push_back(3);
        // No division by 10000 takes place for CY, unlike vtCurrency above: an integer 5 goes out
        // as 5.0.
        out.push_back(AsDouble(v.value));
        break;
      case 8: case 0x100:  // BSTR, 8-bit string
        types.push_back(4);
        out.push_back(AsText(v.value));
        break;
      case 0: case 1: case 10: case 13: case 0x2000: case 0x0FFF:  // EMPTY NULL ERROR UNKNOWN ARRAY TYPEMASK
        types.push_back(4);
        out.push_back("");
        break;
      default:
        NotSupported(v.vt);
    }
  }
  return Build(types, out);
}

}  // namespace hostara

// Valid documents read by this model and by an independent parser
// (nlohmann-json) agree, and what this model writes is read back unchanged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "VLNative/json/GJsonIntf.h"
#include "VLNative/json/JsonTestUtil.h"

namespace {

using namespace vljson;
using nlohmann::json;

// Builds random documents by recursion, each draw advancing one shared engine, so adding or
// reordering a draw changes every later document of a seed.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  json Value(int depth) {
    // Near the top mostly containers, deeper down mostly scalars.
    const unsigned kind = depth < 2 ? 6 + rng_() % 2 : rng_() % (depth > 4 ? 6 : 8);
    // Depths 0 and 1 draw 6 or 7, always a container; depths 2 to 4 draw 0 to 7; from depth 5 on
    // only 0 to 5 remain, all scalars, which ends the recursion.
    switch (kind) {
      case 0: return nullptr;
      case 1: return rng_() % 2 == 0;
      case 2: {
        // Below 2^63 in magnitude: small numbers and ones of up to 63 bits.
        const std::int64_t magnitude = static_cast<std::int64_t>(rng_() >> 1) * (rng_() % 3 ? 1 : 4294967296LL);
        // The shifted draw is below 2^31, so even times 2^32 it stays below 2^63 and the negation
        // cannot overflow.
        return rng_() % 2 ? magnitude : -magnitude;
      }
      case 3: {
        // A short decimal, so that 15 significant digits keep it exactly.
        const std::string text = std::to_string(static_cast<int>(rng_() % 2000001) - 1000000) + "e" +
                                 std::to_string(static_cast<int>(rng_() % 61) - 30);
        // For example "-12e5" gives -1200000.0; exponents stay within -30 to 30, so stod never
        // goes out of range.
        return std::stod(text);
      }
      case 4:
      case 5: return String(false);
      case 6: {
        json array = json::array();
        for (int i = static_cast<int>(rng_() % 7); i > 0; --i) array.push_back(Value(depth + 1));
        return array;
      }
      default: {
        json object = json::object();
        // A name drawn twice overwrites its earlier value, so the dumped text holds no duplicate
        // names.
        for (int i = static_cast<int>(rng_() % 7); i > 0; --i) object[String(true)] = Value(depth + 1);
        return object;
      }
    }
  }

 private:
  // Names get 1 to 8 characters and other strings 0 to 7, because the model raises an error for a
  // pair with an empty name.
  std::string String(bool name) {
    static const char32_t kChars[] = {U'a', U'Z', U'0', U' ', U'"', U'\\', U'/', U'\n', U'\t', U'\x01', U'\x1f',
                                      U'\x7f', U'é', U'中', U'\u2028', U'\U0001F600', U'{', U'}', U'[', U',', U':'};
    std::u32string text;
    for (int i = static_cast<int>(rng_() % 8) + (name ? 1 : 0); i > 0; --i)
      text += kChars[rng_() % std::size(kChars)];
    std::string utf8;
    for (char32_t c : text) {
      std::u16string unit;
      // U+1F600 lies above the 16-bit range: less 0x10000 it is 0xF600, which splits into 0xD83D
      // and 0xDE00.
      if (c >= 0x10000) {
        unit += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        unit += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        unit += static_cast<char16_t>(c);
      }
      utf8 += Utf16ToUtf8(unit);
    }
    return utf8;
  }

  std::mt19937 rng_;
};

json ToNlohmann(const IJsonValuePtr& value) {
  switch (value->ValueType()) {
    case jvNull: return nullptr;
    case jvString:
    case jsRawString: return Utf16ToUtf8(value->AsString());
    case jvInteger: return value->AsInteger();
    case jvFloat: return value->AsFloat();
    case jvBoolean: return value->AsBoolean();
    case jvObject: {
      json object = json::object();
      const IJsonObjectPtr source = value->AsObject();
      for (int i = 0; i < source->GetCount(); ++i)
        object[Utf16ToUtf8(source->GetName(i))] = ToNlohmann(source->GetValueAt(i));
      return object;
    }
    case jvArray: {
      json array = json::array();
      const IJsonArrayPtr source = value->AsArray();
      for (int i = 0; i < source->GetCount(); ++i) array.push_back(ToNlohmann(source->GetItem(i)));
      return array;
    }
    case jvMethod: break;
  }
  // The generator's alphabet has no "m", so a method node can never compare equal to a generated
  // value.
  return "method";
}

TEST(JsonAgreement, ValidDocumentsReadAsAnIndependentParserReadsThem) {
  Generator generator(4242);
  std::size_t total = 0;
  for (int round = 0; round < 400; ++round) {
    json document = round % 5 == 0 ? generator.Value(3) : generator.Value(0);
    const std::string text = document.dump(round % 2 == 0 ? -1 : 2);
    SCOPED_TRACE(text);
    if (text.size() < 2) continue;  // a one-character document is not read at all
    total += text.size();

    const IJsonValuePtr value = ParseJson(jsontest::U(text));
    // This has to run before ToNlohmann, which reads the members and would end the unread state
    // being checked.
    if (document.is_structured()) {
      EXPECT_EQ(Utf16ToUtf8(value->ToJson()), text) << "an unread container passes through unchanged";
    }
    // nlohmann compares integers and floats by value, so a number read as the other kind but equal
    // still passes.
    EXPECT_EQ(ToNlohmann(value), document);
    const std::string strict = Utf16ToUtf8(value->ToStrictJson());
    // Stops the test here on invalid output, since the parse below would throw on it.
    ASSERT_TRUE(json::accept(strict)) << strict;
    EXPECT_EQ(json::parse(strict), document) << strict;
  }
  RecordProperty("bytes", std::to_string(total));
}

}  // namespace

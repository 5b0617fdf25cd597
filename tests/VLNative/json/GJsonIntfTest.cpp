// The document model: lenient lazy reading, kinds and conversions, writing,
// files and streams, the error texts and the nesting limit.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <vector>

#include "VLNative/json/GJsonImpl.h"
#include "VLNative/json/GJsonIntf.h"
#include "VLNative/json/JsonTestUtil.h"
#include "support/TestSupport.h"

namespace {

using namespace vljson;
using jsontest::A;
using jsontest::ErrorOf;
using jsontest::U;

// Texts read by ParseJson: the kind, the text written back right after the
// kind is known (members unread, so raw text passes through) and the text
// written strictly (everything parsed and written afresh).
TEST(JsonReader, TextsGiveKindAndWrittenText) {
  struct Case {
    const char* text;
    TJsonValueType kind;
    // A null here skips the ToJson comparison for the row; the strict text is compared in each
    // row.
    const char* written;
    // An empty array member counts as null, so [1,2,] has three elements, while an object's
    // trailing comma adds no pair. Integers outside the signed 64-bit range become floats:
    // 9223372036854775808 is one past the top and is written as 9.22337203685478E18, with 15
    // significant digits. 1e400 does not fit a double and is written as null.
    const char* strict;
  } cases[] = {
      {"[1,2,]", jvArray, "[1,2,]", "[1,2,null]"},
      {"[1,,2]", jvArray, "[1,,2]", "[1,null,2]"},
      {"[,]", jvArray, "[,]", "[null,null]"},
      {"[]", jvArray, "[]", "[]"},
      {"[ ]", jvArray, "[ ]", "[]"},
      {R"({"a":1,})", jvObject, R"({"a":1,})", R"({"a":1})"},
      {"{}", jvObject, "{}", "{}"},
      {"{ }", jvObject, "{ }", "{}"},
      {"{a:1}", jvObject, "{a:1}", R"({"a":1})"},
      {"{'a':1}", jvObject, "{'a':1}", R"({"'a'":1})"},
      {"['x']", jvArray, "['x']", "[null]"},
      {"[/* c */ 1 /* d */, 2 /**/]", jvArray, "[/* c */ 1 /* d */, 2 /**/]", "[1,2]"},
      {"[/*/ 1, 2]", jvArray, "[/*/ 1, 2]", "[1,2]"},
      {"[// c\n 1, 2]", jvArray, "[// c\n 1, 2]", "[1,2]"},
      {"[1 // c\n, 2]", jvArray, "[1 // c\n, 2]", "[null,2]"},
      {"[1 2, x, -]", jvArray, "[1 2, x, -]", "[null,null,null]"},
      {"[TRUE, False, NULL]", jvArray, "[TRUE, False, NULL]", "[true,false,null]"},
      {"[0x1F, 1e3, 007, 12345678901234567890]", jvArray, "[0x1F, 1e3, 007, 12345678901234567890]",
       "[31,1000,7,1.23456789012346E19]"},
      {"[$ff, -0X10, +5, 9223372036854775807, -9223372036854775808, 9223372036854775808]", jvArray, nullptr,
       "[255,-16,5,9223372036854775807,-9223372036854775808,9.22337203685478E18]"},
      {"[1.5, -0.25, 0.0001, 0.00001, 1e15, 123456789012345.6, 1.5e-7, 2.0, 1e400, .5]", jvArray, nullptr,
       "[1.5,-0.25,0.0001,1E-5,1E15,123456789012346,1.5E-7,2,null,0.5]"},
      {"[{\"a\": [1, {\"b\": \"}\"}]}, \"]\"]", jvArray, nullptr, R"([{"a":[1,{"b":"}"}]},"]"])"},
      {"{\"a\":{\"b\":[1,\n2]} , b : \"x\\\"y\" }", jvObject, nullptr, R"({"a":{"b":[1,2]},"b":"x\"y"})"},
      {"5", jvNull, "null", "null"},  // shorter than two characters: nothing is read
      {" 12 ", jvInteger, "12", "12"},
      {"\"\\u4e2d/\"", jvString, "\"中\\/\"", "\"中\\/\""},
      {"\"a\\u0001\\tb\u0002\"", jvString, nullptr, "\"a\\u0001\\tb\\u0002\""},
      {R"("\q\/\\\"")", jvString, nullptr, R"("q\/\\\"")"},
      {"{\"a\":1} x", jvNull, "null", "null"},
      {"tru", jvNull, "null", "null"},
      {"'x'", jvNull, "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // One node serves both writes, and their order matters. Asking for the kind leaves the raw
    // text in place, so ToJson can still return it; a container whose members have been read is
    // written afresh, and the raw column would no longer match.
    const IJsonValuePtr value = ParseJson(U(c.text));
    // The std::string on one side makes this a comparison of characters rather than of addresses,
    // and a failure prints the name of the kind instead of a bare number.
    EXPECT_EQ(JsonValueTypeName(value->ValueType()), std::string(JsonValueTypeName(c.kind)));
    if (c.written) {
      EXPECT_EQ(A(value->ToJson()), c.written);
    }
    EXPECT_EQ(A(value->ToStrictJson()), c.strict);
  }
}

TEST(JsonReader, ArrayMembersAndObjectNames) {
  const IJsonArrayPtr array = ParseJsonArray(u"[1,2,]");
  // The second comma opens a third member with no text, which counts and reads as null.
  ASSERT_EQ(array->GetCount(), 3);
  EXPECT_TRUE(array->GetItem(2)->IsNull());
  EXPECT_EQ(ParseJsonArray(u"[,]")->GetCount(), 2);
  EXPECT_TRUE(ParseJsonArray(u"[ ]")->IsEmpty());

  const IJsonObjectPtr object = ParseJsonObject(u"{a:1, 'b':2, \"c\\u0041\":3,}");
  // Three commas but three pairs: unlike in an array, nothing is added for the empty text after
  // the last comma.
  ASSERT_EQ(object->GetCount(), 3);
  EXPECT_EQ(A(object->GetName(0)), "a");
  EXPECT_EQ(A(object->GetName(1)), "'b'");
  EXPECT_EQ(A(object->GetName(2)), "cA");
  EXPECT_EQ(object->GetInteger(u"a"), 1);
  // A single-quoted value is neither a string nor a literal, so it reads as null and raises
  // nothing.
  EXPECT_TRUE(ParseJsonObject(u"{\"x\":'y'}")->GetValue(u"x")->IsNull());
  EXPECT_EQ(ParseJsonObject(u"{ }")->GetCount(), 0);
}

TEST(JsonReader, TrailingTextMakesNoObject) {
  // The text starts with a brace but does not end with one, so its kind is null, and a null turns
  // into an empty object here. Text of another definite kind, such as 12, raises a type error
  // instead, as the table of error texts shows.
  const IJsonObjectPtr object = ParseJsonObject(u"{\"a\":1} x");
  EXPECT_EQ(object->GetCount(), 0);
  EXPECT_EQ(A(object->ToJson()), "{}");
  EXPECT_EQ(ParseJsonObject(u"")->GetCount(), 0);
  EXPECT_EQ(ParseJsonObject(u"  \n ")->GetCount(), 0);
}

TEST(JsonReader, UnreadMembersPassThroughRaw) {
  const IJsonObjectPtr object = ParseJsonObject(u"  { \"a\" : 1, \"b\" : [1,  2] } ");
  // Only the blanks outside the braces are dropped; those inside belong to the raw text and stay.
  EXPECT_EQ(A(object->ToJson()), R"({ "a" : 1, "b" : [1,  2] })");
  // Looking up one name splits the whole object into pairs, so from here on names, colons and
  // commas are written afresh. The value of b is cut out but not split, which keeps its two inner
  // blanks.
  EXPECT_EQ(object->GetInteger(u"a"), 1);
  EXPECT_EQ(A(object->ToJson()), R"({"a":1,"b":[1,  2]})");
  // The length is that of the current mixed text: 11 characters up to and including the second
  // colon, 7 for the unread array and 1 for the closing brace.
  EXPECT_EQ(object->JsonLength(), 19);
  object->GetArray(u"b");
  EXPECT_EQ(A(object->ToJson()), R"({"a":1,"b":[1,  2]})");  // the array itself is still unread
  // GetCount needs the elements, so it is the call that splits the inner array and loses its
  // blanks.
  object->GetArray(u"b")->GetCount();
  EXPECT_EQ(A(object->ToJson()), R"({"a":1,"b":[1,2]})");
}

// A malformed member raises only when it is read; the rest of the document
// stays usable and is written back as it came.
TEST(JsonReader, MalformedMemberRaisesOnFirstAccessOnly) {
  const IJsonArrayPtr array = ParseJsonArray(u"[{a}, 1, \"\\u12\"]");
  ASSERT_EQ(array->GetCount(), 3);
  EXPECT_EQ(array->GetInteger(1), 1);
  // Reading element 1 split the array, so the blanks after the commas are gone, while both
  // malformed members are still carried as raw text.
  EXPECT_EQ(A(array->ToJson()), "[{a},1,\"\\u12\"]");
  // Fetching the object raises nothing by itself. GetCount splits it into pairs and finds one
  // without a colon.
  EXPECT_EQ(ErrorOf([&] { array->GetObject(0)->GetCount(); }), "<TJsonPair>parse error: a");
  EXPECT_EQ(array->GetObject(0)->GetCount(), 1);  // parsed now, no second error

  const IJsonValuePtr bad = array->GetItem(2);
  EXPECT_EQ(ErrorOf([&] { bad->AsString(); }), "<TJsonValue>parse error: Json is not correct!");
  // The failed read leaves the node a string with empty text, so a caller that catches the error
  // and reads again gets an empty string and no second error.
  EXPECT_EQ(bad->ValueType(), jvString);
  EXPECT_EQ(A(bad->AsString()), "");
}

TEST(JsonErrors, ExactTexts) {
  struct Case {
    const char* what;
    // Each action builds its own document, so no row depends on another. Many end in a read such
    // as GetCount or AsString because parsing is lazy: without that read, the malformed part
    // inside the braces or quotes would go unnoticed.
    std::function<void()> action;
    const char* message;
  } cases[] = {
      {"object from integer", [] { ParseJsonObject(u"12"); }, "<TJsonValue>value type error: jvInteger to jvObject"},
      {"array from object", [] { ParseJsonArray(u"{}"); }, "<TJsonValue>value type error: jvObject to jvArray"},
      {"pair without colon", [] { ParseJsonObject(u"{\"a\"}")->GetCount(); }, "<TJsonPair>parse error: \"a\""},
      {"two colons", [] { ParseJsonObject(u"{a:1:2}")->GetCount(); }, "<TJsonPair>parse error: a:1:2"},
      {"empty name", [] { ParseJsonObject(u"{ :1}")->GetCount(); }, "<TJsonPair>parse error: "},
      {"empty quoted name", [] { ParseJsonObject(u"{\"\":1}")->GetCount(); }, "<TJsonPair>parse error: \"\""},
      {"object without braces", [] { NewJsonObject()->Parse(u" [1] "); }, "<TJsonObject>parse error: [1]"},
      {"array without brackets", [] { NewJsonArray()->Parse(u"{}"); }, "<TJsonArray>parse error: {}"},
      {"short \\u", [] { ParseJson(u"\"ab\\u12\"")->AsString(); }, "<TJsonValue>parse error: Json is not correct!"},
      {"bad hex digit", [] { ParseJson(u"\"ab\\u1g34cd\"")->AsString(); }, "Illegal four-hex-digits \"1g34cd\""},
      {"method as string", [] { auto v = NewJsonValue(); v->SetMethod({}); v->AsString(); },
       "<TJsonValue>value type error: jvMethod to jvString"},
      {"method as raw string", [] { auto v = NewJsonValue(); v->SetMethod({}); v->AsRawString(); },
       "<TJsonValue>value type error: jvMethod to jvString"},
      {"object as float", [] { ParseJson(u"{}")->AsFloat(); }, "<TJsonValue>value type error: jvObject to jvFloat"},
      {"array as integer", [] { ParseJson(u"[]")->AsInteger(); }, "<TJsonValue>value type error: jvArray to jvInteger"},
      {"string as object", [] { ParseJson(u"\"x\"")->AsObject(); }, "<TJsonValue>value type error: jvString to jvObject"},
      {"object from value", [] { NewJsonObject()->Assign(NewJsonValue().get()); },
       "<TJsonObject>assign error: TJsonValue to TJsonObject"},
      {"object from nothing", [] { NewJsonObject()->Assign(nullptr); }, "<TJsonObject>assign error: nil to TJsonObject"},
      {"array from object", [] { NewJsonArray()->Assign(NewJsonObject().get()); },
       "<TJsonArray>assign error: TJsonObject to TJsonArray"},
      {"encoding in capitals", [] { NewJsonObject()->SaveToFile(U((vltest::TempDir() / "x.json").string()), u"UTF-8"); },
       "<TJsonObject>Can not support UTF-8 encode!"},
      {"object method", [] { ParseJsonObject(u"{\"f\":1}")->CallMethod(u"f", nullptr, nullptr, nullptr); },
       "<TJsonObject>Method [f] not exist in JsonObject!"},
      {"absent object method", [] { NewJsonObject()->CallMethod(u"g", nullptr, nullptr, nullptr); },
       "<TJsonObject>Method [g] not exist in JsonObject!"},
      {"array method", [] { ParseJsonArray(u"[1,2]")->CallMethod(1, nullptr, nullptr, nullptr); },
       "<TJsonArray>Method [1] not exist in JsonArray!"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.action), c.message) << c.what;
  // A wrong encoding name leaves the file alone.
  EXPECT_FALSE(std::filesystem::exists(vltest::TempDir() / "x.json"));
}

TEST(JsonValue, ConversionTable) {
  // Each row: how to make the value, then AsString, AsRawString, AsInteger,
  // AsFloat, AsBoolean; an empty text in a column means that reader raises.
  struct Row {
    const char* what;
    std::function<void(IJsonValue&)> make;
    // For an unread object or array this is the raw text with its blanks, as in the row that
    // parses { "a" :1}.
    const char* asString;
    const char* asRaw;
    // Fractions are cut towards zero, so -12.7 gives -12 and -2.75 gives -2. A null pointer stands
    // for text that is not a number.
    const char* asInteger;
    const char* asFloat;
    // A string is true only if it spells true in whatever case, so "-12.7" is false, whereas a
    // number is true when it is not zero. A method is true when it holds a callable.
    bool asBoolean;
  } rows[] = {
      {"null", [](IJsonValue& v) { v.SetNull(); }, "", "", "0", "0", false},
      {"string number", [](IJsonValue& v) { v.SetString(u"-12.7"); }, "-12.7", "-12.7", "-12", "-12.7", false},
      {"string true", [](IJsonValue& v) { v.SetString(u"TRue"); }, "TRue", "TRue", nullptr, nullptr, true},
      {"string escaped", [](IJsonValue& v) { v.SetString(u"a\"/\n"); }, "a\"/\n", "a\\\"\\/\\n", nullptr, nullptr, false},
      {"raw string", [](IJsonValue& v) { v.SetRawString(u"3\\u0035"); }, "35", "3\\u0035", "35", "35", false},
      {"integer", [](IJsonValue& v) { v.SetInteger(-5); }, "-5", "-5", "-5", "-5", true},
      {"zero", [](IJsonValue& v) { v.SetInteger(0); }, "0", "0", "0", "0", false},
      {"float", [](IJsonValue& v) { v.SetFloat(-2.75); }, "-2.75", "-2.75", "-2", "-2.75", true},
      {"boolean", [](IJsonValue& v) { v.SetBoolean(true); }, "true", "true", "1", "1", true},
      {"false", [](IJsonValue& v) { v.SetBoolean(false); }, "false", "false", "0", "0", false},
      {"object", [](IJsonValue& v) { v.Parse(u"{ \"a\" :1}"); }, "{ \"a\" :1}", "{ \"a\" :1}", "", "", true},
      {"array", [](IJsonValue& v) { v.SetArray(ParseJsonArray(u"[1, 2]")); }, "[1, 2]", "[1, 2]", "", "", true},
      {"method", [](IJsonValue& v) { v.SetMethod([](auto&, auto&, auto&) {}); }, "", "", "", "", true},
      {"empty method", [](IJsonValue& v) { v.SetMethod(nullptr); }, "", "", "", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const IJsonValuePtr v = NewJsonValue();
    r.make(*v);
    // Tells three expectations apart. A null pointer wants the number conversion error. An empty
    // text wants an EJsonException, but only for kinds from jvObject upwards, so this leans on the
    // order of the enum; for the null row the empty text is the real result. Anything else is
    // compared as text.
    auto check = [&](const char* expected, auto read) {
      if (expected == nullptr) {
        EXPECT_THROW(read(), std::invalid_argument);  // the number conversion error
      } else if (*expected == 0 && v->ValueType() >= jvObject) {
        EXPECT_THROW(read(), EJsonException);
      } else {
        EXPECT_EQ(read(), expected);
      }
    };
    check(r.asString, [&] { return A(v->AsString()); });
    check(r.asRaw, [&] { return A(v->AsRawString()); });
    check(r.asInteger, [&] { return std::to_string(v->AsInteger()); });
    // Floats are compared as doubles because std::to_string prints six decimals, and "-12.700000"
    // would not equal "-12.7". The other branch is left with the rows in which the read must
    // raise.
    if (r.asFloat != nullptr && *r.asFloat != 0) {
      EXPECT_DOUBLE_EQ(v->AsFloat(), std::stod(r.asFloat));
    } else {
      check(r.asFloat, [&] { return std::to_string(v->AsFloat()); });
    }
    EXPECT_EQ(v->AsBoolean(), r.asBoolean);
  }
}

TEST(JsonWriter, FormattedLayout) {
  const IJsonObjectPtr object = ParseJsonObject(u"{\"a\":1,\"b\":[1,2],\"c\":{}}");
  object->SetFormatted(true);
  // Pairs are indented; a pair's value keeps its own (compact) flag.
  EXPECT_EQ(A(object->ToJson()), "{\r\n  \"a\":1,\r\n  \"b\":[1,2],\r\n  \"c\":{}\r\n}");
  // The object's own indent moves the braces by 4, and the pairs stand 2 further in, at 6.
  object->SetIndent(4);
  EXPECT_EQ(A(object->ToJson()), "    {\r\n      \"a\":1,\r\n      \"b\":[1,2],\r\n      \"c\":{}\r\n    }");
  EXPECT_EQ(object->GetIndent(), 4);

  // Array elements hand the flag on to their own containers.
  const IJsonArrayPtr array = ParseJsonArray(u"[1,[2],{}]");
  array->SetFormatted(true);
  // Array elements start at the left edge, without the two blanks that pairs get. The inner [2] is
  // spread over lines because it received the flag, and the empty object stays {}.
  EXPECT_EQ(A(array->ToJson()), "[\r\n1,\r\n[\r\n2\r\n],\r\n{}\r\n]");
  EXPECT_EQ(array->GetItem(1)->GetIndent(), 0);  // set back after writing

  const IJsonObjectPtr empty = NewJsonObject();
  // With no pairs there is nothing to put on a line, so the flag adds no line breaks between the
  // braces.
  empty->SetFormatted(true);
  EXPECT_EQ(A(empty->ToJson()), "{}");
}

// Indent and tag are kept aside for the few nodes that set them: each node
// keeps its own, a formatted write sets only the elements' indents back, and
// a node made where a dropped one lived starts with none.
TEST(JsonNode, IndentAndTagBelongToTheirNode) {
  const IJsonArrayPtr array = ParseJsonArray(u"[1,[2],{}]");
  for (int i = 0; i < 3; ++i) {
    // Indents 10 to 12 and tags 20 to 22 are different for each element and none is zero, so a
    // setting that was lost or ended up on the wrong node shows.
    array->GetItem(i)->SetIndent(10 + i);
    array->GetItem(i)->SetTag(20 + i);
  }
  array->SetTag(-5);
  array->SetFormatted(true);
  // Called for its side effects alone: it hands the formatted flag to the elements and sets their
  // indents back to 0.
  array->ToJson();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(array->GetItem(i)->GetIndent(), 0);
    EXPECT_EQ(array->GetItem(i)->GetTag(), 20 + i);
    // The flag given by the formatted write stays on the elements afterwards; only the indent is
    // undone.
    EXPECT_TRUE(array->GetItem(i)->GetFormatted());
  }
  EXPECT_EQ(array->GetTag(), -5);
  EXPECT_EQ(array->GetIndent(), 0);
  array->GetItem(0)->SetTag(0);
  EXPECT_EQ(array->GetItem(0)->GetTag(), 0);
  // Element 1 lost its indent in the write but kept its tag, so a new indent has to join the tag
  // 21 without disturbing it.
  array->GetItem(1)->SetIndent(3);
  EXPECT_EQ(array->GetItem(1)->GetIndent(), 3);
  EXPECT_EQ(array->GetItem(1)->GetTag(), 21);

  // Many nodes with settings dropped, then as many fresh ones (the heap hands
  // the same places out again).
  for (int round = 0; round < 2; ++round) {
    // Declared inside the loop so that the thousand nodes of the first round are released before
    // the second round makes its own.
    std::vector<IJsonValuePtr> nodes;
    for (int i = 0; i < 1000; ++i) {
      nodes.push_back(NewJsonValue());
      if (round == 0) {
        // i + 1 and -i - 1 keep both settings away from zero, even for i = 0, so anything left
        // behind would be seen in the next round.
        nodes.back()->SetIndent(i + 1);
        nodes.back()->SetTag(-i - 1);
      } else {
        // An assertion rather than an expectation, so that one failure ends the test instead of
        // repeating for up to a thousand nodes.
        ASSERT_EQ(nodes.back()->GetIndent(), 0);
        ASSERT_EQ(nodes.back()->GetTag(), 0);
        nodes.back()->SetIndent(1);  // finds no tag left by a dropped node
        ASSERT_EQ(nodes.back()->GetTag(), 0);
      }
    }
  }
}

TEST(JsonWriter, MethodsAreNotWritten) {
  const IJsonObjectPtr object = NewJsonObject();
  object->AddInteger(u"a", 1);
  object->AddMethod(u"f", [](auto&, auto&, auto&) {});
  object->AddInteger(u"b", 2);
  // In an object the method's pair is left out together with its name and comma.
  EXPECT_EQ(A(object->ToJson()), R"({"a":1,"b":2})");
  const IJsonArrayPtr array = NewJsonArray();
  array->AddInteger(1);
  array->AddMethod([](auto&, auto&, auto&) {});
  // In an array the place is kept, so later indexes do not move. The lenient text leaves it empty,
  // which reads back as null; the strict text spells the null out.
  EXPECT_EQ(A(array->ToJson()), "[1,]");
  EXPECT_EQ(A(array->ToStrictJson()), "[1,null]");
}

// JSON that goes into page code is written strictly: text that was never read
// cannot carry anything but plain JSON into the page.
TEST(JsonWriter, StrictWritingNeverPassesRawText) {
  const IJsonObjectPtr object =
      ParseJsonObject(u"{\"a\":\"</script><script>x()</script>\", b: alert(1), c: [1, // x\n 2], d: 1e999}");
  // Nothing has been read yet, so even the comment and the call come back unchanged.
  EXPECT_EQ(A(object->ToJson()), "{\"a\":\"</script><script>x()</script>\", b: alert(1), c: [1, // x\n 2], d: 1e999}");
  // Each slash in a string is written as \/, so the text cannot close a script element. alert(1)
  // is no JSON value and 1e999 exceeds the range of a double, so both become null, and the comment
  // inside c disappears with the parsing.
  EXPECT_EQ(A(object->ToStrictJson()), R"({"a":"<\/script><script>x()<\/script>","b":null,"c":[1,2],"d":null})");
  const IJsonValuePtr raw = NewJsonValue();
  raw->SetRawString(u"\"</script>\n");
  // ToJson only puts quotes around the raw text, so a quote or line break inside it comes out as
  // it is. The strict form below escapes the content afresh.
  EXPECT_EQ(A(raw->ToJson()), "\"\"</script>\n\"");
  EXPECT_EQ(A(raw->ToStrictJson()), R"("\"<\/script>\n")");
}

// Under a locale whose decimal separator is ",", numbers are still read and
// written with ".".
TEST(JsonWriter, FloatsUseADotWhateverTheLocale) {
  vltest::ScopedLocale comma = vltest::CommaLocale();
  // Assertions are used here because under a locale with a decimal point the checks below would
  // pass without showing anything.
  ASSERT_TRUE(comma.found()) << "no locale with a decimal comma (./dev generates de_DE.UTF-8)";
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");

  const IJsonValuePtr value = ParseJson(u"[1.5, 2e-1, \"3.25\"]");
  EXPECT_EQ(A(value->ToStrictJson()), "[1.5,0.2,\"3.25\"]");
  EXPECT_DOUBLE_EQ(value->AsArray()->GetFloat(0), 1.5);
  // Element 2 is a string, so this covers the conversion from text to float as well as the number
  // reader.
  EXPECT_DOUBLE_EQ(value->AsArray()->GetFloat(2), 3.25);
  const IJsonValuePtr number = NewJsonValue();
  // -0.125 is an exact binary fraction, so the written text depends on the separator and not on
  // rounding.
  number->SetFloat(-0.125);
  EXPECT_EQ(A(number->ToJson()), "-0.125");
}

TEST(JsonNesting, DeepTextsRaiseTheParseErrorInsteadOfOverflowing) {
  // Far deeper than a recursive skip could go on the stack: cut in one pass.
  const int veryDeep = 200000;
  const std::u16string huge = std::u16string(veryDeep, u'[') + u"1" + std::u16string(veryDeep, u']');
  const IJsonArrayPtr outer = ParseJsonArray(huge);
  // Counting splits the outermost level only; the other 199999 levels remain one raw member.
  EXPECT_EQ(outer->GetCount(), 1);
  EXPECT_EQ(outer->ToJson().size(), huge.size());  // unread members pass through
  // Nothing opened inside is ever closed, so the comma after x lies within the braces and does not
  // separate members. The single member starts with a brace and ends with a bracket, which makes
  // it null rather than an error.
  const IJsonArrayPtr mixed =
      ParseJsonArray(u"[" + std::u16string(veryDeep, u'{') + u"x, " + std::u16string(veryDeep, u'[') + u"]");
  EXPECT_EQ(mixed->GetCount(), 1);
  EXPECT_TRUE(mixed->GetItem(0)->IsNull());

  // Reading past the limit raises the parse error, when written strictly
  // and when read level by level.
  const int depth = 2000;
  const std::u16string deep = std::u16string(depth, u'[') + u"1" + std::u16string(depth, u']');
  // The 512 is spelled out in the text while the count below uses kMaxJsonDepth, so a change of
  // the limit has to be made here too.
  const std::string limitError = "<TJsonArray>parse error: nesting deeper than 512 levels";
  EXPECT_EQ(ErrorOf([&] { ParseJson(deep)->ToStrictJson(); }), limitError);
  IJsonArrayPtr level = ParseJson(deep)->AsArray();
  int reached = 0;
  EXPECT_EQ(ErrorOf([&] {
              // The loop can end only by the error. When GetArray raises, neither the assignment
              // nor the increment runs, so reached holds the number of levels that were read
              // successfully.
              for (;; ++reached) level = level->GetArray(0);
            }),
            limitError);
  EXPECT_EQ(reached, kMaxJsonDepth);  // levels 1 to 512 read
}

TEST(JsonNesting, BuiltTreesAreBoundedInWritingAndCopying) {
  const IJsonObjectPtr root = NewJsonObject();
  IJsonObjectPtr level = root;
  // GetObject adds an empty object under a name that is absent, so each step makes the tree one
  // level deeper, to ten beyond the limit. Building does not raise; the limit is met on writing or
  // copying.
  for (int i = 0; i < kMaxJsonDepth + 10; ++i) level = level->GetObject(u"n");
  EXPECT_NE(ErrorOf([&] { root->ToJson(); }), "<no error>");
  EXPECT_NE(ErrorOf([&] { NewJsonObject()->Assign(root.get()); }), "<no error>");
  // A cycle made through shared containers is caught the same way.
  const IJsonObjectPtr cycle = NewJsonObject();
  // The object now holds a shared pointer to itself, so its count could not fall to zero without
  // the Clear at the end.
  cycle->AddObject(u"self", cycle);
  EXPECT_NE(ErrorOf([&] { cycle->ToJson(); }), "<no error>");
  cycle->Clear();  // breaks the cycle so the object is freed
}

TEST(JsonValue, SettersSwitchKindAndShareContainers) {
  const IJsonValuePtr value = ParseJson(u"\"text\"");
  value->SetInteger(7);
  EXPECT_EQ(value->ValueType(), jvInteger);
  EXPECT_EQ(A(value->ToJson()), "7");
  value->SetFloat(0.1);
  EXPECT_EQ(A(value->ToJson()), "0.1");
  const IJsonObjectPtr shared = NewJsonObject();
  value->SetObject(shared);
  // Added after SetObject on purpose: the value holds this very object and not a copy, so the new
  // pair shows up in its text.
  shared->AddInteger(u"x", 1);
  EXPECT_EQ(A(value->ToJson()), R"({"x":1})");
  const IJsonValuePtr clone = value->Clone();
  EXPECT_EQ(clone->AsObject(), shared);  // a clone shares its container
  value->SetObject(nullptr);
  // A null pointer does not make the value null. It remains an object, with a new empty container
  // in place of the shared one.
  EXPECT_EQ(value->AsObject()->GetCount(), 0);
  EXPECT_NE(value->AsObject(), shared);
  value->SetNull();
  EXPECT_TRUE(value->IsNull());
  // Only a null converts like this, and the value's kind changes with the call; a string asked for
  // a container raises a type error.
  EXPECT_EQ(value->AsArray()->GetCount(), 0);  // a null value turns into a container
  EXPECT_TRUE(value->IsType(jvArray));
  bool called = false;
  // called is captured by reference, so the method has to run while this test's frame is alive. It
  // turns true only if the arguments arrive in their order, with the null pointer first.
  value->SetMethod([&](const IJsonValuePtr& first, const IJsonValuePtr& param, const IJsonValuePtr&) {
    called = first == nullptr && param->AsInteger() == 3;
  });
  value->AsMethod()(nullptr, ParseJson(u"[3]")->AsArray()->GetItem(0), nullptr);
  EXPECT_TRUE(called);
}

// Texts short enough to sit inside the node and longer ones, set, read,
// copied, cloned and assigned: each copy keeps its own text.
TEST(JsonValue, TextsOfEveryLengthKeepTheirCharacters) {
  for (const std::size_t length : {0, 1, 10, 11, 12, 40}) {
    SCOPED_TRACE(length);
    std::u16string text;
    // Every third character is a Chinese one and the others are letters, so length 4 gives a, b,
    // 中, d. Mixing them makes a confusion of UTF-8 bytes with UTF-16 units visible.
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char16_t>(i % 3 == 2 ? 0x4E2D : u'a' + i % 26);
    const std::string quoted = "\"" + A(text) + "\"";

    // The array is a temporary that is gone after this statement, so the element has to hold on to
    // its text by itself until it is read below.
    const IJsonValuePtr parsed = ParseJsonArray(u"[\"" + text + u"\"]")->GetItem(0);
    EXPECT_EQ(A(parsed->AsString()), A(text));
    // The added escape sends the text through unescaping, where the one above can be taken as it
    // stands.
    const IJsonValuePtr escaped = ParseJsonArray(u"[\"" + text + u"\\n\"]")->GetItem(0);
    EXPECT_EQ(A(escaped->AsString()), A(text + u"\n"));

    const IJsonValuePtr value = NewJsonValue();
    value->SetString(text);
    const IJsonValuePtr clone = value->Clone();
    const IJsonValuePtr copy = NewJsonValue();
    copy->Assign(value.get());
    // The clone and the copy were made before this change, so they must still give the old text
    // below.
    value->SetString(value->AsString() + u"!");  // from its own text
    EXPECT_EQ(A(value->AsString()), A(text + u"!"));
    EXPECT_EQ(A(clone->ToJson()), quoted);
    EXPECT_EQ(A(copy->ToJson()), quoted);
    copy->SetRawString(copy->AsRawString() + u"\\t");
    EXPECT_EQ(A(copy->AsString()), A(text + u"\t"));
    EXPECT_EQ(A(copy->ToStrictJson()), "\"" + A(text) + "\\t\"");
    copy->Assign(clone.get());
    EXPECT_EQ(copy->ValueType(), jvString);
    EXPECT_EQ(A(copy->ToJson()), quoted);

    // Names too: quoted, escaped, bare, added.
    if (length == 0) continue;
    // Only lengths from 1 up get here, since an empty name is a parse error. The same name appears
    // twice, once quoted and once bare.
    const IJsonObjectPtr object =
        ParseJsonObject(u"{\"" + text + u"\":1,\"" + text + u"\\t\":2," + text + u":3,\"x\":4}");
    object->AddInteger(text + u"+", 5);
    EXPECT_EQ(A(object->GetName(0)), A(text));
    EXPECT_EQ(A(object->GetName(1)), A(text + u"\t"));
    EXPECT_EQ(A(object->GetName(3)), "x");
    // Of two pairs with the same name the later one is found, so this gives 3 and not 1. Both
    // remain in the object and both are written.
    EXPECT_EQ(object->GetInteger(text), 3);
    EXPECT_EQ(object->GetInteger(text + u"\t"), 2);
    EXPECT_EQ(object->GetInteger(text + u"+"), 5);
    EXPECT_EQ(A(object->ToJson()),
              "{" + quoted + ":1," + "\"" + A(text) + "\\t\":2," + quoted + ":3,\"x\":4," + "\"" + A(text) + "+\":5}");
  }
}

TEST(JsonValue, AssignCopiesDeeply) {
  const IJsonObjectPtr source = ParseJsonObject(u"{\"a\":{\"b\":[1,{\"c\":\"d\"}]},\"a\":2,\"m\":null}");
  const IJsonObjectPtr copy = NewJsonObject();
  copy->Assign(source.get());
  EXPECT_EQ(A(copy->ToJson()), R"({"a":{"b":[1,{"c":"d"}]},"a":2,"m":null})");
  // The pair is taken by position because the name a occurs twice and a lookup by name would find
  // the later one, the number 2. Changing the copy must leave the 1 in the source.
  copy->GetValueAt(0)->AsObject()->GetArray(u"b")->PutInteger(0, 9);
  EXPECT_EQ(source->GetValueAt(0)->AsObject()->GetArray(u"b")->GetInteger(0), 1);

  const IJsonValuePtr value = NewJsonValue();
  value->Assign(source.get());  // a value made from an object node holds a copy
  EXPECT_EQ(value->ValueType(), jvObject);
  EXPECT_NE(value->AsObject(), source);
  // A value accepts a null pointer and becomes null, whereas an object raises an assign error for
  // it.
  value->Assign(nullptr);
  EXPECT_TRUE(value->IsNull());
  value->Assign(ParseJson(u"[1,[2]]").get());
  EXPECT_EQ(A(value->ToJson()), "[1,[2]]");

  // Assigning a part of itself keeps the part alive while copying.
  const IJsonObjectPtr nested = ParseJsonObject(u"{\"inner\":{\"k\":1}}");
  nested->Assign(nested->GetObject(u"inner").get());
  EXPECT_EQ(A(nested->ToJson()), R"({"k":1})");
}

TEST(JsonFiles, SaveToFileEncodings) {
  const IJsonObjectPtr object = ParseJsonObject(u"{\"k\":\"中\"}");
  const auto dir = vltest::TempDir();
  struct Case {
    const char16_t* encoding;
    // The explicit length 20 is needed because the literal contains zero bytes, at which a plain
    // conversion would stop: 2 bytes of mark and 9 characters of 2 bytes each, low byte first, so
    // 中 is 2D 4E. Without an encoding name the output is UTF-8 without a mark.
    std::string bytes;
  } cases[] = {
      {u"", "{\"k\":\"\xE4\xB8\xAD\"}"},
      {u"utf-8", "\xEF\xBB\xBF{\"k\":\"\xE4\xB8\xAD\"}"},
      {u"utf8", "\xEF\xBB\xBF{\"k\":\"\xE4\xB8\xAD\"}"},
      {u"unicode", std::string("\xFF\xFE{\0\"\0k\0\"\0:\0\"\0\x2D\x4E\"\0}\0", 20)},
  };
  for (const auto& c : cases) {
    const auto file = dir / "out.json";
    vltest::WriteFile(file, std::string(100, 'x'));  // truncated by the save
    object->SaveToFile(U(file.string()), c.encoding);
    EXPECT_EQ(vltest::ReadFile(file), c.bytes) << A(c.encoding);
    // Loading takes no encoding name, so each form has to be recognised from the bytes alone.
    EXPECT_EQ(A(LoadJson(U(file.string()))->AsObject()->GetString(u"k")), "中");
  }
}

TEST(JsonFiles, LoadJsonReadsMarksAndEmptyFiles) {
  const auto dir = vltest::TempDir();
  struct Case {
    const char* name;
    // In the UTF-16 text the digit 1 is written as \x31, because \0 followed by a plain 1 would be
    // read as a single octal escape. A byte that is not valid UTF-8 becomes the replacement
    // character, EF BF BD.
    std::string bytes;
    const char* k;
  } cases[] = {
      {"plain.json", "{\"k\":\"\xC3\xA9\"}", "é"},
      {"bom8.json", "\xEF\xBB\xBF{\"k\":\"\xC3\xA9\"}", "é"},
      {"bom16.json", std::string("\xFF\xFE{\0k\0:\0\x31\0}\0", 12), "1"},
      {"invalid8.json", "{\"k\":\"a\xFF\"}", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    vltest::WriteFile(dir / c.name, c.bytes);
    // Both settings of the flag have to give the same text, also for the files without a mark.
    for (bool utf8 : {false, true}) {
      const IJsonValuePtr value = NewJsonValue();
      value->LoadFromFile(U((dir / c.name).string()), utf8);
      EXPECT_EQ(A(value->AsObject()->GetString(u"k")), c.k) << c.name;
    }
  }
  vltest::WriteFile(dir / "empty.json", "");
  // An empty file gives an empty object and not a null, which is why asking for an array below
  // reports jvObject.
  EXPECT_EQ(LoadJson(U((dir / "empty.json").string()))->AsObject()->GetCount(), 0);
  EXPECT_EQ(ErrorOf([&] { LoadJsonArray(U((dir / "empty.json").string())); }),
            "<TJsonValue>value type error: jvObject to jvArray");
  vltest::WriteFile(dir / "list.json", " [1, 2] ");
  EXPECT_EQ(LoadJsonArray(U((dir / "list.json").string()))->GetCount(), 2);
  EXPECT_THROW(LoadJson(U((dir / "missing.json").string())), std::runtime_error);
}

TEST(JsonStreams, SaveWritesAtThePositionAndCutsLoadReadsFromTheStart) {
  TJsonMemoryStream stream(std::vector<std::uint8_t>(40, 'z'));
  stream.Seek(4);
  const IJsonArrayPtr array = ParseJsonArray(u"[1]");
  // Six bytes for three characters: UTF-16, low byte first, and no mark. The four bytes before the
  // position stay, and the 30 beyond the new end are cut off.
  EXPECT_EQ(array->SaveToStream(stream), 6);
  const std::vector<std::uint8_t> expected = {'z', 'z', 'z', 'z', '[', 0, '1', 0, ']', 0};
  EXPECT_EQ(stream.Bytes(), expected);

  TJsonMemoryStream input(std::vector<std::uint8_t>{0xEF, 0xBB, 0xBF, '[', '7', ']'});
  // The position is put near the end to show that loading ignores it; read from there, only the
  // closing bracket would be left.
  input.Seek(5);
  const IJsonValuePtr value = NewJsonValue();
  value->LoadFromStream(input, false);
  EXPECT_EQ(value->AsArray()->GetInteger(0), 7);
}

TEST(JsonText, ParserStepsAreExposed) {
  const IJsonValuePtr node = NewJsonValue();
  std::vector<std::string> members;
  node->SplitText(u" a , [1,2] ,/*c*/ \"x,y\" , ", u',',
                  [&](std::u16string_view, int index, bool more, std::u16string_view member) {
                    members.push_back(std::to_string(index) + (more ? "+" : "-") + A(member));
                  });
  // Commas inside brackets or quotes do not split, and blanks and comments around a member are
  // removed. The blank after the last comma is reported as the empty member 3, and then a closing
  // call follows with index 4, the flag false and no text.
  EXPECT_EQ(members, (std::vector<std::string>{"0+a", "1+[1,2]", "2+\"x,y\"", "3+", "4-"}));
  members.clear();
  node->SplitText(u"  /* only a comment */ ", u',', [&](auto, int, bool, auto) { members.push_back("called"); });
  // Text that holds nothing but blanks and a comment brings no call at all, not even the closing
  // one.
  EXPECT_TRUE(members.empty());

  // A single character is classified here, although ParseJson reads nothing from a text that
  // short.
  EXPECT_EQ(node->ValueTypeOf(u"7", 1), jvInteger);
  EXPECT_EQ(node->ValueTypeOf(u"x", 1), jvNull);
  EXPECT_EQ(node->ValueTypeOf(u"NuLL", 4), jvNull);
  EXPECT_EQ(node->ValueTypeOf(u"1.", 2), jvFloat);
  // A leading x is enough to mark a hexadecimal number, and an exponent without digits is no
  // number.
  EXPECT_TRUE(node->IsNumberText(u"x1f"));
  EXPECT_FALSE(node->IsNumberText(u"1e"));
  EXPECT_EQ(A(node->Escape(u"\b\t\n\f\r\"/\\\x1f\x7f")), "\\b\\t\\n\\f\\r\\\"\\/\\\\\\u001f\x7f");
  // A backslash before a character with no special meaning is dropped and the character kept, so
  // \x gives x.
  EXPECT_EQ(A(node->Unescape(u"\\b\\t\\n\\f\\r\\\"\\/\\\\\\x\\u00e9")), "\b\t\n\f\r\"/\\x\xC3\xA9");
}

}  // namespace

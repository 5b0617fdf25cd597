/*
 * Tests the objects through which host and scripts exchange values: parameter sets, the caller
 * record, the context that owns both, and the typed JSON text made from value lists. Values are
 * kept as text and converted when read, so the tests set them in one type and read them in
 * another, with a default for what does not convert. Interface objects are reference counted and
 * handed out as raw pointers, so lifetime and sharing are checked as well. The last test covers
 * copying text into a caller's fixed buffer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Hostara/core/TypedJson.h"
#include "Hostara/core/ValueText.h"
#include "Hostara/core/uHostaraContext.h"
#include "support/TestSupport.h"

namespace hostara {
namespace {

// Setters turn the value into text and getters parse that text: true is "-1", false is "0", and
// 1e20 becomes "1E20" with no plus sign. Integers also accept hexadecimal as $10 (16) or 0x1F
// (31).
TEST(HostInterfaces, ControlParamsTypedValues) {
  auto params = intf::MakeIntf<TControlParamsInf>();
  params->SetBooleanParamValue("NeedShow", true);
  params->SetBooleanParamValue("Fixed", false);
  params->SetIntParamValue("Width", -12);
  params->SetFloatParamValue("Ratio", 0.1);
  params->SetFloatParamValue("Big", 1e20);
  params->SetParamValue("Hex", "$10");
  params->SetParamValue("Hex2", "0x1F");
  params->SetParamValue("Bad", "12abc");
  params->SetParamValue("Word", "TRUE");
  params->SetParamValue("Plus", "+2.5");
  EXPECT_STREQ(params->GetParamValue("NeedShow"), "-1");
  EXPECT_STREQ(params->GetParamValue("Fixed"), "0");
  EXPECT_TRUE(params->GetParamAsBoolean("NeedShow", false));
  EXPECT_FALSE(params->GetParamAsBoolean("Fixed", true));
  EXPECT_TRUE(params->GetParamAsBoolean("Word", false));
  EXPECT_TRUE(params->GetParamAsBoolean("Bad", true));  // not a Boolean: the default
  EXPECT_EQ(params->GetParamAsInteger("Width", 0), -12);
  EXPECT_EQ(params->GetParamAsInteger("Hex", 0), 16);
  EXPECT_EQ(params->GetParamAsInteger("Hex2", 0), 31);
  // The whole text has to be a number. "12abc" is not cut to 12; the caller's default 7 comes
  // back.
  EXPECT_EQ(params->GetParamAsInteger("Bad", 7), 7);
  EXPECT_EQ(params->GetParamAsInteger("Missing", 8), 8);
  EXPECT_STREQ(params->GetParamValue("Ratio"), "0.1");
  EXPECT_STREQ(params->GetParamValue("Big"), "1E20");
  EXPECT_DOUBLE_EQ(params->GetParamAsFloat("Ratio", 0), 0.1);
  EXPECT_DOUBLE_EQ(params->GetParamAsFloat("Bad", 2.5), 2.5);
  EXPECT_DOUBLE_EQ(params->GetParamAsFloat("Plus", 0), 2.5);
  // A missing key gives an empty string, never null, so callers can use the result without a
  // check.
  ASSERT_NE(params->GetParamValue("Missing"), nullptr);
  EXPECT_STREQ(params->GetParamValue("Missing"), "");
  // Keys compare exactly.
  EXPECT_STREQ(params->GetParamValue("needshow"), "");
}

TEST(HostInterfaces, NumbersIgnoreTheLocale) {
  // With this locale in force the C library's own number functions would write and expect "0,1".
  // Stored texts and JSON must keep the point whatever the locale.
  vltest::ScopedLocale comma = vltest::CommaLocale();
  ASSERT_TRUE(comma.found()) << "no locale with a decimal comma (./dev generates de_DE.UTF-8)";
  auto params = intf::MakeIntf<TControlParamsInf>();
  params->SetFloatParamValue("Ratio", 0.1);
  params->SetFloatParamValue("Small", -2.5e-7);
  params->SetParamValue("Text", "3.14");
  EXPECT_STREQ(params->GetParamValue("Ratio"), "0.1");
  EXPECT_STREQ(params->GetParamValue("Small"), "-2.5E-7");
  EXPECT_DOUBLE_EQ(params->GetParamAsFloat("Ratio", 0), 0.1);
  EXPECT_DOUBLE_EQ(params->GetParamAsFloat("Small", 0), -2.5e-7);
  EXPECT_DOUBLE_EQ(params->GetParamAsFloat("Text", 0), 3.14);
  EXPECT_EQ(FloatToText(1234.5), "1234.5");
  // A currency value is an integer counting ten-thousandths, so 12345 is written as 1.2345. It
  // shares type 3 with floating-point values.
  EXPECT_EQ(ValuesToTypedJson({TVarRec::Float(1.5), TVarRec::Currency(12345)}),
            R"({"paramTypes":[3,3],"paramValues":[1.5,1.2345]})");
}

TEST(HostInterfaces, TypedJsonWritesInvalidUtf8WithReplacement) {
  // A script's Chr(200) is one byte that starts no UTF-8 character.
  const std::string replaced = "a\xEF\xBF\xBD" "b";
  // The byte C8 becomes U+FFFD, written as EF BF BD, and the text around it survives. The literals
  // are split before "b" because b is a hex digit and would be read as part of the escape.
  EXPECT_EQ(ValuesToTypedJson({TVarRec::Str("a\xC8" "b"), TVarRec::Str("中")}),
            R"({"paramTypes":[4,4],"paramValues":[")" + replaced + R"(","中"]})");
  EXPECT_EQ(VariantsToTypedJson({{8, std::string("a\xC8" "b")}}),
            R"({"paramTypes":[4],"paramValues":[")" + replaced + R"("]})");
}

TEST(HostInterfaces, KeyListRepeatsKeysWhileTheCountDoesNot) {
  auto params = intf::MakeIntf<TControlParamsInf>();
  params->SetParamValue("A", "1");
  params->SetParamValue("B", "2");
  params->SetParamValue("A", "3");
  // Setting A again appends the key to this text once more but overwrites its value, so the text
  // lists three keys while GetKeyCount says two.
  EXPECT_STREQ(params->GetAllKeys(), "A,B,A");
  EXPECT_EQ(params->GetKeyCount(), 2);
  EXPECT_STREQ(params->GetParamValue("A"), "3");
  EXPECT_STREQ(params->GetKey(0), "A");
  try {
    params->GetKey(2);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    // The message ends with the index asked for and the number of keys, here 2/2, since the last
    // valid index is 1.
    EXPECT_STREQ(e.what(), "TCallerParamInf.GetKey 下标越界2/2");
  }
  EXPECT_THROW(params->GetKey(-1), std::out_of_range);
  params->Clear();
  EXPECT_EQ(params->GetKeyCount(), 0);
  EXPECT_STREQ(params->GetAllKeys(), "");
}

TEST(HostInterfaces, JsCallerParametersAndIndexChecks) {
  auto caller = intf::MakeIntf<TJsCallerInf>();
  caller->SetCall(7, 99, "ns.method", R"(["x",1])");
  caller->AddParams(jptText, "x");
  caller->AddParams(jptInteger, int32_t{1});
  caller->AddParams(jptFloat, 2.5);
  caller->AddParams(jptBoolean, true);
  // Texts handed out stay valid while more parameters are added.
  const char* first = caller->GetFunParamValue(0);
  // A hundred more entries make the list grow many times over; the pointer taken before must still
  // lead to "x" afterwards.
  for (int i = 0; i < 100; ++i) caller->AddParams(jptText, "filler filler filler filler");
  EXPECT_STREQ(first, "x");

  EXPECT_EQ(caller->CallerNO(), 7);
  EXPECT_EQ(caller->WebID(), 99);
  EXPECT_STREQ(caller->FunName(), "ns.method");
  EXPECT_STREQ(caller->JsonParams(), R"(["x",1])");
  // The 4 parameters added first and the 100 fillers make 104, so 103 is the last valid index and
  // 104 has to throw below.
  EXPECT_EQ(caller->FunCount(), 104);
  EXPECT_EQ(caller->GetFunParamType(1), jptInteger);
  EXPECT_EQ(caller->GetFunParamAsInteger(1, 0), 1);
  EXPECT_DOUBLE_EQ(caller->GetFunParamAsFloat(2, 0), 2.5);
  // Booleans use the same "-1" text here as in the control parameters.
  EXPECT_STREQ(caller->GetFunParamValue(3), "-1");
  EXPECT_TRUE(caller->GetFunParamAsBoolean(3, false));
  // Parameter 0 holds "x", which is no number, so the default 5 is returned.
  EXPECT_EQ(caller->GetFunParamAsInteger(0, 5), 5);
  try {
    caller->GetFunParamValue(104);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "TJsCallerInf 下标越界104/104");
  }
  EXPECT_THROW(caller->GetFunParamType(-1), std::out_of_range);

  EXPECT_STREQ(caller->GetRetData(), "");
  caller->SetRetData("answer");
  caller->Clear();  // the list only
  EXPECT_EQ(caller->FunCount(), 0);
  EXPECT_STREQ(caller->FunName(), "ns.method");
  EXPECT_STREQ(caller->GetRetData(), "answer");
}

TEST(HostInterfaces, ContextSharesOneParameterSetAndAnswer) {
  intf::IntfPtr<IAppContext> context = NewAppContext();
  EXPECT_EQ(context->CallerNO(), 0);
  EXPECT_EQ(context->WebID(), 0);

  IJsCallerInf* raw1 = nullptr;
  IJsCallerInf* raw2 = nullptr;
  context->JsCaller(&raw1);
  context->JsCaller(&raw2);
  auto caller1 = intf::IntfPtr<IJsCallerInf>::Adopt(raw1);
  auto caller2 = intf::IntfPtr<IJsCallerInf>::Adopt(raw2);
  // Both calls to JsCaller gave access to the same answer, so text set through one pointer is read
  // through the other.
  caller1->SetRetData("shared");
  EXPECT_STREQ(caller2->GetRetData(), "shared");

  IControlParamsInf* rawParams = nullptr;
  context->ControlParams(&rawParams);
  auto params = intf::IntfPtr<IControlParamsInf>::Adopt(rawParams);
  // A new context comes with these eleven keys already filled in, in this order; a changed default
  // or an added key shows here and in the count at the end.
  EXPECT_STREQ(params->GetAllKeys(),
               "OpenMode,HideHeadBar,HideBoard,HidePageControl,HideToolBar,Fixed,HideWebBoarder,"
               "HideActionButton,NeedShow,Width,Height");
  EXPECT_EQ(params->GetParamAsInteger("OpenMode", 0), 3);
  EXPECT_STREQ(params->GetParamValue("NeedShow"), "-1");
  EXPECT_STREQ(params->GetParamValue("HideHeadBar"), "0");
  EXPECT_EQ(params->GetParamAsInteger("Width", 0), 1000);

  // Interfaces are found by their identifiers, and the parts outlive the
  // context while referenced.
  EXPECT_TRUE(context.As<IAppContext>());
  // The context hands out a caller object but is not one itself, so asking it for that interface
  // yields nothing.
  EXPECT_FALSE(context.As<IJsCallerInf>());
  context.reset();
  EXPECT_STREQ(caller2->GetRetData(), "shared");
  EXPECT_EQ(params->GetKeyCount(), 11);
}

TEST(TypedJson, ValuesAndVariants) {
  // The two arrays run in parallel: paramTypes[i] tells how to read paramValues[i]. Integers have
  // type 0, Booleans 1, floating-point and currency values 3, text 4.
  EXPECT_EQ(ValuesToTypedJson({TVarRec::Str("x"), TVarRec::Int(1)}),
            R"({"paramTypes":[4,0],"paramValues":["x",1]})");
  EXPECT_EQ(ValuesToTypedJson({TVarRec::Bool(true), TVarRec::Float(1.5), TVarRec::Currency(12345),
                               TVarRec::Pointer()}),
            R"({"paramTypes":[1,3,3,4],"paramValues":[true,1.5,1.2345,""]})");
  EXPECT_EQ(ValuesToTypedJson({}), R"({"paramTypes":[],"paramValues":[]})");
  // Kinds without a JSON form raise an error that names the kind's number, rather than being left
  // out, which would shift the values after them.
  for (auto kind : {TVarRec::vtObject, TVarRec::vtClass, TVarRec::vtVariant, TVarRec::vtInterface}) {
    try {
      ValuesToTypedJson({TVarRec{kind, int64_t{0}}});
      FAIL() << kind;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "not support type: " + std::to_string(kind));
    }
  }
  // The first member is the variant's type code: 3 maps to integer, 11 to Boolean, 5 to floating
  // point, 8 to text, and 1, which has no value, to an empty text. The integer keeps its low 32
  // bits only, so 0x100000005 is written as 5.
  EXPECT_EQ(VariantsToTypedJson({{3, int64_t{0x1'0000'0005}}, {11, true}, {5, 2.5}, {8, std::string("t")}, {1, {}}}),
            R"({"paramTypes":[0,1,3,4,4],"paramValues":[5,true,2.5,"t",""]})");
  try {
    VariantsToTypedJson({{0x102, std::string("u")}});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "not support type: 258");
  }
}

TEST(ValueText, CopyToBufferCutsAtACharacterBoundary) {
  char buffer[8];
  // Filling the buffer with x makes a missing terminator visible, as the compared text would run
  // on into the filler.
  std::memset(buffer, 'x', sizeof buffer);
  CopyToBuffer("ab中文", buffer, 6);  // "ab" + 3 bytes + NUL fits, the second character does not
  EXPECT_STREQ(buffer, "ab中");
  // Two letters and a three-byte character fill all 5 bytes and leave no room for the NUL, so the
  // character is dropped whole instead of being cut in its middle.
  CopyToBuffer("ab中文", buffer, 5);
  EXPECT_STREQ(buffer, "ab");
  // A size of 1 has room for the terminator alone.
  CopyToBuffer("abc", buffer, 1);
  EXPECT_STREQ(buffer, "");
  CopyToBuffer("abc", nullptr, 4);  // no buffer: nothing happens
}

}  // namespace
}  // namespace hostara

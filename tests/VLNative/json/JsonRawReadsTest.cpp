// Reads that the model answers from a container's raw text, without making
// the nodes the usual way would make: typed look-ups by name in an object not
// parsed yet, and the elements of an array kept raw until asked for. Each case
// is checked against the same text read the usual way (nodes made first):
// the same results, the same errors, and afterwards the same written texts
// and the same later behaviour.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VLNative/json/GJsonImpl.h"
#include "VLNative/json/GJsonIntf.h"
#include "VLNative/json/JsonTestUtil.h"

namespace {

using namespace vljson;
using jsontest::A;
using jsontest::U;

// The result of `action`, or the class and text of what it raised.
template <class F>
std::string Outcome(F&& action) {
  try {
    return "= " + action();
  } catch (const EJsonException& e) {
    return std::string("EJsonException: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The typed look-ups by name, as the caller sees them.
std::string LookUp(IJsonObject& object, const std::u16string& name, int getter) {
  return Outcome([&]() -> std::string {
    switch (getter) {
      case 0: return std::to_string(object.GetInteger(name));
      case 1: return A(object.GetString(name));
      case 2: return object.GetBoolean(name) ? "true" : "false";
      case 3: return Number(object.GetFloat(name));
      default: return A(object.GetRawString(name));
    }
  });
}

// Everything a caller can see of an object after the look-ups.
std::string State(const IJsonObjectPtr& object) {
  std::string state = "raw " + Outcome([&] { return A(object->ToJson()); });
  state += " | strict " + Outcome([&] { return A(object->ToStrictJson()); });
  state += " | count " + Outcome([&] { return std::to_string(object->GetCount()); });
  state += " | again " + Outcome([&] { return A(object->ToJson()); });
  return state;
}

TEST(JsonRawReads, LookUpsByNameInAnUnparsedObjectMatchTheParsedWay) {
  const std::vector<std::string> texts = {
      // Written forms: answered from the text.
      R"({"id":7,"ok":true})",
      R"({"id":"12","ok":false,"f":1.25,"s":"a\/b","n":null})",
      R"({"id":1,"id":2,"other":3})",                    // the last of equal names
      R"({"id":{"a":1},"list":[1,{"b":2}],"id2":[]})",  // nested values
      R"({})",
      R"({"id":"abc"})",                                // not a number: raises
      R"({"id":"\u4e2d"})",                             // written differently once read
      R"({"id":"\u12"})",                               // a cut escape
      R"({"id":007,"ok":TRUE,"f":1.50,"h":0x10,"e":1e999})",
      R"({"id":99999999999999999999})",
      R"({"id":-0,"f":0.1,"g":-1.5e-7,"n":nul})",
      // Not the written form: read the usual way.
      R"({ "id":1})",
      R"({"id" :1,"ok": true})",
      R"({"id":1 ,"ok":true})",
      R"({"id":1,,"ok":true})",
      R"({"id":1,})",
      R"({"id":1/*c*/,"ok":true})",
      R"({id:1,'ok':true})",
      R"({"i\u0064":1,"a\/b":2})",  // escaped names
      // Malformed pairs: the parse raises.
      R"({"":1})",
      R"({"id"})",
      R"({"id":})",
      R"({"id":1:2})",
      R"({"ok":true,"id"})",
  };
  std::string longText = R"({"id":5)";
  while (longText.size() < 400) longText += R"(,"pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")";
  const std::vector<std::string> allTexts = [&] {
    std::vector<std::string> all = texts;
    all.push_back(longText + "}");
    return all;
  }();
  const std::vector<std::u16string> names = {u"id", u"ok", u"f", u"s", u"n", u"h", u"e", u"g", u"list", u"absent",
                                             u"i\\u0064", u"a/b", u"pad"};

  for (const std::string& text : allTexts) {
    for (int getter = 0; getter < 5; ++getter) {
      SCOPED_TRACE(text + " getter " + std::to_string(getter));
      // A few look-ups, and many (past the point where the object is
      // parsed after all).
      for (const std::size_t lookUps : {std::size_t{1}, std::size_t{2}, names.size()}) {
        SCOPED_TRACE(lookUps);
        // The element of an array as a page would read it, and the same text
        // read the usual way: a pair handler makes the object parse first.
        const IJsonObjectPtr raw = ParseJsonArray(U("[" + text + "]"))->GetObject(0);
        const IJsonObjectPtr usual = ParseJsonArray(U("[" + text + "]"))->GetObject(0);
        usual->SetOnPair([](IJsonObject&, const std::u16string&, const IJsonValuePtr&) {});
        for (std::size_t i = 0; i < lookUps; ++i) {
          const std::u16string& name = names[i];
          ASSERT_EQ(LookUp(*raw, name, getter), LookUp(*usual, name, getter)) << A(name);
          ASSERT_EQ(LookUp(*raw, name, (getter + 1) % 5), LookUp(*usual, name, (getter + 1) % 5)) << A(name);
        }
        EXPECT_EQ(Outcome([&] { return A(raw->ToJson()); }), Outcome([&] { return A(usual->ToJson()); }));
        // A handler set after the look-ups sees no pairs: the object counts
        // as parsed, as the usual way left it.
        int handled = 0;
        raw->SetOnPair([&handled](IJsonObject&, const std::u16string&, const IJsonValuePtr&) { ++handled; });
        EXPECT_EQ(State(raw), State(usual));
        EXPECT_EQ(handled, 0);
      }
    }
  }
}

TEST(JsonRawReads, AHandlerSetBeforeTheLookUpSeesEveryPair) {
  const IJsonObjectPtr object = ParseJsonArray(u"[{\"id\":7,\"ok\":true}]")->GetObject(0);
  std::vector<std::string> seen;
  object->SetOnPair([&seen](IJsonObject&, const std::u16string& name, const IJsonValuePtr& value) {
    seen.push_back(A(name) + "=" + A(value->ToJson()));
  });
  EXPECT_EQ(object->GetInteger(u"id"), 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"id=7", "ok=true"}));
}

TEST(JsonRawReads, ManyLookUpsInOneObjectKeepAnsweringTheSame) {
  const IJsonObjectPtr object = ParseJsonObject(u"{\"a\":1,\"b\":\"two\",\"c\":true}");
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(object->GetInteger(u"a"), 1);
    ASSERT_EQ(A(object->GetString(u"b")), "two");
    ASSERT_TRUE(object->GetBoolean(u"c"));
    ASSERT_EQ(object->GetInteger(u"absent"), 0);
  }
  EXPECT_EQ(object->GetCount(), 3);
  EXPECT_EQ(A(object->ToJson()), R"({"a":1,"b":"two","c":true})");
}

// What the array and its element show after one read of the element.
std::string ElementState(const IJsonArrayPtr& array, int index) {
  std::string state = "array " + Outcome([&] { return A(array->ToJson()); });
  state += " | item " + Outcome([&] {
    const IJsonValuePtr item = array->GetItem(index);
    return A(item->ToJson()) + " kind " + std::to_string(item->ValueType());
  });
  state += " | strict " + Outcome([&] { return A(array->ToStrictJson()); });
  return state;
}

TEST(JsonRawReads, ElementsReadRawMatchElementsReadThroughTheirNodes) {
  const std::vector<std::string> elements = {
      R"({"a":1})", R"({ "a" : 0x1F })", R"([1,[2]])", R"("text")", R"("a\/b")", "null", "", "nul",
      "7",          "007",               "1.50",      "TRUE",     R"("\u12")", R"({"a":1}x)",
  };
  // Each read as a caller may start it: through the container, a typed
  // getter by index, the value node.
  enum Read { kObject, kArray, kInteger, kString, kBoolean, kFloat, kItem };
  for (const std::string& element : elements) {
    for (int read = kObject; read <= kItem; ++read) {
      SCOPED_TRACE("element '" + element + "' read " + std::to_string(read));
      const std::u16string text = U("[0," + element + ",\"z\"]");
      const IJsonArrayPtr raw = ParseJsonArray(text);
      const IJsonArrayPtr usual = ParseJsonArray(text);
      usual->GetItem(1);  // the node made first
      auto readOnce = [read](const IJsonArrayPtr& array) {
        return Outcome([&]() -> std::string {
          switch (read) {
            case kObject: return A(array->GetObject(1)->ToJson());
            case kArray: return A(array->GetArray(1)->ToJson());
            case kInteger: return std::to_string(array->GetInteger(1));
            case kString: return A(array->GetString(1));
            case kBoolean: return array->GetBoolean(1) ? "true" : "false";
            case kFloat: return Number(array->GetFloat(1));
            default: return A(array->GetItem(1)->ToJson());
          }
        });
      };
      EXPECT_EQ(readOnce(raw), readOnce(usual));
      EXPECT_EQ(readOnce(raw), readOnce(usual));  // a read that raised left the same element
      EXPECT_EQ(ElementState(raw, 1), ElementState(usual, 1));
    }
  }
}

TEST(JsonRawReads, AContainerReadFromAnElementIsTheElementsOwn) {
  const IJsonArrayPtr array = ParseJsonArray(u"[{\"id\":1},[1],{\"id\":2}]");
  const IJsonObjectPtr first = array->GetObject(0);
  EXPECT_EQ(array->GetObject(0), first);
  const IJsonArrayPtr second = array->GetArray(1);
  EXPECT_EQ(array->GetArray(1), second);
  // The value node made afterwards holds the same container.
  const IJsonValuePtr item = array->GetItem(0);
  EXPECT_EQ(item->AsObject(), first);
  EXPECT_EQ(array->GetItem(0), item);
  EXPECT_EQ(array->GetObject(0), first);
  EXPECT_EQ(array->GetItem(1)->AsArray(), second);
  // Changes through the container are the array's.
  first->PutInteger(u"x", 5);
  second->AddInteger(2);
  array->GetObject(2)->PutString(u"id", u"two");
  EXPECT_EQ(A(array->ToJson()), R"([{"id":1,"x":5},[1,2],{"id":"two"}])");
  // Written by the array, the container takes the array's format, as the
  // value node that holds it would give it.
  const IJsonObjectPtr third = array->GetObject(2);
  third->SetFormatted(true);
  EXPECT_EQ(A(array->ToJson()), R"([{"id":1,"x":5},[1,2],{"id":"two"}])");
  EXPECT_FALSE(third->GetFormatted());
  // So are elements replaced, moved and removed around them.
  array->Exchange(0, 2);
  array->Delete(1);
  EXPECT_EQ(array->GetObject(1), first);
  EXPECT_EQ(A(array->ToJson()), R"([{"id":"two"},{"id":1,"x":5}])");
  EXPECT_EQ(A(array->First()->AsObject()->GetString(u"id")), "two");
}

TEST(JsonRawReads, AFormattedWriteGivesEveryElementTheArraysFormat) {
  for (const bool readFirst : {false, true}) {
    SCOPED_TRACE(readFirst);
    const IJsonArrayPtr array = ParseJsonArray(u"[{\"a\":1},[2],3,,\"s\"]");
    if (readFirst) {
      array->GetObject(0);
      array->GetArray(1);
    }
    array->SetFormatted(true);
    EXPECT_EQ(A(array->ToJson()), "[\r\n{\r\n  \"a\":1\r\n},\r\n[\r\n2\r\n],\r\n3,\r\nnull,\r\n\"s\"\r\n]");
    for (int i = 0; i < array->GetCount(); ++i) EXPECT_TRUE(array->GetItem(i)->GetFormatted()) << i;
    EXPECT_TRUE(array->GetObject(0)->GetFormatted());
    array->SetFormatted(false);
    EXPECT_EQ(A(array->ToJson()), R"([{"a":1},[2],3,null,"s"])");
    EXPECT_FALSE(array->GetObject(0)->GetFormatted());
  }
}

TEST(JsonRawReads, RawElementsOutliveTheParsedTextAndTheirSiblings) {
  IJsonArrayPtr array;
  {
    std::u16string text = u"[{\"id\":1},{\"id\":2},\"s\",[3]]";
    array = ParseJsonArray(text);
    text.assign(text.size(), u'#');
  }
  const IJsonObjectPtr second = array->GetObject(1);
  for (int i = 0; i < array->GetCount(); ++i) array->GetItem(i);  // no raw element left
  array->Delete(0);
  const IJsonValuePtr last = array->Last();
  array.reset();
  EXPECT_EQ(second->GetInteger(u"id"), 2);
  EXPECT_EQ(A(second->ToJson()), R"({"id":2})");
  EXPECT_EQ(A(last->ToJson()), "[3]");
  EXPECT_EQ(last->AsArray()->GetInteger(0), 3);
}

}  // namespace

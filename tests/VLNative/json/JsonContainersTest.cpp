// Operations of objects and arrays: the name index with duplicates, AutoCreate,
// dotted paths, merge, slices, joins, sorting and the method calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "VLNative/json/GJsonImpl.h"
#include "VLNative/json/GJsonIntf.h"
#include "VLNative/json/GJsonText.h"
#include "VLNative/json/JsonTestUtil.h"

namespace {

using namespace vljson;
using jsontest::A;
using jsontest::ErrorOf;
using jsontest::U;

// Small objects are searched in order, larger ones through the index: both
// find the last of equal names, also after the list changed.
TEST(JsonObject, DuplicateNamesTheLastWins) {
  for (const int filler : {0, 40}) {
    SCOPED_TRACE(filler);
    std::u16string text = u"{";
    for (int i = 0; i < filler; ++i) text += u"\"f" + U(std::to_string(i)) + u"\":0,";
    const IJsonObjectPtr object = ParseJsonObject(text + u"\"a\":1,\"a\":2}");
    EXPECT_EQ(object->GetInteger(u"a"), 2);
    EXPECT_EQ(object->GetCount(), filler + 2);
    EXPECT_EQ(A(object->ToJson()), A(text) + R"("a":1,"a":2})");
    object->AddInteger(u"a", 3);
    EXPECT_EQ(object->GetInteger(u"a"), 3);
    EXPECT_EQ(object->IndexOf(u"a"), filler + 2);
    // Deleting marks the index stale; the rebuilt index again finds the last.
    object->Delete(filler + 2);
    EXPECT_EQ(object->IndexOf(u"a"), filler + 1);
    object->Insert(0, u"a")->SetInteger(0);
    EXPECT_EQ(object->IndexOf(u"a"), filler + 2);
    EXPECT_EQ(object->Remove(u"a"), filler + 2);
    EXPECT_EQ(object->GetInteger(u"a"), 1);
    EXPECT_EQ(object->Remove(u"nothing"), -1);
    EXPECT_EQ(object->IndexOf(u"f0"), filler > 0 ? 1 : -1);  // behind the inserted "a"
  }
}

TEST(JsonObject, NamesAreCaseSensitiveAndAbsenceNeverRaises) {
  const IJsonObjectPtr object = NewJsonObject();
  object->PutString(u"A", u"x");
  EXPECT_EQ(A(object->GetString(u"a")), "");
  EXPECT_EQ(A(object->GetString(u"A")), "x");
  EXPECT_EQ(object->GetInteger(u"b"), 0);
  EXPECT_EQ(object->GetFloat(u"b"), 0);
  EXPECT_FALSE(object->GetBoolean(u"b"));
  EXPECT_FALSE(object->GetMethod(u"b"));
  EXPECT_EQ(object->GetValue(u"b"), nullptr);
  EXPECT_EQ(object->GetCount(), 1);
}

TEST(JsonObject, AutoCreate) {
  const IJsonObjectPtr object = ParseJsonObject(u"{\"n\":null}");
  EXPECT_TRUE(object->GetAutoCreate());
  EXPECT_EQ(object->GetObject(u"n")->GetCount(), 0);  // null becomes an object
  object->GetObject(u"o")->PutInteger(u"x", 1);
  object->GetArray(u"l")->AddInteger(2);
  object->PutBoolean(u"b", true);
  EXPECT_EQ(A(object->ToJson()), R"({"n":{},"o":{"x":1},"l":[2],"b":true})");

  object->SetAutoCreate(false);
  object->PutString(u"absent", u"x");
  object->PutValue(u"absent", ParseJson(u"1"));
  EXPECT_EQ(object->GetObject(u"absent"), nullptr);
  EXPECT_EQ(object->GetArray(u"absent"), nullptr);
  EXPECT_EQ(object->GetCount(), 4);
  object->PutString(u"b", u"now text");  // a present name still changes, kind and all
  EXPECT_EQ(object->GetValue(u"b")->ValueType(), jvString);
}

TEST(JsonObject, PutValueCopiesAddValueShares) {
  const IJsonObjectPtr object = ParseJsonObject(u"{\"a\":1}");
  const IJsonValuePtr source = ParseJson(u"{\"k\":[1]}");
  object->PutValue(u"a", source);   // present: deep copy
  object->PutValue(u"b", source);   // absent: the node itself
  source->AsObject()->PutInteger(u"k", 5);
  EXPECT_EQ(A(object->ToJson()), R"({"a":{"k":[1]},"b":{"k":5}})");
  object->SetValueAt(1, ParseJson(u"\"s\""));
  EXPECT_EQ(A(source->ToJson()), "\"s\"");  // the pair holds the node itself
  EXPECT_EQ(A(object->GetString(u"b")), "s");
  EXPECT_EQ(object->AddString(u"c", u"x"), 2);  // the index of the new pair
  EXPECT_THROW(object->GetName(3), std::out_of_range);
}

TEST(JsonObject, AddObjectJsonAndArrayJson) {
  const IJsonObjectPtr object = NewJsonObject();
  EXPECT_EQ(object->AddObjectJson(u"o", u" {\"x\":1} ")->AsObject()->GetInteger(u"x"), 1);
  EXPECT_EQ(object->AddArrayJson(u"l", u"[1,2]")->AsArray()->GetCount(), 2);
  EXPECT_EQ(object->AddObjectJson(u"e", u"")->AsObject()->GetCount(), 0);
  EXPECT_EQ(ErrorOf([&] { object->AddObjectJson(u"bad", u"[1]"); }), "<TJsonObject>parse error: [1]");
  EXPECT_EQ(ErrorOf([&] { object->AddArrayJson(u"bad", u"{}"); }), "<TJsonArray>parse error: {}");
}

TEST(JsonObject, ClearAndCapacityKeepTheIndexRight) {
  const IJsonObjectPtr object = ParseJsonObject(u"{\"a\":1,\"b\":2}");
  EXPECT_EQ(object->GetCapacity(), 1024);
  object->Clear();
  EXPECT_EQ(object->IndexOf(u"a"), -1);
  EXPECT_EQ(object->GetValue(u"b"), nullptr);
  for (int i = 0; i < 3000; ++i) object->AddInteger(U("k" + std::to_string(i)), i);
  object->SetCapacity(64);  // ignored
  EXPECT_EQ(object->GetCapacity(), 1024);
  object->SetCapacity(4096);
  EXPECT_EQ(object->GetCapacity(), 4096);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(object->GetInteger(U("k" + std::to_string(i))), i);
}

TEST(JsonObject, OnPairSeesEveryParsedPairInOrder) {
  const IJsonObjectPtr object = ParseJsonObject(u"{\"a\":1,b:[2],\"a\":3}");
  std::vector<std::string> seen;
  object->SetOnPair([&](IJsonObject& owner, const std::u16string& name, const IJsonValuePtr& value) {
    EXPECT_EQ(&owner, object.get());
    seen.push_back(A(name) + "=" + A(value->ToJson()));
  });
  EXPECT_EQ(object->GetCount(), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=[2]", "a=3"}));
  EXPECT_TRUE(object->GetOnPair());
}

// Pairs are kept in place in the object's list: a handler that adds pairs to
// the object being parsed (moving the list) still sees each parsed pair's own
// name and value, and the added pairs sit between the parsed ones.
TEST(JsonObject, OnPairMayChangeTheObjectBeingParsed) {
  const IJsonObjectPtr object = ParseJsonObject(u"{\"a\":1,b:\"two\",\"c\":[3]}");
  std::vector<std::string> seen;
  object->SetOnPair([&](IJsonObject& owner, const std::u16string& name, const IJsonValuePtr& value) {
    for (int i = 0; i < 20; ++i) owner.AddInteger(name + u"+" + U(std::to_string(i)), i);
    seen.push_back(A(name) + "=" + A(value->ToJson()));
  });
  ASSERT_EQ(object->GetCount(), 63);
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=\"two\"", "c=[3]"}));
  EXPECT_EQ(A(object->GetName(0)), "a");
  EXPECT_EQ(A(object->GetName(1)), "a+0");
  EXPECT_EQ(A(object->GetName(21)), "b");
  EXPECT_EQ(A(object->GetName(42)), "c");
  EXPECT_EQ(object->GetInteger(u"c+19"), 19);
  EXPECT_EQ(A(object->GetValue(u"c")->ToJson()), "[3]");
}

TEST(JsonObject, Paths) {
  const IJsonObjectPtr object = ParseJsonObject(u"{\"a\":{\"b\":{\"c\":7}}}");
  EXPECT_EQ(object->GetPath(u"a.b.c")->AsInteger(), 7);
  // Missing steps and the last name are created.
  EXPECT_TRUE(object->GetPath(u"x.y.z")->IsNull());
  EXPECT_EQ(A(object->GetValue(u"x")->ToJson()), R"({"y":{"z":null}})");
  object->PutPath(u"a.b.d", ParseJson(u"\"v\""));
  EXPECT_EQ(A(object->GetObject(u"a")->ToJson()), R"({"b":{"c":7,"d":"v"}})");
  // Empty segments are names too; an empty last segment gives nothing.
  EXPECT_EQ(object->GetPath(u""), nullptr);
  EXPECT_EQ(object->GetPath(u"p."), nullptr);
  EXPECT_EQ(A(object->GetValue(u"p")->ToJson()), "{}");
  object->PutPath(u".e", ParseJson(u"12"));
  EXPECT_EQ(object->GetObject(u"")->GetInteger(u"e"), 12);
  // With AutoCreate off, path steps are still added.
  const IJsonObjectPtr strict = NewJsonObject();
  strict->SetAutoCreate(false);
  strict->PutPath(u"s.t", ParseJson(u"true"));
  EXPECT_EQ(A(strict->ToJson()), R"({"s":{"t":true}})");
}

TEST(JsonObject, Merge) {
  const IJsonObjectPtr target = ParseJsonObject(u"{\"o\":{\"a\":1,\"b\":2},\"l\":[1],\"s\":\"x\",\"k\":[9]}");
  const IJsonObjectPtr source =
      ParseJsonObject(u"{\"o\":{\"b\":3,\"c\":{\"d\":4}},\"l\":[2,{\"e\":5}],\"s\":{\"f\":6},\"k\":7,\"n\":[8]}");
  target->Merge(source);
  EXPECT_EQ(A(target->ToJson()),
            R"({"o":{"a":1,"b":3,"c":{"d":4}},"l":[1,2,{"e":5}],"s":{"f":6},"k":7,"n":[8]})");
  // Appended array elements are shared; new names and replaced values are copies.
  source->GetArray(u"l")->GetObject(1)->PutInteger(u"e", 50);
  source->GetArray(u"n")->AddInteger(80);
  source->GetObject(u"s")->PutInteger(u"f", 60);
  EXPECT_EQ(A(target->ToJson()),
            R"({"o":{"a":1,"b":3,"c":{"d":4}},"l":[1,2,{"e":50}],"s":{"f":6},"k":7,"n":[8]})");
  target->Merge(target);  // merging with itself terminates
  EXPECT_EQ(target->GetArray(u"l")->GetCount(), 6);
}

TEST(JsonObject, FormatText) {
  const IJsonObjectPtr object = ParseJsonObject(u"{\"n\":\"Bo\",\"i\":3}");
  struct Case {
    const char* templ;
    const char* result;
  } cases[] = {{"Hi {n}!", "Hi Bo!"}, {"Hi {n", "Hi "}, {"{i}{i}{missing}.", "33."}, {"none", "none"}, {"{}", ""}};
  for (const auto& c : cases) EXPECT_EQ(A(object->FormatText(U(c.templ), u'{', u'}')), c.result) << c.templ;
  EXPECT_EQ(A(object->FormatText(u"<n>", u'<', u'>')), "Bo");
}

TEST(JsonObject, CallMethod) {
  const IJsonObjectPtr object = NewJsonObject();
  std::string log;
  object->AddMethod(u"m", [&](const IJsonValuePtr& first, const IJsonValuePtr& param, const IJsonValuePtr& last) {
    log = A(first->AsString()) + "|" + A(param->ToJson()) + "|" + A(last->AsString());
  });
  object->CallMethodText(u"m", u"{\"x\":1}", ParseJson(u"\"f\""), ParseJson(u"\"l\""));
  EXPECT_EQ(log, "f|{\"x\":1}|l");
  EXPECT_EQ(A(object->ToJson()), "{}");
}

TEST(JsonArray, Slices) {
  const IJsonArrayPtr array = ParseJsonArray(u"[\"a\",\"b\",\"c\",\"d\"]");
  struct Case {
    int from, to;
    const char* result;
  } cases[] = {{2, -1, R"(["b","c","d"])"}, {0, 3, "[]"},     {-2, 0, R"(["c","d"])"}, {1, 9, R"(["a","b","c","d"])"},
               {3, 2, "[]"},                {5, 0, "[]"},     {-1, -1, R"(["d"])"},     {1, 1, R"(["a"])"}};
  for (const auto& c : cases)
    EXPECT_EQ(A(array->Slice(c.from, c.to)->ToJson()), c.result) << c.from << "," << c.to;
  EXPECT_THROW(array->Slice(-9, 2), std::out_of_range);
  EXPECT_EQ(NewJsonArray()->Slice(1, 2)->GetCount(), 0);
  // Slices share their elements.
  array->Slice(1, 1)->GetItem(0)->SetString(u"A");
  EXPECT_EQ(A(array->GetString(0)), "A");
}

TEST(JsonArray, JoinPutsTheSeparatorAfterNonEmptyText) {
  EXPECT_EQ(A(ParseJsonArray(u"[\"\",\"a\",\"b\"]")->Join(u",", u"")), "a,b");
  EXPECT_EQ(A(ParseJsonArray(u"[1,\"\",2]")->Join(u"-", u"")), "1--2");
  const IJsonArrayPtr records = ParseJsonArray(u"[{\"p\":{\"n\":\"x\"}},{\"p\":{\"n\":\"y\"}},{}]");
  EXPECT_EQ(A(records->Join(u";", u"p.n")), "x;y;");
}

TEST(JsonArray, SearchAndRemove) {
  const IJsonArrayPtr array = ParseJsonArray(u"[\"Ab\",\"x\",\"ab\",{\"id\":\"k\"},\"AB\"]");
  EXPECT_EQ(array->IndexOf(u"ab", u"", true), 2);
  EXPECT_EQ(array->IndexOf(u"ab", u"", false), 0);
  EXPECT_EQ(array->LastIndexOf(u"ab", u"", false), 4);
  EXPECT_EQ(array->IndexOf(u"zz", u"", false), -1);
  EXPECT_EQ(array->Remove(u"AB", u"", true), 4);
  EXPECT_EQ(array->GetCount(), 4);

  const IJsonArrayPtr records = ParseJsonArray(u"[{\"id\":\"a\",\"v\":1},{\"id\":\"b\",\"v\":2}]");
  EXPECT_EQ(records->Find(u"id", u"b")->AsObject()->GetInteger(u"v"), 2);
  EXPECT_EQ(records->Find(u"id", u"c"), nullptr);
  records->SetItemWhere(u"id", u"a", ParseJson(u"{\"id\":\"a\",\"v\":10}"));
  EXPECT_EQ(records->GetObject(0)->GetInteger(u"v"), 10);
}

TEST(JsonArray, ListOperations) {
  const IJsonArrayPtr array = NewJsonArray();
  EXPECT_EQ(array->First(), nullptr);
  EXPECT_EQ(array->AddInteger(1), 0);
  EXPECT_EQ(array->AddString(u"two"), 1);
  EXPECT_EQ(array->AddFloat(3.5), 2);
  EXPECT_EQ(array->AddBoolean(false), 3);
  array->Add();
  IJsonValuePtr added;
  EXPECT_EQ(array->AddJson(u"{\"k\":1}", &added), 5);
  EXPECT_EQ(added->AsObject()->GetInteger(u"k"), 1);
  EXPECT_EQ(A(array->ToJson()), R"([1,"two",3.5,false,null,{"k":1}])");
  array->Exchange(0, 5);
  array->Delete(1);
  array->Insert(0, ParseJson(u"10"));
  array->Reverse();
  EXPECT_EQ(A(array->ToJson()), R"([1,null,false,3.5,{"k":1},10])");
  EXPECT_EQ(array->Last()->AsInteger(), 10);
  const IJsonArrayPtr other = ParseJsonArray(u"[7]");
  array->Append(other);
  other->PutInteger(0, 8);  // appended elements are shared
  EXPECT_EQ(array->GetInteger(6), 8);
  array->SetItem(0, ParseJson(u"[1]"));
  EXPECT_EQ(array->GetArray(0)->GetCount(), 1);
  EXPECT_THROW(array->GetItem(7), std::out_of_range);
  EXPECT_THROW(array->Delete(-1), std::out_of_range);
  EXPECT_THROW(array->Insert(9, nullptr), std::out_of_range);
  array->Clear();
  EXPECT_TRUE(array->IsEmpty());

  int calls = 0;
  array->AddMethod([&](auto&, const IJsonValuePtr& param, auto&) { calls += static_cast<int>(param->AsInteger()); });
  array->CallMethodText(0, u"12", nullptr, nullptr);
  EXPECT_EQ(calls, 12);
}

TEST(JsonArray, SortWithTheDefaultAndAGivenComparer) {
  const IJsonArrayPtr array = ParseJsonArray(u"[\"b\",\"C\",\"a\",\"B\",\"c\"]");
  array->Sort(nullptr, u"", true);
  // Case-sensitive order of the user locale; both cases of a letter stay together.
  std::vector<std::string> sorted;
  for (int i = 0; i < array->GetCount(); ++i) sorted.push_back(A(array->GetString(i)));
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const std::string& x, const std::string& y) {
    return text::LocaleCompare(U(x), U(y), true) < 0;
  }));
  const IJsonArrayPtr noCase = ParseJsonArray(u"[\"b\",\"C\",\"a\"]");
  noCase->Sort(nullptr, u"", false);
  EXPECT_EQ(A(noCase->ToJson()), R"(["a","b","C"])");

  const IJsonArrayPtr records = ParseJsonArray(u"[{\"n\":3},{\"n\":1},{\"n\":2}]");
  records->Sort([](const IJsonValuePtr& x, const IJsonValuePtr& y, const std::u16string& name, bool) {
    return static_cast<int>(x->AsObject()->GetInteger(name) - y->AsObject()->GetInteger(name));
  }, u"n", false);
  EXPECT_EQ(A(records->ToJson()), R"([{"n":1},{"n":2},{"n":3}])");
}

// Sort and Slice against a plain model: a vector of numbers.
TEST(JsonArray, SortAndSliceAgreeWithAReferenceModel) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    const int count = static_cast<int>(rng() % 40);
    std::vector<int> model;
    const IJsonArrayPtr array = NewJsonArray();
    for (int i = 0; i < count; ++i) {
      model.push_back(static_cast<int>(rng() % 10));
      array->AddInteger(model.back());
    }
    const int from = static_cast<int>(rng() % 11) - 5, to = static_cast<int>(rng() % 11) - 5;
    std::vector<int> expected;
    int f = from, t = to == 0 ? count : to;
    if (f < 0) f += count + 1;
    if (t < 0) t += count + 1;
    t = std::min(t, count);
    const bool empty = from == 0 || count == 0 || f > count || f > t;
    if (!empty && f < 1) {
      EXPECT_THROW(array->Slice(from, to), std::out_of_range);
    } else {
      if (!empty) expected.assign(model.begin() + (f - 1), model.begin() + t);
      const IJsonArrayPtr slice = array->Slice(from, to);
      ASSERT_EQ(slice->GetCount(), static_cast<int>(expected.size()));
      for (int i = 0; i < slice->GetCount(); ++i) EXPECT_EQ(slice->GetInteger(i), expected[static_cast<std::size_t>(i)]);
    }
    array->Sort([](const IJsonValuePtr& x, const IJsonValuePtr& y, auto&, bool) {
      return static_cast<int>(x->AsInteger() - y->AsInteger());
    }, u"", false);
    std::sort(model.begin(), model.end());
    for (int i = 0; i < count; ++i) ASSERT_EQ(array->GetInteger(i), model[static_cast<std::size_t>(i)]);
  }
  // A comparer that contradicts itself cannot take the sort outside the list.
  const IJsonArrayPtr array = NewJsonArray();
  for (int i = 0; i < 100; ++i) array->AddInteger(i);
  array->Sort([](auto&, auto&, auto&, bool) { return -1; }, u"", false);
  EXPECT_EQ(array->GetCount(), 100);
}

TEST(JsonHash, RotateXorHashAndChains) {
  TJsonHash hash;
  EXPECT_EQ(hash.BucketCount(), 1024u);
  EXPECT_EQ(hash.HashOf(u"", 0), 0u);
  EXPECT_EQ(hash.HashOf(u"ab", 2), (0x61u << 2) ^ 0x62u);
  EXPECT_EQ(hash.HashOf(u"\xFFFF\xFFFF", 2), 0x3FFFCu ^ 0xFFFFu);
  hash.AddEntry(u"x", 1);
  hash.AddEntry(u"x", 2);
  EXPECT_EQ(hash.PositionOf(u"x"), 2);
  EXPECT_TRUE(hash.ModifyEntry(u"x", 5));
  EXPECT_FALSE(hash.ModifyEntry(u"y", 5));
  hash.RemoveEntry(u"x");
  EXPECT_EQ(hash.PositionOf(u"x"), 1);
  // A very long chain of one name is freed without recursion.
  for (int i = 0; i < 200000; ++i) hash.AddEntry(u"same", i);
  EXPECT_EQ(hash.PositionOf(u"same"), 199999);
  hash.ClearAll();
  EXPECT_EQ(hash.PositionOf(u"x"), -1);
}

}  // namespace

// Lazy parts share one copy of the parsed text: they stay readable after the
// caller's text is gone, and a node re-parsed from a part of its own text
// reads it whole.
TEST(JsonObject, LazyPartsOutliveTheParsedText) {
  IJsonObjectPtr object;
  {
    std::u16string text = u"{\"a\":{\"b\":[1,{\"c\":\"x\"}]},\"d\":\"y\"}";
    object = ParseJsonObject(text);
    text.assign(text.size(), u'#');
  }
  const IJsonValuePtr a = object->GetValue(u"a");
  EXPECT_EQ(A(object->ToJson()), R"({"a":{"b":[1,{"c":"x"}]},"d":"y"})");
  const IJsonObjectPtr inner = a->AsObject();
  object.reset();
  EXPECT_EQ(A(inner->GetArray(u"b")->GetObject(1)->GetString(u"c")), "x");

  const IJsonArrayPtr list = ParseJsonArray(u"[[1,2],[3]]");
  const IJsonValuePtr first = list->GetItem(0);
  first->Parse(list->ToJson());  // a text that holds the node's own one
  EXPECT_EQ(A(first->ToJson()), "[[1,2],[3]]");
  EXPECT_EQ(A(list->ToJson()), "[[[1,2],[3]],[3]]");
}

// How an object's text is cut into pairs: colons inside strings, brackets and
// comments do not count; trailing block comments and blanks are trimmed, line
// comments stay with the value; a pair with no colon, with two, or with an
// empty name raises the pair's error and the object keeps the pairs read up
// to there, the failing one with what it had read (its value as null when it
// had none).
TEST(JsonObject, PairsAreCutAtTheirOnlyColon) {
  struct Case {
    const char* text;
    const char* error;
    const char* pairs;  // name=written value, ...
  };
  const Case cases[] = {
      {R"({"a":1 /*x*/,"b" /*:*/ : 2})", "<no error>", "a=1,b=2"},
      {"{\"a\":1 // c\n,\"b\":2}", "<no error>", "a=1 // c,b=2"},
      {R"({ "a" : [1,":"] , "b":"x:y" , c : {"d":":"} })", "<no error>", R"(a=[1,":"],b="x:y",c={"d":":"})"},
      {R"({a b : 1,"e":})", "<no error>", "a b=1,e=null"},
      {R"({"a":"/*"*/})", "<no error>", R"(a=")"},
      {R"({"a":1:2,"b":3})", R"(<TJsonPair>parse error: "a":1:2)", "a=1"},
      {R"({"a":{"b":1,"c":2}:3})", R"(<TJsonPair>parse error: "a":{"b":1,"c":2}:3)", R"(a={"b":1,"c":2})"},
      {R"({"b":0,"a"})", R"(<TJsonPair>parse error: "a")", "b=0,a=null"},
      {R"({"a" /*c*/})", R"(<TJsonPair>parse error: "a")", "a=null"},
      {R"({"/*":1*/})", R"(<TJsonPair>parse error: ")", R"("=null)"},
      {R"({:1})", "<TJsonPair>parse error: ", "=null"},
      {R"({"x":1,"" : 1})", R"(<TJsonPair>parse error: "")", "x=1,=null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const IJsonObjectPtr object = ParseJsonObject(U(c.text));
    EXPECT_EQ(ErrorOf([&] { object->GetCount(); }), c.error);
    std::string pairs;
    for (int i = 0; i < object->GetCount(); ++i)
      pairs += (i > 0 ? "," : "") + A(object->GetName(i)) + "=" + A(object->GetValueAt(i)->ToJson());
    EXPECT_EQ(pairs, c.pairs);
  }
}

// A nested part ends at its partner: strings end at the first unescaped quote
// (a backslash makes the next character ordinary, also a backslash or one at
// the end), brackets inside strings do not count, a closing bracket that is
// not the one owed is ordinary, and deep nesting is no limit. Each text is
// also read with up to 17 characters put after its opening one, so that
// every character falls at every place of the blocks the text is read in.
TEST(JsonText, SkipNestedFindsThePartner) {
  const std::string deep = std::string(100, '[') + "\"]\"" + std::string(100, ']');
  struct Case {
    std::string text;
    long partner;  // -1: none, the end of the text
  };
  const Case cases[] = {
      {R"("abc")", 4},
      {R"("a\"b")", 5},
      {R"("a\\")", 4},
      {R"("ab\\\"c"x")", 8},
      {"\"abc\\", -1},
      {R"("abc)", -1},
      {R"([1,"]",[2,{"a":"}"}],3])", 22},
      {R"({"a":[1,2}]})", 11},
      {R"([\"])", -1},
      {R"({"a\\":"\\\"}"}x)", 14},
      {R"([[]{}"[{"])", 9},
      {deep, static_cast<long>(deep.size()) - 1},
  };
  for (const Case& c : cases) {
    for (std::size_t fill = 0; fill <= 17; ++fill) {
      std::string text = c.text;
      text.insert(1, fill, 'a');
      SCOPED_TRACE(text);
      const std::u16string wide = U(text);
      const char16_t* end = wide.data() + wide.size();
      const long expected = c.partner < 0 ? static_cast<long>(wide.size()) : c.partner + static_cast<long>(fill);
      EXPECT_EQ(text::SkipNested(wide.data(), end) - wide.data(), expected);
    }
  }
}

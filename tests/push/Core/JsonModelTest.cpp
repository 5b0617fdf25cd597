/*
 * Checks the JSON text functions and the records built on them. The text tests write values and
 * read them back, covering escapes, number limits, trailing text and nesting depth. The record
 * tests use a sample record that binds its members to JSON names, and follow values from member to
 * text and back, including wrong types and missing or unknown members. The file tests open a
 * record on a path, change it and save it, then check the stored text with the openssl tool, so
 * that the code under test does not vouch for its own encryption.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "PushTestSupport.h"
#include "base/aes/AES.h"
#include "push/Common/jsonModel.h"
#include "support/TestSupport.h"

namespace {
using push::Json;
using push_test::Mode;
using push_test::OpenSslDecryptHexFile;
using push_test::OpenSslEncryptToHex;
using push_test::SetQPConfig;

// A record with one property of every kind.
class TSample : public push::TBaseFileObject {
 public:
  std::int64_t Big = 0;
  std::int32_t Small = 0;
  std::uint32_t Unsigned = 0;
  double When = 0;
  std::string Name;

 protected:
  // One list serves both directions: each call ties a JSON name to a member that is written from
  // and read into. A member left out here would be neither saved nor loaded. Tests below compare
  // whole objects and count five properties, so they change with this list.
  void PublishProperties(push::Properties& p) override {
    p.Int64("Big", Big);
    p.Int32("Small", Small);
    p.UInt32("Unsigned", Unsigned);
    p.Float("When", When);
    p.Text("Name", Name);
  }
};

TEST(JsonText, CompactWithOnlyNecessaryEscapes) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json{{"a", 1}, {"b", Json::array({true, false, nullptr})}}, R"({"a":1,"b":[true,false,null]})"},
      {Json("quote\" backslash\\ slash/"), R"("quote\" backslash\\ slash/")"},
      {Json("\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"), "\"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\""},
      {Json(std::string("line\nbreak\ttab\x01\0end", 19)), R"("line\nbreak\ttab\u0001\u0000end")"},
      {Json(-9223372036854775807LL - 1), "-9223372036854775808"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(45322.5), "45322.5"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json{{"n", Json{{"m", Json::array({Json::object(), 2})}}}}, R"({"n":{"m":[{},2]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(push::WriteJson(c.value), c.text);
    // What we write reads back as the same value.
    if (!c.value.is_number_float()) {
      // Floating-point values are left out because NaN is written as null and would read back as
      // null.
      EXPECT_EQ(push::ParseJsonLenient(c.text), c.value) << c.text;
    }
  }
  // Doubles survive the text form exactly.
  const double when = 45322.123456789012;
  // Compares for equality, not nearness, so the writer has to give enough digits to restore the
  // very same double.
  EXPECT_EQ(push::ParseJsonLenient(push::WriteJson(Json(when)))->get<double>(), when);
}

// The writer needs no stack per level: a value built by the library's own
// (iterative) parser is written whole however deep it is. The service's
// reader refuses such a document instead of handing it on.
TEST(JsonText, DeepNestingNeitherCrashesNorLoses) {
  // A writer that called itself once per level would be likely to run out of stack at this depth.
  constexpr int kDepth = 200000;
  const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  const Json parsed = Json::parse(text);
  EXPECT_EQ(push::WriteJson(parsed), text);
  EXPECT_FALSE(push::ParseJsonLenient(text).has_value());
  // The depth has to be noticed below a member too, not only when the text starts with it.
  EXPECT_FALSE(push::ParseJsonLenient(R"({"a":)" + text + "}").has_value());
}

// Opens an object on even levels and an array on odd ones, then closes them in reverse order so
// the brackets pair up. Nested(3) gives {"k":[{"k":1}]}. The text has no spaces, so it can be
// compared directly with the writer's compact output.
std::string Nested(int depth, const std::string& inner = "1") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += i % 2 == 0 ? R"({"k":)" : "[";
  text += inner;
  for (int i = depth - 1; i >= 0; --i) text += i % 2 == 0 ? "}" : "]";
  return text;
}

// Up to kMaxJsonDepth levels (objects and arrays alike) are read whole;
// one level more refuses the text, or, when cutting, only the part opened
// beyond the limit, which the caller finds with HoldsCut.
TEST(JsonText, NestingIsLimited) {
  const int limit = push::kMaxJsonDepth;
  // The depths lie on both sides of the limit, so a check that is off by one level fails at limit
  // or at limit + 1.
  const struct {
    int depth;
    bool whole;
  } cases[] = {{1, true}, {limit - 1, true}, {limit, true}, {limit + 1, false}, {limit + 2, false}, {150000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string text = Nested(c.depth);
    // The added word must not matter, because reading stops after the first complete value. The
    // refusals here therefore come from the depth alone.
    const auto lenient = push::ParseJsonLenient(text + " trailing");
    EXPECT_EQ(lenient.has_value(), c.whole);
    if (lenient) {
      EXPECT_EQ(push::WriteJson(*lenient), text);
    }
    // For this parser too much depth is no failure: a value comes back, and HoldsCut tells whether
    // a part of it is gone.
    const auto cut = push::ParseJsonCuttingDeepValues(text);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(push::HoldsCut(*cut), !c.whole);
    if (c.whole) {
      EXPECT_EQ(push::WriteJson(*cut), text);
    }
  }

  // Beside a cut part, the rest of the text is read as it stands.
  const std::string items = R"({"data":[{"msgId":1},{"msgId":2,"deep":)" + Nested(150000, R"("x")") +
                            R"(,"after":"kept"},{"msgId":3}],"success":true})";
  const auto answer = push::ParseJsonCuttingDeepValues(items);
  ASSERT_TRUE(answer.has_value());
  const Json& data = answer->at("data");
  ASSERT_EQ(data.size(), 3u);
  EXPECT_FALSE(push::HoldsCut(data[0]));
  // The cut lies many levels below this item, so HoldsCut has to search the whole value. Asking
  // item by item lets a caller set aside the second and use the first and third.
  EXPECT_TRUE(push::HoldsCut(data[1]));
  EXPECT_EQ(data[1].at("msgId"), 2);
  EXPECT_EQ(data[1].at("after"), "kept");
  EXPECT_EQ(data[2], (Json{{"msgId", 3}}));
  EXPECT_EQ(answer->at("success"), true);
  // The same text is lost entirely here, as one value that is too deep makes the lenient parser
  // refuse it all.
  EXPECT_FALSE(push::ParseJsonLenient(items).has_value());
  // A text broken inside the cut part is still no JSON.
  EXPECT_FALSE(push::ParseJsonCuttingDeepValues(std::string(300, '[') + "}").has_value());
}

// Only what surrounds the first complete value is forgiven. A text that is empty, does not start
// with a value or ends inside one gives no result.
TEST(JsonText, LenientParsingTakesTheFirstValue) {
  EXPECT_EQ(push::ParseJsonLenient(R"(  {"a":1} trailing {"b":2})"), (Json{{"a", 1}}));
  EXPECT_EQ(push::ParseJsonLenient("\xEF\xBB\xBF{\"a\":1}"), (Json{{"a", 1}}));  // byte-order mark
  EXPECT_FALSE(push::ParseJsonLenient("").has_value());
  EXPECT_FALSE(push::ParseJsonLenient("not json").has_value());
  EXPECT_FALSE(push::ParseJsonLenient(R"({"a":)").has_value());
}

TEST(JsonRecord, PropertiesMapToMembersOfTheSameName) {
  TSample record;
  // 2^40 does not fit in 32 bits, so a narrowing on the way would show.
  record.Big = 1LL << 40;
  record.Small = -5;
  // This is 2^32 - 1, whose 32 bits read as a signed number are -1. That is the form expected in
  // the text, and reading it has to give 4294967295 again.
  record.Unsigned = 4294967295u;
  record.When = 45322.25;
  record.Name = "\xE4\xB8\xAD\"x";
  const auto written = push::ParseJsonLenient(record.AsJson());
  EXPECT_EQ(*written, (Json{{"Big", 1LL << 40}, {"Small", -5}, {"Unsigned", -1}, {"When", 45322.25},
                            {"Name", "\xE4\xB8\xAD\"x"}}));
  // Non-ASCII text is written as it is, not escaped.
  EXPECT_NE(record.AsJson().find("\xE4\xB8\xAD"), std::string::npos);

  TSample copy;
  copy.FromJson(&*written);
  EXPECT_EQ(copy.Big, 1LL << 40);
  EXPECT_EQ(copy.Small, -5);
  EXPECT_EQ(copy.Unsigned, 4294967295u);
  EXPECT_EQ(copy.When, 45322.25);
  EXPECT_EQ(copy.Name, record.Name);
}

TEST(JsonRecord, LenientReading) {
  TSample record;
  // Starts from values other than the defaults, so that a member left alone can be told from one
  // reset to 0.
  record.Big = record.Small = 7;
  record.Name = "kept";
  // "{}" changes nothing.
  const Json empty = Json::object();
  record.FromJson(&empty);
  EXPECT_EQ(record.Big, 7);
  EXPECT_EQ(record.Name, "kept");
  record.FromJson(nullptr);
  EXPECT_EQ(record.Small, 7);

  // Wrong types: numbers read 0, texts read the member's JSON text; missing
  // members read 0 or empty.
  const Json odd = {{"Big", "123"}, {"Small", 12.9}, {"Name", 5}, {"When", true}};
  // Unlike "{}", an object with members also resets the properties it does not mention. The number
  // 12.9 loses its fraction and gives 12, while true does not count as a number and gives 0.
  record.FromJson(&odd);
  EXPECT_EQ(record.Big, 0);
  EXPECT_EQ(record.Small, 12);
  EXPECT_EQ(record.Name, "5");
  EXPECT_EQ(record.When, 0);
  EXPECT_EQ(record.Unsigned, 0u);
  const Json nested = {{"Name", {{"a", "b"}}}};
  record.FromJson(&nested);
  EXPECT_EQ(record.Name, R"({"a":"b"})");
}

TEST(JsonRecord, AFailingPropertyWritesZeroAndTheRestGoesOn) {
  TSample record;
  // Infinity has no JSON form, so it serves as the value that cannot be written. Name is published
  // after When, so finding it shows that the writing went on.
  record.When = std::numeric_limits<double>::infinity();
  record.Name = "after";
  const auto written = push::ParseJsonLenient(record.AsJson());
  EXPECT_EQ((*written)["When"], 0);
  EXPECT_EQ((*written)["Name"], "after");
}

TEST(JsonRecord, SuperObjectKeepsUnknownMembers) {
  // X is no property of the sample record, so it can survive only in the object kept beside the
  // members.
  auto record = push::CreateRecord<TSample>(Json{{"Name", "a"}, {"X", {{"deep", 1}}}});
  EXPECT_EQ(record->Name, "a");
  record->Name = "b";
  // Merges the current members into the kept object: Name was changed only in the member, yet
  // shows up here as "b".
  const Json& merged = record->GetSuperObject();
  EXPECT_EQ(merged["X"], (Json{{"deep", 1}}));
  EXPECT_EQ(merged["Name"], "b");
  // SetSuperObject merges and reads.
  record->SetSuperObject(Json{{"Small", 3}, {"Y", 2}});
  // The new object was merged into the kept one, not put in its place, so Y arrives while X from
  // the creation stays.
  EXPECT_EQ(record->Small, 3);
  EXPECT_EQ(record->GetSuperObject()["Y"], 2);
  EXPECT_EQ(record->GetSuperObject()["X"], (Json{{"deep", 1}}));

  int saves = 0;
  push::TSerializeObject plain;
  // Without a file of its own, the object's Save comes down to calling this handler, once for each
  // call.
  plain.DoSave = [&saves] { ++saves; };
  plain.Save();
  EXPECT_EQ(saves, 1);
}

// The path lies two folders deep and the fixture creates neither, so a save has to make them.
// Tests that start from an existing file create the folders themselves.
class JsonFileTest : public ::testing::Test {
 protected:
  const std::filesystem::path file = vltest::TempDir() / "data" / "one" / "Record.json";
};

// A plain file is read, and written as AES hex text at the next save, with
// its unknown member kept.
TEST_F(JsonFileTest, PlainFileBecomesEncryptedAndKeepsUnknownMembers) {
  std::filesystem::create_directories(file.parent_path());
  vltest::WriteFile(file, R"({"Name":"plain","Big":9,"X":"unknown"})");
  // Asking for encryption governs how the next save writes, not what can be loaded: the plain text
  // is read as it is.
  auto record = push::OpenRecord<TSample>(file, true);
  EXPECT_TRUE(record->IsEncrypt());
  EXPECT_EQ(record->Name, "plain");
  EXPECT_EQ(record->Big, 9);
  record->Name = "\xE4\xB8\xAD\xE6\x96\x87";
  record->Save();

  // The helper also expects the stored text to be nothing but upper-case hex digits, so a file
  // left in plain JSON fails here.
  const auto stored = push::ParseJsonLenient(OpenSslDecryptHexFile(file));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["X"], "unknown");
  EXPECT_EQ((*stored)["Name"], "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ((*stored)["Big"], 9);
  EXPECT_EQ(Mode(file), 0600u);

  // And it reads back.
  auto again = push::OpenRecord<TSample>(file, true);
  EXPECT_EQ(again->Name, "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(again->GetSuperObject()["X"], "unknown");
}

TEST_F(JsonFileTest, NewFoldersArePrivate) {
  auto record = push::OpenRecord<TSample>(file, true);
  record->Save();
  EXPECT_EQ(Mode(file.parent_path()), 0700u);
  // A save that creates several folders must restrict each of them, not just the innermost.
  EXPECT_EQ(Mode(file.parent_path().parent_path()), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  // Only the file itself is left: no temporary files beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(JsonFileTest, FileReadByOpenSslEncryptedText) {
  std::filesystem::create_directories(file.parent_path());
  // Covers the other direction: text encrypted by another tool with the same key has to load,
  // which a format matching only itself would not show.
  vltest::WriteFile(file, OpenSslEncryptToHex(R"({"Name":"from openssl","Small":4})"));
  auto record = push::OpenRecord<TSample>(file, true);
  EXPECT_EQ(record->Name, "from openssl");
  EXPECT_EQ(record->Small, 4);
}

TEST_F(JsonFileTest, SwitchOffWritesPlainJson) {
  // With the setting at 0, the true passed to OpenRecord is not enough to turn encryption on.
  SetQPConfig("isEncrypt", "0");
  auto record = push::OpenRecord<TSample>(file, true);
  EXPECT_FALSE(record->IsEncrypt());
  record->Name = "clear";
  record->Save();
  EXPECT_EQ(push::ParseJsonLenient(vltest::ReadFile(file)), (Json{{"Big", 0}, {"Small", 0}, {"Unsigned", 0},
                                                                   {"When", 0.0}, {"Name", "clear"}}));
  // The caller's flag counts too.
  auto unencrypted = push::OpenRecord<TSample>(file, false);
  EXPECT_FALSE(unencrypted->IsEncrypt());
}

TEST_F(JsonFileTest, RecordKeyComesFromTheSetting) {
  SetQPConfig("consumerFileKey", "site key");
  auto record = push::OpenRecord<TSample>(file, true);
  record->Name = "keyed";
  record->Save();
  // The setting has 8 characters and AES-128 needs 16 key bytes, so the rest is filled with zero
  // bytes. The explicit length keeps them in the string, which would otherwise stop at the first.
  const auto stored =
      push::ParseJsonLenient(OpenSslDecryptHexFile(file, std::string("site key\0\0\0\0\0\0\0\0", 16)));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["Name"], "keyed");
}

TEST_F(JsonFileTest, FilesThatLoadAsNothing) {
  std::filesystem::create_directories(file.parent_path());
  // Nothing at all, only blanks, broken JSON, properly encrypted text that is no JSON, and an
  // array where an object is needed. None of them is an error: the load gives no value and the
  // record starts from its defaults.
  const std::string texts[] = {"", " \r\n\t ", "{not json", OpenSslEncryptToHex("not json either"),
                               R"([{"an array":1}])"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    vltest::WriteFile(file, text);
    EXPECT_FALSE(push::LoadJsonFile(file).has_value());
    auto record = push::OpenRecord<TSample>(file, true);
    EXPECT_EQ(record->Name, "");
    EXPECT_EQ(record->GetSuperObject().size(), 5u);  // only its own properties
  }
  EXPECT_FALSE(push::LoadJsonFile(vltest::TempDir() / "missing.json").has_value());
}

TEST_F(JsonFileTest, BadHexTextRaises) {
  std::filesystem::create_directories(file.parent_path());
  // The first text has characters that are not hex digits. The second is valid hex but only 3
  // bytes, less than one 16-byte AES block. Both raise, so a caller can tell a damaged file from
  // one that is empty.
  for (const std::string text : {"not hex at all", "ABCDEF"}) {
    vltest::WriteFile(file, text);
    EXPECT_THROW(push::LoadJsonFile(file), aes::Error) << text;
    EXPECT_THROW(push::OpenRecord<TSample>(file, true), aes::Error) << text;
  }
}

TEST_F(JsonFileTest, WriteErrorsRaise) {
  vltest::WriteFile(vltest::TempDir() / "data", "a file where a folder should be");
  // Opening succeeds, since a file that is not there loads as nothing. Only Save needs the folder,
  // and it must report that it cannot be made.
  auto record = push::OpenRecord<TSample>(file, true);
  EXPECT_THROW(record->Save(), std::runtime_error);
  // No file name: nothing to do.
  TSample nameless;
  EXPECT_NO_THROW(nameless.Save());
}

}  // namespace

// Rendering records as JSON, field filters and validators, the remaining
// stored forms and readers, and records as values.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "BigTableTestUtil.h"
#include "base/BigTableLib/SynBigTableRecord.h"
#include "support/TestSupport.h"

using namespace bigtable;
using bttest::Hex;

namespace {

// One field of `type`; its JSON for the stored form `sbf`.
std::string JsonOf(TSynTableFieldType type, const std::function<TSBFString(TSynTableFieldProperties&)>& sbf) {
  TSynTable t("t");
  auto* f = t.AddField("F", type);
  std::string w;
  // GetJSON is given the field's stored bytes alone, without a record around them.
  f->GetJSON(sbf(*f), w);
  return w;
}

// Changes ASCII letters only. Other bytes, including those of multi-byte UTF-8 characters, stay as
// they are, and the length does not change.
class UpperCase : public TSynFilter {
 public:
  void Process(int, std::string& value) override {
    for (char& c : value)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
};

// Without a message of its own, this rule reports failure with an empty errorMsg; the table then
// builds the text from DisplayName, as in "NotEmpty" rule failed.
class NotEmpty : public TSynValidate {
 public:
  explicit NotEmpty(std::string message = {}) : message_(std::move(message)) {}
  bool Process(int, const std::string& value, std::string& errorMsg) override {
    if (!value.empty()) return true;
    errorMsg = message_;
    return false;
  }
  std::string DisplayName() const override { return "NotEmpty"; }

 private:
  std::string message_;
};

// Derives from the common base alone, so that AddFilterOrValidate has an object to refuse.
class Neither : public TSynFilterOrValidate {};

}  // namespace

// Currency is a 64-bit integer in units of 1/10000: 12345678 gives 1234.5678, -5000 gives -0.5 and
// 30000 gives 3, without trailing zeros. Infinity becomes null because JSON has no number for it.
// A null blob pointer counts as empty even with length 5, and an external blob writes nothing at
// all.
TEST(SynTableJson, FieldValuesAsJson) {
  using F = TSynTableFieldProperties;
  struct Case {
    const char* name;
    TSynTableFieldType type;
    std::function<TSBFString(F&)> sbf;
    const char* json;
  } cases[] = {
      {"true", tftBoolean, [](F& f) { return f.SBF(true); }, "true"},
      {"false", tftBoolean, [](F& f) { return f.SBF(false); }, "false"},
      {"int32", tftInt32, [](F& f) { return f.SBF32(-5); }, "-5"},
      {"uint24", tftUInt24, [](F& f) { return f.SBF(int64_t{16777215}); }, "16777215"},
      {"int64", tftInt64, [](F& f) { return f.SBF(int64_t{4294967304}); }, "4294967304"},
      {"varint64", tftVarInt64, [](F& f) { return f.SBF(int64_t{-9000000000}); }, "-9000000000"},
      {"currency", tftCurrency, [](F& f) { return f.SBFCurr(12345678); }, "1234.5678"},
      {"currency below one", tftCurrency, [](F& f) { return f.SBFCurr(-5000); }, "-0.5"},
      {"currency whole", tftCurrency, [](F& f) { return f.SBFCurr(30000); }, "3"},
      {"double", tftDouble, [](F& f) { return f.SBFFloat(0.1); }, "0.1"},
      {"double large", tftDouble, [](F& f) { return f.SBFFloat(-1.5e300); }, "-1.5e+300"},
      {"double infinite", tftDouble, [](F& f) { return f.SBFFloat(INFINITY); }, "null"},
      {"utf8 escaped", tftUTF8, [](F& f) { return f.SBF("a\"b\\c\nd\x01"); }, R"("a\"b\\c\nd\u0001")"},
      {"utf8 kept", tftUTF8, [](F& f) { return f.SBF("中文"); }, "\"中文\""},
      {"win-1252 as utf8", tftWinAnsi, [](F& f) { return f.SBF("café €"); }, "\"café €\""},
      {"blob", tftBlobInternal, [](F& f) { return f.SBF(std::string("\0\xFF" "A", 3).data(), 3); },
       "\"X'00FF41'\""},
      {"empty blob", tftBlobInternal, [](F& f) { return f.SBF(nullptr, 5); }, "\"X''\""},
      {"outside blob", tftBlobExternal, [](F&) { return TSBFString(); }, ""},
  };
  // JsonOf builds a new table for every case, so no field or value carries over to the next one.
  for (auto& c : cases) EXPECT_EQ(JsonOf(c.type, c.sbf), c.json) << c.name;
}

TEST(SynTableJson, NumbersIgnoreTheLocale) {
  TSynTable t("t");
  auto* d = t.AddField("D", tftDouble);
  auto* c = t.AddField("C", tftCurrency);
  // A comma locale (when the machine has one) changes nothing.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // setlocale returns null and changes nothing when the locale is not installed. The checks below
  // then still run, but under the previous locale.
  const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  // A conversion that followed a comma locale would stop at the point and read 3.
  EXPECT_EQ(d->GetValue(d->SBFFromRawUTF8("3.25")), "3.25");
  EXPECT_EQ(d->GetValue(d->SBFFloat(0.1)), "0.1");  // the shortest text that reads back
  EXPECT_EQ(c->GetValue(c->SBFFromRawUTF8(" 12.5")), "12.5");
  EXPECT_EQ(d->GetValue(d->SBFVar(TVarValue(2.5))), "2.5");
  EXPECT_EQ(c->GetValue(c->SBFVar(TVarValue(0.25))), "0.25");
  // The locale belongs to the whole process, so it must be put back for later tests. previous is a
  // copy because a later setlocale call may overwrite the text returned earlier.
  std::setlocale(LC_ALL, previous.c_str());
  // Notes in the test report whether the comma locale was really in force, since a pass without it
  // proves less.
  RecordProperty("comma locale", comma ? "yes" : "no");
}

TEST(SynTableJson, WritersForRecords) {
  const auto db = vltest::TempDir() / "json.db";
  TSynBigTableRecord t(db, "people");
  t.AddField("Name", tftUTF8);
  t.AddField("Age", tftInt32);
  t.AddFieldUpdate();
  TSynTable* layout = t.Table();
  const int name = layout->GetFieldIndexFromName("Name");
  const int age = layout->GetFieldIndexFromName("Age");
  // The records get the IDs 1, 2 and 3 in this order, which the expected texts and the ID
  // conditions below count on.
  for (auto [n, a] : {std::pair<const char*, int64_t>{"Ann", 30}, {"Bob", 25}, {"Cy", 30}}) {
    TSynTableData r = t.VariantVoid();
    r.SetFieldValue("Name", std::string(n));
    r.SetFieldValue("Age", a);
    ASSERT_NE(t.VariantAdd(r), 0u);
  }
  // No writer is made when there would be nothing to write, neither ID nor field, or when a field
  // index is unknown, even if the ID is wanted.
  EXPECT_EQ(layout->CreateJSONWriter(true, false, {}), nullptr);
  EXPECT_EQ(layout->CreateJSONWriter(true, false, {99}), nullptr);
  // A condition names its field by index + 1, because 0 means the ID; plain indexes are used in
  // the list of output fields. Conditions are joined by "and", so ID 1 together with ID 2 finds
  // nothing. The form that is not expanded lists the column names first and then the values row by
  // row, in the order the fields were asked for.
  struct Case {
    const char* name;
    bool expand, withID;
    std::vector<int> fields;
    std::vector<TSynTableWhere> where;
    std::string json;
  } cases[] = {
      {"expanded, all", true, true, {name, age}, {},
       R"([{"ID":1,"Name":"Ann","Age":30},{"ID":2,"Name":"Bob","Age":25},{"ID":3,"Name":"Cy","Age":30}])"},
      {"not expanded, by field", false, false, {age, name}, {{age + 1, "30"}},
       R"({"fieldCount":2,"values":["Age","Name",30,"Ann",30,"Cy"],"rowCount":2})"},
      {"by ID", true, true, {name}, {{0, "2"}}, R"([{"ID":2,"Name":"Bob"}])"},
      {"only the ID, none found", false, true, {}, {{name + 1, "Zed"}},
       R"({"fieldCount":1,"values":["ID"],"rowCount":0})"},
      {"two conditions: nothing", true, true, {name}, {{0, "1"}, {0, "2"}}, "[]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = layout->CreateJSONWriter(c.expand, c.withID, c.fields);
    ASSERT_NE(w, nullptr);
    // IterateJSONValues returns the callback that tests the conditions and fills the writer, so w
    // must outlive the walk. ioID fixes the order of the rows.
    t.GetIterating(layout->IterateJSONValues(*w, c.where), ioID);
    // Text is asked for only after the walk, when the row count and the closing brackets can be
    // right.
    EXPECT_EQ(w->Text(), c.json);
  }
}

TEST(SynTableJson, FiltersAndValidators) {
  TSynTable t("t");
  auto* name = t.AddField("Name", tftUTF8);
  auto* code = t.AddField("Code", tftInt32);
  EXPECT_NE(name->AddFilterOrValidate(std::make_unique<UpperCase>()), nullptr);
  EXPECT_NE(name->AddFilterOrValidate(std::make_unique<NotEmpty>()), nullptr);
  EXPECT_NE(code->AddFilterOrValidate(std::make_unique<NotEmpty>("code missing")), nullptr);
  // A refused object yields null and joins neither list, which is why both counts below are still
  // 1.
  EXPECT_EQ(name->AddFilterOrValidate(std::make_unique<Neither>()), nullptr);
  EXPECT_EQ(name->AddFilterOrValidate(nullptr), nullptr);
  EXPECT_EQ(name->Filters.size(), 1u);
  EXPECT_EQ(name->Validates.size(), 1u);

  TSynTableData r = t.Data(7);
  EXPECT_EQ(r.VID, 7u);
  // -1 checks all fields. Name is empty in a new record and its rule has no message, so the built
  // text appears and not "code missing".
  EXPECT_EQ(r.ValidateSBFValue(-1), "\"NotEmpty\" rule failed");  // the first failing field decides
  r.SetFieldValue("Name", std::string("mixed Case"));
  r.FilterSBFValue();
  EXPECT_EQ(std::get<std::string>(r.GetFieldValue("Name")), "MIXED CASE");
  EXPECT_EQ(r.ValidateSBFValue(-1), "");  // Code 0 is text "0": not empty
  // A value the filters leave alone keeps the record's bytes.
  const std::string before = r.VValue;
  // The name is already in capitals, so filtering again finds nothing to change.
  t.Filter(r.VValue);
  EXPECT_EQ(r.VValue, before);

  // In a record table, filters are for the caller; a failing validator
  // refuses the record.
  const auto db = vltest::TempDir() / "filters.db";
  TSynBigTableRecord table(db, "t");
  table.AddField("Name", tftUTF8);
  table.AddFieldUpdate();
  table.Table()->GetFieldFromName("Name")->AddFilterOrValidate(std::make_unique<NotEmpty>("name needed"));
  TSynTableData rec = table.VariantVoid();
  EXPECT_EQ(rec.ValidateSBFValue(-1), "name needed");
  // The default record has an empty name. The refused add returns 0 and uses up no ID: the next
  // one still gets 1.
  EXPECT_EQ(table.VariantAdd(rec), 0u);
  rec.SetFieldValue("name", std::string("x"));  // names fold ASCII case
  EXPECT_EQ(table.VariantAdd(rec), 1u);
}

TEST(SynTableJson, RecordReadersAndValues) {
  TSynTable t("t");
  auto* flag = t.AddField("Flag", tftBoolean);
  auto* price = t.AddField("Price", tftCurrency);
  auto* ratio = t.AddField("Ratio", tftDouble);
  auto* count = t.AddField("Count", tftVarUInt32);
  auto* blob = t.AddField("Blob", tftBlobInternal);
  TSynTableData r = t.Data(3);
  r.SetFieldSBFValue(flag, flag->SBF(true));
  r.SetFieldSBFValue(price, price->SBFCurr(25000));
  r.SetFieldSBFValue(ratio, ratio->SBFFloat(0.75));
  r.SetFieldSBFValue(count, count->SBF(int64_t{300}));
  r.SetFieldSBFValue(blob, blob->SBF("\1\2", 2));
  // Every reader must cope with every type here. A currency counts in 1/10000, so true reads as
  // 10000 and the count 300 as 3000000. GetDouble does not scale a currency back: the stored 25000
  // comes out as 2.5e4, not 2.5.
  struct Case {
    const TSynTableFieldProperties* f;
    bool boolean;
    int64_t currency;
    double dbl;
  } cases[] = {
      {flag, true, 10000, 1.0},
      {price, true, 25000, 2.5e4},  // not a double: its 64-bit integer
      {ratio, false, 0, 0.75},      // GetInteger of a double is 0
      {count, true, 3000000, 300.0},  // 300 = 0x12C: its low byte is not 0
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.f->GetBoolean(r.VValue), c.boolean) << c.f->Name;
    EXPECT_EQ(c.f->GetCurrency(r.VValue), c.currency) << c.f->Name;
    EXPECT_EQ(c.f->GetDouble(r.VValue), c.dbl) << c.f->Name;
  }
  EXPECT_EQ(blob->GetRawUTF8(r.VValue), std::string("\1\2", 2));
  // An empty record is too short to hold the field, and the reader answers false.
  EXPECT_FALSE(flag->GetBoolean(""));
  // The stored forms of the wrong type are empty.
  EXPECT_EQ(flag->SBFCurr(1), "");
  EXPECT_EQ(flag->SBFFloat(1), "");
  EXPECT_EQ(flag->SBF("x", 1), "");
  // A record from bytes: only its own length is kept.
  TSynTableData copy = t.Data(9, r.VValue + "trailing");
  // The bytes after the last field are dropped, so a caller may pass a longer buffer that merely
  // starts with the record.
  EXPECT_EQ(copy.VValue, r.VValue);
  // The names rowid and ID lead to VID and not to a stored field; writing ID therefore changes the
  // number and leaves the record's bytes alone.
  EXPECT_EQ(std::get<int64_t>(copy.GetFieldValue("rowid")), 9);
  copy.SetFieldValue("ID", int64_t{11});
  EXPECT_EQ(copy.VID, 11u);
  EXPECT_THROW(copy.GetFieldValue("Missing"), ESynException);
  // A value without a table has no layout to work with, so both calls throw instead of doing
  // nothing.
  TSynTableData none;
  EXPECT_THROW(none.FilterSBFValue(), ESynException);
  EXPECT_THROW(none.ValidateSBFValue(-1), ESynException);
}

TEST(SynBigTableRecord, RecordsAsValues) {
  const auto db = vltest::TempDir() / "values.db";
  {
    TSynBigTableRecord t(db, "t");
    t.AddField("Name", tftUTF8);
    t.AddFieldUpdate();
    TSynTableData v = t.VariantVoid();
    EXPECT_EQ(v.VID, 0u);
    EXPECT_EQ(v.VValue, t.Table()->DefaultRecordData());
    v.SetFieldValue("Name", std::string("first"));
    EXPECT_EQ(t.VariantAdd(v), 1u);
    TSynTableData got = t.VariantGet(1);
    EXPECT_EQ(got.VID, 1u);
    got.SetFieldValue("Name", std::string("changed"));
    // The target is taken from the value's own VID, which VariantGet filled in.
    EXPECT_TRUE(t.VariantUpdate(got));
    // A missing record is reported by VID 0, the number that an unsaved value also carries.
    EXPECT_EQ(t.VariantGet(9).VID, 0u);
    TSynTableData stray = got;
    stray.VID = 9;
    // An update never turns into an add: with the unknown ID 9 it returns false.
    EXPECT_FALSE(t.VariantUpdate(stray));
  }
  {
    // No field is added here; the layout, with Name in it, comes from the file.
    TSynBigTableRecord back(db, "t", TFileOpenMode::ReadOnly);
    EXPECT_EQ(std::get<std::string>(back.VariantGet(1).GetFieldValue("Name")), "changed");
  }
  // Clear empties the layout and the file.
  TSynBigTableRecord t(db, "t");
  t.Clear();
  EXPECT_EQ(t.Table()->FieldCount(), 0);
  // The table name survives Clear, though fields and records are gone.
  EXPECT_EQ(t.TableName(), "t");
  EXPECT_EQ(t.GetCount(), 0);
  EXPECT_EQ(std::filesystem::file_size(db), 0u);
}

/*
 * Tests the layout of a TSynTable and the packed records that follow from it. Most tests start
 * from one message-like layout, add or look up fields, and compare offsets, lengths or stored
 * bytes; others set type and size by hand on a single field object and need no table. Stored forms
 * made by the SBF calls are what UpdateFieldData puts into a record and what the readers and
 * SortCompare take back. The layout is also sent through its stream form, where damaged input must
 * throw.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "BigTableTestUtil.h"
#include "base/BigTableLib/SynTable.h"

using namespace bigtable;
using bttest::ToHex;

namespace {

// MsgID (indexed Int64), then A and B (Int32), then eleven texts.
std::unique_ptr<TSynTable> MessageLikeLayout() {
  auto t = std::make_unique<TSynTable>("message");
  EXPECT_NE(t->AddField("MsgID", tftInt64, tfoIndex), nullptr);
  EXPECT_NE(t->AddField("A", tftInt32), nullptr);
  EXPECT_NE(t->AddField("B", tftInt32), nullptr);
  for (int i = 0; i < 11; ++i) EXPECT_NE(t->AddField("T" + std::to_string(i), tftUTF8), nullptr);
  return t;
}

}  // namespace

TEST(SynTable, PlacesFieldsAndBuildsTheDefaultRecord) {
  auto t = MessageLikeLayout();
  // The indexed field comes first. B lies before A although it was added later: a new 4-byte field
  // goes in front of those already there.
  EXPECT_EQ(t->GetFieldFromName("MsgID")->Offset, 0);
  EXPECT_EQ(t->GetFieldFromName("B")->Offset, 8);
  EXPECT_EQ(t->GetFieldFromName("A")->Offset, 12);
  EXPECT_EQ(t->GetFieldFromName("T0")->FieldNumber, 3);
  EXPECT_EQ(t->GetFieldFromName("T10")->FieldNumber, 13);
  // 8 + 4 + 4 bytes of fixed fields and one 0 byte for each of the eleven empty texts make 27.
  EXPECT_EQ(t->DefaultRecordLength(), 27);
  EXPECT_EQ(t->DefaultRecordData(), std::string(16, '\0') + std::string(11, '\0'));

  // Fixed fields that are neither indexed nor 4-byte multiples go before
  // the first text; indexed texts go before the other texts.
  auto* flag = t->AddField("Flag", tftBoolean);
  // Flag takes number 3 and the offset 16 behind the fixed fields, so the texts move up by one.
  // Field numbers are therefore valid only until the next AddField.
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->FieldNumber, 3);
  EXPECT_EQ(flag->Offset, 16);
  auto* key = t->AddField("Key", tftUTF8, tfoUnique);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->FieldNumber, 4);
  // Asking for tfoUnique alone also sets tfoIndex.
  EXPECT_EQ(key->Options, tfoIndex | tfoUnique);
}

// "MsgId" clashes with MsgID because names ignore case, and rowid and ID are reserved. The rest
// start with a digit, hold a character that is not allowed, or are empty.
TEST(SynTable, RefusesBadFieldNames) {
  auto t = MessageLikeLayout();
  for (const char* name : {"MsgId", "rowid", "ID", "1abc", "a-b", ""})
    EXPECT_EQ(t->AddField(name, tftInt32), nullptr) << name;
  EXPECT_EQ(t->AddField("Unknown", tftUnknown), nullptr);
  // The refused fields left no trace: 3 fixed fields and 11 texts.
  EXPECT_EQ(t->FieldCount(), 14);
  EXPECT_THROW(TSynTable("9table"), ESynException);
}

TEST(SynTable, LocatesUpdatesAndComparesValues) {
  auto t = MessageLikeLayout();
  auto* text = t->GetFieldFromName("T2");
  std::string rec;
  t->UpdateFieldData(t->DefaultRecordData(), text->FieldNumber, rec, text->SBF(std::string(200, 'x')));
  // The length 200 does not fit in the 7 bits of one varint byte, so it takes two: 2 + 200 = 202.
  // These replace the single 0 byte, so the record grows by 201.
  EXPECT_EQ(t->GetData(rec, *text).size(), 202u);
  EXPECT_EQ(t->DataLength(rec), 27 + 201);
  EXPECT_EQ(text->GetRawUTF8(rec), std::string(200, 'x'));
  // An empty new value stores the field's default (one 0 byte for a text).
  std::string back;
  t->UpdateFieldData(rec, text->FieldNumber, back, "");
  EXPECT_EQ(back, t->DefaultRecordData());
  // A record too short for its fields reads as empty, never past its end.
  EXPECT_EQ(text->GetRawUTF8(rec.substr(0, 20)), "");
  EXPECT_EQ(t->GetFieldFromName("MsgID")->GetInt64(rec.substr(0, 4)), 0);

  // A field object works without a table once its type and size are set. In these tests texts use
  // the size -2, varints -1 and fixed types their byte count.
  TSynTableFieldProperties s;
  s.FieldType = tftUTF8;
  s.FieldSize = -2;
  EXPECT_LT(s.SortCompare(s.SBF("ab"), s.SBF("abc")), 0);
  EXPECT_NE(s.SortCompare(s.SBF("AB"), s.SBF("ab")), 0);
  s.Options = tfoCaseInsensitive;
  EXPECT_EQ(s.SortCompare(s.SBF("AB"), s.SBF("ab")), 0);
  // Holds only because case is ignored: as plain bytes, "a" (0x61) would come after "B" (0x42).
  EXPECT_LT(s.SortCompare(s.SBF("a"), s.SBF("B")), 0);

  TSynTableFieldProperties n;
  n.FieldType = tftInt64;
  n.FieldSize = 8;
  EXPECT_LT(n.SortCompare(n.SBF(int64_t{-5}), n.SBF(int64_t{3})), 0);
  n.FieldType = tftVarUInt64;
  n.FieldSize = -1;
  // The bits of -1 read as 2^64 - 1, which is more than 3.
  EXPECT_GT(n.SortCompare(n.SBF(int64_t{-1}), n.SBF(int64_t{3})), 0);  // unsigned
}

TEST(SynTable, ConvertsTextsToStoredForms) {
  TSynTableFieldProperties b;
  b.FieldType = tftBoolean;
  b.FieldSize = 1;
  struct Case {
    const char* text;
    char stored;
  } cases[] = {{"TRUE", 1}, {"1", 1}, {"7", 1}, {"yes", 0}, {"0", 0}, {"true", 1}};
  // Besides the word true in either case, a text counts as true when it is a number other than 0;
  // "yes" is neither.
  for (auto c : cases) EXPECT_EQ(b.SBFFromRawUTF8(c.text), std::string(1, c.stored)) << c.text;

  TSynTableFieldProperties i;
  i.FieldType = tftInt32;
  i.FieldSize = 4;
  // Reading stops at the first character that is no digit, and -2 is stored with its low byte
  // first.
  EXPECT_EQ(ToHex(i.SBFFromRawUTF8("-2x")), "FE FF FF FF");
  EXPECT_EQ(i.GetValue(i.SBF32(-2)), "-2");
  i.FieldType = tftVarUInt32;
  i.FieldSize = -1;
  EXPECT_EQ(i.SBF32(-1), "");  // a negative value has no unsigned form
  // 300 is 2 * 128 + 44: the low 7 bits, 0x2C, get the continuation bit and become AC, then 02
  // follows.
  EXPECT_EQ(ToHex(i.SBF32(300)), "AC 02");

  TSynTableFieldProperties c;
  c.FieldType = tftCurrency;
  c.FieldSize = 8;
  EXPECT_EQ(c.GetValue(c.SBFFromRawUTF8("12.5")), "12.5");
  EXPECT_EQ(c.GetValue(c.SBFFromRawUTF8("-0.25")), "-0.25");

  TSynTableFieldProperties w;
  w.FieldType = tftWinAnsi;
  w.FieldSize = -2;
  std::string euro = "\xE2\x82\xAC caf\xC3\xA9";  // "€ café"
  // The stored length counts Windows-1252 bytes, not UTF-8 ones: the 9 bytes of input become 6,
  // with 80 for the euro sign and E9 for the accented letter.
  EXPECT_EQ(ToHex(w.SBF(euro)), "06 80 20 63 61 66 E9");
  EXPECT_EQ(w.GetValue(w.SBF(euro)), euro);
}

// A double given for an integer field (a JSON number of a query) is cut to
// its whole part; one beyond the 64-bit range, or not a number, counts as 0.
TEST(SynTable, DoublesForIntegerFieldsStayInRange) {
  TSynTableFieldProperties i;
  i.FieldType = tftInt64;
  i.FieldSize = 8;
  struct Case {
    double value;
    const char* stored;
  } cases[] = {{42.9, "42"},          {-7.5, "-7"},  {9.1e18, "9100000000000000000"},
               {1e300, "0"},          {-1e300, "0"}, {9.3e18, "0"},
               {INFINITY, "0"},       {-INFINITY, "0"}, {NAN, "0"}};
  // The limit is 2^63, about 9.22e18: 9.1e18 still fits, while 9.3e18 is beyond it and gives 0.
  for (const auto& c : cases) EXPECT_EQ(i.GetValue(i.SBFVar(TVarValue(c.value))), c.stored) << c.value;
  TSynTableFieldProperties b;
  b.FieldType = tftBoolean;
  b.FieldSize = 1;
  // A boolean goes through the same range rule, so the huge value counts as 0 and is stored as
  // false, not true.
  EXPECT_EQ(b.SBFVar(TVarValue(1e300)), std::string(1, '\0'));
  EXPECT_EQ(b.SBFVar(TVarValue(2.0)), std::string(1, '\1'));
}

TEST(SynTable, StreamFormRoundTripsAndLimitsFields) {
  auto t = MessageLikeLayout();
  std::string bytes;
  {
    TFileBufferWriter wr(&bytes, 4096);
    t->SaveTo(wr);
    // Bytes may still wait in the writer's buffer, so the string is complete only after Flush.
    wr.Flush();
  }
  TSynTable back("x");
  TFileBufferReader rd(bytes.data(), bytes.size());
  back.LoadFrom(rd);
  EXPECT_EQ(back.TableName(), "message");
  ASSERT_EQ(back.FieldCount(), 14);
  EXPECT_EQ(back.GetFieldFromName("A")->Offset, 12);
  EXPECT_EQ(back.DefaultRecordLength(), 27);

  // Builds a stream by hand: the table name, the number of fields, then for each field its name,
  // type 5 and two zero bytes. Every name is short enough for a one-byte length.
  auto layoutWith = [](int fields) {
    std::string s = "\x01t";
    AppendVarUInt32(s, static_cast<uint32_t>(fields));
    for (int i = 0; i < fields; ++i) {
      std::string name = "f" + std::to_string(i);
      s += static_cast<char>(name.size()) + name + "\x05" + std::string(2, '\0');
    }
    return s;
  };
  std::string ok = layoutWith(63), tooMany = layoutWith(64);
  TFileBufferReader r63(ok.data(), ok.size());
  back.LoadFrom(r63);
  // Loading replaces the old layout: 63 fields and not 14 + 63. 63 is also the highest count
  // accepted; one more throws.
  EXPECT_EQ(back.FieldCount(), 63);
  TFileBufferReader r64(tooMany.data(), tooMany.size());
  EXPECT_THROW(back.LoadFrom(r64), ESynException);
  // An index on a field that is not indexed, or an unknown type, is damage.
  for (const char* hex : {"01 74 01 01 61 05 00 01 01 01 00 00 00 00",  // index, no tfoIndex
                          "01 74 01 01 61 11 00 00",                     // type 17
                          "01 74 01 01 61 00 00 00",                     // type 0
                          "01 74 01 01 31 05 00 00"}) {                  // name "1"
    std::string s = bttest::Hex(hex);
    TFileBufferReader r(s.data(), s.size());
    EXPECT_THROW(back.LoadFrom(r), ESynException) << hex;
  }
}

TEST(SynTable, RecordValueReadsAndWritesFields) {
  auto t = MessageLikeLayout();
  TSynTableData d;
  EXPECT_THROW(d.SetFieldValue("A", int64_t{1}), ESynException);
  try {
    d.GetFieldValue("A");
  } catch (const ESynException& e) {
    EXPECT_STREQ(e.what(), "TSynTableData non initialized");
  }
  d.Init(t.get(), 7);
  d.SetFieldValue("msgid", int64_t{42});
  d.SetFieldValue("T3", std::string("hello"));
  // Set after the text on purpose: A lies in the fixed part, so the longer T3 must not disturb it,
  // nor A the text.
  d.SetFieldValue("A", int64_t{-3});
  EXPECT_EQ(std::get<int64_t>(d.GetFieldValue("MsgID")), 42);
  EXPECT_EQ(std::get<std::string>(d.GetFieldValue("T3")), "hello");
  EXPECT_EQ(std::get<int64_t>(d.GetFieldValue("A")), -3);
  EXPECT_EQ(std::get<int64_t>(d.GetFieldValue("RowID")), 7);
  // "hello" is stored as a length byte and 5 characters in place of one 0 byte, so the record
  // grows by 5.
  EXPECT_EQ(d.VValue.size(), 27u + 5);
  try {
    d.GetFieldValue("Nope");
    FAIL();
  } catch (const ESynException& e) {
    EXPECT_STREQ(e.what(), "Unknown Nope property");
  }
}

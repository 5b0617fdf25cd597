/*
 * Checks the message table from its stored bytes up to searching, paging and the conversion of
 * older files. Tests fill a table through the insert or update, set and commit cycle, then find
 * records and step through them with a cursor. A successful find sets both the current record and
 * the order in which stepping continues. Tests that look at stored state close the table first and
 * then read the raw file or open it again read-only.
 */
#include <gtest/gtest.h>

#include "BigTableTestUtil.h"
#include "base/BigTableLib/MsgTable.h"
#include "support/TestSupport.h"

using namespace bigtable;
using bttest::DbPath;
using bttest::Hex;
using bttest::ToHex;

namespace {

// Adds one message. The setters work on the record opened by Insert, and nothing is stored until
// Commit. In a new table the record IDs count up from 1 in the order of these calls.
void AddMessage(TMsgTable& t, int64_t msgId, const std::string& biz, const std::string& text,
                const std::string& contentType = "1") {
  t.Insert();
  t.SetMsgID(msgId);
  t.SetBizType(biz);
  t.SetMessageText(text);
  t.SetContentType(contentType);
  t.Commit();
}

// Collects record IDs from the current record to the end, so a successful find must come first. It
// leaves the cursor at the end.
std::vector<uint32_t> Walk(TMsgTable& t) {
  std::vector<uint32_t> ids;
  for (; !t.Eof(); t.Next()) ids.push_back(t.OID());
  return ids;
}

using V = std::vector<uint32_t>;

}  // namespace

TEST(MsgTable, OneMessageIsThe243ByteFile) {
  {
    TMsgTable t(DbPath());
    t.Insert();
    t.SetMsgID(42);
    t.Commit();
    t.SaveFile();
  }
  std::string f = vltest::ReadFile(DbPath());
  // Stops the test here on a wrong size, since the parts below are cut at fixed positions.
  ASSERT_EQ(f.size(), 243u);
  // The record is 27 bytes: 42 in eight bytes, then zeros for two four-byte status values and
  // eleven empty texts of one length byte each.
  EXPECT_EQ(ToHex(f.substr(0, 27)), ToHex(Hex("2A 00 00 00 00 00 00 00") + std::string(19, '\0')));
  // The byte 0E after the table name is the field count, 14: MsgID, the two status fields and the
  // eleven texts added in the loop. Each name has its length in front.
  std::string layout = Hex("01 00 00 07") + "message" + Hex("0E 05") + "MsgID" +
                       Hex("06 01 01 01 01 00 00 00 00 0C") + "CancelStatus" + Hex("05 00 00 0B") +
                       "LocalStatus" + Hex("05 00 00");
  for (const char* text : {"ImageFile", "LocalFiles", "BizType", "Message", "Ext1", "Top",
                           "ContentType", "NotifyStyle", "IsPublic", "SendTime", "ExpireTime"})
    layout += std::string(1, static_cast<char>(strlen(text))) + text + Hex("0D 00 00");
  // In the tail, 1B is the record's length of 27, and D8 is 216, the size of everything after the
  // record (243 - 27).
  std::string tail = Hex("01 | 01 03 04 00 00 00 01 00 00 00 | 00 00 00 00 | 01 04 1B | D8 00 00 00 | 01 00 A5 A5");
  EXPECT_EQ(ToHex(f.substr(27)), ToHex(layout + tail));
}

TEST(MsgTable, FindsByMessageIdInAnyLetterCase) {
  TMsgTable t(DbPath());
  AddMessage(t, 41, "a", "first");
  AddMessage(t, 42, "b", "second");
  EXPECT_EQ(t.OID(), 0u);  // Commit does not note the new ID
  EXPECT_EQ(t.Count(), 2);
  for (const char* name : {"MsgID", "MsgId", "msgid"}) {
    ASSERT_TRUE(t.FindKey(name, int64_t{42})) << name;
    EXPECT_EQ(t.OID(), 2u);
    EXPECT_EQ(t.MessageText(), "second");
  }
  EXPECT_FALSE(t.FindKey("MsgID", int64_t{7}));
  // With a single key an unknown field simply finds nothing; the form with several keys can raise
  // an error instead.
  EXPECT_FALSE(t.FindKey("NoSuchField", int64_t{42}));
  ASSERT_TRUE(t.FindKey("BizType", std::string("a")));
  EXPECT_EQ(t.MsgID(), 41);
  // A receipt rewrites the stored message.
  t.SaveFile();
  ASSERT_TRUE(t.FindKey("MsgId", int64_t{41}));
  // Update edits the current record, so it relies on the find just before it. The save above makes
  // this a change to a message already in the file.
  t.Update();
  t.SetMessageText("first, read");
  t.SetTop("false");
  t.Commit();
  ASSERT_TRUE(t.FindKey("MsgId", int64_t{41}));
  // The message keeps its record ID although its content was stored anew.
  EXPECT_EQ(t.OID(), 1u);
  EXPECT_EQ(t.MessageText(), "first, read");
  EXPECT_EQ(t.Top(), "false");
}

TEST(MsgTable, PagesNewestFirstAndFromAnOffset) {
  {
    TMsgTable t(DbPath());
    AddMessage(t, 1, "a", "one");
    AddMessage(t, 2, "b", "two");
    AddMessage(t, 3, "a", "three");
    t.SaveFile();
    ASSERT_TRUE(t.FindKey("MsgID", int64_t{2}));
    t.Update();
    t.SetMessageText("TWO");
    t.Commit();
    t.SaveFile();
  }
  TMsgTable r(DbPath(), TFileOpenMode::ReadOnly);
  ASSERT_TRUE(r.FindAllAndFirst(true));
  EXPECT_EQ(r.OID(), 3u);
  std::vector<std::string> texts;
  for (; !r.Eof(); r.Next()) texts.push_back(r.MessageText());
  // The changed message stays in its place between the others: the order follows the record ID,
  // not the time of the change.
  EXPECT_EQ(texts, (std::vector<std::string>{"three", "TWO", "one"}));
  EXPECT_EQ(r.OID(), 1u);  // Next past the end leaves the record current

  // Finding by ID also switches to ascending order: after the newest-first walk above, Next now
  // goes from 2 to 3.
  ASSERT_TRUE(r.FindOID(2));
  EXPECT_EQ(r.MessageText(), "TWO");
  r.Prev();
  EXPECT_EQ(r.OID(), 1u);
  r.Prev();
  EXPECT_TRUE(r.Bof());
  ASSERT_TRUE(r.FindOID(2));
  r.Next();
  EXPECT_EQ(r.OID(), 3u);

  EXPECT_FALSE(r.FindOID(4));  // a hidden version, not a message
  EXPECT_FALSE(r.Bof());
  EXPECT_FALSE(r.Eof());
  // A failed search leaves the cursor where it was, on record 3.
  EXPECT_EQ(r.OID(), 3u);

  TMsgTable fresh(DbPath(), TFileOpenMode::ReadOnly);
  EXPECT_FALSE(fresh.FindOID(99));
  EXPECT_EQ(fresh.OID(), 0u);
  EXPECT_EQ(fresh.MessageText(), "");
  // Setting a value needs an Insert or Update first; without one it raises an error.
  EXPECT_THROW(fresh.SetMessageText("x"), ESynException);
}

TEST(MsgTable, FiltersBySeveralKeys) {
  TMsgTable t(DbPath());
  AddMessage(t, 10, "a", "m1", "3");
  AddMessage(t, 11, "b", "m2", "3");
  AddMessage(t, 12, "a", "m3", "1");
  ASSERT_TRUE(t.FindKey(TSearchKeyWords{{"BizType", {std::string("a"), std::string("b")}}}));
  // Values of one key are alternatives, and the matches come grouped in the order of the values:
  // records 1 and 3 for "a", then 2 for "b".
  EXPECT_EQ(Walk(t), (V{1, 3, 2}));
  ASSERT_TRUE(t.FindKey(TSearchKeyWords{{"BizType", {std::string("a")}},
                                        {"ContentType", {std::string("3")}}}));
  // Different keys must all match: "a" gives 1 and 3, content type 3 gives 1 and 2, which leaves
  // 1.
  EXPECT_EQ(Walk(t), (V{1}));
  // An unknown field is skipped as long as another one is known, and the missing message 99 does
  // not spoil the match for 12.
  ASSERT_TRUE(t.FindKey(TSearchKeyWords{{"BizType", {std::string("a")}},
                                        {"Unknown", {std::string("3")}},
                                        {"MsgID", {int64_t{12}, int64_t{99}}}}));
  EXPECT_EQ(Walk(t), (V{3}));
  // Nothing is found here although "a" alone would match: the first value has no match.
  EXPECT_FALSE(t.FindKey(TSearchKeyWords{{"BizType", {std::string("zzz"), std::string("a")}}}));
  EXPECT_FALSE(t.FindKey(TSearchKeyWords{{"BizType", {}}}));
  try {
    // With no known field at all the search raises an error instead of returning every message.
    t.FindKey(TSearchKeyWords{{"Nope", {std::string("a")}}});
    FAIL();
  } catch (const ESynException& e) {
    EXPECT_STREQ(e.what(), "Field Nope not found");
  }
}

TEST(MsgTable, MigratesAnOlderFileLackingExt1) {
  // An older message table: the same fields without Ext1.
  {
    TSynBigTableRecord old(DbPath(), "message");
    old.AddField("MsgID", tftInt64, tfoIndex);
    old.AddField("LocalStatus", tftInt32);
    old.AddField("CancelStatus", tftInt32);
    for (const char* name : {"ImageFile", "LocalFiles", "BizType", "Message", "Top", "ContentType",
                             "NotifyStyle", "IsPublic", "SendTime", "ExpireTime"})
      old.AddField(name, tftUTF8);
    old.AddFieldUpdate();
    auto* t = old.Table();
    for (int64_t id : {5, 6, 7}) {
      TSynTableData d;
      // The ID 0 marks a record not stored yet; RecordAdd gives these three the IDs 1 to 3.
      d.Init(t, 0);
      d.SetFieldValue("MsgID", id);
      d.SetFieldValue("Message", std::string("text") + std::to_string(id));
      d.SetFieldValue("Top", std::string("true"));
      old.RecordAdd(d);
    }
    old.UpdateToFile();
    TSynTableData d;
    // Record 2 is changed after the save, so the file also holds its superseded version. The
    // conversion has to carry over the new text and not the old one.
    old.RecordGet(2, d);
    d.SetFieldValue("Message", std::string("changed"));
    old.RecordUpdate(d);
  }
  // Taken after the old table has closed, so that it includes the last update.
  const std::string before = vltest::ReadFile(DbPath());
  {
    // The reader converts in memory and leaves the file as it is.
    TMsgTable r(DbPath(), TFileOpenMode::ReadOnly);
    ASSERT_TRUE(r.FindOID(2));
    EXPECT_EQ(r.MessageText(), "changed");
    EXPECT_EQ(r.Ext1(), "");
    EXPECT_EQ(r.Top(), "true");
    ASSERT_TRUE(r.FindKey("MsgID", int64_t{7}));
    EXPECT_EQ(r.OID(), 3u);
  }
  EXPECT_EQ(vltest::ReadFile(DbPath()), before);
  {
    TMsgTable w(DbPath());
    // Opening for writing converts the file itself: three stored records remain, without the
    // superseded version.
    EXPECT_EQ(w.Table().StoredCount(), 3);
  }
  TMsgTable r(DbPath(), TFileOpenMode::ReadOnly);
  ASSERT_TRUE(r.FindAllAndFirst(false));
  std::vector<std::string> texts;
  for (; !r.Eof(); r.Next()) texts.push_back(std::to_string(r.OID()) + ":" + r.MessageText() + ":" + r.Top());
  EXPECT_EQ(texts, (std::vector<std::string>{"1:text5:true", "2:changed:true", "3:text7:true"}));
  // Numbers start at 0, so 13 is the last of the 14 fields.
  EXPECT_EQ(r.Table().Table()->GetFieldFromName("Ext1")->FieldNumber, 13);  // added last
}

/*
 * Drives record tables with typed fields through adds, updates, deletes, saves and reopens, and
 * checks that sorted field indexes and searches still agree with the records. An index lists
 * zero-based physical places in key order, while searches answer with record IDs, so the tests
 * compare both views. The order of saves matters: updating a stored record appends a version with
 * a new ID and place, while a waiting record is replaced in memory. Inner scopes close a table so
 * that the next one reads what its destructor saved.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "BigTableTestUtil.h"
#include "base/BigTableLib/SynBigTableRecord.h"
#include "support/TestSupport.h"

using namespace bigtable;
using bttest::DbPath;
using bttest::ToHex;

namespace {

// A table with an indexed Key and an unindexed Name. The fields are added only when Key is
// missing, so the same constructor creates a new file and reopens a filled one without touching
// its layout.
struct People {
  std::unique_ptr<TSynBigTableRecord> t;
  TSynTableFieldProperties* key = nullptr;
  TSynTableFieldProperties* name = nullptr;

  explicit People(TFileOpenMode mode = TFileOpenMode::ReadWrite) {
    t = std::make_unique<TSynBigTableRecord>(DbPath(), "people", mode);
    if (!t->Table()->GetFieldFromName("Key")) {
      t->AddField("Key", tftInt64, tfoIndex);
      t->AddField("Name", tftUTF8);
      t->AddFieldUpdate();
    }
    key = t->Table()->GetFieldFromName("Key");
    name = t->Table()->GetFieldFromName("Name");
  }
  std::string Record(int64_t k, const std::string& n) const {
    TSynTableData d;
    d.Init(t->Table(), 0);
    d.SetFieldSBFValue(key, key->SBF(k));
    d.SetFieldSBFValue(name, name->SBF(n));
    return d.VValue;
  }
  // A limit of 0 returns every match. The IDs are those the records were added under, not those of
  // their newer versions.
  std::vector<uint32_t> Find(int64_t k, TSynBigTableIterationOrder order = ioNone, int limit = 0) {
    std::vector<uint32_t> ids;
    t->Search(key, TVarValue(k), ids, limit, order);
    return ids;
  }
  // Saves first, because changed entries are sorted only then. The result holds physical places,
  // not IDs.
  std::vector<int32_t> StoredIndex() {
    t->UpdateToFile();
    return key->OrderedIndex;
  }
};

using V = std::vector<uint32_t>;
using I = std::vector<int32_t>;

}  // namespace

TEST(SynBigTableRecord, KeepsTheFieldIndexSortedAcrossChanges) {
  {
    People p;
    for (int64_t k : {5, 3, 9}) p.t->Add(p.Record(k, "n" + std::to_string(k)));
    // Keys 5, 3, 9 lie at places 0, 1, 2, so the key order 3, 5, 9 reads 1, 0, 2.
    EXPECT_EQ(p.StoredIndex(), (I{1, 0, 2}));
    // Record 1 (key 5) gets key 10: its new version (index 3) takes its
    // place, sorted again at the save; index 0 is in no index any more.
    EXPECT_EQ(p.t->Update(1, p.Record(10, "ten")), 4u);
    EXPECT_EQ(p.Find(10), (V{1}));
    EXPECT_EQ(p.Find(5), V{});
    EXPECT_EQ(p.StoredIndex(), (I{1, 2, 3}));
    // A waiting record replaced in memory is re-sorted too.
    uint32_t id = p.t->Add(p.Record(1, "one"));
    // Not saved yet, so the record is replaced in place and keeps its ID, whereas the stored
    // record 1 above needed version 4.
    EXPECT_EQ(p.t->Update(id, p.Record(100, "hundred")), id);
    EXPECT_EQ(p.Find(100), (V{id}));
    EXPECT_TRUE(p.t->Delete(2));  // key 3
    // Record 2 was already stored, so its place 1 stays occupied until a pack and nothing shifts:
    // keys 9, 10, 100 remain at 2, 3, 4.
    EXPECT_EQ(p.StoredIndex(), (I{2, 3, 4}));
  }
  People back(TFileOpenMode::ReadOnly);
  EXPECT_EQ(back.key->OrderedIndex, (I{2, 3, 4}));
  EXPECT_EQ(back.Find(9), (V{3}));
  EXPECT_EQ(back.Find(9, ioPhysical), (V{3}));
  EXPECT_EQ(back.Find(10), (V{1}));
}

TEST(SynBigTableRecord, UnsavedDeletesDoNotShiftTheIndex) {
  // A record added and deleted before the save is never written: the ones
  // after it take lower physical indexes, and the index must follow.
  People p;
  p.t->Add(p.Record(1, "a"));
  p.t->Add(p.Record(2, "b"));
  p.t->Add(p.Record(3, "c"));
  EXPECT_TRUE(p.t->Delete(2));
  EXPECT_EQ(p.StoredIndex(), (I{0, 1}));
  EXPECT_EQ(p.Find(3), (V{3}));
  EXPECT_EQ(p.Find(1), (V{1}));
  EXPECT_EQ(p.Find(2), V{});
}

TEST(SynBigTableRecord, SearchWalksInIDOrderAndHonoursLimits) {
  People p;
  for (int64_t k : {7, 7, 8, 7}) p.t->Add(p.Record(k, k == 7 ? "same" : "other"));
  p.t->UpdateToFile();
  p.t->Update(1, p.Record(7, "same"));  // record 1 now lies last physically
  std::vector<uint32_t> ids;
  // Name has no index to lean on here. The matches now lie physically as 2, 4, 1, yet they must
  // come out in ID order.
  EXPECT_TRUE(p.t->Search(p.name, TVarValue(std::string("same")), ids, 0, ioPhysical));
  EXPECT_EQ(ids, (V{1, 2, 4}));
  EXPECT_EQ(p.Find(7), (V{1, 2, 4}));
  EXPECT_EQ(p.Find(7, ioNone, 1).size(), 1u);
  EXPECT_EQ(p.Find(7, ioPhysical, 1).size(), 1u);
  EXPECT_EQ(p.Find(8, ioID), (V{3}));
}

TEST(SynBigTableRecord, UniqueFieldRefusesDuplicates) {
  TSynBigTableRecord t(DbPath(), "codes");
  ASSERT_TRUE(t.AddField("Code", tftUTF8, tfoUnique));
  auto* code = t.Table()->GetFieldFromName("Code");
  auto rec = [&](const std::string& c) {
    TSynTableData d;
    d.Init(t.Table(), 0);
    d.SetFieldSBFValue(code, code->SBF(c));
    return d.VValue;
  };
  EXPECT_EQ(t.Add(rec("a")), 1u);
  EXPECT_EQ(t.Add(rec("b")), 2u);
  EXPECT_EQ(t.Add(rec("a")), 0u);
  EXPECT_EQ(t.Table()->Validate(rec("a"), -1), "Value already used for this unique key field");
  // The record being updated must not count as its own duplicate. It still waits in memory, so the
  // ID stays 1.
  EXPECT_EQ(t.Update(1, rec("a")), 1u);  // its own value
  EXPECT_EQ(t.Update(1, rec("b")), 0u);
  t.UpdateToFile();
  EXPECT_EQ(t.Update(2, rec("c")), 3u);
  EXPECT_EQ(t.Add(rec("b")), 4u);  // freed by the update
  try {
    t.AddField("Other", tftInt32, tfoUnique);
    FAIL();
  } catch (const ESynException& e) {
    EXPECT_STREQ(e.what(), "Impossible to create an UNIQUE Other field with existing data");
  }
}

TEST(SynBigTableRecord, AddingAFieldRewritesTheRecordsKeepingIDs) {
  {
    People p;
    p.t->Add(p.Record(1, "a"));
    p.t->Add(p.Record(2, "b"));
    p.t->Add(p.Record(3, "c"));
    p.t->UpdateToFile();
    p.t->Update(2, p.Record(2, "B"));
    p.t->Add(p.Record(5, "e"));
    p.t->Delete(5);  // the highest ID: may not be given out again
  }
  {
    TSynBigTableRecord t(DbPath(), "people");
    ASSERT_TRUE(t.AddField("Extra", tftUTF8));
    t.AddFieldUpdate();
    EXPECT_FALSE(std::filesystem::exists(t.RewriteName()));
    // Records 1, 2 and 3 remain; the old version of 2 and the deleted 5 are dropped. CurrentID
    // still says 5, so the next add gets 6.
    EXPECT_EQ(t.StoredCount(), 3);
    EXPECT_EQ(t.DeletedCount(), 0);
    EXPECT_EQ(t.CurrentID(), 5u);
    EXPECT_EQ(t.Add(t.Table()->DefaultRecordData()), 6u);
  }
  TSynBigTableRecord t(DbPath(), "people", TFileOpenMode::ReadOnly);
  std::vector<uint32_t> ids;
  t.GetAllIDs(ids);
  EXPECT_EQ(ids, (V{1, 2, 3, 6}));
  auto* extra = t.Table()->GetFieldFromName("Extra");
  auto* name = t.Table()->GetFieldFromName("Name");
  ASSERT_NE(extra, nullptr);
  std::string d;
  ASSERT_TRUE(t.Get(2, d));
  EXPECT_EQ(name->GetRawUTF8(d), "B");
  EXPECT_EQ(extra->GetRawUTF8(d), "");
  EXPECT_EQ(t.Table()->DataLength(d), static_cast<int64_t>(d.size()));
  std::vector<uint32_t> found;
  t.Search(t.Table()->GetFieldFromName("Key"), TVarValue(int64_t{3}), found);
  EXPECT_EQ(found, (V{3}));
}

TEST(SynBigTableRecord, RebuildsAnIndexThatDoesNotCoverTheRecords) {
  {
    People p;
    for (int64_t k : {30, 10, 20}) p.t->Add(p.Record(k, "x"));
  }
  // Cut the stored index to its first entry by editing the trailer: the
  // index array "03 01 03 00 00 00 01 00 02" becomes "01 01 01 00 00 00 01".
  std::string f = vltest::ReadFile(DbPath());
  // The last three bytes are the places of keys 10, 20, 30. Keeping just the first leaves a
  // readable index that covers one record of three.
  std::string from = bttest::Hex("03 01 03 00 00 00 01 02 00");
  std::string to = bttest::Hex("01 01 01 00 00 00 01");
  auto at = f.find(from);
  ASSERT_NE(at, std::string::npos) << ToHex(f);
  f.replace(at, from.size(), to);
  // Fix the trailer length (Int32 before the magic).
  uint32_t len = static_cast<uint8_t>(f[f.size() - 8]) - 2;
  // Nine bytes became seven, hence the 2. Only the low byte of the length is changed, which works
  // as long as it is at least 2 and needs no borrow.
  f[f.size() - 8] = static_cast<char>(len);
  vltest::WriteFile(DbPath(), f);
  {
    People reader(TFileOpenMode::ReadOnly);
    EXPECT_EQ(reader.key->OrderedIndex, (I{1, 2, 0}));
    EXPECT_EQ(reader.Find(30), (V{1}));
  }
  EXPECT_EQ(vltest::ReadFile(DbPath()), f);  // a reader never writes
  {
    People writer;
    EXPECT_EQ(writer.key->OrderedIndex, (I{1, 2, 0}));
  }  // written at the save of the destructor
  // The changed bytes prove that the writer saved its rebuilt index. The list read next could not,
  // since a reader would rebuild a short index in memory.
  EXPECT_NE(vltest::ReadFile(DbPath()), f);
  People again(TFileOpenMode::ReadOnly);
  EXPECT_EQ(again.key->OrderedIndex, (I{1, 2, 0}));
}

// The seed is fixed, so a failing sequence repeats. Of a hundred rolls, 45 add, 30 update, 13
// delete, 8 save and 4 close and reopen. With only 60 different keys, duplicates are common.
TEST(SynBigTableRecord, RandomisedChangesKeepIndexSearchesRight) {
  // The model: ID -> key. Index searches, walks and a fresh reader must all
  // agree with it after any mix of adds, key changes, deletes and saves.
  std::mt19937 rng(5);
  std::map<uint32_t, int64_t> model;
  auto p = std::make_unique<People>();
  auto expectFound = [&](People& t, int64_t key) {
    V want;
    for (auto& [id, k] : model)
      if (k == key) want.push_back(id);
    ASSERT_EQ(t.Find(key), want) << "key " << key;
    ASSERT_EQ(t.Find(key, ioPhysical), want) << "key " << key;
  };
  for (int op = 0; op < 3000; ++op) {
    int r = static_cast<int>(rng() % 100);
    int64_t key = static_cast<int64_t>(rng() % 60);
    // An empty model forces an add: picking a record below takes a remainder by the model's size,
    // which must not be zero.
    if (r < 45 || model.empty()) {
      uint32_t id = p->t->Add(p->Record(key, "n"));
      ASSERT_NE(id, 0u);
      model[id] = key;
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      if (r < 75) {
        // The returned ID may be that of a new version, so the model keeps the ID it has.
        ASSERT_NE(p->t->Update(it->first, p->Record(key, "u")), 0u);
        it->second = key;
      } else if (r < 88) {
        ASSERT_TRUE(p->t->Delete(it->first));
        model.erase(it);
      } else if (r < 96) {
        p->t->UpdateToFile();
      } else {
        // Closing the writer saves its changes, so the reader sees the whole model. The reader
        // stays open to the end of this block, while the next writer opens the same file.
        p.reset();
        People reader(TFileOpenMode::ReadOnly);
        expectFound(reader, key);
        p = std::make_unique<People>();
      }
    }
    if (op % 50 == 0) expectFound(*p, key);
  }
  for (int64_t key = 0; key < 60; ++key) expectFound(*p, key);
}

TEST(SynBigTableRecord, AddedIndexedFieldBeforeOthersKeepsEveryIndexRight) {
  auto check = [](TSynBigTableRecord& t) {
    auto* key = t.Table()->GetFieldFromName("Key");
    auto* rank = t.Table()->GetFieldFromName("Rank");
    ASSERT_NE(rank, nullptr);
    EXPECT_EQ(rank->Offset, 0);  // an indexed 8-byte field goes first
    for (auto [k, id] : {std::pair<int64_t, uint32_t>{9, 1}, {3, 2}, {7, 3}, {1, 4}}) {
      std::vector<uint32_t> found;
      t.Search(key, TVarValue(k), found);
      EXPECT_EQ(found, (V{id})) << k;
    }
    // Records older than the field hold 0 in it, so one value matches all four, and equal values
    // must come out in ID order.
    std::vector<uint32_t> all;
    t.Search(rank, TVarValue(int64_t{0}), all);
    EXPECT_EQ(all, (V{1, 2, 3, 4}));
    EXPECT_EQ(key->OrderedIndexCount(), 4);
    EXPECT_EQ(rank->OrderedIndexCount(), 4);
  };
  {
    People p;
    // Keys out of order and not saved: the index waits to be sorted.
    for (int64_t k : {9, 3, 7, 1}) p.t->Add(p.Record(k, "n"));
    ASSERT_TRUE(p.t->AddField("Rank", tftInt64, tfoIndex));
    p.t->AddFieldUpdate();
    check(*p.t);
  }
  TSynBigTableRecord back(DbPath(), "people", TFileOpenMode::ReadOnly);
  check(back);
}

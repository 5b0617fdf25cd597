// Compaction of record files: what is kept, how the physical indexes and
// field indexes follow, and a writer stopped in the middle of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "BigTableTestUtil.h"
#include "base/BigTableLib/SynBigTableRecord.h"
#include "support/TestSupport.h"

using namespace bigtable;
using bttest::DbPath;
using bttest::IDs;
using bttest::ToHex;

namespace {

using V = std::vector<uint32_t>;


std::string Data(const TSynBigTable& t, uint32_t id) {
  std::string d;
  EXPECT_TRUE(t.Get(id, d)) << id;
  return d;
}

// Records 1..5 ("r1".."r5") saved, then the case's changes.
void FiveSaved(TSynBigTable& t) {
  for (int i = 1; i <= 5; ++i) t.Add("r" + std::to_string(i));
  t.UpdateToFile();
}

}  // namespace

TEST(SynBigTablePack, KeepsLiveRecordsUnderTheirIDs) {
  struct Case {
    const char* name;
    std::function<void(TSynBigTable&)> change;
    V live;                            // IDs after the pack, ascending
    std::map<uint32_t, std::string> data;
    int stored;                        // stored records after the pack
    uint32_t nextID;
  } cases[] = {
      {"deleted stored records", [](TSynBigTable& t) { t.Delete(2); t.Delete(4); },
       {1, 3, 5}, {{1, "r1"}, {3, "r3"}, {5, "r5"}}, 3, 6},
      {"the highest record deleted keeps its ID used", [](TSynBigTable& t) { t.Delete(5); },
       {1, 2, 3, 4}, {{4, "r4"}}, 4, 6},
      {"updated records lose their old versions",
       [](TSynBigTable& t) { t.Update(2, "two"); t.UpdateToFile(); t.Update(2, "TWO"); t.Update(4, "four"); },
       {1, 2, 3, 4, 5}, {{2, "TWO"}, {4, "four"}, {5, "r5"}}, 5, 9},
      {"waiting records are stored, deleted waiting ones dropped",
       [](TSynBigTable& t) { t.Add("r6"); t.Add("r7"); t.Delete(6); },
       {1, 2, 3, 4, 5, 7}, {{7, "r7"}}, 6, 8},
      {"everything at once",
       [](TSynBigTable& t) { t.Delete(1); t.Update(3, "three"); t.Add("r7"); t.Delete(7); t.Add("r8"); },
       {2, 3, 4, 5, 8}, {{3, "three"}, {8, "r8"}}, 5, 9},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(DbPath());
    {
      TSynBigTable t(DbPath());
      FiveSaved(t);
      c.change(t);
      std::vector<int32_t> moved;
      t.OnAfterPack = [&](const std::vector<int32_t>& n) { moved = n; };
      t.Pack();
      // Every live record's old place is told its new one.
      EXPECT_EQ(std::count_if(moved.begin(), moved.end(), [](int32_t n) { return n >= 0; }),
                static_cast<long>(c.live.size()));
      EXPECT_EQ(IDs(t), c.live);
      EXPECT_EQ(IDs(t, ioPhysical), c.live);  // no alias left: physical order is ID order
      EXPECT_EQ(t.StoredCount(), c.stored);
      EXPECT_EQ(t.DeletedCount(), 0);
      EXPECT_EQ(t.GetCount(), static_cast<int>(c.live.size()));
      for (auto& [id, d] : c.data) EXPECT_EQ(Data(t, id), d);
      // The physical indexes are dense again.
      std::vector<int32_t> phys;
      t.GetAllPhysicalIndexes(phys);
      for (size_t i = 0; i < phys.size(); ++i) EXPECT_EQ(phys[i], static_cast<int32_t>(i));
    }
    EXPECT_FALSE(std::filesystem::exists(DbPath().string() + ".~new"));
    TSynBigTable back(DbPath());
    EXPECT_EQ(IDs(back), c.live);
    EXPECT_EQ(back.StoredCount(), c.stored);
    for (auto& [id, d] : c.data) EXPECT_EQ(Data(back, id), d);
    EXPECT_EQ(back.Add("next"), c.nextID);
  }
}

TEST(SynBigTablePack, PackedFileIsTheFileOfTheKeptRecords) {
  {
    TSynBigTable t(DbPath());
    FiveSaved(t);
    t.Delete(2);
    t.Delete(4);
    t.Pack(true);
  }
  const std::string packed = vltest::ReadFile(DbPath());
  const auto fresh = vltest::TempDir() / "fresh.db";
  {
    TSynBigTable t(fresh);
    t.Add("r1", 1);
    t.Add("r3", 3);
    t.Add("r5", 5);
  }
  EXPECT_EQ(ToHex(packed), ToHex(vltest::ReadFile(fresh)));
}

TEST(SynBigTablePack, NothingToDoLeavesTheFileAlone) {
  TSynBigTable t(DbPath());
  t.Pack();  // no stored records
  EXPECT_EQ(std::filesystem::file_size(DbPath()), 0u);
  FiveSaved(t);
  const std::string before = vltest::ReadFile(DbPath());
  const auto inode = std::filesystem::hard_link_count(DbPath());
  t.Pack();
  EXPECT_EQ(vltest::ReadFile(DbPath()), before);
  EXPECT_EQ(std::filesystem::hard_link_count(DbPath()), inode);
}

TEST(SynBigTablePack, FieldIndexesFollowTheMovedRecords) {
  TSynBigTableRecord t(DbPath(), "people");
  t.AddField("Key", tftInt64, tfoIndex);
  t.AddField("Name", tftUTF8, tfoUnique);
  t.AddFieldUpdate();
  auto* key = t.Table()->GetFieldFromName("Key");
  auto* name = t.Table()->GetFieldFromName("Name");
  auto record = [&](int64_t k, const std::string& n) {
    TSynTableData d;
    d.Init(t.Table(), 0);
    d.SetFieldSBFValue(key, key->SBF(k));
    d.SetFieldSBFValue(name, name->SBF(n));
    return d.VValue;
  };
  for (int k = 1; k <= 6; ++k) t.Add(record(10 * k, "n" + std::to_string(k)));
  t.UpdateToFile();
  t.Delete(2);
  t.Update(5, record(5, "five"));
  EXPECT_EQ(t.Add(record(70, "n7")), 8u);  // 7 is the hidden version of 5
  t.Pack();
  auto find = [&](const TSynTableFieldProperties* f, const TVarValue& v) {
    V ids;
    t.Search(f, v, ids);
    return ids;
  };
  EXPECT_EQ(find(key, int64_t{5}), (V{5}));
  EXPECT_EQ(find(key, int64_t{50}), (V{}));
  EXPECT_EQ(find(key, int64_t{20}), (V{}));
  EXPECT_EQ(find(key, int64_t{70}), (V{8}));
  EXPECT_EQ(find(name, std::string("n6")), (V{6}));
  EXPECT_EQ(key->OrderedIndexCount(), 6);
  // Stored sorted by key: records 5 (5), 1 (10), 3 (30), 4 (40), 6 (60), 8 (70)
  // at their new physical places 3, 0, 1, 2, 4, 5.
  EXPECT_EQ(key->OrderedIndex, (std::vector<int32_t>{3, 0, 1, 2, 4, 5}));
  // The unique index still refuses a used value and takes a free one.
  EXPECT_EQ(t.Add(record(80, "n6")), 0u);
  EXPECT_EQ(t.Add(record(80, "n8")), 9u);
}

// args: db, stage. Saves five records with two deleted, then dies at
// `stage` of the pack.
VLTEST_CHILD_MAIN(pack_writer) {
  TSynBigTable t(args.at(0));
  FiveSaved(t);
  t.Delete(2);
  t.Update(4, "four");
  t.UpdateToFile();
  static int stop;
  stop = std::stoi(args.at(1));
  TSynBigTable::SaveStageHook = [](int stage) {
    if (stage == stop) std::_Exit(3);
  };
  t.Pack();
  return 0;
}

TEST(SynBigTablePack, WriterStoppedDuringAPackLeavesOneWholeFile) {
  const auto db = DbPath();
  // 5: the new file is complete but has not replaced the old one: the old
  // file is whole. 6: it has: the packed file is whole. Either way the
  // same records are live.
  for (int stage : {5, 6}) {
    SCOPED_TRACE(stage);
    std::filesystem::remove(db);
    auto child = vltest::SpawnChild("pack_writer", {db.string(), std::to_string(stage)});
    ASSERT_EQ(child.Wait(), 3);
    for (auto mode : {TFileOpenMode::ReadOnly, TFileOpenMode::ReadWrite}) {
      TSynBigTable t(db, mode);
      ASSERT_FALSE(t.Refused()) << t.OpenError();
      EXPECT_TRUE(t.MovedAsideTo().empty());
      EXPECT_EQ(IDs(t), (V{1, 3, 4, 5}));
      EXPECT_EQ(Data(t, 4), "four");
      EXPECT_EQ(Data(t, 5), "r5");
      EXPECT_EQ(t.StoredCount(), stage == 5 ? 6 : 4);
    }
    EXPECT_FALSE(std::filesystem::exists(db.string() + ".~new"));
  }
}

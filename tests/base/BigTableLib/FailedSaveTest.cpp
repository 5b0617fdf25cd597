// A save whose writes really fail (the file-size limit of the writing
// process is reached): the table and the file stay as they were, and the
// next save stores everything.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <iostream>

#include "base/BigTableLib/SynBigTableRecord.h"
#include "support/TestSupport.h"

using namespace bigtable;

namespace {

std::unique_ptr<TSynBigTable> OpenKind(const std::string& kind, const std::filesystem::path& db,
                                       TFileOpenMode mode = TFileOpenMode::ReadWrite) {
  if (kind == "plain") return std::make_unique<TSynBigTable>(db, mode);
  auto t = std::make_unique<TSynBigTableRecord>(db, "people", mode);
  // The field is added only when the table lacks it, so opening an existing record table again,
  // read-only included, leaves its layout alone.
  if (!t->Table()->GetFieldFromName("Name")) {
    t->AddField("Name", tftUTF8, tfoIndex);
    t->AddFieldUpdate();
  }
  return t;
}

// The bytes a record of this kind holds for `text`.
std::string RecordOf(TSynBigTable& t, const std::string& text) {
  // The cast gives null for a plain table, whose records are the raw text; a record table needs
  // the text encoded by its Name field.
  auto* rec = dynamic_cast<TSynBigTableRecord*>(&t);
  if (!rec) return text;
  return rec->Table()->GetFieldFromName("Name")->SBF(text);
}

// Only the soft limit changes. The hard limit stays, so the process can raise the soft one again
// later, up to that bound.
bool SetFileSizeLimit(rlim_t soft) {
  rlimit lim{};
  if (getrlimit(RLIMIT_FSIZE, &lim) != 0) return false;
  lim.rlim_cur = soft;
  return setrlimit(RLIMIT_FSIZE, &lim) == 0;
}

std::string ReadAll(const std::filesystem::path& p) { return vltest::ReadFile(p); }

}  // namespace

// args: kind, db. Exit 0 when every check held; the failing check is
// written to stderr otherwise.
VLTEST_CHILD_MAIN(failing_save_writer) {
  const std::string kind = args.at(0);
  const std::filesystem::path db = args.at(1);
  auto fail = [](const std::string& why) {
    std::cerr << "failing_save_writer: " << why << "\n";
    return 1;
  };
  // Past the limit a write fails with EFBIG instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
  auto t = OpenKind(kind, db);
  t->Add(RecordOf(*t, "first"));
  t->Add(RecordOf(*t, "second"));
  t->UpdateToFile();
  // The bytes after a good save are the reference that both failed saves are compared with.
  const std::string before = ReadAll(db);
  // A record added and deleted before the save is dropped from it; the
  // physical indexes after it move down, which a failed save must undo.
  const uint32_t gone = t->Add(RecordOf(*t, "gone"));
  const std::string big(20000, 'x');
  const uint32_t bigID = t->Add(RecordOf(*t, big));
  t->Delete(gone);
  // The file may grow by 200 bytes only, while the waiting record alone has 20000, so the save
  // cannot complete.
  if (!SetFileSizeLimit(before.size() + 200)) return fail("setrlimit");
  bool threw = false;
  try {
    t->UpdateToFile();
  } catch (const std::exception&) {
    threw = true;
  }
  if (!threw) return fail("the save did not report its failure");
  if (ReadAll(db) != before) return fail("the file changed");
  std::string got;
  // First, second and the big record count, whether stored or still waiting; the deleted one does
  // not.
  if (t->GetCount() != 3) return fail("count " + std::to_string(t->GetCount()));
  if (!t->Get(bigID, got) || got != RecordOf(*t, big)) return fail("the waiting record is lost");
  if (t->Get(gone, got)) return fail("the deleted record came back");
  if (auto* rec = dynamic_cast<TSynBigTableRecord*>(t.get())) {
    std::vector<uint32_t> ids;
    // The index must find the waiting record by its text although no save has stored it yet.
    rec->Search(rec->Table()->GetFieldFromName("Name"), TVarValue(big), ids);
    if (ids != std::vector<uint32_t>{bigID}) return fail("the index lost the waiting record");
  }
  // A second failure changes nothing either.
  try {
    // The limit is still in force, so this attempt starts from whatever state the first failure
    // left behind.
    t->UpdateToFile();
    return fail("the second save did not fail");
  } catch (const std::exception&) {
  }
  if (ReadAll(db) != before) return fail("the file changed at the second failure");
  // Raising the soft limit to infinity is refused when the hard limit is finite; a limit 1000000
  // bytes above the old file size is then enough for the rest.
  if (!SetFileSizeLimit(RLIM_INFINITY) && !SetFileSizeLimit(before.size() + 1000000))
    return fail("setrlimit back");
  // The same table object goes on without being reopened, so this save has to store both the big
  // record and this one.
  t->Add(RecordOf(*t, "fourth"));
  t->UpdateToFile();
  return 0;
}

// The size limit and the ignored signal belong to a whole process, so the failing writer runs as a
// child and the test process stays unaffected. The parent then opens the file afresh, which checks
// what reached the disk and not what the writer held in memory.
TEST(SynBigTableFailedSave, LeavesTableAndFileAsTheyWere) {
  for (const char* kind : {"plain", "record"}) {
    SCOPED_TRACE(kind);
    const auto db = vltest::TempDir() / (std::string(kind) + ".db");
    auto child = vltest::SpawnChild("failing_save_writer", {kind, db.string()});
    ASSERT_EQ(child.Wait(), 0);
    // Everything reached the file once the writes could succeed again.
    auto t = OpenKind(kind, db, TFileOpenMode::ReadOnly);
    ASSERT_FALSE(t->Refused()) << t->OpenError();
    std::vector<uint32_t> ids;
    t->GetAllIDs(ids);
    // ID 3 went to the record deleted before it was stored. IDs are not reused, so the record
    // added after the failures has 5.
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 4, 5}));
    std::string got;
    for (auto [id, text] : {std::pair<uint32_t, std::string>{1, "first"}, {2, "second"},
                            {4, std::string(20000, 'x')}, {5, "fourth"}}) {
      ASSERT_TRUE(t->Get(id, got)) << id;
      EXPECT_EQ(got, RecordOf(*t, text)) << id;
    }
    EXPECT_FALSE(t->Get(3, got));
    if (auto* rec = dynamic_cast<TSynBigTableRecord*>(t.get())) {
      auto* name = rec->Table()->GetFieldFromName("Name");
      std::vector<uint32_t> found;
      rec->Search(name, TVarValue(std::string("fourth")), found);
      EXPECT_EQ(found, (std::vector<uint32_t>{5}));
      // One entry for each of the four records; one left over from the deleted record would make
      // it 5.
      EXPECT_EQ(name->OrderedIndexCount(), 4);
    }
  }
}

// args: kind, db. A pack whose new file cannot be written completely.
VLTEST_CHILD_MAIN(failing_pack_writer) {
  const std::string kind = args.at(0);
  const std::filesystem::path db = args.at(1);
  auto fail = [](const std::string& why) {
    std::cerr << "failing_pack_writer: " << why << "\n";
    return 1;
  };
  signal(SIGXFSZ, SIG_IGN);
  auto t = OpenKind(kind, db);
  // The records get IDs 1 to 4 in this order, which the checks below rely on.
  for (char c : {'a', 'b', 'c', 'd'}) t->Add(RecordOf(*t, std::string(1000, c)));
  t->UpdateToFile();
  t->Delete(2);
  // Three records remain live: 1, 3 with its new text, and 4.
  t->Update(3, RecordOf(*t, std::string(1000, 'C')));
  t->UpdateToFile();
  const std::string before = ReadAll(db);
  const int stored = t->StoredCount();
  // The kept records fit, the trailer after them does not.
  if (!SetFileSizeLimit(3 * RecordOf(*t, std::string(1000, 'x')).size() + 4)) return fail("setrlimit");
  // For the plain kind the limit is 3 * 1000 + 4 = 3004 bytes, so the pack has to throw before its
  // new file is complete.
  try {
    t->Pack();
    return fail("the pack did not report its failure");
  } catch (const std::exception&) {
  }
  if (ReadAll(db) != before) return fail("the file changed");
  if (std::filesystem::exists(db.string() + ".~new")) return fail("the new file was left");
  // The table in memory must still describe the old file, since that is the one it goes on
  // reading.
  if (t->StoredCount() != stored) return fail("the stored records changed");
  std::string got;
  if (!t->Get(3, got) || got != RecordOf(*t, std::string(1000, 'C'))) return fail("record 3");
  if (auto* rec = dynamic_cast<TSynBigTableRecord*>(t.get())) {
    std::vector<uint32_t> ids;
    // Record 4 comes after the deleted record 2, so its place would change in a pack; the search
    // shows that the index still matches the unpacked table.
    rec->Search(rec->Table()->GetFieldFromName("Name"), TVarValue(std::string(1000, 'd')), ids);
    if (ids != std::vector<uint32_t>{4}) return fail("the index moved without the records");
  }
  if (!SetFileSizeLimit(RLIM_INFINITY) && !SetFileSizeLimit(before.size() + 1000000))
    return fail("setrlimit back");
  // The retry uses the same table object, and now only the three live records may stay stored.
  t->Pack();
  return t->StoredCount() == 3 ? 0 : fail("the second pack kept " + std::to_string(t->StoredCount()));
}

// Each kind fails its first pack and completes the second in the child. The parent checks the
// packed file through a fresh read-only open, including the index.
TEST(SynBigTableFailedSave, FailedPackLeavesTableAndFileAsTheyWere) {
  for (const char* kind : {"plain", "record"}) {
    SCOPED_TRACE(kind);
    const auto db = vltest::TempDir() / (std::string(kind) + "-pack.db");
    auto child = vltest::SpawnChild("failing_pack_writer", {kind, db.string()});
    ASSERT_EQ(child.Wait(), 0);
    auto t = OpenKind(kind, db, TFileOpenMode::ReadOnly);
    ASSERT_FALSE(t->Refused()) << t->OpenError();
    std::vector<uint32_t> ids;
    t->GetAllIDs(ids);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3, 4}));
    EXPECT_EQ(t->StoredCount(), 3);
    std::string got;
    ASSERT_TRUE(t->Get(3, got));
    EXPECT_EQ(got, RecordOf(*t, std::string(1000, 'C')));
    if (auto* rec = dynamic_cast<TSynBigTableRecord*>(t.get())) {
      std::vector<uint32_t> found;
      rec->Search(rec->Table()->GetFieldFromName("Name"), TVarValue(std::string(1000, 'd')), found);
      EXPECT_EQ(found, (std::vector<uint32_t>{4}));
    }
  }
}

// args: db. A field addition whose rewrite cannot be written.
VLTEST_CHILD_MAIN(failing_field_writer) {
  const std::filesystem::path db = args.at(0);
  auto fail = [](const std::string& why) {
    std::cerr << "failing_field_writer: " << why << "\n";
    return 1;
  };
  signal(SIGXFSZ, SIG_IGN);
  auto t = OpenKind("record", db);
  // The reference form of the cast throws if the table is of another type, so no null check is
  // needed.
  auto& rec = dynamic_cast<TSynBigTableRecord&>(*t);
  for (char c : {'a', 'b', 'c'}) t->Add(RecordOf(*t, std::string(1000, c)));
  t->UpdateToFile();
  const std::string before = ReadAll(db);
  // Three records of at least 1000 bytes each cannot be rewritten within 1500 bytes.
  if (!SetFileSizeLimit(1500)) return fail("setrlimit");
  // Declaring the field must still succeed under the limit; the failure is expected from
  // AddFieldUpdate.
  if (!rec.AddField("Rank", tftInt64, tfoIndex)) return fail("AddField");
  try {
    rec.AddFieldUpdate();
    return fail("the field addition did not report its failure");
  } catch (const std::exception&) {
  }
  if (ReadAll(db) != before) return fail("the file changed");
  if (rec.Table()->GetFieldFromName("Rank")) return fail("the layout kept the added field");
  std::string got;
  // RecordOf encodes the Name field alone, so equal bytes show that the record still has the old
  // layout.
  if (!t->Get(2, got) || got != RecordOf(*t, std::string(1000, 'b'))) return fail("record 2");
  std::vector<uint32_t> ids;
  rec.Search(rec.Table()->GetFieldFromName("Name"), TVarValue(std::string(1000, 'c')), ids);
  if (ids != std::vector<uint32_t>{3}) return fail("search after the failure");
  if (!SetFileSizeLimit(RLIM_INFINITY) && !SetFileSizeLimit(before.size() + 1000000))
    return fail("setrlimit back");
  // The failed attempt removed the field, so it has to be declared again before the update.
  if (!rec.AddField("Rank", tftInt64, tfoIndex)) return fail("AddField again");
  rec.AddFieldUpdate();
  return 0;
}

TEST(SynBigTableFailedSave, FailedFieldAdditionKeepsTheOldLayout) {
  const auto db = vltest::TempDir() / "field.db";
  auto child = vltest::SpawnChild("failing_field_writer", {db.string()});
  ASSERT_EQ(child.Wait(), 0);
  TSynBigTableRecord t(db, "people", TFileOpenMode::ReadOnly);
  ASSERT_FALSE(t.Refused()) << t.OpenError();
  auto* rank = t.Table()->GetFieldFromName("Rank");
  ASSERT_NE(rank, nullptr);
  std::vector<uint32_t> ids;
  // Records stored before the field existed read as 0 in it, and the new index must list all three
  // under that value.
  t.Search(rank, TVarValue(int64_t{0}), ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
  std::string got;
  ASSERT_TRUE(t.Get(2, got));
  // The records now carry Rank as well, so the name is taken out of the record instead of
  // comparing all its bytes.
  EXPECT_EQ(t.Table()->GetFieldFromName("Name")->GetRawUTF8(got), std::string(1000, 'b'));
}

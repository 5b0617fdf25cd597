/*
 * Checks TSynBigTable from both sides: what its calls answer, and which bytes end up on disk. A
 * test typically changes a table through one instance, saves with UpdateToFile or by letting the
 * instance be destroyed, then reads the file raw or opens it again, often read only. The order
 * matters, because additions wait in memory until a save, and an Update behaves differently before
 * and after one. The later tests cover opening: damaged or short files, a blocked journal, missing
 * files and the 64-bit record ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>

#include "BigTableTestUtil.h"
#include "base/BigTableLib/SynBigTable.h"
#include "support/TestSupport.h"

using namespace bigtable;
using bttest::DbPath;
using bttest::IDs;
using bttest::Hex;
using bttest::ToHex;

namespace {


// A failed Get is recorded with the ID but does not stop the test, so the caller goes on to
// compare whatever d holds.
std::string Data(const TSynBigTable& t, uint32_t id) {
  std::string d;
  EXPECT_TRUE(t.Get(id, d)) << id;
  return d;
}

using V = std::vector<uint32_t>;

}  // namespace

TEST(SynBigTable, PlainTableOfTwoRecordsIsThe39ByteFile) {
  {
    TSynBigTable t(DbPath());
    EXPECT_EQ(t.Add("abc"), 1u);
    EXPECT_EQ(t.Add("defgh"), 2u);
    // file_size throws for a missing file, so this also shows that opening a writer creates the
    // file at once, with length 0.
    EXPECT_EQ(std::filesystem::file_size(DbPath()), 0u);  // nothing saved yet
    t.UpdateToFile();
  }
  std::string file = vltest::ReadFile(DbPath());
  // The 8 data bytes are followed by 31 bytes of headers and trailer, which gives 39.
  ASSERT_EQ(file.size(), 39u);
  EXPECT_EQ(file.substr(0, 8), "abcdefgh");
  EXPECT_EQ(ToHex(file.substr(8)),
            ToHex(Hex("02 00 00 02 | 02 03 05 00 00 00 01 00 00 00 01 | 00 | 00 | 00 | 00 | "
                      "02 04 03 05 | 1F 00 00 00 | 06 00 AB AB")));
  TSynBigTable back(DbPath(), TFileOpenMode::ReadOnly);
  EXPECT_EQ(back.GetCount(), 2);
  EXPECT_EQ(Data(back, 2), "defgh");
  EXPECT_EQ(back.GetLength(1), 3);
  // The two calls read their argument differently. For GetLength, 1 leads to "abc" with its 3
  // bytes; for GetOffset, 1 gives 8, the point where "defgh" ends (3 + 5).
  EXPECT_EQ(back.GetOffset(1), 8);
  EXPECT_FALSE(std::filesystem::exists(back.JournalName()));
}

TEST(SynBigTable, UpdatesAppendHiddenVersions) {
  TSynBigTable t(DbPath());
  for (const char* s : {"one", "two", "three"}) t.Add(s);
  t.UpdateToFile();
  // Record 2 is already saved, so the new text is appended as a version with its own ID, 4.
  // Callers go on using ID 2, which now leads to that version.
  EXPECT_EQ(t.Update(2, "TWO"), 4u);
  EXPECT_EQ(IDs(t, ioID), (V{1, 2, 3}));
  // In physical order record 2 comes last, because its current data sits behind record 3.
  EXPECT_EQ(IDs(t, ioPhysical), (V{1, 3, 2}));
  // ioFaster leaves out the updated record, so this order does not suit a caller that must see
  // every record.
  EXPECT_EQ(IDs(t, ioFaster), (V{1, 3}));
  EXPECT_EQ(Data(t, 2), "TWO");
  EXPECT_EQ(t.GetCount(), 3);
  // A walk's callback may read the table again.
  int same = 0;
  t.GetIterating([&](uint32_t id, int, std::string_view data) {
    same += Data(t, id) == data;
    return true;
  }, ioID);
  EXPECT_EQ(same, 3);
  EXPECT_FALSE(t.Delete(4));  // a hidden version is no record
  // GetID counts visible records from 0, so index 1 is the second one.
  EXPECT_EQ(t.GetID(1), 2u);
  // Physical index 3 is the appended version. With true its ID is translated back to the record it
  // belongs to (2); with false the version's own ID (4) comes out.
  EXPECT_EQ(t.PhysicalIndexToID(3, true), 2u);
  EXPECT_EQ(t.PhysicalIndexToID(3, false), 4u);
  t.UpdateToFile();
  {
    // IDs 1..4, alias sources (2), alias targets (4).
    std::string f = vltest::ReadFile(DbPath());
    EXPECT_NE(ToHex(f).find(ToHex(Hex("04 00 01 04 04 03 06 00 00 00 01 00 00 00 FF 03 00 "
                                      "01 03 04 00 00 00 02 00 00 00 01 01 01 00 00 00 04"))),
              std::string::npos)
        << ToHex(f);
  }
  // Version 4 was saved in between, so this update needs a further version, 5.
  EXPECT_EQ(t.Update(2, "Two!"), 5u);
  EXPECT_EQ(t.DeletedCount(), 1);  // version 4 superseded
  EXPECT_EQ(t.GetCount(), 3);
  EXPECT_EQ(t.Update(2, "2"), 2u);  // the new version still waits in memory
  // Versions and records draw on one ID sequence: 4 and 5 went to versions of record 2, so the
  // next record gets 6.
  EXPECT_EQ(t.Add("four"), 6u);
  t.UpdateToFile();
  TSynBigTable back(DbPath(), TFileOpenMode::ReadOnly);
  EXPECT_EQ(IDs(back, ioID), (V{1, 2, 3, 6}));
  EXPECT_EQ(Data(back, 2), "2");
  std::string gone;
  EXPECT_FALSE(back.Get(4, gone));
}

TEST(SynBigTable, DeletesForcedIDsAndUnsavedRecords) {
  {
    TSynBigTable t(DbPath());
    EXPECT_EQ(t.Add("a"), 1u);
    EXPECT_EQ(t.Add("b"), 2u);
    EXPECT_TRUE(t.Delete(1));
    EXPECT_FALSE(t.Delete(1));
    EXPECT_TRUE(t.Delete(2));
    EXPECT_EQ(t.GetCount(), 0);
    t.UpdateToFile();
    // With both records deleted before the save, no record data is written; 18 bytes of headers
    // and trailer remain.
    EXPECT_EQ(ToHex(vltest::ReadFile(DbPath())), "00 00 00 02 00 00 00 00 00 00 12 00 00 00 06 00 AB AB");
  }
  {
    // Count 0: the trailer's current ID is not read, numbering restarts.
    TSynBigTable t(DbPath());
    EXPECT_EQ(t.Add("c"), 1u);
    // A forced ID must be higher than the current one. After 1, the ID 10 is accepted, 5 and a
    // second 10 are refused with 0, and automatic numbering goes on at 11.
    EXPECT_EQ(t.Add("d", 10), 10u);
    EXPECT_EQ(t.Add("e", 5), 0u);
    EXPECT_EQ(t.Add("e", 10), 0u);  // the current ID: it would be shared
    EXPECT_EQ(t.Add("f"), 11u);
    // This scope has no UpdateToFile; the destructor does the saving, and the table opened next
    // relies on it.
    EXPECT_TRUE(t.Delete(10));
  }
  TSynBigTable t(DbPath());
  EXPECT_EQ(IDs(t, ioID), (V{1, 11}));
  EXPECT_EQ(t.StoredCount(), 2);  // 10 was never written
  // With records in the file the current ID is read back, so numbering goes on after 11.
  EXPECT_EQ(t.Add("g"), 12u);
}

// Runs 4000 random operations on the table and on a std::map side by side. The fixed seed lets a
// failure be repeated with the same build.
TEST(SynBigTable, RandomisedOperationsMatchAMap) {
  std::mt19937 rng(1234);
  std::map<uint32_t, std::string> model;
  uint32_t highest = 0;
  auto t = std::make_unique<TSynBigTable>(DbPath());
  // An ASSERT inside this lambda leaves only the lambda; the test is marked as failed but its loop
  // goes on.
  auto check = [&](const TSynBigTable& table) {
    std::vector<uint32_t> keys;
    for (auto& [k, v] : model) keys.push_back(k);
    ASSERT_EQ(IDs(table, ioID), keys);
    ASSERT_EQ(table.GetCount(), static_cast<int>(model.size()));
    for (auto& [k, v] : model) ASSERT_EQ(Data(table, k), v) << k;
  };
  for (int op = 0; op < 4000; ++op) {
    int r = static_cast<int>(rng() % 100);
    std::string data(1 + rng() % 40, static_cast<char>('a' + rng() % 26));
    // The operation number makes each text differ from all earlier ones, so an update that was
    // lost cannot go unnoticed by chance.
    data += std::to_string(op);
    // Of 100 draws about 45 add, 30 update, 15 delete, 6 save and 4 reopen. An empty model must
    // add, since picking a record would otherwise take a remainder by 0.
    if (r < 45 || model.empty()) {
      uint32_t id = t->Add(data);
      ASSERT_GT(id, highest) << "IDs must keep rising";
      highest = id;
      model[id] = data;
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      if (r < 75) {
        uint32_t v = t->Update(it->first, data);
        ASSERT_NE(v, 0u);
        // The same ID back means a waiting version was overwritten. Any other ID is a new version
        // and must raise highest, although the model keeps the record's old key.
        if (v != it->first) {
          ASSERT_GT(v, highest);
          highest = v;
        }
        it->second = data;
      } else if (r < 90) {
        ASSERT_TRUE(t->Delete(it->first));
        model.erase(it);
      } else if (r < 96) {
        t->UpdateToFile();
      } else {
        // The writer must be destroyed first: that saves its pending changes, which the reader is
        // then expected to show.
        t.reset();
        TSynBigTable reader(DbPath(), TFileOpenMode::ReadOnly);
        check(reader);
        t = std::make_unique<TSynBigTable>(DbPath());
        // highest is not lowered here, so an ID handed out a second time after reopening would
        // fail the next ASSERT_GT.
        highest = std::max(highest, t->CurrentID());
      }
    }
    if (op % 500 == 0) check(*t);
  }
  check(*t);
  t.reset();
  check(TSynBigTable(DbPath()));
}

TEST(SynBigTable, WriterMovesARefusedFileAsideReaderLeavesItAlone) {
  std::string bad = std::string(40, 'x') + "\x10\x00\x00\x00\x01\x00\xAB\xAB";
  bad[bad.size() - 4] = 0x07;  // not the plain magic
  vltest::WriteFile(DbPath(), bad);
  {
    TSynBigTable reader(DbPath(), TFileOpenMode::ReadOnly);
    EXPECT_TRUE(reader.Refused());
    EXPECT_EQ(reader.GetCount(), 0);
    // A refused table answers like an empty one and takes no records: Add returns 0.
    EXPECT_EQ(reader.Add("x"), 0u);
  }
  EXPECT_EQ(vltest::ReadFile(DbPath()), bad);
  std::filesystem::path aside;
  {
    TSynBigTable writer(DbPath());
    // Once the bad file has been renamed, the writer starts an empty table under the old name, so
    // it is not refused and numbering begins at 1.
    EXPECT_FALSE(writer.Refused());
    aside = writer.MovedAsideTo();
    ASSERT_FALSE(aside.empty());
    EXPECT_NE(aside.filename().string().find("data.db.corrupt-20"), std::string::npos) << aside;
    EXPECT_EQ(writer.Add("fresh"), 1u);
  }
  EXPECT_EQ(vltest::ReadFile(aside), bad);
  TSynBigTable back(DbPath());
  EXPECT_TRUE(back.MovedAsideTo().empty());
  EXPECT_EQ(Data(back, 1), "fresh");
}

// A journal the writer cannot take as its own file keeps the table refused
// until it is dealt with; the refusal names the journal, not the healthy
// table, and both are left as they were.
TEST(SynBigTable, RefusalForAJournalNamesTheJournal) {
  const std::filesystem::path journal = DbPath().string() + ".~jnl";
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* reason;
  };
  // The reasons are the system's error texts. ENXIO is what opening a FIFO for writing without
  // blocking gives when nobody reads it, and ELOOP is what open gives for a link under O_NOFOLLOW.
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }, "No such device or address"},
      {"another user's file",
       [&] {
         vltest::WriteFile(journal, "journal of another user");
         ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0) << "the tests run as root";
       },
       "Operation not permitted"},
      {"a folder", [&] { std::filesystem::create_directory(journal); }, "Is a directory"},
      {"a link to a file of the user",
       [&] {
         vltest::WriteFile(DbPath("other.bin"), "the user's own");
         std::filesystem::create_symlink(DbPath("other.bin"), journal);
       },
       "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting without a table makes "kept" record 1 in every case, which the last check of the
    // loop needs.
    std::filesystem::remove_all(vltest::TempDir() / "data.db");
    {
      TSynBigTable t(DbPath());
      t.Add("kept");
      t.UpdateToFile();
    }
    const std::string table = vltest::ReadFile(DbPath());
    c.plant();
    // symlink_status does not follow links, so a planted link is compared as a link and not as the
    // file it points to.
    const auto planted = std::filesystem::symlink_status(journal).type();
    {
      TSynBigTable t(DbPath());
      EXPECT_TRUE(t.Refused());
      EXPECT_EQ(t.OpenError(), "cannot open " + journal.string() + ": " + c.reason);
    }
    EXPECT_EQ(vltest::ReadFile(DbPath()), table);
    EXPECT_EQ(std::filesystem::symlink_status(journal).type(), planted);
    std::filesystem::remove_all(journal);
    // Removing the obstacle is enough: the refusal leaves no lasting mark on the table.
    TSynBigTable back(DbPath());
    EXPECT_FALSE(back.Refused()) << back.OpenError();
    EXPECT_EQ(Data(back, 1), "kept");
  }
}

TEST(SynBigTable, ReaderNeverCreatesOrTruncates) {
  {
    TSynBigTable reader(DbPath(), TFileOpenMode::ReadOnly);
    // For a reader a missing file is an empty table, not a refusal.
    EXPECT_EQ(reader.GetCount(), 0);
    EXPECT_FALSE(reader.Refused());
  }
  EXPECT_FALSE(std::filesystem::exists(DbPath()));
  vltest::WriteFile(DbPath(), "short");
  { TSynBigTable reader(DbPath(), TFileOpenMode::ReadOnly); }
  EXPECT_EQ(vltest::ReadFile(DbPath()), "short");
  { TSynBigTable writer(DbPath()); }
  EXPECT_EQ(std::filesystem::file_size(DbPath()), 0u);  // too short: a new table
}

// First end 3 and step 5 describe the ends 3 and 8, that is "abc" and "defgh".
TEST(SynBigTable, ReadsAndKeeps64BitRecordEnds) {
  // The two-record file with its record ends in the 64-bit form (used once
  // records pass 1 GiB): flag 01, then count, kind 1, first end, step.
  vltest::WriteFile(DbPath(), "abcdefgh" + Hex("02 00 00 02 | 02 03 05 00 00 00 01 00 00 00 01 | 00 | 00 | 00 | "
                                               "01 | 02 01 03 05 | 1F 00 00 00 | 06 00 AB AB"));
  {
    TSynBigTable t(DbPath());
    EXPECT_TRUE(t.MovedAsideTo().empty());
    EXPECT_EQ(Data(t, 1), "abc");
    EXPECT_EQ(Data(t, 2), "defgh");
    EXPECT_EQ(t.Add("x"), 3u);
  }
  std::string f = vltest::ReadFile(DbPath());
  // New data starts at offset 8, where the old headers began, so the records stay in one run at
  // the front and the headers are written anew behind them.
  EXPECT_EQ(f.substr(0, 9), "abcdefghx");
  // Once in use the 64-bit form stays: ends 3, 8, 9 with no common step.
  EXPECT_NE(ToHex(f).find("01 03 01 03 00 02 00 00 00 05 01"), std::string::npos) << ToHex(f);
  TSynBigTable back(DbPath(), TFileOpenMode::ReadOnly);
  EXPECT_EQ(IDs(back, ioID), (V{1, 2, 3}));
  EXPECT_EQ(Data(back, 3), "x");
}

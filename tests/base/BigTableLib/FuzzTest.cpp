// Damaged and truncated files: every opener must cope without a crash (the
// sanitizer build checks for reads out of bounds), a reader must not touch
// the file, and the writer must move a file it refuses aside.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "BigTableTestUtil.h"
#include "base/BigTableLib/MsgTable.h"
#include "base/BigTableLib/SynBigTableMetaData.h"
#include "base/BigTableLib/SynBigTableString.h"
#include "support/TestSupport.h"

using namespace bigtable;
using bttest::DbPath;

namespace {

// A message table that uses every part of the trailer: updates (aliases),
// a superseded version (deleted list) and a deleted message.
std::string ValidFile() {
  {
    // The inner scope closes the table before its bytes are read back from disk.
    TMsgTable t(DbPath());
    for (int64_t id = 1; id <= 12; ++id) {
      t.Insert();
      // IDs 1 to 12 get the message IDs 99 down to 88, so the two orders run against each other.
      t.SetMsgID(100 - id);
      t.SetBizType(bttest::BizTypeFor(id));
      t.SetMessageText(bttest::MessageFor(id));
      t.Commit();
    }
    t.SaveFile();
    // 95 is record 5 and 90 is record 10. Updating 95 twice, with a save after each round, makes
    // the second update replace a version that is already in the file.
    for (int64_t msg : {95, 90, 95}) {
      EXPECT_TRUE(t.FindKey("MsgID", msg));
      t.Update();
      t.SetMessageText("updated");
      t.Commit();
      t.SaveFile();
    }
    t.Delete(3);
    t.SaveFile();
  }
  return vltest::ReadFile(DbPath());
}

// Opens read-only and walks everything; returns the live count or -1.
int ReadAll() {
  // Read-only mode matters here: callers compare the file's bytes before and after.
  TMsgTable r(DbPath(), TFileOpenMode::ReadOnly);
  // A refused file gives -1, which keeps it apart from a file that opens with no messages.
  if (r.Table().Refused()) return -1;
  int n = 0;
  for (bool ok = r.FindAllAndFirst(true); ok && !r.Eof(); r.Next()) {
    (void)r.MessageText();
    (void)r.MsgID();
    ++n;
  }
  // Even in a damaged file that was accepted, the walk and the reported count must agree.
  EXPECT_EQ(n, r.Count());
  // The results are ignored, since damage may change the matches; the searches just have to
  // finish.
  r.FindKey(TSearchKeyWords{{"BizType", {std::string("tax")}}});
  r.FindKey("MsgID", int64_t{95});
  return n;
}

// Opens as the writer: the file is used or moved aside, never a crash.
void OpenAsWriter() {
  std::filesystem::path aside;
  {
    TMsgTable w(DbPath());
    // Noted while the table is open, because the path is needed after it has closed.
    aside = w.Table().MovedAsideTo();
    for (bool ok = w.FindAllAndFirst(false); ok && !w.Eof(); w.Next()) (void)w.MessageText();
    // Adding a message must work both on an accepted file and on the new one that replaces a
    // refused file.
    w.Insert();
    w.SetMsgID(1);
    w.Commit();
  }
  // Removes the refused copy so that many rounds do not fill the test directory.
  if (!aside.empty()) std::filesystem::remove(aside);
}

}  // namespace

TEST(BigTableFuzz, EveryPrefixOfAValidFile) {
  const std::string valid = ValidFile();
  vltest::WriteFile(DbPath(), valid);
  // Twelve messages less the deleted one. This shows that the undamaged file is readable, without
  // which the refusals below would prove nothing.
  ASSERT_EQ(ReadAll(), 11);
  for (size_t len = 0; len < valid.size(); ++len) {
    std::string cut = valid.substr(0, len);
    vltest::WriteFile(DbPath(), cut);
    int n = ReadAll();
    // A cut file may be refused or read as empty, but it must not show some of its messages as if
    // it were whole.
    EXPECT_TRUE(n == -1 || n == 0) << "prefix " << len << " gave " << n << " records";
    EXPECT_EQ(vltest::ReadFile(DbPath()), cut);
    // Opening for writing can change or move the file, so it comes after the comparison, and the
    // next round writes its own prefix. One length in nine keeps the test fast.
    if (len % 9 == 0) OpenAsWriter();
  }
}

TEST(BigTableFuzz, RandomByteDamage) {
  const std::string valid = ValidFile();
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  // The environment variable replaces the default of 400 rounds for longer runs.
  int iterations = std::getenv("VL_BIGTABLE_FUZZ") ? std::atoi(std::getenv("VL_BIGTABLE_FUZZ")) : 400;
  for (int i = 0; i < iterations; ++i) {
    std::string bad = valid;
    // One to four changes per round. Three in four land in the last 700 bytes, so the valid file
    // must be at least that long.
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // Mostly the trailer, where every length and count lives.
      size_t at = rng() % 4 ? valid.size() - 1 - rng() % 700 : rng() % valid.size();
      if (rng() % 2)
        bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8)));
      else
        bad[at] = static_cast<char>(rng());
    }
    vltest::WriteFile(DbPath(), bad);
    // The count is not compared with 11: a changed byte may lie in a text, hit the trailer or even
    // receive its old value.
    ReadAll();
    EXPECT_EQ(vltest::ReadFile(DbPath()), bad);
    if (i % 4 == 0) OpenAsWriter();
  }
}

namespace {

// The keyed and the metadata kind, each with updates, a deletion and a
// superseded version; `use` reads everything a caller could.
struct Kind {
  const char* name;
  std::function<void(const std::filesystem::path&)> build;
  std::function<void(const std::filesystem::path&, TFileOpenMode)> use;
};

// Reads through each ID order and by index. Nothing is compared, because a damaged table may hold
// anything; the calls just must not crash.
void UseTable(TSynBigTable& t) {
  std::vector<uint32_t> ids;
  for (auto order : {ioID, ioPhysical, ioFaster}) t.GetAllIDs(ids, order);
  std::string d;
  for (uint32_t id : ids) t.Get(id, d);
  for (int i = 0; i < t.GetCount(); ++i) (void)t.GetID(i);
}

const Kind kKinds[] = {
    {"keyed",
     [](const std::filesystem::path& db) {
       TSynBigTableString t(db);
       // The keys combine the remainder by 7 with the number, so they share prefixes but stay
       // distinct: 3 gives key3-3 and 10 gives key3-10.
       for (int i = 1; i <= 20; ++i) t.Add("data " + std::to_string(i), "key" + std::to_string(i % 7) + "-" + std::to_string(i));
       t.UpdateToFile();
       t.Update("key3-3", "new 3");
       t.UpdateToFile();
       t.Update("key3-3", "newer 3");
       t.Delete("key5-5");
     },
     [](const std::filesystem::path& db, TFileOpenMode mode) {
       TSynBigTableString t(db, mode);
       UseTable(t);
       std::vector<uint32_t> ids;
       t.GetAllIDs(ids, ioFaster);
       std::string d;
       // Goes from ID to key and back to the data, which exercises the stored keys as well as the
       // records.
       for (uint32_t id : ids) t.Get(t.IDToString(id), d);
       if (mode == TFileOpenMode::ReadWrite) t.Add("x", "fresh key");
     }},
    {"metadata",
     [](const std::filesystem::path& db) {
       TSynBigTableMetaData t(db, "meta");
       t.AddField("Size", tftInt32, tfoIndex);
       t.AddField("Name", tftUTF8, tfoUnique);
       // Completes the field definitions, so it comes after the last AddField and before the first
       // record.
       t.AddFieldUpdate();
       for (int i = 1; i <= 20; ++i) {
         TSynTableData m = t.VariantVoid();
         // Sizes repeat, so the index holds several records per value; the names must differ
         // because that field is unique.
         m.SetFieldValue("Size", int64_t{i % 5});
         m.SetFieldValue("Name", "n" + std::to_string(i));
         t.RecordAdd("data " + std::to_string(i), m);
       }
       t.UpdateToFile();
       t.UpdateData(4, "new 4");
       t.UpdateToFile();
       t.UpdateData(4, "newer 4");
       t.Delete(9);
     },
     [](const std::filesystem::path& db, TFileOpenMode mode) {
       TSynBigTableMetaData t(db, "meta", mode);
       UseTable(t);
       t.IterateMetaData([&](uint32_t, int, std::string_view meta) {
         // The field count comes from the opened file, so whatever fields a damaged header
         // declares are decoded too.
         for (int f = 0; f < t.Table()->FieldCount(); ++f)
           (void)t.Table()->GetFieldType(f)->GetRawUTF8(meta);
         return true;
       });
       // Damage may have removed or renamed the field, so the lookup can give null. In the intact
       // file, size 3 belongs to records 3, 8, 13 and 18.
       if (auto* size = t.Table()->GetFieldFromName("Size")) {
         std::vector<uint32_t> ids;
         t.Search(size, TVarValue(int64_t{3}), ids);
       }
     }},
};

}  // namespace

TEST(BigTableFuzz, KeyedAndMetadataTrailers) {
  const auto db = vltest::TempDir() / "kind.db";
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    // Both kinds use the same path, so the previous kind's file must go before the next one is
    // built.
    std::filesystem::remove(db);
    kind.build(db);
    const std::string valid = vltest::ReadFile(db);
    std::mt19937 rng(11);
    for (int i = 0; i < 300; ++i) {
      std::string bad = valid;
      if (i % 5 == 0) {
        // Removes between 1 and 200 bytes from the end.
        bad.resize(valid.size() - 1 - rng() % 200);  // cut short
      } else {
        for (int f = 1 + static_cast<int>(rng() % 3); f > 0; --f) {
          // Aims at the last 400 bytes, or at the whole file when it is shorter.
          size_t at = valid.size() - 1 - rng() % std::min<size_t>(valid.size(), 400);
          bad[at] = static_cast<char>(rng());
        }
      }
      vltest::WriteFile(db, bad);
      kind.use(db, TFileOpenMode::ReadOnly);
      EXPECT_EQ(vltest::ReadFile(db), bad);
      if (i % 3 == 0) kind.use(db, TFileOpenMode::ReadWrite);
      // Files moved aside carry ".corrupt-" in their names; they are removed after each round so
      // that they do not pile up.
      for (auto& e : std::filesystem::directory_iterator(vltest::TempDir()))
        if (e.path().filename().string().find(".corrupt-") != std::string::npos) std::filesystem::remove(e.path());
    }
  }
}

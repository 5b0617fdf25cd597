// Damaged and truncated files: every opener must cope without a crash (the
// sanitizer build checks for reads out of bounds), a reader must not touch
// the file, and the writer must move a file it refuses aside.
#include <gtest/gtest.h>

#include <random>

#include "BigTableTestUtil.h"
#include "base/BigTableLib/MsgTable.h"
#include "support/TestSupport.h"

using namespace bigtable;

namespace {

std::filesystem::path DbPath() { return vltest::TempDir() / "data.db"; }

// A message table that uses every part of the trailer: updates (aliases),
// a superseded version (deleted list) and a deleted message.
std::string ValidFile() {
  {
    TMsgTable t(DbPath());
    for (int64_t id = 1; id <= 12; ++id) {
      t.Insert();
      t.SetMsgID(100 - id);
      t.SetBizType(bttest::BizTypeFor(id));
      t.SetMessageText(bttest::MessageFor(id));
      t.Commit();
    }
    t.SaveFile();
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
  TMsgTable r(DbPath(), TFileOpenMode::ReadOnly);
  if (r.Table().Refused()) return -1;
  int n = 0;
  for (bool ok = r.FindAllAndFirst(true); ok && !r.Eof(); r.Next()) {
    (void)r.MessageText();
    (void)r.MsgID();
    ++n;
  }
  EXPECT_EQ(n, r.Count());
  r.FindKey(TSearchKeyWords{{"BizType", {std::string("tax")}}});
  r.FindKey("MsgID", int64_t{95});
  return n;
}

// Opens as the writer: the file is used or moved aside, never a crash.
void OpenAsWriter() {
  std::filesystem::path aside;
  {
    TMsgTable w(DbPath());
    aside = w.Table().MovedAsideTo();
    for (bool ok = w.FindAllAndFirst(false); ok && !w.Eof(); w.Next()) (void)w.MessageText();
    w.Insert();
    w.SetMsgID(1);
    w.Commit();
  }
  if (!aside.empty()) std::filesystem::remove(aside);
}

}  // namespace

TEST(BigTableFuzz, EveryPrefixOfAValidFile) {
  const std::string valid = ValidFile();
  vltest::WriteFile(DbPath(), valid);
  ASSERT_EQ(ReadAll(), 11);
  for (size_t len = 0; len < valid.size(); ++len) {
    std::string cut = valid.substr(0, len);
    vltest::WriteFile(DbPath(), cut);
    int n = ReadAll();
    EXPECT_TRUE(n == -1 || n == 0) << "prefix " << len << " gave " << n << " records";
    EXPECT_EQ(vltest::ReadFile(DbPath()), cut);
    if (len % 9 == 0) OpenAsWriter();
  }
}

TEST(BigTableFuzz, RandomByteDamage) {
  const std::string valid = ValidFile();
  std::mt19937 rng(7);
  int iterations = std::getenv("VL_BIGTABLE_FUZZ") ? std::atoi(std::getenv("VL_BIGTABLE_FUZZ")) : 400;
  for (int i = 0; i < iterations; ++i) {
    std::string bad = valid;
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
    ReadAll();
    EXPECT_EQ(vltest::ReadFile(DbPath()), bad);
    if (i % 4 == 0) OpenAsWriter();
  }
}

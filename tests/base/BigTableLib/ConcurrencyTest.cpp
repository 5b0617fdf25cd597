// The writer and read-only openers in separate processes, and the writer
// killed at random moments of its saves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "BigTableTestUtil.h"
#include "base/BigTableLib/MsgTable.h"
#include "support/TestSupport.h"

using namespace bigtable;

namespace {

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

void AddBatch(TMsgTable& t, int count) {
  for (int i = 0; i < count; ++i) {
    int64_t id = t.Count() + 1;  // IDs are dense: adds only
    t.Insert();
    t.SetMsgID(id);
    t.SetBizType(bttest::BizTypeFor(id));
    t.SetMessageText(bttest::MessageFor(id));
    t.Commit();
  }
}

void WriteProgress(const std::filesystem::path& path, int count) {
  auto tmp = path.string() + ".tmp";
  {
    std::ofstream(tmp) << count;
  }
  std::filesystem::rename(tmp, path);
}

int ReadProgress(const std::filesystem::path& path) {
  std::ifstream in(path);
  int n = 0;
  in >> n;
  return n;
}

constexpr int kCrashBatch = 5;

}  // namespace

// args: db, saves
VLTEST_CHILD_MAIN(soak_writer) {
  TMsgTable t(args.at(0));
  int saves = std::stoi(args.at(1));
  for (int s = 0; s < saves; ++s) {
    AddBatch(t, 1 + s % 20);
    t.SaveFile(false);
  }
  return 0;
}

// args: db, progress file; saves until killed
VLTEST_CHILD_MAIN(crash_writer) {
  TMsgTable t(args.at(0));
  for (;;) {
    AddBatch(t, kCrashBatch);
    t.SaveFile(false);
    WriteProgress(args.at(1), t.Count());
  }
}

// args: db, stage; saves 5 messages, then dies at `stage` of the next save.
VLTEST_CHILD_MAIN(stage_writer) {
  TMsgTable t(args.at(0));
  AddBatch(t, kCrashBatch);
  t.SaveFile(false);
  static int stop;
  stop = std::stoi(args.at(1));
  AddBatch(t, kCrashBatch);
  TSynBigTable::SaveStageHook = [](int stage) {
    if (stage == stop) std::_Exit(3);  // no destructor, no cleanup: as a kill
  };
  t.SaveFile(false);
  return 0;
}

// Opens the writer's table while this process has no descriptor left, and
// closes it while still short: it is refused, and changes nothing.
void RefusedOpen(const std::filesystem::path& db, const std::string& trace) {
#if !defined(__SANITIZE_ADDRESS__)  // its runtime opens files of its own
  SCOPED_TRACE(trace + ", no descriptor left");
  const std::string journal = db.string() + ".~jnl";
  const std::string before = vltest::ReadFile(db), journalBefore = vltest::ReadFile(journal);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(2);  // every descriptor below it is in use
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  bool refused = false;
  std::string error;
  {
    TMsgTable w(db);
    refused = w.Table().Refused();
    error = w.Table().OpenError();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(refused);
  EXPECT_NE(error.find("Too many open files"), std::string::npos) << error;
  // A shortage of the process, not a fault of the journal: the table is named.
  EXPECT_EQ(error.rfind("cannot open " + db.string() + ": ", 0), 0u) << error;
  EXPECT_EQ(vltest::ReadFile(db), before);
  ASSERT_TRUE(std::filesystem::exists(journal));
  EXPECT_EQ(vltest::ReadFile(journal), journalBefore);
#else
  static_cast<void>(db);
  static_cast<void>(trace);
#endif
}

TEST(BigTableConcurrency, WriterStoppedAtEachStepOfASave) {
  const auto db = vltest::TempDir() / "data.db";
  // Stopped before the new bytes are complete: the save is undone. Stopped
  // after: the writer's next open keeps it. A reader meanwhile sees the
  // state before it, from the journal. An open that could not apply the
  // journal (no descriptor left) keeps it, and the table, for the next.
  struct Case {
    int stage;
    int writerSees;
  } cases[] = {{1, kCrashBatch}, {2, kCrashBatch}, {3, 2 * kCrashBatch}, {4, 2 * kCrashBatch}};
  for (bool refusedFirst : {false, true}) {
    for (auto c : cases) {
      const std::string trace = "stage " + std::to_string(c.stage) + (refusedFirst ? ", refused first" : "");
      SCOPED_TRACE(trace);
      std::filesystem::remove(db);
      auto child = vltest::SpawnChild("stage_writer", {db.string(), std::to_string(c.stage)});
      ASSERT_EQ(child.Wait(), 3);
      ASSERT_TRUE(std::filesystem::exists(db.string() + ".~jnl")) << c.stage;
      std::string why;
      EXPECT_EQ(bttest::CheckSnapshot(db, why), kCrashBatch) << c.stage << why;
      if (refusedFirst) RefusedOpen(db, trace);
      {
        TMsgTable w(db);
        EXPECT_EQ(w.Count(), c.writerSees) << c.stage;
        EXPECT_TRUE(w.Table().MovedAsideTo().empty());
      }
      EXPECT_FALSE(std::filesystem::exists(db.string() + ".~jnl"));
      EXPECT_EQ(bttest::CheckSnapshot(db, why), c.writerSees) << c.stage << why;
      for (const auto& entry : std::filesystem::directory_iterator(db.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
    }
  }
  // Killed while writing the journal: the file was not touched yet.
  vltest::WriteFile(db.string() + ".~jnl", "VLBTJNL1 cut short");
  std::string why;
  EXPECT_EQ(bttest::CheckSnapshot(db, why), 2 * kCrashBatch) << why;
  RefusedOpen(db, "journal cut short");
  { TMsgTable w(db); EXPECT_EQ(w.Count(), 2 * kCrashBatch); }
  EXPECT_FALSE(std::filesystem::exists(db.string() + ".~jnl"));
}

// args: db, stop flag; reads whole snapshots until the flag file appears.
VLTEST_CHILD_MAIN(soak_reader) {
  int last = 0;
  while (!std::filesystem::exists(args.at(1))) {
    std::string why;
    int n = bttest::CheckSnapshot(args.at(0), why);
    if (n < 0 || n < last) {
      std::fprintf(stderr, "reader: %d after %d: %s\n", n, last, why.c_str());
      return 1;
    }
    last = n;
  }
  return 0;
}

TEST(BigTableConcurrency, ReaderSeesOnlyWholeSnapshotsWhileTheWriterSaves) {
  const auto db = vltest::TempDir() / "data.db";
  const int saves = EnvInt("VL_BIGTABLE_SOAK_SAVES", 1000);
  int expected = 0;
  for (int s = 0; s < saves; ++s) expected += 1 + s % 20;
  const auto stop = vltest::TempDir() / "stop";
  auto writer = vltest::SpawnChild("soak_writer", {db.string(), std::to_string(saves)});
  // Three more readers in their own processes, besides this one.
  std::vector<vltest::Child> readers;
  for (int r = 0; r < 3; ++r) readers.push_back(vltest::SpawnChild("soak_reader", {db.string(), stop.string()}));
  int reads = 0, last = 0, exitCode = -1;
  while ((exitCode = writer.Wait(std::chrono::milliseconds::zero())) == -1) {
    std::string why;
    int n = bttest::CheckSnapshot(db, why);
    ASSERT_GE(n, 0) << why;
    ASSERT_GE(n, last) << "snapshots never go back";
    last = n;
    ++reads;
  }
  EXPECT_EQ(exitCode, 0);
  vltest::WriteFile(stop, "");
  for (auto& r : readers) EXPECT_EQ(r.Wait(), 0);
  std::string why;
  EXPECT_EQ(bttest::CheckSnapshot(db, why), expected) << why;
  EXPECT_GT(reads, 0);
  RecordProperty("reads", reads);
  std::printf("reads %d, records %d\n", reads, expected);
}

TEST(BigTableConcurrency, KilledWriterLeavesTheLastOrTheInFlightSave) {
  const auto db = vltest::TempDir() / "data.db";
  const auto progress = vltest::TempDir() / "progress";
  const int kills = EnvInt("VL_BIGTABLE_KILLS", 50);
  std::mt19937 rng(99);
  int rolledBack = 0, interrupted = 0;
  for (int k = 0; k < kills; ++k) {
    const int before = ReadProgress(progress);
    auto child = vltest::SpawnChild("crash_writer", {db.string(), progress.string()});
    // Once the writer is saving, kill it at a random moment of its loop.
    ASSERT_TRUE(vltest::WaitUntil([&] { return ReadProgress(progress) > before; }));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    child.Kill(SIGKILL);
    const int done = ReadProgress(progress);  // last save known complete
    const std::string jnl = db.string() + ".~jnl";
    if (std::filesystem::exists(jnl) && vltest::ReadFile(jnl).rfind("VLBTJNL1", 0) == 0) ++interrupted;

    // A reader before any recovery: never refused, a whole snapshot.
    std::string why;
    int seen = bttest::CheckSnapshot(db, why);
    ASSERT_GE(seen, 0) << "kill " << k << ": " << why;
    EXPECT_TRUE(seen == done || seen == done + kCrashBatch) << seen << " vs " << done;

    // The writer's next open recovers: last completed or in-flight save.
    int recovered;
    {
      TMsgTable w(db);
      EXPECT_TRUE(w.Table().MovedAsideTo().empty()) << "kill " << k;
      recovered = w.Count();
      EXPECT_FALSE(std::filesystem::exists(w.Table().JournalName()));
    }
    ASSERT_TRUE(recovered == done || recovered == done + kCrashBatch)
        << "kill " << k << ": " << recovered << " vs " << done;
    EXPECT_GE(recovered, seen);
    if (recovered == done && seen == done) ++rolledBack;
    ASSERT_EQ(bttest::CheckSnapshot(db, why), recovered) << why;
    WriteProgress(progress, recovered);
  }
  RecordProperty("kills", kills);
  RecordProperty("rolled_back_or_clean", rolledBack);
  RecordProperty("interrupted_saves", interrupted);
  std::printf("kills %d, interrupted saves %d, rolled back or clean %d\n", kills, interrupted, rolledBack);
}

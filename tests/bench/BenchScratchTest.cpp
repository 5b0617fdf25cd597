// The scratch folders of the benchmark programs leave nothing in the
// temporary folder, however the program ends: the owner's destructor, a
// normal exit, a stop by signal, an uncaught exception.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "BenchScratch.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Everything a child left in its temporary folder.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
  return names;
}

// A program's scratch folder holding a nested file, as a benchmark fills it,
// and a benchmark's own folder inside it, alive when the program ends.
void FillProgramScratch() {
  const fs::path dir = benchsupport::ProgramScratch("scratch-test");
  fs::create_directories(dir / "tree" / "deep");
  std::ofstream(dir / "tree" / "deep" / "file.dat") << std::string(4096, 'x');
  static benchsupport::ScratchDir* const running = new benchsupport::ScratchDir("one-benchmark");
  std::ofstream(running->path() / "download.tmp") << std::string(4096, 'y');
  std::ofstream(dir / "ready") << "ready";
}

}  // namespace

VLTEST_CHILD_MAIN(scratch_returns) {
  FillProgramScratch();
  return 0;
}

VLTEST_CHILD_MAIN(scratch_exits) {
  FillProgramScratch();
  std::exit(4);
}

VLTEST_CHILD_MAIN(scratch_throws) {
  FillProgramScratch();
  throw std::runtime_error("a benchmark failed");
}

// Qt's runtime folder when the session has none: inside the program's
// folder, private to the user (exit code 5 otherwise).
VLTEST_CHILD_MAIN(scratch_runtime) {
  ::unsetenv("XDG_RUNTIME_DIR");
  benchsupport::PrivateRuntimeFolder();
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return 5;
  const fs::path dir = runtime;
  if (dir.parent_path() != benchsupport::ProgramScratch("unused")) return 5;
  if (fs::status(dir).permissions() != fs::perms::owner_all) return 5;
  std::ofstream(dir / "wayland-0.lock") << "x";
  return 0;
}

VLTEST_CHILD_MAIN(scratch_waits) {
  FillProgramScratch();
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

namespace {

TEST(BenchScratchTest, OwnerRemovesItsFolderAndContents) {
  const fs::path tmp = vltest::TempDir() / "owner-tmp";
  fs::create_directories(tmp);
  fs::path made;
  {
    const benchsupport::ScratchDir a(tmp, "bench-a"), b(tmp, "bench-a");
    made = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), tmp);
    EXPECT_EQ(a.path().filename().string().rfind("bench-a-", 0), 0u);
    fs::create_directories(a.path() / "x" / "y");
    std::ofstream(a.path() / "x" / "y" / "big.dat") << std::string(1 << 16, 'b');
    ASSERT_TRUE(fs::exists(a.path() / "x" / "y" / "big.dat"));
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(Entries(tmp).empty());
}

struct Ending {
  const char* role;
  int signal;    // sent once the folder is filled, or 0
  int expected;  // Child::Wait's answer
};

class ProgramScratchEnding : public testing::TestWithParam<Ending> {};

TEST_P(ProgramScratchEnding, LeavesNothingInTheTemporaryFolder) {
  const Ending ending = GetParam();
  const fs::path tmp = vltest::TempDir() / (std::string(ending.role) + "-tmp");
  fs::create_directories(tmp);
  vltest::Child child = vltest::SpawnChild(ending.role, {}, {"TMPDIR=" + tmp.string()});
  if (ending.signal != 0) {
    // Stopped only once the folder exists and is filled.
    ASSERT_TRUE(vltest::WaitUntil([&] {
      for (const auto& entry : fs::recursive_directory_iterator(tmp))
        if (entry.path().filename() == "ready") return true;
      return false;
    }, vltest::kHangBound));
    child.Kill(ending.signal);
  }
  EXPECT_EQ(child.Wait(vltest::kHangBound), ending.expected);
  EXPECT_EQ(Entries(tmp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Endings, ProgramScratchEnding,
                         testing::Values(Ending{"scratch_returns", 0, 0}, Ending{"scratch_exits", 0, 4},
                                         Ending{"scratch_runtime", 0, 0},
                                         Ending{"scratch_throws", 0, 128 + SIGABRT},
                                         Ending{"scratch_waits", SIGTERM, 128 + SIGTERM},
                                         Ending{"scratch_waits", SIGINT, 128 + SIGINT},
                                         Ending{"scratch_waits", SIGHUP, 128 + SIGHUP}),
                         [](const testing::TestParamInfo<Ending>& param) {
                           return std::string(param.param.role) + "_" + std::to_string(param.param.signal);
                         });

}  // namespace

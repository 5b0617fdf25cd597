// The client process registry against real processes: copies of a stand-in
// client program are registered, ended and started again with their
// original argument vectors.
#include <gtest/gtest.h>

#include <set>

#include "QPUpdate/Voreltabgup/f_ProcessMgr.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "ServiceFolder.h"
#include "platform/ServiceManager.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voreltabgup::TProcessMgr;

// Gives the tests a log of their own and remembers the programs they place, so that TearDown can
// end copies that a restart left running.
class ProcessMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qpupdate::ConfigureUpgradeLog(vltest::TempDir() / "log", "svc", true);
  }
  void TearDown() override {
    // Restarted copies run detached: end them.
    for (const fs::path& program : programs_)
      for (const auto& p : platform::FindProcessesByName(program.filename().string()))
        if (p.exePath == program) platform::EndProcess(p.pid, program, 2000ms);
    qpupdate::ResetUpgradeLog();
  }

  fs::path Place(const fs::path& folder) {
    programs_.push_back(vltest::PlaceProgram(folder, "VoreltabgupTestClient"));
    return programs_.back();
  }

  // Waits for the file the client writes under its own pid. Registration looks at what runs under
  // a pid, so the client must have reached its own code first.
  platform::ChildProcess Start(const fs::path& program, std::vector<std::string> args) {
    platform::Command command{program, std::move(args), {}, {}};
    std::error_code error;
    platform::ChildProcess child = platform::ChildProcess::Start(command, error);
    EXPECT_TRUE(child.valid()) << error.message();
    const fs::path started = program.parent_path() / ("started-" + std::to_string(child.pid()));
    EXPECT_TRUE(vltest::WaitUntil([&] { return fs::exists(started); }));
    return child;
  }

  // Argument vectors (without the program) of the running copies of `program`.
  std::multiset<std::vector<std::string>> RunningArgs(const fs::path& program) {
    // A multiset ignores the order in which processes are listed but keeps duplicates, so two
    // copies with equal arguments do not pass for one.
    std::multiset<std::vector<std::string>> all;
    for (const auto& p : platform::FindProcessesByName(program.filename().string())) {
      if (p.exePath != program) continue;
      std::vector<std::string> args = platform::ProcessCommandLine(p.pid);
      // The first entry is the program itself. An empty vector has no entry to erase, and erasing
      // from it would be undefined.
      if (!args.empty()) args.erase(args.begin());
      all.insert(args);
    }
    return all;
  }

  std::string Log() {
    std::string all;
    // Reads whatever files the log folder holds, so the tests do not depend on log file names.
    for (const auto& e : fs::recursive_directory_iterator(vltest::TempDir() / "log"))
      if (e.is_regular_file()) all += vltest::ReadFile(e.path());
    return all;
  }

  std::vector<fs::path> programs_;
};

TEST_F(ProcessMgrTest, RegistersOnlyRunningProcessesOnce) {
  TProcessMgr mgr;
  const fs::path program = Place(vltest::TempDir() / "app");
  platform::ChildProcess a = Start(program, {"one"});
  mgr.RegisterProcess(a.pid());
  mgr.RegisterProcess(a.pid());
  mgr.RegisterProcess(0);
  platform::ChildProcess gone = Start(program, {});
  const int goneId = gone.pid();
  // Ended before registration, so goneId is a real pid that no longer runs the program.
  gone.Kill();
  mgr.RegisterProcess(goneId);
  ASSERT_EQ(mgr.Count(), 1);
  EXPECT_EQ(mgr.Items(0)->ExeName, program.string());
  // An index past the end yields null instead of failing.
  EXPECT_EQ(mgr.Items(1), nullptr);
  // -1 reports an id that is not registered; 0 reports that the parameters were stored.
  EXPECT_EQ(mgr.SetCmdParams(goneId, "x"), -1);
  EXPECT_EQ(mgr.SetCmdParams(a.pid(), "x"), 0);
  EXPECT_EQ(mgr.Items(0)->CmdParams, "x");
  mgr.UnregisterProcess(a.pid());
  EXPECT_EQ(mgr.Count(), 0);
}

TEST_F(ProcessMgrTest, KillAllAndRestartWithOriginalArguments) {
  TProcessMgr mgr;
  const fs::path program = Place(vltest::TempDir() / "client folder");
  // Two copies with the same arguments, one with other arguments (one of
  // them holding a blank), and one whose arguments come by command.
  platform::ChildProcess same1 = Start(program, {"--mode", "a b"});
  platform::ChildProcess same2 = Start(program, {"--mode", "a b"});
  platform::ChildProcess other = Start(program, {"--mode", "c"});
  platform::ChildProcess given = Start(program, {"ignored"});
  for (auto* p : {&same1, &same2, &other, &given}) mgr.RegisterProcess(p->pid());
  ASSERT_EQ(mgr.Count(), 4);
  // These parameters replace the original "ignored" at the restart and are split by the quoting
  // rules into the two arguments "x y" and "z".
  ASSERT_EQ(mgr.SetCmdParams(given.pid(), "\"x y\" z"), 0);

  EXPECT_EQ(mgr.KillAll(), 0);
  for (auto* p : {&same1, &same2, &other, &given}) EXPECT_TRUE(p->Wait(vltest::kHangBound).has_value());
  EXPECT_TRUE(RunningArgs(program).empty());
  EXPECT_EQ(mgr.Count(), 4) << "ended processes stay listed until the restart";

  mgr.RestartProcess();
  EXPECT_EQ(mgr.Count(), 0);
  // Four processes ended but three start again: the two copies with --mode "a b" count as one.
  std::multiset<std::vector<std::string>> expected = {
      {"--mode", "a b"}, {"--mode", "c"}, {"x y", "z"}};
  EXPECT_TRUE(vltest::WaitUntil([&] { return RunningArgs(program) == expected; }, vltest::kHangBound));
  // Repeats the comparison because the wait only says that time ran out, while this prints the two
  // sets.
  EXPECT_EQ(RunningArgs(program), expected);
  const std::string log = Log();
  // The log names an entry by program path, underscore and quoted arguments. One of the two equal
  // copies is the duplicate, so the line must appear exactly once.
  const std::string duplicate = "进程[" + program.string() + "_--mode \"a b\"]注册重复";
  const size_t first = log.find(duplicate);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find(duplicate, first + 1), std::string::npos);
  // Started in its own folder.
  for (const auto& p : platform::FindProcessesByName(program.filename().string()))
    if (p.exePath == program) {
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(p.pid) + "/cwd"), program.parent_path());
    }
}

TEST_F(ProcessMgrTest, KillSameExeEndsOnlyThatProgram) {
  TProcessMgr mgr;
  const fs::path a = Place(vltest::TempDir() / "a");
  const fs::path b = Place(vltest::TempDir() / "b");
  platform::ChildProcess a1 = Start(a, {}), a2 = Start(a, {"2"}), b1 = Start(b, {});
  for (auto* p : {&a1, &a2, &b1}) mgr.RegisterProcess(p->pid());
  // Naming a2 must also end a1, which runs from the same path, but not b1, a copy in another
  // folder.
  EXPECT_EQ(mgr.KillSameExe(a2.pid()), 0);
  EXPECT_TRUE(a1.Wait(vltest::kHangBound).has_value());
  EXPECT_TRUE(a2.Wait(vltest::kHangBound).has_value());
  EXPECT_FALSE(b1.Wait(100ms).has_value());  // a short look: the other program must live on
  // Entries keep the order of registration: 0 is a1 and 2 is b1.
  EXPECT_TRUE(mgr.Items(0)->needRestart);
  EXPECT_FALSE(mgr.Items(2)->needRestart);
  // An id that was never registered gives 0 as well.
  EXPECT_EQ(mgr.KillSameExe(424242), 0);
  b1.Kill();
}

TEST_F(ProcessMgrTest, AProcessThatReplacedItsProgramIsLeftAlone) {
  TProcessMgr mgr;
  const fs::path program = Place(vltest::TempDir() / "app");
  const fs::path trigger = vltest::TempDir() / "go";
  // Once the trigger file exists, the client replaces itself with another program under the same
  // pid.
  platform::ChildProcess child = Start(program, {"exec-when", trigger.string()});
  mgr.RegisterProcess(child.pid());
  ASSERT_EQ(mgr.Count(), 1);
  vltest::WriteFile(trigger, "");
  ASSERT_TRUE(vltest::WaitUntil([&] { return platform::ProcessExePath(child.pid()).filename() == "sleep"; }));
  // The pid is still registered and alive, but its program path no longer matches. The call gives
  // 0 and must leave the process running.
  EXPECT_EQ(mgr.KillAndWait(child.pid(), vltest::kHangBound), 0);
  EXPECT_EQ(mgr.KillAll(), 0);
  // A short look: nothing must end the process.
  EXPECT_FALSE(child.Wait(200ms).has_value()) << "the pid now runs another program";
  EXPECT_FALSE(mgr.Items(0)->needRestart);
  child.Kill();
}

// One table for both directions: each line is what QuoteArguments makes of
// the arguments, and what platform::SplitCommandLine splits back into them,
// by the system's rules for backslashes and quotes.
TEST(QuoteArguments, RoundTripsThroughTheSplitByTheSystemsRules) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"a", "x\"y", R"(\\server\share)", "", "end"}, R"(a "x\"y" \\server\share "" end)"},
      {{"say \"hi\""}, R"("say \"hi\"")"},
      {{"\""}, R"("\"")"},
      {{"\"\""}, R"("\"\"")"},
      {{R"(C:\dir\)", "x y\\"}, R"(C:\dir\ "x y\\")"},  // trailing backslashes before the closing quote
      {{R"(a\"b)"}, R"("a\\\"b")"},                         // a backslash before a quote
      {{R"(a\\"b c)"}, R"("a\\\\\"b c")"},
      {{R"(\\)"}, R"(\\)"},                                // backslashes before no quote stay
      {{"tab\there", "--k=v"}, "\"tab\there\" --k=v"},
      {{"", ""}, R"("" "")"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Pins the exact text, so a different quoting that would split back equally well fails here.
    EXPECT_EQ(voreltabgup::QuoteArguments(c.args), c.line);
    EXPECT_EQ(platform::SplitCommandLine(c.line), c.args);
  }
}

TEST(QuoteArguments, IsTheInverseOfTheSplit) {
  // Only the round trip counts here, not the form of the line. An empty list must give no
  // arguments, while an empty string in a list must survive as an argument.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"a"}, {"a", "b"}, {"with blank", "x"}, {"", "y"}, {"tab\there"}, {"/p/C:\\x y\\z.exe", "--k=v"}};
  for (const auto& args : cases)
    EXPECT_EQ(platform::SplitCommandLine(voreltabgup::QuoteArguments(args)), args) << voreltabgup::QuoteArguments(args);
}

}  // namespace

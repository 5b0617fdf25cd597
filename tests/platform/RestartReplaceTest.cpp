#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/RestartReplace.h"
#include "platform/ServiceManager.h"
#include "platform/WinError.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path Dir() { return vltest::TempDir() / "files"; }

// Scheduling needs elevation: granted to this program (and its children)
// by the platform's setting, also where the tests do not run as root.
const bool kElevated = ::setenv("VORELTA_SERVICE_ADMIN", "1", 1) == 0;

// The platform's start-up command, as the machine would run it.
platform::RunResult RunStartup() {
  platform::Command command;
  command.program = vltest::BinDir() / "vlstartup";
  return platform::RunAndWait(command, vltest::kHangBound);
}

TEST(RestartReplace, StartupCommandAppliesTheOperationsInOrder) {
  fs::create_directories(Dir() / "sub");
  vltest::WriteFile(Dir() / "QPService.new", "new service");
  vltest::WriteFile(Dir() / "QPService", "old service");
  vltest::WriteFile(Dir() / "obsolete.dll", "x");
  vltest::WriteFile(Dir() / "a", "A");
  fs::create_directories(Dir() / "emptyfolder");

  // Order matters: a -> b, then b -> c leaves c with A's content.
  ASSERT_EQ(platform::ScheduleMoveAtRestart(Dir() / "QPService.new", Dir() / "QPService"), 0u);
  ASSERT_EQ(platform::ScheduleMoveAtRestart(Dir() / "obsolete.dll", ""), 0u);
  ASSERT_EQ(platform::ScheduleMoveAtRestart(Dir() / "a", Dir() / "b"), 0u);
  ASSERT_EQ(platform::ScheduleMoveAtRestart(Dir() / "b", Dir() / "sub" / "c"), 0u);
  ASSERT_EQ(platform::ScheduleMoveAtRestart(Dir() / "emptyfolder", ""), 0u);

  const auto pending = platform::PendingRestartOperations();
  ASSERT_EQ(pending.size(), 5u);
  EXPECT_EQ(pending[1].source, Dir() / "obsolete.dll");
  EXPECT_TRUE(pending[1].target.empty());
  // Nothing happens before the start-up.
  EXPECT_EQ(vltest::ReadFile(Dir() / "QPService"), "old service");

  const auto run = RunStartup();
  ASSERT_FALSE(run.error) << run.error.message();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(vltest::ReadFile(Dir() / "QPService"), "new service");
  EXPECT_FALSE(fs::exists(Dir() / "QPService.new"));
  EXPECT_FALSE(fs::exists(Dir() / "obsolete.dll"));
  EXPECT_FALSE(fs::exists(Dir() / "a"));
  EXPECT_FALSE(fs::exists(Dir() / "b"));
  EXPECT_EQ(vltest::ReadFile(Dir() / "sub" / "c"), "A");
  EXPECT_FALSE(fs::exists(Dir() / "emptyfolder"));
  EXPECT_TRUE(platform::PendingRestartOperations().empty());

  // A second start has nothing to do.
  EXPECT_EQ(RunStartup().exitCode, 0);
}

TEST(RestartReplace, AFailedOperationIsReportedAndTheRestStillRuns) {
  fs::create_directories(Dir());
  vltest::WriteFile(Dir() / "later", "L");
  ASSERT_EQ(platform::ScheduleMoveAtRestart(Dir() / "missing", Dir() / "target"), 0u);
  ASSERT_EQ(platform::ScheduleMoveAtRestart(Dir() / "later", Dir() / "moved"), 0u);
  const auto results = platform::ApplyRestartOperations();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_FALSE(results[0].error.empty());
  EXPECT_TRUE(results[1].ok);
  EXPECT_EQ(vltest::ReadFile(Dir() / "moved"), "L");
  EXPECT_TRUE(platform::PendingRestartOperations().empty()) << "a failed operation is not retried for ever";

  // The start-up command says so in its exit code. A folder that is not
  // empty cannot be deleted; a file that is already gone counts as deleted.
  vltest::WriteFile(Dir() / "full" / "x", "x");
  ASSERT_EQ(platform::ScheduleMoveAtRestart(Dir() / "gone", ""), 0u);
  EXPECT_EQ(RunStartup().exitCode, 0);
  ASSERT_EQ(platform::ScheduleMoveAtRestart(Dir() / "full", ""), 0u);
  EXPECT_EQ(RunStartup().exitCode, 1);
  EXPECT_TRUE(fs::exists(Dir() / "full" / "x"));
}

TEST(RestartReplace, RelativePathsAreScheduledAbsolute) {
  fs::create_directories(Dir());
  const fs::path before = fs::current_path();
  fs::current_path(Dir());
  const uint32_t scheduled = platform::ScheduleMoveAtRestart("new.bin", "old.bin");
  fs::current_path(before);
  ASSERT_EQ(scheduled, 0u);
  const auto pending = platform::PendingRestartOperations();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].source, Dir() / "new.bin");
  EXPECT_EQ(pending[0].target, Dir() / "old.bin");
}

// The operations of a list, one "source -> target" each.
std::vector<std::string> Described(const std::vector<platform::PendingFileOperation>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back(op.source.string() + " -> " + op.target.string());
  return out;
}

// The start-up command takes out of the list the operations it applied,
// whatever an installer changed meanwhile: here it withdraws product A's
// operations (it recovered A's killed install) and appends product C's
// while the command works through A's and B's. The installer's change is
// made beforehand through the real calls and the list's file as it left it
// kept; the list goes back as it was, and the change lands, under the
// list's lock, once the command has applied what it read and before it can
// take anything out. B's are applied, C's wait whole for the next start.
TEST(RestartReplace, AnOperationAppendedWhileTheRestartRunsWaitsForTheNextStart) {
  fs::create_directories(Dir());
  const auto staged = [](const std::string& product, int count) {
    std::vector<platform::PendingFileOperation> ops;
    for (int i = 0; i < count; ++i) {
      const std::string name = product + std::to_string(i);
      vltest::WriteFile(Dir() / (name + ".new"), "new " + name);
      vltest::WriteFile(Dir() / name, "old " + name);
      ops.push_back({Dir() / (name + ".new"), Dir() / name});
    }
    return ops;
  };
  const auto a = staged("a", 2), b = staged("b", 3), c = staged("c", 2);
  std::vector<platform::PendingFileOperation> read = a;
  read.insert(read.end(), b.begin(), b.end());
  std::vector<platform::PendingFileOperation> changed = b;
  changed.insert(changed.end(), c.begin(), c.end());

  const fs::path hive = platform::RegistryHivePath(platform::RegHive::LocalMachine);
  std::string before, after;
  bool exists = false;
  ASSERT_EQ(platform::ScheduleMovesAtRestart(read), 0u);
  ASSERT_TRUE(platform::ReadWholeFile(hive, before, exists) && exists);
  const auto ofA = [](const platform::PendingFileOperation& op) { return op.source.filename().string()[0] == 'a'; };
  ASSERT_EQ(platform::WithdrawRestartOperations(ofA), 0u);
  ASSERT_EQ(platform::ScheduleMovesAtRestart(c), 0u);
  ASSERT_EQ(Described(platform::PendingRestartOperations()), Described(changed));
  ASSERT_TRUE(platform::ReadWholeFile(hive, after, exists) && exists);

  // Declared in this order so that a failed check lets the lock go before
  // the command is waited for.
  platform::RunResult run;
  std::jthread restart;
  std::optional<platform::FileLock> lock(std::in_place);
  std::string error;
  ASSERT_TRUE(lock->Acquire(hive, error)) << error;
  ASSERT_TRUE(platform::ReplaceFileAtomically(hive, before, error)) << error;
  ASSERT_EQ(Described(platform::PendingRestartOperations()), Described(read));
  restart = std::jthread([&run] { run = RunStartup(); });
  ASSERT_TRUE(vltest::WaitUntil([&] { return !fs::exists(b.back().source); })) << "the command applies what it read";
  ASSERT_TRUE(platform::ReplaceFileAtomically(hive, after, error)) << error;
  lock.reset();
  restart.join();
  ASSERT_FALSE(run.error) << run.error.message();
  EXPECT_EQ(run.exitCode, 0);

  for (const auto& op : read) EXPECT_EQ(vltest::ReadFile(op.target), "new " + op.target.filename().string());
  EXPECT_EQ(Described(platform::PendingRestartOperations()), Described(c)) << "dropped from the list";
  for (const auto& op : c) EXPECT_EQ(vltest::ReadFile(op.target), "old " + op.target.filename().string());
  EXPECT_EQ(RunStartup().exitCode, 0);
  for (const auto& op : c) EXPECT_EQ(vltest::ReadFile(op.target), "new " + op.target.filename().string());
  EXPECT_TRUE(platform::PendingRestartOperations().empty());
}

// The start-up command run with its output kept: standard output in
// `out`, standard error in `err`. `env` as for platform::Command.
platform::RunResult RunStartupInto(const fs::path& out, const fs::path& err, std::vector<std::string> env = {}) {
  platform::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "exec \"$0\" >\"$1\" 2>\"$2\"", (vltest::BinDir() / "vlstartup").string(), out.string(),
                  err.string()};
  command.env = std::move(env);
  return platform::RunAndWait(command, vltest::kHangBound);
}

// The environment that kills the start-up command at the `at`-th call that
// changes the file `name` of `folder` (the test shim, preloaded): right
// after that call, or right before it when `after` is false.
std::vector<std::string> KillAtChangeOf(const fs::path& folder, const std::string& name, int at = 1,
                                        bool after = true) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD=" + (vltest::BinDir() / "libVltestKillShim.so").string(),
          // The shim is loaded before a sanitizer runtime.
          std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0",
          "VLTEST_KILL_PROGRAM=vlstartup", "VLTEST_KILL_FOLDER=" + folder.string(), "VLTEST_KILL_NAME=" + name,
          "VLTEST_KILL_AT=" + std::to_string(at), std::string("VLTEST_KILL_AFTER=") + (after ? "1" : "0")};
}

// Where a start-up is killed: right after its `at`-th move onto the target
// `target`. With `cutThenKilledAfter`, right before that move instead; its
// record is then cut off inside its write (as a power cut or a full disk
// leaves it), and the next start is killed as well, right after its move
// onto that target.
struct StartupKill {
  const char* name;
  const char* target;
  int at = 1;
  const char* cutThenKilledAfter = nullptr;
};

void PrintTo(const StartupKill& kill, std::ostream* out) {
  *out << "killed at move " << kill.at << " onto " << kill.target;
  if (kill.cutThenKilledAfter != nullptr) *out << ", record cut, then killed after " << kill.cutThenKilledAfter;
}

// The record the start-up writes before each move: cut in the middle of
// the last one, which is the one of the move `source` -> `target`.
void CutTheLastBegunRecord(const fs::path& source, const fs::path& target) {
  const fs::path file =
      platform::RegistryHivePath(platform::RegHive::LocalMachine).parent_path() / "PendingFileRenameOperations.begun";
  const std::string bytes = vltest::ReadFile(file);
  const size_t at = bytes.rfind(source.string() + '\0' + target.string() + '\0');
  ASSERT_NE(at, std::string::npos) << "no record of the move begun";
  fs::resize_file(file, at + source.string().size() + 1 + target.string().size() / 2);
}

class StartupKilled : public testing::TestWithParam<StartupKill> {};

// A list of a chain (a -> b, then b -> c), two moves onto one target
// (s1 -> t, s2 -> t, then s3 -> u), a file moved away and its place filled
// again (v -> w, then s4 -> v), 5000 replacements of existing files and a
// delete. The start-up is killed at one of its moves; the next start makes
// the rest: it exits 0, reports no applied move as failed (the moves made
// before are named so), and every operation is applied once: c holds a's
// bytes, t s2's, u s3's, w v's, v s4's, each target its new bytes.
TEST_P(StartupKilled, TheNextStartMakesTheRestAndReportsNoMadeMoveAsFailed) {
  constexpr int kFiles = 5000;
  const fs::path staged = Dir() / "staged", targets = Dir() / "targets";
  fs::create_directories(staged);
  fs::create_directories(targets);
  vltest::WriteFile(targets / "a", "bytes of a");
  vltest::WriteFile(targets / "b", "old b");
  vltest::WriteFile(staged / "obsolete", "x");
  for (const char* name : {"s1", "s2", "s3", "s4"}) vltest::WriteFile(staged / name, std::string("bytes of ") + name);
  vltest::WriteFile(targets / "t", "old t");
  vltest::WriteFile(targets / "v", "bytes of v");
  std::vector<platform::PendingFileOperation> ops{{targets / "a", targets / "b"}, {targets / "b", targets / "c"},
                                                  {staged / "s1", targets / "t"}, {staged / "s2", targets / "t"},
                                                  {staged / "s3", targets / "u"}, {targets / "v", targets / "w"},
                                                  {staged / "s4", targets / "v"}};
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    vltest::WriteFile(staged / name, "new " + name);
    vltest::WriteFile(targets / name, "old " + name);
    ops.push_back({staged / name, targets / name});
  }
  ops.push_back({staged / "obsolete", ""});
  ASSERT_EQ(platform::ScheduleMovesAtRestart(ops), 0u);

  const fs::path out = vltest::TempDir() / "startup.out", err = vltest::TempDir() / "startup.err";
  const StartupKill& kill = GetParam();
  const bool cut = kill.cutThenKilledAfter != nullptr;
  const platform::RunResult killed = RunStartupInto(out, err, KillAtChangeOf(targets, kill.target, kill.at, !cut));
  ASSERT_FALSE(killed.error) << killed.error.message();
  ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << "not killed at " << kill.target;
  ASSERT_EQ(platform::PendingRestartOperations().size(), ops.size()) << "the killed start took operations out";
  if (cut) {
    ASSERT_TRUE(fs::exists(staged / kill.target)) << "killed after the move";
    ASSERT_NO_FATAL_FAILURE(CutTheLastBegunRecord(staged / kill.target, targets / kill.target));
    const platform::RunResult again = RunStartupInto(out, err, KillAtChangeOf(targets, kill.cutThenKilledAfter));
    ASSERT_FALSE(again.error) << again.error.message();
    ASSERT_EQ(again.exitCode, 128 + SIGKILL) << "not killed at " << kill.cutThenKilledAfter;
    ASSERT_EQ(platform::PendingRestartOperations().size(), ops.size()) << "the killed start took operations out";
  }

  const platform::RunResult next = RunStartupInto(out, err);
  ASSERT_FALSE(next.error) << next.error.message();
  const std::string said = vltest::ReadFile(out), failed = vltest::ReadFile(err);
  EXPECT_EQ(next.exitCode, 0) << failed.substr(0, 2000);
  EXPECT_EQ(failed.find("failed"), std::string::npos) << failed.substr(0, 2000);
  const std::string firstMove = (targets / "a").string() + " -> " + (targets / "b").string() + "\n";
  EXPECT_NE(said.find("moved before " + firstMove), std::string::npos) << "the move the killed start made";

  EXPECT_FALSE(fs::exists(targets / "a"));
  EXPECT_FALSE(fs::exists(targets / "b"));
  EXPECT_EQ(vltest::ReadFile(targets / "c"), "bytes of a");
  EXPECT_EQ(vltest::ReadFile(targets / "t"), "bytes of s2");
  EXPECT_EQ(vltest::ReadFile(targets / "u"), "bytes of s3");
  EXPECT_EQ(vltest::ReadFile(targets / "w"), "bytes of v");
  EXPECT_EQ(vltest::ReadFile(targets / "v"), "bytes of s4");
  for (const char* name : {"s1", "s2", "s3", "s4"}) EXPECT_FALSE(fs::exists(staged / name)) << name;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_EQ(vltest::ReadFile(targets / name), "new " + name);
    ASSERT_FALSE(fs::exists(staged / name)) << name;
  }
  EXPECT_FALSE(fs::exists(staged / "obsolete"));
  EXPECT_TRUE(platform::PendingRestartOperations().empty());
  // A start after that has nothing to do, and says nothing failed.
  EXPECT_EQ(RunStartupInto(out, err).exitCode, 0);
  EXPECT_EQ(vltest::ReadFile(err), "");
}

INSTANTIATE_TEST_SUITE_P(RestartReplace, StartupKilled,
                         testing::Values(StartupKill{"AfterTheFirstLinkOfAChain", "b"},
                                         StartupKill{"AfterTheChain", "c"},
                                         StartupKill{"AfterTheSecondMoveOntoOneTarget", "t", 2},
                                         // v -> w, then s4 -> v: killed once v is filled again.
                                         StartupKill{"AfterAMovedAwayFileIsReplaced", "v", 2},
                                         StartupKill{"HalfWay", "f2500"},
                                         StartupKill{"AfterTheLastMove", "f4999"},
                                         StartupKill{"RecordCutThenKilledAgain", "f1000", 1, "f3000"}),
                         [](const testing::TestParamInfo<StartupKill>& row) { return std::string(row.param.name); });

// An operation whose staged file an installer withdrew (and removed) while
// the start-up applied the list it had read: the start-up reports it as
// withdrawn, not failed, and exits 0 once the rest applied. The list's
// file is held under its lock as it was when the command read it, and gets
// the withdrawal before the command can write.
TEST(RestartReplace, AnOperationWithdrawnWhileTheStartupRunsIsNoFailure) {
  fs::create_directories(Dir());
  vltest::WriteFile(Dir() / "kept.new", "new kept");
  vltest::WriteFile(Dir() / "kept", "old kept");
  vltest::WriteFile(Dir() / "withdrawn", "old withdrawn");
  const platform::PendingFileOperation withdrawn{Dir() / "withdrawn.new", Dir() / "withdrawn"};
  const platform::PendingFileOperation kept{Dir() / "kept.new", Dir() / "kept"};
  const fs::path hive = platform::RegistryHivePath(platform::RegHive::LocalMachine);
  std::string before, after;
  bool exists = false;
  ASSERT_EQ(platform::ScheduleMovesAtRestart({withdrawn, kept}), 0u);
  ASSERT_TRUE(platform::ReadWholeFile(hive, before, exists) && exists);
  ASSERT_EQ(platform::WithdrawRestartOperations(
                [&](const platform::PendingFileOperation& op) { return op.source == withdrawn.source; }),
            0u);
  ASSERT_TRUE(platform::ReadWholeFile(hive, after, exists) && exists);

  const fs::path out = vltest::TempDir() / "startup.out", err = vltest::TempDir() / "startup.err";
  platform::RunResult run;
  std::jthread restart;
  std::optional<platform::FileLock> lock(std::in_place);
  std::string error;
  ASSERT_TRUE(lock->Acquire(hive, error)) << error;
  ASSERT_TRUE(platform::ReplaceFileAtomically(hive, before, error)) << error;
  restart = std::jthread([&] { run = RunStartupInto(out, err); });
  ASSERT_TRUE(vltest::WaitUntil([&] { return !fs::exists(kept.source); })) << "the command applies what it read";
  ASSERT_TRUE(platform::ReplaceFileAtomically(hive, after, error)) << error;
  lock.reset();
  restart.join();
  ASSERT_FALSE(run.error) << run.error.message();
  EXPECT_EQ(run.exitCode, 0) << vltest::ReadFile(err);
  EXPECT_EQ(vltest::ReadFile(err), "");
  EXPECT_NE(vltest::ReadFile(out).find("withdrawn " + withdrawn.source.string() + " -> " + withdrawn.target.string()),
            std::string::npos)
      << vltest::ReadFile(out);
  EXPECT_EQ(vltest::ReadFile(kept.target), "new kept");
  EXPECT_EQ(vltest::ReadFile(withdrawn.target), "old withdrawn");
  EXPECT_TRUE(platform::PendingRestartOperations().empty());
}

constexpr int kSchedulers = 3;
constexpr int kEach = 25;

VLTEST_CHILD_MAIN(restart_scheduler) {
  for (int i = 0; i < kEach; ++i) {
    const fs::path source = Dir() / (args[0] + "-" + std::to_string(i));
    if (platform::ScheduleMoveAtRestart(source, source.string() + ".done") != 0) return 2;
  }
  return 0;
}

TEST(RestartReplace, ConcurrentSchedulersLoseNothing) {
  std::vector<vltest::Child> children;
  for (int c = 0; c < kSchedulers; ++c) children.push_back(vltest::SpawnChild("restart_scheduler", {std::to_string(c)}));
  for (auto& c : children) ASSERT_EQ(c.Wait(vltest::kHangBound), 0);
  const auto pending = platform::PendingRestartOperations();
  ASSERT_EQ(pending.size(), static_cast<size_t>(kSchedulers * kEach));
  for (int c = 0; c < kSchedulers; ++c) {
    int next = 0;
    for (const auto& op : pending) {
      const std::string name = op.source.filename().string();
      if (name.rfind(std::to_string(c) + "-", 0) != 0) continue;
      EXPECT_EQ(name, std::to_string(c) + "-" + std::to_string(next++));
      EXPECT_EQ(op.target.string(), op.source.string() + ".done");
    }
    EXPECT_EQ(next, kEach);
  }
}

fs::path Marker(const std::string& tag) { return vltest::TempDir() / ("startup-" + tag); }

// A service program: records that it runs, then waits to be ended.
VLTEST_CHILD_MAIN(startup_service) {
  vltest::WriteFile(Marker(args[0]), std::to_string(platform::CurrentProcessId()));
  for (;;) ::pause();
}

std::string Command(const std::string& tag) {
  return "\"" + platform::ProgramPath().string() + "\" --vltest-child=startup_service " + tag;
}

TEST(RestartReplace, StartupCommandStartsTheAutomaticServicesAfterTheReplacements) {
  ::setenv("VORELTA_SERVICE_ADMIN", "1", 1);
  // The automatic service's program only exists once the replacement ran.
  fs::create_directories(Dir());
  fs::copy_file(platform::ProgramPath(), Dir() / "staged");
  const std::string replaced = (Dir() / "QPService").string();
  ASSERT_EQ(platform::ScheduleMoveAtRestart(Dir() / "staged", replaced), 0u);
  using platform::ServiceStartType;
  ASSERT_EQ(platform::CreateService({"QPUpdateService", "", "\"" + replaced + "\" --vltest-child=startup_service auto",
                                     ServiceStartType::Automatic, ""}), 0u);
  ASSERT_EQ(platform::CreateService({"ServiceQPIPC", "", Command("demand"), ServiceStartType::OnDemand, ""}), 0u);
  ASSERT_EQ(platform::CreateService({"Off", "", Command("off"), ServiceStartType::Disabled, ""}), 0u);
  ASSERT_EQ(platform::CreateService({"AlreadyUp", "", Command("up"), ServiceStartType::Automatic, ""}), 0u);
  ASSERT_EQ(platform::StartService("AlreadyUp"), 0u);
  ASSERT_TRUE(vltest::WaitUntil([] { return fs::exists(Marker("up")) && !vltest::ReadFile(Marker("up")).empty(); }));
  const std::string upPid = vltest::ReadFile(Marker("up"));

  const auto run = RunStartup();
  EXPECT_EQ(run.exitCode, 0);
  platform::ServiceStatus status;
  ASSERT_EQ(platform::QueryServiceStatus("QPUpdateService", status), 0u);
  EXPECT_EQ(status.state, platform::ServiceState::Running);
  ASSERT_TRUE(vltest::WaitUntil([] { return fs::exists(Marker("auto")) && !vltest::ReadFile(Marker("auto")).empty(); }));
  EXPECT_EQ(vltest::ReadFile(Marker("auto")), std::to_string(status.pid));
  EXPECT_EQ(platform::ProcessExePath(status.pid), fs::path(replaced));
  EXPECT_EQ(vltest::ReadFile(Marker("up")), upPid) << "a running service is left alone";
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(Marker("demand")));
  EXPECT_FALSE(fs::exists(Marker("off")));

  for (const char* name : {"QPUpdateService", "AlreadyUp"}) EXPECT_EQ(platform::StopService(name, 100ms), 0u);
}

// Runs as an unprivileged user without the admin setting.
VLTEST_CHILD_MAIN(restart_unprivileged) {
  ::unsetenv("VORELTA_SERVICE_ADMIN");
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
      return 200;
    }
  }
  return static_cast<int>(platform::ScheduleMoveAtRestart("/tmp/new.bin", "/tmp/old.bin"));
}

TEST(RestartReplace, SchedulingNeedsElevationAndASource) {
  ASSERT_TRUE(kElevated);
  EXPECT_EQ(vltest::SpawnChild("restart_unprivileged").Wait(), static_cast<int>(platform::winerror::ERROR_ACCESS_DENIED));
  EXPECT_EQ(platform::ScheduleMoveAtRestart("", Dir() / "x"), platform::winerror::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(platform::PendingRestartOperations().empty());
}

TEST(RestartReplace, ABatchIsAppendedWholeInOrderOrNotAtAll) {
  fs::create_directories(Dir());
  ASSERT_EQ(platform::ScheduleMoveAtRestart(Dir() / "first", Dir() / "one"), 0u);
  std::vector<platform::PendingFileOperation> batch;
  for (int i = 0; i < 500; ++i) {
    batch.push_back({Dir() / ("staged" + std::to_string(i)), Dir() / "sub" / ("f" + std::to_string(i))});
  }
  batch.push_back({Dir() / "obsolete", ""});
  ASSERT_EQ(platform::ScheduleMovesAtRestart(batch), 0u);
  auto pending = platform::PendingRestartOperations();
  ASSERT_EQ(pending.size(), 502u);
  EXPECT_EQ(pending[0].source, Dir() / "first");
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(pending[i + 1].source, batch[i].source) << i;
    EXPECT_EQ(pending[i + 1].target, batch[i].target) << i;
  }
  // One bad operation anywhere in a batch: none of it is written.
  std::vector<platform::PendingFileOperation> bad = {{Dir() / "x", Dir() / "y"}, {"", Dir() / "z"}};
  EXPECT_EQ(platform::ScheduleMovesAtRestart(bad), platform::winerror::ERROR_INVALID_PARAMETER);
  bad = {{Dir() / "x", Dir() / "y"}, {Dir() / std::string("n\0ul", 5), Dir() / "z"}};
  EXPECT_EQ(platform::ScheduleMovesAtRestart(bad), platform::winerror::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(platform::ScheduleMovesAtRestart({}), 0u);
  pending = platform::PendingRestartOperations();
  EXPECT_EQ(pending.size(), 502u);
  EXPECT_EQ(pending.back().source, Dir() / "obsolete");
}

}  // namespace

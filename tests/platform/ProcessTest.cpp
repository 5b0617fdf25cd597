#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Child roles of this test program.
VLTEST_CHILD_MAIN(exit_with) { return std::atoi(args.at(0).c_str()); }

VLTEST_CHILD_MAIN(sleep) {
  std::this_thread::sleep_for(vltest::kHangBound);  // the tests end it
  return 0;
}

// Writes what the child sees: its folder, two variables, and whether the
// descriptor number args[1] is open.
VLTEST_CHILD_MAIN(report) {
  const char* x = std::getenv("VLTEST_X");
  const char* y = std::getenv("VLTEST_Y");
  const bool fdOpen = ::fcntl(std::atoi(args.at(1).c_str()), F_GETFD) != -1;
  vltest::WriteFile(args.at(0), fs::current_path().string() + "\n" + (x ? x : "-") + "\n" + (y ? y : "-") + "\n" +
                                    (fdOpen ? "open" : "closed") + "\n");
  return 0;
}

// As another user: looks program args[1] up by name and tries to end pid
// args[0]; the exit code is the EndResult, or 50 when the lookup missed it.
VLTEST_CHILD_MAIN(end_as_nobody) {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 51;
  const platform::ProcessId pid = std::atoi(args.at(0).c_str());
  const auto found = platform::FindProcessesByName(args.at(1));
  if (found.size() != 1 || found[0].pid != pid || !found[0].exePath.empty()) return 50;
  return static_cast<int>(platform::EndProcess(pid, args.at(1)));
}

// Exits 0 when the command line it reads is exactly how it was started:
// the program, the role argument, then `args` as given.
VLTEST_CHILD_MAIN(check_command_line) {
  std::vector<std::string> expected = {platform::ProgramPath().string(), "--vltest-child=check_command_line"};
  expected.insert(expected.end(), args.begin(), args.end());
  return platform::CurrentCommandLine() == expected ? 0 : 1;
}

// As another user: exits 0 when the arguments of pid args[0] stay unread.
VLTEST_CHILD_MAIN(read_args_as_nobody) {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 51;
  return platform::ProcessCommandLine(std::atoi(args.at(0).c_str())).empty() ? 0 : 1;
}

// Owns named mutex args[0] as a single-instance program does, with 64 MiB
// of memory in use and eight more threads, then writes file args[1] and
// sleeps. Killed, it takes a while to tear down: its main thread turns
// zombie at once, while the last of the others unmaps the memory and
// closes the mutex's file.
VLTEST_CHILD_MAIN(own_mutex_among_threads) {
  bool existed = true;
  const std::unique_ptr<platform::NamedMutex> instance = platform::NamedMutex::Create(args.at(0), true, &existed);
  if (existed) return 1;
  std::vector<char> memory(64u << 20);
  std::memset(memory.data(), 1, memory.size());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { std::this_thread::sleep_for(600s); });
  vltest::WriteFile(args.at(1), "ready");
  for (std::thread& thread : threads) thread.join();
  return 0;
}

platform::Command SelfAs(const std::string& role, std::vector<std::string> args = {}) {
  platform::Command command;
  command.program = platform::ProgramPath();
  command.args.push_back("--vltest-child=" + role);
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

// What standard stream `fd` is: "null" (/dev/null), "pipe", "closed" or
// "other".
std::string StreamKind(int fd) {
  struct stat seen {};
  struct stat null {};
  if (::fstat(fd, &seen) != 0) return "closed";
  if (S_ISFIFO(seen.st_mode)) return "pipe";
  if (::stat("/dev/null", &null) == 0 && S_ISCHR(seen.st_mode) && seen.st_rdev == null.st_rdev) return "null";
  return "other";
}

std::string StreamsLine(const char* who) {
  return std::string(who) + " " + std::to_string(::getpid()) + " stdin=" + StreamKind(0) +
         " stdout=" + StreamKind(1) + "\n";
}

// A program started detached: tells on its standard error which streams it
// got, writes a line to its standard output, marks the folder args[0] with
// "ready.<pid>" and runs until "stop" appears there.
VLTEST_CHILD_MAIN(detached_writer) {
  const fs::path flags = args.at(0);
  const std::string line = StreamsLine("detached");
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::fputs("output of the detached program\n", stdout);
  std::fflush(stdout);
  vltest::WriteFile(flags / ("ready." + std::to_string(::getpid())), "");
  return vltest::WaitUntil([&] { return fs::exists(flags / "stop"); }) ? 0 : 1;
}

// Writes the streams it got into the file args[0].
VLTEST_CHILD_MAIN(stream_kinds) {
  vltest::WriteFile(args.at(0), StreamsLine("child"));
  return 0;
}

// On the pipe the test reads: starts args[0] (a copy of this program) as
// detached_writer with the folder args[1] and ends; the detached pid goes
// into args[1]/pid, and a waited-for child writes its streams to
// args[1]/child.
VLTEST_CHILD_MAIN(detached_starter) {
  const fs::path flags = args.at(1);
  if (platform::RunAndWait(SelfAs("stream_kinds", {(flags / "child").string()}), vltest::kHangBound).exitCode != 0)
    return 2;
  platform::Command command;
  command.program = args.at(0);
  command.args = {"--vltest-child=detached_writer", flags.string()};
  std::error_code error;
  const platform::ProcessId pid = platform::StartDetached(command, error);
  if (pid <= 0) {
    std::fprintf(stderr, "not started: %s\n", error.message().c_str());
    return 1;
  }
  vltest::WriteFile(flags / "pid", std::to_string(pid));
  std::printf("started %d\n", pid);
  return 0;
}

// A copy of this test program under another name, to tell processes apart
// by their executable.
fs::path CopyOfSelf(const std::string& name) {
  const fs::path copy = vltest::TempDir() / "bin" / name;
  fs::create_directories(copy.parent_path());
  fs::copy_file(platform::ProgramPath(), copy, fs::copy_options::overwrite_existing);
  return copy;
}

std::vector<platform::ProcessId> PidsOf(const std::vector<platform::ProcessInfo>& infos) {
  std::vector<platform::ProcessId> pids;
  for (const auto& i : infos) pids.push_back(i.pid);
  return pids;
}

// Ends whatever a test started and left running, also when it failed half
// way: a left-over child would hold the test's output open.
class ProcessTest : public ::testing::Test {
 protected:
  void Track(platform::ProcessId pid, const fs::path& program) { started_.emplace_back(pid, program); }
  void TearDown() override {
    for (const auto& [pid, program] : started_) platform::EndProcess(pid, program);
  }

 private:
  std::vector<std::pair<platform::ProcessId, fs::path>> started_;
};

// True while /proc still lists the pid at all, zombies included.
bool ProcEntryExists(platform::ProcessId pid) { return fs::exists("/proc/" + std::to_string(pid)); }

TEST_F(ProcessTest, WaitedExitCodes) {
  struct Case {
    std::string code;
    int expected;
  } cases[] = {{"0", 0}, {"7", 7}, {"255", 255}};
  for (const auto& c : cases) {
    const platform::RunResult r = platform::RunAndWait(SelfAs("exit_with", {c.code}), vltest::kHangBound);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_FALSE(r.timedOut);
    EXPECT_GT(r.pid, 0);
    EXPECT_EQ(r.exitCode, c.expected) << c.code;
  }

  // Ended by a signal: 128 + its number. The child gets default signal
  // handling even though this process ignores the signal.
  ::signal(SIGTERM, SIG_IGN);
  std::error_code ec;
  platform::ChildProcess child = platform::ChildProcess::Start(SelfAs("sleep"), ec);
  ASSERT_TRUE(child.valid()) << ec.message();
  Track(child.pid(), platform::ProgramPath());
  ASSERT_TRUE(vltest::WaitUntil([&] { return platform::ProcessExePath(child.pid()) == platform::ProgramPath(); }));
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.Wait(vltest::kHangBound), 128 + SIGTERM);
  EXPECT_FALSE(child.valid());
}

TEST_F(ProcessTest, StartFailuresAreReported) {
  platform::Command missing;
  missing.program = vltest::TempDir() / "no-such-program";
  platform::RunResult r = platform::RunAndWait(missing);
  EXPECT_EQ(r.error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(r.pid, 0);

  std::error_code ec;
  EXPECT_EQ(platform::StartDetached(missing, ec), 0);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

  // Not executable.
  platform::Command text;
  text.program = vltest::TempDir() / "notes.txt";
  vltest::WriteFile(text.program, "hello");
  EXPECT_EQ(platform::RunAndWait(text).error, std::errc::permission_denied);

  // A working folder that does not exist.
  platform::Command noDir = SelfAs("exit_with", {"0"});
  noDir.workingDir = vltest::TempDir() / "no-such-folder";
  EXPECT_TRUE(platform::RunAndWait(noDir).error);

  // The argument vector reaches the program unchanged: nothing is a shell.
  platform::Command echo;
  echo.program = "echo";  // looked up in PATH
  echo.args = {"$(touch " + (vltest::TempDir() / "pwned").string() + ")", ";", "|"};
  const platform::RunResult e = platform::RunAndWait(echo, vltest::kHangBound);
  ASSERT_FALSE(e.error) << e.error.message();
  EXPECT_EQ(e.exitCode, 0);
  EXPECT_FALSE(fs::exists(vltest::TempDir() / "pwned"));
}

TEST_F(ProcessTest, FolderEnvironmentAndDescriptors) {
  const fs::path folder = vltest::TempDir() / "work";
  fs::create_directories(folder);
  const fs::path out = vltest::TempDir() / "report.txt";
  // A descriptor without close-on-exec, as a lock file might be.
  const int fd = ::open((vltest::TempDir() / "lock").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 3);
  ::setenv("VLTEST_X", "inherited", 1);

  platform::Command command = SelfAs("report", {out.string(), std::to_string(fd)});
  command.workingDir = folder;
  command.env = {"VLTEST_X=replaced", "VLTEST_Y=added"};
  const platform::RunResult r = platform::RunAndWait(command, vltest::kHangBound);
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(vltest::ReadFile(out), folder.string() + "\nreplaced\nadded\nclosed\n");

  // Without options: this process's folder and environment.
  const platform::RunResult plain = platform::RunAndWait(SelfAs("report", {out.string(), std::to_string(fd)}), vltest::kHangBound);
  ASSERT_EQ(plain.exitCode, 0);
  EXPECT_EQ(vltest::ReadFile(out), fs::current_path().string() + "\ninherited\n-\nclosed\n");
  ::close(fd);
}

TEST_F(ProcessTest, StartNamedGivesTheProgramTheNameOfItsCommandLine) {
  const fs::path out = vltest::TempDir() / "argv.txt";
  for (const std::string name : {"named-by-caller", ""}) {
    std::error_code error;
    platform::ChildProcess child = platform::ChildProcess::StartNamed(
        {"/bin/sh", {"-c", "cat /proc/$$/cmdline > " + out.string(), "x"}, {}, {}}, name, error);
    ASSERT_TRUE(child.valid()) << error.message();
    ASSERT_EQ(child.Wait(vltest::kHangBound), 0);
    const std::string argv = vltest::ReadFile(out);
    EXPECT_EQ(argv.substr(0, argv.find('\0')), name.empty() ? "/bin/sh" : name);
  }
}

TEST_F(ProcessTest, WaitTimesOutAndAbandonedChildrenAreReaped) {
  std::error_code ec;
  platform::ChildProcess child = platform::ChildProcess::Start(SelfAs("sleep"), ec);
  ASSERT_TRUE(child.valid()) << ec.message();
  const platform::ProcessId pid = child.pid();
  Track(pid, platform::ProgramPath());
  EXPECT_EQ(child.Wait(50ms), std::nullopt);  // a short look: it must still run
  EXPECT_TRUE(child.valid());
  EXPECT_TRUE(platform::IsProcessRunning(pid));

  // Killed but not yet waited for: a zombie, which no longer runs.
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(vltest::WaitUntil([&] { return !platform::IsProcessRunning(pid); }));
  EXPECT_TRUE(ProcEntryExists(pid));
  EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  EXPECT_FALSE(ProcEntryExists(pid));

  // A run that times out leaves the program running; once it ends, nothing
  // of it stays behind although nobody waits for it.
  const platform::RunResult r = platform::RunAndWait(SelfAs("sleep"), 50ms);  // the run's own time-out
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.timedOut);
  Track(r.pid, platform::ProgramPath());
  EXPECT_TRUE(platform::IsProcessRunning(r.pid));
  EXPECT_EQ(platform::EndProcess(r.pid, platform::ProgramPath()), platform::EndResult::Ended);
  EXPECT_TRUE(vltest::WaitUntil([&] { return !ProcEntryExists(r.pid); }));
}

TEST_F(ProcessTest, DetachedChildRunsInItsOwnSessionAndLeavesNoZombie) {
  const fs::path out = vltest::TempDir() / "detached.txt";
  std::error_code ec;
  const platform::ProcessId pid =
      platform::StartDetached(SelfAs("report", {out.string(), "0"}), ec);
  ASSERT_GT(pid, 0) << ec.message();
  EXPECT_TRUE(vltest::WaitUntil([&] { return fs::exists(out); }));
  // Ended and reaped: /proc no longer knows it.
  EXPECT_TRUE(vltest::WaitUntil([&] { return !ProcEntryExists(pid); }));

  const platform::ProcessId sleeper = platform::StartDetached(SelfAs("sleep"), ec);
  ASSERT_GT(sleeper, 0) << ec.message();
  Track(sleeper, platform::ProgramPath());
  EXPECT_EQ(::getsid(sleeper), sleeper);
  EXPECT_EQ(platform::EndProcess(sleeper, platform::ProgramPath()), platform::EndResult::Ended);
  EXPECT_TRUE(vltest::WaitUntil([&] { return !ProcEntryExists(sleeper); }));
}

// Reads `fd` until its end or until `deadline`; true when the end came.
bool ReadToEnd(int fd, std::chrono::steady_clock::time_point deadline, std::string& text) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
}

// A program whose standard output and error are a pipe (a shell's `|` or
// `$(...)`) starts another detached and ends: the pipe ends with it while
// the detached program runs on. That program reads and writes /dev/null
// and keeps its errors in <runtime folder>/<program>.err, emptied at each
// start; a child that is waited for still shares its starter's streams.
TEST_F(ProcessTest, ADetachedProgramLeavesItsStartersPipeAndKeepsItsErrorsInItsOwnFile) {
  const fs::path program = CopyOfSelf("detached-writer");
  const fs::path flags = vltest::TempDir() / "flags";
  fs::create_directories(flags);
  int out[2];
  int in[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> argvText = {platform::ProgramPath().string(), "--vltest-child=detached_starter",
                                       program.string(), flags.string()};
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t starter = 0;
  const int spawned = ::posix_spawn(&starter, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);

  // The test keeps the starter's input pipe open all along.
  std::string seen;
  const bool ended = ReadToEnd(out[0], std::chrono::steady_clock::now() + vltest::kHangBound, seen);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ::close(in[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  const platform::ProcessId pid = std::stoi(vltest::ReadFile(flags / "pid"));
  Track(pid, program);
  ASSERT_TRUE(ended) << "the pipe of the starter stayed open; it read so far: " << seen;
  EXPECT_TRUE(platform::IsProcessRunning(pid)) << "the pipe ended only with the detached program";
  EXPECT_EQ(seen, "started " + std::to_string(pid) + "\n");
  const std::string child = vltest::ReadFile(flags / "child");
  EXPECT_EQ(child.substr(child.find(" stdin=")), " stdin=pipe stdout=pipe\n");

  const fs::path errors = vltest::RuntimeDir() / "detached-writer.err";
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(flags / ("ready." + std::to_string(pid))); }))
      << "the detached program did not start";
  EXPECT_EQ(vltest::ReadFile(errors), "detached " + std::to_string(pid) + " stdin=null stdout=null\n");

  // Started again: the file holds the new start's lines only.
  std::error_code error;
  const platform::ProcessId again =
      platform::StartDetached({program, {"--vltest-child=detached_writer", flags.string()}, {}, {}}, error);
  ASSERT_GT(again, 0) << error.message();
  Track(again, program);
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(flags / ("ready." + std::to_string(again))); }))
      << "the second start did not run";
  EXPECT_EQ(vltest::ReadFile(errors), "detached " + std::to_string(again) + " stdin=null stdout=null\n");

  vltest::WriteFile(flags / "stop", "");
  for (const platform::ProcessId p : {pid, again})
    EXPECT_TRUE(vltest::WaitUntil([&] { return !platform::IsProcessRunning(p); })) << "detached program " << p << " did not end";
}

TEST_F(ProcessTest, ListedAndEndedByName) {
  // Two names that the kernel's 15-character process name cannot tell apart,
  // of this test process only (other test runs may list theirs meanwhile).
  const std::string unique = std::to_string(::getpid());
  const std::string nameA = "VoreltaLongProgram" + unique + "A", nameB = "VoreltaLongProgram" + unique + "B";
  const fs::path a = CopyOfSelf(nameA);
  const fs::path b = CopyOfSelf(nameB);
  std::error_code ec;
  std::vector<platform::ChildProcess> children;
  for (const fs::path& program : {a, a, b}) {
    platform::Command command = SelfAs("sleep");
    command.program = program;
    children.push_back(platform::ChildProcess::Start(command, ec));
    ASSERT_TRUE(children.back().valid()) << ec.message();
    Track(children.back().pid(), program);
  }
  const platform::ProcessId a1 = children[0].pid(), a2 = children[1].pid(), b1 = children[2].pid();
  ASSERT_TRUE(vltest::WaitUntil([&] { return platform::FindProcessesByName(nameA).size() == 2; }));

  const auto found = platform::FindProcessesByName(nameA);
  EXPECT_EQ(PidsOf(found), (std::vector<platform::ProcessId>{std::min(a1, a2), std::max(a1, a2)}));
  for (const auto& info : found) EXPECT_EQ(info.exePath, a);
  EXPECT_EQ(PidsOf(platform::FindProcessesByName(nameB)), std::vector<platform::ProcessId>{b1});
  EXPECT_TRUE(platform::FindProcessesByName("voreltalongprogram" + unique + "a").empty());  // case counts
  EXPECT_TRUE(platform::FindProcessesByName("VoreltaLongProg").empty());
  EXPECT_TRUE(platform::FindProcessesByName("").empty());
  // This process finds itself (beside other tests of this program).
  const auto self = PidsOf(platform::FindProcessesByName(platform::ProgramPath().filename().string()));
  EXPECT_NE(std::find(self.begin(), self.end(), platform::CurrentProcessId()), self.end());

  // Ended by name, one by path; the other program's process stays.
  EXPECT_EQ(platform::EndProcess(a1, nameA), platform::EndResult::Ended);
  EXPECT_EQ(platform::EndProcess(a2, a), platform::EndResult::Ended);
  EXPECT_EQ(children[0].Wait(vltest::kHangBound), 128 + SIGKILL);
  EXPECT_EQ(children[1].Wait(vltest::kHangBound), 128 + SIGKILL);
  EXPECT_TRUE(platform::FindProcessesByName(nameA).empty());
  EXPECT_TRUE(platform::IsProcessRunning(b1));
}

TEST_F(ProcessTest, EndingChecksThatThePidStillRunsTheExpectedProgram) {
  const fs::path program = CopyOfSelf("VLGuarded");
  platform::Command command = SelfAs("sleep");
  command.program = program;
  std::error_code ec;
  platform::ChildProcess child = platform::ChildProcess::Start(command, ec);
  ASSERT_TRUE(child.valid()) << ec.message();
  const platform::ProcessId pid = child.pid();
  Track(pid, program);
  ASSERT_TRUE(vltest::WaitUntil([&] { return platform::ProcessExePath(pid) == program; }));

  // What a recycled pid looks like: the pid runs something else.
  const fs::path wrong[] = {"VLOther", "vlguarded", "VLGuard", vltest::TempDir() / "elsewhere/VLGuarded", ""};
  for (const fs::path& expected : wrong) {
    EXPECT_EQ(platform::EndProcess(pid, expected), platform::EndResult::OtherProgram) << expected;
  }
  EXPECT_TRUE(platform::IsProcessRunning(pid));

  EXPECT_EQ(platform::EndProcess(pid, "VLGuarded"), platform::EndResult::Ended);
  EXPECT_EQ(child.Wait(vltest::kHangBound), 128 + SIGKILL);
  // Gone: nothing to end, whatever is expected.
  EXPECT_EQ(platform::EndProcess(pid, "VLGuarded"), platform::EndResult::NotRunning);
  EXPECT_EQ(platform::EndProcess(0, "VLGuarded"), platform::EndResult::NotRunning);
  EXPECT_EQ(platform::EndProcess(-1, "VLGuarded"), platform::EndResult::NotRunning);
}

// Once EndProcess says a program ended, its instance mutex is free and
// IsProcessRunning agrees: a new instance started right then serves
// instead of finding the old one still there.
TEST_F(ProcessTest, AnEndedProgramHasLetGoOfItsInstance) {
  const std::string name = "VoreltaEndedInstance" + std::to_string(::getpid());
  for (int round = 0; round < 8; ++round) {
    const fs::path ready = vltest::TempDir() / ("ready-" + std::to_string(round));
    vltest::Child child = vltest::SpawnChild("own_mutex_among_threads", {name, ready.string()});
    Track(child.pid(), platform::ProgramPath());
    ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(ready); })) << "round " << round;

    ASSERT_EQ(platform::EndProcess(child.pid(), platform::ProgramPath()), platform::EndResult::Ended);
    EXPECT_FALSE(platform::IsProcessRunning(child.pid())) << "round " << round;
    bool existed = true;
    const std::unique_ptr<platform::NamedMutex> next = platform::NamedMutex::Create(name, true, &existed);
    EXPECT_FALSE(existed) << "round " << round << ": the ended program still held its instance";
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  }
}

TEST_F(ProcessTest, AnotherUsersProcessIsFoundButNotEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path program = CopyOfSelf("VLTarget");
  platform::Command command = SelfAs("sleep");
  command.program = program;
  std::error_code ec;
  platform::ChildProcess target = platform::ChildProcess::Start(command, ec);
  ASSERT_TRUE(target.valid()) << ec.message();
  Track(target.pid(), program);
  ASSERT_TRUE(vltest::WaitUntil([&] { return platform::ProcessExePath(target.pid()) == program; }));

  // Its executable is hidden from the other user, so the short name serves.
  const platform::RunResult r =
      platform::RunAndWait(SelfAs("end_as_nobody", {std::to_string(target.pid()), "VLTarget"}), vltest::kHangBound);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.exitCode, static_cast<int>(platform::EndResult::Denied));
  EXPECT_TRUE(platform::IsProcessRunning(target.pid()));
}

TEST_F(ProcessTest, ReplacedProgramFileIsStillFoundAndEnded) {
  // An update replaces the program file while the old program still runs.
  const fs::path program = CopyOfSelf("VLUpdated");
  platform::Command command = SelfAs("sleep");
  command.program = program;
  std::error_code ec;
  platform::ChildProcess child = platform::ChildProcess::Start(command, ec);
  ASSERT_TRUE(child.valid()) << ec.message();
  Track(child.pid(), program);
  ASSERT_TRUE(vltest::WaitUntil([&] { return platform::ProcessExePath(child.pid()) == program; }));
  const fs::path fresh = program.string() + ".new";
  vltest::WriteFile(fresh, "new version");
  fs::rename(fresh, program);

  EXPECT_EQ(platform::ProcessExePath(child.pid()), program);
  EXPECT_EQ(PidsOf(platform::FindProcessesByName("VLUpdated")), std::vector<platform::ProcessId>{child.pid()});
  EXPECT_EQ(platform::EndProcess(child.pid(), program), platform::EndResult::Ended);
  EXPECT_EQ(child.Wait(vltest::kHangBound), 128 + SIGKILL);
}

TEST_F(ProcessTest, CurrentIds) {
  EXPECT_EQ(platform::CurrentProcessId(), ::getpid());
  EXPECT_TRUE(platform::IsProcessRunning(platform::CurrentProcessId()));
  EXPECT_EQ(platform::ProcessExePath(platform::CurrentProcessId()), platform::ProgramPath());
  EXPECT_EQ(platform::CurrentThreadId(), ::getpid());  // the main thread
  platform::ThreadId other = 0;
  std::thread([&] { other = platform::CurrentThreadId(); }).join();
  EXPECT_GT(other, 0);
  EXPECT_NE(other, platform::CurrentThreadId());
  EXPECT_FALSE(platform::IsProcessRunning(0));
  EXPECT_FALSE(platform::IsProcessRunning(-5));
}

// Arguments come back whole: blanks, empty ones and non-ASCII text included.
TEST_F(ProcessTest, CommandLineComesBackWhole) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"plain"}, {"two words", "", "t\xc3\xa4xt", "--flag=a b"}}) {
    const platform::RunResult run = platform::RunAndWait(SelfAs("check_command_line", args), vltest::kHangBound);
    ASSERT_FALSE(run.error) << run.error.message();
    EXPECT_EQ(run.exitCode, 0) << args.size() << " arguments";
  }
}

TEST_F(ProcessTest, ArgumentsOfAnotherProcessOfThisUser) {
  const std::vector<std::string> args = {"two words", "", "--flag=a b"};
  platform::Command command = SelfAs("sleep", args);
  std::error_code ec;
  platform::ChildProcess child = platform::ChildProcess::Start(command, ec);
  ASSERT_TRUE(child.valid()) << ec.message();
  Track(child.pid(), platform::ProgramPath());
  std::vector<std::string> expected = {platform::ProgramPath().string(), "--vltest-child=sleep"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_TRUE(vltest::WaitUntil([&] { return platform::ProcessCommandLine(child.pid()) == expected; }));

  if (::geteuid() == 0) {
    const platform::RunResult r =
        platform::RunAndWait(SelfAs("read_args_as_nobody", {std::to_string(child.pid())}), vltest::kHangBound);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.exitCode, 0) << "another user's arguments are not read";
  }
  child.Kill();
  EXPECT_TRUE(platform::ProcessCommandLine(child.pid()).empty());
  EXPECT_TRUE(platform::ProcessCommandLine(0).empty());
}

TEST_F(ProcessTest, ParentAndStartTimeOfAProcess) {
  const auto before = std::chrono::system_clock::now();
  std::error_code ec;
  platform::ChildProcess child = platform::ChildProcess::Start(SelfAs("sleep"), ec);
  ASSERT_TRUE(child.valid()) << ec.message();
  Track(child.pid(), platform::ProgramPath());
  const auto after = std::chrono::system_clock::now();

  EXPECT_EQ(platform::ParentProcessId(child.pid()), platform::CurrentProcessId());
  const auto started = platform::ProcessStartTime(child.pid());
  ASSERT_TRUE(started.has_value());
  // The boot time is kept to the second, so the start is too.
  EXPECT_GE(*started, before - 2s);
  EXPECT_LE(*started, after + 2s);
  // This process started no later than its child.
  const auto self = platform::ProcessStartTime(platform::CurrentProcessId());
  ASSERT_TRUE(self.has_value());
  EXPECT_LE(*self, *started);

  const platform::ProcessId pid = child.pid();
  child.Kill();  // and reaped: the pid is gone
  EXPECT_EQ(platform::ParentProcessId(pid), 0);
  EXPECT_FALSE(platform::ProcessStartTime(pid).has_value());
  EXPECT_EQ(platform::ParentProcessId(0), 0);
  EXPECT_FALSE(platform::ProcessStartTime(-1).has_value());
}

}  // namespace

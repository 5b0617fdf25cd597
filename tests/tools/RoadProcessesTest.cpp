// What a demo road leaves running, and how the next road ends it
// (tools/road-processes.sh): a road run twice on one folder, with stand-in
// programs (copies of `sleep`) started as the roads start theirs, leaves
// exactly one of each and none whose working folder it deleted, whatever
// the folder's path; and a damaged record ends nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* const kSuffixDeleted = " (deleted)";

std::string WithoutDeleted(std::string path) {
  const std::string suffix = kSuffixDeleted;
  if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
    path.resize(path.size() - suffix.size());
  return path;
}

// A running process of this test: its program file and working folder, as
// the system names them.
struct Running {
  int pid;
  std::string program;  // without " (deleted)"
  std::string cwd;      // as named, " (deleted)" kept
};

// The running processes whose program file lies in `folder` (ended ones
// waiting to be reaped name no program and are left out).
std::vector<Running> RunningFrom(const fs::path& folder) {
  const std::string prefix = fs::weakly_canonical(folder).string() + "/";
  std::vector<Running> found;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    const std::string program = WithoutDeleted(fs::read_symlink(entry.path() / "exe", gone).string());
    if (gone || program.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", gone).string();
    if (gone) continue;
    found.push_back({std::stoi(name), program, cwd});
  }
  return found;
}

std::map<std::string, int> CountByProgram(const std::vector<Running>& running) {
  std::map<std::string, int> counts;
  for (const Running& r : running) ++counts[r.program];
  return counts;
}

std::string Shown(const std::vector<Running>& running) {
  std::string text;
  for (const Running& r : running) text += "\n  pid " + std::to_string(r.pid) + " " + r.program + " in " + r.cwd;
  return text;
}

// A bash script run in a process group of its own; returns its exit code
// (128 + signal), -1 when it outran the hang bound. Its output goes to
// `output`.
int RunScript(const std::string& script, const std::vector<std::string>& args, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> text = {"bash", "-c", script, "road-script"};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "bash", &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return -1;
  int status = 0;
  if (!vltest::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The record helpers, and a stand-in program: a copy of `sleep` in the
// test's own folder, so that every process it runs is the test's.
class RoadProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    ASSERT_EQ(RunScript(R"sh(cp "$(command -v sleep)" "$1")sh", {server_.string()}, log_), 0) << vltest::ReadFile(log_);
  }
  void TearDown() override {
    // Whatever a road of this test left, and a stand-in run by hand.
    for (const Running& r : RunningFrom(vltest::TempDir())) ::kill(r.pid, SIGKILL);
  }

  // Runs `script` with the helpers sourced: $1 is road-processes.sh, then
  // `args`.
  int Road(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all = {helpers_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return RunScript("set -euo pipefail\n. \"$1\"\nshift\n" + script, all, log_);
  }
  std::string Log() const { return vltest::ReadFile(log_); }

  const fs::path helpers_ = vltest::SourceDir() / "tools" / "road-processes.sh";
  const fs::path bin_ = vltest::TempDir() / "bin";
  const fs::path server_ = bin_ / "server";
  const fs::path log_ = vltest::TempDir() / "road.log";
};

// A road as the demo roads run one, on <road> with the stand-in <server>:
// ends what the last road left and what runs from the folder it makes
// again, makes it, starts a server from the build folder (recorded as its
// program at once, as the roads record theirs) and a shell from the folder
// by its resolved path (as the environment chooser starts it; the road does
// not know its pid).
const char* const kRoad = R"sh(
road=$1 server=$2
shell=$road/shell
mkdir -p "$road"
road_end_left "$road" "$shell"
rm -rf "$shell"
mkdir -p "$shell"
cp "$server" "$shell/Vantrel"
setsid "$server" infinity </dev/null >/dev/null 2>&1 &
road_keep "$road" $! "$server"
real=$(cd "$shell" && pwd -P)
(cd "$real" && setsid "$real/Vantrel" infinity </dev/null >/dev/null 2>&1 &)
)sh";

// The shell started again by hand in its folder, as a user does.
const char* const kByHand = R"sh(
cd "$1/shell" && setsid ./Vantrel infinity </dev/null >/dev/null 2>&1 &
)sh";

struct FolderCase {
  const char* name;
  // The road's folder: under TempDir, or reached through a link there.
  const char* folder;
  const char* link;  // "" for none
  bool restartedByHand;
};

void PrintTo(const FolderCase& c, std::ostream* out) {
  *out << c.folder << (*c.link != '\0' ? " through a link" : "")
       << (c.restartedByHand ? ", shell started again by hand" : "");
}

class RoadFolders : public RoadProcesses, public ::testing::WithParamInterface<FolderCase> {};

// The second run leaves one server and one shell, and no process whose
// working folder it deleted.
TEST_P(RoadFolders, TheSecondRunLeavesOneOfEachAndNoneInADeletedFolder) {
  const FolderCase& c = GetParam();
  const fs::path real = vltest::TempDir() / c.folder;
  fs::create_directories(real);
  fs::path road = real;
  if (*c.link != '\0') {
    road = vltest::TempDir() / c.link;
    fs::create_directory_symlink(real, road);
  }
  const std::string shell = fs::weakly_canonical(real / "shell" / "Vantrel").string();
  const std::string server = fs::weakly_canonical(server_).string();
  const std::map<std::string, int> expected = {{server, 1}, {shell, 1}};
  ASSERT_EQ(Road(kRoad, {road.string(), server_.string()}), 0) << Log();
  // The first road's server and shell run their programs.
  ASSERT_TRUE(vltest::WaitUntil([&] { return CountByProgram(RunningFrom(vltest::TempDir())) == expected; }))
      << Shown(RunningFrom(vltest::TempDir()));
  if (c.restartedByHand) {
    // The user closed the shell and started it again.
    for (const Running& r : RunningFrom(real / "shell")) ::kill(r.pid, SIGKILL);
    ASSERT_EQ(Road(kByHand, {road.string()}), 0) << Log();
    ASSERT_TRUE(vltest::WaitUntil([&] {
      const std::vector<Running> running = RunningFrom(real / "shell");
      return running.size() == 1 && running[0].cwd.find(kSuffixDeleted) == std::string::npos;
    })) << Shown(RunningFrom(vltest::TempDir()));
  }
  ASSERT_EQ(Road(kRoad, {road.string(), server_.string()}), 0) << Log();

  std::vector<Running> running;
  // What the road ends may take a moment to go; the wait ends once it has.
  const bool settled = vltest::WaitUntil([&] {
    running = RunningFrom(vltest::TempDir());
    for (const Running& r : running)
      if (r.cwd.find(kSuffixDeleted) != std::string::npos) return false;
    return CountByProgram(running) == expected;
  });
  EXPECT_TRUE(settled) << "running:" << Shown(running) << "\nroad log:\n" << Log();
}

INSTANTIATE_TEST_SUITE_P(Paths, RoadFolders,
                         ::testing::Values(FolderCase{"plain", "c++ (copy) [1]/road", "", false},
                                           FolderCase{"link", "c++ (copy) [2]/road", "road-link", false},
                                           FolderCase{"byHand", "c++ (copy) [3]/road", "", true},
                                           FolderCase{"linkByHand", "c++ (copy) [4]/road", "road-link", true}),
                         [](const ::testing::TestParamInfo<FolderCase>& row) { return row.param.name; });

// A server started as the roads start theirs (`setsid <program> &`, then
// `road_keep` with `$!`) is recorded as its program even while the child
// has not yet become that program (held here at a gate, as a busy machine
// holds it), and the next road ends it.
TEST_F(RoadProcesses, AServerIsRecordedAsItsProgramBeforeItRunsIt) {
  const fs::path road = vltest::TempDir() / "c++ (copy)" / "road";
  fs::create_directories(road);
  const fs::path gate = vltest::TempDir() / "gate";
  const char* const kStart = R"sh(
road=$1 server=$2 gate=$3
mkfifo "$gate"
(read -r _ <"$gate"; exec setsid "$server" infinity </dev/null >/dev/null 2>&1) &
road_keep "$road" $! "$server"
cat "$road/left-running"
echo open >"$gate"
)sh";
  ASSERT_EQ(Road(kStart, {road.string(), server_.string(), gate.string()}), 0) << Log();
  const std::string record = vltest::ReadFile(road / "left-running");
  const std::string server = fs::weakly_canonical(server_).string();
  const size_t space = record.find(' ');
  ASSERT_NE(space, std::string::npos) << record;
  EXPECT_EQ(record.substr(space + 1), server + "\n");

  // Once it runs its program, the road names it, and the next road ends it.
  const int pid = std::stoi(record.substr(0, space));
  EXPECT_TRUE(vltest::WaitUntil([&] {
    const std::vector<Running> running = RunningFrom(bin_);
    return running.size() == 1 && running[0].pid == pid;
  })) << Shown(RunningFrom(bin_));
  ASSERT_EQ(Road(R"sh(road_left "$1")sh", {road.string()}), 0);
  EXPECT_NE(Log().find(std::to_string(pid) + " " + server + "\n"), std::string::npos) << Log();
  ASSERT_EQ(Road(R"sh(road_end_left "$1")sh", {road.string()}), 0) << Log();
  EXPECT_TRUE(vltest::WaitUntil([&] { return RunningFrom(bin_).empty(); })) << Shown(RunningFrom(bin_));
}

// A record line without a positive pid and a program ends nothing: not the
// road's own process group (`kill 0`); the good line beside it still ends
// its process.
TEST_F(RoadProcesses, ADamagedRecordEndsNothing) {
  const fs::path road = vltest::TempDir() / "road";
  fs::create_directories(road);
  // A process the record names rightly.
  const char* const kStart = R"sh(
setsid "$2" infinity </dev/null >/dev/null 2>&1 &
road_keep "$1" $! "$2"
)sh";
  ASSERT_EQ(Road(kStart, {road.string(), server_.string()}), 0) << Log();
  ASSERT_TRUE(vltest::WaitUntil([&] { return RunningFrom(bin_).size() == 1; }));
  const int good = RunningFrom(bin_)[0].pid;
  // The damaged lines beside it, and a process of the road's own group.
  const char* const kEnd = R"sh(
road=$1 server=$2 good=$3
"$server" infinity </dev/null >/dev/null 2>&1 &
echo $! >"$road/same-group.pid"
printf '%s\n' 0 '0 ' "00 " "0 $server" '' ' ' 'abc' "$good" "x$good $server" >>"$road/left-running"
road_end_left "$road"
echo "road ended what it left"
)sh";
  const int exitCode = Road(kEnd, {road.string(), server_.string(), std::to_string(good)});
  EXPECT_EQ(exitCode, 0) << Log();
  EXPECT_NE(Log().find("road ended what it left"), std::string::npos) << Log();
  const int sameGroup = std::stoi("0" + vltest::ReadFile(road / "same-group.pid"));
  // The recorded server ends (waited for); the other one runs on.
  EXPECT_TRUE(vltest::WaitUntil([&] {
    const std::vector<Running> running = RunningFrom(bin_);
    return running.size() == 1 && running[0].pid == sameGroup;
  })) << Shown(RunningFrom(bin_));
}

}  // namespace

// What a demo road leaves running, and how the next road ends it
// (tools/road-processes.sh): a road run twice on one folder, with stand-in
// programs (copies of `sleep`) started as the roads start theirs, leaves
// exactly one of each and none whose working folder it deleted, whatever
// the folder's path; a damaged record, or one copied with a checkout, ends
// nothing. And the roads themselves (tools/main-road.sh,
// tools/shell-demo/shell-road.sh) on a build folder of stand-ins: they keep
// to their own folders, fail at the step that fails (a wrong answer of the
// shell's page too), run one at a time, leave the next road its lock when
// killed, end on Ctrl-C and take relative folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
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

// A bash script started in a process group of its own (the group's id is
// its pid), 0 when it could not start, with SIGINT and SIGQUIT at their
// defaults as a terminal starts it (a test program started in the
// background by a script ignores them, and a shell cannot trap a signal
// ignored at its start). Its output goes to `output`; `environment` lines
// ("NAME=value") are added to this process's.
pid_t StartScript(const std::string& script, const std::vector<std::string>& args, const fs::path& output,
                  const std::vector<std::string>& environment = {}) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGINT);
  ::sigaddset(&defaults, SIGQUIT);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> text = {"bash", "-c", script, "road-script"};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& set : environment) replaced = replaced || entry.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) == 0;
    if (!replaced) env.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "bash", &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  return spawned == 0 ? pid : 0;
}

// The exit code of a script StartScript started (128 + signal), -1 when it
// outran the hang bound (then it and its group are killed). A road is a
// chain of steps, each printing its line to `output` as it begins: the
// bound counts from the output's last change, so a loaded machine that
// runs every step slowly is no hang.
int FinishScript(pid_t pid, const fs::path& output) {
  if (pid <= 0) return -1;
  int status = 0;
  auto printed = [&] {
    std::error_code error;
    const auto size = fs::file_size(output, error);
    return error ? std::string() : std::to_string(size);
  };
  if (!vltest::WaitUntilWhileItProgresses([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, printed)) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A bash script run in a process group of its own; returns its exit code
// (128 + signal), -1 when it outran the hang bound. Its output goes to
// `output`.
int RunScript(const std::string& script, const std::vector<std::string>& args, const fs::path& output,
              const std::vector<std::string>& environment = {}) {
  return FinishScript(StartScript(script, args, output, environment), output);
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
road_end_left "$road" "$(dirname "$server")" "$shell"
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
  ASSERT_EQ(Road(R"sh(road_left "$1" "$2")sh", {road.string(), bin_.string()}), 0);
  EXPECT_NE(Log().find(std::to_string(pid) + " " + server + "\n"), std::string::npos) << Log();
  ASSERT_EQ(Road(R"sh(road_end_left "$1" "$2")sh", {road.string(), bin_.string()}), 0) << Log();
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
road_end_left "$road" "$(dirname "$server")"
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

// A record copied with a checkout (cp -a) names the original's processes:
// the copy's road names none of them and ends none; the original's road
// still ends its own.
TEST_F(RoadProcesses, ARecordCopiedWithTheCheckoutEndsNothingOfTheOriginal) {
  const fs::path original = vltest::TempDir() / "checkout";
  const fs::path copy = vltest::TempDir() / "checkout (copy)";
  const char* const kStart = R"sh(
build=$1/build
mkdir -p "$build/bin" "$build/road"
cp "$2" "$build/bin/server"
setsid "$build/bin/server" infinity </dev/null >/dev/null 2>&1 &
road_keep "$build/road" $! "$build/bin/server"
)sh";
  ASSERT_EQ(Road(kStart, {original.string(), server_.string()}), 0) << Log();
  ASSERT_TRUE(vltest::WaitUntil([&] { return RunningFrom(original).size() == 1; }));
  const int pid = RunningFrom(original)[0].pid;
  ASSERT_EQ(RunScript(R"sh(cp -a "$1" "$2")sh", {original.string(), copy.string()}, log_), 0) << Log();

  const char* const kCopysRoad = R"sh(
build=$1/build
echo "named: [$(road_left "$build/road" "$build")]"
road_end_left "$build/road" "$build" "$build/road/shell"
echo "the copy's road ended what it left"
)sh";
  ASSERT_EQ(Road(kCopysRoad, {copy.string()}), 0) << Log();
  EXPECT_NE(Log().find("named: []"), std::string::npos) << Log();
  EXPECT_NE(Log().find("the copy's road ended what it left"), std::string::npos) << Log();
  // road_end waits for the end of what it ends: the server runs now or never.
  const std::vector<Running> running = RunningFrom(original);
  ASSERT_EQ(running.size(), 1u) << Shown(running) << "\n" << Log();
  EXPECT_EQ(running[0].pid, pid);
  EXPECT_TRUE(RunningFrom(copy).empty()) << Shown(RunningFrom(copy));

  ASSERT_EQ(Road(R"sh(road_end_left "$1/build/road" "$1/build")sh", {original.string()}), 0) << Log();
  EXPECT_TRUE(vltest::WaitUntil([&] { return RunningFrom(original).empty(); })) << Shown(RunningFrom(original));
}

// The demo roads on a build folder of stand-ins (its bin folder): copies of
// the built tools where a road needs what they do, small scripts and empty
// files for the rest; a program the build lacks makes the road leave its
// step out, as on a partial build. The display is set (a stand-in value:
// nothing connects to it), so no virtual display is started.
class DemoRoads : public RoadProcesses {
 public:
  void SetUp() override {
    RoadProcesses::SetUp();
    fs::create_directories(standIns_);
  }
  void Copy(const std::string& name) { fs::copy_file(vltest::BinDir() / name, standIns_ / name); }
  void Script(const std::string& name, const std::string& body) {
    vltest::WriteFile(standIns_ / name, "#!/bin/sh\n" + body);
    fs::permissions(standIns_ / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  void Empty(std::initializer_list<const char*> names) {
    for (const char* name : names) vltest::WriteFile(standIns_ / name, "");
  }
  // The main road's first steps: the message server, the service (which
  // ends at once here), its pipe calls (the stored messages named as the
  // road checks them) and the client library's host.
  void MainRoadStart() {
    fs::copy_file(server_, standIns_ / "VLPNS");
    Copy("fake-message-server");
    Script("vlpns-call", "if [ \"$1\" = dump ]; then echo 'message 4294967304'; else echo Success=true; fi\n");
    Script("vlpnsapi_demo", "exit 0\n");
    Empty({"libVLPNSApi.so"});
  }
  // An example host that says it started (beside the framework library it
  // is given) and runs until it is ended.
  void HostThatRuns() {
    Script("hostara-host", "touch \"$(dirname \"$1\")/started\"\nexec '" + server_.string() + "' infinity\n");
    Empty({"libHostara.so"});
  }
  // The main road, started from a folder that is not the checkout's root.
  pid_t StartMainRoad() {
    return StartScript(R"sh(cd "$1" && exec "$2" "$3")sh",
                       {vltest::TempDir().string(), (vltest::SourceDir() / "tools" / "main-road.sh").string(),
                        build_.string()},
                       log_, {"DISPLAY=:stand-in"});
  }
  bool HostStarted() const {
    return fs::exists(road_ / "hostara" / "started") && RunningFrom(bin_).size() == 1;
  }
  // The native-method plug-in's step: its verbs answer, the demo file
  // server runs, and the download cut short says it started (beside the
  // plug-in it is given) and runs until it is ended; a second download
  // ends at once, without the call back the road waits for.
  void DownloadThatRuns() {
    Copy("demo-file-server");
    Empty({"libVLNative.so"});
    Script("vlnative-call", "case \"$2\" in\n"
                            "  Nothing) echo 'status: 404 not found' ;;\n"
                            "  Download) started=\"$(dirname \"$1\")/download-started\"\n"
                            "    if [ -e \"$started\" ]; then exit 0; fi\n"
                            "    touch \"$started\"\n"
                            "    exec '" + server_.string() + "' infinity ;;\n"
                            "esac\n");
  }
  bool DownloadStarted() const {
    return fs::exists(road_ / "plugin" / "download-started") && RunningFrom(bin_).size() == 1;
  }
  // The pids of the processes running the build's program `name`.
  std::vector<int> PidsOf(const std::string& name) const {
    std::vector<int> pids;
    const std::string program = fs::weakly_canonical(standIns_ / name).string();
    for (const Running& r : RunningFrom(standIns_))
      if (r.program == program) pids.push_back(r.pid);
    return pids;
  }

  const fs::path build_ = vltest::TempDir() / "build (copy) [1]";
  const fs::path standIns_ = build_ / "bin";
  const fs::path road_ = build_ / "main-road";
};

// A road whose update service exits 1 (nothing installed) fails, and says
// at which step; it does not say that it passed.
TEST_F(DemoRoads, AFailedUpdateFailsTheRoadNamingItsStep) {
  MainRoadStart();
  Copy("libQPGrant.so");
  Copy("QPGrantDriver");
  Copy("fake-upgrade-server");
  Script("Voreltabgup", "exit 1\n");
  EXPECT_EQ(FinishScript(StartMainRoad(), log_), 1) << Log();
  EXPECT_NE(Log().find("app.txt after:  demo app 1.0.001"), std::string::npos) << Log();
  EXPECT_NE(Log().find("the update service did not install the new app.txt"), std::string::npos) << Log();
  EXPECT_NE(Log().find("== the road FAILED at the step: the update service Voreltabgup installs an update the "
                       "library hands over"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("the road passed"), std::string::npos) << Log();
}

// Started from another folder, the road runs its guide step from beside
// itself: here that step finds the guide's programs missing and says so.
TEST_F(DemoRoads, FromAnotherFolderTheRoadRunsItsGuideStep) {
  MainRoadStart();
  Empty({"Lumivar"});
  fs::permissions(standIns_ / "Lumivar", fs::perms::owner_all);
  EXPECT_EQ(FinishScript(StartMainRoad(), log_), 1) << Log();
  EXPECT_NE(Log().find("missing " + (build_ / "bin" / "vlfakedesktop").string() + ": build first"), std::string::npos)
      << Log();
  EXPECT_NE(Log().find("== the road FAILED at the step: the guide overlay Lumivar over the fake desktop"),
            std::string::npos)
      << Log();
}

// Ctrl-C (SIGINT to the road's process group, the terminal's foreground
// group) at a step whose program runs in a process group of its own (under
// a time limit): the road ends with 130, its closing line (the step it
// failed at) on its own output, and nothing it started runs on.
struct CtrlCCase {
  const char* name;
  void (DemoRoads::*prepare)();
  bool (DemoRoads::*started)() const;
  const char* step;
  const char* stepOutput;  // the step's program's output, under the road's folder
};

void PrintTo(const CtrlCCase& c, std::ostream* out) { *out << c.step; }

class DemoRoadsCtrlC : public DemoRoads, public ::testing::WithParamInterface<CtrlCCase> {};

TEST_P(DemoRoadsCtrlC, EndsTheRoadAtTheStepWithItsClosingLine) {
  const CtrlCCase& c = GetParam();
  MainRoadStart();
  (this->*c.prepare)();
  const pid_t road = StartMainRoad();
  ASSERT_GT(road, 0);
  ASSERT_TRUE(vltest::WaitUntil([&] { return (this->*c.started)(); })) << Log();
  ASSERT_EQ(::kill(-road, SIGINT), 0);
  EXPECT_EQ(FinishScript(road, log_), 130) << Log();
  EXPECT_NE(Log().find(std::string("\n== the road FAILED at the step: ") + c.step + "\n"), std::string::npos) << Log();
  EXPECT_EQ(vltest::ReadFile(road_ / c.stepOutput).find("the road FAILED"), std::string::npos)
      << vltest::ReadFile(road_ / c.stepOutput);
  EXPECT_EQ(Log().find("the road passed"), std::string::npos) << Log();
  EXPECT_TRUE(vltest::WaitUntil([&] { return RunningFrom(bin_).empty() && RunningFrom(standIns_).empty(); }))
      << Shown(RunningFrom(vltest::TempDir()));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DemoRoadsCtrlC,
    ::testing::Values(CtrlCCase{"exampleHost", &DemoRoads::HostThatRuns, &DemoRoads::HostStarted,
                                "the browser framework libHostara.so in a real window (example host)",
                                "hostara/host.out"},
                      CtrlCCase{"cutDownload", &DemoRoads::DownloadThatRuns, &DemoRoads::DownloadStarted,
                                "a download through the plug-in: cut short, then resumed", "download1.out"}),
    [](const ::testing::TestParamInfo<CtrlCCase>& row) { return row.param.name; });

// A second road on the build folder while the first runs (held in its
// example host) says so and ends: the first runs on, its folder intact.
TEST_F(DemoRoads, ASecondRoadOnTheBuildFolderLeavesTheFirstRunning) {
  MainRoadStart();
  HostThatRuns();
  const pid_t first = StartMainRoad();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(vltest::WaitUntil([&] { return HostStarted(); })) << Log();
  const int firstHost = RunningFrom(bin_)[0].pid;

  EXPECT_EQ(FinishScript(StartMainRoad(), log_), 1) << Log();
  EXPECT_NE(Log().find("a road is running in " + road_.string()), std::string::npos) << Log();
  EXPECT_TRUE(fs::exists(road_ / "hostara" / "started")) << "the first road's folder was deleted";
  EXPECT_TRUE(fs::exists(road_ / "server.json")) << "the first road's folder was deleted";
  const std::vector<Running> running = RunningFrom(bin_);
  ASSERT_EQ(running.size(), 1u) << Shown(running);
  EXPECT_EQ(running[0].pid, firstHost);
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first road ended";

  ASSERT_EQ(::kill(-first, SIGINT), 0);
  EXPECT_EQ(FinishScript(first, log_), 130) << Log();
}

// The shell road run alone from a terminal that exports a drive of its
// own, whose message service runs and holds stored messages: the road
// keeps to its own drive and leaves that one's service and data. (The
// shell does not start here: the road fails at that step, naming it, and
// ends what it started.)
TEST_F(DemoRoads, TheShellRoadAloneLeavesTheDriveTheTerminalExports) {
  const fs::path drive = vltest::TempDir() / "the user's drive";
  const fs::path service = drive / "Vorelta" / "VLPNS";
  fs::create_directories(service / "data" / "consumer");
  fs::copy_file(server_, service / "VLPNS");
  vltest::WriteFile(service / "data" / "consumer" / "data.db", "stored messages");
  ASSERT_EQ(RunScript(R"sh(cd "$1" && setsid ./VLPNS infinity </dev/null >/dev/null 2>&1 &)sh", {service.string()},
                      log_),
            0);
  ASSERT_TRUE(vltest::WaitUntil([&] { return RunningFrom(service).size() == 1; }));
  const int servicePid = RunningFrom(service)[0].pid;

  for (const char* tool : {"fake-message-server", "shell-page-server", "vlprotect", "vlhandover", "vlmachineid"})
    Copy(tool);
  Empty({"Vantrel", "libHostara.so", "libVLAccount.so", "VLAccountUsers.json", "libVLClassRegistry.so", "VLPNS",
         "libVLPNSApi.so"});
  Script("Dorv", "echo 'no shell here'\nexit 3\n");
  const fs::path road = vltest::TempDir() / "shell road";
  const int exitCode =
      RunScript(R"sh(exec "$1" "$2" "$3")sh",
                {(vltest::SourceDir() / "tools" / "shell-demo" / "shell-road.sh").string(), build_.string(),
                 road.string()},
                log_, {"VORELTA_DRIVE=" + drive.string(), "DISPLAY=:stand-in"});
  EXPECT_EQ(exitCode, 1) << Log();
  EXPECT_NE(Log().find("the shell road failed: the environment chooser Dorv failed (exit 3)"), std::string::npos)
      << Log();
  EXPECT_TRUE(fs::exists(road / "drive" / "Vorelta" / "VLPNS" / "config.ini")) << "the road's service is elsewhere";

  const std::vector<Running> running = RunningFrom(service);
  ASSERT_EQ(running.size(), 1u) << Shown(running) << "\n" << Log();
  EXPECT_EQ(running[0].pid, servicePid);
  EXPECT_TRUE(fs::exists(service / "VLPNS"));
  EXPECT_EQ(vltest::ReadFile(service / "data" / "consumer" / "data.db"), "stored messages");
  // What the failed road started (its servers) has ended.
  EXPECT_TRUE(vltest::WaitUntil([&] { return RunningFrom(standIns_).empty(); })) << Shown(RunningFrom(standIns_));
}

// A road whose shell is killed (SIGKILL: no trap of its own runs) while its
// example host and servers run leaves no lock behind: the next road on the
// build folder runs, ends the killed road's message server (recorded as it
// started) and passes.
TEST_F(DemoRoads, ARoadWhoseShellWasKilledLeavesTheNextRoadItsLock) {
  MainRoadStart();
  HostThatRuns();
  const pid_t first = StartMainRoad();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(vltest::WaitUntil([&] { return HostStarted() && PidsOf("fake-message-server").size() == 1; }))
      << Log();
  const int messageServer = PidsOf("fake-message-server")[0];
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(FinishScript(first, log_), 128 + SIGKILL);

  // The next road leaves the example host's step out (no host built now).
  fs::remove(standIns_ / "hostara-host");
  EXPECT_EQ(FinishScript(StartMainRoad(), log_), 0) << Log();
  EXPECT_NE(Log().find("ending " + fs::weakly_canonical(standIns_ / "fake-message-server").string() + " (pid " +
                       std::to_string(messageServer) + "), left running by the last road"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("== the road passed"), std::string::npos) << Log();
  EXPECT_TRUE(vltest::WaitUntil([&] { return PidsOf("fake-message-server").empty(); }))
      << Shown(RunningFrom(standIns_));
  // What runs on of the killed road's group (the host's time limit).
  ::kill(-first, SIGKILL);
}

// Started from another folder without an argument, the main road takes the
// build folder beside it (build/release of the checkout whose tools it is
// in), not one under the folder it was started from.
TEST_F(DemoRoads, WithoutAnArgumentTheRoadTakesTheBuildFolderBesideIt) {
  MainRoadStart();
  const fs::path checkout = vltest::TempDir() / "checkout (copy)";
  fs::create_directories(checkout / "build");
  fs::create_directory_symlink(vltest::SourceDir() / "tools", checkout / "tools");
  fs::create_directory_symlink(build_, checkout / "build" / "release");
  const fs::path elsewhere = vltest::TempDir() / "elsewhere";
  fs::create_directories(elsewhere / "build" / "release");
  EXPECT_EQ(RunScript(R"sh(cd "$1" && exec "../checkout (copy)/tools/main-road.sh")sh", {elsewhere.string()}, log_,
                      {"DISPLAY=:stand-in"}),
            0)
      << Log();
  EXPECT_NE(Log().find("== the road passed; its folders: " + (checkout / "build" / "release" / "main-road").string()),
            std::string::npos)
      << Log();
  EXPECT_TRUE(fs::exists(road_ / "server.json"));
}

// The shell road by itself with a stand-in shell: the environment chooser
// starts a "shell" (a copy of sleep) and sends the page's reports to the
// road's page server, as the demo page does, with one answer of the case
// changed. Each answer the road prints decides it: a wrong one fails the
// road naming its step, and the road ends what it started; with right ones
// it passes and leaves the shell running, also with its build and road
// folders given relative to the folder it was started from.
struct ShellAnswerCase {
  const char* name;
  const char* report;  // "" for none changed
  const char* key;
  const char* value;
  const char* failure;  // what the road says, "" when it passes
};

void PrintTo(const ShellAnswerCase& c, std::ostream* out) {
  if (*c.report == '\0') *out << "right answers";
  else *out << c.report << "." << c.key << " = '" << c.value << "'";
}

class ShellRoadAnswers : public DemoRoads, public ::testing::WithParamInterface<ShellAnswerCase> {
 protected:
  // The page's reports, as the demo page sends them when the shell answers
  // rightly; "{shot}" is the picture's path the road gives without ".jpg".
  static constexpr const char* kPage = R"py(
import json, re, sys, urllib.parse, urllib.request
manifest = json.load(open("MainFest.cfg", encoding="utf-8"))
host = manifest["macro"]["PageHost"]
shot = re.search(r"[?&]shot=([^&]*)\.jpg", manifest["indexpage"]).group(1)
reports = [
    ["main", {"appKey": '{"timeStamp": "1700000000000", "appKey":"3F2A", "ProductCode":"VLDEMO4400"}',
              "loadTime": "812", "initTime": "95", "enc": "0A1B2C", "dec": "demo text 演示", "shot": "{shot}.jpg"}],
    ["messages", {"n": "1", "biz": "all types", "messages": '["1 [notice] demo message 1"]'}],
    ["login", {"stored": "0", "login": '{"Logined":true,"accountId":"10001"}', "appinfor": '{"appId":"VLDEMO4400"}'}],
    ["handover", {"user": "account 10001 演示用户, token present", "shot": "{shot}-actions.jpg"}],
]
name, key, value = sys.argv[1:4]
for report, values in reports:
    if report == name: values[key] = value
    for k in values:
        values[k] = values[k].replace("{shot}", shot)
        if k == "shot" and values[k]: open(values[k], "w").write("picture")
    urllib.request.urlopen(host + "/report/" + report + "?" + urllib.parse.urlencode(values), timeout=60).read()
)py";

  void SetUp() override {
    DemoRoads::SetUp();
    for (const char* tool : {"fake-message-server", "shell-page-server", "vlprotect", "vlmachineid"}) Copy(tool);
    Empty({"libHostara.so", "libVLAccount.so", "VLAccountUsers.json", "libVLClassRegistry.so", "VLPNS",
           "libVLPNSApi.so"});
    fs::copy_file(server_, standIns_ / "Vantrel");
    Script("vlhandover", "echo 100\n");
    vltest::WriteFile(standIns_ / "page.py", kPage);
    const ShellAnswerCase& c = GetParam();
    Script("Dorv", "setsid ./Vantrel infinity </dev/null >/dev/null 2>&1 &\nexec python3 '" +
                       (standIns_ / "page.py").string() + "' '" + c.report + "' '" + c.key + "' '" + c.value + "'\n");
  }
};

TEST_P(ShellRoadAnswers, EachAnswerDecidesTheRoad) {
  const ShellAnswerCase& c = GetParam();
  const bool passes = *c.failure == '\0';
  // The passing road is started with relative folders.
  const fs::path road = vltest::TempDir() / "shell road";
  const int exitCode = passes ? RunScript(R"sh(cd "$1" && exec "$2" "$3" "$4")sh",
                                          {vltest::TempDir().string(),
                                           (vltest::SourceDir() / "tools" / "shell-demo" / "shell-road.sh").string(),
                                           build_.filename().string(), road.filename().string()},
                                          log_, {"DISPLAY=:stand-in"})
                              : RunScript(R"sh(exec "$1" "$2" "$3")sh",
                                          {(vltest::SourceDir() / "tools" / "shell-demo" / "shell-road.sh").string(),
                                           build_.string(), road.string()},
                                          log_, {"DISPLAY=:stand-in"});
  if (passes) {
    EXPECT_EQ(exitCode, 0) << Log();
    EXPECT_NE(Log().find("the shell's window stays open"), std::string::npos) << Log();
    EXPECT_EQ(RunningFrom(road / "shell").size(), 1u) << Shown(RunningFrom(vltest::TempDir()));
  } else {
    EXPECT_EQ(exitCode, 1) << Log();
    EXPECT_NE(Log().find(std::string("the shell road failed: ") + c.failure), std::string::npos) << Log();
    EXPECT_EQ(Log().find("the shell's window stays open"), std::string::npos) << Log();
    EXPECT_TRUE(vltest::WaitUntil([&] { return RunningFrom(standIns_).empty() && RunningFrom(road).empty(); }))
        << Shown(RunningFrom(vltest::TempDir()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ShellRoadAnswers,
    ::testing::Values(
        ShellAnswerCase{"rightFromAnotherFolder", "", "", "", ""},
        ShellAnswerCase{"refusedSignIn", "login", "login", R"({"Logined":false,"ErrMsg":"登录失败：密码错误"})",
                        "app.login demo: the demo user was not signed in"},
        ShellAnswerCase{"noAppKey", "main", "appKey", "", "appKey: no signed application key"},
        ShellAnswerCase{"decipheredOtherText", "main", "dec", "demo text", "sys.Dec: the page's text did not come back"},
        ShellAnswerCase{"noMessage", "messages", "messages", "[]", "MessageNotify: no message reached the page"}),
    [](const ::testing::TestParamInfo<ShellAnswerCase>& row) { return row.param.name; });

}  // namespace

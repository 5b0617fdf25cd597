// Installs through the built libVLNative.so: shell scripts stand in for the
// installers, report their progress through tools/vlshm and exit with
// chosen codes; a second host process runs an installer the test's host
// then follows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <nlohmann/json.hpp>

#include "VLNative/host/InstallRecord.h"
#include "VLNative/host/QtMainThread.h"
#include "VLNative/hostverbs/SharedHost.h"
#include "platform/FileMapping.h"
#include "platform/MainThread.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Serves the main thread for a while.
void ServeFor(std::chrono::milliseconds time) { vltest::ServeMainThread([] { return false; }, time); }

size_t CountCalls(vltest::VLNativeHost& host, const std::string& name) {
  size_t n = 0;
  for (const std::string& s : host.View()->Scripts()) {
    n += s.rfind(name + "(", 0) == 0 || s.find(" " + name + "(") != std::string::npos;
  }
  return n;
}

// The records the page function `name` received (its first argument, a
// JSON text), in order.
std::vector<json> Records(vltest::VLNativeHost& host, const std::string& name) {
  const json calls = json::parse(vltest::RunPage(host.View()->Scripts(), {name}));
  std::vector<json> out;
  for (const json& c : calls) {
    if (!c.is_array() || c.size() < 2 || c[0] != name) continue;
    out.push_back(c[1].is_string() ? json::parse(c[1].get<std::string>()) : c[1]);
  }
  return out;
}

// Serves until `name` has received a progress record with `percent`.
bool WaitForProgress(vltest::VLNativeHost& host, const std::string& name, int percent) {
  const auto deadline = std::chrono::steady_clock::now() + vltest::kHangBound;
  size_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!vltest::ServeMainThread([&] { return CountCalls(host, name) > seen; },
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()))) {
      continue;
    }
    seen = CountCalls(host, name);
    for (const json& r : Records(host, name)) {
      if (r.value("progress", -2) == percent) return true;
    }
  }
  return false;
}

// Whether the last script calling `name` names `keys` in this order.
bool KeysInOrder(vltest::VLNativeHost& host, const std::string& name, const std::vector<std::string>& keys) {
  std::string last;
  for (const std::string& s : host.View()->Scripts()) {
    if (s.rfind(name + "(", 0) == 0 || s.find(" " + name + "(") != std::string::npos) last = s;
  }
  size_t at = 0;
  for (const std::string& k : keys) {
    at = last.find(k, at);
    if (at == std::string::npos) return false;
  }
  return true;
}

json Done(vltest::VLNativeHost& host, const std::string& name) {
  EXPECT_TRUE(vltest::ServeMainThread([&] { return CountCalls(host, name) > 0; })) << name << " was not called";
  const std::vector<json> records = Records(host, name);
  EXPECT_EQ(records.size(), 1u) << name;
  return records.empty() ? json() : records.back();
}

// A test installer: records each run ("start <ns> <args>" and "end <ns>")
// into `runs`; waits for the file `go1` (when set), writes progress
// `percent` (when 0 or more) through vlshm, waits for `go2` (when set) and
// exits with `code`.
struct Installer {
  fs::path file, runs, go1, go2;
};

Installer MakeInstaller(const std::string& name, int code, int percent = -1, bool gated = true) {
  const fs::path dir = vltest::TempDir() / "installers" / name;
  fs::create_directories(dir);
  Installer i{dir / (name + ".sh"), dir / "runs.txt", dir / "go1", dir / "go2"};
  auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  std::string body = "#!/bin/sh\necho \"start $(date +%s%N) $*\" >> " + q(i.runs) + "\n";
  if (gated) body += "while [ ! -e " + q(i.go1) + " ]; do sleep 0.05; done\n";
  if (percent >= 0) {
    body += q(vltest::BinDir() / "vlshm") + " " + q(i.file) + " " + std::to_string(percent) + " || exit 97\n";
  }
  if (gated) body += "while [ ! -e " + q(i.go2) + " ]; do sleep 0.05; done\n";
  body += "echo \"end $(date +%s%N)\" >> " + q(i.runs) + "\nexit " + std::to_string(code) + "\n";
  vltest::WriteFile(i.file, body);
  ::chmod(i.file.c_str(), 0755);
  return i;
}

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(file, ec)) return out;
  const std::string text = vltest::ReadFile(file);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The nanosecond time stamp of the line of `runs` that begins with `word`.
long long Stamp(const fs::path& runs, const std::string& word) {
  for (const std::string& line : Lines(runs)) {
    if (line.rfind(word + " ", 0) == 0) return std::stoll(line.substr(word.size() + 1));
  }
  return -1;
}

void Touch(const fs::path& file) { vltest::WriteFile(file, ""); }

vltest::Headers SilentArgs(const Installer& i, const std::string& cmdline, const std::string& p = "p",
                           const std::string& d = "d") {
  return {{"installFile", i.file.string()}, {"cmdline", cmdline}, {"onProgress", p}, {"onDone", d}};
}

class Installs : public ::testing::Test {
 protected:
  void SetUp() override {
    vltest::EnsureQtApplication();
    host_.View()->ClearScripts();
  }
  void TearDown() override {
    // No job of this test outlives it (a failed test's installers are let go).
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(vltest::TempDir() / "installers", ec)) {
      if (entry.is_directory()) {
        Touch(entry.path() / "go1");
        Touch(entry.path() / "go2");
      }
    }
    EXPECT_TRUE(vltest::ServeMainThread([&] { return host_.Call("GetAllInstallInfos").body == "[]"; }));
  }
  vltest::VLNativeHost& host_ = vlhost::SharedHost();
};

TEST_F(Installs, SilentInstallReportsProgressAndEndsByTheExitCode) {
  struct Case {
    int code;
    bool success;
    std::string message;
  };
  for (const Case& c : {Case{0, true, "安装结束"}, Case{3, false, "安装失败:exitCode=3"}}) {
    SCOPED_TRACE(c.code);
    host_.View()->ClearScripts();
    const Installer i = MakeInstaller("silent" + std::to_string(c.code), c.code, 40);
    ASSERT_EQ(host_.Call("SilentInstall", SilentArgs(i, "--lang \"zh CN\"")).body, "true");
    ASSERT_TRUE(WaitForProgress(host_, "p", 0));  // the job's first record
    EXPECT_EQ(json::parse(host_.Call("GetAllInstallInfos").body),
              json::parse(R"([{"silent":true,"installFile":")" + i.file.string() + R"(","cmdline":"--lang \"zh CN\""}])"));
    Touch(i.go1);
    ASSERT_TRUE(WaitForProgress(host_, "p", 40));  // written by the installer through vlshm
    Touch(i.go2);
    const json done = Done(host_, "d");
    EXPECT_EQ(done["success"], c.success) << done.dump();
    EXPECT_EQ(done["message"], c.message);
    EXPECT_EQ(done["installFile"], i.file.string());
    EXPECT_EQ(done["cmdline"], "--lang \"zh CN\"");
    EXPECT_EQ(done["exitCode"], c.code);
    EXPECT_TRUE(KeysInOrder(host_, "d", {"success", "message", "installFile", "cmdline", "exitCode"}));
    EXPECT_TRUE(KeysInOrder(host_, "p", {"installFile", "cmdline", "progress", "progressMax"}));
    const std::vector<json> progress = Records(host_, "p");
    for (const json& r : progress) {
      EXPECT_EQ(r["installFile"], i.file.string());
      EXPECT_EQ(r["cmdline"], "--lang \"zh CN\"");
      EXPECT_EQ(r["progressMax"], 100);
    }
    // One run, with the command line's arguments and the silent switch.
    const std::vector<std::string> runs = Lines(i.runs);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].find(" --lang zh CN /VERYSILENT"), std::string::npos) << runs[0];
    EXPECT_EQ(host_.Call("GetAllInstallInfos").body, "[]");
  }
}

TEST_F(Installs, AnInstallerThatNeverWritesItsProgressIsReportedAtZero) {
  const Installer i = MakeInstaller("quiet", 0);
  ASSERT_EQ(host_.Call("SilentInstall", SilentArgs(i, "")).body, "true");
  ASSERT_TRUE(vltest::ServeMainThread([&] { return CountCalls(host_, "p") >= 3; }));
  Touch(i.go1);
  Touch(i.go2);
  EXPECT_EQ(Done(host_, "d")["success"], true);
  const std::vector<json> progress = Records(host_, "p");
  ASSERT_GE(progress.size(), 3u);
  for (const json& r : progress) EXPECT_EQ(r["progress"], 0) << r.dump();
}

TEST_F(Installs, ASecondCallForTheSameInstallerTakesOverTheCallbacks) {
  const Installer i = MakeInstaller("twice", 0);
  ASSERT_EQ(host_.Call("SilentInstall", SilentArgs(i, "/a", "p1", "d1")).body, "true");
  ASSERT_TRUE(vltest::ServeMainThread([&] { return Lines(i.runs).size() == 1; }));
  EXPECT_EQ(host_.Call("SilentInstall", SilentArgs(i, "/a", "p2", "d2")).body, "true");
  // A command line that differs only in letter case is another job, not
  // the same one: it runs the installer once more after the first run.
  EXPECT_EQ(host_.Call("SilentInstall", SilentArgs(i, "/A", "p3", "d3")).body, "true");
  ASSERT_TRUE(vltest::ServeMainThread([&] { return CountCalls(host_, "p2") > 0; }));
  Touch(i.go1);
  Touch(i.go2);
  EXPECT_EQ(Done(host_, "d2")["success"], true);
  EXPECT_EQ(Done(host_, "d3")["success"], true);
  EXPECT_EQ(CountCalls(host_, "d1"), 0u);
  const std::vector<std::string> runs = Lines(i.runs);
  ASSERT_EQ(runs.size(), 4u);  // two runs, one after the other
  EXPECT_NE(runs[0].find(" /a /VERYSILENT"), std::string::npos) << runs[0];
  EXPECT_NE(runs[2].find(" /A /VERYSILENT"), std::string::npos) << runs[2];
}

// A second host process running `installFile` silently; it writes its done
// record into the file `args[1]`.
VLTEST_CHILD_MAIN(install_owner) {
  vltest::EnsureQtApplication();
  vltest::VLNativeHost host;
  if (host.Call("SilentInstall", {{"installFile", args.at(0)}, {"cmdline", "/owner"}, {"onDone", "d"}}).body != "true") {
    return 2;
  }
  if (!vltest::ServeMainThread([&] { return CountCalls(host, "d") > 0; })) return 3;
  vltest::WriteFile(args.at(1), Records(host, "d").at(0).dump());
  return 0;
}

TEST_F(Installs, AnotherProcessFollowsTheInstallerToItsEnd) {
  const Installer i = MakeInstaller("shared", 3, 60);
  const fs::path ownerDone = vltest::TempDir() / "owner-done.json";
  vltest::Child owner = vltest::SpawnChild("install_owner", {i.file.string(), ownerDone.string()});
  ASSERT_TRUE(vltest::WaitUntil([&] { return Lines(i.runs).size() == 1; }, vltest::kHangBound));
  ASSERT_EQ(host_.Call("SilentInstall", SilentArgs(i, "/follower")).body, "true");
  ASSERT_TRUE(WaitForProgress(host_, "p", 0));
  Touch(i.go1);
  ASSERT_TRUE(WaitForProgress(host_, "p", 60));  // the installer's progress, seen through the record
  Touch(i.go2);
  const json done = Done(host_, "d");
  EXPECT_EQ(done["success"], false) << done.dump();
  EXPECT_EQ(done["message"], "安装失败:exitCode=3");
  EXPECT_EQ(done["exitCode"], 3);
  EXPECT_EQ(done["cmdline"], "/follower");
  EXPECT_EQ(owner.Wait(), 0);
  const json ownerRecord = json::parse(vltest::ReadFile(ownerDone));
  EXPECT_EQ(ownerRecord["exitCode"], 3);
  EXPECT_EQ(ownerRecord["success"], false);
  EXPECT_EQ(Lines(i.runs).size(), 2u);  // the follower started no installer
  EXPECT_NE(Lines(i.runs)[0].find("/owner /VERYSILENT"), std::string::npos);
}

TEST_F(Installs, OneInstallerRunsAtATime) {
  const Installer first = MakeInstaller("first", 0);
  const Installer second = MakeInstaller("second", 0, -1, false);
  ASSERT_EQ(host_.Call("Install", {{"installFile", first.file.string()}, {"cmdline", ""}, {"onDone", "d1"}}).body,
            "true");
  ASSERT_TRUE(vltest::ServeMainThread([&] { return Lines(first.runs).size() == 1; }));
  ASSERT_EQ(host_.Call("SilentInstall", SilentArgs(second, "", "p", "d2")).body, "true");
  // The second waits for the lock as long as the first installer runs: a
  // short look, since nothing must happen.
  ServeFor(std::chrono::milliseconds(1500));
  EXPECT_TRUE(Lines(second.runs).empty());
  Touch(first.go1);
  Touch(first.go2);
  EXPECT_EQ(Done(host_, "d1")["success"], true);
  EXPECT_EQ(Done(host_, "d2")["success"], true);
  const long long firstEnd = Stamp(first.runs, "end");
  const long long secondStart = Stamp(second.runs, "start");
  ASSERT_GT(firstEnd, 0);
  EXPECT_GE(secondStart, firstEnd);
}

TEST_F(Installs, AFollowerThatCannotVerifyTheInstallerFails) {
  // A process that has ended, and its start time.
  platform::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"60"};
  std::error_code ec;
  platform::ChildProcess gone = platform::ChildProcess::Start(sleeper, ec);
  ASSERT_TRUE(gone.valid());
  const auto goneStart = vlnative::InstallProcessStart(gone.pid());
  ASSERT_TRUE(goneStart.has_value());
  const int gonePid = gone.pid();
  gone.Kill();
  const std::string self = std::to_string(::getpid());
  const auto selfStart = vlnative::InstallProcessStart(::getpid());
  ASSERT_TRUE(selfStart.has_value());

  const std::string cases[] = {
      "",                                                                      // never written
      "ProcessId=0;Per=0;",                                                    // no process
      "ProcessId=" + self + ";Per=0;",                                         // no start time
      "ProcessId=" + self + ";ProcessStart=" + std::to_string(*selfStart + 1000) + ";Per=0;",  // another process
      "ProcessId=" + std::to_string(gonePid) + ";ProcessStart=" + std::to_string(*goneStart) + ";Per=0;",  // ended
  };
  int n = 0;
  for (const std::string& record : cases) {
    SCOPED_TRACE(record);
    host_.View()->ClearScripts();
    const Installer i = MakeInstaller("unverified" + std::to_string(n++), 0, -1, false);
    const auto mapping = platform::FileMapping::Create(vlnative::InstallShareName(i.file.string()),
                                                       vlnative::kInstallRecordBytes);
    ASSERT_TRUE(vlnative::WriteInstallRecord(mapping->data(), mapping->size(), record));
    ASSERT_EQ(host_.Call("SilentInstall", SilentArgs(i, "")).body, "true");
    const json done = Done(host_, "d");
    EXPECT_EQ(done["success"], false);
    EXPECT_EQ(done["message"], "安装失败:安装包已经再安装，但无法获取到安装进程的句柄。");
    EXPECT_FALSE(done.contains("exitCode"));
    EXPECT_TRUE(Lines(i.runs).empty());
  }
}

TEST_F(Installs, VisibleInstallsElevationAndLookUps) {
  // The elevation command records what it is asked to run, then runs it.
  const fs::path dir = vltest::TempDir() / "installers";
  const fs::path elevated = dir / "elevated.txt";
  fs::create_directories(dir);
  vltest::WriteFile(dir / "elevate.sh",
                    "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + elevated.string() + "'\nshift\nexec \"$@\"\n");
  ::chmod((dir / "elevate.sh").c_str(), 0755);
  const fs::path ini = vltest::DriveDir() / "Vorelta" / "Common" / "VLNative.ini";
  fs::create_directories(ini.parent_path());
  vltest::WriteFile(ini, "[host]\nelevate=\"" + (dir / "elevate.sh").string() + "\" --ask\n");

  // "Setup" in the name: run elevated. "=" in the name stays in the name.
  const Installer setup = MakeInstaller("MySetup=2", 0);
  const Installer quiet = MakeInstaller("beside", 0);
  ASSERT_EQ(host_.Call("Install", {{"installFile", setup.file.string()}, {"cmdline", "/S"}, {"onDone", "d1"}}).body,
            "true");
  ASSERT_TRUE(vltest::ServeMainThread([&] { return Lines(setup.runs).size() == 1; }));
  // Started now, it waits for the install lock.
  ASSERT_EQ(host_.Call("SilentInstall", SilentArgs(quiet, "/q", "p", "d3")).body, "true");
  EXPECT_EQ(json::parse(host_.Call("GetAllInstallInfos").body),
            json::parse(R"([{"silent":false,"installFile":")" + setup.file.string() +
                        R"(","cmdline":"/S"},{"silent":true,"installFile":")" + quiet.file.string() +
                        R"(","cmdline":"/q"}])"));
  EXPECT_EQ(Lines(elevated), (std::vector<std::string>{"--ask", setup.file.string(), "/S"}));

  struct LookUp {
    std::string key;
    const char* answer;
  };
  const LookUp lookUps[] = {
      {setup.file.string() + "_/S", "true"},   // the running visible install: d2 now gets its end
      {quiet.file.string() + "_/q", "false"},  // silent installs are not found
      {setup.file.string() + "_/X", "false"},
  };
  for (const LookUp& l : lookUps) {
    SCOPED_TRACE(l.key);
    EXPECT_EQ(host_.Call("IsInstalling", {{"cmdline", l.key}, {"onDone", "d2"}}).body, l.answer);
  }
  Touch(setup.go1);
  Touch(setup.go2);
  const json done = Done(host_, "d2");
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["message"], "安装结束。");
  EXPECT_EQ(done["installFile"], setup.file.string());
  EXPECT_EQ(done["exitCode"], 0);
  EXPECT_EQ(CountCalls(host_, "d1"), 0u);
  Touch(quiet.go1);
  Touch(quiet.go2);
  EXPECT_EQ(Done(host_, "d3")["success"], true);
  EXPECT_EQ(host_.Call("IsInstalling", {{"cmdline", setup.file.string() + "_/S"}, {"onDone", "d2"}}).body, "false");
  vltest::WriteFile(ini, "[host]\nelevate=\n");
}

TEST_F(Installs, VisibleInstallEndRecords) {
  struct Case {
    std::string name;
    int code;  // -1: no such installer
    bool success;
    const char* message;
  };
  const Case cases[] = {{"ok", 0, true, "安装结束。"}, {"fails", 3, false, "安装失败。"}, {"missing", -1, false, "安装失败。"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.View()->ClearScripts();
    const Installer i = MakeInstaller("visible-" + c.name, c.code < 0 ? 0 : c.code, -1, false);
    if (c.code < 0) fs::remove(i.file);
    ASSERT_EQ(host_.Call("Install", {{"installFile", i.file.string()}, {"cmdline", "a b"}, {"onDone", "d"}}).body,
              "true");
    const json done = Done(host_, "d");
    EXPECT_EQ(done["success"], c.success);
    EXPECT_EQ(done["message"], c.message);
    EXPECT_EQ(done["cmdline"], "a b");
    if (c.code < 0) {
      EXPECT_FALSE(done.contains("exitCode"));
    } else {
      EXPECT_EQ(done["exitCode"], c.code);
      EXPECT_NE(Lines(i.runs).at(0).find(" a b"), std::string::npos);
      EXPECT_EQ(Lines(i.runs).at(0).find("VERYSILENT"), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// A host process that starts `installFile` silently and ends (unloading
// the plug-in) at its first progress record once the file `leave` exists,
// while the installer runs on.
VLTEST_CHILD_MAIN(install_quitter) {
  vltest::EnsureQtApplication();
  {
    vltest::VLNativeHost host;
    if (host.Call("SilentInstall", {{"installFile", args.at(0)}, {"cmdline", "/quitter"}, {"onProgress", "p"}}).body !=
        "true") {
      return 2;
    }
    const fs::path leave = args.at(1);
    if (!vltest::ServeMainThread([&] { return CountCalls(host, "p") > 0 && fs::exists(leave); })) {
      return 3;
    }
  }
  return 0;
}

// The process that started the installer ended before it: nobody recorded
// how the installer ended, so a follower reports a failure, never success.
TEST_F(Installs, AFollowerOfAnInstallerWhoseStarterEndedFirstDoesNotClaimSuccess) {
  const Installer i = MakeInstaller("orphaned", 3);
  // The starter stays until this host follows its record.
  const fs::path leave = vltest::TempDir() / "starter-may-leave";
  vltest::Child starter = vltest::SpawnChild("install_quitter", {i.file.string(), leave.string()});
  ASSERT_TRUE(vltest::WaitUntil([&] { return Lines(i.runs).size() == 1; }, vltest::kHangBound));
  ASSERT_EQ(host_.Call("SilentInstall", SilentArgs(i, "/follower")).body, "true");
  ASSERT_TRUE(WaitForProgress(host_, "p", 0));
  Touch(leave);
  EXPECT_EQ(starter.Wait(), 0);
  Touch(i.go1);
  Touch(i.go2);
  const json done = Done(host_, "d");
  EXPECT_EQ(done["success"], false) << done.dump();
  EXPECT_EQ(done["message"], "安装失败:exit code unknown");
  EXPECT_FALSE(done.contains("exitCode"));
  EXPECT_EQ(Lines(i.runs).size(), 2u);  // the follower started no installer
}

// Two installers whose paths differ only in letter case are two programs
// here: while another process runs the first, the second runs too instead of
// following the first's record.
TEST_F(Installs, InstallersThatDifferOnlyInCaseBothRun) {
  const Installer upper = MakeInstaller("Casefoo", 0);
  const Installer lower = MakeInstaller("casefoo", 0, -1, false);
  const fs::path upperDone = vltest::TempDir() / "upper-done.json";
  vltest::Child owner = vltest::SpawnChild("install_owner", {upper.file.string(), upperDone.string()});
  ASSERT_TRUE(vltest::WaitUntil([&] { return Lines(upper.runs).size() == 1; }, vltest::kHangBound));
  ASSERT_EQ(host_.Call("SilentInstall", SilentArgs(lower, "")).body, "true");
  const json done = Done(host_, "d");
  EXPECT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(done["exitCode"], 0) << done.dump();
  EXPECT_EQ(Lines(lower.runs).size(), 2u);  // it ran, start to end
  Touch(upper.go1);
  Touch(upper.go2);
  EXPECT_EQ(owner.Wait(), 0);
  EXPECT_EQ(json::parse(vltest::ReadFile(upperDone))["success"], true);
  EXPECT_EQ(Lines(upper.runs).size(), 2u);
}

}  // namespace

// Start-up programs after an installation: real programs started from
// startups.xml, marks that keep once-only entries from running again in the
// next process, failed starts left unmarked, the bounded wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "QPUpdate/Voreltabgup/f_StartupMgr.h"
#include "platform/IniFile.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using voreltabgup::TStartupMgr;

class StartupMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = vltest::TempDir() / "app";
    fs::create_directories(app_);
    // A shell under its own name: each entry's command line is a script
    // that appends the program's argument vector to a file.
    fs::copy_file("/bin/sh", app_ / "marker");
  }
  std::string AppDir() const { return app_.string() + "/"; }
  void WriteStartups(const std::string& body) {
    vltest::WriteFile(app_ / "startups.xml", "<?xml version=\"1.0\"?>\n<startups>" + body + "</startups>");
  }
  static std::string Entry(const std::string& id, const std::string& exe, const std::string& cmdLine,
                           const std::string& flags = "") {
    return "<startup><id>" + id + "</id><exe>" + exe + "</exe><cmdLine>" + cmdLine + "</cmdLine>" + flags +
           "</startup>";
  }
  // Lines in `name` (written by a marker run).
  int Runs(const std::string& name) const {
    if (!fs::exists(app_ / name)) return 0;
    const std::string text = vltest::ReadFile(app_ / name);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  static std::string Append(const std::string& file) {
    return "marker -c \"tr '\\0' ' ' &lt; /proc/$$/cmdline &gt;&gt; " + file + "; echo &gt;&gt; " + file + "\"";
  }

  fs::path app_;
};

TEST_F(StartupMgrTest, OnceOnlyEntriesRunOnceAndEveryTimeEntriesAlways) {
  WriteStartups(Entry("A", "%APPPATH%marker.exe", Append("a.txt"), "<onlyonce>1</onlyonce>") +
                "<!-- a comment between entries -->" +
                Entry("B", "%apppath%marker.exe", Append("b.txt"), "<onlyonceAllCopy>1</onlyonceAllCopy><onlyonce>1</onlyonce>") +
                "<other><id>X</id></other>" +
                Entry("C", "%AppPath%marker.exe", Append("c.txt"), "<waitfor>1</waitfor>"));
  {
    TStartupMgr manager(AppDir());
    ASSERT_EQ(manager.StartupInfos().size(), 3u);
    EXPECT_EQ(manager.StartupInfos()[1].program, (app_ / "marker").string());
    manager.DoStartup();
    ASSERT_TRUE(vltest::WaitUntil([&] { return Runs("a.txt") == 1 && Runs("b.txt") == 1; }));
    EXPECT_EQ(Runs("c.txt"), 1);  // waited for
    // The command line is the whole argument vector, its first item the name.
    EXPECT_TRUE(vltest::ReadFile(app_ / "c.txt").starts_with("marker -c ")) << vltest::ReadFile(app_ / "c.txt");
    // Within one process the loaded marks stay: a second run starts them again.
    manager.DoStartup();
    ASSERT_TRUE(vltest::WaitUntil([&] { return Runs("a.txt") == 2 && Runs("b.txt") == 2; }));
  }
  EXPECT_EQ(platform::ini::ReadString(app_ / "startupUser.cfg", "startupInfo", "A", ""), "1");
  EXPECT_EQ(platform::ini::ReadString(app_ / "startupUser.cfg", "startupInfo", "B", ""), "");
  const fs::path machine = vltest::DriveDir() / "Vorelta" / "QPEnvUpdate" / "startupUser.cfg";
  EXPECT_EQ(platform::ini::ReadString(machine, "startupInfo", "b", ""), "1");

  TStartupMgr next(AppDir());  // as the next process reads the marks
  next.DoStartup();
  EXPECT_EQ(Runs("c.txt"), 3);
  EXPECT_EQ(Runs("a.txt"), 2);
  EXPECT_EQ(Runs("b.txt"), 2);
}

TEST_F(StartupMgrTest, FailedStartLeavesNoMarkAndIsTriedAgain) {
  WriteStartups(Entry("T", "%SYSDRIVER%\\tools\\later.exe", "later -c \"echo x &gt;&gt; " + (app_ / "t.txt").string() + "\"",
                      "<onlyonce>1</onlyonce><waitfor>1</waitfor>"));
  TStartupMgr first(AppDir());
  EXPECT_EQ(first.StartupInfos()[0].program, (vltest::DriveDir() / "tools" / "later").string());
  first.DoStartup();
  EXPECT_FALSE(fs::exists(app_ / "startupUser.cfg"));
  fs::create_directories(vltest::DriveDir() / "tools");
  fs::copy_file("/bin/sh", vltest::DriveDir() / "tools" / "later");
  TStartupMgr second(AppDir());
  second.DoStartup();
  EXPECT_EQ(Runs("t.txt"), 1);
  EXPECT_EQ(platform::ini::ReadString(app_ / "startupUser.cfg", "startupInfo", "T", ""), "1");
}

TEST_F(StartupMgrTest, WaitForAProgramThatRunsAMinuteEndsWithoutItsEnd) {
  fs::copy_file("/bin/sleep", app_ / "sleeper");
  WriteStartups(Entry("S", "%APPPATH%sleeper.exe", "sleeper 60", "<waitfor>1</waitfor>"));
  TStartupMgr manager(AppDir());
  manager.DoStartup();
  // DoStartup came back while the program still runs.
  std::vector<platform::ProcessInfo> running;
  for (const auto& p : platform::EnumProcesses()) {
    if (p.exePath == app_ / "sleeper") running.push_back(p);
  }
  ASSERT_EQ(running.size(), 1u);
  // Through the process's own handle, never a pid another program may have
  // taken by now.
  EXPECT_EQ(platform::EndProcess(running[0].pid, app_ / "sleeper", vltest::kHangBound), platform::EndResult::Ended);
}

TEST_F(StartupMgrTest, MissingOrBrokenFilesGiveNoEntries) {
  EXPECT_TRUE(TStartupMgr(AppDir()).StartupInfos().empty());
  vltest::WriteFile(app_ / "startups.xml", "<startups><startup>");
  EXPECT_TRUE(TStartupMgr(AppDir()).StartupInfos().empty());
}

}  // namespace

/*
 * Tests the installer's helpers for versions, files, folders, logs and processes against real
 * files and child processes in the case's temporary folder. The version and file cases need no
 * shared state and use plain TEST. The folder and log cases derive from InstallerTest, because
 * they read the log files and so need the debug switch on and the log path set. Deletion and
 * copying are judged twice, by what remains on disk and by the lines logged. The process case
 * starts copies of peer programs and ends them by file name.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Installer/common/DaemonLog.h"
#include "Installer/common/InstallerUtils.h"
#include "InstallerFixture.h"
#include "platform/FileOps.h"
#include "platform/KnownPaths.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installertest::InstallerTest;

fs::path Dir() { return vltest::TempDir() / "files"; }

struct NormCase {
  const char* in;
  const char* out;
};

TEST(InstallerVersion, NormalizeVersionFollowsItsOwnRules) {
  const NormCase cases[] = {
      {"V1.2.3", "V01.2.003"},   {"v1.2.3", "V01.2.003"},   {"V12.3.456", "V12.3.456"},
      {"V1.2.34", "V01.2.034"},  {"V1.2.3.4", "V01.2.3.4"}, {"Vab.c.def", "Vab.c.def"},
      {"V123.1.1", ""},          {"V1.10.1", ""},           {"V1.1", ""},
      {"1.2.3", ""},             {"", ""},                  {"V", ""},
      {"V1.2.", ""},             {"V1.2.3456", ""},         {"V.1.123", ""},
  };
  for (const NormCase& c : cases) EXPECT_EQ(installer::NormalizeVersion(c.in), c.out) << c.in;
}

// The second argument is the candidate. Padding makes a text comparison agree with the numbers:
// V1.2.3 and V1.2.10 become V01.2.003 and V01.2.010, and V9.9.999 becomes V09.9.999, which sorts
// before V10.0.000. A text that does not normalise becomes empty, so a valid version is newer than
// garbage and never the reverse. Equality also ignores case.
TEST(InstallerVersion, ComparisonUsesTheNormalisedTexts) {
  EXPECT_TRUE(installer::IsNewer("V1.2.3", "V1.2.10"));
  EXPECT_FALSE(installer::IsNewer("V1.2.10", "V1.2.3"));
  EXPECT_TRUE(installer::IsNewer("V9.9.999", "V10.0.000"));
  EXPECT_TRUE(installer::IsNewer("garbage", "V1.0.0"));
  EXPECT_FALSE(installer::IsNewer("V1.0.0", "garbage"));
  EXPECT_TRUE(installer::IsSameVersion("v1.2.3", "V01.2.003"));
  EXPECT_TRUE(installer::IsSameVersion("Vab.c.def", "vAB.C.DEF"));
  EXPECT_FALSE(installer::IsSameVersion("V1.2.3", "V1.2.4"));
}

TEST(InstallerVersion, VersionFileAndFileVersions) {
  fs::create_directories(Dir());
  vltest::WriteFile(Dir() / "Version", "[Tendrix]\r\nVer=V1.2.3\r\n");
  EXPECT_EQ(installer::ReadVersionVer(Dir() / "Version"), "V1.2.3");
  // The file holds no product entry, so this text is what the reader answers without one.
  EXPECT_EQ(installer::ReadVersionPID(Dir() / "Version"), "07380100010000");
  EXPECT_EQ(installer::ReadVersionVer(Dir() / "missing"), "");
  EXPECT_EQ(installer::GetFileVersionText(vltest::BinDir() / "QPService"), "V1.0.0.5");
  // A file without version information and a missing file give the same text, so callers cannot
  // tell the two apart by it.
  EXPECT_EQ(installer::GetFileVersionText(Dir() / "Version"), "0.0.0.0");
  EXPECT_EQ(installer::GetFileVersionText(Dir() / "missing"), "0.0.0.0");
}

TEST(InstallerFiles, FileMD5EqualsMd5sumUpperCased) {
  fs::create_directories(Dir());
  std::string bytes;
  // 200,000 bytes in a pattern that repeats after 251, a length that does not line up with
  // power-of-two read blocks.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7 % 251);
  vltest::WriteFile(Dir() / "data.bin", bytes);
  vltest::WriteFile(Dir() / "empty", "");
  for (const char* name : {"data.bin", "empty"}) {
    platform::Command command{"/bin/sh", {"-c", "md5sum \"" + (Dir() / name).string() + "\" > \"" + (Dir() / "sum").string() + "\""}, {}, {}};
    ASSERT_EQ(platform::RunAndWait(command, vltest::kHangBound).exitCode, 0);
    // md5sum prints 32 hex digits before the file name. They are lower case, while FileMD5 answers
    // in upper case.
    std::string expected = vltest::ReadFile(Dir() / "sum").substr(0, 32);
    std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(installer::FileMD5(Dir() / name), expected) << name;
  }
  // A missing file gives no digest, whereas the empty file above has a real one.
  EXPECT_EQ(installer::FileMD5(Dir() / "missing"), "");
}

TEST(InstallerFiles, PathsAndIniValues) {
  // The result is normalised as text, with "." and ".." resolved. An absolute second path replaces
  // the first, and ".." keeps the trailing slash of the folder it lands in. A result that is too
  // long comes back empty, not cut off.
  EXPECT_EQ(installer::CombinePath("/a/b", "c/../d"), "/a/b/d");
  EXPECT_EQ(installer::CombinePath("/a/b", "/x/./y"), "/x/y");
  EXPECT_EQ(installer::CombinePath("/a/b/", ".."), "/a/");
  EXPECT_EQ(installer::CombinePath("/a", std::string(300, 'x')), "");
  fs::create_directories(Dir());
  const fs::path ini = Dir() / "sub.ini";
  // The second half of the pair does not say whether the key was found. It is false here because
  // the file is missing, and true below for an absent key in an existing file, although both
  // return the default.
  EXPECT_EQ(installer::ReadIniString(ini, "s", "k", "dflt"), std::make_pair(std::string("dflt"), false));
  ASSERT_TRUE(installer::WriteIniString(ini, "s", "k", "value"));
  EXPECT_EQ(installer::ReadIniString(ini, "S", "K", "dflt"), std::make_pair(std::string("value"), true));
  EXPECT_EQ(installer::ReadIniString(ini, "s", "other", "dflt"), std::make_pair(std::string("dflt"), true));
  // A line break in a value would split the entry in two, so the write is refused and the file
  // keeps its earlier content, which the next check compares byte for byte.
  EXPECT_FALSE(installer::WriteIniString(ini, "s", "k", "line\nbreak"));
  EXPECT_EQ(vltest::ReadFile(ini), "[s]\r\nk=value\r\n");
}

// The last argument limits the depth: 1 looks at the folder itself, 2 adds its direct subfolders,
// and -1 sets no limit. With "*.txt" these find 2, 3 and 4 files. Files of a folder come before
// those of its subfolders.
TEST(InstallerFiles, ListingsPutAFoldersOwnFilesFirst) {
  for (const char* f : {"b.txt", "A.TXT", "x.dat", "sub/c.txt", "sub/deep/d.txt", "sub/deep/Version", "zz/Version", "Version"}) {
    fs::create_directories((Dir() / f).parent_path());
    vltest::WriteFile(Dir() / f, "x");
  }
  const std::string d = Dir().string();
  EXPECT_EQ(installer::ListFiles(Dir(), "*.txt", -1),
            (std::vector<std::string>{d + "/A.TXT", d + "/b.txt", d + "/sub/c.txt", d + "/sub/deep/d.txt"}));
  EXPECT_EQ(installer::ListFiles(Dir(), "*.txt", 1), (std::vector<std::string>{d + "/A.TXT", d + "/b.txt"}));
  EXPECT_EQ(installer::ListFiles(Dir(), "*.txt", 2).size(), 3u);
  // Names are matched without case, and folders come back with a trailing slash. sub/deep lies on
  // the third level, so depth 2 leaves it out.
  EXPECT_EQ(installer::ListFoldersHolding(Dir(), "version", 2), (std::vector<std::string>{d + "/", d + "/zz/"}));
  EXPECT_EQ(installer::ListFoldersHolding(Dir(), "Version", -1),
            (std::vector<std::string>{d + "/", d + "/sub/deep/", d + "/zz/"}));
}

class InstallerFolders : public InstallerTest {};

// The tree mixes what must go (a read-only file and two links) with one file that cannot. A single
// held file keeps its parent folders alive but must not stop the rest from being deleted.
TEST_F(InstallerFolders, DeletingNeverFollowsLinksAndLogsWhatStays) {
  const fs::path outside = vltest::TempDir() / "outside";
  fs::create_directories(outside);
  vltest::WriteFile(outside / "keep", "keep");
  const fs::path tree = Dir() / "tree";
  fs::create_directories(tree / "sub");
  vltest::WriteFile(tree / "sub" / "ro", "x");
  fs::permissions(tree / "sub" / "ro", fs::perms::owner_read);
  fs::create_directory_symlink(outside, tree / "sub" / "dirlink");
  fs::create_symlink(outside / "keep", tree / "filelink");
  vltest::WriteFile(tree / "held", "held");
  uint32_t error = 0;
  // The hold denies deletion for as long as it lives, which makes this the one entry that fails.
  auto hold = platform::FileHold::Hold(tree / "held", platform::kDenyDelete, error);
  ASSERT_TRUE(hold.held());

  EXPECT_FALSE(installer::DeleteFolderTree(tree));
  EXPECT_TRUE(fs::exists(tree / "held"));
  EXPECT_FALSE(fs::exists(tree / "sub"));
  // symlink_status looks at the link itself. A plain exists() would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "filelink")));
  EXPECT_EQ(vltest::ReadFile(outside / "keep"), "keep");
  const auto lines = installertest::Lines(installer::DebugLogFile());
  // Two lines and no more: the links, the read-only file and the folder "sub" went without a
  // message.
  ASSERT_EQ(lines.size(), 2u);
  // Month, day and hour may have one digit, and two spaces part the time from the message, which
  // is captured for the comparisons below.
  const std::regex line(R"(^\d{4}/\d{1,2}/\d{1,2} \d{1,2}:\d{2}:\d{2}:  (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  EXPECT_EQ(m[1].str(), "删除文件 " + (tree / "held").string() + " 失败.");
  ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
  // The folder is reported after its file, since it is tried once its content has been dealt with.
  EXPECT_EQ(m[1].str(), "删除文件夹 " + tree.string() + " 失败.");
  EXPECT_EQ(installer::DebugLogFile(), installertest::LogProgram().string() + "_1.log");

  // With the hold gone the same call finishes the job. An empty path and a missing folder count as
  // success as well, so a deletion can be repeated.
  hold.Release();
  EXPECT_TRUE(installer::DeleteFolderTree(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(installer::DeleteFolderTree(""));
  EXPECT_TRUE(installer::DeleteFolderTree(Dir() / "missing"));
}

// A tree large enough to be deleted by several threads: every file goes
// but the held ones, no link is followed, and the failures are logged in
// the order one walk of the tree meets them.
TEST_F(InstallerFolders, ALargeTreeGoesWholeAndItsFailuresAreLoggedInWalkOrder) {
  const fs::path outside = vltest::TempDir() / "outside";
  fs::create_directories(outside);
  vltest::WriteFile(outside / "keep", "keep");
  const fs::path tree = Dir() / "large";
  for (const char* folder : {"a", "b", "b/c"}) {
    for (int i = 0; i < 120; ++i) {
      const fs::path file = tree / folder / ("f" + std::to_string(i));
      vltest::WriteFile(file, "x");
      // Read-only files are spread through the folders, 18 of each 120, so clearing that flag is
      // exercised throughout the tree.
      if (i % 7 == 0) fs::permissions(file, fs::perms::owner_read);
    }
  }
  // Enough folders beside "b/c" to be removed by several threads too.
  for (int i = 0; i < 40; ++i) vltest::WriteFile(tree / "b" / ("e" + std::to_string(i)) / "f", "x");
  fs::create_directory_symlink(outside, tree / "b" / "dirlink");
  fs::create_symlink(outside / "keep", tree / "b" / "c" / "filelink");
  vltest::WriteFile(tree / "a" / "held", "held");
  vltest::WriteFile(tree / "b" / "c" / "held", "held");
  uint32_t error = 0;
  // One file is held in each of two separate branches, so the order of their failures can be
  // checked.
  auto holdA = platform::FileHold::Hold(tree / "a" / "held", platform::kDenyDelete, error);
  ASSERT_TRUE(holdA.held());
  auto holdC = platform::FileHold::Hold(tree / "b" / "c" / "held", platform::kDenyDelete, error);
  ASSERT_TRUE(holdC.held());

  EXPECT_FALSE(installer::DeleteFolderTree(tree));
  std::vector<std::string> left;
  // The iterator does not descend into directory links by default. Its order is unspecified, hence
  // the sort before comparing.
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    left.push_back(entry.path().lexically_relative(tree).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a", "a/held", "b", "b/c", "b/c/held"}));
  EXPECT_EQ(vltest::ReadFile(outside / "keep"), "keep");
  std::vector<std::string> logged;
  const std::regex line(R"(^\d{4}/\d{1,2}/\d{1,2} \d{1,2}:\d{2}:\d{2}:  (.*)$)");
  for (const std::string& text : installertest::Lines(installer::DebugLogFile())) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    logged.push_back(m[1].str());
  }
  const auto file = [&](const fs::path& path) { return "删除文件 " + path.string() + " 失败."; };
  const auto folder = [&](const fs::path& path) { return "删除文件夹 " + path.string() + " 失败."; };
  // A failed file comes before its folder and a subfolder before its parent, so the failure in b/c
  // is followed by b/c, b and finally the tree. Work shared between threads must not change this
  // order.
  EXPECT_EQ(logged, (std::vector<std::string>{file(tree / "a" / "held"), folder(tree / "a"),
                                              file(tree / "b" / "c" / "held"), folder(tree / "b" / "c"),
                                              folder(tree / "b"), folder(tree)}));

  holdA.Release();
  holdC.Release();
  EXPECT_TRUE(installer::DeleteFolderTree(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(vltest::ReadFile(outside / "keep"), "keep");
}

TEST_F(InstallerFolders, ClearAndCopyKeepTheirLimits) {
  const fs::path outside = vltest::TempDir() / "outside";
  fs::create_directories(outside);
  vltest::WriteFile(outside / "secret", "s");
  const fs::path src = Dir() / "src";
  fs::create_directories(src / "a" / "b");
  vltest::WriteFile(src / "f1", "1");
  vltest::WriteFile(src / "a" / "f2", "2");
  vltest::WriteFile(src / "a" / "b" / "f3", "3");
  fs::create_symlink(outside / "secret", src / "link");
  fs::create_directory_symlink(outside, src / "a" / "dirlink");

  // The blanks around the source are trimmed. The target lies inside the source, so the copy must
  // not pick up its own output: the listing below has a/copy/a/f2 but no a/copy/a/copy.
  installer::CopyFolderTree("  " + src.string() + " ", (src / "a" / "copy").string());  // inside the source
  installer::CopyFolderTree(src.string(), (Dir() / "dst").string());
  EXPECT_EQ(installer::ListFiles(Dir() / "dst", "*", -1),
            (std::vector<std::string>{(Dir() / "dst/f1").string(), (Dir() / "dst/a/f2").string(),
                                      (Dir() / "dst/a/b/f3").string(), (Dir() / "dst/a/copy/f1").string(),
                                      (Dir() / "dst/a/copy/a/f2").string(), (Dir() / "dst/a/copy/a/b/f3").string()}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Dir() / "dst" / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Dir() / "dst" / "a" / "dirlink")));
  const auto skipped = installertest::Lines(installer::DebugLogFile());
  EXPECT_EQ(std::count_if(skipped.begin(), skipped.end(),
                          [&](const std::string& l) { return l.find("跳过链接 " + (src / "link").string()) != std::string::npos; }),
            2) << "once per copy";
  // An empty source copies nothing and does not create the target either.
  installer::CopyFolderTree("", (Dir() / "nothing").string());
  EXPECT_FALSE(fs::exists(Dir() / "nothing"));

  // Without the flag the folder loses its own files and links but keeps its subfolders. With the
  // flag the subfolders go too, and src itself remains, empty.
  installer::ClearFolder(src, false);
  EXPECT_FALSE(fs::exists(src / "f1"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(src / "link")));
  EXPECT_TRUE(fs::exists(src / "a" / "f2"));
  installer::ClearFolder(src, true);
  EXPECT_TRUE(fs::is_empty(src));
  EXPECT_EQ(vltest::ReadFile(outside / "secret"), "s");
}

class InstallerLogs : public InstallerTest {};

// Checks the exact bytes of both logs. The daemon log lies in a Log folder beside the program and
// carries the process id in its name, so processes do not share a file. The debug log lies next to
// the program under a fixed suffix and uses another time format.
TEST_F(InstallerLogs, LinesOfBothLogs) {
  installer::DaemonLog().Log("first");
  installer::DaemonLog().LogFmt("second {} [{}]", 2, "x");
  installer::DebugLog("debug line");
  const fs::path log = installertest::LogProgram().parent_path() / "Log" /
                       ("Tendrix_" + std::to_string(platform::CurrentProcessId()) + ".log");
  EXPECT_EQ(installer::DaemonLog().FileName(), log);
  const std::string bytes = vltest::ReadFile(log);
  // The pattern spans the whole file, so an extra line or a bare LF would fail it.
  const std::regex whole(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] first\r\n)"
                         R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] second 2 \[x\]\r\n$)");
  EXPECT_TRUE(std::regex_match(bytes, whole)) << bytes;
  const std::string debug = vltest::ReadFile(installertest::LogProgram().string() + "_1.log");
  EXPECT_TRUE(std::regex_match(debug, std::regex(R"(^\d{4}/\d{1,2}/\d{1,2} \d{1,2}:\d{2}:\d{2}:  debug line\r\n$)")))
      << debug;
}

TEST_F(InstallerLogs, NothingIsWrittenWhileTheSwitchIsOff) {
  const fs::path folder = installertest::LogProgram().parent_path();
  // "missing file" is a marker for having no ini at all. The other values are written as they are,
  // and of these "2" shows that not every non-zero number switches the logs on.
  for (const char* setting : {"0", "", "2", "missing file"}) {
    SCOPED_TRACE(setting);
    // The log object is shared by the process, so each round starts from a fresh one.
    installer::ReleaseDaemonLog();
    // Takes away the ini of the round before, without which the last round would still find a
    // setting.
    fs::remove_all(platform::known::VoreltaRoot());
    if (std::string(setting) != "missing file") installertest::WriteDebugSwitch(setting);
    installer::DaemonLog().Log("never");
    installer::DebugLog("never");
    installer::DeleteFolderTree(folder / "missing-folder");
    EXPECT_FALSE(fs::exists(folder / "Log"));
    EXPECT_FALSE(fs::exists(installer::DebugLogFile()));
    EXPECT_TRUE(fs::is_directory(platform::known::CommonDir())) << "reading the switch makes the common folder";
  }
}

// A copy of a peer program, started `count` times, ended by name.
TEST(InstallerProcesses, KillAllEndsEveryProcessOfTheProgramOnly) {
  fs::create_directories(Dir());
  const fs::path copy = installertest::CopyPeer("QPService", Dir());
  const fs::path other = installertest::CopyPeer("QPIPCService", Dir());
  std::error_code error;
  std::vector<platform::ChildProcess> children;
  // Children 0 and 1 run the program to be ended, and child 2 runs a different one from the same
  // folder.
  for (int i = 0; i < 2; ++i) children.push_back(platform::ChildProcess::Start({copy, {}, {}, {}}, error));
  children.push_back(platform::ChildProcess::Start({other, {}, {}, {}}, error));
  for (const auto& c : children) ASSERT_TRUE(c.valid());
  // A started peer adds a line to its ".starts" file. Waiting for these lines makes sure the
  // programs are running before they are looked up by path.
  ASSERT_TRUE(vltest::WaitUntil([&] { return installertest::Lines(copy.string() + ".starts").size() == 2; }));
  ASSERT_TRUE(vltest::WaitUntil([&] { return installertest::Lines(other.string() + ".starts").size() == 1; }));
  ASSERT_TRUE(installer::FindProcessByPath(Dir() / "QPSERVICE").has_value()) << "compared without case";

  // A library name does nothing, even for the program's own file.
  EXPECT_EQ(installer::KillAllProcessByFileName(Dir() / "QPService.dll"), std::make_pair(true, std::string()));
  EXPECT_TRUE(platform::IsProcessRunning(children[0].pid()));

  // The ".exe" name finds the program that has no extension here, so callers can use either form.
  const auto [ok, text] = installer::KillAllProcessByFileName(Dir() / "QPService.exe");
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "KillAllProcessByFileName[" + (Dir() / "QPService.exe").string() + "] success.");
  // Checked at once, without a wait, so the call may return only after the processes have ended.
  EXPECT_FALSE(platform::IsProcessRunning(children[0].pid()));
  EXPECT_FALSE(platform::IsProcessRunning(children[1].pid()));
  EXPECT_TRUE(platform::IsProcessRunning(children[2].pid())) << "another program stays";
  EXPECT_FALSE(installer::FindProcessByPath(copy).has_value());

  // The platform name of a program (no extension, ELF) counts too.
  EXPECT_TRUE(installer::IsProgramFile(other));
  // The ".starts" file sits beside the program but is plain text, so it does not count as one.
  EXPECT_FALSE(installer::IsProgramFile(Dir() / "QPService.starts"));
  EXPECT_TRUE(installer::KillAllProcessByFileName(other).first);
  EXPECT_FALSE(platform::IsProcessRunning(children[2].pid()));
  // Collects the children, so that the id used in the next check belongs to a process that is
  // fully gone.
  for (auto& c : children) c.Wait(vltest::kHangBound);
  EXPECT_EQ(installer::TerminateAndWait(children[0].pid(), 100), 0u) << "a process gone counts as ended";
}

}  // namespace

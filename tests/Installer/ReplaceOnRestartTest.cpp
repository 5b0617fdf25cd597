/*
 * Tests how files in use are replaced at the next start: a free name is made for the staged copy,
 * the move is recorded, and a start-up program carries it out. The cases run that program directly
 * in place of a real restart, so what is pending can be compared before and after. Random start
 * numbers are replaced by fixed ones where a certain name is expected. Moves that take effect at
 * once and the error for a caller without elevation are covered too.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Installer/common/ReplaceOnRestart.h"
#include "InstallerFixture.h"
#include "platform/KnownPaths.h"
#include "platform/Process.h"
#include "platform/RestartReplace.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReplaceOnRestart : public installertest::InstallerTest {};

fs::path Dir() { return vltest::TempDir() / "product"; }

// Plays the part of the restart: the program works through the recorded operations and has ended
// when this returns.
platform::RunResult RunStartup() {
  platform::Command command;
  command.program = vltest::BinDir() / "vlstartup";
  return platform::RunAndWait(command, vltest::kHangBound);
}

// Five digits in base 32, 0 to 9 and then A to V. 31 is the last single digit, 32 carries into the
// next place, and 32 to the fifth power gives the 33,554,432 names.
TEST(UniqueNames, DigitsOfTheExtendedHexAlphabet) {
  EXPECT_EQ(installer::UniqueNameOf(0), "dm-00000");
  EXPECT_EQ(installer::UniqueNameOf(31), "dm-0000V");
  EXPECT_EQ(installer::UniqueNameOf(32), "dm-00010");
  EXPECT_EQ(installer::UniqueNameOf(installer::kUniqueNameCount - 1), "dm-VVVVV");
  EXPECT_EQ(installer::kUniqueNameCount, 33554432u);
}

TEST_F(ReplaceOnRestart, TakenNamesAreSkippedAndTheSearchWrapsAround) {
  const std::string folder = Dir().string() + "/";
  // A folder takes a name just as a file does. The extension is part of the name, so
  // "dm-00003.tmp" blocks only searches for ".tmp".
  fs::create_directories(Dir() / "dm-00000");
  vltest::WriteFile(Dir() / "dm-00001", "taken");
  vltest::WriteFile(Dir() / "dm-00003.tmp", "taken");
  // The start number itself is never tried; from the last number it wraps to 0.
  installer::SetUniqueNameRandom([] { return installer::kUniqueNameCount - 1; });
  // The search wraps to 0, finds 0 and 1 taken, and stops at 2.
  EXPECT_EQ(installer::MakeUniqueName(folder, "", false), folder + "dm-00002");
  installer::SetUniqueNameRandom([] { return 2u; });
  // Starting after 2, the first candidate is 3, which is taken with this extension, so 4 is
  // returned.
  EXPECT_EQ(installer::MakeUniqueName(folder, ".tmp", true), folder + "dm-00004.tmp");
  installer::SetUniqueNameRandom([] { return 0u; });
  // The same answer as in the first search: making a name did not create the file. A caller has to
  // write it before the name counts as taken.
  EXPECT_EQ(installer::MakeUniqueName(folder, "", false), folder + "dm-00002");
  // Unseeded names are well formed and free.
  installer::SetUniqueNameRandom({});
  for (int i = 0; i < 20; ++i) {
    const std::string name = installer::MakeUniqueName(folder, ".tmp", false);
    ASSERT_EQ(name.rfind(folder + "dm-", 0), 0u);
    EXPECT_FALSE(fs::exists(name));
    // 12 = "dm-" (3) + digits (5) + ".tmp" (4).
    EXPECT_EQ(name.size(), folder.size() + 12);
  }
}

TEST_F(ReplaceOnRestart, ExistenceIgnoresTrailingSlashesAndSeesLinks) {
  fs::create_directories(Dir());
  fs::create_symlink(Dir() / "nowhere", Dir() / "dangling");
  EXPECT_TRUE(installer::FileOrFolderExists(true, Dir().string() + "//"));
  // The link counts although its target is missing, because the name is occupied all the same.
  EXPECT_TRUE(installer::FileOrFolderExists(false, Dir() / "dangling"));
  EXPECT_FALSE(installer::FileOrFolderExists(false, Dir() / "nowhere"));
  // Stripping trailing slashes must not turn the root into an empty path, which does not exist.
  EXPECT_TRUE(installer::FileOrFolderExists(false, "/"));
  EXPECT_FALSE(installer::FileOrFolderExists(false, ""));
  EXPECT_TRUE(installer::RedirectionSwitchAvailable());
}

struct MapCase {
  const char* path;
  const char* system;
  const char* wow64;
  const char* mapped;
};

// The system folder is compared without case and with or without a trailing slash, and the folder
// itself is mapped too. The match must end at a separator, so System32x stays where it is. The
// rest of the path keeps its own spelling. Without a target folder the path is returned unchanged.
TEST(Wow64Mapping, OnlyPathsInTheSystemFolderMove) {
  const MapCase cases[] = {
      {R"(C:\Windows\System32\x.dll)", R"(C:\Windows\System32)", R"(C:\Windows\SysWOW64)", R"(C:\Windows\SysWOW64\x.dll)"},
      {R"(c:\windows\system32\drivers\y.sys)", R"(C:\Windows\System32\)", R"(C:\Windows\SysWOW64)", R"(C:\Windows\SysWOW64\drivers\y.sys)"},
      {R"(C:\Windows\System32)", R"(C:\Windows\System32)", R"(C:\Windows\SysWOW64)", R"(C:\Windows\SysWOW64)"},
      {R"(C:\Windows\System32x\z.dll)", R"(C:\Windows\System32)", R"(C:\Windows\SysWOW64)", R"(C:\Windows\System32x\z.dll)"},
      {R"(D:\Vorelta\a.dll)", R"(C:\Windows\System32)", R"(C:\Windows\SysWOW64)", R"(D:\Vorelta\a.dll)"},
      {"/drive/System32/lib.so", "/drive/System32", "/drive/SysWOW64", "/drive/SysWOW64/lib.so"},
      {"/drive/System32/lib.so", "/drive/System32", "", "/drive/System32/lib.so"},
  };
  for (const MapCase& c : cases) EXPECT_EQ(installer::MapToWow64(c.path, c.system, c.wow64), c.mapped) << c.path;
  // A target folder of 261 characters is too long to use, so the path stays as it was.
  const std::string tooLong(261, 'w');
  EXPECT_EQ(installer::MapToWow64("/s/x", "/s", tooLong), "/s/x");
  // This machine has no 32-bit system folder: its system folder maps nowhere.
  const std::string system = platform::known::SystemDir().string();
  EXPECT_EQ(installer::MapToWow64(system + "/x.so", system, platform::known::Wow64SystemDir().string()), system + "/x.so");
}

TEST_F(ReplaceOnRestart, ScheduledReplacementsAreAppliedInOrderAtStartUp) {
  fs::create_directories(Dir());
  const std::string folder = Dir().string() + "/";
  vltest::WriteFile(Dir() / "QPService", "old program");
  vltest::WriteFile(Dir() / "libVLService.so", "old library");
  vltest::WriteFile(Dir() / "obsolete.dat", "old");
  // Staged copies, as the installer makes them for files in use.
  const std::string staged1 = installer::MakeUniqueName(folder, ".tmp", false);
  // Written at once, so the next search sees this name as taken.
  vltest::WriteFile(staged1, "new program");
  const std::string staged2 = installer::MakeUniqueName(folder, ".tmp", false);
  vltest::WriteFile(staged2, "new library");
  const std::string chain = installer::MakeUniqueName(folder, ".tmp", false);
  vltest::WriteFile(chain, "first");

  const fs::path before = fs::current_path();
  // The relative names are resolved while this folder is current. It is changed back before the
  // start-up program runs, so a path stored as relative would no longer lead to the files.
  fs::current_path(Dir());
  installer::ScheduleReplaceOnRestart(fs::path(staged1).filename(), "QPService");  // relative: made absolute
  fs::current_path(before);
  installer::ScheduleReplaceOnRestart(staged2, Dir() / "libVLService.so");
  uint32_t error = 99;
  // An empty target means deletion at the restart. The 99 set beforehand shows that success really
  // writes 0.
  EXPECT_TRUE(installer::MoveFileExRedirected(true, Dir() / "obsolete.dat", "", installer::MOVEFILE_DELAY_UNTIL_REBOOT, &error));
  EXPECT_EQ(error, 0u);
  // Order matters: the chain's file moves twice.
  installer::ScheduleReplaceOnRestart(chain, Dir() / "step");
  // "step" does not exist yet, so scheduling cannot insist on the source being there. Run in
  // reverse order, this move would find nothing and the file would end up as "step".
  installer::ScheduleReplaceOnRestart(Dir() / "step", Dir() / "final");

  const auto pending = platform::PendingRestartOperations();
  // Three replacements by ScheduleReplaceOnRestart go beside the deletion and the chain's second
  // move, five entries kept in the order of the calls.
  ASSERT_EQ(pending.size(), 5u);
  EXPECT_EQ(pending[0].source, fs::path(staged1));
  EXPECT_EQ(pending[0].target, Dir() / "QPService");
  EXPECT_EQ(vltest::ReadFile(Dir() / "QPService"), "old program") << "nothing changes before the restart";

  EXPECT_EQ(RunStartup().exitCode, 0);
  EXPECT_EQ(vltest::ReadFile(Dir() / "QPService"), "new program");
  EXPECT_EQ(vltest::ReadFile(Dir() / "libVLService.so"), "new library");
  EXPECT_FALSE(fs::exists(Dir() / "obsolete.dat"));
  EXPECT_EQ(vltest::ReadFile(Dir() / "final"), "first");
  EXPECT_FALSE(fs::exists(staged1));
  EXPECT_FALSE(fs::exists(staged2));
  EXPECT_FALSE(fs::exists(chain));
  EXPECT_FALSE(fs::exists(Dir() / "step"));
  // Operations that were carried out are removed, so another start does not repeat them.
  EXPECT_TRUE(platform::PendingRestartOperations().empty());
}

TEST_F(ReplaceOnRestart, AnImmediateMoveAnswersTheSystemCode) {
  fs::create_directories(Dir());
  vltest::WriteFile(Dir() / "a", "A");
  vltest::WriteFile(Dir() / "b", "B");
  uint32_t error = 0;
  EXPECT_FALSE(installer::MoveFileExRedirected(false, Dir() / "a", Dir() / "b", 0, &error));
  // 183 is the Windows code for a file that already exists: without the replace flag, the target
  // is left alone.
  EXPECT_EQ(error, 183u);
  EXPECT_TRUE(installer::MoveFileExRedirected(false, Dir() / "a", Dir() / "b", installer::MOVEFILE_REPLACE_EXISTING, &error));
  EXPECT_EQ(vltest::ReadFile(Dir() / "b"), "A");
  EXPECT_FALSE(installer::MoveFileExRedirected(false, Dir() / "missing", Dir() / "c", 0, &error));
  // 2 is the Windows code for a file not found.
  EXPECT_EQ(error, 2u);
}

// Schedules as an unprivileged user; exits 0 when the expected error came.
VLTEST_CHILD_MAIN(schedule_unprivileged) {
  ::unsetenv("VORELTA_SERVICE_ADMIN");
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    // Groups and the group id are given up before the user id, because after setuid the process no
    // longer has the right to change them. 200 tells a failed preparation from a wrong result.
    if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
      return 200;
    }
  }
  try {
    installer::ScheduleReplaceOnRestart("/tmp/staged", "/tmp/target");
    return 1;
  } catch (const installer::EInstallerError& e) {
    // 5 is the Windows code for access denied. Exit code 1 means that no error was raised, and 2
    // that its text differs.
    return std::string(e.what()) == "MoveFileEx 失败，错误码[5]：拒绝访问。" ? 0 : 2;
  }
}

TEST_F(ReplaceOnRestart, SchedulingWithoutElevationRaisesTheSystemMessage) {
  // Runs in a child process because the dropped rights cannot be regained, and the later cases in
  // this process need them.
  EXPECT_EQ(vltest::SpawnChild("schedule_unprivileged").Wait(), 0);
  // The refused call left no entry behind.
  EXPECT_TRUE(platform::PendingRestartOperations().empty());
}

}  // namespace

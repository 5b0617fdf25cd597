/*
 * Checks how drive letters map to folders, first from a drives file the tests write and then from
 * the system's own mounts. The fixture builds a few folders and a file of sections in its SetUp,
 * and the tests then ask for the letter list, the type, the readiness and the real path behind a
 * drive path. The folders and the file have to be in place before the first query of a test. The
 * tests of the system side write no drives file; one of them passes a mount table as text, so its
 * result doesn't depend on the machine's real mounts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Drives.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using platform::DriveType;

// The sections stand out of letter order and one letter is lower case, so the sorted upper-case
// list the first test expects can't come from copying the file as it is.
class Drives : public ::testing::Test {
 protected:
  fs::path Folder(const std::string& name) { return vltest::TempDir() / "mounts" / name; }
  void SetUp() override {
    fs::create_directories(Folder("usb") / "Oxbrindle");
    vltest::WriteFile(Folder("usb") / "Oxbrindle" / "OXBStatic.cfg", "[OXBInfo]\n");
    fs::create_directories(Folder("cd"));
    fs::create_directories(Folder("data"));
    // The folder "unplugged" is never created, which makes H: a listed drive that isn't ready. G:
    // has no Type line and is expected to come out as Fixed.
    vltest::WriteFile(platform::DrivesFilePath(),
                      "[F:]\nPath=" + Folder("cd").string() + "\nType=CDROM\n"
                      "[e:]\nPath=" + Folder("usb").string() + "\nType=removable\n"
                      "[G:]\nPath=" + Folder("data").string() + "\n"
                      "[H:]\nPath=" + Folder("unplugged").string() + "\nType=removable\n"
                      "[I:]\nType=fixed\n"                     // no folder: skipped
                      "[J:]\nPath=/x\nType=floppy\n"            // unknown kind: skipped
                      "[Drive]\nPath=/x\n");                   // not a letter: skipped
  }
};

TEST_F(Drives, TableFromTheFileWithCAlwaysTheDriveFolder) {
  // C is in no section and still comes first. Of the seven sections, four give letters (e, F, G,
  // H) and three are dropped, so five strings come out.
  EXPECT_EQ(platform::GetLogicalDriveStrings(), (std::vector<std::string>{"C:\\", "E:\\", "F:\\", "G:\\", "H:\\"}));
  const auto drives = platform::ListDrives();
  ASSERT_EQ(drives.size(), 5u);
  EXPECT_EQ(drives[0].folder, platform::DriveRoot());

  struct Case {
    const char* root;
    DriveType type;
    bool ready;
  };
  // The roots also vary in form: a lower-case letter and "F:" without its backslash are answered
  // too. I: was dropped with its section, so it answers like Z:, which no section names.
  for (const Case& c : std::vector<Case>{{"C:\\", DriveType::Fixed, true},
                                         {"e:\\", DriveType::Removable, true},
                                         {"F:", DriveType::CdRom, true},
                                         {"G:\\", DriveType::Fixed, true},
                                         {"H:\\", DriveType::Removable, false},  // folder missing: no medium
                                         {"I:\\", DriveType::NoRootDir, false},
                                         {"Z:\\", DriveType::NoRootDir, false},
                                         {"", DriveType::NoRootDir, false},
                                         {"1:\\", DriveType::NoRootDir, false}}) {
    EXPECT_EQ(platform::GetDriveType(c.root), c.type) << c.root;
    EXPECT_EQ(platform::IsDriveReady(c.root), c.ready) << c.root;
  }
}

// This test doesn't use the fixture, so it writes its own drives file. "Remote" and "ramdisk"
// differ in case, and both kinds are recognised.
TEST(DrivesFile, NetworkAndRamDiskKinds) {
  const fs::path base = vltest::TempDir() / "kinds";
  fs::create_directories(base / "net");
  fs::create_directories(base / "ram");
  vltest::WriteFile(platform::DrivesFilePath(), "[N:]\nPath=" + (base / "net").string() + "\nType=Remote\n"
                                                "[R:]\nPath=" + (base / "ram").string() + "\nType=ramdisk\n");
  EXPECT_EQ(platform::GetDriveType("N:\\"), DriveType::Remote);
  EXPECT_EQ(platform::GetDriveType("R:\\"), DriveType::RamDisk);
  // "x" doesn't exist below the folder, yet a path comes back: the mapping is by name and doesn't
  // need the file.
  EXPECT_EQ(platform::DrivePath("n:\\x"), base / "net" / "x");
}

TEST_F(Drives, PathsOnALetteredDriveMapToItsFolder) {
  // Names that exist are found whatever their case, and the path comes back in the spelling on
  // disk. Names that don't exist, such as "new" below, keep the spelling of the caller.
  EXPECT_EQ(platform::DrivePath("E:\\OXBRINDLE\\oxbstatic.cfg"), Folder("usb") / "Oxbrindle" / "OXBStatic.cfg");
  EXPECT_EQ(platform::DrivePath("e:\\"), Folder("usb"));
  EXPECT_EQ(platform::DrivePath("G:\\new\\file.txt"), Folder("data") / "new" / "file.txt");
  // The result is empty both for a letter without a drive and for a path without a letter, so a
  // caller has to test it before use.
  EXPECT_FALSE(platform::DrivePath("Q:\\x"));
  EXPECT_FALSE(platform::DrivePath("relative\\x"));
}

TEST(DrivesFromSystem, WithoutTheFileCIsTheDriveFolderAndLettersAreUnique) {
  const auto drives = platform::ListDrives();
  ASSERT_FALSE(drives.empty());
  EXPECT_EQ(drives.front().letter, 'C');
  EXPECT_EQ(drives.front().folder, platform::DriveRoot());
  // Strictly rising letters also mean that no letter occurs twice. With C in front, the second
  // drive can be D at the lowest.
  for (size_t i = 1; i < drives.size(); ++i) {
    EXPECT_LT(drives[i - 1].letter, drives[i].letter);
    EXPECT_GE(drives[i].letter, 'D');
  }
}

}  // namespace

namespace {

TEST(DrivesFromSystem, MountTableGivesMediaMountsInOrder) {
  const std::string table =
      "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /proc rw - proc proc rw\n"
      "40 22 8:17 / /media/user/MY\\040DISK rw,nosuid - vfat /dev/vl-test-none1 rw\n"
      "41 22 11:0 / /run/media/user/CDROM ro - iso9660 /dev/vl-test-none2 ro\n"
      "42 22 11:0 / /mnt/disc ro - ext4 /dev/sr0 ro\n"
      "43 22 0:40 / /mnt/share rw - nfs server:/share rw\n"
      "44 22 8:33 / /home rw - ext4 /dev/sdc1 rw\n"
      "broken line\n";
  const auto drives = platform::DrivesFromMountInfo(table);
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].root(), "D:\\");
  EXPECT_EQ(drives[0].folder, "/media/user/MY DISK");
  EXPECT_EQ(drives[0].type, DriveType::Fixed) << "no device information: not removable";
  EXPECT_EQ(drives[1].root(), "E:\\");
  EXPECT_EQ(drives[1].type, DriveType::CdRom);
  EXPECT_EQ(drives[2].folder, "/mnt/disc");
  // This disc has ext4 on it where the one before has iso9660, and both are CdRom, so the file
  // system's name can't be the only sign of a disc.
  EXPECT_EQ(drives[2].type, DriveType::CdRom);
}

}  // namespace

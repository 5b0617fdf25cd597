// Company settings, the area code, the ini helpers and the month rule of the
// start-up clean-up.
#include <gtest/gtest.h>

#include <optional>

#include "QPUpdate/Voreltabgup/f_ServiceMain.h"
#include "QPUpdate/Voreltabgup/f_VLUtils.h"
#include "QPUpdate/common/f_QPEnvClientInfo.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The code is the second to fifth characters of SWJGDM after trimming, so 654321 gives 5432. Five
// characters are too few even though those positions exist; then Areacode from [Common] is used,
// also trimmed. A usable SWJGDM wins over Areacode, as the last row shows.
TEST(ReadAreaCode, FromTheTaxOfficeCodeOrTheAreaSetting) {
  struct Case {
    const char* ini;  // nullptr: no file
    const char* code;
    bool found;
  };
  const Case cases[] = {
      {nullptr, "0000", false},
      {"[QYXX]\nSWJGDM=  123456789  \n", "2345", true},
      {"[QYXX]\nSWJGDM=654321\n", "5432", true},
      {"[QYXX]\nSWJGDM=12345\n[Common]\nAreacode= 4401 \n", "4401", true},
      {"[QYXX]\nSWJGDM=12345\n", "0000", false},
      {"[Other]\nx=1\n", "0000", false},
      {"[QYXX]\nSWJGDM=13100000000\n[Common]\nAreacode=9999\n", "3100", true},
  };
  const fs::path file = vltest::DriveDir() / "Vorelta" / "Common" / "VLCommon.ini";
  for (const Case& c : cases) {
    // A row without ini text needs the file to be absent, so the one from the row before is
    // removed. Removing a file that does not exist is no error here.
    fs::remove(file);
    if (c.ini) {
      fs::create_directories(file.parent_path());
      vltest::WriteFile(file, c.ini);
    }
    // The starting value shows that a failed read overwrites the caller's string with 0000 and
    // does not leave it as it was.
    std::string code = "junk";
    EXPECT_EQ(qpupdate::TVLCommonMgr::ReadAreaCode(code), c.found) << (c.ini ? c.ini : "(none)");
    EXPECT_EQ(code, c.code) << (c.ini ? c.ini : "(none)");
  }
}

// The two readers differ only when the file itself is missing: ReadIniString then gives an empty
// string and ignores the default, while ReadIniValue gives the default. For a missing key in an
// existing file both return the default.
TEST(IniHelpers, MissingFilesAndKeys) {
  const fs::path missing = vltest::TempDir() / "none" / "missing.ini";
  const fs::path present = vltest::TempDir() / "present.ini";
  vltest::WriteFile(present, "[s]\nk=v\n");
  struct Case {
    fs::path file;
    const char* key;
    std::string readString;  // ReadIniString with default "d"
    std::string readValue;   // ReadIniValue with default "d"
  };
  const Case cases[] = {{missing, "k", "", "d"}, {present, "k", "v", "v"}, {present, "other", "d", "d"}};
  for (const Case& c : cases) {
    EXPECT_EQ(voreltabgup::ReadIniString(c.file, "s", c.key, "d"), c.readString) << c.file << c.key;
    EXPECT_EQ(voreltabgup::ReadIniValue(c.file, "s", c.key, "d"), c.readValue) << c.file << c.key;
  }
  // WriteIniString does not create a file in a folder that is missing. This must be checked before
  // IniWriteValueStr below, which creates the same file.
  EXPECT_FALSE(voreltabgup::WriteIniString(missing, "s", "k", "v"));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(voreltabgup::WriteIniString(present, "s", "n", "w"));
  EXPECT_EQ(voreltabgup::ReadIniString(present, "s", "n", ""), "w");
  // The test never makes the folder "none", so this call has to create the folder as well as the
  // file.
  EXPECT_TRUE(voreltabgup::IniWriteValueStr(missing, "s", "k", "v"));
  EXPECT_EQ(voreltabgup::ReadIniString(missing, "s", "k", ""), "v");
}

TEST(FileHelpers, SizesAttributesAndFolders) {
  const fs::path file = vltest::TempDir() / "f.bin";
  // A missing file gives -1, which keeps it apart from an empty file of size 0.
  EXPECT_EQ(voreltabgup::FileSizeOf(file), -1);
  vltest::WriteFile(file, "12345");
  EXPECT_EQ(voreltabgup::FileSizeOf(file), 5);
  // The read-only attribute shows up as a missing owner write bit, and the normal attribute gives
  // that bit back.
  EXPECT_TRUE(voreltabgup::SetFileAttr(file, voreltabgup::kFileAttributeReadOnly));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_TRUE(voreltabgup::SetFileAttr(file, voreltabgup::kFileAttributeNormal));
  EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_FALSE(voreltabgup::IsFileInUse(file));
  EXPECT_FALSE(voreltabgup::IsFileInUse(vltest::TempDir() / "missing.bin"));

  // Emptying a folder never follows a link out of it.
  const fs::path folder = vltest::TempDir() / "tree";
  const fs::path outside = vltest::TempDir() / "outside";
  fs::create_directories(folder / "sub" / "deeper");
  fs::create_directories(outside);
  vltest::WriteFile(outside / "keep", "x");
  vltest::WriteFile(folder / "a", "x");
  vltest::WriteFile(folder / "sub" / "deeper" / "b", "x");
  fs::create_directory_symlink(outside, folder / "link");
  // Without the second argument set, files directly in the folder go, but subfolders and what they
  // hold stay.
  voreltabgup::DeleteFolderContents(folder, false);
  EXPECT_FALSE(fs::exists(folder / "a"));
  EXPECT_TRUE(fs::exists(folder / "sub" / "deeper" / "b"));
  voreltabgup::DeleteFolderContents(folder, true);
  // The folder itself must survive being emptied: is_empty throws if the path does not exist. The
  // link is gone too, while the file it led to is still there.
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

// A copy over a file takes its permission bits (an updated program stays
// runnable); one to a new name takes the source's; failIfExists leaves an
// existing file as it is.
TEST(FileHelpers, CopyFileToKeepsTheModeOfTheFileItReplaces) {
  // Source and target modes differ in the rows that have a target, so the resulting mode shows
  // which of the two files it came from.
  struct Row {
    const char* name;
    unsigned sourceMode;
    std::optional<unsigned> targetMode;  // none: no file at the target
    bool failIfExists, copied;
    unsigned expected;
  };
  const Row rows[] = {
      {"over a program", 0644, 0755, false, true, 0755},
      {"over a private file", 0755, 0600, false, true, 0600},
      {"to a new name", 0640, std::nullopt, false, true, 0640},
      {"refused over a program", 0644, 0755, true, false, 0755},
  };
  const fs::path source = vltest::TempDir() / "copy-source";
  const fs::path target = vltest::TempDir() / "copy-target";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vltest::WriteFile(source, "new");
    fs::permissions(source, fs::perms(row.sourceMode));
    // The target is removed so that neither the content nor the mode of the row before can decide
    // this one.
    fs::remove(target);
    if (row.targetMode) {
      vltest::WriteFile(target, "old");
      fs::permissions(target, fs::perms(*row.targetMode));
    }
    EXPECT_EQ(voreltabgup::CopyFileTo(source, target, row.failIfExists), row.copied);
    // A refused copy must leave the old content as well as the old mode; checking the mode alone
    // would miss a file that was overwritten in place.
    EXPECT_EQ(vltest::ReadFile(target), row.copied ? "new" : "old");
    EXPECT_EQ(static_cast<unsigned>(fs::status(target).permissions() & fs::perms::mask), row.expected);
  }
}

// Months are compared as plain yyyymm numbers, and a difference of 2 or more means removal: 202403
// - 202401 = 2 goes, 202403 - 202402 = 1 stays. Across the new year the difference jumps, so in
// January the December before is already removed. 000000 and 20240x are not months and stay,
// although 000000 would give a huge difference.
TEST(StartupCleanup, MonthDifferencesAndJanuary) {
  const fs::path drive = vltest::DriveDir();
  const fs::path requests = drive / "Vorelta" / "mrtqvdtemp" / "mrtqtemp";
  const fs::path systemTemp = drive / "Vorelta" / "Temp";
  const fs::path sharedTemp = drive / "Vorelta" / "mrtqvdtemp" / "Temp";
  struct Case {
    int year, month;
    std::string name;  // yyyymm
    bool removed;
  };
  const Case cases[] = {{2024, 3, "202402", false}, {2024, 3, "202401", true}, {2024, 3, "202403", false},
                        {2025, 1, "202412", true},  // January: 202501 - 202412 = 89
                        {2025, 2, "202501", false}, {2024, 3, "000000", false}, {2024, 3, "20240x", false}};
  for (const Case& c : cases) {
    // Each row starts from an empty tree, so the count of removed request files below can only
    // come from this row's file.
    fs::remove_all(drive / "Vorelta");
    fs::create_directories(requests);
    vltest::WriteFile(requests / ("request" + c.name + ".xml"), "x");
    fs::create_directories(sharedTemp / c.name);
    const double now = *platform::EncodeDateTime(c.year, c.month, 15, 12);
    const voreltabgup::TCleanupResult result = voreltabgup::RemoveOldTempFiles(now);
    EXPECT_EQ(!fs::exists(requests / ("request" + c.name + ".xml")), c.removed) << c.name;
    EXPECT_EQ(!fs::exists(sharedTemp / c.name), c.removed) << c.name;
    EXPECT_EQ(result.requestFiles.size(), c.removed ? 1u : 0u) << c.name;
  }
  // Both places hold an old folder: the system drive's goes first.
  fs::create_directories(systemTemp / "202001");
  // One call removes a single month folder. The one on the system drive is taken and reported in
  // monthFolder, and the equally old shared one is left in place.
  fs::create_directories(sharedTemp / "202001");
  const auto result = voreltabgup::RemoveOldTempFiles(*platform::EncodeDateTime(2024, 3, 1));
  EXPECT_EQ(result.monthFolder, systemTemp / "202001");
  EXPECT_TRUE(fs::exists(sharedTemp / "202001"));
}

// With a second argument CommandLineParams returns that argument; with the program path alone it
// returns the path, not an empty string.
TEST(CommandLine, ParametersAndInstanceName) {
  EXPECT_EQ(voreltabgup::CommandLineParams({"/p/Voreltabgup", "PROCESSID=5;DONTSTARTTASK=1"}),
            "PROCESSID=5;DONTSTARTTASK=1");
  EXPECT_EQ(voreltabgup::CommandLineParams({"/p/Voreltabgup"}), "/p/Voreltabgup");
  EXPECT_EQ(voreltabgup::WholeCommandLine({"/p/V", "a", "b"}), "/p/V a b");
  // The name ends in exactly one slash whether or not the folder was given with one, so both
  // spellings lead to the same instance name.
  EXPECT_EQ(voreltabgup::InstanceMutexName("/opt/Product"), "/opt/Product/");
  EXPECT_EQ(voreltabgup::InstanceMutexName("/opt/Product/"), "/opt/Product/");
}

}  // namespace

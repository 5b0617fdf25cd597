/*
 * Covers the "key=value;" parameter text, registration ids, and the helpers that delete, append to
 * and locate files and folders. The text cases run tables through SetParamValue and GetParamValue:
 * setting stores "=" and ";" inside a value as "&eq%" and "&lim%", and getting turns them back.
 * The file cases build small trees in the test's temp folder and check both what has gone and what
 * must stay, such as the targets of links.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;

namespace {

struct SetCase {
  const char* text;
  const char* key;
  const char* value;
  const char* expected;
};

TEST(ParamList, SetValueTable) {
  // A new key is appended, with a ";" put before it only if the text lacks one, and none after it.
  // Changing or removing an existing key rebuilds the whole text and ends each piece with ";", so
  // "a=1;b=2" becomes "a=9;b=2;". An empty value removes the key.
  const SetCase cases[] = {
      {"", "a", "x=y;z", "a=x&eq%y&lim%z"},
      {"a=1;b=2", "c", "3", "a=1;b=2;c=3"},
      {"a=1;", "c", "3", "a=1;c=3"},
      {"a=1;b=2", "a", "9", "a=9;b=2;"},
      {"a=1;b=2;", "a", "", "b=2;"},
      {"a=1; ;b=2", "b", "5", "a=1;b=5;"},   // blank pieces vanish on rebuild
      {"A=1;", "a", "2", "A=1;a=2"},         // keys are case-sensitive
      {"k=x&eq%y;", "j", "1", "k=x&eq%y;j=1"},  // other values stay escaped
  };
  for (const SetCase& c : cases) {
    EXPECT_EQ(SetParamValue(c.text, c.key, c.value), c.expected) << c.text << " / " << c.key;
  }
  std::string inPlace = "a=1";
  SetParamValueInPlace(inPlace, "b", "-1");
  EXPECT_EQ(inPlace, "a=1;b=-1");
}

struct GetCase {
  const char* text;
  const char* key;
  const char* expected;
};

TEST(ParamList, GetValueTable) {
  // A missing key and an empty value both read as "". An empty value does not end the search: in
  // "a=;a=5;" the later 5 is found.
  const GetCase cases[] = {
      {"a=x&eq%y&lim%z", "a", "x=y;z"},
      {"A=1;", "a", ""},
      {"a=;a=5;", "a", "5"},
      {"x=1;a=2", "a", "2"},
      {"a=;", "a", ""},
      {"a=1=2;", "a", "1=2"},         // the key ends at the first "="
      {"ab=1;b=2;", "b", "2"},        // no substring match
      {"a=&EQ%;", "a", "&EQ%"},       // escapes are case-sensitive
      {"a=&eq%lim%;", "a", "=lim%"},  // "&eq%" is undone first
      {"PROCESSID=1234;AppCMDParams=;ISFOREUPDATE=-1;", "ISFOREUPDATE", "-1"},
      {"noequals;a=1", "a", "1"},
  };
  for (const GetCase& c : cases) EXPECT_EQ(GetParamValue(c.text, c.key), c.expected) << c.text << " / " << c.key;
  // The first separator splits the pairs and the second splits key from value.
  EXPECT_EQ(GetParamValue("a:1|b:2", "b", '|', ':'), "2");
}

TEST(ParamList, EscapeRoundTripAndLiteralEscapeText) {
  // "&eq" lacks the closing "%", so it is no escape and comes back unchanged. The empty value
  // stores no pair, which also reads as "".
  for (const std::string value : {"plain", "a=b", "x;y", "=;=;", "&eq", ""}) {
    EXPECT_EQ(UnescapeParamValue(EscapeParamValue(value)), value);
    EXPECT_EQ(GetParamValue(SetParamValue("", "k", value), "k"), value);
  }
  // A literal escape text cannot be told from an escaped "=".
  EXPECT_EQ(GetParamValue(SetParamValue("", "k", "&eq%"), "k"), "=");
}

TEST(RegistrationId, NewIdsAre32UpperHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = CreateRegistrationId();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
    EXPECT_TRUE(IsRegistrationId(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  // Two forms are accepted: 32 hex digits without dashes, or the dashed form inside braces. Dashes
  // without braces fail, and so does a letter beyond F.
  EXPECT_TRUE(IsRegistrationId("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"));
  EXPECT_FALSE(IsRegistrationId("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
  EXPECT_FALSE(IsRegistrationId("G0000000000000000000000000000000"));
}

TEST(DeleteDir, MissingFolderIsSuccess) { EXPECT_TRUE(DeleteDir(vltest::TempDir() / "nope")); }

TEST(DeleteDir, RemovesTreeButNotTargetsOfLinks) {
  const fs::path outside = vltest::TempDir() / "outside";
  vltest::WriteFile(outside / "keep.txt", "keep");
  const fs::path tree = vltest::TempDir() / "tree";
  vltest::WriteFile(tree / "a.txt", "a");
  vltest::WriteFile(tree / "sub" / "deeper" / "b.txt", "b");
  // A link to a folder, one to a file and one to nothing: each has to be removed as a link,
  // without touching or needing its target.
  fs::create_directory_symlink(outside, tree / "sub" / "linkdir");
  fs::create_symlink(outside / "keep.txt", tree / "linkfile");
  fs::create_symlink(outside / "gone", tree / "dangling");

  EXPECT_TRUE(DeleteDir(tree));
  // symlink_status does not follow links, so a leftover link at this path would be noticed even if
  // its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(vltest::ReadFile(outside / "keep.txt"), "keep");
}

TEST(DeleteDir, LinkGivenAsFolderIsNotFollowed) {
  const fs::path outside = vltest::TempDir() / "outside";
  vltest::WriteFile(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside, vltest::TempDir() / "link");
  EXPECT_TRUE(DeleteDir(vltest::TempDir() / "link"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// An undeletable file (immutable attribute) stays, is logged, and the rest
// of the tree is still deleted.
TEST(DeleteDir, UndeletableFileIsLoggedAndReportedButTheRestGoes) {
  const fs::path tree = vltest::TempDir() / "tree";
  vltest::WriteFile(tree / "locked" / "stuck.txt", "x");
  vltest::WriteFile(tree / "free.txt", "y");
  vltest::WriteFile(tree / "other" / "z.txt", "z");
  // The immutable attribute blocks deletion even for root, which plain file permissions would not.
  // Setting it needs privileges and a file system that supports it, so the case is skipped where
  // that fails.
  const platform::RunResult lock = platform::RunAndWait({"chattr", {"+i", (tree / "locked" / "stuck.txt").string()}, {}, {}});
  if (lock.error || lock.exitCode != 0) GTEST_SKIP() << "chattr +i is not available here";
  const fs::path logDir = vltest::TempDir() / "mod";
  ConfigureUpgradeLog(logDir, "QPGrant", true);

  const bool result = DeleteDir(tree);
  // Cleared before the checks, because a failed ASSERT leaves the case early and the temp folder
  // could then not be removed.
  platform::RunAndWait({"chattr", {"-i", (tree / "locked" / "stuck.txt").string()}, {}, {}});

  EXPECT_FALSE(result);
  EXPECT_TRUE(fs::exists(tree / "locked" / "stuck.txt"));
  EXPECT_FALSE(fs::exists(tree / "free.txt"));
  EXPECT_FALSE(fs::exists(tree / "other"));
  // The iterator below throws if the folder does not exist, so its presence is asserted first.
  ASSERT_TRUE(fs::exists(logDir / "Log"));
  const std::string log = vltest::ReadFile(fs::directory_iterator(logDir / "Log")->path());
  EXPECT_NE(log.find("[DeleteDir]删除文件 " + (tree / "locked" / "stuck.txt").string() + " 失败."), std::string::npos);
  // The folder around the stuck file cannot go either, so a folder message follows the one for the
  // file.
  EXPECT_NE(log.find("[DeleteDir]删除文件夹 "), std::string::npos);
}

TEST(Files, AppendLineNeedsAnExistingFileAndDeleteForce) {
  const fs::path file = vltest::TempDir() / "f.txt";
  EXPECT_FALSE(AppendLineToFile(file, "x"));
  EXPECT_FALSE(fs::exists(file));
  vltest::WriteFile(file, "a\r\n");
  EXPECT_TRUE(AppendLineToFile(file, "b"));
  // The added line ends with CRLF as well, and the text before it is unchanged.
  EXPECT_EQ(vltest::ReadFile(file), "a\r\nb\r\n");
  EXPECT_TRUE(DeleteFileForce(file));
  EXPECT_FALSE(fs::exists(file));
  // Deleting a file that is already gone counts as success.
  EXPECT_TRUE(DeleteFileForce(file));
}

TEST(Folders, TempFolderAndRemoveFolder) {
  const std::string temp = GetTempUpdateFolder();
  // The path is returned with a closing "/", so callers can append a file name directly.
  EXPECT_EQ(temp, (vltest::DriveDir() / "Vorelta" / "mrtqvdtemp" / "Temp").string() + "/");
  EXPECT_TRUE(fs::is_directory(temp));
  vltest::WriteFile(vltest::TempDir() / "_DeleteFiles" / "x.delete", "x");
  EXPECT_TRUE(RemoveFolder(vltest::TempDir() / "_DeleteFiles"));
  EXPECT_FALSE(fs::exists(vltest::TempDir() / "_DeleteFiles"));
  // An empty path is refused with false.
  EXPECT_FALSE(RemoveFolder(""));
  EXPECT_EQ(GetModulePath(), vltest::BinDir().string() + "/");
}

}  // namespace

/*
 * Tests helpers for decoding text by its byte order mark, for folders and paths, for looking up
 * processes, and for the machine id. The id comes from the network cards if there are any and
 * otherwise from a GUID kept in a shared ini file. That fallback is run in several child processes
 * at once, since they must agree on one stored value.
 */
#include "Hostara/core/MachineTextUtils.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/MachineId.h"
#include "platform/Process.h"

#include <unistd.h>
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace hostara {
namespace {

// Lengths are given explicitly because the texts contain NUL bytes, at which a plain literal would
// end. The literals are split after FE because the A that follows is a hex digit and would extend
// the escape. In the first case the bytes 41 00 2D 4E are U+0041 and U+4E2D.
TEST(MachineTextUtils, DecodeByByteOrderMark) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {std::string("\xFF\xFE" "A\0-\x4E", 6), "A中"},  // U+4E2D little-endian
      {std::string("\xFE\xFF" "\0A\x4E-", 6), "A中"},
      {std::string("\xFF\xFE" "A\0B", 5), "A"},  // a last odd byte is dropped
      {std::string("\xFF\xFE", 2), ""},
      {"\xEF\xBB\xBF" "{}", "{}"},
      {"{\"a\":1}", "{\"a\":1}"},
      {"", ""},
      {"ab", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeByByteOrderMark(c.bytes), c.text) << c.text;
}

// Stricter than DecodeByByteOrderMark: input of five bytes or fewer gives an empty text, decoding
// stops at the first NUL character, and broken UTF-8 is mended. Six bytes, as in the first case,
// are just enough.
TEST(MachineTextUtils, ReadBomText) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {std::string("\xFF\xFE" "A\0B\0", 6), "AB"},
      {"ABCDE", ""},  // five bytes or fewer
      {"\xEF\xBB\xBF" "中文文本", "中文文本"},
      {"plain text", "plain text"},
      {std::string("abc\0def", 7) + "xyz", "abc"},
      {std::string("\xFF\xFE" "A\0\0\0B\0", 8), "A"},
      {"bad \xC3 byte", "bad \xEF\xBF\xBD byte"},  // mended to U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(ReadBomText(c.bytes), c.text);
}

TEST(MachineTextUtils, FolderHelpers) {
  EXPECT_EQ(GetParentFolder("/a/b/c.txt"), "/a/");
  // A slash at the end does not count as a level of its own, so the parent of "/a/b/" is "/a/" and
  // not "/a/b/".
  EXPECT_EQ(GetParentFolder("/a/b/"), "/a/");
  EXPECT_EQ(WithSlash("/x"), "/x/");
  EXPECT_EQ(WithSlash("/x/"), "/x/");
  EXPECT_EQ(GetLibraryFolder(), vltest::BinDir().string() + "/");  // this code lives in the test program
  EXPECT_EQ(LocalPath("/opt/app/Config\\a.cfg"), fs::path("/opt/app/Config/a.cfg"));
  // A path that begins with a backslash has no drive of its own and is placed below the drive
  // folder; a relative path stays relative.
  EXPECT_EQ(LocalPath("\\Vorelta\\Common\\x.ini"), vltest::DriveDir() / "Vorelta/Common/x.ini");
  EXPECT_EQ(LocalPath("rel/x.cfg"), fs::path("rel/x.cfg"));

  const fs::path tree = vltest::TempDir() / "tree";
  vltest::WriteFile(tree / "a" / "b" / "f.txt", "x");
  // A file without write permission must not stop the removal of the tree.
  fs::permissions(tree / "a" / "b" / "f.txt", fs::perms::owner_read);
  DeleteFolderTree(tree);
  EXPECT_FALSE(fs::exists(tree));
  DeleteFolderTree("");  // nothing happens
}

TEST(MachineTextUtils, ProcessLookups) {
  const int self = platform::CurrentProcessId();
  EXPECT_EQ(GetProcessExeName(self), "hostara_core_tests");
  EXPECT_EQ(GetProcessModulePath(self), (vltest::BinDir() / "hostara_core_tests").string());
  EXPECT_EQ(GetParentProcessID(), static_cast<int>(getppid()));
  // No process is expected to have an id this high; a failed lookup gives an empty name and does
  // not throw.
  EXPECT_EQ(GetProcessExeName(0x7FFFFFF0), "");
}

// The id with no network card: a GUID kept in VLCommon.ini.
VLTEST_CHILD_MAIN(machine_id) {
  vltest::WriteFile(args.at(1), GetMachineID(args.at(0)));
  return 0;
}

TEST(MachineTextUtils, MachineIdFallsBackToOneStoredGuid) {
  const fs::path noCards = vltest::TempDir() / "net";
  fs::create_directories(noCards / "lo");  // loopback only: no device link
  std::vector<vltest::Child> children;
  // The four children are started before the first Wait, so they compete to create the GUID. If
  // two of them stored different ones, the comparison below would fail.
  for (int i = 0; i < 4; ++i) {
    children.push_back(vltest::SpawnChild(
        "machine_id", {noCards.string(), (vltest::TempDir() / ("id" + std::to_string(i))).string()}));
  }
  for (auto& child : children) ASSERT_EQ(child.Wait(), 0);
  const std::string first = vltest::ReadFile(vltest::TempDir() / "id0");
  // The pattern is a random (version 4) GUID in upper case: the third group starts with 4 and the
  // fourth with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << first;
  for (int i = 1; i < 4; ++i) EXPECT_EQ(vltest::ReadFile(vltest::TempDir() / ("id" + std::to_string(i))), first);
  const fs::path ini = platform::known::CommonFile(platform::known::kVLCommonIni);
  EXPECT_EQ(platform::ini::ReadString(ini, "Computer", "COMPGUID", ""), first);
  EXPECT_EQ(GetMachineID(noCards), first);
}

TEST(MachineTextUtils, MachineIdFromCardsTouchesNoFile) {
  const std::string id = GetMachineID();
  if (platform::NetworkCardMachineId().empty()) GTEST_SKIP() << "this machine has no network card";
  // A card is written as hex pairs joined by "-", and several cards are joined by "|", as in
  // 0A-1B|2C-3D.
  EXPECT_TRUE(std::regex_match(id, std::regex("([0-9A-F]{2}(-[0-9A-F]{2})*)(\\|[0-9A-F]{2}(-[0-9A-F]{2})*)*"))) << id;
  // With a card found, the stored GUID is not needed, so asking for the id must not create the ini
  // file.
  EXPECT_FALSE(fs::exists(platform::known::CommonFile(platform::known::kVLCommonIni)));
}

}  // namespace
}  // namespace hostara

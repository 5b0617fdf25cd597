// The installer's command line, the manifest binding and the unpacking of
// package archives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Tendrix/ForgeUnZip.h"
#include "Installer/Tendrix/JsonDemoInstall.h"
#include "Installer/Tendrix/ParseParamService.h"
#include "Installer/Tendrix/StringHashTable.h"
#include "TendrixFixture.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using installer::TStringHashTable;

// For "ab" the first byte gives 0x61, the shift by two makes it 0x184, and the XOR with 0x62 gives
// 0x1E6.
TEST(StringHashTable, HashRotatesLeftByTwoAndXorsEachByte) {
  EXPECT_EQ(TStringHashTable::HashOf(""), 0u);
  EXPECT_EQ(TStringHashTable::HashOf("a"), 0x61u);
  EXPECT_EQ(TStringHashTable::HashOf("ab"), (0x61u << 2) ^ 0x62u);
  // Bits that leave at the top come back at the bottom.
  const std::string longName(20, '\xFF');
  // Twenty bytes shift by 40 bits in total, more than the 32 available, so the wrap-around is
  // really exercised. The byte 0xFF also catches a hash that reads characters as signed, since
  // that would XOR in 0xFFFFFFFF.
  uint32_t expected = 0;
  for (int i = 0; i < 20; ++i) expected = ((expected << 2) | (expected >> 30)) ^ 0xFFu;
  EXPECT_EQ(TStringHashTable::HashOf(longName), expected);
}

TEST(StringHashTable, NamesShareABucketAndTheLastOneAddedIsFoundFirst) {
  TStringHashTable table;
  // "a" (0x61) and "A\x01"... pick two names of one bucket: 0x61 and 0x161 mod 256.
  const std::string first = "a";
  // The second byte is 0x65. The hash goes from 0x01 to 0x04 after the shift, and 0x04 ^ 0x65 is
  // 0x61, so the two names agree in the full hash and not just modulo 256. Find therefore has to
  // compare the names themselves.
  std::string second = "\x01";
  second += static_cast<char>(0x61 ^ 0x04);  // (1 << 2) ^ 0x65 = 0x61
  ASSERT_EQ(TStringHashTable::HashOf(second) % 256, TStringHashTable::HashOf(first) % 256);
  table.Add(first, "1");
  table.Add(second, "2");
  table.Add(first, "3");
  // Adding a name again does not replace its entry. Both values of "a" stay in the chain with the
  // entry for the other name, and the newer one hides the older.
  EXPECT_EQ(table.ChainLength(0x61), 3u);
  EXPECT_EQ(table.Find(first), "3");
  EXPECT_EQ(table.Find(second), "2");
  EXPECT_EQ(table.Find("A"), std::nullopt);
}

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> expected;  // value "<absent>" for a missing name
};

// Pieces are separated by semicolons and by argument boundaries, and the first equals sign divides
// name from value. Nothing is trimmed or decoded: "x=%41" keeps its percent sign, and "a = b"
// gives the name "a " with the value " b".
TEST(ParseParamService, CommandLineTable) {
  const std::vector<ParseCase> cases = {
      {"none", {}, {{"daemonInstall", "<absent>"}}},
      {"one argument", {"daemonInstall=1;predownInstall=2"}, {{"daemonInstall", "1"}, {"predownInstall", "2"}}},
      {"two arguments", {"daemonInstall=1", "predownInstall=2"}, {{"daemonInstall", "1"}, {"predownInstall", "2"}}},
      {"given twice", {"daemonInstall=1;", "daemonInstall=0"}, {{"daemonInstall", "0"}}},
      {"case counts", {"DaemonInstall=1"}, {{"daemonInstall", "<absent>"}, {"DaemonInstall", "1"}}},
      {"first equals splits", {"NetTime=a=b"}, {{"NetTime", "a=b"}}},
      {"empty value is present", {"PredownPath="}, {{"PredownPath", ""}}},
      {"no equals, empty pieces", {";;junk;", "x=%41"}, {{"junk", "<absent>"}, {"x", "%41"}}},
      {"blank inside is kept", {"a = b"}, {{"a ", " b"}}},
  };
  for (const ParseCase& c : cases) {
    installer::TParseParamService params(c.args);
    for (const auto& [name, value] : c.expected) {
      // The default is a text no case uses as a value, so a name given with an empty value can be
      // told from one not given at all.
      EXPECT_EQ(params.GetValue(name, "<absent>"), value) << c.name << ": " << name;
    }
  }
}

// ---- Manifest binding ------------------------------------------------------------------

installer::TJsonDemoInstallType Parse(const std::string& text) {
  installer::TJsonDemoInstallType root;
  // The text goes through ManifestText before it is parsed, so the tests can pass raw bytes in
  // GBK, or in UTF-8 with a byte order mark.
  root.LoadFromText(installer::ManifestText(text));
  return root;
}

TEST(ManifestBinding, DocumentsWithoutProducts) {
  for (const char* text : {R"({"apps":[]})", "{}", "not json {", R"({"apps":{"name":"x"}})", R"({"apps":"x"})",
                           "[1,2]", ""}) {
    // Broken JSON and members of the wrong type give an empty list instead of an error, so a
    // caller can loop over the products without checking first.
    EXPECT_EQ(Parse(text).GetApps().Count(), 0) << text;
  }
}

TEST(ManifestBinding, FieldsAreReadAsTheInstallerNeedsThem) {
  auto root = Parse(R"({"apps":[3,{"name":"N","pid":12345,"version":"V1.2.3","path":"%windrive%\\Apps\\X",
    "main":"x.exe","mainmd5":"abcdef","updatemode":"REBOOT","svc":{"id":"S","bin":"b.exe","eventplan":true}}]})");
  auto apps = root.GetApps();
  // The bare 3 counts as an item, so callers that go by index have to test IsObject themselves.
  ASSERT_EQ(apps.Count(), 2);
  EXPECT_FALSE(apps.Items(0).IsObject());  // skipped by the installer
  auto entry = apps.Items(1);
  EXPECT_EQ(entry.GetName(), "N");
  EXPECT_EQ(entry.GetPid(), "12345");  // a number reads as its JSON text
  // Checksums are returned in upper case and update modes in lower case, however the manifest
  // spells them.
  EXPECT_EQ(entry.GetMainmd5(), "ABCDEF");
  EXPECT_EQ(entry.GetUpdatemode(), "reboot");
  EXPECT_EQ(entry.GetResData(), "");
  EXPECT_EQ(entry.GetSvc().GetId(), "S");
  EXPECT_EQ(entry.GetSvc().GetEventplan(), "true");
  // Backslashes become path separators, and the macros ignore letter case. A name that follows a
  // macro directly, as in "%WINDIR%a", still ends up as an entry inside the folder.
  EXPECT_EQ(installer::ReplacePathMacros(entry.GetPath()), vltest::DriveDir() / "Apps" / "X");
  EXPECT_EQ(installer::ReplacePathMacros("%WINDIR%a"), vltest::DriveDir() / "a");
  EXPECT_EQ(installer::ReplacePathMacros("%SysDir%b"), vltest::DriveDir() / "System32" / "b");
  // An absent svc reads as an empty one.
  EXPECT_EQ(Parse(R"({"apps":[{}]})").GetApps().Items(0).GetSvc().GetId(), "");
  // A list is searched by a member's value without regard to case.
  EXPECT_EQ(apps.IndexOfValue("name", "n"), 1);
}

// Without a usercfg member every file counts as a user file, while an empty list means none does.
// Otherwise a file must match a listed path relative to the package folder, after "." and ".." are
// resolved and letter case is ignored.
TEST(ManifestBinding, UserFileRule) {
  const fs::path pkg = "/p/pkg/";
  struct Case {
    const char* usercfg;  // "" for no member
    const char* file;
    bool user;
  };
  const std::vector<Case> cases = {
      {"", "/p/pkg/a.txt", true},
      {"[]", "/p/pkg/a.txt", false},
      {R"(["conf\\user.ini"])", "/p/pkg/conf/user.ini", true},
      {R"(["conf\\user.ini"])", "/p/pkg/CONF/User.INI", true},
      {R"(["conf\\user.ini"])", "/p/pkg/conf/other.ini", false},
      {R"(["x\\..\\conf\\.\\user.ini"])", "/p/pkg/conf/user.ini", true},
  };
  for (const Case& c : cases) {
    // The member is left out entirely when usercfg is empty. "[]" yields
    // {"name":"n","usercfg":[]}, whereas "" yields just {"name":"n"}, which keeps an absent list
    // apart from an empty one.
    const std::string text = std::string(R"({"apps":[{"name":"n")") + (*c.usercfg ? ",\"usercfg\":" : "") + c.usercfg + "}]}";
    auto entry = Parse(text).GetApps().Items(0);
    EXPECT_EQ(entry.IsUserFile(c.file, pkg), c.user) << c.usercfg << " " << c.file;
  }
}

TEST(ManifestBinding, GbkAndUtf8NamesAndAByteOrderMark) {
  const std::string utf8Name = "演示产品";
  const std::string gbk = R"({"apps":[{"name":")" + platform::Utf8ToGbk(utf8Name) + R"("}]})";
  // Both encodings must yield the same UTF-8 name, so code that uses the name need not know how
  // the manifest was saved.
  EXPECT_EQ(Parse(gbk).GetApps().Items(0).GetName(), utf8Name);
  EXPECT_EQ(Parse("\xEF\xBB\xBF" R"({"apps":[{"name":")" + utf8Name + R"("}]})").GetApps().Items(0).GetName(), utf8Name);
}

class ManifestLoad : public installertest::InstallerTest {};

TEST_F(ManifestLoad, MissingFileFailsWithItsText) {
  const fs::path file = vltest::TempDir() / "none" / "InstallManifest.json";
  const auto result = installer::LoadJsonDemonInstall(file);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "未找到相关InstallManifest.jsonn配置文件:" + file.string());
  // The closing log line is written on the failure path too.
  EXPECT_TRUE(installertest::Logged("begin TDemoInstallProductMgr.LoadJsonDemonInstall "));
  EXPECT_TRUE(installertest::Logged("end TDemoInstallProductMgr.LoadJsonDemonInstall"));
  vltest::WriteFile(vltest::TempDir() / "bad.json", "{{{");
  const auto bad = installer::LoadJsonDemonInstall(vltest::TempDir() / "bad.json");
  // Only a missing file is an error. A file that cannot be parsed loads successfully with no
  // products.
  EXPECT_TRUE(bad.ok);
  EXPECT_EQ(bad.root->GetApps().Count(), 0);
}

// ---- Unpacking --------------------------------------------------------------------------

class UnZip : public installertest::TendrixRun {};

TEST_F(UnZip, FilesAndGbkNamesAreUnpacked) {
  const fs::path src = vltest::TempDir() / "zsrc";
  fs::create_directories(src / "sub");
  vltest::WriteFile(src / "sub" / "a.txt", "A");
  // The name is stored in GBK bytes, so the archive carries one too. The check below looks for the
  // UTF-8 name, which proves that unpacking converts it.
  vltest::WriteFile(src / platform::Utf8ToGbk("中文.txt"), "G");
  const fs::path archive = vltest::TempDir() / "p.zip";
  Zip(src, archive);
  const fs::path out = vltest::TempDir() / "out";
  const auto result = installer::ForgeUnZipFile(archive, out, "*.*");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(vltest::ReadFile(out / "sub" / "a.txt"), "A");
  EXPECT_EQ(vltest::ReadFile(out / "中文.txt"), "G");
  const auto masked = installer::ForgeUnZipFile(archive, vltest::TempDir() / "masked", "*.ini");
  // A mask that matches nothing is still a success; the entries are simply not written.
  EXPECT_TRUE(masked.ok);
  EXPECT_FALSE(fs::exists(vltest::TempDir() / "masked" / "sub" / "a.txt"));
  const auto missing = installer::ForgeUnZipFile(vltest::TempDir() / "no.zip", out, "*.*");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "压缩文件[" + (vltest::TempDir() / "no.zip").string() + "不存在。");
  vltest::WriteFile(vltest::TempDir() / "junk.zip", "not an archive");
  const auto junk = installer::ForgeUnZipFile(vltest::TempDir() / "junk.zip", out, "*.*");
  EXPECT_FALSE(junk.ok);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // detail after it open.
  EXPECT_EQ(junk.error.rfind("解压文件出现异常: ", 0), 0u) << junk.error;
}

}  // namespace

// The native-method object: area code, download folder over the drive
// table with free space put in by the test, memory store; and its verbs
// through the test host.
#include <gtest/gtest.h>

#include <map>

#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeMethod.h"
#include "VLNative/host/VLNativeTestHost.h"
#include "platform/IniFile.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using vlnative::TMemStore;
using vlnative::TNativeMethod;

namespace {

const fs::path kApp = "app";

// The error_code form does not throw when removal fails, and a file that is not there is no error
// at all.
void Reset(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The sources are asked in a fixed order: the override, EnviParams.cfg, SWJGDM, Areacode, then
// 000000. Codes of two or four digits are filled up with zeros, 44 to 440000, while one of five
// stays as it is. From SWJGDM the second to seventh characters are taken, 12345678901 giving
// 234567; five characters are too few and pass the question on. A readable EnviParams without the
// member ends the search at 000000, but a file that is not JSON is passed over.
TEST(NativeMethod, AreaCode) {
  const fs::path host = vltest::TempDir() / kApp;
  vlnative::SetHostProgram(host / "host");
  const fs::path cfg = host / "Config" / "EnviParams.cfg";
  const fs::path ini = vltest::DriveDir() / "Vorelta" / "Common" / "VLCommon.ini";
  struct Case {
    const char* name;
    const char16_t* override;
    const char* cfg;  // nullptr: no file
    const char* ini;  // nullptr: no file
    const char16_t* code;
  };
  const Case cases[] = {
      {"override of two", u"44", nullptr, "[QYXX]\nSWJGDM=12345678901\n", u"440000"},
      {"override of four", u"4401", nullptr, nullptr, u"440100"},
      {"override of five", u"44011", nullptr, nullptr, u"44011"},
      {"nothing at all", u"", nullptr, nullptr, u"000000"},
      {"SWJGDM trimmed", u"", nullptr, "[QYXX]\nSWJGDM=  12345678901  \n[Common]\nAreacode=99\n", u"234567"},
      {"short SWJGDM, no Areacode", u"", nullptr, "[QYXX]\nSWJGDM=12345\n", u"000000"},
      {"short SWJGDM, Areacode", u"", nullptr, "[QYXX]\nSWJGDM=12345\n[Common]\nAreacode= 3201 \n", u"320100"},
      {"EnviParams first", u"", "{\"EnviParams\":{\"areaCode\":\"51\"}}", "[QYXX]\nSWJGDM=12345678901\n", u"510000"},
      {"EnviParams without the member", u"", "{\"EnviParams\":{}}", "[QYXX]\nSWJGDM=12345678901\n", u"000000"},
      {"EnviParams not JSON", u"", "not json", "[QYXX]\nSWJGDM=12345678901\n", u"234567"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go first, as one left by the previous case would otherwise answer for this one.
    Reset(cfg);
    Reset(ini);
    if (c.cfg != nullptr) vltest::WriteFile(cfg, c.cfg);
    if (c.ini != nullptr) vltest::WriteFile(ini, c.ini);
    TNativeMethod object;
    // An empty override counts as none, so each case can set it without a branch.
    object.SetAreaCode(c.override);
    EXPECT_EQ(object.GetAreaCode(), c.code);
  }
}

// One store is used throughout, so each step depends on those before it. Reading is not free of
// effects: asking for a.b in an empty store creates a with an empty member b.
TEST(NativeMethod, MemStoreSequences) {
  TMemStore store;
  EXPECT_EQ(store.Get(u"a.b"), u"{ \"type\": \"undefined\" }");
  EXPECT_EQ(store.Get(u"a"), u"{\"b\":null}");  // the walk made the members
  EXPECT_TRUE(store.Set_(u"a.b", u"{\"type\":\"string\",\"value\":\"x\"}"));
  EXPECT_EQ(store.Get(u"a.b"), u"{\"type\":\"string\",\"value\":\"x\"}");
  // An empty value removes only a top-level member named by the whole path.
  EXPECT_TRUE(store.Set_(u"a.b", u""));
  EXPECT_EQ(store.Get(u"a.b"), u"{\"type\":\"string\",\"value\":\"x\"}");
  EXPECT_TRUE(store.Set_(u"x", u"1"));
  EXPECT_EQ(store.Get(u"x"), u"1");
  EXPECT_TRUE(store.Set_(u"x", u""));
  EXPECT_EQ(store.Get(u"x"), u"{ \"type\": \"undefined\" }");
  EXPECT_FALSE(store.Set_(u"", u"v"));
  // A text value on the way becomes an object.
  EXPECT_TRUE(store.Set_(u"s", u"text"));
  EXPECT_TRUE(store.Set_(u"s.t", u"inner"));
  EXPECT_EQ(store.Get(u"s"), u"{\"t\":\"inner\"}");
}

// D: and E: are fixed drives with folders of their own, while F: is removable and shares E:'s
// folder. How much room a drive has comes from free_ alone, so results do not depend on the
// machine's real disks.
class DownloadDir : public ::testing::Test {
 protected:
  void SetUp() override {
    vlnative::SetHostProgram(vltest::TempDir() / kApp / "host");
    fs::create_directories(vltest::TempDir() / kApp);
    d_ = vltest::TempDir() / "drive-d";
    e_ = vltest::TempDir() / "drive-e";
    fs::create_directories(d_);
    fs::create_directories(e_);
    vltest::WriteFile(vltest::DriveDir() / ".drives.ini", "[D:]\nPath=" + d_.string() + "\nType=fixed\n[E:]\nPath=" +
                                                              e_.string() + "\nType=fixed\n[F:]\nPath=" +
                                                              e_.string() + "\nType=removable\n");
    // free_ is looked up at each call, so a test may fill it after SetUp. A root that is not
    // listed counts as having no room.
    object_.SetFreeSpaceFunction([this](const std::string& root) {
      const auto it = free_.find(root);
      return it == free_.end() ? int64_t(0) : it->second;
    });
  }
  // The default "(none)" tells a missing entry apart from one that is present but empty.
  std::string Ini() {
    return platform::ini::ReadString(ini_, "07770100010000", "DownloadDir", "(none)");
  }
  // Replaces the whole file, so nothing from an earlier step remains in it.
  void SetIni(const std::string& value) {
    fs::create_directories(ini_.parent_path());
    vltest::WriteFile(ini_, "[07770100010000]\nDownloadDir=" + value + "\n");
  }
  static constexpr int64_t GiB = 1LL << 30;
  fs::path d_, e_;
  const fs::path ini_ = vltest::DriveDir() / "Vorelta" / "Common" / "installpath.ini";
  std::map<std::string, int64_t> free_;
  TNativeMethod object_;
};

// The ini value wins while its own drive has room, even though E: has far more. The folder itself
// need not exist: the test never creates D:\Data\Down.
TEST_F(DownloadDir, IniValueOnAFixedDriveWithRoom) {
  SetIni("D:\\Data\\Down");
  free_ = {{"C:\\", 1 * GiB}, {"D:\\", 6 * GiB}, {"E:\\", 20 * GiB}};
  EXPECT_EQ(object_.GetDownloadDir(), u"D:\\Data\\Down");
  EXPECT_EQ(vltest::ReadFile(ini_), "[07770100010000]\nDownloadDir=D:\\Data\\Down\n");  // not rewritten
}

// An existing VLDownload folder beats a drive with more space: E: is chosen with 10 GiB although
// D: has 20. The choice is then written to the ini file.
TEST_F(DownloadDir, ExistingVLDownloadFolderWithRoom) {
  SetIni("");
  fs::create_directories(e_ / "VLDownload");
  free_ = {{"C:\\", 1 * GiB}, {"D:\\", 20 * GiB}, {"E:\\", 10 * GiB}};
  EXPECT_EQ(object_.GetDownloadDir(), u"E:\\VLDownload");
  EXPECT_EQ(Ini(), "E:\\VLDownload");
}

// Neither 4 nor 3 GiB counts as room here, so the existing folder is kept as the last resort. Its
// trailing backslash is dropped in the answer and in the file.
TEST_F(DownloadDir, FullDrivesKeepTheIniValue) {
  SetIni("D:\\Keep\\");
  fs::create_directories(d_ / "Keep");
  free_ = {{"C:\\", 1 * GiB}, {"D:\\", 4 * GiB}, {"E:\\", 3 * GiB}};
  EXPECT_EQ(object_.GetDownloadDir(), u"D:\\Keep");
  EXPECT_EQ(Ini(), "D:\\Keep");
}

// D: has too little space and its folder is missing, so E: with 8 GiB takes over, although no
// VLDownload folder was made there.
TEST_F(DownloadDir, MostFreeDriveOrEmpty) {
  // The ini value's folder is missing: the drive with most room wins.
  SetIni("D:\\Missing");
  free_ = {{"C:\\", 1 * GiB}, {"D:\\", 4 * GiB}, {"E:\\", 8 * GiB}};
  EXPECT_EQ(object_.GetDownloadDir(), u"E:\\VLDownload");
  EXPECT_EQ(Ini(), "E:\\VLDownload");

  // No value and no drive with room: the empty value is kept and written.
  TNativeMethod other;
  // Every drive reports 1 GiB, which is below what counts as room.
  other.SetFreeSpaceFunction([](const std::string&) { return int64_t(1) << 30; });
  SetIni("");
  EXPECT_EQ(other.GetDownloadDir(), u"");
  EXPECT_EQ(Ini(), "");
}

// A folder of this machine ("/...") is a valid download folder: kept while
// it exists and has room, measured where it lies; a missing or full one
// gives way to a drive's folder as a drive path would.
TEST_F(DownloadDir, AFolderOfThisMachineIsKeptWhileItExistsAndHasRoom) {
  const fs::path here = vltest::TempDir() / "dl here";
  fs::create_directories(here);
  struct Case {
    const char* what;
    bool exists;
    int64_t freeHere;
    std::u16string answer;
    std::string ini;
  };
  const std::u16string hereText = platform::Utf8ToUtf16(here.string());
  const Case cases[] = {
      {"roomy", true, 6 * GiB, hereText, here.string()},
      {"full", true, 1 * GiB, u"E:\\VLDownload", "E:\\VLDownload"},
      {"missing", false, 6 * GiB, u"E:\\VLDownload", "E:\\VLDownload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder made above stays on disk for the whole loop, so the missing case needs a
    // different name that is never created.
    const fs::path folder = c.exists ? here : vltest::TempDir() / "not here";
    SetIni(folder.string());
    // The last entry is keyed by the folder itself, not by a root. Were space asked for under
    // another name, the lookup would give 0 and the roomy case would fail.
    free_ = {{"C:\\", 1 * GiB}, {"D:\\", 2 * GiB}, {"E:\\", 20 * GiB}, {folder.string(), c.freeHere}};
    TNativeMethod object;
    object.SetFreeSpaceFunction([this](const std::string& root) {
      const auto it = free_.find(root);
      return it == free_.end() ? int64_t(0) : it->second;
    });
    EXPECT_EQ(platform::Utf16ToUtf8(object.GetDownloadDir()), platform::Utf16ToUtf8(c.answer));
    EXPECT_EQ(Ini(), c.ini);
  }
}

// All calls reach one object that keeps its state, so what one verb sets the next one reads:
// SetAreaCode with 51 makes GetAreaCode answer 510000 in spite of the ini file.
TEST(NativeMethodVerbs, ThroughTheHost) {
  vltest::VLNativeHost host;
  // Written after the host is made and still found, so the value is read no earlier than the first
  // call. Characters two to seven of it are 440100.
  vltest::WriteFile(vltest::DriveDir() / "Vorelta" / "Common" / "VLCommon.ini", "[QYXX]\nSWJGDM=14401000000\n");
  auto a = host.Call("getareacode", {}, "METHODS");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.mimeType, "text/plain");
  EXPECT_EQ(a.body, "440100");
  EXPECT_EQ(host.Call("SetAreaCode", {{"value", "51"}}).status, 200);
  EXPECT_EQ(host.Call("GetAreaCode").body, "510000");

  EXPECT_EQ(host.Call("GetDebugMode").body, "false");
  host.Call("SetDebugMode", {{"mode", "TRUE"}});  // only "true" is true
  EXPECT_EQ(host.Call("GetDebugMode").body, "false");
  host.Call("SetDebugMode", {{"mode", "true"}});
  EXPECT_EQ(host.Call("GetDebugMode").body, "true");

  a = host.Call("SetMemStore", {{"path", "user.name"}, {"value", "{\"type\":\"string\",\"value\":\"Li\"}"}});
  EXPECT_EQ(a.mimeType, "application/boolean");
  EXPECT_EQ(a.body, "true");
  // The stored object comes back as JSON, so the page gets the very text it put in under the
  // nested path.
  a = host.Call("GetMemStore", {{"path", "user.name"}});
  EXPECT_EQ(a.mimeType, "application/json");
  EXPECT_EQ(a.body, "{\"type\":\"string\",\"value\":\"Li\"}");
  EXPECT_EQ(host.Call("SetMemStore", {{"path", ""}, {"value", "x"}}).body, "false");

  host.Call("SetDownloadDir", {{"dir", "D:\\Down\\"}});
  EXPECT_EQ(host.Call("GetDownloadDir").body, "D:\\Down");
}

}  // namespace

// The upgrade dispatcher's own steps in a host folder of the test's own:
// result mapping, the update-check JSON, ready packages, and the swap of a
// staged new service program.
#include <gtest/gtest.h>

#include <optional>

#include "ExchangeFixture.h"
#include "QPUpdate/QPGrant/f_SQSJDispatch.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;

// Pairs of internal code and mapped result. Codes without a mapping, such as 13, 99 and 0x20000,
// give -1. 0x1000C is 0x10000 + 12 and maps to 4 like 12 alone, not to 3 like 0x10000.
TEST(ResultMapping, Table) {
  const std::pair<int, int> cases[] = {
      {0, 0},         {12, 4},         {0x30000, 4},   {98, 5},        {0x600, 10},
      {0x10000, 3},   {0x60000, 7},    {0x80000, 1},    {0x190000, 25}, {0xF10000, 2},  {0xF20000, 6},
      {0xF30000, 8},  {0xF40000, 9},   {0xF50000, -1},  {0x20000, -1},  {0xFF0000, -1}, {-1, -1},
      {99, -1},       {13, -1},        {0x1000C, 4}};
  for (const auto& [internal, mapped] : cases) EXPECT_EQ(MapResultCode(internal), mapped) << std::hex << internal;
}

// Compares the whole text, so the order of the keys counts too. The products' entries are joined
// into one array, each repeating its product id. The seventh value of a row does not appear in the
// output, quotes inside a URL are escaped, and a null info gives an empty array.
TEST(UpdateCheckJson, Golden) {
  TRegInfo info;
  info.regId = "R";
  info.ProductByCode("1001").urlInfos = {{"http://h/a.dat", "V01.0.001", "V01.0.002", "12", "ABC", "1", "0"},
                                         {"http://h/b.dat", "V01.0.002", "V01.0.003", "34", "DEF", "0", "1"}};
  info.ProductByCode("1002").urlInfos = {{"http://h/c \"q\".dat", "V2", "V3", "5", "", "1", "0"}};
  EXPECT_EQ(UpdateInfoJson(&info),
            "{\"urls\":[{\"startVer\":\"V01.0.001\",\"endVer\":\"V01.0.002\",\"isSilent\":\"1\",\"md5\":\"ABC\","
            "\"productId\":\"1001\",\"url\":\"http://h/a.dat\",\"size\":\"12\"},{\"startVer\":\"V01.0.002\","
            "\"endVer\":\"V01.0.003\",\"isSilent\":\"0\",\"md5\":\"DEF\",\"productId\":\"1001\",\"url\":"
            "\"http://h/b.dat\",\"size\":\"34\"},{\"startVer\":\"V2\",\"endVer\":\"V3\",\"isSilent\":\"1\",\"md5\":"
            "\"\",\"productId\":\"1002\",\"url\":\"http://h/c \\\"q\\\".dat\",\"size\":\"5\"}]}");
  EXPECT_EQ(UpdateInfoJson(nullptr), "{\"urls\":[]}");
}

namespace {

// Gives each test an empty host folder of its own, on top of the exchange fixture's clean state.
// The "quit" file is written there before the base tear-down runs.
class DispatcherFolder : public qptest::UpgradeExchange {
 protected:
  void SetUp() override {
    UpgradeExchange::SetUp();
    host_ = vltest::TempDir() / "host";
    fs::remove_all(host_);
    fs::create_directories(host_);
  }
  void TearDown() override {
    vltest::WriteFile(host_ / "quit", "");
    UpgradeExchange::TearDown();
  }
  // Ends with a slash because names are appended to it directly, as in Host() + "InstallQPUpdate".
  std::string Host() const { return host_.string() + "/"; }
  fs::path host_;
};

// Packages: one product with two steps, one with one step.
class PackageReady : public DispatcherFolder {
 protected:
  // Builds a cache entry and a package folder that agree with each other, so that a test can break
  // one thing at a time. A package is named product_start_end_index.dat, with the index counted
  // from 0 for each product; the ini keys use the same product_index pair.
  void SetUp() override {
    DispatcherFolder::SetUp();
    TRegInfo info;
    info.regId = "REG9";
    info.ProductByCode("1001").urlInfos = {{"u", "V01.0.001", "V01.0.002", "1", Md5("a0"), "1", "0"},
                                           {"u", "V01.0.002", "V01.0.003", "1", Md5("a1"), "1", "0"}};
    info.ProductByCode("1002").urlInfos = {{"u", "V02.0.001", "V02.0.002", "1", Md5("b0"), "1", "0"}};
    // The dispatcher under test is given only the id "REG9", so the versions and MD5s have to
    // reach it through this stored cache.
    TUpdateCacheMgr cache(UpdateCacheFile());
    ASSERT_TRUE(cache.StoreRegInfo(info));
    folder_ = PackageFolder("REG9");
    fs::create_directories(folder_);
    vltest::WriteFile(folder_ / "SQInfos.ini", "[file]\r\n1001_0=a\r\n1001_1=b\r\n1002_0=c\r\n");
    vltest::WriteFile(folder_ / "1001_V01.0.001_V01.0.002_0.dat", "a0");
    vltest::WriteFile(folder_ / "1001_V01.0.002_V01.0.003_1.dat", "a1");
    vltest::WriteFile(folder_ / "1002_V02.0.001_V02.0.002_0.dat", "b0");
  }
  // GetFileMd5 takes a path, so the text goes through a scratch file that each call overwrites.
  static std::string Md5(const std::string& text) {
    const fs::path file = vltest::TempDir() / "md5.tmp";
    vltest::WriteFile(file, text);
    std::string md5 = GetFileMd5(file);
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : md5) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return md5;  // lower case: the comparison ignores case
  }
  fs::path folder_;
};

}  // namespace

// The first checks vary only the arguments; the later ones change the folder. Each of those leaves
// a single mismatch, so a false result can be traced to one cause.
TEST_F(PackageReady, Cases) {
  TSQSJ_Dispatch dispatch(Host());
  const std::string list = "1001=V01.0.001;1002=V02.0.001";
  EXPECT_EQ(PackageFolder("REG9"), (vltest::DriveDir() / "Vorelta" / "Temp" / "REG9").string() + "/");
  EXPECT_TRUE(dispatch.IsPackageReady("REG9", list));
  // V1.0.2 equals V01.0.002, between the first start V01.0.001 and the last end V01.0.003. V2.0.2
  // equals the last end of 1002, so a version already at the end still counts as ready.
  EXPECT_TRUE(dispatch.IsPackageReady("REG9", "1001=V1.0.2;1002=V2.0.2"));  // normalised, within the range
  EXPECT_FALSE(dispatch.IsPackageReady("OTHER", list));                       // nothing cached
  EXPECT_FALSE(dispatch.IsPackageReady("REG9", "1001=V01.0.001"));           // 1002 not in the list
  EXPECT_FALSE(dispatch.IsPackageReady("REG9", "1001=V01.0.000;1002=V02.0.001"));  // below the first start
  EXPECT_FALSE(dispatch.IsPackageReady("REG9", "1001=V01.0.004;1002=V02.0.001"));  // above the last end

  vltest::WriteFile(folder_ / "1001_V01.0.002_V01.0.003_1.dat", "changed");
  EXPECT_FALSE(dispatch.IsPackageReady("REG9", list));  // MD5 differs
  // Restores the right content, otherwise the wrong MD5 would hide what the ini checks below
  // prove.
  vltest::WriteFile(folder_ / "1001_V01.0.002_V01.0.003_1.dat", "a1");
  vltest::WriteFile(folder_ / "SQInfos.ini", "[file]\r\n1001_0=a\r\n1002_0=c\r\n");
  EXPECT_FALSE(dispatch.IsPackageReady("REG9", list));  // line count differs from the address count
  // Three lines again match the three addresses, so only the unknown product 1003 can cause the
  // refusal.
  vltest::WriteFile(folder_ / "SQInfos.ini", "[file]\r\n1001_0=a\r\n1001_1=b\r\n1003_0=c\r\n");
  EXPECT_FALSE(dispatch.IsPackageReady("REG9", list));  // a product outside the list
  fs::remove(folder_ / "SQInfos.ini");
  EXPECT_FALSE(dispatch.IsPackageReady("REG9", list));
}

// A staged new program replaces the running service: it is ended first.
TEST_F(DispatcherFolder, SwapEndsTheRunningServiceAndReplacesIt) {
  fs::copy_file(vltest::BinDir() / "FakeVoreltabgup", host_ / "Voreltabgup");
  vltest::WriteFile(host_ / "VoreltabgupNew", "new program");
  TSQSJ_Dispatch dispatch(Host());
  TVoreltabgupClient client(host_ / "Voreltabgup");
  // The swap must meet a live process; without this wait it could run before the service is up and
  // prove nothing about ending it.
  client.WaitForVoreltabgupStarted();
  ASSERT_NE(client.UIProcessID(), 0);
  ASSERT_EQ(dispatch.InstallNewVoreltabgup(), 0);
  EXPECT_FALSE(platform::IsProcessRunning(client.UIProcessID()));
  // The staged file is plain text, so the swap's success does not depend on the new program being
  // able to run.
  EXPECT_EQ(vltest::ReadFile(host_ / "Voreltabgup"), "new program");
  EXPECT_FALSE(fs::exists(host_ / "VoreltabgupNew"));
}

// An old program that cannot be deleted is parked in _DeleteFiles; the next
// start-up empties that folder.
TEST_F(DispatcherFolder, UndeletableOldProgramIsParked) {
  // A folder that is not empty cannot be removed by a plain delete but can still be renamed.
  // Unlike a permission bit, this also holds when the tests run as root.
  fs::create_directories(host_ / "Voreltabgup" / "inside");  // a delete of this fails
  vltest::WriteFile(host_ / "VoreltabgupNew", "new program");
  TSQSJ_Dispatch dispatch(Host());
  ASSERT_EQ(dispatch.InstallNewVoreltabgup(), 0);
  EXPECT_EQ(vltest::ReadFile(host_ / "Voreltabgup"), "new program");
  std::vector<std::string> parked;
  for (const auto& entry : fs::directory_iterator(host_ / kDeleteFilesFolder))
    parked.push_back(entry.path().filename().string());
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].rfind("Voreltabgup.", 0), 0u);
  // Only the length is compared: 12 characters for the name and dot, 17 for the time stamp and 7
  // for ".delete", 36 in all.
  EXPECT_EQ(parked[0].size(), std::string("Voreltabgup.yyyymmddhhnnsszzz.delete").size());
  EXPECT_EQ(dispatch.InitializeAuthorize(""), 0);
  EXPECT_FALSE(fs::exists(host_ / kDeleteFilesFolder));
}

// The staged program takes the permission bits of the one it replaces (no
// set-id bit): a service program made unrunnable would stop every later
// update. Without an old program it keeps its own.
TEST_F(DispatcherFolder, SwappedProgramTakesTheModeOfTheOneItReplaces) {
  struct Row {
    std::optional<unsigned> oldMode;  // none: no old program
    unsigned newMode, expected;
  };
  // The old mode wins whether it is wider (0755 over 0644) or narrower (0750 over 0777). 04755
  // becomes 0755, as the set-id bit is dropped.
  const Row rows[] = {
      {0755, 0644, 0755}, {0700, 0644, 0700}, {04755, 0600, 0755}, {0750, 0777, 0750}, {std::nullopt, 0644, 0644},
  };
  const auto modeOf = [](const fs::path& path) {
    // The mask keeps the set-id and sticky bits, so a set-id bit left on the new program would
    // show up as a difference.
    return static_cast<unsigned>(fs::status(path).permissions()) & 07777;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::oct << row.oldMode.value_or(0) << " <- " << row.newMode);
    // Clears the program the previous row installed; the last row relies on this to have no old
    // program.
    fs::remove(host_ / "Voreltabgup");
    if (row.oldMode) {
      vltest::WriteFile(host_ / "Voreltabgup", "old program");
      fs::permissions(host_ / "Voreltabgup", static_cast<fs::perms>(*row.oldMode));
      // Makes sure the file system took the mode, set-id bit included; otherwise the 04755 row
      // would pass without testing anything.
      ASSERT_EQ(modeOf(host_ / "Voreltabgup"), *row.oldMode);
    }
    vltest::WriteFile(host_ / "VoreltabgupNew", "new program");
    fs::permissions(host_ / "VoreltabgupNew", static_cast<fs::perms>(row.newMode));
    TSQSJ_Dispatch dispatch(Host());
    ASSERT_EQ(dispatch.InstallNewVoreltabgup(), 0);
    EXPECT_EQ(vltest::ReadFile(host_ / "Voreltabgup"), "new program");
    EXPECT_EQ(modeOf(host_ / "Voreltabgup"), row.expected);
    EXPECT_FALSE(fs::exists(host_ / "VoreltabgupNew"));
  }
}

// Another holder of the swap mutex: the swap is skipped without an error.
TEST_F(DispatcherFolder, SwapSkippedWhileAnotherProcessHoldsTheMutex) {
  vltest::WriteFile(host_ / "Voreltabgup", "old program");
  vltest::WriteFile(host_ / "VoreltabgupNew", "new program");
  auto holder = vltest::SpawnChild("hold_mutex", {Host() + "InstallQPUpdate", (vltest::TempDir() / "held").string()});
  // The "held" file appears only after the child has created the mutex. Swapping earlier could
  // succeed and fail the test at random.
  ASSERT_TRUE(vltest::WaitUntil([] { return fs::exists(vltest::TempDir() / "held"); }));
  TSQSJ_Dispatch dispatch(Host());
  // A skipped swap returns 0 just like a finished one, so only the files tell them apart.
  EXPECT_EQ(dispatch.InstallNewVoreltabgup(), 0);
  EXPECT_EQ(vltest::ReadFile(host_ / "Voreltabgup"), "old program");
  EXPECT_TRUE(fs::exists(host_ / "VoreltabgupNew"));
  vltest::WriteFile(vltest::TempDir() / "release", "");
  // Exit code 0 also says that the mutex did not exist before the child created it.
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(dispatch.InstallNewVoreltabgup(), 0);
  EXPECT_EQ(vltest::ReadFile(host_ / "Voreltabgup"), "new program");
}

// Child process that keeps the mutex named by args[0] and writes the file args[1] once it has it.
// The mutex object lives until the return, so it is held through the wait. The wait is bounded, so
// the child ends even if the parent fails before writing "release".
VLTEST_CHILD_MAIN(hold_mutex) {
  bool existed = false;
  auto mutex = platform::NamedMutex::Create(args.at(0), true, &existed);
  vltest::WriteFile(args.at(1), "");
  vltest::WaitUntil([] { return fs::exists(vltest::TempDir() / "release"); }, vltest::kHangBound);
  return existed ? 1 : 0;
}

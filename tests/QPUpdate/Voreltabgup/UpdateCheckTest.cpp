// The update check of an environment: the package list from the update
// cache or after a request, the reconciliation with the upgrade queue, and
// the version list of a failed download. A real client registry and cache
// file; the upgrade library's request is a recording stand-in that rewrites
// the cache as the library does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QPUpdate/Voreltabgup/f_UpdateCheck.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace voreltabgup;
using namespace qpupdate;

namespace {

constexpr const char* kReg = "0123456789ABCDEF0123456789ABCDEF";

// Times count in days, so minutes are divided by 1440.0; an integer divisor would round small ages
// to 0. A negative argument gives a time in the future, which the -7 row of CacheOrRequest uses.
std::string MinutesAgo(int minutes) {
  return platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now() - minutes / 1440.0);
}

// Tests normally give only start and end; the defaults supply a well-formed MD5 text and a size
// that reads as 100.
struct Package {
  std::string start, end, md5 = "0123456789abcdef0123456789abcdef", size = "100";
};

TRegInfo CacheEntry(const std::string& time, const std::vector<std::pair<std::string, std::vector<Package>>>& products,
                    const std::string& needRequest = "1") {
  TRegInfo info;
  info.regId = kReg;
  info.needRequest = needRequest;
  info.loaderExe = "/opt/client/program";
  info.lastUpdateTime = time;
  for (const auto& [code, packages] : products) {
    // Asking for the product creates its entry even when it has no packages. The list test relies
    // on this for P2, which must appear with a package count of 0.
    TProductInfo& product = info.ProductByCode(code);
    for (const Package& p : packages)
      product.urlInfos.push_back(TUrlInfo{"http://h/" + code + p.start, p.start, p.end, p.size, p.md5, "0", "0"});
  }
  return info;
}

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    cacheFile_ = vltest::TempDir() / "cache" / kUpdateCacheFile;
    fs::create_directories(cacheFile_.parent_path());
    client_ = vltest::TempDir() / "client";
    fs::create_directories(client_);
    ini_ = vltest::TempDir() / "host" / "QPUpdate.ini";
    fs::create_directories(ini_.parent_path());
    WriteRequestInfo("P1=V1.0.1;P2=V2.0.1", "k=v");
    // The lambda reads libraryThere_, answer_ and fresh_ when it is called, so a test may change
    // them after SetUp. The unnamed second and fourth arguments are not recorded.
    requester_ = [this](const std::string& regId, const std::string&, const std::string& products,
                        const std::string&, const std::string& params) -> std::optional<int> {
      // Recorded before the library check, so a request that finds no library still counts: the
      // "no upgrade library" row expects 1.
      calls_.push_back(regId + "|" + products + "|" + params);
      if (!libraryThere_) return std::nullopt;
      // Only answer 0 rewrites the cache. The write goes through a separate manager, so the check
      // under test gets the new entry by way of the file.
      if (answer_ == 0) TUpdateCacheMgr(cacheFile_).StoreRegInfo(fresh_);
      return answer_;
    };
  }
  void WriteRequestInfo(const std::string& products, const std::string& params) {
    vltest::WriteFile(client_ / "req.ini", "[INFO]\r\nPRODUCTINFO=" + products + "\r\nFUNCPARAMS=" + params + "\r\n");
  }
  // A registry with the environment and a P1 status line; the environment.
  TQPEnvClientInfo* Registry(const std::string& statusLine, bool autoInstall = true, bool preDeploy = false) {
    // Rewrites the whole ini file, so a queue line saved by an earlier case does not leak into the
    // next one. An empty statusLine leaves the product without a queue entry.
    vltest::WriteFile(ini_, "[ClientInfo]\r\n" + std::string(kReg) + "=path=" + client_.string() + "/;libPath=" +
                                (client_ / "req.ini").string() + ";autoInstall=" + (autoInstall ? "1" : "0") +
                                ";preDeploy=" + (preDeploy ? "1" : "0") + ";\r\n[UpgradeStatus_" + kReg + "]\r\n" +
                                (statusLine.empty() ? "" : "P1=" + statusLine + "\r\n"));
    // Replaces the previous registry; do not use a client pointer from an earlier call after this.
    registry_ = std::make_unique<TQPEnvUpgradeRegMgr>(ini_);
    EXPECT_TRUE(registry_->Initialize());
    TQPEnvClientInfo* client = registry_->FindByRegId(kReg);
    EXPECT_NE(client, nullptr);
    // Set on the loaded object, not in the ini text. It comes back as the nsrsbhlist= part at the
    // front of the request parameters.
    if (client != nullptr) client->nsrsbhList = "9111,9222";
    return client;
  }
  // Loads the ini file into a new registry, so it sees only what was really saved and not changes
  // held in registry_. Any key not named here answers the md5.
  std::string StatusLine(const char* key) {
    TQPEnvUpgradeRegMgr again(ini_);
    EXPECT_TRUE(again.Initialize());
    const TQPEnvUpgradeStatusInfo* e = again.FindByRegId(kReg)->queue.FindByProduct("P1");
    if (e == nullptr) return "<none>";
    const std::string k = key;
    if (k == "status") return std::to_string(e->status);
    if (k == "curVer") return e->curVer;
    if (k == "upgradeVer") return e->upgradeVer;
    if (k == "path") return e->path;
    if (k == "filesize") return e->filesize;
    return e->md5;
  }

  fs::path cacheFile_, client_, ini_;
  std::unique_ptr<TQPEnvUpgradeRegMgr> registry_;
  TUpdateUrlRequester requester_;
  std::vector<std::string> calls_;
  bool libraryThere_ = true;
  int answer_ = 0;
  TRegInfo fresh_;
};

TEST_F(UpdateCheck, PackageListFromTheCacheAndFailedVersionList) {
  // The packages are stored in reverse order to show that the list sorts them: StartVer comes from
  // the lowest package (001) and EndVer from the highest (003).
  TRegInfo entry = CacheEntry(MinutesAgo(0), {{"P1", {{"V01.0.002", "V01.0.003"}, {"V01.0.001", "V01.0.002"}}},
                                              {"P2", {}}});
  entry.productInfos[0].urlInfos[1].forced = "1";  // the first after sorting
  entry.productInfos[0].urlInfos[1].downloadType = "2";
  // A size that is not a number reads as 0 and does not drop the package. This one starts at 002,
  // so after sorting it is Packages[1].
  entry.productInfos[0].urlInfos[0].size = "many";
  ASSERT_TRUE(TUpdateCacheMgr(cacheFile_).StoreRegInfo(entry));
  TUpdateCacheMgr cache(cacheFile_);
  TQPEnvUpgradeRegMgr registry(ini_);
  TUpdateCheck check(cache, registry, requester_);
  TSQInfos list;
  ASSERT_TRUE(check.LoadSQInfosFromCache(kReg, list));
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0].ProductCode, "P1");
  EXPECT_EQ(list[0].StartVer, "V01.0.001");
  EXPECT_EQ(list[0].EndVer, "V01.0.003");
  EXPECT_TRUE(list[0].Forced);
  EXPECT_EQ(list[0].DownloadType, 2);
  ASSERT_EQ(list[0].PackageCount(), 2);
  EXPECT_EQ(list[0].Packages[0]->Size, 100);
  EXPECT_EQ(list[0].Packages[1]->Size, 0);
  EXPECT_EQ(list[0].RegId, kReg);
  EXPECT_EQ(list[1].PackageCount(), 0);
  EXPECT_EQ(list[1].StartVer, "");
  // An unknown registration answers false and also empties the list, which still held two products
  // from the call before.
  EXPECT_FALSE(check.LoadSQInfosFromCache("OTHER", list));
  EXPECT_EQ(list.Count(), 0);

  // Rewrites the file behind the manager that already loaded it. The expected text names just 001
  // to 002, so the version list must come from the new content and not from the three-version
  // entry read earlier.
  ASSERT_TRUE(TUpdateCacheMgr(cacheFile_).StoreRegInfo(CacheEntry(MinutesAgo(0), {{"P1", {{"V01.0.001", "V01.0.002"}}}})));
  TQPEnvClientInfo client;
  client.regId = kReg;
  EXPECT_EQ(check.BuildFailedVersionList(client), "version=P1&eq%V01.0.001_V01.0.002");
}

// Whether the list comes from the cache or from a request.
TEST_F(UpdateCheck, CacheOrRequest) {
  struct Case {
    const char* name;
    int age;               // minutes; -1: no cache entry
    bool library = true;   // the upgrade library and its export are there
    int answer = 0;        // of GetUpdateUrlInfos
    bool libPathThere = true;
    std::string clientProducts = "P1=V1.0.1;P2=V2.0.1";
    size_t requests;
    std::string firstStart;  // of the list's first entry ("" for an empty list)
  } cases[] = {
      {"5 minutes old", 5, true, 0, true, "P1=V1.0.1;P2=V2.0.1", 0, "V01.0.001"},
      {"6 minutes old", 6, true, 0, true, "P1=V1.0.1;P2=V2.0.1", 1, "V01.0.009"},
      {"7 minutes in the future", -7, true, 0, true, "P1=V1.0.1;P2=V2.0.1", 1, "V01.0.009"},
      {"not cached", -1000, true, 0, true, "P1=V1.0.1;P2=V2.0.1", 1, "V01.0.009"},
      {"expired, client library file missing", 6, true, 0, false, "P1=V1.0.1;P2=V2.0.1", 0, ""},
      {"request answers 5", 6, true, 5, true, "P1=V1.0.1;P2=V2.0.1", 1, ""},
      {"no upgrade library", 6, false, 0, true, "P1=V1.0.1;P2=V2.0.1", 1, ""},
      {"fresh, client at another version", 5, true, 0, true, "P1=V1.0.5;P2=V2.0.1", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cacheFile_);
    // An age of -1000 stands for no cache entry. Other ages date the entry: 5 minutes is still
    // served from the cache, while 6 minutes, or 7 minutes ahead of the clock, leads to a request.
    if (c.age != -1000) {
      ASSERT_TRUE(TUpdateCacheMgr(cacheFile_).StoreRegInfo(
          CacheEntry(MinutesAgo(c.age), {{"P1", {{"V01.0.001", "V01.0.002"}}}})));
    }
    // The answer starts at 009 and the cached entry at 001, so the first StartVer tells which
    // source the list came from.
    fresh_ = CacheEntry(MinutesAgo(0), {{"P1", {{"V01.0.009", "V01.0.010"}}}});
    libraryThere_ = c.library;
    answer_ = c.answer;
    calls_.clear();
    WriteRequestInfo(c.clientProducts, "k=v");
    TQPEnvClientInfo* client = Registry("");
    ASSERT_NE(client, nullptr);
    // With the request information gone there is nothing to ask with: the row expects no request
    // and an empty list.
    if (!c.libPathThere) client->libPath = (client_ / "gone.ini").string();
    TUpdateCacheMgr cache(cacheFile_);
    TUpdateCheck check(cache, *registry_, requester_);
    TSQInfos list;
    // The call answers true in every row, including a failed request or a missing library; those
    // show only as an empty list.
    ASSERT_TRUE(check.GetUpdateDownloadInfo(*client, list));
    EXPECT_EQ(calls_.size(), c.requests);
    // V1.0.1 of the client matches a package starting at V01.0.001, so versions are not compared
    // as plain text. A client at V1.0.5 gets an empty list from the same cache.
    EXPECT_EQ(list.Count() > 0 ? list[0].StartVer : "", c.firstStart);
    if (!calls_.empty()) {
      EXPECT_EQ(calls_[0], std::string(kReg) + "|" + c.clientProducts + "|nsrsbhlist=9111,9222;k=v");
    }
  }
}

// Pre-deployment: a fresh cache that does not match the client's versions
// is asked again only when the cache says it needs a request.
TEST_F(UpdateCheck, PreDeploymentRule) {
  struct Case {
    const char* name;
    std::string clientProducts;
    std::string needRequest;
    size_t requests;
  } cases[] = {
      {"matches the client", "P1=V1.0.1", "1", 0},
      {"client elsewhere, request needed", "P1=V1.0.7", "1", 1},
      {"client elsewhere, no request needed", "P1=V1.0.7", "0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cacheFile_);
    // One minute old, so age alone never causes the request; the client's version and needRequest
    // decide.
    ASSERT_TRUE(TUpdateCacheMgr(cacheFile_).StoreRegInfo(
        CacheEntry(MinutesAgo(1), {{"P1", {{"V01.0.001", "V01.0.002"}}}}, c.needRequest)));
    fresh_ = CacheEntry(MinutesAgo(0), {{"P1", {{"V01.0.007", "V01.0.008"}}}});
    calls_.clear();
    WriteRequestInfo(c.clientProducts, "");
    TQPEnvClientInfo* client = Registry("", false, true);
    ASSERT_NE(client, nullptr);
    TUpdateCacheMgr cache(cacheFile_);
    TUpdateCheck check(cache, *registry_, requester_);
    TSQInfos list;
    ASSERT_TRUE(check.GetUpdateDownloadInfo(*client, list));
    EXPECT_TRUE(check.PreDeploy());
    EXPECT_EQ(calls_.size(), c.requests);
  }
}

// The package list against the queue: which entries stay, what the queue
// line becomes, and the answer.
TEST_F(UpdateCheck, ReconcilesTheListWithTheQueue) {
  const fs::path folder = PackageFolder(kReg);
  // The last three columns are the P1 line as saved afterwards. Of the two rows starting at status
  // 0, the one at 001 with upgradeVer 002 loses its list entry and has upgradeVer set back to 001;
  // the one with both at V1.0.1 takes the package, moves to status 1 and keeps the spelling of its
  // curVer.
  struct Case {
    const char* name;
    std::string line;
    bool answer;
    int listCount;
    std::string status, curVer, upgradeVer;
  } cases[] = {
      {"installing", "curVer=V01.0.001;upgradeVer=V01.0.002;status=3;", false, 0, "3", "V01.0.001", "V01.0.002"},
      {"nothing pending, versions equal", "curVer=V01.0.001;upgradeVer=V01.0.002;status=0;", false, 0, "0",
       "V01.0.001", "V01.0.001"},
      {"nothing pending, a new version", "curVer=V1.0.1;upgradeVer=V1.0.1;status=0;", true, 1, "1", "V1.0.1",
       "V01.0.002"},
      {"already to be downloaded", "curVer=V01.0.001;upgradeVer=V01.0.002;status=1;", true, 1, "1", "V01.0.001",
       "V01.0.002"},
      {"downloaded", "curVer=V01.0.001;upgradeVer=V01.0.002;status=2;", false, 1, "2", "V01.0.001", "V01.0.002"},
      {"queue at another version", "curVer=V01.0.000;upgradeVer=V01.0.001;status=4;", true, 1, "1", "V01.0.001",
       "V01.0.002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQPEnvClientInfo* client = Registry(c.line);
    ASSERT_NE(client, nullptr);
    // Files of an earlier package of P1, recorded in SQInfos.ini.
    fs::create_directories(folder);
    // Laid down anew for each case, because a case that takes a new package deletes the earlier
    // files.
    vltest::WriteFile(folder / "SQInfos.ini", "[file]\r\nP1_0=P1_old.dat\r\n[config]\r\nP1_0=P1_old.cfg\r\n");
    vltest::WriteFile(folder / "P1_old.dat", "old");
    TQPEnvDownloadManager downloads;
    downloads.SQInfos().Add(kReg, "P1").AddPackage("http://h/p1", "ABCDEF0123456789ABCDEF0123456789", "123",
                                                   "V01.0.001", "V01.0.002");
    downloads.SQInfos().Add(kReg, "P9").AddPackage("http://h/p9", "", "1", "V09.0.001", "V09.0.002");  // no queue entry
    TUpdateCacheMgr cache(cacheFile_);
    TUpdateCheck check(cache, *registry_, requester_);
    // The answer and the list are separate results: a downloaded package (status 2) answers false,
    // yet its entry stays in the list.
    EXPECT_EQ(check.DoCheckCanUpgradeNotify(*client, downloads, false), c.answer);
    EXPECT_EQ(downloads.SQInfos().Count(), c.listCount + 1);  // P9 always stays
    EXPECT_EQ(StatusLine("status"), c.status);
    EXPECT_EQ(StatusLine("curVer"), c.curVer);
    EXPECT_EQ(StatusLine("upgradeVer"), c.upgradeVer);
    // True for the rows that newly move to status 1. A line already at 1 is left as it was, so it
    // gains no path, size or MD5 to compare.
    const bool saved1 = c.answer && c.line.find("status=1") == std::string::npos;
    if (saved1) {
      // The name is joined to the folder text without a separator, so PackageFolder must end in
      // one. The file name is made of product, start version, end version and package index.
      EXPECT_EQ(StatusLine("path"), folder.string() + "P1_V01.0.001_V01.0.002_0.dat");
      EXPECT_EQ(StatusLine("filesize"), "123");
      EXPECT_EQ(StatusLine("md5"), "ABCDEF0123456789ABCDEF0123456789");
      EXPECT_FALSE(fs::exists(folder / "P1_old.dat"));  // the product's earlier files are gone
    }
    // Part of the current update, unless the line went back to 0.
    EXPECT_EQ(client->queue.FindByProduct("P1")->pending, c.status != "0");
  }
}

// The binding of the upgrade library in the program folder: asks with a
// parameter text (cut to the buffer with its NUL), answers what the library
// answers, and nothing without the library. Run from a copy of this
// program, whose folder is then the program folder.
VLTEST_CHILD_MAIN(request_url_infos) {
  const TUpdateUrlRequester requester = QPGrantRequester();
  const size_t length = std::stoul(args.at(0));
  // With 200000 characters the library must see 102399, which is a buffer of 102400 less the
  // closing NUL.
  const std::optional<int> first = requester("R1", "N1", "P1=V1", "S1", std::string(length, 'x'));
  // A short text after the long one shows that nothing of the first call is left behind: its
  // recorded length is 5.
  const std::optional<int> second = requester("R2", "N2", "P2=V2", "S2", "short");
  if (!first || !second) return 99;
  // Packs both answers into one exit code: 3 and 3 give 33. The value 99 is kept for a missing
  // answer.
  return *first * 10 + *second;
}

TEST(QPGrantBinding, CallsTheLibraryOfTheProgramFolder) {
  const fs::path folder = vltest::TempDir() / "service";
  fs::create_directories(folder);
  // The program is copied because the binding looks beside the running executable; the build
  // folder must not decide what is found.
  fs::copy_file(vltest::BinDir() / "voreltabgup_tests", folder / "service");
  // Without the library: no answer.
  EXPECT_EQ(vltest::SpawnChildFrom(folder / "service", "request_url_infos", {"10"}).Wait(), 99);
  // Copied only after the first run, which needs the folder without the library. The recorder
  // takes the name the binding loads.
  fs::copy_file(vltest::BinDir() / "libUrlInfoRecorder.so", folder / "libQPGrant.so");
  EXPECT_EQ(vltest::SpawnChildFrom(folder / "service", "request_url_infos", {"200000"}).Wait(), 33);
  EXPECT_EQ(vltest::ReadFile(folder / "url-record.txt"), "R1|N1|P1=V1|S1|102399|0\nR2|N2|P2=V2|S2|5|0\n");
}

}  // namespace

// The package download manager against the fake upgrade server: what a run
// records in SQInfos.ini, the three stages of a package, the checks that
// end a run, stops, the check before download, names that cannot be paths,
// and a run killed with SIGKILL that the next run resumes.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "FakeUpgradeServer.h"
#include "QPUpdate/Voreltabgup/f_QPEnvDownloadMgr.h"
#include "QPUpdate/common/AES.h"
#include "QPUpdate/common/ProxyPeers.h"
#include "QPUpdate/common/QPKeys.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/MainThread.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace voreltabgup;
using fakeupgrade::FileOptions;

namespace {

// Takes the low 8 bits of each generator draw. The same size and seed give the same bytes again,
// which lets a test rebuild a body later, for example to compute its expected MD5, without keeping
// it.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Stores the product code as text instead of the TSQInfo pointer, so a notice stays readable
// whatever becomes of the list. The tick is not kept.
struct Notice {
  std::string product;
  int step;
  int32_t position, total;
  bool downloaded;
  int64_t totalSize;
  std::string message;
};

// Collects the notices of a manager.
class Recorder {
 public:
  // The manager's handler captures this recorder, so the recorder has to outlive the manager. That
  // is why it is declared before the manager, both in the fixture and in the test that makes its
  // own pair.
  void Attach(TQPEnvDownloadManager& manager) {
    manager.SetOnNotify([this](TSQInfo* info, uint8_t step, int32_t position, int32_t total, bool downloaded,
                               int64_t totalSize, uint32_t, const std::string& message) {
      // The hook runs before the lock is taken, so a hook that blocks the download thread does not
      // block Notices() on the test thread. The notice is recorded once the hook returns. The hook
      // is read without a lock, so it must be set before the run starts.
      if (hook) hook(info, step);
      std::lock_guard lock(mutex_);
      notices_.push_back({info ? info->ProductCode : "", step, position, total, downloaded, totalSize, message});
    });
  }
  // Returns a copy made under the lock, so callers can loop over it while the download thread
  // keeps adding notices.
  std::vector<Notice> Notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // The final notice (downloaded); the test fails without exactly one.
  Notice Final() {
    std::vector<Notice> finals;
    for (const Notice& n : Notices())
      if (n.downloaded) finals.push_back(n);
    // This check does not leave the function, so an empty list needs its own answer below: a blank
    // Notice instead of back() on an empty vector.
    EXPECT_EQ(finals.size(), 1u);
    return finals.empty() ? Notice{} : finals.back();
  }
  // Looks at every notice so far, including errors of a stage that a later stage made good. It can
  // therefore be true while DownloadFailed() is false.
  bool AnyError() {
    for (const Notice& n : Notices())
      if (n.step == dsError) return true;
    return false;
  }
  std::function<void(TSQInfo*, uint8_t)> hook;

 private:
  std::mutex mutex_;
  std::vector<Notice> notices_;
};

// Member order is destruction order reversed: the manager, declared last, goes first, while the
// recorder it reports to and the server it loads from still exist.
class DownloadManager : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = server_.Start();
    recorder_.Attach(manager_);
    options_.lastModified = "Tue, 01 Dec 2026 08:30:00 GMT";
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // A served package; its MD5 goes into the list unless `md5` says otherwise.
  void AddPackage(TSQInfo& product, const std::string& path, const std::string& bytes, const std::string& start,
                  const std::string& end, const char* md5 = nullptr) {
    // The server gets `options_` as they are at this moment, so a test has to set delays or cuts
    // before it adds the package. Later changes need SetFileOptions.
    server_.AddFile(path, bytes, options_);
    // A null `md5` means the true MD5 of the bytes, while an empty string is passed through and
    // gives a package without one.
    product.AddPackage(Url(path), md5 ? md5 : fakeupgrade::Md5Hex(bytes), std::to_string(bytes.size()), start, end);
  }
  // DownLoad starts the run and returns, so the end is found by polling. False means either that
  // the start was refused or that the run did not end within the wait.
  bool RunToEnd(const std::string& regId) {
    if (!manager_.DownLoad(regId)) return false;
    return vltest::WaitUntil([&] { return !manager_.DownLoading(); });
  }
  static fs::path Folder(const std::string& regId) { return qpupdate::PackageFolder(regId); }
  static std::string Ini(const std::string& regId, const char* section, const std::string& key) {
    return platform::ini::ReadString(Folder(regId) / "SQInfos.ini", section, key, "<none>");
  }
  // Gives the Range values of the matching requests in the order the server lists them, with ""
  // for a request without one. The size of the result is therefore also the number of requests.
  std::vector<std::string> Requests(const std::string& path, const char* method = "GET") {
    std::vector<std::string> ranges;
    for (const auto& r : server_.FileRequests())
      if (r.path == path && r.method == method) ranges.push_back(r.range);
    return ranges;
  }

  fakeupgrade::FakeUpgradeServer server_;
  int port_ = 0;
  FileOptions options_;
  Recorder recorder_;
  TQPEnvDownloadManager manager_;
};

TEST_F(DownloadManager, TwoProductsAreRecordedBeforeTheFirstRequestAndFetched) {
  const std::string reg = "REG1";
  const std::string a0 = RandomBytes(300000, 1), a1 = RandomBytes(1000, 2), b0 = RandomBytes(200000, 3),
                    b1 = RandomBytes(5, 4);
  TSQInfo& a = manager_.SQInfos().Add(reg, "07380100010000");
  AddPackage(a, "/a0.dat", a0, "V1.0.001", "V1.0.002");
  AddPackage(a, "/a1.dat", a1, "V1.0.002", "V1.0.003");
  TSQInfo& b = manager_.SQInfos().Add(reg, "B2");
  AddPackage(b, "/b0.dat", b0, "V2.0.001", "V2.0.002");
  AddPackage(b, "/b1.dat", b1, "V2.0.002", "V2.0.003");
  EXPECT_EQ(manager_.SQInfos().PackageCount(), 4);

  // What SQInfos.ini holds when the server sees its first file request.
  std::mutex m;
  std::string firstSeen;
  // The log text itself is ignored; the call is just the moment to read the file. After the first
  // call `firstSeen` begins with "file:" and is no longer empty, so later calls leave it alone.
  server_.SetLogSink([&](const std::string&) {
    std::lock_guard lock(m);
    if (!firstSeen.empty()) return;
    platform::IniFile ini(Folder(reg) / "SQInfos.ini");
    firstSeen = "file:" + std::to_string(ini.ReadSection("file").size()) +
                " config:" + std::to_string(ini.ReadSection("config").size()) +
                " status:" + ini.ReadString("DownloadInfo", "Status", "");
  });
  ASSERT_TRUE(RunToEnd(reg));
  // Two products with two packages make four keys in both sections. Status is 1 here, while the
  // run is active, and 2 once it has ended well.
  EXPECT_EQ(firstSeen, "file:4 config:4 status:1");

  // The key is the product code and the package index. The file name puts the start and end
  // version between them, so package 0 from V1.0.001 to V1.0.002 becomes
  // 07380100010000_V1.0.001_V1.0.002_0.dat.
  EXPECT_EQ(Ini(reg, "file", "07380100010000_0"), "07380100010000_V1.0.001_V1.0.002_0.dat");
  EXPECT_EQ(Ini(reg, "config", "07380100010000_1"), "07380100010000_V1.0.002_V1.0.003_1.cfg");
  EXPECT_EQ(Ini(reg, "file", "B2_1"), "B2_V2.0.002_V2.0.003_1.dat");
  EXPECT_EQ(Ini(reg, "DownloadInfo", "Status"), "2");
  EXPECT_TRUE(vltest::ReadFile(Folder(reg) / "07380100010000_V1.0.001_V1.0.002_0.dat") == a0);
  EXPECT_TRUE(vltest::ReadFile(Folder(reg) / "07380100010000_V1.0.002_V1.0.003_1.dat") == a1);
  EXPECT_TRUE(vltest::ReadFile(Folder(reg) / "B2_V2.0.001_V2.0.002_0.dat") == b0);
  EXPECT_TRUE(vltest::ReadFile(Folder(reg) / "B2_V2.0.002_V2.0.003_1.dat") == b1);

  // Verified by the primary object: one GET each, no fallback ranges.
  for (const char* path : {"/a0.dat", "/a1.dat", "/b0.dat", "/b1.dat"}) EXPECT_EQ(Requests(path).size(), 1u) << path;
  const Notice last = recorder_.Final();
  EXPECT_NE(last.step, dsError) << last.message;
  EXPECT_EQ(last.product, "B2");
  // The total of the final notice covers the packages of both products, 501005 bytes, and not just
  // those of B2, which the notice names.
  EXPECT_EQ(last.totalSize, 300000 + 1000 + 200000 + 5);
  EXPECT_FALSE(recorder_.AnyError());
  EXPECT_FALSE(manager_.DownloadFailed());
  EXPECT_EQ(manager_.SQInfos().ItemIndex, -1);
}

TEST_F(DownloadManager, Md5MismatchEndsTheRunBeforeLaterPackages) {
  const std::string reg = "REG2";
  TSQInfo& a = manager_.SQInfos().Add(reg, "A");
  // The fixed MD5 replaces the true one, so the transfer itself succeeds and the run fails at the
  // comparison.
  AddPackage(a, "/a.dat", RandomBytes(4000, 5), "1", "2", "0123456789ABCDEF0123456789ABCDEF");
  TSQInfo& b = manager_.SQInfos().Add(reg, "B");
  AddPackage(b, "/b.dat", RandomBytes(4000, 6), "1", "2");
  ASSERT_TRUE(RunToEnd(reg));

  const std::string path = (Folder(reg) / "A_1_2_0.dat").string();
  // Seed 5 rebuilds the bytes served for A, which gives the MD5 the manager must have computed
  // from the downloaded file.
  const std::string expected = "下载文件[" + path + "]的MD5[" + fakeupgrade::Md5Hex(RandomBytes(4000, 5)) +
                               "]与[0123456789ABCDEF0123456789ABCDEF]不一致！";
  const Notice last = recorder_.Final();
  EXPECT_EQ(last.step, dsError);
  EXPECT_EQ(last.message, expected);
  EXPECT_EQ(last.product, "A");
  EXPECT_TRUE(manager_.DownloadFailed());
  EXPECT_TRUE(Requests("/b.dat").empty());
  // Not even a HEAD request is sent for B, so the run ends at A's package before it looks at the
  // next product.
  EXPECT_TRUE(Requests("/b.dat", "HEAD").empty());
  EXPECT_EQ(Ini(reg, "DownloadInfo", "Status"), "1");
  // All three stages tried the bad package.
  EXPECT_EQ(Requests("/a.dat"), (std::vector<std::string>{"", "bytes=0-4000", ""}));
}

TEST_F(DownloadManager, PackageWithoutMd5RunsAllStagesAndIsAccepted) {
  const std::string reg = "REG3";
  const std::string bytes = RandomBytes(1000, 7);
  TSQInfo& a = manager_.SQInfos().Add(reg, "A");
  // With an empty MD5 there is nothing to verify the file against, so the primary's success does
  // not end the package early as it does for packages with a matching MD5.
  AddPackage(a, "/a.dat", bytes, "1", "2", "");
  ASSERT_TRUE(RunToEnd(reg));
  // Primary, fallback resuming (the primary's file has no description, so
  // it starts at 0), fallback plain.
  EXPECT_EQ(Requests("/a.dat"), (std::vector<std::string>{"", "bytes=0-1000", ""}));
  EXPECT_TRUE(vltest::ReadFile(Folder(reg) / "A_1_2_0.dat") == bytes);
  EXPECT_NE(recorder_.Final().step, dsError);
  EXPECT_FALSE(manager_.DownloadFailed());
  EXPECT_EQ(Ini(reg, "DownloadInfo", "Status"), "2");
  // The status is kept twice: in SQInfos.ini for the run and in the package's own .cfg file, and
  // both have to reach 2.
  EXPECT_EQ(platform::ini::ReadString(Folder(reg) / "A_1_2_0.cfg", "DownloadInfo", "Status", ""), "2");
}

TEST_F(DownloadManager, FallbackMakesGoodAFailingPrimary) {
  // The primary's requests are cut short every time; the fallback's ranges
  // are small enough to get through, so the package arrives.
  const std::string reg = "REG4";
  const std::string bytes = RandomBytes(900000, 8);
  // The cut at 600000 lies between the 524288 at which the fallback's first range ends and the
  // 900000 bytes of the file. A request for the whole file breaks off, while a block gets through.
  options_.cutAt = 600000;
  options_.cutTimes = 3;  // the primary's three attempts
  TSQInfo& a = manager_.SQInfos().Add(reg, "A");
  AddPackage(a, "/a.dat", bytes, "1", "2");
  ASSERT_TRUE(RunToEnd(reg));
  EXPECT_TRUE(vltest::ReadFile(Folder(reg) / "A_1_2_0.dat") == bytes);
  const Notice last = recorder_.Final();
  EXPECT_NE(last.step, dsError) << last.message;
  // Step-3 notices of the primary went out, yet the run is not failed.
  EXPECT_TRUE(recorder_.AnyError());
  EXPECT_FALSE(manager_.DownloadFailed());
  bool ranged = false;
  // A range ending in 524288 shows that the package was fetched in blocks. A package smaller than
  // a block has its own size there instead, as in "bytes=0-4000" for 4000 bytes. One matching
  // request is enough.
  for (const std::string& r : Requests("/a.dat")) ranged |= r.rfind("bytes=", 0) == 0 && r.find("-524288") != std::string::npos;
  EXPECT_TRUE(ranged);
}

TEST_F(DownloadManager, StopBetweenProductsEndsWithStatusTwo) {
  const std::string reg = "REG5";
  TSQInfo& a = manager_.SQInfos().Add(reg, "A");
  AddPackage(a, "/a.dat", RandomBytes(3000, 9), "1", "2");
  TSQInfo& b = manager_.SQInfos().Add(reg, "B");
  AddPackage(b, "/b.dat", RandomBytes(3000, 10), "1", "2");

  // The end notice of A's package holds the thread until the stop is asked.
  std::mutex m;
  std::condition_variable cv;
  bool reached = false, released = false;
  recorder_.hook = [&](TSQInfo* info, uint8_t step) {
    // Filters for the end notice of product A, so notices without a product and earlier steps pass
    // straight through. Once `released` is set, a further match would not wait either.
    if (info == nullptr || info->ProductCode != "A" || step != dsEnd) return;
    std::unique_lock lock(m);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  ASSERT_TRUE(manager_.DownLoad(reg));
  {
    std::unique_lock lock(m);
    // The wait has a limit, so a run that fails before A's end notice fails the test instead of
    // hanging it.
    ASSERT_TRUE(cv.wait_for(lock, vltest::kHangBound, [&] { return reached; })) << "the run did not reach its end";
  }
  // A second start while the run is active is refused.
  EXPECT_FALSE(manager_.DownLoad(reg));
  EXPECT_EQ(manager_.LastError(), "当前正处在下载状态，请稍后再下载。");
  // The pump runs once the stop is asked: it lets the thread go on.
  manager_.SetWaitPump([&] {
    // Releasing the thread from inside StopThread fixes the order. If it were released before that
    // call, the run could move on to B before the stop was asked.
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  });
  // Returns after the run has ended, which is why DownLoading() can be checked at once without
  // polling.
  manager_.StopThread(false);
  EXPECT_FALSE(manager_.DownLoading());
  // A stop that falls between two products leaves Status 2, the same value as a full run, although
  // B has no file. Status 2 alone therefore does not show that every product was fetched.
  EXPECT_EQ(Ini(reg, "DownloadInfo", "Status"), "2");
  EXPECT_TRUE(Requests("/b.dat", "HEAD").empty());
  EXPECT_TRUE(Requests("/b.dat").empty());
  EXPECT_FALSE(fs::exists(Folder(reg) / "B_1_2_0.dat"));
  EXPECT_TRUE(recorder_.Final().downloaded);
}

TEST_F(DownloadManager, StopMidTransferWhileNoticesWaitForTheMainThread) {
  // Every notice is handed to the main thread and waits for it, as the
  // service's window does; the stop keeps serving them and ends the run.
  const std::string reg = "REG6";
  // Slows the server down so that the stop lands in the middle of the 8 MiB body. It has to be set
  // before AddPackage, which hands the options to the server.
  options_.chunkDelayMs = 20;
  TSQInfo& a = manager_.SQInfos().Add(reg, "A");
  AddPackage(a, "/a.dat", RandomBytes(8 << 20, 11), "1", "2");
  std::atomic<int> delivered{0};
  // RunOnMainThread holds the download thread until the main thread has run the function, so each
  // notice depends on somebody serving the queue.
  recorder_.hook = [&](TSQInfo*, uint8_t) { platform::RunOnMainThread([&] { ++delivered; }); };
  ASSERT_TRUE(manager_.DownLoad(reg));
  ASSERT_TRUE(vltest::WaitUntil([&] {
    // Serving the queue is part of the wait: without it the download thread would stay in its
    // first notice and the .tmp file would not grow to the size asked for below.
    platform::ProcessMainThreadQueue();
    return fs::exists(Folder(reg) / "A_1_2_0.dat.tmp") && fs::file_size(Folder(reg) / "A_1_2_0.dat.tmp") > 300000;
  }));
  manager_.StopThread(false);
  EXPECT_FALSE(manager_.DownLoading());
  EXPECT_GT(delivered.load(), 0);
  const Notice last = recorder_.Final();
  EXPECT_EQ(last.step, dsError);
  EXPECT_TRUE(manager_.DownloadFailed());
  // An unfinished body stays under its .tmp name, so the final name does not appear for a stopped
  // transfer.
  EXPECT_FALSE(fs::exists(Folder(reg) / "A_1_2_0.dat"));
  // The stopped package got no further stage.
  EXPECT_TRUE(Requests("/a.dat", "GET").size() <= 1u);
}

TEST_F(DownloadManager, EmptyListIsRefused) {
  EXPECT_FALSE(manager_.DownLoad("REG7"));
  EXPECT_EQ(manager_.LastError(), "当前没有可下载的授权升级信息。");
  EXPECT_FALSE(manager_.DownLoading());
  // A refused start also counts as failed, although no run took place.
  EXPECT_TRUE(manager_.DownloadFailed());
}

TEST_F(DownloadManager, NamesThatWouldLeaveThePackageFolderFailTheRun) {
  struct Case {
    const char* name;
    std::string reg, code, start, end;
  } cases[] = {
      {"code ../x", "REG8", "../x", "1", "2"},
      {"version with a slash", "REG8", "A", "1/../../..", "2"},
      {"version with a colon", "REG8", "A", "C:", "2"},
      {"version with a control character", "REG8", "A", "1\n", "2"},
      {"registration id ..", "..", "A", "1", "2"},
      {"registration id with a backslash", "a\\b", "A", "1", "2"},
  };
  auto files = [] {
    std::vector<fs::path> found;
    std::error_code ec;
    // The overload with an error code gives an empty list when the root folder does not exist yet,
    // so the comparison also works before anything has been written.
    for (const auto& entry : fs::recursive_directory_iterator(platform::known::VoreltaRoot(), ec))
      if (entry.is_regular_file()) found.push_back(entry.path());
    return found;
  };
  const std::vector<fs::path> before = files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    // A fresh manager per case keeps the bad names of earlier cases out of the list, and a fresh
    // recorder keeps Final() at one final notice.
    TQPEnvDownloadManager manager;
    recorder.Attach(manager);
    manager.SQInfos().Add(c.reg, c.code).AddPackage(Url("/a.dat"), "", "10", c.start, c.end);
    // The start itself succeeds even with a bad name; the name is rejected during the run and
    // reported through the final notice.
    ASSERT_TRUE(manager.DownLoad(c.reg));
    ASSERT_TRUE(vltest::WaitUntil([&] { return !manager.DownLoading(); }));
    EXPECT_EQ(recorder.Final().step, dsError);
    EXPECT_TRUE(manager.DownloadFailed());
    // Nothing was written anywhere under the drive's Vorelta folder.
    EXPECT_EQ(files(), before);
    // The server is shared by the cases, so this also covers the earlier ones: a bad name ends the
    // run before its URL is requested.
    EXPECT_TRUE(server_.FileRequests().empty());
  }
}

TEST_F(DownloadManager, ProxyPasswordThatDoesNotDecryptStillEndsTheRun) {
  const fs::path proxyIni = platform::known::CommonDir() / "proxy.ini";
  fs::create_directories(proxyIni.parent_path());
  // The password is not hex text and cannot be decrypted. The run must still reach its final
  // notice, or DownLoading() would stay true and RunToEnd would time out.
  vltest::WriteFile(proxyIni,
                    "[PortalNetWork]\r\nProxyEnable=1\r\nProxyServer=127.0.0.1\r\nProxyPort=9\r\n"
                    "ProxyPassword=not hex at all\r\n");
  TSQInfo& a = manager_.SQInfos().Add("REG9", "A");
  AddPackage(a, "/a.dat", RandomBytes(100, 12), "1", "2");
  ASSERT_TRUE(RunToEnd("REG9"));
  EXPECT_EQ(recorder_.Final().step, dsError);
  EXPECT_TRUE(manager_.DownloadFailed());
  // The failed password does not lead to a direct connection that bypasses the proxy.
  EXPECT_TRUE(server_.FileRequests().empty());
  // And a start afterwards is possible.
  fs::remove(proxyIni);
  // The same manager and list are used again. This run succeeds because the proxy settings are
  // read anew and proxy.ini is gone.
  ASSERT_TRUE(manager_.DownLoad("REG9"));
  ASSERT_TRUE(vltest::WaitUntil([&] { return !manager_.DownLoading(); }));
  // The recorder still holds the final notice of the first run, so Final() would not find exactly
  // one here; the manager's own flag is checked instead.
  EXPECT_FALSE(manager_.DownloadFailed());
}

TEST_F(DownloadManager, ProxyOfProxyIniCarriesTheDownload) {
  // A SOCKS 5 proxy with a user: the mode is passed on, the credentials go
  // to the proxy only.
  qptest::Socks5Proxy socks("puser", "ppass");
  // The manager is given no proxy directly. The run learns of it from proxy.ini in the common
  // folder, so the file has to be there before the start.
  const fs::path proxyIni = platform::known::CommonDir() / "proxy.ini";
  fs::create_directories(proxyIni.parent_path());
  vltest::WriteFile(proxyIni, "[PortalNetWork]\r\nProxyEnable=1\r\nProxyMode=2\r\nProxyServer=127.0.0.1\r\nProxyPort=" +
                                  std::to_string(socks.port()) + "\r\nProxyUser=puser\r\nProxyPassword=" +
                                  qpupdate::EncryptToHexText("ppass", qpupdate::ProxyPasswordKey(), true, 0) + "\r\n");
  const std::string bytes = RandomBytes(50000, 13);
  TSQInfo& a = manager_.SQInfos().Add("REG10", "A");
  AddPackage(a, "/a.dat", bytes, "1", "2");
  ASSERT_TRUE(RunToEnd("REG10"));
  EXPECT_NE(recorder_.Final().step, dsError) << recorder_.Final().message;
  EXPECT_TRUE(vltest::ReadFile(Folder("REG10") / "A_1_2_0.dat") == bytes);
  // The package would also arrive without the proxy, as the server is reachable directly, so the
  // proxy's own connection count is what proves the route.
  EXPECT_GT(socks.connections(), 0);
  for (const auto& r : server_.FileRequests()) EXPECT_EQ(r.authorization, "");
  fs::remove(proxyIni);
}

TEST_F(DownloadManager, AuthenticatingHttpProxyCarriesAllThreeStages) {
  // Skips before proxy.ini is written, so a machine without tinyproxy is left with no proxy
  // setting behind.
  if (!qptest::TinyProxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  qptest::TinyProxy proxy("puser ppass");
  const fs::path proxyIni = platform::known::CommonDir() / "proxy.ini";
  fs::create_directories(proxyIni.parent_path());
  vltest::WriteFile(proxyIni, "[PortalNetWork]\r\nProxyEnable=1\r\nProxyMode=0\r\nProxyServer=127.0.0.1\r\nProxyPort=" +
                                  std::to_string(proxy.port()) + "\r\nProxyAuthor=1\r\nProxyUser=puser\r\nProxyPassword=" +
                                  qpupdate::EncryptToHexText("ppass", qpupdate::ProxyPasswordKey(), true, 0) + "\r\n");
  // Without MD5 the package runs the primary and both fallback stages.
  const std::string bytes = RandomBytes(30000, 16);
  TSQInfo& a = manager_.SQInfos().Add("REG11", "A");
  AddPackage(a, "/a.dat", bytes, "1", "2", "");
  ASSERT_TRUE(RunToEnd("REG11"));
  EXPECT_NE(recorder_.Final().step, dsError) << recorder_.Final().message;
  EXPECT_FALSE(manager_.DownloadFailed());
  // One entry per stage: the primary without a range, the resuming fallback with one, the plain
  // fallback without. The range ends at the size, 30000, although the last byte is 29999; HTTP
  // lets an end past the last byte mean the rest of the file.
  EXPECT_EQ(Requests("/a.dat"), (std::vector<std::string>{"", "bytes=0-30000", ""}));
  EXPECT_TRUE(vltest::ReadFile(Folder("REG11") / "A_1_2_0.dat") == bytes);
  for (const auto& r : server_.FileRequests()) EXPECT_EQ(r.authorization, "");
  fs::remove(proxyIni);
}

// ---- Check before download ------------------------------------------------

TEST_F(DownloadManager, CheckBeforeDownload) {
  const std::string reg = "REGC";
  const fs::path folder = Folder(reg);
  const std::string bytes = RandomBytes(2000, 14);
  // A complete download of product P (one package) as a run leaves it.
  auto prepare = [&] {
    // Clears the folder first, because the cases delete files, change keys and add a product;
    // without this a case would start from what the previous one left.
    fs::remove_all(folder);
    fs::create_directories(folder);
    vltest::WriteFile(folder / "SQInfos.ini",
                      "[file]\r\nP_0=P_1_2_0.dat\r\n[config]\r\nP_0=P_1_2_0.cfg\r\n[DownloadInfo]\r\nStatus=2\r\n");
    vltest::WriteFile(folder / "P_1_2_0.dat", bytes);
    vltest::WriteFile(folder / "P_1_2_0.cfg",
                      "[DownloadInfo]\r\nFileName=P_1_2_0.dat\r\nFileSize=2000\r\nStatus=2\r\n");
  };
  auto cfg = [&](const char* key, const char* value) {
    platform::ini::WriteString(folder / "P_1_2_0.cfg", "DownloadInfo", key, value);
  };
  // `complete` is the expected result and `packageKept` tells whether P_1_2_0.dat is still there
  // afterwards. The two are separate: with 2000 bytes on disk, a FileSize of 1999 makes the file
  // too large and it is deleted, while 2001 makes it too short and it is kept, yet both give
  // false.
  struct Case {
    const char* name;
    std::function<void()> change;
    bool complete;
    bool packageKept;
  } cases[] = {
      {"complete", [] {}, true, true},
      {"no SQInfos.ini", [&] { fs::remove(folder / "SQInfos.ini"); }, false, true},
      {"extra product",
       [&] {
         // X is consistent in itself, with one byte, FileSize 1 and Status 2. What makes the
         // folder incomplete is that the manager's list does not contain X.
         vltest::WriteFile(folder / "X_1_2_0.dat", "x");
         vltest::WriteFile(folder / "X_1_2_0.cfg", "[DownloadInfo]\r\nFileSize=1\r\nStatus=2\r\n");
         platform::ini::WriteString(folder / "SQInfos.ini", "file", "X_0", "X_1_2_0.dat");
         platform::ini::WriteString(folder / "SQInfos.ini", "config", "X_0", "X_1_2_0.cfg");
       },
       false, true},
      {"package missing from the record", [&] { platform::ini::DeleteKey(folder / "SQInfos.ini", "config", "P_0"); },
       false, true},
      {"package file missing", [&] { fs::remove(folder / "P_1_2_0.dat"); }, false, false},
      {"FileSize negative", [&] { cfg("FileSize", "-5"); }, false, false},
      {"FileSize not a number", [&] { cfg("FileSize", "2k"); }, false, false},
      {"Status not a number", [&] { cfg("Status", "two"); }, false, false},
      {"file larger", [&] { cfg("FileSize", "1999"); }, false, false},
      {"file smaller", [&] { cfg("FileSize", "2001"); }, false, true},
      {"status not 2", [&] { cfg("Status", "1"); }, false, true},
      {"name outside the folder", [&] {
         vltest::WriteFile(folder.parent_path() / "outside.dat", bytes);
         // The target exists and has the right size, so the only thing wrong is that the recorded
         // name leads out of the folder.
         platform::ini::WriteString(folder / "SQInfos.ini", "file", "P_0", "../outside.dat");
       },
       false, true},
  };
  // The check compares the folder with this list, so P must be registered first. No download is
  // started, and the URL is not served.
  manager_.SQInfos().Add(reg, "P").AddPackage(Url("/p.dat"), "", "2000", "1", "2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare();
    c.change();
    EXPECT_EQ(manager_.CheckBeforeDownload(reg), c.complete);
    EXPECT_EQ(fs::exists(folder / "P_1_2_0.dat"), c.packageKept);
  }
  // The extra product's files and keys are gone.
  prepare();
  // Rows are picked by position: 2 is the extra product and 11 the name outside the folder. Adding
  // or moving rows in the table means adjusting these indexes.
  cases[2].change();
  EXPECT_FALSE(manager_.CheckBeforeDownload(reg));
  EXPECT_FALSE(fs::exists(folder / "X_1_2_0.dat"));
  EXPECT_FALSE(fs::exists(folder / "X_1_2_0.cfg"));
  EXPECT_EQ(Ini(reg, "config", "X_0"), "<none>");
  EXPECT_EQ(Ini(reg, "file", "X_0"), "<none>");
  // The cleanup is limited to the product that is not in the list; P keeps its key.
  EXPECT_EQ(Ini(reg, "file", "P_0"), "P_1_2_0.dat");
  // Once gone, the folder is complete again.
  EXPECT_TRUE(manager_.CheckBeforeDownload(reg));
  // A name outside the folder is never deleted.
  prepare();
  cases[11].change();
  // With FileSize 1 the 2000-byte outside.dat counts as too large, which for a file within the
  // folder leads to deletion. This is the case where a missing path check would remove it.
  cfg("FileSize", "1");
  EXPECT_FALSE(manager_.CheckBeforeDownload(reg));
  EXPECT_TRUE(fs::exists(folder.parent_path() / "outside.dat"));
}

TEST_F(DownloadManager, DeletingProductFiles) {
  const std::string reg = "REGD";
  const fs::path folder = Folder(reg);
  fs::create_directories(folder);
  vltest::WriteFile(folder / "SQInfos.ini",
                    "[file]\r\nP_0=P_1_2_0.dat\r\nP_1=P_2_3_1.dat\r\nQ_0=Q_1_2_0.dat\r\n"
                    "[config]\r\nP_0=P_1_2_0.cfg\r\nP_1=P_2_3_1.cfg\r\nQ_0=Q_1_2_0.cfg\r\n");
  for (const char* name : {"P_1_2_0.dat", "P_1_2_0.cfg", "P_2_3_1.dat", "P_2_3_1.cfg", "Q_1_2_0.dat", "Q_1_2_0.cfg"})
    vltest::WriteFile(folder / name, "x");
  // The deletion goes by the packages registered in the list as well as by product code, so both
  // products are added although nothing is downloaded and the URL "u" is a mere filler.
  TSQInfo& p = manager_.SQInfos().Add(reg, "P");
  p.AddPackage("u", "", "1", "1", "2");
  p.AddPackage("u", "", "1", "2", "3");
  manager_.SQInfos().Add(reg, "Q").AddPackage("u", "", "1", "1", "2");
  // The lower-case "p" has to find the product registered as "P", and both of its packages go, not
  // just the first.
  manager_.DeleteProductFiles(reg, "p");
  for (const char* name : {"P_1_2_0.dat", "P_1_2_0.cfg", "P_2_3_1.dat", "P_2_3_1.cfg"})
    EXPECT_FALSE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::exists(folder / "Q_1_2_0.dat"));
  EXPECT_EQ(Ini(reg, "file", "P_0"), "P_1_2_0.dat");  // the keys stay
  // An unknown code is accepted and leaves the files of the other products alone.
  manager_.DeleteProductFiles(reg, "unknown");
  EXPECT_TRUE(fs::exists(folder / "Q_1_2_0.cfg"));
}

TEST(SQInfos, DerivedValues) {
  TSQInfos list;
  EXPECT_EQ(list.DoneCount(), 0);
  TSQInfo& a = list.Add("R", "Abc");
  // The last two arguments feed Forced and DownloadType. For this product they come out as false
  // and 0, although the second package carries "1" and "2"; "x" is not a number and gives 0.
  a.AddPackage("u", "", "12", "V1", "V2", "0", "x");
  a.AddPackage("u", "", "not a number", "V2", "V3", "1", "2");
  TSQInfo& b = list.Add("R", "D");
  b.AddPackage("u", "", "7", "V5", "V6", "1", "3");
  // Product codes are compared without regard to case, and a code that is not in the list gives
  // -1.
  EXPECT_EQ(list.IndexOf("aBC"), 0);
  EXPECT_EQ(list.IndexOf("d"), 1);
  EXPECT_EQ(list.IndexOf("x"), -1);
  EXPECT_EQ(list.PackageCount(), 3);
  EXPECT_EQ(a.StartVer, "V1");
  // The product spans its packages: StartVer is that of the first one and EndVer that of the last.
  EXPECT_EQ(a.EndVer, "V3");
  EXPECT_FALSE(a.Forced);
  EXPECT_EQ(a.DownloadType, 0);
  // A size that is not a number becomes 0 instead of failing the whole list.
  EXPECT_EQ(a.Packages[1]->Size, 0);
  EXPECT_TRUE(b.Forced);
  EXPECT_EQ(b.DownloadType, 3);
  // One forced product is enough to make the list forced: `a` is not, `b` is.
  EXPECT_TRUE(list.Forced());
  list.ItemIndex = 1;
  b.CurrentPackage = 0;
  // Counts the packages before the current position: the two of product 0 plus none of product 1,
  // whose current package is still index 0.
  EXPECT_EQ(list.DoneCount(), 2);
  EXPECT_EQ(TQPEnvDownloadManager::PackageFileName(a, 1, true), "Abc_V2_V3_1.dat");
  // With false as last argument the name comes with its folder, with true it stands alone. The
  // folder text already ends in a separator, so the two are simply joined.
  EXPECT_EQ(TQPEnvDownloadManager::ConfigFileName(a, 1, false), qpupdate::PackageFolder("R") + "Abc_V2_V3_1.cfg");
}

// ---- A run killed with SIGKILL --------------------------------------------

// Downloads one package (args: URL, MD5, size) for registration KILLREG
// and waits for the run's end.
VLTEST_CHILD_MAIN(download_package) {
  // This runs in a process of its own, so SIGKILL ends the manager and its thread without any
  // cleanup, while the server in the parent lives on.
  TQPEnvDownloadManager manager;
  manager.SQInfos().Add("KILLREG", "K").AddPackage(args.at(0), args.at(1), args.at(2), "1", "2");
  if (!manager.DownLoad("KILLREG")) return 2;
  vltest::WaitUntil([&] { return !manager.DownLoading(); });
  // Exit code 0 is a good run, 1 a failed one and 2 a refused start.
  return manager.DownloadFailed() ? 1 : 0;
}

TEST_F(DownloadManager, RunKilledMidwayIsResumedByTheNextRun) {
  const std::string bytes = RandomBytes(64u << 20, 15);
  const std::string md5 = fakeupgrade::Md5Hex(bytes);
  options_.chunkDelayMs = 5;
  // Served directly instead of through AddPackage, which would also fill the parent's list. The
  // child gets the URL, MD5 and size as arguments, and the parent adds its own entry for the
  // second run.
  server_.AddFile("/k.dat", bytes, options_);
  const fs::path partial = Folder("KILLREG") / "K_1_2_0.dat.tmp";
  vltest::Child child = vltest::SpawnChild("download_package", {Url("/k.dat"), md5, std::to_string(bytes.size())});
  ASSERT_TRUE(vltest::WaitUntil(
      [&] {
        // The .tmp file does not exist at first, so the size is read with an error code and a
        // failure just means waiting on.
        std::error_code ec;
        const auto size = fs::file_size(partial, ec);
        return !ec && size > (16u << 20);
      },
      vltest::kHangBound));
  child.Kill(SIGKILL);  // and reaped
  // Read after the child is gone, so the size can no longer grow and is a firm upper limit for the
  // resume position.
  const auto left = fs::file_size(partial);
  ASSERT_LT(left, bytes.size());

  options_.chunkDelayMs = 0;
  server_.SetFileOptions("/k.dat", options_);
  // Drops the killed run's requests, so the list checked below holds those of the second run
  // alone.
  server_.ClearFileRequests();
  manager_.SQInfos().Add("KILLREG", "K").AddPackage(Url("/k.dat"), md5, std::to_string(bytes.size()), "1", "2");
  ASSERT_TRUE(RunToEnd("KILLREG"));
  EXPECT_NE(recorder_.Final().step, dsError) << recorder_.Final().message;
  const std::vector<std::string> gets = Requests("/k.dat");
  // A single GET means the primary finished the file and its MD5 matched; a mismatch would have
  // brought in the fallback stages with more requests.
  ASSERT_EQ(gets.size(), 1u);
  ASSERT_EQ(gets[0].rfind("bytes=", 0), 0u) << gets[0];
  // Skips the six characters of "bytes=", and stoll stops at the dash, so "bytes=16777216-" would
  // give 16777216.
  const long long from = std::stoll(gets[0].substr(6));
  EXPECT_GT(from, 0);
  // Resuming before the end of the partial file merely loads some bytes again. Starting beyond it
  // would leave a gap, so `left` is the limit.
  EXPECT_LE(static_cast<uintmax_t>(from), left);
  const std::string got = vltest::ReadFile(Folder("KILLREG") / "K_1_2_0.dat");
  // Checks the joined file as a whole, the part from the killed run together with the part fetched
  // now.
  EXPECT_EQ(fakeupgrade::Md5Hex(got), md5);
}

}  // namespace

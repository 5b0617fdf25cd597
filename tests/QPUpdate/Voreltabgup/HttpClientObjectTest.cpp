// The primary download object: its settings from a parameter list, its
// download through the fake upgrade server with work notifications, the
// stop rules and the proxy through tinyproxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FakeUpgradeServer.h"
#include "QPUpdate/Voreltabgup/f_HttpClientObjectIntf.h"
#include "QPUpdate/common/ProxyPeers.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace voreltabgup;
using namespace voreltabgup::httpobj;

namespace {

// The bytes depend only on n, so a test compares a download with a second call instead of keeping
// the data. Byte 1, for example, is 7919 >> 3 = 989, cut to its low eight bits: 221.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

TEST(HttpClientObject, SettingsFromParameterList) {
  struct Case {
    const char* params;
    // 2 goes with an explicit proxy string and 1 with an empty one.
    uint8_t accessType;
    // The prefix follows ProxyMode: HTTP= when it is absent, SOCKS= for 1, SOCKS5= for 2. A port
    // that is not a number becomes 0, as in HTTP=h:0.
    const char* proxy;
    // Kept apart from accessType because the two can differ: ProxyEnable=1 with no server leaves
    // the switch on, yet the client stays at access type 1.
    bool proxyOn;
  } cases[] = {
      {"", 1, "", false},  // no ProxyEnable: the system's settings
      {"ProxyEnable=1;ProxyServer=;ProxyPort=80;", 1, "", true},
      {"ProxyEnable=0;ProxyServer=10.0.0.1;ProxyPort=3128;", 1, "", false},
      {"ProxyEnable=1;ProxyServer=10.0.0.1;ProxyPort=3128;", 2, "HTTP=10.0.0.1:3128", true},
      {"ProxyEnable=1;ProxyMode=1;ProxyServer=10.0.0.1;ProxyPort=1080;", 2, "SOCKS=10.0.0.1:1080", true},
      {"ProxyEnable=1;ProxyMode=2;ProxyServer=10.0.0.1;ProxyPort=1080;ProxyUser=u;ProxyPassword=p;", 2,
       "SOCKS5=10.0.0.1:1080", true},
      {"ProxyEnable=1;ProxyServer=h;ProxyPort=x;", 2, "HTTP=h:0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // A new object for each row, so no setting of an earlier row can carry over.
    auto object = NewHttpClientObject();
    ASSERT_TRUE(object->Init(c.params));
    // The checks go to the inner client, since that is where Init has to deliver the access type
    // and the proxy string.
    auto client = ClientOf(object.get());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->GetAccessType(), c.accessType);
    EXPECT_EQ(client->GetProxy(), c.proxy);
    EXPECT_EQ(object->GetProxyOn(), c.proxyOn);
    EXPECT_TRUE(client->GetResume());
    EXPECT_EQ(client->GetTimeOut(), 25000u);
    EXPECT_EQ(client->GetBufferSize(), 131072u);
  }
  // This object never sees Init, so the values below are those it has from creation.
  auto object = CreateHttpClientObject();
  EXPECT_EQ(object->GetPort(), 80);
  EXPECT_EQ(object->GetTimeOut(), 120);
  EXPECT_TRUE(object->GetEmptyTempFolder());
  EXPECT_TRUE(object->GetTempFolder().ends_with("TEMP/HTTPTEMP/"));
  EXPECT_TRUE(fs::is_directory(object->GetTempFolder()));
  // Blanks around the server, user and password are trimmed before they are stored.
  object->SetProxy(" s ", 1, 2, " u ", " p ");
  EXPECT_EQ(object->GetProxyServer(), "s");
  EXPECT_EQ(object->GetProxyUser(), "u");
  EXPECT_EQ(object->GetProxyPassword(), "p");
  // A URL of one blank counts as empty and fails with its own text.
  EXPECT_FALSE(object->Get(" "));
  EXPECT_EQ(object->GetErrorText(), "URL为空！");
  EXPECT_TRUE(object->CreateEncoder());
  EXPECT_TRUE(object->CreateDecoder());
}

class HttpObjectDownload : public ::testing::Test {
 protected:
  // The server starts first because Url needs its port. The target lies in a folder named after
  // the running test, so tests do not share files; SetUp does not create that folder.
  void SetUp() override {
    port_ = server_.Start();
    fakeupgrade::FileOptions options;
    options.lastModified = "Tue, 01 Dec 2026 08:30:00 GMT";
    options.chunkDelayMs = 0;
    server_.AddFile("/p/a.dat", Bytes(1500000), options);
    target_ = vltest::TempDir() / ::testing::UnitTest::GetInstance()->current_test_info()->name() / "a.dat";
    object_ = CreateHttpClientObject();
    ASSERT_TRUE(object_->Init("ProxyEnable=0;"));
  }
  std::string Url(const std::string& path = "/p/a.dat") {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  fakeupgrade::FakeUpgradeServer server_;
  int port_ = 0;
  fs::path target_;
  // Declared after server_, so it is destroyed first, while the server still exists.
  IntfPtr<IHttpClientObject> object_;
};

TEST_F(HttpObjectDownload, DownloadsWithWorkNotifications) {
  std::vector<THttpWorkStep> steps;
  uint32_t lastPosition = 0, lastTotal = 0;
  // The lambda writes to locals by reference and stays installed for the two Get calls below, so
  // the step and position checks come before them.
  object_->SetOnWork([&](IHttpClientObject* sender, THttpWorkStep step, uint32_t position, uint32_t total,
                         const std::string&) {
    EXPECT_EQ(sender, object_.get());
    steps.push_back(step);
    lastPosition = position;
    lastTotal = total;
  });
  ASSERT_TRUE(object_->DownloadFile(Url(), target_.string())) << object_->GetErrorText();
  EXPECT_TRUE(vltest::ReadFile(target_) == Bytes(1500000));
  // An ASSERT rather than an EXPECT: front, back and steps[1] must not be touched on a shorter
  // list.
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps.front(), hwsBegin);
  EXPECT_EQ(steps[1], hwsWorking);
  EXPECT_EQ(steps.back(), hwsEnd);
  // Each notification overwrites both values, so these are the numbers sent with the last one,
  // hwsEnd.
  EXPECT_EQ(lastPosition, 1500000u);
  EXPECT_EQ(lastTotal, 1500000u);
  EXPECT_TRUE(object_->Get(Url()));
  fakeupgrade::FileOptions gone;
  gone.status = 404;
  server_.AddFile("/p/gone.dat", "", gone);
  EXPECT_FALSE(object_->Get(Url("/p/gone.dat")));
  EXPECT_EQ(object_->GetErrorText(), "发送请求失败:[404]Not Found");
}

TEST_F(HttpObjectDownload, ErrorsReachTheWorkEvent) {
  fakeupgrade::FileOptions options;
  // One byte above 2097152000, the client's default limit. The body is a single byte, so the
  // failure can only come from the length announced in the headers.
  options.headLength = 2097152001;
  server_.AddFile("/p/big.dat", "x", options);
  std::vector<std::pair<THttpWorkStep, std::string>> seen;
  object_->SetOnWork([&](IHttpClientObject*, THttpWorkStep step, uint32_t, uint32_t, const std::string& message) {
    seen.emplace_back(step, message);
  });
  EXPECT_FALSE(object_->DownloadFile(Url("/p/big.dat"), target_.string()));
  EXPECT_EQ(object_->GetErrorText(), "超过下载文件大小限制！");
  EXPECT_EQ(object_->GetErrorCode(), 1);
  // The whole list is searched because the error need not be the last notification.
  bool reported = false;
  for (const auto& [step, message] : seen) reported |= step == hwsError && message == "超过下载文件大小限制！";
  EXPECT_TRUE(reported);
}

TEST_F(HttpObjectDownload, StopRules) {
  try {
    object_->Stop(true);
    FAIL() << "a stop outside a download was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "只能在THttpWorkNotify事件函数中，且AWorkStep为hwsWorking时才可以使用中断功能。");
  }
  // A stop from the working notification ends the download; with
  // "delete partial" the target path is deleted.
  vltest::WriteFile(target_, "old");
  object_->SetOnWork([&](IHttpClientObject* sender, THttpWorkStep step, uint32_t, uint32_t, const std::string&) {
    // The step test is needed: Stop throws outside hwsWorking, and hwsBegin arrives through the
    // same callback first.
    if (step == hwsWorking) sender->Stop(true);
  });
  EXPECT_FALSE(object_->DownloadFile(Url(), target_.string()));
  // The file holding "old" was there before the call, so its absence shows a deletion and not
  // merely that nothing was written.
  EXPECT_FALSE(fs::exists(target_));
  // The stop lasts: the next download stops at once and fetches no data.
  server_.ClearFileRequests();
  // With no callback left, nothing can ask for a stop again; the failure below comes from the
  // earlier one.
  object_->SetOnWork(nullptr);
  EXPECT_FALSE(object_->DownloadFile(Url(), target_.string()));
  EXPECT_TRUE(server_.FileRequests().empty());
  // Reset followed by Init ends the lasting stop; the download after them runs to its end.
  object_->Reset();
  ASSERT_TRUE(object_->Init("ProxyEnable=0;"));
  EXPECT_TRUE(object_->DownloadFile(Url(), target_.string())) << object_->GetErrorText();
}

TEST_F(HttpObjectDownload, ThroughTinyproxy) {
  if (!qptest::TinyProxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  // User and password in one string, parted by a blank; they must match ProxyUser and
  // ProxyPassword below.
  qptest::TinyProxy proxy("pu ps");
  // Replaces the ProxyEnable=0 settings from SetUp. Without ProxyMode the proxy is addressed as an
  // HTTP one.
  ASSERT_TRUE(object_->Init("ProxyEnable=1;ProxyServer=127.0.0.1;ProxyPort=" + std::to_string(proxy.port()) +
                            ";ProxyUser=pu;ProxyPassword=ps;"));
  ASSERT_TRUE(object_->DownloadFile(Url(), target_.string())) << object_->GetErrorText();
  EXPECT_TRUE(vltest::ReadFile(target_) == Bytes(1500000));
  // The proxy's credentials must not travel on to the download server as an Authorization header.
  for (const auto& r : server_.FileRequests()) EXPECT_EQ(r.authorization, "");
}

}  // namespace

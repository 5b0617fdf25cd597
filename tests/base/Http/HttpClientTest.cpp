#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "TestHeader.h"
#include "TestServers.h"
#include "base/Http/HttpClientImpl.h"
#include "support/TestSupport.h"

using namespace httptest;
using intf::IntfPtr;

namespace {

class HttpClient : public ::testing::Test {
 protected:
  // gtest builds the members before it calls SetUp, so the client already exists when the
  // variables go. That is early enough: ProxyChoice sets http_proxy on a finished client and
  // expects the next request to obey it. Clearing here keeps the machine's own proxy settings, or
  // those of a ProxyChoice that ended early, out of the other tests.
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                          "no_proxy", "NO_PROXY"}) {
      ::unsetenv(v);
    }
  }
  // The server records a request before it fills in the answer, so once a client call has
  // returned, its request is in the list. After redirects this is the final hop. If nothing
  // arrived, an empty SeenRequest comes back.
  SeenRequest Last() {
    const auto seen = server_.Seen();
    return seen.empty() ? SeenRequest{} : seen.back();
  }
  // Looks at every request so far, not just the last, so a credential sent on an earlier attempt
  // counts too.
  bool AnyAuthorization() {
    for (const auto& r : server_.Seen()) {
      if (!r.authorization.empty()) return true;
    }
    return false;
  }

  IntfPtr<intf::IHttpClient> client_ = vlhttp::NewHttpClient();
  TextServer server_;
};

TEST_F(HttpClient, DefaultsAndClone) {
  EXPECT_EQ(client_->GetAccessType(), intf::hatUseIEConfig);
  EXPECT_EQ(client_->GetTimeOut(), 60000u);
  EXPECT_EQ(client_->GetConnectTimeOut(), 5000u);
  EXPECT_EQ(client_->GetMaxDownloadSize(), 2097152000);
  EXPECT_EQ(client_->GetDownloadBufferSize(), 131072u);
  EXPECT_EQ(client_->GetDownloadRequestTimes(), 2u);
  EXPECT_FALSE(client_->GetResumeBrokenTransfer());
  EXPECT_EQ(U8(client_->GetAgent()), "base_http_tests");  // the module's file name
  int hookCalls = 0;
  client_->SetProxy(u"HTTP=10.0.0.1:8080");
  client_->SetAccessType(intf::hatUseProxy);
  client_->SetOnResumeBrokenTransfer([&](intf::IHttpClient*, WebStr&, WebStr&, void*&, const WebStr&,
                                         IntfPtr<intf::IHttpHeader>&, uint32_t&, uint32_t&, bool&, bool&) {
    ++hookCalls;
  });
  // The refused URL type gives the client a last error before it is cloned; otherwise the empty
  // error of the copy would prove nothing. The unique_ptr supplies an lvalue for the output
  // reference and lives until the statement ends.
  EXPECT_FALSE(client_->Get(u"ftp://127.0.0.1/x", nullptr, nullptr, *std::make_unique<WebStr>()));
  IntfPtr<intf::IHttpClient> copy = client_->Clone();
  EXPECT_EQ(U8(copy->GetProxy()), "HTTP=10.0.0.1:8080");
  EXPECT_EQ(copy->GetAccessType(), intf::hatUseProxy);
  EXPECT_TRUE(copy->GetLastError().empty());
  EXPECT_FALSE(client_->GetLastError().empty());
  ASSERT_TRUE(copy->GetOnResumeBrokenTransfer());
  // A change to the copy must not reach the client it came from.
  copy->SetProxy(u"other");
  EXPECT_EQ(U8(client_->GetProxy()), "HTTP=10.0.0.1:8080");
  client_->Clear();
  EXPECT_EQ(client_->GetAccessType(), intf::hatUseIEConfig);
  EXPECT_TRUE(client_->GetOnResumeBrokenTransfer());  // Clear keeps the hook and the last error
  EXPECT_FALSE(client_->GetLastError().empty());
}

TEST_F(HttpClient, TextBodiesHeadersAndErrors) {
  WebStr text = u"stale";
  IntfPtr<intf::IHttpHeader> res(new TestHeader());
  ASSERT_TRUE(client_->Get(W(server_.Url("/text")), nullptr, res.get(), text)) << U8(client_->GetLastError());
  EXPECT_EQ(U8(text), "中文 ok");
  // The length counts UTF-8 bytes, not characters: 3 + 3 for the two Chinese characters, 1 for the
  // space and 2 for "ok" make 9.
  EXPECT_EQ(U8(res->GetValue(u"Content-Length")), "9");
  // The value counts days from 1899-12-30, with the time as a fraction: 08:05 is 485 of 1440
  // minutes, or 0.3368. The tolerance of 1e-6 day is just under 0.09 seconds.
  EXPECT_NEAR(res->GetLastModified(), 45322.336805555555, 1e-6);  // 2024-01-31 08:05:00 UTC
  EXPECT_EQ(Last().userAgent.rfind("Mozilla/5.0 (compatible; MSIE 9.0;", 0), 0u);
  EXPECT_EQ(Last().contentType, "application/octet-stream");

  ASSERT_TRUE(client_->Get(W(server_.Url("/empty")), nullptr, nullptr, text));
  EXPECT_TRUE(text.empty());

  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {server_.Url("/missing"), "发送请求失败:[404]Not Found"},
      {server_.Url("/to-missing"), "发送请求失败:[404]Not Found"},
      {"", "URL地址为空！"},
      {"ftp://127.0.0.1/x", "URL类型不是HTTP/HTTPS！"},
      {"::not a url", "解析URL失败！"},
      {server_.Url("/a%4"), "[THttpClient._HttpRequest]Error decoding URL style (%XX) encoded string at position " +
                                std::to_string(server_.Url("/a%").size())},
      {server_.Url("/a%4g"),
       "[THttpClient._HttpRequest]Invalid URL encoded character (%4g) at position " + std::to_string(server_.Url("/a%").size())},
  };
  for (const Case& c : cases) {
    // Refilled for each case, so an empty text afterwards shows that the failing call itself
    // cleared it. For "/missing" it also shows that the body of the 404 answer is not handed out.
    text = u"stale";
    EXPECT_FALSE(client_->Get(W(c.url), nullptr, nullptr, text)) << c.url;
    EXPECT_EQ(U8(client_->GetLastError()), c.error) << c.url;
    EXPECT_TRUE(text.empty()) << c.url;
  }
  // FreePort has closed its socket again, so a connection to this port should be refused. Only the
  // start of the message is compared; the 7 equals libcurl's CURLE_COULDNT_CONNECT.
  const int port = FreePort();
  EXPECT_FALSE(client_->Get(W("http://127.0.0.1:" + std::to_string(port) + "/"), nullptr, nullptr, text));
  EXPECT_EQ(U8(client_->GetLastError()).rfind("发送请求失败:[7]", 0), 0u) << U8(client_->GetLastError());
}

TEST_F(HttpClient, FormDecodedUrlsRequestHeadersAndPosts) {
  WebStr text;
  // "%20" and "+" both become a space, "%%" becomes one percent sign, and the last three escapes
  // are the UTF-8 bytes of one character. The handler returns the path as the server understood
  // it, so the check covers decoding and sending together.
  ASSERT_TRUE(client_->Get(W(server_.Url("/echo/a%20b+c%%d%E4%B8%AD")), nullptr, nullptr, text));
  EXPECT_EQ(U8(text), "/echo/a b c%d中");
  IntfPtr<intf::IHttpHeader> req(new TestHeader());
  req->SetValue(u"X-Custom", u"v1");
  // A name made only of blanks must not make the request fail.
  req->SetValue(u"  ", u"ignored");
  ASSERT_TRUE(client_->Post(W(server_.Url("/post")), req.get(), nullptr, u"体=1", text));
  EXPECT_EQ(U8(text), "got:体=1");
  EXPECT_EQ(Last().custom, "v1");
  std::string bytes = "old";
  // The explicit length keeps the zero byte, which a plain C string would end at. The answer must
  // replace "old", not follow it.
  const std::string body("a\0b", 3);
  ASSERT_TRUE(client_->Post(W(server_.Url("/post")), nullptr, nullptr, &body, &bytes));
  EXPECT_EQ(bytes, "got:" + body);
  // A header line that would inject another is refused.
  req->SetValue(u"X-Bad", u"a\r\nX-Injected: 1");
  EXPECT_FALSE(client_->Get(W(server_.Url("/text")), req.get(), nullptr, text));
  EXPECT_EQ(U8(client_->GetLastError()), "组织请求头失败！");

  EXPECT_TRUE(client_->TestConnection(W(server_.Url("/text")), nullptr));
  // An answer from the server is not enough: a 404 counts as a failed connection test and sets the
  // last error as Get does.
  EXPECT_FALSE(client_->TestConnection(W(server_.Url("/missing")), nullptr));
  EXPECT_EQ(U8(client_->GetLastError()), "发送请求失败:[404]Not Found");
}

TEST_F(HttpClient, AtMostTenRedirects) {
  WebStr text;
  // "/hop/10" redirects to 9, then 8, down to 0, which is exactly ten redirects before "landed".
  // "/hop/11" needs one more and must fail.
  ASSERT_TRUE(client_->Get(W(server_.Url("/hop/10")), nullptr, nullptr, text)) << U8(client_->GetLastError());
  EXPECT_EQ(U8(text), "landed");
  EXPECT_FALSE(client_->Get(W(server_.Url("/hop/11")), nullptr, nullptr, text));
  EXPECT_EQ(U8(client_->GetLastError()).rfind("发送请求失败:[47]", 0), 0u) << U8(client_->GetLastError());
}

// Basic is never answered: the credentials of the URL never leave.
TEST_F(HttpClient, BasicOnlyChallengeFailsWithoutSendingCredentials) {
  WebStr text;
  const std::string url = server_.Url("/basic");
  const std::string withUser = "http://alice:secret@" + url.substr(std::string("http://").size());
  client_->SetProxyUser(u"proxyuser");
  client_->SetProxyPassword(u"proxysecret");
  EXPECT_FALSE(client_->Get(W(withUser), nullptr, nullptr, text));
  EXPECT_EQ(U8(client_->GetLastError()), "发送请求失败:[401]Unauthorized");
  // Without at least one recorded request, the check for missing credentials would pass trivially.
  EXPECT_GE(server_.Seen().size(), 1u);
  EXPECT_FALSE(AnyAuthorization());
}

TEST_F(HttpClient, ProxyChoice) {
  if (!TinyProxy::Available()) GTEST_SKIP() << "tinyproxy is not installed (tools/debian-packages.txt)";
  TinyProxy proxy;
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
  WebStr text;
  // Named proxy with its "HTTP=" prefix; proxy credentials reach neither the
  // proxy (it asks for none) nor the target that asks with 401.
  client_->SetAccessType(intf::hatUseProxy);
  client_->SetProxy(W("HTTP=" + proxyAddress));
  client_->SetProxyUser(u"puser");
  client_->SetProxyPassword(u"psecret");
  ASSERT_TRUE(client_->Get(W(server_.Url("/text")), nullptr, nullptr, text)) << U8(client_->GetLastError());
  // The proxy adds a Via header to what it forwards, so its name there proves the route; a direct
  // request leaves it empty.
  EXPECT_NE(Last().via.find("tinyproxy"), std::string::npos) << Last().via;
  EXPECT_FALSE(client_->Get(W(server_.Url("/basic")), nullptr, nullptr, text));
  // Confirms that the newest record belongs to this request, so that the Via check does not read
  // the one left by "/text".
  EXPECT_EQ(Last().path, "/basic");
  EXPECT_NE(Last().via.find("tinyproxy"), std::string::npos);
  EXPECT_FALSE(AnyAuthorization());
  // A host name without a dot bypasses it ("<local>").
  client_->SetProxy(u"HTTP=127.0.0.1:1");
  const std::string local = "http://localhost:" + server_.Url("/text").substr(server_.Url("").rfind(':') + 1);
  ASSERT_TRUE(client_->Get(W(local), nullptr, nullptr, text)) << U8(client_->GetLastError());
  EXPECT_EQ(Last().via, "");

  // Types 0 and 2 take the proxy environment, type 1 never.
  ::setenv("http_proxy", ("http://" + proxyAddress).c_str(), 1);
  // The named proxy still points at port 1, so reaching tinyproxy shows that these types ignore
  // it.
  for (auto type : {intf::hatUseIEConfig, intf::hatUseWinHttpConfig}) {
    client_->SetAccessType(type);
    ASSERT_TRUE(client_->Get(W(server_.Url("/text")), nullptr, nullptr, text)) << U8(client_->GetLastError());
    EXPECT_NE(Last().via.find("tinyproxy"), std::string::npos) << int(type);
  }
  // Tested while http_proxy is still set, or the empty Via would say nothing.
  client_->SetAccessType(intf::hatDirectToInternet);
  ASSERT_TRUE(client_->Get(W(server_.Url("/text")), nullptr, nullptr, text));
  EXPECT_EQ(Last().via, "");
  ::unsetenv("http_proxy");
}

TEST(HttpClientTls, SelfSignedServerIsRefused) {
  const auto [cert, key] = MakeSelfSignedCert(vltest::TempDir() / "tls");
  TlsServer server(cert, key);
  IntfPtr<intf::IHttpClient> client = vlhttp::NewHttpClient();
  client->SetAccessType(intf::hatDirectToInternet);
  // The refusal is checked, not a time-out: the handshake, which the connect
  // time-out covers, may take as long as a busy machine needs.
  const auto bound = static_cast<uint32_t>(std::chrono::milliseconds(vltest::kHangBound).count());
  client->SetConnectTimeOut(bound);
  client->SetTimeOut(bound);
  WebStr text;
  // The handler for "/x" would answer "secret", so both the error and the empty text matter.
  EXPECT_FALSE(client->Get(W(server.Url("/x")), nullptr, nullptr, text));
  EXPECT_EQ(U8(client->GetLastError()).rfind("发送请求失败:[60]", 0), 0u) << U8(client->GetLastError());
  EXPECT_TRUE(text.empty());
}

TEST(HttpClientText, SizeAndTimeForms) {
  const vltest::ScopedLocale comma = vltest::CommaLocale();  // sizes keep their point
  // Without a locale that writes decimal commas, the size checks would pass for the wrong reason.
  ASSERT_TRUE(comma.found());
  // The unit changes only above 1024: 1024 itself stays in bytes, while 1536 / 1024 gives
  // "1.50KB".
  const std::pair<int64_t, const char*> sizes[] = {
      {-1, "--"}, {0, "0.00B"}, {1024, "1024.00B"}, {1536, "1.50KB"}, {5LL << 30, "5.00GB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(U8(vlhttp::SizeText(n)), text) << n;
  // 3725000 ms is 3600000 + 120000 + 5000, hence 01:02:05. From whole days on, the rest is
  // dropped: three days and five seconds give just the days, with a trailing space.
  const std::pair<int64_t, const char*> times[] = {{-1, "--:--:--"},         {0, "00:00:00"},
                                                   {3725000, "01:02:05"},     {86400000LL * 3 + 5000, "3天 "},
                                                   {86400000LL * 1000, "大于999天..."}};
  for (const auto& [ms, text] : times) EXPECT_EQ(U8(vlhttp::TimeLeftText(ms)), text) << ms;
  const std::string name = U8(vlhttp::NewHttpClient()->CreateTempFileName(u".jpg"));
  EXPECT_EQ(name.rfind(vlhttp::TempFolder().string() + "{", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 5), "}.jpg");
  // 32 hex digits, 4 hyphens and 2 braces.
  EXPECT_EQ(vlhttp::NewGuidString().size(), 38u);
  EXPECT_NE(vlhttp::NewGuidString(), vlhttp::NewGuidString());
}

}  // namespace

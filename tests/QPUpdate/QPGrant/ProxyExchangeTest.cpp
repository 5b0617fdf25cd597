#include <gtest/gtest.h>

#include "../common/ProxyPeers.h"
#include "ExchangeFixture.h"
#include "FakeUpgradeServer.h"
#include "QPUpdate/QPGrant/MrtqxtService.h"
#include "support/TestSupport.h"

using namespace qpupdate;
using qptest::UpgradeExchange;

namespace {

// An empty user switches authentication off. The tests pass mode "0" for the HTTP proxy and "2"
// for SOCKS5.
TProxyRecord Proxy(const std::string& mode, int port, const std::string& user, const std::string& password) {
  TProxyRecord record;
  record.mode = mode;
  record.server = "127.0.0.1";
  record.port = std::to_string(port);
  record.needAuth = user.empty() ? "0" : "1";
  record.user = user;
  record.password = password;
  return record;
}

}  // namespace

// The exchange through tinyproxy with basic authentication; a wrong
// password is an error status from the proxy.
TEST_F(UpgradeExchange, ThroughHttpProxy) {
  if (!qptest::TinyProxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  qptest::TinyProxy proxy("alice s3cret");
  fakeupgrade::FakeUpgradeServer server;
  qptest::WriteNcc({{"127.0.0.1", server.Start()}});
  server.SetReply(fakeupgrade::HeadOnlyReply("0001", ""));
  TServiceRequest request = qptest::SampleRequest();
  request.ProxyInfo = Proxy("0", proxy.port(), "alice", "s3cret");
  std::unique_ptr<TServiceResult> result;
  ASSERT_EQ(DoExecuteMrtqxtService(request, result, "a=5002"), 0);
  EXPECT_EQ(result->Code, "0001");
  const fakeupgrade::ReceivedRequest received = server.Requests().back();
  // The server can also be reached directly, so a client that ignored the proxy would still get 0;
  // the Via header rules that out.
  EXPECT_NE(received.Header("Via").find("tinyproxy"), std::string::npos) << "came through the proxy";
  EXPECT_EQ(fakeupgrade::CheckRequest(received), "");

  request.ProxyInfo = Proxy("0", proxy.port(), "alice", "wrong");
  EXPECT_EQ(DoExecuteMrtqxtService(request, result, "a=5002"), 12);
  // Still 1 from the first exchange: the refused one never reached the server.
  EXPECT_EQ(server.Exchanges(), 1);
}

TEST_F(UpgradeExchange, ThroughSocks5Proxy) {
  qptest::Socks5Proxy proxy("carol", "pa55");
  fakeupgrade::FakeUpgradeServer server;
  qptest::WriteNcc({{"127.0.0.1", server.Start()}});
  server.SetReply(fakeupgrade::HeadOnlyReply("0001", ""));
  TServiceRequest request = qptest::SampleRequest();
  request.ProxyInfo = Proxy("2", proxy.port(), "carol", "pa55");
  std::unique_ptr<TServiceResult> result;
  ASSERT_EQ(DoExecuteMrtqxtService(request, result, ""), 0);
  // The proxy's own count proves the route here, as the test looks at no Via header.
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_EQ(server.Exchanges(), 1);
  EXPECT_EQ(fakeupgrade::CheckRequest(server.Requests().back()), "");
}

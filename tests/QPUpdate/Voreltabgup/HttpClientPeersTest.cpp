// The service's HTTP client through real proxies (tinyproxy with basic
// authentication, a SOCKS 5 relay) and over TLS with a test certificate.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FakeUpgradeServer.h"
#include "QPUpdate/common/ProxyPeers.h"
#include "QPUpdate/Voreltabgup/HttpClientImpl.h"
#include "QPUpdate/common/CommLog.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace voreltabgup;

namespace {

// i * 131 alone would repeat every 256 bytes; mixing in i >> 7 stretches that to 32768. Byte 0 is
// 0, while byte 256 is 2.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 7));
  return s;
}

// Downloads through tinyproxy: the proxy asks for its credentials, the
// server never sees them.
TEST(HttpClientPeers, HttpProxyWithBasicAuthentication) {
  if (!qptest::TinyProxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  fakeupgrade::FakeUpgradeServer server;
  const int port = server.Start();
  const std::string bytes = Bytes(400000);
  server.AddFile("/p/a.dat", bytes);
  qptest::TinyProxy proxy("puser psecret");
  IntfPtr<IHttpClient> client = NewHttpClient();
  // Resume makes the client send a HEAD before the GET, which is why two requests are expected
  // below.
  client->SetResume(true);
  // Access type 2 goes with the proxy string set on the next line.
  client->SetAccessType(2);
  client->SetProxy("HTTP=127.0.0.1:" + std::to_string(proxy.port()));
  const fs::path target = vltest::TempDir() / "proxied" / "a.dat";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/p/a.dat";

  // Without credentials the proxy refuses.
  EXPECT_EQ(client->Download(url, target.string(), nullptr, 0, nullptr), -1);
  // An empty list shows that the request was stopped at the proxy. It also means that the two
  // requests counted later belong to the second download alone.
  EXPECT_TRUE(server.FileRequests().empty());

  // The same client is used again, so credentials set after a refusal must take effect on its next
  // download.
  client->SetProxyUser("puser");
  client->SetProxyPassword("psecret");
  ASSERT_EQ(client->Download(url, target.string(), nullptr, 0, nullptr), 0) << client->GetLastError();
  EXPECT_TRUE(vltest::ReadFile(target) == bytes);
  ASSERT_EQ(server.FileRequests().size(), 2u);  // HEAD and GET
  for (const auto& r : server.FileRequests()) EXPECT_EQ(r.authorization, "");
}

TEST(HttpClientPeers, Socks5Proxy) {
  fakeupgrade::FakeUpgradeServer server;
  const int port = server.Start();
  server.AddFile("/p/a.dat", Bytes(300000));
  qptest::Socks5Proxy socks("", "");
  IntfPtr<IHttpClient> client = NewHttpClient();
  client->SetAccessType(2);
  client->SetProxy("SOCKS5=127.0.0.1:" + std::to_string(socks.port()));
  const fs::path target = vltest::TempDir() / "socks" / "a.dat";
  ASSERT_EQ(client->Download("http://127.0.0.1:" + std::to_string(port) + "/p/a.dat", target.string(), nullptr, 0,
                             nullptr),
            0)
      << client->GetLastError();
  EXPECT_TRUE(vltest::ReadFile(target) == Bytes(300000));
  // The server can also be reached directly, so matching bytes alone would not prove the route;
  // the relay's own count does.
  EXPECT_GE(socks.connections(), 1);
}

// Certificates are verified: a test certificate is refused until the
// upgrade library's CA file names it; an https address redirected to http
// is refused.
TEST(HttpClientPeers, TlsIsVerified) {
  const fs::path cert = vltest::TempDir() / "dl-cert.pem", key = vltest::TempDir() / "dl-key.pem";
  const platform::RunResult made = platform::RunAndWait(
      {"openssl",
       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
        "subjectAltName=IP:127.0.0.1"},
       {},
       {}},
      vltest::kHangBound);
  ASSERT_FALSE(made.error) << made.error.message();
  // The target of the redirect. It really serves the file, so a failed download there cannot be
  // blamed on a missing one.
  fakeupgrade::FakeUpgradeServer plain;
  const int plainPort = plain.Start();
  plain.AddFile("/p/a.dat", Bytes(1000));
  // Takes the certificate and key files, so it can be built only after openssl has written them.
  fakeupgrade::FakeUpgradeServer server(cert.string(), key.string());
  const int port = server.Start();
  server.AddFile("/p/a.dat", Bytes(200000));
  server.AddRedirect("/p/down.dat", "http://127.0.0.1:" + std::to_string(plainPort) + "/p/a.dat");
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/p/a.dat";
  const fs::path target = vltest::TempDir() / "tls" / "a.dat";
  IntfPtr<IHttpClient> client = NewHttpClient();
  client->SetAccessType(0);
  client->SetResume(true);

  const fs::path netauth = qpupdate::LibraryNetAuthIni();
  // A file left from an earlier run could already name a CA, so it goes before the refusal is
  // tested.
  fs::remove(netauth);
  EXPECT_EQ(client->Download(url, target.string(), nullptr, 0, nullptr), -1);
  // The connection fails at the certificate, before any file request is sent.
  EXPECT_TRUE(server.FileRequests().empty());

  // The client is not rebuilt after this, so the CA setting has to be picked up by a later
  // download of the same client.
  vltest::WriteFile(netauth, "[system]\r\ncafile=" + cert.string() + "\r\n");
  ASSERT_EQ(client->Download(url, target.string(), nullptr, 0, nullptr), 0) << client->GetLastError();
  EXPECT_TRUE(vltest::ReadFile(target) == Bytes(200000));

  // The CA file is still in place, so the https part is accepted and the failure comes from the
  // step down to http.
  EXPECT_EQ(client->Download("https://127.0.0.1:" + std::to_string(port) + "/p/down.dat",
                             (vltest::TempDir() / "tls" / "b.dat").string(), nullptr, 0, nullptr),
            -1);
  // The redirect is refused before it is followed: the plain server never gets a request.
  EXPECT_TRUE(plain.FileRequests().empty());
  // The path belongs to the library and not to this test, so the file must not stay for others to
  // read.
  fs::remove(netauth);
}

}  // namespace

/*
 * Runs one exchange over TLS with a local fake server whose certificate is made on the spot by the
 * openssl tool, which must therefore be installed. The same server and request are used twice:
 * first with no CA file named, then with the network settings naming the certificate itself as the
 * CA file.
 */
#include <gtest/gtest.h>

#include "ExchangeFixture.h"
#include "FakeUpgradeServer.h"
#include "QPUpdate/QPGrant/MrtqxtService.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;
using qptest::UpgradeExchange;

// An https server with a self-signed certificate is refused until its CA
// file is configured; the address keeps its scheme in the URL and in EXTEND.
TEST_F(UpgradeExchange, HttpsServerNeedsItsCaFile) {
  const fs::path cert = vltest::TempDir() / "cert.pem", key = vltest::TempDir() / "key.pem";
  const platform::RunResult made = platform::RunAndWait(
      {"openssl",
       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "2",
        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
       {},
       {}},
      vltest::kHangBound);
  ASSERT_FALSE(made.error) << made.error.message();
  ASSERT_TRUE(fs::exists(cert));
  fakeupgrade::FakeUpgradeServer server(cert.string(), key.string());
  qptest::WriteNcc({{"https://127.0.0.1", server.Start()}});
  server.SetReply(fakeupgrade::HeadOnlyReply("0001", ""));

  TServiceRequest request = qptest::SampleRequest();
  std::unique_ptr<TServiceResult> result;
  EXPECT_EQ(DoExecuteMrtqxtService(request, result, ""), 12);
  // The refusal comes before any request is sent, so the count of 1 further down belongs to the
  // second call alone.
  EXPECT_EQ(server.Exchanges(), 0);

  qptest::WriteNetAuth("cafile=" + cert.string() + "\r\n");
  ASSERT_EQ(DoExecuteMrtqxtService(request, result, ""), 0);
  ASSERT_EQ(server.Exchanges(), 1);
  EXPECT_EQ(result->Code, "0001");
  const fakeupgrade::ReceivedRequest received = server.Requests().back();
  EXPECT_EQ(fakeupgrade::CheckRequest(received), "");
  EXPECT_NE(platform::GbkToUtf8(received.document).find(";serverip=https://127.0.0.1</EXTEND>"), std::string::npos);
}

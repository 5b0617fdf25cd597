// Upgrade servers that answer too much or try to move an https exchange
// off https, on real servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

#include "ExchangeFixture.h"
#include "FakeUpgradeServer.h"
#include "QPUpdate/QPGrant/Communication.h"
#include "QPUpdate/QPGrant/MrtqxtService.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;
using qptest::UpgradeExchange;

namespace {

// A cpp-httplib server (plain or TLS) on its own thread.
class Peer {
 public:
  explicit Peer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {}
  ~Peer() { Stop(); }
  httplib::Server& Server() { return *server_; }
  int Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    vltest::WaitUntil([this] { return server_->is_running(); });
    return port_;
  }
  void Stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

struct Certificate {
  fs::path cert, key;
};

Certificate MakeCertificate() {
  Certificate made{vltest::TempDir() / "cert.pem", vltest::TempDir() / "key.pem"};
  const platform::RunResult run = platform::RunAndWait(
      {"openssl",
       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        made.key.string(), "-out", made.cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
        "subjectAltName=IP:127.0.0.1"},
       {},
       {}},
      vltest::kHangBound);
  EXPECT_FALSE(run.error) << run.error.message();
  EXPECT_TRUE(fs::exists(made.cert));
  return made;
}

}  // namespace

// An answer body beyond 16 MiB fails the exchange as a broken transfer,
// whether its length is announced or it streams without one; the server
// streams it and keeps nothing. The client stops reading at the cap.
TEST_F(UpgradeExchange, AnswerBeyondTheCapFailsTheTransfer) {
  struct Case {
    const char* name;
    bool announced;           // Content-Length given
    std::uint64_t size;       // bytes the server would send
  };
  const Case cases[] = {
      {"400 MB announced", true, 400ull << 20},
      {"400 MB streamed without a length", false, 400ull << 20},
      {"one byte over the cap, streamed", false, kMaxAnswerBytes + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> sent{0};
    Peer peer(std::make_unique<httplib::Server>());
    peer.Server().Post(".*", [&](const httplib::Request&, httplib::Response& response) {
      response.set_header("HAS_BODY", "1");
      response.set_header("CREATE_DATE", "2026-12-13 10:20:30");
      const auto chunk = std::make_shared<std::string>(64 * 1024, '<');
      if (c.announced) {
        response.set_content_provider(
            c.size, "text/xml", [chunk, &sent](size_t offset, size_t length, httplib::DataSink& sink) {
              const size_t n = std::min(length, chunk->size());
              if (!sink.write(chunk->data(), n)) return false;
              sent = offset + n;
              return true;
            });
      } else {
        response.set_chunked_content_provider("text/xml", [chunk, &sent, size = c.size](size_t offset,
                                                                                     httplib::DataSink& sink) {
          if (offset >= size) {
            sink.done();
            return true;
          }
          const size_t n = static_cast<size_t>(std::min<std::uint64_t>(chunk->size(), size - offset));
          if (!sink.write(chunk->data(), n)) return false;
          sent = offset + n;
          return true;
        });
      }
    });
    const int port = peer.Start();
    qptest::WriteNcc({{"127.0.0.1", port}}, 20000);

    TServiceRequest request = qptest::SampleRequest();
    std::unique_ptr<TServiceResult> result;
    EXPECT_EQ(DoExecuteMrtqxtService(request, result, ""), 12);
    EXPECT_EQ(result, nullptr);
    peer.Stop();
    // A long answer is cut off early (a byte over may already be in flight).
    if (c.size > 2 * kMaxAnswerBytes) {
      EXPECT_LT(sent.load(), c.size) << "the client read the whole answer";
    }
  }
}

// A server that sends its answer a byte at a time, never idle as long as
// the read time-out, under a length of 10 MB: the exchange ends as a broken
// transfer at the ceiling its read time-out gives, and the server sees the
// connection go.
TEST_F(UpgradeExchange, DrippingAnswerEndsAtTheCeiling) {
  fakeupgrade::FakeUpgradeServer server;
  const int port = server.Start();
  fakeupgrade::ReplyDocument document;
  document.code = "0001";
  fakeupgrade::Reply drip = fakeupgrade::BodyReply(document);
  drip.body.resize(10u << 20, ' ');  // blanks after the document
  drip.dripMs = 20;
  server.SetReply(drip);
  constexpr int kReadTimeoutMs = 250;
  qptest::WriteNcc({{"127.0.0.1", port}}, kReadTimeoutMs);

  auto exchange = std::async(std::launch::async, [] {
    TServiceRequest request = qptest::SampleRequest();
    std::unique_ptr<TServiceResult> result;
    return std::make_pair(DoExecuteMrtqxtService(request, result, ""), result == nullptr);
  });
  // The ceiling and the hang bound past it: the exchange would otherwise
  // last about 58 hours.
  const auto bound = std::chrono::milliseconds(TransferCeilingMs(kReadTimeoutMs)) + vltest::kHangBound;
  const bool ended = exchange.wait_for(bound) == std::future_status::ready;
  server.Stop();  // ends the drip of an exchange that is still under way
  ASSERT_TRUE(ended) << "the exchange was still under way";
  const auto [code, noResult] = exchange.get();
  EXPECT_EQ(code, 12) << "a broken transfer";
  EXPECT_TRUE(noResult);
  EXPECT_EQ(server.Exchanges(), 1);
}

// Redirects are followed, but an https exchange never goes to plain http:
// a 307 to http fails and nothing reaches the plain server, while a 307 to
// another https address is followed.
TEST_F(UpgradeExchange, HttpsExchangeIsNotRedirectedToHttp) {
  const Certificate certificate = MakeCertificate();
  qptest::WriteNetAuth("cafile=" + certificate.cert.string() + "\r\n");
  fakeupgrade::FakeUpgradeServer plain;
  const int plainPort = plain.Start();
  plain.SetReply(fakeupgrade::HeadOnlyReply("0001", ""));
  fakeupgrade::FakeUpgradeServer secure(certificate.cert.string(), certificate.key.string());
  const int securePort = secure.Start();
  secure.SetReply(fakeupgrade::HeadOnlyReply("0001", ""));

  struct Case {
    const char* name;
    std::string location;
    int code;
    int plainExchanges, secureExchanges;
  };
  const Case cases[] = {
      {"to http", "http://127.0.0.1:" + std::to_string(plainPort) + "/sqsj/service", 12, 0, 0},
      {"to https", "https://127.0.0.1:" + std::to_string(securePort) + "/sqsj/service", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer redirector(std::make_unique<httplib::SSLServer>(certificate.cert.c_str(), certificate.key.c_str()));
    redirector.Server().Post(".*", [&](const httplib::Request&, httplib::Response& response) {
      response.status = 307;
      response.set_header("Location", c.location);
    });
    qptest::WriteNcc({{"https://127.0.0.1", redirector.Start()}});
    const int plainBefore = plain.Exchanges(), secureBefore = secure.Exchanges();

    TServiceRequest request = qptest::SampleRequest();
    std::unique_ptr<TServiceResult> result;
    EXPECT_EQ(DoExecuteMrtqxtService(request, result, ""), c.code);
    EXPECT_EQ(plain.Exchanges() - plainBefore, c.plainExchanges);
    EXPECT_EQ(secure.Exchanges() - secureBefore, c.secureExchanges);
    if (c.code == 0) {
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->Code, "0001");
    }
  }
}

// The HTTP transport against a real server on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "FakeMessageServer.h"
#include "NetTestSupport.h"
#include "push/Core/HttpClient.h"
#include "support/TestSupport.h"

namespace {

using push::TDownloadResult;
using fakeserver::FakeMessageServer;
using fakeserver::ServedFile;

// Drives the HTTP client from the building of a request body to the bytes it hands back. The
// parameter tests call the body builder and the type-word lookup directly; the others start a
// local server, register or queue its answers, and pass its URLs to DoPost and DownloadFile. A
// failed POST surfaces as an exception, a failed download as drFault with an emptied stream.
// Handlers run on server threads, so the counters they share with a test body are atomic, and the
// hand-written servers get their handlers before Start.
TEST(HttpParams, FormIsPercentEncodedAndJsonEndsWithCrLf) {
  push::THttpParams params;
  params.Add("appId", "A");
  params.Add("offset", "3");
  EXPECT_EQ(push::BuildRequestBody(params), "appId=A&offset=3");
  // Values that would otherwise split or change the form.
  params.Add("receivers", R"(["a&b=c","d+e 100%"])");
  // A space becomes %20 and a literal plus %2B, so a decoder cannot mix them up; & and = inside
  // the value become %26 and %3D and no longer separate fields. The fields keep the order in which
  // they were added.
  EXPECT_EQ(push::BuildRequestBody(params),
            "appId=A&offset=3&receivers=%5B%22a%26b%3Dc%22%2C%22d%2Be%20100%25%22%5D");
  EXPECT_EQ(push::BuildRequestBody(push::THttpParams()), "");

  // Lookup without case; an empty value removes the line.
  params.SetItem("APPID", "B");
  EXPECT_EQ(params.GetItem("appid"), "B");
  params.SetItem("appId", "");
  // A missing name also reads as an empty string, so this check cannot tell a removed line from a
  // blank one; the line count below can.
  EXPECT_EQ(params.GetItem("appId"), "");
  // Three lines were added. Setting "APPID" changed the existing appId line instead of adding a
  // fourth, and the empty value then dropped it, which leaves offset and receivers.
  EXPECT_EQ(params.Lines().size(), 2u);

  // The set still holds two form lines here; once a JSON body is set they no longer show in the
  // output, and the JSON text is not percent-encoded.
  push::SetJsonBody(params, R"({"status":1})");
  EXPECT_EQ(push::BuildRequestBody(params), "{\"status\":1}\r\n");
}

TEST(HttpParams, ExpectedContentType) {
  const std::pair<const char*, const char*> cases[] = {
      {".jpg", "image"}, {".PNG", "image"}, {".bmp", "image"}, {".Gif", "image"}, {".doc", "doc"}, {".PDF", "pdf"}};
  // Picture extensions share one word, the others expect their own letters in lower case without
  // the dot, so ".PDF" gives "pdf". A download without an MD5 is checked against this word.
  for (const auto& [extension, word] : cases) EXPECT_EQ(push::ExpectedContentType(extension), word) << extension;
}

TEST(HttpClient, PostSendsTheFormAndHeadersAndReadsTheAnswer) {
  FakeMessageServer server;
  server.Start();
  server.QueueFetch({200, R"({"success":true,"data":[],"text":"中文"})"});
  push::THttpClient client;
  client.HttpHeader().Add("Content-Type", "application/x-www-form-urlencoded");
  client.HttpHeader().Add("Accept-Charset", "UTF-8");
  client.HttpHeader().Add("token", "tok-1234567890");
  client.HttpParams().Add("appId", "app1");
  client.HttpParams().Add("offset", "0");
  // The value holds both form separators, so an unescaped body would reach the server as extra
  // fields.
  client.HttpParams().Add("area", "a&b=c");
  std::string answer;
  client.DoPost(server.BaseUrl() + "v1/relative/message", answer);
  EXPECT_EQ(answer, R"({"success":true,"data":[],"text":"中文"})");
  // The streamed front() is evaluated only when the expectation fails, so an empty list is not
  // asked for its first element.
  EXPECT_TRUE(server.Violations().empty()) << server.Violations().front();
  const auto requests = server.Requests();
  // ASSERT rather than EXPECT, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Param("area"), "a&b=c");
  // The decoded parameter and the raw body are both checked: the first shows that the server
  // recovers the value, the second that it travelled encoded.
  EXPECT_EQ(requests[0].body, "appId=app1&offset=0&area=a%26b%3Dc");
}

TEST(HttpClient, PostFailures) {
  FakeMessageServer server;
  server.Start();
  // Queued answers are used up in order: the first POST gets this status 500, the second the
  // delayed answer.
  server.QueueFetch({500, "oops", "text/plain"});
  // The 2500 ms delay lies well above the 1000 ms limit set before the second POST, so a slow
  // machine does not change the outcome.
  server.QueueFetch({200, R"({"success":true})", "application/json", std::chrono::milliseconds(2500)});
  push::THttpClient client;
  client.HttpHeader().Add("token", "tok-1234567890");
  client.HttpHeader().Add("Content-Type", "application/x-www-form-urlencoded");
  client.HttpHeader().Add("Accept-Charset", "UTF-8");
  client.HttpParams().Add("appId", "app1");
  client.HttpParams().Add("offset", "0");
  client.HttpParams().Add("area", "");
  std::string answer;
  const std::string url = server.BaseUrl() + "v1/relative/message";
  try {
    client.DoPost(url, answer);
    // Reached only when DoPost returns normally; without it a missing exception would pass
    // unnoticed.
    ADD_FAILURE() << "status 500 accepted";
  } catch (const push::EHttpError& e) {
    EXPECT_STREQ(e.what(), "连接服务器失败!错误信息：500");
  }
  // Set after the first POST, so the status error is checked under the default limit and the
  // time-out under a short one.
  client.SetTimeout(1000);
  try {
    client.DoPost(url, answer);
    ADD_FAILURE() << "no time-out";
  } catch (const push::EHttpError& e) {
    EXPECT_STREQ(e.what(), "连接超时!");
  }
  // A header value cannot carry further header lines.
  client.HttpHeader().SetItem("token", "x\r\nX-Evil: 1");
  EXPECT_THROW(client.DoPost(url, answer), push::EHttpError);
  // Nobody listening.
  push::THttpClient other;
  // A fresh client is needed: the first one still holds the token with the line breaks and could
  // fail for that reason instead of the refused connection.
  EXPECT_THROW(other.DoPost("http://127.0.0.1:1/v1/relative/message", answer), push::EHttpError);
}

TEST(HttpClient, DownloadChecks) {
  FakeMessageServer server;
  server.Start();
  const std::string pdf = "%PDF-1.4 some bytes\x00\x01\x02 end";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
  server.ServeFile("a.pdf", {pdf, "application/pdf"});
  // The third field makes the server send the body chunked, so the client learns no length in
  // advance.
  server.ServeFile("chunked.pdf", {pdf, "application/pdf", true});
  server.ServeFile("a.doc", {"doc bytes", "application/msword"});
  server.ServeFile("b.png", {png, "image/png"});
  server.ServeFile("c.PNG", {png, "image/png"});
  const std::string pdfMd5 = fakeserver::OpenSslMd5Lower(pdf);
  std::string upperMd5 = pdfMd5;
  // The cast to unsigned char comes first because toupper is undefined for negative char values.
  for (char& c : upperMd5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // An empty md5 selects the check by length and type word; a given one replaces that check, as
  // the two chunked.pdf rows show: same file, drFault without the MD5, drSuccess with it.
  struct Case {
    const char* path;
    std::string md5;
    const char* extension;
    TDownloadResult expected;
  };
  const Case cases[] = {
      {"a.pdf", pdfMd5, ".pdf", TDownloadResult::drSuccess},
      {"a.pdf", upperMd5, ".pdf", TDownloadResult::drFault},      // case-sensitive compare
      {"a.pdf", "", ".pdf", TDownloadResult::drSuccess},          // length and type word
      {"chunked.pdf", "", ".pdf", TDownloadResult::drFault},      // no Content-Length
      {"chunked.pdf", pdfMd5, ".pdf", TDownloadResult::drSuccess},  // the MD5 alone decides
      {"a.doc", "", ".doc", TDownloadResult::drFault},            // "doc" not in application/msword
      {"b.png", "", ".png", TDownloadResult::drSuccess},
      {"c.PNG", "", ".PNG", TDownloadResult::drSuccess},
      {"missing.pdf", "", ".pdf", TDownloadResult::drFault},      // 404
  };
  push::THttpClient client;
  for (const auto& c : cases) {
    // The stream starts non-empty so that both outcomes prove something: success must replace the
    // old text rather than append to it, and a fault must clear it.
    std::string stream = "left over";
    const auto result = client.DownloadFile(server.FileHost() + c.path, stream, c.md5, c.extension);
    EXPECT_EQ(result, c.expected) << c.path << " " << c.md5;
    // Two bodies are enough to choose from, since the rows for a.doc and missing.pdf end in
    // drFault and do not reach this comparison.
    if (result == TDownloadResult::drSuccess)
      EXPECT_EQ(stream, std::string(c.path).find("pdf") != std::string::npos ? pdf : png) << c.path;
    else
      EXPECT_TRUE(stream.empty()) << c.path;
  }
  // The request carries the fixed headers.
  const auto gets = server.RequestsTo("/files/");
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets[0].Header("Accept-Language"), "zh-cn");
}

// A bare server on 127.0.0.1 whose handlers a test writes itself (slow
// bodies, redirects), plain or with TLS.
class TBareServer {
 public:
  // Without a certificate the server speaks plain HTTP, with one TLS. The port is bound here but
  // listening waits for Start, so Url is usable and handlers can be registered before any request
  // is answered.
  explicit TBareServer(const push_test::CertFiles* cert = nullptr)
      : FServer(cert ? std::make_unique<httplib::SSLServer>(cert->cert.c_str(), cert->key.c_str())
                     : std::make_unique<httplib::Server>()),
        FScheme(cert ? "https" : "http") {
    FPort = FServer->bind_to_any_port("127.0.0.1");
  }
  // The order matters: the flag first, so that a slow body gives up at its next 20 ms step instead
  // of holding up the shutdown, then the listener, then the join. Destroying a joinable thread
  // would end the program; a server that was never started has nothing to join.
  ~TBareServer() {
    stopping = true;
    FServer->stop();
    if (FThread.joinable()) FThread.join();
  }
  httplib::Server& operator*() { return *FServer; }
  httplib::Server* operator->() { return FServer.get(); }
  void Start() {
    // listen_after_bind blocks until the server stops, hence the thread. Start returns once the
    // loop runs, so the test's requests and a later stop() meet a running server.
    FThread = std::thread([this] { FServer->listen_after_bind(); });
    while (!FServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string Url(const std::string& path) const {
    return FScheme + "://127.0.0.1:" + std::to_string(FPort) + path;
  }
  // Written by the destructor and read by ServeSlowly on server threads, hence atomic.
  std::atomic<bool> stopping{false};
  // Counts nothing by itself; a handler that wants its calls counted increments it.
  std::atomic<int> hits{0};

 private:
  std::unique_ptr<httplib::Server> FServer;
  std::string FScheme;
  int FPort = 0;
  std::thread FThread;
};

// Sends `body` in pieces of `piece` bytes with `pause` between them; with
// `stallAfter` the body stops after that many bytes for `stall`.
void ServeSlowly(TBareServer& server, httplib::Response& response, std::string body, size_t piece,
                 std::chrono::milliseconds pause, const char* type, bool announceLength = true) {
  // The library calls the provider after the handler has returned, so the body must outlive this
  // function; the copies of the lambda share one buffer.
  auto shared = std::make_shared<std::string>(std::move(body));
  auto provider = [&server, shared, piece, pause](size_t offset, httplib::DataSink& sink) {
    if (offset > 0) {
      // No pause precedes the first piece. The wait runs in 20 ms steps to notice a shutdown
      // early, which rounds it up: 150 ms takes 8 steps, at least 160 ms.
      for (auto waited = std::chrono::milliseconds(0); waited < pause && !server.stopping;
           waited += std::chrono::milliseconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Returning false makes the library abandon the answer.
    if (server.stopping) return false;
    // The last piece may be shorter: 1001 bytes in pieces of 100 end with a single byte.
    const size_t n = std::min(piece, shared->size() - offset);
    sink.write(shared->data() + offset, n);
    // An answer of announced length ends at its last byte, and its sink may have no done function;
    // a chunked one needs the call to send its closing chunk.
    if (offset + n == shared->size() && sink.done) sink.done();  // chunked answers only
    return true;
  };
  // With a length the answer carries Content-Length; without one it is chunked, and the client
  // cannot know the size before the end.
  if (announceLength) {
    response.set_content_provider(shared->size(), type,
                                  [provider](size_t offset, size_t, httplib::DataSink& sink) {
                                    return provider(offset, sink);
                                  });
  } else {
    response.set_chunked_content_provider(type, provider);
  }
}

// The time-out bounds connecting and stalls, not a body that keeps coming.
TEST(HttpClient, ASlowButSteadyBodyArrivesAStalledOneIsCut) {
  using namespace std::chrono_literals;
  TBareServer server;
  std::string file(1200, 'x');
  // A repeating alphabet makes a lost or swapped piece visible: 100 is no multiple of 26, so the
  // first piece starts with 'a' and the second with 'w'.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  // 12 pieces, 150 ms apart: 1.65 s for the whole, over the 1 s limit.
  server->Get("/steady.pdf", [&](const httplib::Request&, httplib::Response& response) {
    ServeSlowly(server, response, file, 100, 150ms, "application/pdf");
  });
  // The text is 1025 bytes, so it goes out in 11 pieces with 10 pauses, again longer in total than
  // the limit.
  const std::string json = R"({"success":true,"pad":")" + std::string(1000, 'p') + "\"}";
  server->Post("/steady", [&](const httplib::Request&, httplib::Response& response) {
    ServeSlowly(server, response, json, 100, 150ms, "application/json", false);
  });
  // One piece, then nothing for 3 s.
  server->Get("/stalled.pdf", [&](const httplib::Request&, httplib::Response& response) {
    ServeSlowly(server, response, file, 600, 3000ms, "application/pdf");
  });
  server.Start();

  push::THttpClient client;
  client.SetTimeout(1000);
  std::string stream;
  // Every gap between pieces stays far below 1000 ms although the sum exceeds it, so success shows
  // that the limit is not applied to the whole transfer.
  EXPECT_EQ(client.DownloadFile(server.Url("/steady.pdf"), stream, "", ".pdf"), TDownloadResult::drSuccess);
  EXPECT_EQ(stream, file);
  std::string answer;
  EXPECT_NO_THROW(client.DoPost(server.Url("/steady"), answer));
  EXPECT_EQ(answer, json);
  EXPECT_EQ(client.DownloadFile(server.Url("/stalled.pdf"), stream, "", ".pdf"), TDownloadResult::drFault);
  // Before this call the stream held the complete steady file, and half of the new one may have
  // arrived; neither may remain.
  EXPECT_TRUE(stream.empty());
}

// Bodies are held in memory: an answer above 16 MiB (or the bound set) and
// a download above the set bound are refused, announced or not.
TEST(HttpClient, OversizedBodiesAreRefused) {
  TBareServer server;
  const size_t limit = push::THttpClient::kDefaultMaxAnswerBytes;
  server->Post("/exact", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(limit, 'a'), "application/json");
  });
  server->Post("/over", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(limit + 1, 'a'), "application/json");
  });
  server->Post("/over-chunked", [&](const httplib::Request&, httplib::Response& response) {
    // Pieces of 1 MiB fill the default bound exactly after 16 of them, so the single byte that
    // follows is what crosses it.
    ServeSlowly(server, response, std::string(limit + 1, 'a'), 1 << 20, std::chrono::milliseconds(0),
                "application/json", false);
  });
  server->Get(R"(/file(\d+)\.bin)", [&](const httplib::Request& request, httplib::Response& response) {
    // The number in the path sets the size, so "/file1001.bin" returns 1001 bytes.
    response.set_content(std::string(std::stoul(request.matches[1]), 'f'), "application/octet-stream");
  });
  server->Get("/chunked.bin", [&](const httplib::Request&, httplib::Response& response) {
    ServeSlowly(server, response, std::string(1001, 'c'), 100, std::chrono::milliseconds(0),
                "application/octet-stream", false);
  });
  server.Start();

  push::THttpClient client;
  std::string answer;
  // The bound is inclusive: a body of exactly the limit passes, one byte more does not.
  EXPECT_NO_THROW(client.DoPost(server.Url("/exact"), answer));
  EXPECT_EQ(answer.size(), limit);
  EXPECT_THROW(client.DoPost(server.Url("/over"), answer), push::EAnswerTooLarge);
  EXPECT_THROW(client.DoPost(server.Url("/over-chunked"), answer), push::EAnswerTooLarge);
  client.SetMaxAnswerSize(limit - 1);
  try {
    client.DoPost(server.Url("/exact"), answer);
    ADD_FAILURE() << "an answer above the set bound was taken";
  } catch (const push::EAnswerTooLarge& e) {
    // The exception carries the bound in force, not the size of the answer.
    EXPECT_EQ(e.Bound(), limit - 1);
    EXPECT_EQ(std::string(e.what()), "answer larger than " + std::to_string(limit - 1) + " bytes");
  }
  client.SetMaxAnswerSize(limit + 1);
  // The same address was refused above; raising the bound by one byte is the only change that lets
  // it through.
  EXPECT_NO_THROW(client.DoPost(server.Url("/over"), answer));
  EXPECT_EQ(answer.size(), limit + 1);

  client.SetMaxDownloadSize(1000);
  std::string stream;
  // The matching MD5 takes the type word out of the decision, so in these three downloads the size
  // is what separates success from fault.
  EXPECT_EQ(client.DownloadFile(server.Url("/file1000.bin"), stream, fakeserver::OpenSslMd5Lower(std::string(1000, 'f')),
                                ".bin"),
            TDownloadResult::drSuccess);
  EXPECT_EQ(client.DownloadFile(server.Url("/file1001.bin"), stream, fakeserver::OpenSslMd5Lower(std::string(1001, 'f')),
                                ".bin"),
            TDownloadResult::drFault);
  EXPECT_TRUE(stream.empty());
  // No length is announced here, so the excess shows only while the body is arriving.
  EXPECT_EQ(client.DownloadFile(server.Url("/chunked.bin"), stream, fakeserver::OpenSslMd5Lower(std::string(1001, 'c')),
                                ".bin"),
            TDownloadResult::drFault);
}

// The message POST follows redirects like the downloads: a few hops, on the
// same scheme or up to https, never down from https to http.
TEST(HttpClient, RedirectsKeepOrUpgradeTheScheme) {
  const auto cert = push_test::MakeSelfSignedCert(vltest::TempDir() / "tls");
  TBareServer plain;
  TBareServer secure(&cert);
  plain->Post("/moved", [&](const httplib::Request&, httplib::Response& response) {
    // Status 307 obliges the client to repeat the method and the body, which the echoed parameters
    // confirm below.
    response.set_redirect("/v1/relative/message", 307);
  });
  plain->Post("/v1/relative/message", [&](const httplib::Request& request, httplib::Response& response) {
    // Counted in the final handlers and not in the redirecting ones, so hits tells how often a
    // request really ended on the plain server.
    ++plain.hits;
    response.set_content("plain answer to " + request.body, "application/json");
  });
  plain->Post("/up", [&](const httplib::Request&, httplib::Response& response) {
    // An absolute address is needed because the scheme and the port change.
    response.set_redirect(secure.Url("/v1/relative/message"), 307);
  });
  plain->Get("/up.bin", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(secure.Url("/file.bin"), 302);
  });
  plain->Get("/file.bin", [&](const httplib::Request&, httplib::Response& response) {
    ++plain.hits;
    response.set_content("plain file", "application/octet-stream");
  });
  plain->Post("/loop", [&](const httplib::Request&, httplib::Response& response) {
    // Points back to itself, so nothing but the client's own limit on hops ends it.
    response.set_redirect("/loop", 307);
  });
  secure->Post("/v1/relative/message", [&](const httplib::Request& request, httplib::Response& response) {
    response.set_content("secure answer to " + request.body, "application/json");
  });
  secure->Get("/file.bin", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content("secure file", "application/octet-stream");
  });
  secure->Post("/down", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(plain.Url("/v1/relative/message"), 307);
  });
  secure->Get("/down.bin", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(plain.Url("/file.bin"), 302);
  });
  plain.Start();
  secure.Start();

  push::THttpClient client;
  // The downward cases need the CA as well: without it the TLS handshake would fail first, and
  // they would pass without the redirect having been tried.
  client.SetCAFile(cert.cert);
  client.HttpParams().Add("offset", "7");
  std::string answer;
  client.DoPost(plain.Url("/moved"), answer);
  EXPECT_EQ(answer, "plain answer to offset=7");
  client.DoPost(plain.Url("/up"), answer);
  EXPECT_EQ(answer, "secure answer to offset=7");
  std::string stream;
  const std::string md5 = fakeserver::OpenSslMd5Lower("secure file");
  EXPECT_EQ(client.DownloadFile(plain.Url("/up.bin"), stream, md5, ".bin"), TDownloadResult::drSuccess);
  EXPECT_EQ(stream, "secure file");
  EXPECT_THROW(client.DoPost(plain.Url("/loop"), answer), push::EHttpError);

  // The count is not zero at this point, since "/moved" already ended on the plain server; the
  // later check therefore compares with this snapshot.
  const int plainHits = plain.hits;
  EXPECT_THROW(client.DoPost(secure.Url("/down"), answer), push::EHttpError);
  EXPECT_EQ(client.DownloadFile(secure.Url("/down.bin"), stream, "", ".bin"), TDownloadResult::drFault);
  // An exception or drFault could have other causes; the unchanged count shows that neither
  // request arrived at its plain target.
  EXPECT_EQ(plain.hits, plainHits) << "a request left https for plain http";
}

// The consumer's credentials travel in the request's own headers: a
// redirect is followed with them only on the same host, never to another
// (here the same server under the name "localhost").
TEST(HttpClient, CredentialsFollowRedirectsOnlyOnTheSameHost) {
  const auto cert = push_test::MakeSelfSignedCert(vltest::TempDir() / "tls");
  TBareServer plain;
  TBareServer secure(&cert);
  std::atomic<int> tokensElsewhere{0};
  // Holds the token of the last request that reached the message handler. Both servers run that
  // handler on their own threads, so its writes take the mutex.
  std::string seenToken;
  std::mutex seen;
  plain->Post("/same", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/v1/relative/message", 307);
  });
  plain->Post("/up", [&](const httplib::Request&, httplib::Response& response) {
    // Like 307, status 308 keeps the POST and its body.
    response.set_redirect(secure.Url("/v1/relative/message"), 308);
  });
  plain->Post("/other", [&](const httplib::Request&, httplib::Response& response) {
    const std::string other = plain.Url("/elsewhere");
    // The last colon in the URL is the one before the port, so the cut yields something like
    // ":40123/elsewhere", and only the host name differs.
    response.set_redirect(std::string("http://localhost") + other.substr(other.rfind(':')), 307);
  });
  plain->Post("/see-other", [&](const httplib::Request&, httplib::Response& response) {
    // Status 303 turns the POST into a GET, which is why "/answer" is registered with Get.
    response.set_redirect("/answer", 303);
  });
  plain->Get("/answer", [&](const httplib::Request& request, httplib::Response& response) {
    response.set_content("GET with token " + request.get_header_value("token"), "text/plain");
  });
  plain->Post("/loop", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/loop", 307);
  });
  plain->Post("/elsewhere", [&](const httplib::Request& request, httplib::Response& response) {
    // Counts arrivals with the token, not arrivals as such.
    if (request.has_header("token")) ++tokensElsewhere;
    response.set_content("reached", "text/plain");
  });
  auto answerWithToken = [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(seen);
    seenToken = request.get_header_value("token");
    response.set_content("answer to " + request.body, "application/json");
  };
  plain->Post("/v1/relative/message", answerWithToken);
  secure->Post("/v1/relative/message", answerWithToken);
  plain.Start();
  secure.Start();

  push::THttpClient client;
  client.SetCAFile(cert.cert);
  client.HttpHeader().Add("token", "tok-secret");
  client.HttpParams().Add("offset", "7");
  std::string answer;
  client.DoPost(plain.Url("/same"), answer);
  EXPECT_EQ(answer, "answer to offset=7");
  EXPECT_EQ(seenToken, "tok-secret");
  // Cleared so that the next check cannot pass on the token left by the previous request.
  seenToken.clear();
  // Scheme and port both change here while the host stays the same, and the token must still
  // arrive: the host name decides.
  client.DoPost(plain.Url("/up"), answer);
  EXPECT_EQ(answer, "answer to offset=7");
  EXPECT_EQ(seenToken, "tok-secret");
  client.DoPost(plain.Url("/see-other"), answer);
  EXPECT_EQ(answer, "GET with token tok-secret");
  EXPECT_THROW(client.DoPost(plain.Url("/loop"), answer), push::EHttpError);
  // The client throws instead of following without the token; had it done the latter, the call
  // would have returned "reached".
  EXPECT_THROW(client.DoPost(plain.Url("/other"), answer), push::EHttpError);
  EXPECT_EQ(tokensElsewhere, 0) << "the token reached another host";
}

TEST(HttpClient, OnlyWebAddressesAreFetched) {
  const auto secret = vltest::TempDir() / "secret.txt";
  // The file really exists, so the refusal cannot be put down to a missing file.
  vltest::WriteFile(secret, "private");
  push::THttpClient client;
  std::string stream;
  EXPECT_EQ(client.DownloadFile("file://" + secret.string(), stream, "", ".txt"), TDownloadResult::drFault);
  EXPECT_TRUE(stream.empty());
  EXPECT_EQ(client.DownloadFile("ftp://127.0.0.1/x.txt", stream, "", ".txt"), TDownloadResult::drFault);
}

TEST(HttpClient, SelfSignedServerIsRefusedUnlessItsCaIsConfigured) {
  const auto cert = push_test::MakeSelfSignedCert(vltest::TempDir() / "tls");
  FakeMessageServer server(fakeserver::ServerConsumer{}, cert.cert, cert.key);
  server.Start();
  server.ServeFile("a.pdf", {"tls bytes", "application/pdf"});
  // A starts-with test. On a plain server the refusals below would prove nothing about
  // certificates, so the test stops here if TLS is not in use.
  ASSERT_EQ(server.BaseUrl().rfind("https://", 0), 0u);
  const std::string url = server.BaseUrl() + "v1/relative/message";

  push::THttpClient client;
  // Refusals and a download are checked, not the time-out: the handshakes
  // may take as long as a busy machine needs.
  client.SetTimeout(static_cast<int>(std::chrono::milliseconds(vltest::kHangBound).count()));
  client.HttpHeader().Add("token", "tok-1234567890");
  std::string answer;
  EXPECT_THROW(client.DoPost(url, answer), push::EHttpError);
  std::string stream;
  EXPECT_EQ(client.DownloadFile(server.FileHost() + "a.pdf", stream, "", ".pdf"), TDownloadResult::drFault);
  // The certificate is checked during the handshake, before any header is sent, so the server must
  // not have seen a single request.
  EXPECT_TRUE(server.Requests().empty()) << "the token reached an unverified server";

  // The same client is used again: a CA set after failed attempts takes effect on the next
  // request.
  client.SetCAFile(cert.cert);
  EXPECT_EQ(client.DownloadFile(server.FileHost() + "a.pdf", stream, "", ".pdf"), TDownloadResult::drSuccess);
  EXPECT_EQ(stream, "tls bytes");
}

}  // namespace

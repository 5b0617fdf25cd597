// A stand-in for the REST message server on 127.0.0.1, for every test of
// the push service and its client library and for the main road. Plain
// HTTP, or HTTPS with a certificate and key.
//
//   POST /v1/relative/message, /v1/anonymous/relative/message
//        the fetch: the next queued answer (QueueFetch/QueueBatch); without
//        one {"success":true,"data":[every added message with msgId > offset]}
//   POST /v1/message/<id>/feedback, /v1/anonymous/message/<id>/feedback
//        the receipt: the next queued answer, else the feedback answer
//        ({"success":true} unless set otherwise)
//   GET  /files/<path>   the files given with ServeFile
//   GET  /stats          {"fetches":n,"feedbacks":m}
//
// Every request is checked and recorded. Shape, always: the fetch is a form
// (Content-Type application/x-www-form-urlencoded, Accept-Charset UTF-8,
// offset and area, receiverType only with receivers), the receipt JSON
// ending in CR LF; Accept-Language zh-cn and the client's User-Agent; login
// paths carry the header `token` and no guest headers, guest paths a
// numeric `timestamp`, `appId` and `Appkey` headers and no token.
// Identity, for each consumer the server knows (AddConsumer; the
// constructor's): the login token and form appId, the guest Appkey that must
// equal SHA-1(appId + appSecret + timestamp) in upper-case hex (recomputed
// with OpenSSL) and its MAC. A request that fails is answered 400 and its
// reason kept in Violations().
//
// Counters, queues and settings may be used from any thread while it runs.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace fakeserver {

using Json = nlohmann::json;

// A message as the server sends it, with text content.
Json DemoMessage(long long msgId, const std::string& text);

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering (time-outs)
};

struct ServedFile {
  std::string body;
  std::string contentType = "application/octet-stream";
  bool chunked = false;  // no Content-Length
  int failuresLeft = 0;  // answer 500 this many times first
  std::chrono::milliseconds delay{0};  // wait before each answer (not chunked: a slow host)
};

struct Recorded {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // as received
  std::multimap<std::string, std::string> params;   // decoded form fields
  std::string body;
  std::chrono::steady_clock::time_point when;

  std::string Header(const std::string& name) const;  // name without regard to case
  bool HasHeader(const std::string& name) const;
  std::string Param(const std::string& name) const;
  bool HasParam(const std::string& name) const;
};

// A consumer whose identity the server checks.
struct ServerConsumer {
  std::string appId = "app1";
  std::string token = "tok-1234567890";
  std::string appSecret = "s3cr3t-value";
  std::string mac = "00-11-22-33-44-55";
};

// SHA-1 upper-case hex and MD5 lower-case hex by OpenSSL, independent of the
// code under test.
std::string OpenSslSha1Upper(const std::string& text);
std::string OpenSslMd5Lower(const std::string& text);

class FakeMessageServer {
 public:
  // Checks the identity of `consumer` (none: shape checks only). With
  // `certFile`/`keyFile` HTTPS. Serving starts with Start.
  explicit FakeMessageServer(std::optional<ServerConsumer> consumer = ServerConsumer{},
                             const std::string& certFile = {}, const std::string& keyFile = {});
  ~FakeMessageServer();  // Stop
  FakeMessageServer(const FakeMessageServer&) = delete;
  FakeMessageServer& operator=(const FakeMessageServer&) = delete;

  // Starts serving on `port` (0: any free port) on a thread of its own;
  // returns the port. Throws a toolargs::StartError naming the port when
  // another socket listens there (the port is never shared).
  int Start(int port = 0);
  void Stop();
  int Port() const { return FPort; }
  std::string BaseUrl() const;  // "http(s)://127.0.0.1:<port>/"
  std::string FileHost() const { return BaseUrl() + "files/"; }

  void AddConsumer(const ServerConsumer& consumer);

  // Messages served by offset when no fetch answer is queued.
  void AddMessage(Json message);
  // Answers of the fetch paths, in order, before the messages.
  void QueueFetch(Reply reply);
  // A success answer with these items.
  void QueueBatch(const std::string& dataArrayJson);
  void QueueFeedback(Reply reply);
  // Every later receipt without a queued answer gets this one.
  void SetFeedbackAnswer(Json answer);
  // Each fetch waits this long before answering (a slow server).
  void SetFetchDelay(std::chrono::milliseconds delay) { FFetchDelayMs = delay.count(); }
  // Answers only the first `count` fetches (counted as Fetches() counts
  // them); a later one is held, unanswered, until a later call lets it
  // through or the server stops. std::nullopt: every fetch is answered.
  // A test stages "a fetch is under way" with it, for as long as it needs.
  void AnswerFetchesUpTo(std::optional<int> count);
  void ServeFile(const std::string& path, ServedFile file);

  int Fetches() const { return FFetches.load(); }
  int Feedbacks() const { return FFeedbacks.load(); }
  std::vector<Recorded> Requests();
  std::vector<Recorded> RequestsTo(const std::string& pathPrefix);
  std::vector<std::string> Violations();
  // The path and body of the last receipt, the form of the last fetch.
  std::string LastFeedbackPath();
  std::string LastFeedbackBody();
  std::string LastFetchForm();

 private:
  void Handle(const httplib::Request& request, httplib::Response& response);
  std::optional<std::string> Check(const Recorded& recorded, bool guest, bool feedback);
  std::optional<std::string> CheckIdentity(const Recorded& recorded, bool guest, bool feedback);

  std::unique_ptr<httplib::Server> FServer;
  bool FSecure = false;
  int FPort = 0;
  std::thread FThread;
  std::atomic<long long> FFetchDelayMs{0};
  std::atomic<int> FFetches{0};
  std::atomic<int> FFeedbacks{0};
  std::mutex FLock;  // the fields below
  std::condition_variable FFetchLimitChanged;
  std::optional<int> FAnsweredFetches;  // AnswerFetchesUpTo
  bool FStopping = false;
  std::vector<ServerConsumer> FConsumers;
  std::vector<Json> FMessages;
  std::deque<Reply> FFetchReplies;
  std::deque<Reply> FFeedbackReplies;
  Json FFeedbackAnswer = Json{{"success", true}};
  std::map<std::string, ServedFile> FFiles;
  std::vector<Recorded> FRequests;
  std::vector<std::string> FViolations;
};

}  // namespace fakeserver

// A REST message server on 127.0.0.1 for the tests of the message client
// (and the demo program fake_message_server): it checks what each request
// carries and answers from queues the test fills.
//
// Fetch paths  POST /v1/relative/message, /v1/anonymous/relative/message
// Receipts     POST /v1/message/<id>/feedback, /v1/anonymous/message/<id>/feedback
// Files        GET  /files/<path>
//
// Every request is checked against the configured consumer: the login
// paths need the header `token` and the form field `appId` and must not carry
// the guest headers; the guest paths need `timestamp`, `appId` and an
// `Appkey` that equals SHA-1(appId + appSecret + timestamp) in upper-case hex
// (recomputed here with OpenSSL), the form field `mac` and no token. A
// request that fails a check is answered 400 and its reason recorded in
// Violations().
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace push_test {

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering (time-outs)
};

struct ServedFile {
  std::string body;
  std::string contentType = "application/octet-stream";
  bool chunked = false;     // no Content-Length
  int failuresLeft = 0;     // answer 500 this many times first
};

struct Recorded {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // as httplib gives them (case-insensitive lookup)
  std::multimap<std::string, std::string> params;   // decoded form fields
  std::string body;
  std::chrono::steady_clock::time_point when;

  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  std::string Param(const std::string& name) const;
  bool HasParam(const std::string& name) const;
};

struct ServerConsumer {
  std::string appId = "app1";
  std::string token = "tok-1234567890";
  std::string appSecret = "s3cr3t-value";
  std::string mac = "00-11-22-33-44-55";
};

// SHA-1 upper-case hex by OpenSSL, independent of the code under test.
std::string OpenSslSha1Upper(const std::string& text);
// MD5 lower-case hex by OpenSSL.
std::string OpenSslMd5Lower(const std::string& text);

class FakeMessageServer {
 public:
  // Plain HTTP; with `certFile`/`keyFile` HTTPS. Port 0: any free port.
  explicit FakeMessageServer(ServerConsumer consumer = {}, const std::string& certFile = {},
                             const std::string& keyFile = {}, int port = 0);
  ~FakeMessageServer();
  FakeMessageServer(const FakeMessageServer&) = delete;
  FakeMessageServer& operator=(const FakeMessageServer&) = delete;

  int Port() const { return FPort; }
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>/"
  std::string FileHost() const { return BaseUrl() + "files/"; }

  // Answers of the fetch paths, in order; when empty: success with no data.
  void QueueFetch(Reply reply);
  // A success answer with these items.
  void QueueBatch(const std::string& dataArrayJson);
  void QueueFeedback(Reply reply);
  void ServeFile(const std::string& path, ServedFile file);

  std::vector<Recorded> Requests();
  std::vector<Recorded> RequestsTo(const std::string& pathPrefix);
  std::vector<std::string> Violations();

 private:
  void Handle(const httplib::Request& request, httplib::Response& response);
  std::optional<std::string> Check(const Recorded& recorded, bool guest, bool feedback);

  const ServerConsumer FConsumer;
  std::unique_ptr<httplib::Server> FServer;
  int FPort = 0;
  std::thread FThread;
  std::mutex FLock;
  std::deque<Reply> FFetchReplies;
  std::deque<Reply> FFeedbackReplies;
  std::map<std::string, ServedFile> FFiles;
  std::vector<Recorded> FRequests;
  std::vector<std::string> FViolations;
};

}  // namespace push_test

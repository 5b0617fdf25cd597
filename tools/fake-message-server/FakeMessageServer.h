// A stand-in for the REST message server, for the main road and the tests:
// serves a list of messages to the fetch requests of login and guest
// consumers (everything after the request's offset) and accepts receipts.
//
//   POST /v1/relative/message, /v1/anonymous/relative/message
//        form "offset=N&..." -> {"success":true,"data":[messages with msgId > N]}
//   POST /v1/message/<id>/feedback, /v1/anonymous/message/<id>/feedback
//        -> the feedback answer ({"success":true} unless set otherwise)
//   GET  /stats -> {"fetches":n,"feedbacks":m}
//
// Listens on 127.0.0.1 only. Counters and settings may be used from any
// thread while the server runs.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace fakeserver {

using Json = nlohmann::json;

// A message as the server sends it, with text content.
Json DemoMessage(long long msgId, const std::string& text);

class FakeMessageServer {
 public:
  FakeMessageServer();
  ~FakeMessageServer();  // Stop
  FakeMessageServer(const FakeMessageServer&) = delete;
  FakeMessageServer& operator=(const FakeMessageServer&) = delete;

  // Starts serving on `port` (0: any free port) on a thread of its own;
  // returns the port. Throws std::runtime_error when it cannot listen.
  int Start(int port = 0);
  void Stop();
  int Port() const { return FPort; }
  // "http://127.0.0.1:<port>/"
  std::string BaseUrl() const;

  void AddMessage(Json message);
  // Each fetch answer waits this long first (a slow server).
  void SetFetchDelay(std::chrono::milliseconds delay) { FDelayMs = delay.count(); }
  // The whole answer to every receipt.
  void SetFeedbackAnswer(Json answer);

  int Fetches() const { return FFetches.load(); }
  int Feedbacks() const { return FFeedbacks.load(); }
  // The path and body of the last receipt.
  std::string LastFeedbackPath();
  std::string LastFeedbackBody();
  // The form text of the last fetch.
  std::string LastFetchForm();

 private:
  std::unique_ptr<httplib::Server> FServer;
  std::thread FThread;
  int FPort = 0;
  std::atomic<long long> FDelayMs{0};
  std::atomic<int> FFetches{0};
  std::atomic<int> FFeedbacks{0};
  std::mutex FLock;  // the fields below
  std::vector<Json> FMessages;
  Json FFeedbackAnswer = Json{{"success", true}};
  std::string FLastFeedbackPath, FLastFeedbackBody, FLastFetchForm;
};

}  // namespace fakeserver

#include "FakeMessageServer.h"

#include <httplib.h>

#include <stdexcept>

namespace fakeserver {

namespace {

// The fetch form is sent as "name=value" pairs joined by "&", not encoded.
long long OffsetOf(const std::string& form) {
  size_t pos = 0;
  while (pos <= form.size()) {
    size_t end = form.find('&', pos);
    if (end == std::string::npos) end = form.size();
    const std::string pair = form.substr(pos, end - pos);
    if (pair.rfind("offset=", 0) == 0) {
      try {
        return std::stoll(pair.substr(7));
      } catch (const std::exception&) {
        return 0;
      }
    }
    pos = end + 1;
  }
  return 0;
}

}  // namespace

Json DemoMessage(long long msgId, const std::string& text) {
  return Json{{"msgId", msgId},          {"bizType", "demo.notice"}, {"content", text},
              {"contentType", "1"},      {"notifyStyle", "1"},       {"sendTime", "2026-12-13 09:00:00"},
              {"expireTime", "2027-12-31 00:00:00"}, {"top", "false"}};
}

FakeMessageServer::FakeMessageServer() : FServer(std::make_unique<httplib::Server>()) {
  const auto fetch = [this](const httplib::Request& request, httplib::Response& response) {
    ++FFetches;
    if (const long long delay = FDelayMs.load(); delay > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const long long offset = OffsetOf(request.body);
    Json data = Json::array();
    {
      const std::lock_guard lock(FLock);
      FLastFetchForm = request.body;
      for (const Json& message : FMessages)
        if (message.value("msgId", 0LL) > offset) data.push_back(message);
    }
    response.set_content(Json{{"success", true}, {"data", data}}.dump(), "application/json");
  };
  FServer->Post("/v1/relative/message", fetch);
  FServer->Post("/v1/anonymous/relative/message", fetch);
  const auto feedback = [this](const httplib::Request& request, httplib::Response& response) {
    ++FFeedbacks;
    const std::lock_guard lock(FLock);
    FLastFeedbackPath = request.path;
    FLastFeedbackBody = request.body;
    response.set_content(FFeedbackAnswer.dump(), "application/json");
  };
  FServer->Post(R"(/v1/message/(-?\d+)/feedback)", feedback);
  FServer->Post(R"(/v1/anonymous/message/(-?\d+)/feedback)", feedback);
  FServer->Get("/stats", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(Json{{"fetches", Fetches()}, {"feedbacks", Feedbacks()}}.dump(), "application/json");
  });
}

FakeMessageServer::~FakeMessageServer() { Stop(); }

int FakeMessageServer::Start(int port) {
  FPort = port == 0 ? FServer->bind_to_any_port("127.0.0.1") : (FServer->bind_to_port("127.0.0.1", port) ? port : -1);
  if (FPort <= 0) throw std::runtime_error("fake message server: cannot listen on port " + std::to_string(port));
  FThread = std::thread([this] { FServer->listen_after_bind(); });
  // The socket listens already; connections wait until the loop accepts.
  for (int waited = 0; !FServer->is_running(); ++waited) {
    if (waited == 5000) throw std::runtime_error("fake message server: the accept loop did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return FPort;
}

void FakeMessageServer::Stop() {
  FServer->stop();
  if (FThread.joinable()) FThread.join();
}

std::string FakeMessageServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/"; }

void FakeMessageServer::AddMessage(Json message) {
  const std::lock_guard lock(FLock);
  FMessages.push_back(std::move(message));
}

void FakeMessageServer::SetFeedbackAnswer(Json answer) {
  const std::lock_guard lock(FLock);
  FFeedbackAnswer = std::move(answer);
}

std::string FakeMessageServer::LastFeedbackPath() {
  const std::lock_guard lock(FLock);
  return FLastFeedbackPath;
}

std::string FakeMessageServer::LastFeedbackBody() {
  const std::lock_guard lock(FLock);
  return FLastFeedbackBody;
}

std::string FakeMessageServer::LastFetchForm() {
  const std::lock_guard lock(FLock);
  return FLastFetchForm;
}

}  // namespace fakeserver

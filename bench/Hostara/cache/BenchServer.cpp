/*
 * Serves fixed texts over HTTP on a loopback port the system picks, from a thread that the
 * constructor starts and waits for, so a caller can fetch at once; Stop ends it, and the
 * destructor calls Stop too.
 */
#include "BenchServer.h"

#include <httplib.h>

#include <thread>

namespace cachebench {

struct BenchServer::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

BenchServer::BenchServer() : impl_(std::make_unique<Impl>()) {
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

BenchServer::~BenchServer() { Stop(); }

void BenchServer::Stop() {
  // A second Stop, such as the destructor's after an explicit one, ends here.
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

void BenchServer::Text(const std::string& path, const std::string& body, const std::string& mime) {
  impl_->server.Get(path, [body, mime](const httplib::Request&, httplib::Response& res) { res.set_content(body, mime); });
}

std::string BenchServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

}  // namespace cachebench

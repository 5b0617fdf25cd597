/*
 * Serves one byte string at /file on a loopback port the system picks, from a thread that the
 * constructor starts and the destructor stops and joins.
 */
#include "BenchServer.h"

#include <httplib.h>

#include <chrono>
#include <thread>

struct BenchServer::Impl {
  httplib::Server server;
  std::string content;
  int port = 0;
  std::thread thread;
};

BenchServer::BenchServer(std::string content) : impl_(std::make_unique<Impl>()) {
  impl_->content = std::move(content);
  // The handlers keep this pointer; it stays valid because the thread is joined before impl_ goes.
  Impl* i = impl_.get();
  i->server.Get("/file", [i](const httplib::Request&, httplib::Response& res) {
    res.set_header("Last-Modified", "Wed, 31 Jan 2024 08:05:00 GMT");
    res.set_content_provider(i->content.size(), "application/octet-stream",
                             [i](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Sends at most 1 MiB a call; the library asks again from the new
                               // offset, so 64 MiB takes at least 64 calls.
                               sink.write(i->content.data() + offset, std::min<size_t>(length, 1 << 20));
                               return true;
                             });
  });
  i->port = i->server.bind_to_any_port("127.0.0.1");
  i->thread = std::thread([i] { i->server.listen_after_bind(); });
  while (!i->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

BenchServer::~BenchServer() {
  impl_->server.stop();
  impl_->thread.join();
}

std::string BenchServer::Url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/file"; }

#include "DemoServer.h"

#include <httplib.h>

#include <algorithm>
#include <string>
#include <thread>

#include "ToolArgs.h"

struct DemoServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
};

DemoServer::DemoServer(const std::string& folder) : impl_(std::make_unique<Impl>()) {
  impl_->server.set_mount_point("/", folder);
  // "?attachment=<name>" serves a file as a download named <name>.
  impl_->server.set_file_request_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("attachment")) return;
    std::string name = req.get_param_value("attachment");
    auto unsafe = [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; };
    name.erase(std::remove_if(name.begin(), name.end(), unsafe), name.end());
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  });
  // A connection is closed once its answer is out, and one that brings no
  // request within a second goes too: the stop, which waits for the
  // connections' threads, finds none waiting for the engine's next request
  // (the HTTP library looks at a stop only between requests).
  impl_->server.set_keep_alive_max_count(1);
  impl_->server.set_keep_alive_timeout(1);
  impl_->port = toolargs::BindAlone(impl_->server, 0);
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

DemoServer::~DemoServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int DemoServer::port() const { return impl_->port; }

int LocalGet(int port, const std::string& path, std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  const auto result = client.Get(path);
  if (!result) return 0;
  body = result->body;
  return result->status;
}

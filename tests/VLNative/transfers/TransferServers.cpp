#include "TransferServers.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace transfertest {

namespace {

class Running {
 public:
  Running() : server_(std::make_unique<httplib::Server>()) {}
  ~Running() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& http() { return *server_; }
  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    vltest::WaitUntil([this] { return server_->is_running(); });
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

struct SlowFileServer::Impl {
  Running server;
  std::mutex lock;
  std::vector<std::string> requests;
};

SlowFileServer::SlowFileServer(std::string body) : content(std::move(body)), impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  auto& s = i.server.http();
  auto serve = [this, &i](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard g(i.lock);
      i.requests.push_back(req.method + " " + req.get_header_value("Range"));
    }
    res.set_header("Last-Modified", "Wed, 31 Jan 2024 08:05:00 GMT");
    res.set_header("Accept-Ranges", "bytes");
    size_t from = 0;
    const std::string range = req.get_header_value("Range");
    if (range.rfind("bytes=", 0) == 0) {
      from = std::stoull(range.substr(6));
      if (from >= content.size()) {
        res.status = 416;
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) +
                                          "/" + std::to_string(content.size()));
    }
    const size_t length = content.size() - from;
    if (req.method == "HEAD") {
      res.set_header("Content-Length", std::to_string(length));
      return;
    }
    res.set_content_provider(length, "application/octet-stream",
                             [this, from](size_t offset, size_t left, httplib::DataSink& sink) {
                               if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
                               const size_t n = std::min(left, pieceBytes.load());
                               return sink.write(content.data() + from + offset, n);
                             });
  };
  s.Get("/file", serve);
  i.server.Start();
}

SlowFileServer::~SlowFileServer() {
  delayMs = 0;
  impl_.reset();
}

std::string SlowFileServer::Url(const std::string& path) const { return impl_->server.Url(path); }

std::vector<std::string> SlowFileServer::Requests() {
  std::lock_guard g(impl_->lock);
  return impl_->requests;
}

struct FormServer::Impl {
  Running server;
  std::mutex lock;
  std::vector<Seen> seen;
};

FormServer::FormServer() : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  auto record = [&i](const httplib::Request& req) {
    std::lock_guard g(i.lock);
    i.seen.push_back({req.method, req.get_header_value("Content-Type"), req.body, req.get_header_value("X-Custom")});
  };
  i.server.http().Post("/form", [record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("ok:" + std::to_string(req.body.size()), "text/plain");
  });
  i.server.http().Get("/gbk", [record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content(platform::Utf8ToGbk("中文答复"), "text/plain; charset=GBK");
  });
  i.server.Start();
}

FormServer::~FormServer() = default;

std::string FormServer::Url(const std::string& path) const { return impl_->server.Url(path); }

std::vector<FormServer::Seen> FormServer::Requests() {
  std::lock_guard g(impl_->lock);
  return impl_->seen;
}

int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace transfertest

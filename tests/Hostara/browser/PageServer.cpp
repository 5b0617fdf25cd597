#include "PageServer.h"

#include <httplib.h>

#include <thread>

namespace browsertest {

struct PageServer::Impl {
  httplib::Server server;
  int port = 0;
  std::string host;
  std::thread thread;
};

PageServer::PageServer(const std::string& host) : impl_(std::make_unique<Impl>()) {
  impl_->host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  impl_->port = impl_->server.bind_to_any_port(host);
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PageServer::~PageServer() { Stop(); }

void PageServer::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

void PageServer::Page(const std::string& path, const std::string& html) {
  impl_->server.Get(path, [html](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html; charset=utf-8");
  });
}

void PageServer::PageSettingCookie(const std::string& path, const std::string& html, const std::string& setCookie) {
  impl_->server.Get(path, [html, setCookie](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", setCookie);
    res.set_content(html, "text/html; charset=utf-8");
  });
}

void PageServer::TextForCookie(const std::string& path, const std::string& text, const std::string& cookie) {
  impl_->server.Get(path, [text, cookie](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Cookie").find(cookie) == std::string::npos) {
      res.status = 403;
      res.set_content("no cookie", "text/plain");
      return;
    }
    res.set_content(text, "text/plain; charset=utf-8");
  });
}

void PageServer::Status(const std::string& path, int status, const std::string& body) {
  impl_->server.Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "text/plain");
  });
}

void PageServer::Download(const std::string& path, const std::string& bytes, const std::string& suggested) {
  impl_->server.Get(path, [bytes, suggested](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"" + suggested + "\"");
    res.set_content(bytes, "application/zip");
  });
}

std::string PageServer::Url(const std::string& path) const {
  return "http://" + impl_->host + ":" + std::to_string(impl_->port) + path;
}

}  // namespace browsertest

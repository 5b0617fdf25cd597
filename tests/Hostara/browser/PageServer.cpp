/*
 * Runs an HTTP server on a thread of its own and lets a test script its answers while requests
 * come in. Registration methods install handlers that capture copies of their texts; the stateful
 * ones also read what later calls leave in the shared state. Those handlers run on the library's
 * threads, so the test and the handlers meet only under one mutex. A held answer sleeps on a
 * condition variable until its path is opened or the server stops.
 */
#include "PageServer.h"

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace browsertest {

// `lock` guards `stopping` and the maps and lists; `port` and `host` are set before the thread
// starts and only read afterwards.
struct PageServer::Impl {
  httplib::Server server;
  int port = 0;
  std::string host;
  std::thread thread;
  std::mutex lock;
  std::condition_variable released;
  bool stopping = false;
  // False while answers for the path are held. An opened path stays open until Held or a held
  // ArmNext closes it again.
  std::map<std::string, bool> open;
  std::map<std::string, std::string> armed;
  struct Next {
    int status;
    std::string html;
    bool held;
  };
  std::map<std::string, Next> next;
  std::vector<std::string> received, answered, posted;
};

PageServer::PageServer(const std::string& host) : impl_(std::make_unique<Impl>()) {
  // An IPv6 address needs brackets in a URL but not for binding: "::1" is kept as "[::1]", while
  // the bind below takes the bare form.
  impl_->host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  impl_->port = impl_->server.bind_to_any_port(host);
  // Runs before the route's handler, so a held request is already in Received while still absent
  // from Answered. Unhandled lets normal routing go on.
  impl_->server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard guard(impl_->lock);
    impl_->received.push_back(req.target);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Called once an answer has been written.
  impl_->server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard guard(impl_->lock);
    impl_->answered.push_back(req.target);
  });
  // The port is bound before the thread starts, so Url can name it. The wait that follows keeps
  // the constructor from returning before the server runs.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PageServer::~PageServer() { Stop(); }

// A second call returns at once, since the thread is no longer joinable; the destructor can thus
// follow an explicit Stop. Held handlers must be woken before the join, which would otherwise wait
// for them forever.
void PageServer::Stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard guard(impl_->lock);
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

std::vector<std::string> PageServer::Received() const {
  std::lock_guard guard(impl_->lock);
  return impl_->received;
}

std::vector<std::string> PageServer::Answered() const {
  std::lock_guard guard(impl_->lock);
  return impl_->answered;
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

void PageServer::PageWithHeader(const std::string& path, const std::string& html, const std::string& name,
                                const std::string& value) {
  // The handlers keep this plain pointer; it stays valid because the destructor joins the server
  // thread before `impl_` is freed.
  Impl* impl = impl_.get();
  auto answer = [impl, html, name, value](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") {
      std::lock_guard guard(impl->lock);
      impl->posted.push_back(req.target);
    }
    res.set_header(name, value);
    res.set_content(html, "text/html; charset=utf-8");
  };
  impl_->server.Get(path, answer);
  impl_->server.Post(path, answer);
}

void PageServer::TextForCookie(const std::string& path, const std::string& text, const std::string& cookie) {
  impl_->server.Get(path, [text, cookie](const httplib::Request& req, httplib::Response& res) {
    // Looks for the text anywhere in the header, so the cookie may stand among others: "sid=1" is
    // found in "a=2; sid=1".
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

void PageServer::Redirect(const std::string& path) {
  auto answer = [](const httplib::Request& req, httplib::Response& res) {
    std::string to = req.get_param_value("to");
    const std::string hex = req.get_param_value("hex");
    // Two digits make one byte: "2f61" appends "/a". An odd last digit is ignored, and an absent
    // `hex` adds nothing.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) to += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    res.set_redirect(to, req.has_param("code") ? std::stoi(req.get_param_value("code")) : 302);
  };
  impl_->server.Get(path, answer);
  impl_->server.Post(path, answer);
}

void PageServer::ArmablePage(const std::string& path, const std::string& html) {
  Impl* impl = impl_.get();
  impl_->server.Get(path, [impl, path, html](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    // Held for the whole answer, so of two simultaneous requests only one takes the armed
    // redirect.
    std::lock_guard guard(impl->lock);
    if (req.has_param("arm")) {
      impl->armed[path] = req.get_param_value("arm");
      res.set_content("armed", "text/plain");
      return;
    }
    auto it = impl->armed.find(path);
    if (it != impl->armed.end()) {
      // The address must be handed over before the erase, which destroys the string `it` refers
      // to.
      res.set_redirect(it->second, 302);
      impl->armed.erase(it);
      return;
    }
    res.set_content(html, "text/html; charset=utf-8");
  });
}

void PageServer::Held(const std::string& path, const std::string& body, const std::string& type) {
  Impl* impl = impl_.get();
  {
    std::lock_guard guard(impl->lock);
    impl->open[path] = false;
  }
  impl_->server.Get(path, [impl, path, body, type](const httplib::Request&, httplib::Response& res) {
    std::unique_lock guard(impl->lock);
    // Waiting gives up the mutex, so other handlers and Release can proceed. If Release came
    // before the request, the condition already holds and the answer goes out at once.
    impl->released.wait(guard, [impl, path] { return impl->stopping || impl->open[path]; });
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, type);
  });
}

void PageServer::Release(const std::string& path) {
  {
    std::lock_guard guard(impl_->lock);
    impl_->open[path] = true;
  }
  // Waiters of different paths share the one condition variable, so all are woken and each checks
  // its own path again.
  impl_->released.notify_all();
}

void PageServer::FormPage(const std::string& path, const std::string& html) {
  Impl* impl = impl_.get();
  auto answer = [impl, path, html](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock guard(impl->lock);
    // Recorded before any wait, so a test can see the post in Posted while its answer is still
    // held.
    if (req.method == "POST") impl->posted.push_back(req.target);
    auto it = impl->next.find(path);
    if (it == impl->next.end()) {
      res.set_content(html, "text/html; charset=utf-8");
      return;
    }
    // Copied and erased before the wait, during which the mutex is free: a further request then
    // gets the plain page, and ArmNext can set another answer without changing this one.
    const Impl::Next next = it->second;
    impl->next.erase(it);
    if (next.held) impl->released.wait(guard, [impl, path] { return impl->stopping || impl->open[path]; });
    res.status = next.status;
    if (!next.html.empty()) res.set_content(next.html, "text/html; charset=utf-8");
  };
  impl_->server.Get(path, answer);
  impl_->server.Post(path, answer);
}

void PageServer::ArmNext(const std::string& path, int status, const std::string& html, bool held) {
  std::lock_guard guard(impl_->lock);
  // Replaces an armed answer that no request has taken yet.
  impl_->next[path] = Impl::Next{status, html, held};
  // Closes the path again, so a Release made before this call doesn't count for the new answer.
  if (held) impl_->open[path] = false;
}

std::vector<std::string> PageServer::Posted() const {
  std::lock_guard guard(impl_->lock);
  return impl_->posted;
}

std::string PageServer::Url(const std::string& path) const {
  return "http://" + impl_->host + ":" + std::to_string(impl_->port) + path;
}

}  // namespace browsertest

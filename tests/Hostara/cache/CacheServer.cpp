/*
 * Runs an HTTP server on a loopback port chosen by the system and records what reaches it. Each
 * registering call adds a handler whose answer is fixed at that moment, except the version text,
 * which is read anew per request. Handlers run on the library's threads while a test reads from
 * its own, so counts, cookies, bodies and version share one mutex, and the readers return copies.
 */
#include "CacheServer.h"

#include <httplib.h>

#include <mutex>
#include <thread>

namespace cachetest {

struct CacheServer::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex lock;
  std::map<std::string, int> hits;
  std::map<std::string, std::vector<std::string>> cookies;
  std::vector<std::string> posts;
  std::string version = "version=1";
  // Takes the lock itself and frees it on return. The mutex is not recursive, so a handler must
  // call this before it locks. The path comes without its query, so /a.js?n=1 and /a.js count as
  // one.
  void Count(const httplib::Request& req) {
    std::lock_guard g(lock);
    ++hits[req.path];
    if (req.has_header("Cookie")) cookies[req.path].push_back(req.get_header_value("Cookie"));
  }
};

CacheServer::CacheServer() : impl_(std::make_unique<Impl>()) {
  // The handlers keep this bare pointer; the destructor joins the thread before the Impl is freed.
  Impl* impl = impl_.get();
  impl->server.Get("/version.txt", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Count(req);
    std::lock_guard g(impl->lock);
    res.set_content(impl->version, "text/plain");
  });
  impl->server.Post(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Count(req);
    {
      std::lock_guard g(impl->lock);
      impl->posts.push_back(req.body);
    }
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("posted", "text/plain");
  });
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  // Binding came first, so the port is known before the thread runs. The loop below holds the
  // constructor until the server is listening, so a test can send requests at once.
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CacheServer::~CacheServer() { Stop(); }

void CacheServer::Stop() {
  // Makes a second call harmless, such as the destructor's after a test's own. The port stays
  // stored, so Url still works for a stopped server.
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

void CacheServer::Resource(const std::string& path, const std::string& body, const std::string& mime,
                           const std::map<std::string, std::string>& headers) {
  Impl* impl = impl_.get();
  impl->server.Get(path, [impl, body, mime, headers](const httplib::Request& req, httplib::Response& res) {
    impl->Count(req);
    for (const auto& [n, v] : headers) res.set_header(n, v);
    res.set_content(body, mime);
  });
}

void CacheServer::Status(const std::string& path, int status, const std::string& body) {
  Impl* impl = impl_.get();
  impl->server.Get(path, [impl, status, body](const httplib::Request& req, httplib::Response& res) {
    impl->Count(req);
    res.status = status;
    res.set_content(body, "text/html");
  });
}

void CacheServer::Slow(const std::string& path, int pieces, size_t piece, int gapMs) {
  Impl* impl = impl_.get();
  impl->server.Get(path, [impl, pieces, piece, gapMs](const httplib::Request& req, httplib::Response& res) {
    impl->Count(req);
    res.set_content_provider(
        static_cast<size_t>(pieces) * piece, "application/octet-stream",
        [piece, gapMs](size_t offset, size_t, httplib::DataSink& sink) {
          // The first piece goes out at once; 6 pieces with a gap of 300 ms thus take about 1500
          // ms, five gaps.
          if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
          const std::string data(piece, 'x');
          sink.write(data.data(), data.size());
          return true;
        });
  });
}

void CacheServer::Version(const std::string& text) {
  std::lock_guard g(impl_->lock);
  impl_->version = text;
}

std::vector<std::string> CacheServer::Posts() const {
  std::lock_guard g(impl_->lock);
  return impl_->posts;
}

std::vector<std::string> CacheServer::Cookies(const std::string& path) const {
  std::lock_guard g(impl_->lock);
  auto it = impl_->cookies.find(path);
  return it == impl_->cookies.end() ? std::vector<std::string>{} : it->second;
}

int CacheServer::Hits(const std::string& path) const {
  std::lock_guard g(impl_->lock);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

std::string CacheServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int CacheServer::Port() const { return impl_->port; }

}  // namespace cachetest

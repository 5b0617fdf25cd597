/*
 * Provides the local peers for the HTTP tests: plain, TLS and file servers built on httplib, a
 * tinyproxy child process, and helpers for a certificate and a free port. Each server registers
 * its routes first and then calls Running::Start, which binds a port, serves from its own thread
 * and returns once the server is running. Handlers run on server threads, so the request logs
 * shared with the test are guarded by a mutex.
 */
#include "TestServers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <thread>

#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace httptest {

namespace {

// One httplib server on a free port of 127.0.0.1, served by its own thread.
class Running {
 public:
  explicit Running(std::unique_ptr<httplib::Server> server, bool tls) : server_(std::move(server)), tls_(tls) {}
  // stop makes listen_after_bind return, which lets the join finish. If Start failed before it
  // made the thread, there is nothing to join.
  ~Running() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& http() { return *server_; }
  // Returns void because the ASSERT macros need that. The port is bound on the calling thread, so
  // Url is valid before the server thread exists.
  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0) << "no port on 127.0.0.1";
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Start returns only when requests can be served, so tests need no delay of their own.
    ASSERT_TRUE(vltest::WaitUntil([this] { return server_->is_running(); })) << "the server thread did not start";
  }
  std::string Url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

SeenRequest Seen(const httplib::Request& req) {
  SeenRequest s;
  s.method = req.method;
  s.path = req.path;
  s.range = req.get_header_value("Range");
  // Goes by presence, not by value: a header that was sent empty still adds an entry. Both kinds
  // share one list because the tests require that neither is sent.
  for (const char* h : {"Authorization", "Proxy-Authorization"}) {
    if (req.has_header(h)) s.authorization.push_back(req.get_header_value(h));
  }
  s.via = req.get_header_value("Via");
  s.userAgent = req.get_header_value("User-Agent");
  s.contentType = req.get_header_value("Content-type");
  s.custom = req.get_header_value("X-Custom");
  return s;
}

}  // namespace

struct TextServer::Impl {
  Running server{std::make_unique<httplib::Server>(), false};
  std::mutex lock;
  std::vector<SeenRequest> seen;
  // Called first in each handler, so the record exists before the client sees an answer.
  void Record(const httplib::Request& req) {
    std::lock_guard<std::mutex> g(lock);
    seen.push_back(httptest::Seen(req));
  }
};

TextServer::TextServer() : impl_(std::make_unique<Impl>()) {
  // The handlers keep a reference to the Impl on the heap, whose address does not change.
  Impl& i = *impl_;
  auto& s = i.server.http();
  s.Get("/text", [&i](const httplib::Request& req, httplib::Response& res) {
    i.Record(req);
    res.set_header("Last-Modified", "Wed, 31 Jan 2024 08:05:00 GMT");
    res.set_content("中文 ok", "text/plain; charset=utf-8");
  });
  s.Get("/empty", [&i](const httplib::Request& req, httplib::Response& res) {
    i.Record(req);
    res.set_content("", "text/plain");
  });
  s.Get("/missing", [&i](const httplib::Request& req, httplib::Response& res) {
    i.Record(req);
    res.status = 404;
    res.set_content("gone", "text/plain");
  });
  s.Get(R"(/echo/(.*))", [&i](const httplib::Request& req, httplib::Response& res) {
    i.Record(req);
    res.set_content(req.path, "text/plain");
  });
  s.Get("/basic", [&i](const httplib::Request& req, httplib::Response& res) {
    i.Record(req);
    res.status = 401;
    // Basic is the only scheme offered, so a client that refuses it has no other way to log in.
    res.set_header("WWW-Authenticate", "Basic realm=\"x\"");
  });
  s.Post("/post", [&i](const httplib::Request& req, httplib::Response& res) {
    i.Record(req);
    res.set_content("got:" + req.body, "text/plain");
  });
  // The number in the path is the count of redirects still to come: "/hop/2" leads to 1, then 0,
  // which answers.
  s.Get(R"(/hop/(\d+))", [&i](const httplib::Request& req, httplib::Response& res) {
    i.Record(req);
    const int left = std::stoi(req.matches[1]);
    if (left > 0) {
      res.set_redirect("/hop/" + std::to_string(left - 1));
    } else {
      res.set_content("landed", "text/plain");
    }
  });
  s.Get("/to-missing", [&i](const httplib::Request& req, httplib::Response& res) {
    i.Record(req);
    res.set_redirect("/missing");
  });
  i.server.Start();
}

TextServer::~TextServer() = default;
std::string TextServer::Url(const std::string& path) const { return impl_->server.Url(path); }
// Returns a copy taken under the lock, so the caller can walk it while requests still arrive. The
// log is kept.
std::vector<SeenRequest> TextServer::Seen() {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->seen;
}

struct TlsServer::Impl {
  Running server;
  // The true makes Url produce "https" addresses.
  Impl(const std::string& cert, const std::string& key)
      : server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()), true) {}
};

TlsServer::TlsServer(const std::string& certFile, const std::string& keyFile)
    : impl_(std::make_unique<Impl>(certFile, keyFile)) {
  impl_->server.http().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  impl_->server.Start();
}
TlsServer::~TlsServer() = default;
std::string TlsServer::Url(const std::string& path) const { return impl_->server.Url(path); }

struct FileServer::Impl {
  Running server{std::make_unique<httplib::Server>(), false};
  std::mutex lock;
  std::vector<std::string> requests;
  std::string lastModified = "Wed, 31 Jan 2024 08:05:00 GMT";
};

FileServer::FileServer(size_t size) : impl_(std::make_unique<Impl>()) {
  // The fixed seed gives the same bytes on each run, so a failing comparison can be repeated.
  std::mt19937 gen(42);
  content.resize(size);
  for (char& c : content) c = static_cast<char>(gen());
  auto& s = impl_->server.http();
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // The server library parsed the Range header already; a server without
    // range support (also the long and short bodies) answers as if there
    // was none.
    if (mode != Mode::Normal) const_cast<httplib::Request&>(req).ranges.clear();
    // Unhandled passes the request on to the routes below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // httplib also sends HEAD requests to Get handlers, which is why the method is logged and tested
  // below.
  s.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
    std::string lastModified;
    {
      std::lock_guard<std::mutex> g(impl_->lock);
      // Without a Range header the entry is "GET " with the trailing space; with one it reads like
      // "GET bytes=100-".
      impl_->requests.push_back(req.method + " " + req.get_header_value("Range"));
      lastModified = impl_->lastModified;
    }
    res.set_header("Last-Modified", lastModified);
    if (req.method != "HEAD" && (mode == Mode::LongBody || mode == Mode::ShortBody)) {
      // The long body is the content plus 100 extra bytes, the short one lacks its last 100. The
      // content must hold at least 100 bytes for ShortBody, because the subtraction is unsigned.
      const size_t n = mode == Mode::LongBody ? content.size() + 100 : content.size() - 100;
      auto body = std::make_shared<std::string>(content + std::string(100, 'x'));
      // Chunked transfer announces no length, so the client cannot tell from the headers that the
      // size is off. The shared_ptr keeps the body alive after the handler returns.
      res.set_chunked_content_provider("application/octet-stream", [body, n](size_t offset, httplib::DataSink& sink) {
        if (offset < n) sink.write(body->data() + offset, std::min<size_t>(65536, n - offset));
        // Done once this piece reaches the end: for n = 70000, the first call writes 65536 bytes
        // and goes on, the second writes 4464 and finishes.
        if (offset + 65536 >= n) sink.done();
        return true;
      });
      return;
    }
    res.set_content_provider(content.size(), "application/octet-stream",
                             [this](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t n = std::min<size_t>(length, 65536);
                               // Read once, so that all the checks of this piece use the same
                               // value; a negative value means no cut. The position counts from
                               // the start of the content: a cut at 100000 lets the first 65536
                               // bytes pass, then sends 34464 and breaks. A request that starts at
                               // or beyond the cut gets no bytes.
                               const long long cut = cutAt.load();
                               if (cut >= 0 && static_cast<size_t>(cut) < offset + n) {
                                 if (static_cast<size_t>(cut) > offset) {
                                   sink.write(content.data() + offset, static_cast<size_t>(cut) - offset);
                                 }
                                 return false;  // the connection breaks here
                               }
                               sink.write(content.data() + offset, n);
                               return true;
                             });
  });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  impl_->server.Start();
}

FileServer::~FileServer() = default;
std::string FileServer::Url(const std::string& path) const { return impl_->server.Url(path); }
// Hands over the log and empties it, so each call reports only the requests since the one before.
std::vector<std::string> FileServer::Requests() {
  std::lock_guard<std::mutex> g(impl_->lock);
  return std::exchange(impl_->requests, {});
}
void FileServer::SetLastModified(const std::string& value) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->lastModified = value;
}

std::pair<std::string, std::string> MakeSelfSignedCert(const fs::path& folder) {
  fs::create_directories(folder);
  const std::string cert = (folder / "cert.pem").string(), key = (folder / "key.pem").string();
  platform::Command command;
  command.program = "openssl";
  command.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert};
  const platform::RunResult r = platform::RunAndWait(command, vltest::kHangBound);
  // EXPECT rather than ASSERT, because the function returns a value; after a failure the paths
  // still come back.
  EXPECT_TRUE(!r.error && r.exitCode == 0) << "openssl failed";
  return {cert, key};
}

// Binding to port 0 lets the kernel pick, and getsockname reads the choice. The port is free only
// at that moment, since closing the socket releases it for others too. Returns 0 on failure.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool TinyProxy::Available() { return fs::exists("/usr/bin/tinyproxy") || fs::exists("/usr/sbin/tinyproxy"); }

TinyProxy::TinyProxy() {
  port_ = FreePort();
  const fs::path conf = vltest::TempDir() / "tinyproxy.conf";
  vltest::WriteFile(conf, "Port " + std::to_string(port_) +
                              "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 10\nLogLevel Critical\n");
  platform::Command command;
  command.program = fs::exists("/usr/bin/tinyproxy") ? "/usr/bin/tinyproxy" : "/usr/sbin/tinyproxy";
  // "-d" keeps tinyproxy in the foreground, so child_ is the proxy itself and Kill ends it.
  command.args = {"-d", "-c", conf.string()};
  std::error_code error;
  child_ = platform::ChildProcess::Start(command, error);
  if (!child_.valid()) {
    ADD_FAILURE() << "tinyproxy did not start: " << error.message();
    return;
  }
  // Up once it accepts a connection; a proxy that could not take its port
  // ends at once.
  bool up = false;
  // Each try uses a new handle. CONNECT_ONLY stops after the connection, without sending a
  // request, and the empty proxy string makes libcurl ignore proxy variables. The wait also ends
  // when the child has exited, which the zero time-out polls without blocking; up then tells the
  // two outcomes apart.
  vltest::WaitUntil([&] {
    CURL* probe = curl_easy_init();
    curl_easy_setopt(probe, CURLOPT_URL, ("http://127.0.0.1:" + std::to_string(port_) + "/").c_str());
    curl_easy_setopt(probe, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(probe, CURLOPT_PROXY, "");
    up = curl_easy_perform(probe) == CURLE_OK;
    curl_easy_cleanup(probe);
    return up || child_.Wait(std::chrono::milliseconds::zero()).has_value();
  });
  EXPECT_TRUE(up) << "tinyproxy did not take port " << port_;
}

TinyProxy::~TinyProxy() {
  // A child that never started is not valid and needs no Kill.
  if (child_.valid()) child_.Kill();
}

}  // namespace httptest

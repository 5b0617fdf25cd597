/*
 * Runs the loopback peers that the transfer tests talk to, each on a port the system picks. The
 * file servers sit on cpp-httplib, while the form server and the silent server work on raw
 * sockets. A constructor binds its port before it starts the server thread, so an address is valid
 * as soon as the object exists. Server threads record what arrives under a mutex, and the tests
 * read copies or an atomic count. A destructor first ends whatever its thread may be waiting on
 * and then joins it, because the thread uses the object's state by reference.
 */
#include "TransferServers.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <mutex>
#include <thread>

#include "platform/Process.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace transfertest {

namespace {

// A TCP socket bound to a free port of 127.0.0.1 (not yet listening).
int BoundLoopbackSocket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the system to choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The chosen port is known only after the bind, so it is read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A cpp-httplib server with its listening thread. Handlers are registered through http() before
// Start(), and Url() is meaningful only after it.
class Running {
 public:
  Running() : server_(std::make_unique<httplib::Server>()) {}
  ~Running() {
    // stop() makes the listen loop return so that the join can end. Without a Start() there is no
    // thread to join.
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& http() { return *server_; }
  void Start() {
    // Binding here and not in the thread fixes port_ before anyone can ask for a Url.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Wait for the loop to report itself running, so that a request or a stop that follows does
    // not meet a server still starting.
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
  // cpp-httplib routes HEAD requests to the GET handler too, so this one handler tells the two
  // apart by the method.
  auto serve = [this, &i](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard g(i.lock);
      // A request without a range is recorded with a trailing space, "GET "; one with a range
      // looks like "GET bytes=100-".
      i.requests.push_back(req.method + " " + req.get_header_value("Range"));
    }
    res.set_header("Last-Modified", "Wed, 31 Jan 2024 08:05:00 GMT");
    res.set_header("Accept-Ranges", "bytes");
    if (req.method == "HEAD") {
      res.set_header("Content-Length", std::to_string(content.size()));
      return;
    }
    if (holdEnd.load() && !req.has_header("Range")) {
      // A chunked answer carries no length, so the client learns of its end only from the last
      // chunk, which done() sends.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        // The first call sends the whole content; the next one arrives with the offset at its end
        // and waits below. A client that goes away ends the wait as well.
        if (offset < content.size()) return sink.write(content.data() + offset, content.size() - offset);
        while (holdEnd.load() && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sink.done();
        return true;
      });
      return;
    }
    // cpp-httplib answers a Range itself (206 and Content-Range) and asks
    // the provider for that part.
    res.set_content_provider(content.size(), "application/octet-stream",
                             [this](size_t offset, size_t left, httplib::DataSink& sink) {
                               // The offset counts from the start of the content, also within a
                               // range, and the delay is taken once per call, so once per piece.
                               if (delayMs > 0 && offset >= delayFrom.load()) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
                               }
                               while (offset >= stallAt.load() && sink.is_writable()) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               }
                               size_t n = std::min(left, pieceBytes.load());
                               // Cut the piece at the stall point. With stallAt 10000 and pieces
                               // of 8192, the second piece has 1808 bytes and the next call waits
                               // at offset 10000.
                               if (offset < stallAt.load()) n = std::min(n, stallAt.load() - offset);
                               return sink.write(content.data() + offset, n);
                             });
  };
  s.Get("/file", serve);
  i.server.Start();
}

SlowFileServer::~SlowFileServer() {
  // Release every wait of the handlers first, since ending the server joins its thread, which must
  // not hang on a held answer.
  delayMs = 0;
  delayFrom = 0;
  stallAt = SIZE_MAX;
  holdEnd = false;
  // The handlers read the content and the switches through `this`, so the server has to end while
  // those members still exist.
  impl_.reset();
}

std::string SlowFileServer::Url(const std::string& path) const { return impl_->server.Url(path); }

std::vector<std::string> SlowFileServer::Requests() {
  std::lock_guard g(impl_->lock);
  return impl_->requests;
}

// A plain socket server: cpp-httplib parses multipart bodies itself and
// would hide the bytes as they were sent.
struct FormServer::Impl {
  int listener = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex lock;
  std::vector<Seen> seen;

  // Finds a header's value, or an empty string. `name` must be given in lower case, as only the
  // head is lowered; the value keeps its own case.
  static std::string Header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    // The 3 covers the CR and LF in front of the name and the colon after it.
    size_t from = at + 3 + name.size();
    while (from < head.size() && head[from] == ' ') ++from;
    // The last header has no CRLF behind it, since the head was cut there; the count is then huge
    // and substr stops at the end.
    return head.substr(from, head.find("\r\n", from) - from);
  }

  // Handles one request of one connection; the caller closes the socket.
  void Serve(int fd) {
    std::string data;
    char buf[65536];
    size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    const std::string head = data.substr(0, end);
    const std::string lengthText = Header(head, "content-length");
    const size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
    // The reads above may already have taken in the start of the body.
    std::string body = data.substr(end + 4);
    while (body.size() < length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A body cut short by the peer is still recorded, with the bytes that came.
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    const std::string method = head.substr(0, head.find(' '));
    // The target lies between the first two spaces: in "POST /form HTTP/1.1" they are at 4 and 10,
    // which gives 5 characters from position 5.
    const std::string path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    {
      // Recorded before the answer is sent, so a client that has its answer also finds its request
      // in Requests().
      std::lock_guard g(lock);
      seen.push_back({method, path, Header(head, "content-type"), body, Header(head, "x-custom")});
    }
    std::string answer, type = "text/plain";
    // A prefix test, so a target such as "/form?x=1" counts too.
    if (method == "POST" && path.rfind("/form", 0) == 0) {
      answer = "ok:" + std::to_string(body.size());
    } else {
      answer = platform::Utf8ToGbk("中文答复");
      type = "text/plain; charset=GBK";
    }
    // The length counts the encoded bytes, not characters. MSG_NOSIGNAL below keeps a client that
    // has gone from raising SIGPIPE in the test program.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                              std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
};

FormServer::FormServer() : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.listener = BoundLoopbackSocket(i.port);
  ::listen(i.listener, 16);
  // Connections are served one after the other; further ones wait in the backlog.
  i.thread = std::thread([&i] {
    while (!i.stop) {
      const int fd = ::accept(i.listener, nullptr, nullptr);
      if (fd < 0) return;
      if (!i.stop) i.Serve(fd);
      ::close(fd);
    }
  });
}

FormServer::~FormServer() {
  // The flag is set before the shutdown wakes accept, so the thread finds it set and serves
  // nothing more.
  impl_->stop = true;
  ::shutdown(impl_->listener, SHUT_RDWR);
  ::close(impl_->listener);
  impl_->thread.join();
}

std::string FormServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::vector<FormServer::Seen> FormServer::Requests() {
  std::lock_guard g(impl_->lock);
  return impl_->seen;
}

struct TlsFileServer::Impl {
  std::string cert, key, content;
  std::unique_ptr<httplib::SSLServer> server;
  int port = 0;
  std::thread thread;
};

TlsFileServer::TlsFileServer(const std::string& folder, std::string content) : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  std::filesystem::create_directories(folder);
  i.cert = folder + "/cert.pem";
  i.key = folder + "/key.pem";
  i.content = std::move(content);
  platform::Command command;
  command.program = "openssl";
  // -nodes leaves the key without a passphrase, so the server can load it unattended. The address
  // is also given as an IP entry, which clients compare when they connect by address.
  command.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", i.key, "-out", i.cert};
  const platform::RunResult r = platform::RunAndWait(command, vltest::kHangBound);
  // Thrown before the thread exists, so nothing is left to join.
  if (r.error || r.exitCode != 0) throw std::runtime_error("openssl failed");
  i.server = std::make_unique<httplib::SSLServer>(i.cert.c_str(), i.key.c_str());
  i.server->Get("/file", [&i](const httplib::Request&, httplib::Response& res) {
    res.set_header("Last-Modified", "Wed, 31 Jan 2024 08:05:00 GMT");
    res.set_content(i.content, "application/octet-stream");
  });
  i.server->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("ok:" + std::to_string(req.body.size()), "text/plain");
  });
  i.port = i.server->bind_to_any_port("127.0.0.1");
  i.thread = std::thread([&i] { i.server->listen_after_bind(); });
  vltest::WaitUntil([&i] { return i.server->is_running(); });
}

TlsFileServer::~TlsFileServer() {
  impl_->server->stop();
  impl_->thread.join();
}

std::string TlsFileServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}
std::string TlsFileServer::CertFile() const { return impl_->cert; }

struct SilentServer::Impl {
  std::thread thread;
  std::mutex lock;
  // Every accepted socket, kept open until the destructor closes it.
  std::vector<int> open;
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  listener_ = BoundLoopbackSocket(port_);
  ::listen(listener_, 16);
  impl_->thread = std::thread([this] {
    while (!stop_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard g(impl_->lock);
        impl_->open.push_back(fd);
        // A connection accepted after the destructor went through the list is shut down here;
        // otherwise the recv below could block and the join would never end.
        if (stop_) ::shutdown(fd, SHUT_RDWR);
      }
      std::string head;
      char buf[4096];
      // The next connection is accepted only when this head is complete or the peer has closed.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) ++requests_;
    }
  });
}

SilentServer::~SilentServer() {
  stop_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  {
    std::lock_guard g(impl_->lock);
    // Shutting down wakes a blocked recv but keeps the descriptor number taken while the thread
    // may still use it.
    for (const int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->thread.join();
  // The thread has ended, so the list needs no lock any more.
  for (const int fd : impl_->open) ::close(fd);
}

std::string SilentServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int ClosedPort() {
  // The socket is bound to learn a free port and closed without ever listening, so a connection
  // attempt is refused.
  int port = 0;
  ::close(BoundLoopbackSocket(port));
  return port;
}

}  // namespace transfertest

/*
 * Runs the local proxies the transfer tests go through: tinyproxy as a child process with a
 * configuration written for it, and a SOCKS5 server on a thread. Both constructors settle the port
 * before they return, so a test can put port() into its settings at once. In the SOCKS5 server,
 * Serve accepts one client at a time and hands it to Handle, which goes through method choice,
 * optional login and connect request, then copies bytes both ways until a side closes or falls
 * silent.
 */
#include "ProxyPeers.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace qptest {

// Binds to port 0, so the system picks a free port, and reads the choice back with getsockname.
// The result is 0 if either call fails.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool TinyProxy::Available() { return fs::exists("/usr/bin/tinyproxy") || fs::exists("/usr/sbin/tinyproxy"); }

TinyProxy::TinyProxy(const std::string& basicAuth) {
  port_ = FreePort();
  const fs::path conf = vltest::TempDir() / "tinyproxy.conf";
  vltest::WriteFile(conf, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n" +
                              "MaxClients 10\nLogLevel Critical\n" +
                              (basicAuth.empty() ? std::string() : "BasicAuth " + basicAuth + "\n"));
  platform::Command command;
  command.program = fs::exists("/usr/bin/tinyproxy") ? "/usr/bin/tinyproxy" : "/usr/sbin/tinyproxy";
  // With -d tinyproxy stays in the foreground, so child_ is the proxy itself and the destructor's
  // Kill reaches it.
  command.args = {"-d", "-c", conf.string()};
  std::error_code error;
  child_ = platform::ChildProcess::Start(command, error);
  // Ready once it accepts a connection (a request to itself would loop).
  vltest::WaitUntil([&] {
    CURL* probe = curl_easy_init();
    curl_easy_setopt(probe, CURLOPT_URL, ("http://127.0.0.1:" + std::to_string(port_) + "/").c_str());
    curl_easy_setopt(probe, CURLOPT_CONNECT_ONLY, 1L);
    const bool up = curl_easy_perform(probe) == CURLE_OK;
    curl_easy_cleanup(probe);
    return up;
  });
}

TinyProxy::~TinyProxy() {
  if (child_.valid()) child_.Kill();
}

Socks5Proxy::Socks5Proxy(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_, 8);
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Starts last, when listen_ is already listening. A client that connects before the thread runs
  // waits in the backlog.
  thread_ = std::thread([this] { Serve(); });
}

// The shutdown wakes the thread out of a blocked accept, which ends Serve and lets the join
// return. A client still being handled is finished first.
Socks5Proxy::~Socks5Proxy() {
  ::shutdown(listen_, SHUT_RDWR);
  ::close(listen_);
  thread_.join();
}

// Loops because recv may deliver fewer bytes than asked for. False means an error or an early
// close; a size of 0 succeeds without reading, as an empty user name or password needs.
bool Socks5Proxy::ReadAll(int fd, void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Socks5Proxy::Serve() {
  while (true) {
    const int client = ::accept(listen_, nullptr, nullptr);
    if (client < 0) return;
    Handle(client);
    ::close(client);
  }
}

void Socks5Proxy::Handle(int client) {
  unsigned char head[2];
  if (!ReadAll(client, head, 2) || head[0] != 5) return;
  std::string methods(head[1], '\0');
  if (!ReadAll(client, methods.data(), methods.size())) return;
  const bool wantAuth = !user_.empty();
  // SOCKS5 method 2 is user and password, 0 is no login. With a user set, a client that offers
  // only method 0 is refused with 0xFF.
  const unsigned char method = wantAuth ? 2 : 0;
  if (methods.find(static_cast<char>(method)) == std::string::npos) {
    const unsigned char refuse[2] = {5, 0xFF};
    ::send(client, refuse, 2, MSG_NOSIGNAL);
    return;
  }
  const unsigned char choice[2] = {5, method};
  ::send(client, choice, 2, MSG_NOSIGNAL);
  if (wantAuth) {
    unsigned char ver, ulen, plen;
    std::string u, pw;
    if (!ReadAll(client, &ver, 1) || !ReadAll(client, &ulen, 1)) return;
    u.resize(ulen);
    if (!ReadAll(client, u.data(), ulen) || !ReadAll(client, &plen, 1)) return;
    pw.resize(plen);
    if (!ReadAll(client, pw.data(), plen)) return;
    // A status of 0 accepts the login. A wrong one is answered with 1 and dropped before
    // connections_ is counted up.
    const unsigned char status[2] = {1, static_cast<unsigned char>(u == user_ && pw == password_ ? 0 : 1)};
    ::send(client, status, 2, MSG_NOSIGNAL);
    if (status[1] != 0) return;
  }
  unsigned char req[10];
  // Only command 1 (CONNECT) and address type 1 (IPv4) go on. The last six bytes are then the
  // address and the port; a host name would have another length.
  if (!ReadAll(client, req, 4) || req[1] != 1 || req[3] != 1 || !ReadAll(client, req + 4, 6)) return;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // Address and port arrive in network byte order, just as sockaddr_in holds them, so they are
  // copied without conversion.
  std::memcpy(&target.sin_addr, req + 4, 4);
  std::memcpy(&target.sin_port, req + 8, 2);
  const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(upstream);
    return;
  }
  // Counted only after login and connection have succeeded, and before the reply goes out, so a
  // client that has its answer already finds itself counted.
  ++connections_;
  const unsigned char ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  ::send(client, ok, sizeof ok, MSG_NOSIGNAL);
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buffer[4096];
  // Moves one block per round; a side that was not served stays ready for the next poll. Ten
  // seconds without data end the connection.
  while (::poll(fds, 2, 10000) > 0) {
    const int from = (fds[0].revents & (POLLIN | POLLHUP)) ? 0 : 1;
    const ssize_t n = ::recv(fds[from].fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    ::send(fds[1 - from].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
  }
  ::close(upstream);
}


}  // namespace qptest

// Real proxies on 127.0.0.1 for the tests of the upgrade library: tinyproxy
// (HTTP, optional basic authentication) run as a child process, and a small
// SOCKS5 proxy of our own on a thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/Process.h"

namespace qptest {

// A port nothing listens on right now (the socket is closed again).
int FreePort();

// tinyproxy in the foreground with its own configuration.
class TinyProxy {
 public:
  static bool Available();
  // `basicAuth`: "user password", or "" for none.
  explicit TinyProxy(const std::string& basicAuth);
  ~TinyProxy();
  int port() const { return port_; }

 private:
  int port_ = 0;
  platform::ChildProcess child_;
};

// A minimal SOCKS5 proxy (RFC 1928, CONNECT to an IPv4 address, optional
// user/password of RFC 1929) serving connections one at a time on its own
// thread.
class Socks5Proxy {
 public:
  Socks5Proxy(std::string user, std::string password);
  ~Socks5Proxy();
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  static bool ReadAll(int fd, void* buffer, size_t size);
  void Serve();
  void Handle(int client);

  std::string user_, password_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace qptest

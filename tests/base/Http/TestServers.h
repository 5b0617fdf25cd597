// The peers of the HTTP client tests: cpp-httplib servers on 127.0.0.1 and
// tinyproxy. Kept apart from the interface headers: cpp-httplib pulls in
// zlib, whose headers declare a global name `intf`.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Process.h"

namespace httptest {

// What a server saw of one request.
struct SeenRequest {
  std::string method, path, range;
  std::vector<std::string> authorization;  // Authorization and Proxy-Authorization values
  std::string via, userAgent, contentType, custom;
};

// Routes: /text (UTF-8 text with Last-Modified), /empty, /missing (404),
// /echo/<path> (answers the decoded path), /basic (401, Basic only),
// POST /post (answers "got:" + body), /to-missing (302 to /missing),
// /hop/<n> (n redirects, then "landed").
class TextServer {
 public:
  TextServer();
  ~TextServer();
  std::string Url(const std::string& path) const;
  std::vector<SeenRequest> Seen();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// GET /x over TLS with a self-signed certificate.
class TlsServer {
 public:
  TlsServer(const std::string& certFile, const std::string& keyFile);
  ~TlsServer();
  std::string Url(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class Mode { Normal, IgnoreRanges, LongBody, ShortBody };

// GET /file of `size` pseudo-random bytes with ranges; it can break the
// connection at a byte (cutAt), ignore ranges, or send more or less than its
// HEAD answer announced. /missing answers 404.
class FileServer {
 public:
  explicit FileServer(size_t size);
  ~FileServer();
  std::string Url(const std::string& path = "/file") const;
  // "METHOD Range" of each request since the last call.
  std::vector<std::string> Requests();
  void SetLastModified(const std::string& value);

  std::string content;
  std::atomic<long long> cutAt{-1};
  std::atomic<Mode> mode{Mode::Normal};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate for 127.0.0.1 made by the openssl tool.
std::pair<std::string, std::string> MakeSelfSignedCert(const std::filesystem::path& folder);

int FreePort();

// tinyproxy in the foreground on a free port.
class TinyProxy {
 public:
  static bool Available();
  TinyProxy();
  ~TinyProxy();
  int port() const { return port_; }

 private:
  int port_ = 0;
  platform::ChildProcess child_;
};

}  // namespace httptest

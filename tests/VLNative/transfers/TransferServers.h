// The peers of the transfer tests: a file server with ranges that can send
// slowly, and a form server that records posted bodies. Kept apart from the
// interface headers (cpp-httplib pulls in zlib, whose headers declare a
// global name `intf`).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace transfertest {

// GET/HEAD /file: `content` with Content-Length, Last-Modified and ranges.
// With `delayMs` > 0 each piece of `pieceBytes` from the offset `delayFrom`
// on waits that long first.
class SlowFileServer {
 public:
  explicit SlowFileServer(std::string content);
  ~SlowFileServer();
  std::string Url(const std::string& path = "/file") const;
  // "METHOD Range" of each request so far.
  std::vector<std::string> Requests();

  const std::string content;
  std::atomic<int> delayMs{0};
  std::atomic<size_t> delayFrom{0};
  std::atomic<size_t> pieceBytes{16384};
  // A stalled link: the body stops before this offset (the connection stays
  // open, nothing more is sent) until the value is raised again.
  std::atomic<size_t> stallAt{SIZE_MAX};
  // A GET without a range, while set, is sent chunked and not ended: every
  // byte goes out, the answer stays open until the value is cleared.
  std::atomic<bool> holdEnd{false};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// POST /form answers "ok:" + the number of bytes received; GET /gbk answers
// a GBK text with its charset; every request is recorded.
class FormServer {
 public:
  FormServer();
  ~FormServer();
  std::string Url(const std::string& path) const;
  struct Seen {
    std::string method, target, contentType, body, custom;
  };
  std::vector<Seen> Requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// GET /file over TLS with a self-signed certificate for 127.0.0.1, made by
// the openssl tool in `folder` (cert.pem, key.pem); POST /echo answers the
// number of bytes received.
class TlsFileServer {
 public:
  TlsFileServer(const std::string& folder, std::string content);
  ~TlsFileServer();
  std::string Url(const std::string& path = "/file") const;
  std::string CertFile() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Takes connections and reads their requests but never answers; the
// connections stay open until the server ends.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::string Url(const std::string& path) const;
  // Requests whose head has arrived.
  int Requests() const { return requests_.load(); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port of 127.0.0.1 nobody listens on.
int ClosedPort();

}  // namespace transfertest

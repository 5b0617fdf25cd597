// A web server on 127.0.0.1 for the cache tests: resources with their MIME
// type and extra headers, a version text, slow answers and a POST sink, with
// hit counts. Kept in its own file: the HTTP library's zlib header declares a
// global `intf`.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cachetest {

class CacheServer {
 public:
  CacheServer();
  ~CacheServer();
  // Serves `body` at `path` (query ignored) with `mime` and `headers`.
  void Resource(const std::string& path, const std::string& body, const std::string& mime = "text/plain",
                const std::map<std::string, std::string>& headers = {});
  // Answers `path` with `status` and `body`.
  void Status(const std::string& path, int status, const std::string& body);
  // Sends `pieces` pieces of `piece` bytes, `gapMs` apart.
  void Slow(const std::string& path, int pieces, size_t piece, int gapMs);
  void Version(const std::string& text);
  // POST bodies received at any path.
  std::vector<std::string> Posts() const;
  // Cookie headers received for `path`.
  std::vector<std::string> Cookies(const std::string& path) const;
  int Hits(const std::string& path) const;
  std::string Url(const std::string& path) const;
  std::string Host() const { return Url("/"); }
  int Port() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cachetest

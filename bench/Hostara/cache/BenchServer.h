// A web server on 127.0.0.1 serving fixed texts (query ignored). Kept in its
// own file: the HTTP library's zlib header declares a global `intf`.
#pragma once

#include <memory>
#include <string>

namespace cachebench {

class BenchServer {
 public:
  BenchServer();
  ~BenchServer();
  void Text(const std::string& path, const std::string& body, const std::string& mime);
  std::string Url(const std::string& path) const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cachebench

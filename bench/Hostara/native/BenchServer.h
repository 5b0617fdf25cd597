// A loopback file server for the benchmarks (kept apart from the interface
// headers: cpp-httplib pulls in zlib, whose headers declare a global `intf`).
#pragma once

#include <memory>
#include <string>

class BenchServer {
 public:
  explicit BenchServer(std::string content);  // served at /file
  ~BenchServer();
  std::string Url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

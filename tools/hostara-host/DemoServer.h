// The demo pages' server on 127.0.0.1 (kept apart: the HTTP library's
// headers clash with the framework's interface names).
#pragma once

#include <memory>
#include <string>

class DemoServer {
 public:
  // Serves `folder` at "/" on a free port of 127.0.0.1; a file asked for
  // with "?attachment=<name>" comes as a download named <name>.
  explicit DemoServer(const std::string& folder);
  ~DemoServer();
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// GET http://127.0.0.1:<port><path>: the status (0 when nothing answered)
// and the body.
int LocalGet(int port, const std::string& path, std::string& body);

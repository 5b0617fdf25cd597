// shell-page-server --root <folder> [--port N]: serves the demo pages of the
// shell from <folder> on 127.0.0.1 (port 0: a free one) and prints
//   listening on http://127.0.0.1:<port>
// then one line per page report, `GET /report/<name>?k=v...`:
//   REPORT <name> {"k":"v",...}
// Runs until it is ended (SIGTERM).
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
  std::string root;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--root") == 0) root = argv[i + 1];
    else if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  }
  if (root.empty()) {
    std::fprintf(stderr, "usage: shell-page-server --root <folder> [--port N]\n");
    return 2;
  }
  httplib::Server server;
  if (!server.set_mount_point("/", root)) {
    std::fprintf(stderr, "no folder %s\n", root.c_str());
    return 1;
  }
  server.Get(R"(/report/([A-Za-z0-9_-]+))", [](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json values = nlohmann::json::object();
    // A parameter given twice keeps its last value.
    for (const auto& [key, value] : req.params) values[key] = value;
    std::cout << "REPORT " << req.matches[1].str() << ' ' << values.dump() << std::endl;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("ok", "text/plain");
  });
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::cout << "listening on http://127.0.0.1:" << bound << std::endl;
  server.listen_after_bind();
  return 0;
}

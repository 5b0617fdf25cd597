// shell-page-server --root <folder> [--port N]: serves the demo pages of the
// shell from <folder> on 127.0.0.1 (port 0: a free one) and prints
//   listening on http://127.0.0.1:<port>
// then one line per page report, `GET /report/<name>?k=v...`:
//   REPORT <name> {"k":"v",...}
// Runs until it is ended (SIGTERM). A missing, malformed or unknown argument
// gives the usage line, a missing folder or a port in use an error; then
// nothing is served.
#include <httplib.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "ToolArgs.h"

int main(int argc, char** argv) {
  std::string root;
  int port = 0;
  httplib::Server server;
  const int started = toolargs::RunTool("shell-page-server", "shell-page-server --root <folder> [--port N]", [&] {
    toolargs::ArgReader args(argc, argv);
    while (!args.Done()) {
      const std::string option = args.NextOption();
      if (option == "--root") root = args.Value(option);
      else if (option == "--port") port = args.Port(option);
      else toolargs::Unknown(option);
    }
    if (root.empty()) throw toolargs::UsageError("missing --root");
    if (!server.set_mount_point("/", toolargs::ExistingFolder(root).string()))
      throw toolargs::StartError("cannot serve " + root);
    port = toolargs::BindAlone(server, port);
    return 0;
  });
  if (started != 0) return started;
  server.Get(R"(/report/([A-Za-z0-9_-]+))", [](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json values = nlohmann::json::object();
    // A parameter given twice keeps its last value.
    for (const auto& [key, value] : req.params) values[key] = value;
    std::cout << "REPORT " << req.matches[1].str() << ' ' << values.dump() << std::endl;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("ok", "text/plain");
  });
  std::cout << "listening on http://127.0.0.1:" << port << std::endl;
  server.listen_after_bind();
  return 0;
}

// The fake message server as a program, for the main road and for trying
// the service by hand:
//
//   fake-message-server [--port N] [--messages N] [--script file.json]
//                       [--cert file --key file]
//
// --messages N serves N demo messages (ids 1..N, default 3, then one with
// the id 2^32 + 8: message ids are 64-bit). The script (all members
// optional) names the consumers whose identity is checked and what to serve:
//   {"consumers": [{"appId": "...", "token": "...", "appSecret": "...", "mac": "..."}],
//    "messages":  [<message>, ...],            served by offset
//    "batches":   [[<message>, ...], ...],     answers of the first fetches, in order
//    "files":     {"<path>": {"body": "...", "contentType": "..."}}}   under /files/
// Without consumers only the shape of the requests is checked.
//
// A missing, malformed or unknown argument gives the usage line, a missing
// file, a script that is not a JSON object or a port in use an error; then
// nothing is served.
//
// Prints "listening on <base address>" once it accepts requests, then
// serves until it is ended, reporting every refused request on standard
// error.
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "FakeMessageServer.h"
#include "ToolArgs.h"

int main(int argc, char** argv) {
  using fakeserver::Json;
  int port = 0, messages = 3;
  std::string cert, key;
  Json script = Json::object();
  const int parsed = toolargs::RunTool(
      "fake-message-server",
      "fake-message-server [--port N] [--messages N] [--script file.json] [--cert file --key file]", [&] {
        toolargs::ArgReader args(argc, argv);
        std::string scriptFile;
        while (!args.Done()) {
          const std::string option = args.NextOption();
          if (option == "--port") {
            port = args.Port(option);
          } else if (option == "--messages") {
            messages = static_cast<int>(args.Number(option, 0, 1000000));
          } else if (option == "--cert") {
            cert = args.Value(option);
          } else if (option == "--key") {
            key = args.Value(option);
          } else if (option == "--script") {
            scriptFile = args.Value(option);
          } else {
            toolargs::Unknown(option);
          }
        }
        if (cert.empty() != key.empty()) throw toolargs::UsageError("--cert and --key go together");
        if (!cert.empty()) {
          toolargs::ExistingFile(cert);
          toolargs::ExistingFile(key);
        }
        if (!scriptFile.empty()) {
          std::ifstream in(toolargs::ExistingFile(scriptFile));
          script = Json::parse(in, nullptr, false);
          if (script.is_discarded() || !script.is_object())
            throw toolargs::StartError("not a JSON object: " + scriptFile);
        }
        return 0;
      });
  if (parsed != 0) return parsed;

  fakeserver::FakeMessageServer server(std::nullopt, cert, key);
  for (const Json& item : script.value("consumers", Json::array())) {
    fakeserver::ServerConsumer consumer;
    consumer.appId = item.value("appId", consumer.appId);
    consumer.token = item.value("token", consumer.token);
    consumer.appSecret = item.value("appSecret", consumer.appSecret);
    consumer.mac = item.value("mac", consumer.mac);
    server.AddConsumer(consumer);
  }
  for (int id = 1; id <= messages; ++id)
    server.AddMessage(fakeserver::DemoMessage(id, "Demo message " + std::to_string(id) + " of the fake server"));
  if (messages > 0) {
    const long long large = (1LL << 32) + 8;
    server.AddMessage(fakeserver::DemoMessage(large, "Demo message " + std::to_string(large) + " of the fake server"));
  }
  for (const Json& message : script.value("messages", Json::array())) server.AddMessage(message);
  for (const Json& batch : script.value("batches", Json::array())) server.QueueBatch(batch.dump());
  // items() refers to its object: the value is kept while the loop runs.
  const Json files = script.value("files", Json::object());
  for (const auto& [path, file] : files.items())
    server.ServeFile(path, {file.value("body", ""), file.value("contentType", "application/octet-stream")});
  try {
    server.Start(port);
  } catch (const std::exception& e) {
    std::cerr << "fake-message-server: " << e.what() << '\n';
    return 1;
  }
  std::cout << "listening on " << server.BaseUrl() << std::endl;

  size_t reported = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto violations = server.Violations();
    for (; reported < violations.size(); ++reported) std::cerr << "refused: " << violations[reported] << std::endl;
  }
}

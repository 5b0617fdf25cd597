// fake_message_server: the test message server as a program, for trying
// the service by hand.
//
//   fake_message_server [--port N] [--script file.json]
//
// The script (all members optional):
//   {"consumer": {"appId": "...", "token": "...", "appSecret": "...", "mac": "..."},
//    "batches":  [[<message>, ...], ...],      answers of the fetches, in order
//    "files":    {"<path>": {"body": "...", "contentType": "..."}}}   under /files/
// It prints its address, then serves until it is killed, reporting every
// request that fails the server's checks on standard error.
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "FakeMessageServer.h"

int main(int argc, char** argv) {
  using nlohmann::json;
  int port = 0;
  json script = json::object();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port") {
      port = std::stoi(argv[i + 1]);
    } else if (option == "--script") {
      std::ifstream in(argv[i + 1]);
      script = json::parse(in, nullptr, false);
      if (script.is_discarded() || !script.is_object()) {
        std::cerr << "not a JSON object: " << argv[i + 1] << "\n";
        return 2;
      }
    } else {
      std::cerr << "usage: fake_message_server [--port N] [--script file.json]\n";
      return 2;
    }
  }
  push_test::ServerConsumer consumer;
  const json settings = script.value("consumer", json::object());
  consumer.appId = settings.value("appId", consumer.appId);
  consumer.token = settings.value("token", consumer.token);
  consumer.appSecret = settings.value("appSecret", consumer.appSecret);
  consumer.mac = settings.value("mac", consumer.mac);

  push_test::FakeMessageServer server(consumer, {}, {}, port);
  for (const auto& batch : script.value("batches", json::array())) server.QueueBatch(batch.dump());
  for (const auto& [path, file] : script.value("files", json::object()).items())
    server.ServeFile(path, {file.value("body", ""), file.value("contentType", "application/octet-stream")});
  std::cout << "fake message server listening on " << server.BaseUrl() << std::endl;

  size_t reported = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto violations = server.Violations();
    for (; reported < violations.size(); ++reported) std::cerr << "refused: " << violations[reported] << std::endl;
  }
}

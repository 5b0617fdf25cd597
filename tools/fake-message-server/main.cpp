// The fake message server as a program, for the main road:
//   fake-message-server [--port N] [--messages N]
// Serves N demo messages (ids 1..N, default 3, then one with the id 2^32 + 8)
// on 127.0.0.1 and prints
// "listening on <base address>" once it accepts requests; runs until it is
// ended.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "FakeMessageServer.h"

int main(int argc, char** argv) {
  int port = 0, messages = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::atoi(argv[i + 1]);
  }
  fakeserver::FakeMessageServer server;
  for (int id = 1; id <= messages; ++id)
    server.AddMessage(fakeserver::DemoMessage(id, "Demo message " + std::to_string(id) + " of the fake server"));
  // Message ids are 64-bit: the newest demo message has one above 2^32.
  if (messages > 0) {
    const long long large = (1LL << 32) + 8;
    server.AddMessage(fakeserver::DemoMessage(large, "Demo message " + std::to_string(large) + " of the fake server"));
  }
  try {
    server.Start(port);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  std::cout << "listening on " << server.BaseUrl() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

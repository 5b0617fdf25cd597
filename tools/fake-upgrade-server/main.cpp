// fake-upgrade-server: the stand-in upgrade server as a program.
//
//   fake-upgrade-server [--port N] [--code C] [--items FILE] [--head-only CODE]
//                       [--file URLPATH=LOCALFILE]... [--probe-delay MS]
//                       [--cert PEM --key PEM]
//
// Answers every exchange with a V2.0 document whose RETURN code is C
// ("0000") and whose SJXX holds the XML of FILE (UTF-8), or with a head-only
// answer; serves the given files; logs what it receives to stdout; runs until
// it is ended.
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "FakeUpgradeServer.h"

namespace {
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

int main(int argc, char** argv) {
  try {
    int port = 0;
    long long probeDelay = 0;
    std::string code = "0000", itemsFile, headOnly, cert, key;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--port") port = std::stoi(next());
      else if (arg == "--code") code = next();
      else if (arg == "--items") itemsFile = next();
      else if (arg == "--head-only") headOnly = next();
      else if (arg == "--probe-delay") probeDelay = std::stoll(next());
      else if (arg == "--cert") cert = next();
      else if (arg == "--key") key = next();
      else if (arg == "--file") {
        const std::string spec = next();
        const size_t eq = spec.find('=');
        if (eq == std::string::npos) throw std::runtime_error("--file URLPATH=LOCALFILE");
        files.emplace_back(spec.substr(0, eq), ReadAll(spec.substr(eq + 1)));
      } else {
        std::cerr << "unknown argument " << arg << "\n";
        return 2;
      }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<fakeupgrade::FakeUpgradeServer> server =
        cert.empty() ? std::make_unique<fakeupgrade::FakeUpgradeServer>()
                     : std::make_unique<fakeupgrade::FakeUpgradeServer>(cert, key);
    if (!headOnly.empty()) {
      server->SetReply(fakeupgrade::HeadOnlyReply(headOnly, ""));
    } else {
      fakeupgrade::ReplyDocument document;
      document.code = code;
      if (!itemsFile.empty()) document.items = ReadAll(itemsFile);
      server->SetReply(fakeupgrade::BodyReply(document));
    }
    for (auto& [path, bytes] : files) server->AddFile(path, std::move(bytes));
    server->SetProbeDelay(std::chrono::milliseconds(probeDelay));
    server->SetLogSink([](const std::string& line) { std::cout << line << std::endl; });
    std::cout << "listening on 127.0.0.1:" << server->Start(port) << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
    server->Stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "fake-upgrade-server: " << e.what() << "\n";
    return 1;
  }
}

// fake-upgrade-server: the stand-in upgrade server as a program.
//
//   fake-upgrade-server [--port N] [--code C] [--items FILE] [--head-only CODE]
//                       [--file URLPATH=LOCALFILE]... [--probe-delay MS]
//                       [--cert PEM --key PEM]
//
// Answers every exchange with a V2.0 document whose RETURN code is C
// ("0000") and whose SJXX holds the XML of FILE (UTF-8), or with a head-only
// answer; serves the given files; logs what it receives to stdout; runs until
// it is ended. A missing, malformed or unknown argument gives the usage line,
// a missing file or a port in use an error, before anything is served.
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "FakeUpgradeServer.h"
#include "ToolArgs.h"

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
    std::vector<std::pair<std::string, std::string>> files;  // the URL path and its bytes
    const int parsed = toolargs::RunTool(
        "fake-upgrade-server",
        "fake-upgrade-server [--port N] [--code C] [--items FILE] [--head-only CODE] "
        "[--file URLPATH=LOCALFILE]... [--probe-delay MS] [--cert PEM --key PEM]",
        [&] {
          toolargs::ArgReader args(argc, argv);
          while (!args.Done()) {
            const std::string option = args.NextOption();
            if (option == "--port") port = args.Port(option);
            else if (option == "--code") code = args.Value(option);
            else if (option == "--items") itemsFile = args.Value(option);
            else if (option == "--head-only") headOnly = args.Value(option);
            else if (option == "--probe-delay") probeDelay = args.Number(option, 0, 3600000);
            else if (option == "--cert") cert = args.Value(option);
            else if (option == "--key") key = args.Value(option);
            else if (option == "--file") files.push_back(args.Pair(option, "URLPATH=LOCALFILE"));
            else toolargs::Unknown(option);
          }
          if (cert.empty() != key.empty()) throw toolargs::UsageError("--cert and --key go together");
          for (const std::string& file : {itemsFile, cert, key})
            if (!file.empty()) toolargs::ExistingFile(file);
          // The files are read now: the contents are served.
          for (auto& [path, local] : files) local = ReadAll(toolargs::ExistingFile(local).string());
          return 0;
        });
    if (parsed != 0) return parsed;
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
    const int listening = server->Start(port);
    std::cout << "listening on 127.0.0.1:" << listening << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
    server->Stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "fake-upgrade-server: " << e.what() << "\n";
    return 1;
  }
}

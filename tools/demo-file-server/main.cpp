// demo-file-server: serves /<name> for every --file name=path on 127.0.0.1,
// with ranges (cpp-httplib answers them), Last-Modified from the file and,
// with --delay-ms, a pause before each 64 KiB piece so a download can be
// watched and cut short. Prints "port N" once it listens; --port 0 picks a
// free port.
//
//   demo-file-server --port 0 --file demo.bin=/path/to/demo.bin [--delay-ms 20]
//
// Every file must be there when it starts; a missing or malformed argument
// gives the usage line, a missing file or a port in use an error, and then
// nothing is served.
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "ToolArgs.h"

namespace {

std::string HttpDate(time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int delayMs = 0;
  std::map<std::string, std::string> files;
  const int parsed = toolargs::RunTool(
      "demo-file-server", "demo-file-server [--port N] --file name=path [--file name=path ...] [--delay-ms N]", [&] {
        toolargs::ArgReader args(argc, argv);
        while (!args.Done()) {
          const std::string option = args.NextOption();
          if (option == "--port") {
            port = args.Port(option);
          } else if (option == "--delay-ms") {
            delayMs = static_cast<int>(args.Number(option, 0, 60000));
          } else if (option == "--file") {
            const auto [name, path] = args.Pair(option, "name=path");
            files["/" + name] = path;
          } else {
            toolargs::Unknown(option);
          }
        }
        if (files.empty()) throw toolargs::UsageError("missing --file");
        for (const auto& [route, path] : files) toolargs::ExistingFile(path);
        return 0;
      });
  if (parsed != 0) return parsed;
  httplib::Server server;
  for (const auto& [route, path] : files) {
    const std::string file = path;
    server.Get(route, [file, delayMs](const httplib::Request& req, httplib::Response& res) {
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) {
        res.status = 404;
        return;
      }
      res.set_header("Last-Modified", HttpDate(st.st_mtime));
      res.set_header("Accept-Ranges", "bytes");
      const auto size = static_cast<size_t>(st.st_size);
      if (req.method == "HEAD") {
        res.set_header("Content-Length", std::to_string(size));
        return;
      }
      auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
      res.set_content_provider(size, "application/octet-stream",
                               [in, delayMs](size_t offset, size_t left, httplib::DataSink& sink) {
                                 if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                                 std::string piece(std::min<size_t>(left, 65536), '\0');
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
                                 return sink.write(piece.data(), static_cast<size_t>(in->gcount()));
                               });
    });
  }
  try {
    port = toolargs::BindAlone(server, port);
  } catch (const toolargs::StartError& e) {
    std::cerr << "demo-file-server: " << e.what() << "\n";
    return 1;
  }
  std::cout << "port " << port << std::endl;
  server.listen_after_bind();
  return 0;
}

// demo-file-server: serves /<name> for every --file name=path on 127.0.0.1,
// with ranges (cpp-httplib answers them), Last-Modified from the file and,
// with --delay-ms, a pause before each 64 KiB piece so a download can be
// watched and cut short. Prints "port N" once it listens; --port 0 picks a
// free port.
//
//   demo-file-server --port 0 --file demo.bin=/path/to/demo.bin [--delay-ms 20]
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
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--port") {
      port = std::stoi(value);
    } else if (key == "--delay-ms") {
      delayMs = std::stoi(value);
    } else if (key == "--file" && value.find('=') != std::string::npos) {
      files["/" + value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    } else {
      std::cerr << "usage: demo-file-server --port N --file name=path [--delay-ms N]\n";
      return 2;
    }
  }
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
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    std::cerr << "cannot listen on port " << port << "\n";
    return 1;
  }
  std::cout << "port " << port << std::endl;
  server.listen_after_bind();
  return 0;
}

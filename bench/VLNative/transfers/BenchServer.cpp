// The benchmark's file server: 256 MiB on 127.0.0.1.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace {

// Serves one block of memory over HTTP on the loopback address. The first PeerUrl call builds the
// single server: it fills the content, registers the handler, binds a free port and listens on its
// own thread. The constructor returns only once the server is running, so the URL can be used at
// once.
constexpr size_t kSize = 256u * 1024 * 1024;

struct Peer {
  httplib::Server server;
  std::string content;
  std::thread thread;
  int port = 0;
  Peer() : content(kSize, '\0') {
    for (size_t i = 0; i < kSize; i += 4096) content[i] = static_cast<char>(i >> 12);
    server.Get("/big.dat", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Last-Modified", "Tue, 01 Dec 2026 08:30:00 GMT");
      if (req.method == "HEAD") {
        res.set_header("Content-Length", std::to_string(content.size()));
        return;
      }
      res.set_content_provider(content.size(), "application/octet-stream",
                               [this](size_t offset, size_t left, httplib::DataSink& sink) {
                                 // Offers at most 1 MiB per call; the library calls again with a
                                 // higher offset.
                                 return sink.write(content.data() + offset, std::min<size_t>(left, 1 << 20));
                               });
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Peer() {
    // Makes the listening call return; without it the join would never end.
    server.stop();
    thread.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/big.dat"; }
};

Peer& ThePeer() {
  static Peer peer;
  return peer;
}

}  // namespace

std::string PeerUrl() { return ThePeer().Url(); }

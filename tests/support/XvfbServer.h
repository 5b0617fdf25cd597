// Starts a virtual X server (Xvfb) on a display number of its own. Test
// programs run side by side: two may pick the same number at once, and the
// one that loses ends at once while the socket of the winner is there. When
// the number had a stale lock, the loser can even hold the lock for a moment
// (both servers take the old lock for stale and remove it), so the display
// counts as ours only when our server is the one that answers on it.
//
// The server never resets: by default an X server resets when its last
// client leaves and drops every connection still being set up at that
// moment, so a client starting while another ends could not connect.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/Process.h"
#include "support/TestSupport.h"

namespace vltest {

// The pid a display's lock file names, 0 when there is none.
inline long XvfbLockOwner(const std::filesystem::path& lock) {
  std::ifstream in(lock);
  long pid = 0;
  return in >> pid ? pid : 0;
}

// The process that listens on the display's abstract socket (the address X
// clients try first), 0 when none answers.
inline long XvfbListener(int number) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  long pid = 0;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) pid = peer.pid;
  }
  ::close(fd);
  return pid;
}

// The server's process, invalid when no display could be had; `number` is
// its display number. `first` and `span` choose the range tried. A display
// whose server was killed left its lock and socket behind: it is free again.
inline platform::ChildProcess StartXvfb(const std::vector<std::string>& options, int& number, int first = 200,
                                        int span = 700) {
  namespace fs = std::filesystem;
  for (int attempt = 0; attempt < 40; ++attempt) {
    number = first + (::getpid() * 7 + attempt * 13) % span;
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const fs::path lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const long owner = XvfbLockOwner(lock);
    if (owner > 0 && (::kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM)) continue;
    if (fs::exists(lock) && owner <= 0) continue;  // being written by a server starting now
    std::error_code ec;
    fs::remove(socket, ec);
    // Without auto-repeat: a key the tests type is never held long enough
    // to repeat, however late a busy machine delivers its release.
    std::vector<std::string> args{":" + std::to_string(number), "-noreset", "-r"};
    args.insert(args.end(), options.begin(), options.end());
    platform::ChildProcess server = platform::ChildProcess::Start({"Xvfb", args, {}, {}}, ec);
    if (!server.valid()) continue;
    // Ours once it holds the lock and listens; a server that lost the
    // display to another one ends by itself.
    const long pid = static_cast<long>(server.pid());
    bool ours = false;
    WaitUntil([&] {
      ours = XvfbLockOwner(lock) == pid && fs::exists(socket) && XvfbListener(number) == pid;
      return ours || server.Wait(std::chrono::milliseconds::zero()).has_value();
    });
    if (ours) return server;
    if (server.valid()) server.Kill();
  }
  return {};
}

// Ends the server so that it removes its socket and lock file.
inline void StopXvfb(platform::ChildProcess& server) {
  if (!server.valid()) return;
  ::kill(static_cast<pid_t>(server.pid()), SIGTERM);
  if (!server.Wait(kHangBound)) server.Kill();
}

// Runs a desktop tool (xprop, xdotool, xwininfo) to its end and answers
// what it printed, or "" when it failed or did not end within the hang bound.
inline std::string RunTool(const std::vector<std::string>& args) {
  const std::filesystem::path out = TempDir() / "tool-out.txt";
  platform::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "\"$@\" > '" + out.string() + "' 2>&1", "sh"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  const platform::RunResult r = platform::RunAndWait(command, kHangBound);
  return r.exitCode == 0 && std::filesystem::exists(out) ? ReadFile(out) : std::string();
}

// A virtual X display of a test's own for its lifetime.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::vector<std::string>& options = {"-screen", "0", "1024x768x24", "-nolisten", "tcp"})
      : server_(StartXvfb(options, number_)) {}
  ~VirtualDisplay() { StopXvfb(server_); }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  bool ok() const { return server_.valid(); }
  std::string name() const { return ":" + std::to_string(number_); }

 private:
  int number_ = 0;  // set by the server's start, so declared first
  platform::ChildProcess server_;
};

}  // namespace vltest

#include "platform/LocalPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/KernelObjectFile.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Socket file names stay short so that an address always fits sun_path.
constexpr size_t kMaxSocketFileName = 80;

std::string_view StripPipePrefix(std::string_view name) {
  constexpr std::string_view prefix = "\\\\.\\pipe\\";
  if (name.size() < prefix.size()) return name;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return name;
  }
  return name.substr(prefix.size());
}

fs::path SocketPath(std::string_view name) {
  return detail::KernelObjectPath("pipe", StripPipePrefix(name), kMaxSocketFileName);
}

// The address of a socket file. A runtime folder too deep for sun_path is
// reached through a descriptor of the folder (/proc/self/fd/N/<file>); the
// descriptor must stay open while the address is used.
class SocketAddress {
 public:
  explicit SocketAddress(const fs::path& path) {
    addr_.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof addr_.sun_path) {
      dir_fd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd_ < 0) ThrowErrno("open " + path.parent_path().string());
      text = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + path.filename().string();
    }
    std::memcpy(addr_.sun_path, text.c_str(), text.size() + 1);
  }
  ~SocketAddress() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }
  const char* text() const { return addr_.sun_path; }

 private:
  sockaddr_un addr_{};
  int dir_fd_ = -1;
};

// Milliseconds left until `deadline` for poll(): -1 without limit.
int PollTimeout(bool forever, Clock::time_point deadline) {
  if (forever) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that poll does not return just before the deadline.
  return static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

// Waits until `fd` is ready for `events`; false on time-out.
bool WaitReady(int fd, short events, bool forever, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, PollTimeout(forever, deadline));
    if (r > 0) return true;  // also on errors and hang-up: the next call reports them
    if (r == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace

// ---- LocalPipe ----

std::unique_ptr<LocalPipe> LocalPipe::Connect(std::string_view name, std::chrono::milliseconds timeout) {
  const SocketAddress address(SocketPath(name));
  const bool forever = timeout.count() < 0;
  const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) ThrowErrno("socket");
    if (::connect(fd, address.get(), address.size()) == 0) {
      // Back to blocking; every read and write waits with poll first.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return Adopt(fd);
    }
    const int error = errno;
    ::close(fd);
    // Nobody listens (no file, or one left by a dead server) or the backlog
    // is full: try again until the time-out, as a client waits for a free
    // pipe instance.
    if (error != ENOENT && error != ECONNREFUSED && error != EAGAIN && error != EINTR) return nullptr;
    if (!forever && Clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::unique_ptr<LocalPipe> LocalPipe::Adopt(int fd) {
  const int abort_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (abort_fd < 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  return std::unique_ptr<LocalPipe>(new LocalPipe(fd, abort_fd));
}

LocalPipe::~LocalPipe() { Close(); }

void LocalPipe::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (abort_fd_ >= 0) ::close(abort_fd_);
  abort_fd_ = -1;
}

void LocalPipe::Abort() {
  // The count is never read back: the event stays readable for every later
  // wait.
  const uint64_t one = 1;
  if (abort_fd_ >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(abort_fd_, &one, sizeof one);
  }
}

bool LocalPipe::PeerReadEverything() const {
  if (fd_ < 0) return false;
  // A stream socket of this kind keeps what it sent charged to itself
  // (in buffer sizes, not bytes) until the peer has read it.
  int queued = 0;
  return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0;
}

PipeWait LocalPipe::WaitReadable(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return PipeWait::Failed;
  const bool forever = timeout.count() < 0;
  const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    pollfd p[2] = {{abort_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    const int r = ::poll(p, 2, PollTimeout(forever, deadline));
    if (r < 0 && errno != EINTR) return PipeWait::Failed;
    // An abort wins over bytes that came at the same time.
    if (r > 0 && p[0].revents != 0) return PipeWait::Aborted;
    // Errors and hang-up count as readable: the next read reports them.
    if (r > 0 && p[1].revents != 0) return PipeWait::Readable;
    if (!forever && Clock::now() >= deadline) return PipeWait::TimedOut;
  }
}

void LocalPipe::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

PipeStatus LocalPipe::ReadExact(void* buffer, size_t size, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return PipeStatus::Failed;
  const bool forever = timeout.count() < 0;
  const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    // Bytes already there are taken without waiting; only a wait for more
    // ends at Abort.
    const ssize_t n = ::recv(fd_, out + done, size - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || errno == ECONNRESET) return PipeStatus::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return PipeStatus::Failed;
    const auto left = forever ? kInfinite
                              : std::max(std::chrono::milliseconds(0),
                                         std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    switch (WaitReadable(left)) {
      case PipeWait::Readable: break;
      case PipeWait::TimedOut: return PipeStatus::TimedOut;
      case PipeWait::Aborted: return PipeStatus::Aborted;
      case PipeWait::Failed: return PipeStatus::Failed;
    }
  }
  return PipeStatus::Ok;
}

PipeStatus LocalPipe::WriteExact(const void* buffer, size_t size, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return PipeStatus::Failed;
  const bool forever = timeout.count() < 0;
  const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  const auto* in = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < size) {
    if (!WaitReady(fd_, POLLOUT, forever, deadline)) return PipeStatus::TimedOut;
    const ssize_t n = ::send(fd_, in + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno == EPIPE || errno == ECONNRESET) {
      return PipeStatus::Closed;
    } else if (errno != EAGAIN && errno != EINTR) {
      return PipeStatus::Failed;
    }
  }
  return PipeStatus::Ok;
}

// ---- LocalPipeServer ----

std::unique_ptr<LocalPipeServer> LocalPipeServer::Listen(std::string_view name) {
  std::unique_ptr<LocalPipeServer> server(new LocalPipeServer());
  const std::string_view bare = StripPipePrefix(name);
  // The lock file decides which server owns the name, so that replacing a
  // stale socket file never removes a live server's socket.
  server->lock_ = detail::KernelObjectFile::CreateOrOpen(
      detail::KernelObjectPath("pipelock", bare, kMaxSocketFileName), nullptr, nullptr);
  if (!server->lock_->TryLockByte(detail::KernelObjectFile::kFirstFreeByte)) {
    throw std::system_error(EADDRINUSE, std::generic_category(), "pipe already has a server");
  }
  const fs::path path = SocketPath(name);
  server->socket_path_ = path.string();
  ::unlink(path.c_str());  // left by a server that died

  server->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (server->listen_fd_ < 0) ThrowErrno("socket");
  {
    const SocketAddress address(path);
    if (::bind(server->listen_fd_, address.get(), address.size()) != 0) ThrowErrno("bind " + path.string());
  }
  // Only this user may connect; the peer check in Accept stands behind it.
  if (::chmod(path.c_str(), 0600) != 0) ThrowErrno("chmod " + path.string());
  if (::listen(server->listen_fd_, SOMAXCONN) != 0) ThrowErrno("listen");

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno("pipe");
  server->abort_read_ = fds[0];
  server->abort_write_ = fds[1];
  return server;
}

LocalPipeServer::~LocalPipeServer() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());  // we still own the name: lock_ is held
  }
  if (abort_read_ >= 0) ::close(abort_read_);
  if (abort_write_ >= 0) ::close(abort_write_);
}

void LocalPipeServer::Abort() {
  // The byte is never read: the pipe stays readable for every later Accept.
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(abort_write_, &byte, 1);
}

namespace {
// The pause of Accept after the system ran out of descriptors.
constexpr int kAcceptBackOffMs = 100;
}  // namespace

std::unique_ptr<LocalPipe> LocalPipeServer::Accept(std::chrono::milliseconds timeout) {
  const bool forever = timeout.count() < 0;
  const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    pollfd p[2] = {{abort_read_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    const int r = ::poll(p, 2, PollTimeout(forever, deadline));
    if (r < 0 && errno != EINTR) ThrowErrno("poll");
    if (p[0].revents != 0) return nullptr;
    if (r <= 0 || p[1].revents == 0) {
      if (!forever && Clock::now() >= deadline) return nullptr;
      continue;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of descriptors or memory: the connection stays pending and the
        // socket readable, so trying again at once would spin. Pause (Abort
        // still ends the pause) until something may have been freed.
        pollfd a{abort_read_, POLLIN, 0};
        const int pause = forever ? kAcceptBackOffMs
                                  : std::min<int>(kAcceptBackOffMs, std::max(0, PollTimeout(false, deadline)));
        if (::poll(&a, 1, pause) > 0) return nullptr;
        if (!forever && Clock::now() >= deadline) return nullptr;
      }
      continue;  // otherwise the client gave up in between, or EINTR
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(fd);  // a peer of another user: refused
      continue;
    }
    return LocalPipe::Adopt(fd);
  }
}

}  // namespace platform

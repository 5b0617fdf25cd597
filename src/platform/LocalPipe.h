// A local duplex byte stream between processes of one user, standing in for
// a Windows named pipe in byte mode.
//
// The server listens on a Unix-domain stream socket in the runtime folder,
// named after the pipe (`ParlwickV2` and `\\.\pipe\ParlwickV2` are the same
// pipe). One live server per name: a second Listen fails while the first
// lives; a socket file left by a dead server is replaced. Accept takes only
// peers running as the server's own user (SO_PEERCRED); others are closed.
// No call raises SIGPIPE: writes use MSG_NOSIGNAL and report a closed peer.
//
// Threads: one thread may read while another writes on the same LocalPipe;
// Close and destruction must not overlap with a read or write in progress.
// LocalPipe::Abort and LocalPipeServer::Abort may be called from any thread
// (but not together with Close or destruction); they are how a waiting
// thread is told to stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

namespace detail {
class KernelObjectFile;
}

enum class PipeStatus {
  Ok,        // every byte moved
  Closed,    // the peer closed (or reset) the stream
  TimedOut,  // the time-out passed first; bytes may have moved in part
  Failed,    // any other error
  Aborted,   // a read had to wait after Abort was called; bytes may have moved in part
};

// What LocalPipe::WaitReadable saw.
enum class PipeWait {
  Readable,  // bytes wait, or the peer closed: the next read tells which
  TimedOut,  // the time-out passed first
  Aborted,   // Abort was called (now or before)
  Failed,    // the pipe is closed on this side, or polling failed
};

class LocalPipe {
 public:
  static constexpr std::chrono::milliseconds kInfinite{-1};

  // Connects to the server of `name`, retrying while nobody listens or the
  // server is busy, until `timeout` passes; nullptr then.
  static std::unique_ptr<LocalPipe> Connect(std::string_view name, std::chrono::milliseconds timeout);

  LocalPipe(const LocalPipe&) = delete;
  LocalPipe& operator=(const LocalPipe&) = delete;
  ~LocalPipe();

  // Reads / writes exactly `size` bytes, waiting at most `timeout` in all.
  // A read takes the bytes already there; once Abort was called, a read
  // that would have to wait for more ends Aborted at once.
  PipeStatus ReadExact(void* buffer, size_t size, std::chrono::milliseconds timeout = kInfinite);
  PipeStatus WriteExact(const void* buffer, size_t size, std::chrono::milliseconds timeout = kInfinite);
  // Waits until a read would not block, without taking any byte, up to
  // `timeout`; a server waits so for the next request of an idle client
  // without polling. Aborted once Abort was called.
  PipeWait WaitReadable(std::chrono::milliseconds timeout = kInfinite);
  // Makes every waiting and later WaitReadable return Aborted, and ends
  // every wait of a read (now or later); safe from any thread until Close.
  // Bytes already there are still read, and writes go on unaffected, so
  // that an answer under way can still be completed.
  void Abort();
  // Ends this side's writing; the peer reads end-of-stream, reading goes on.
  void ShutdownWrite();
  // Whether the peer has read every byte written on this side (false also
  // when that cannot be told).
  bool PeerReadEverything() const;
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  friend class LocalPipeServer;
  // Takes `fd` over (closed on failure); throws std::system_error when the
  // abort event cannot be made.
  static std::unique_ptr<LocalPipe> Adopt(int fd);
  LocalPipe(int fd, int abort_fd) : fd_(fd), abort_fd_(abort_fd) {}
  int fd_ = -1;
  int abort_fd_ = -1;  // eventfd: readable once Abort ran
};

class LocalPipeServer {
 public:
  // Starts listening on pipe `name`. Throws std::system_error when another
  // server of that name is alive or the socket cannot be made.
  static std::unique_ptr<LocalPipeServer> Listen(std::string_view name);

  LocalPipeServer(const LocalPipeServer&) = delete;
  LocalPipeServer& operator=(const LocalPipeServer&) = delete;
  ~LocalPipeServer();

  // Waits for the next client of this user, up to `timeout`; nullptr on
  // time-out or once Abort was called.
  std::unique_ptr<LocalPipe> Accept(std::chrono::milliseconds timeout = LocalPipe::kInfinite);
  // Makes every waiting and later Accept return nullptr; safe from any thread.
  void Abort();

 private:
  LocalPipeServer() = default;

  std::unique_ptr<detail::KernelObjectFile> lock_;  // held while this server lives
  int listen_fd_ = -1;
  int abort_read_ = -1;  // self-pipe: readable once Abort ran
  int abort_write_ = -1;
  std::string socket_path_;
};

}  // namespace platform

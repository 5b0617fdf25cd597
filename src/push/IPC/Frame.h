// Pipe frames, the same in both directions (little-endian):
//   [int64 id length][id, UTF-16LE][int64 data length][data]
// An id length of -1 is the close marker: the sender ends the connection and
// nothing follows. 0 or any other negative id length means no id. The data is
// a named-value stream, absent when its length is 0.
//
// The reader trusts no length: an id longer than the limit or of odd size,
// and a data length that is negative or above the limit, refuse the frame
// before anything is allocated; data is read in 64 KiB pieces, so memory
// grows only with the bytes that really arrive. Reading and writing go
// through plain functions so the same code serves the service, the client
// library and in-memory tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/LocalPipe.h"
#include "push/IPC/MessageData.h"

namespace push::ipc {

inline constexpr int64_t kCloseMarker = -1;
inline constexpr size_t kPieceSize = 65536;

struct TFrameLimits {
  size_t MaxIdBytes = 1024;
  size_t MaxDataBytes = 4 * 1024 * 1024;
  // Waiting for the first byte of a frame; -1 ms: no limit.
  std::chrono::milliseconds IdleTimeout{60000};
  // The rest of a frame once its first byte came; -1 ms: no limit.
  std::chrono::milliseconds StallTimeout{10000};
};

// Moves exactly `size` bytes within `timeout` (-1 ms: no limit), as
// platform::LocalPipe::ReadExact / WriteExact do.
using TReadExact = std::function<platform::PipeStatus(void* buffer, size_t size, std::chrono::milliseconds timeout)>;
using TWriteExact =
    std::function<platform::PipeStatus(const void* buffer, size_t size, std::chrono::milliseconds timeout)>;

// Where a frame read or write stopped.
enum class TFramePart { IdLength, Id, DataLength, Data };

enum class TFrameStatus {
  Ok,
  CloseMarker,  // the peer sent -1 as id length (read only)
  Stopped,      // the stop test turned true while waiting for a frame (read only)
  Refused,      // a length outside the limits (read only)
  Failed,       // the pipe failed, closed or timed out; see Pipe
};

struct TFrameResult {
  TFrameStatus Status = TFrameStatus::Ok;
  TFramePart Part = TFramePart::IdLength;
  platform::PipeStatus Pipe = platform::PipeStatus::Ok;
  int64_t Length = 0;  // the refused length, for Refused

  bool ok() const { return Status == TFrameStatus::Ok; }
};

// Reads one frame into `message` (id and data). While waiting for the first
// byte the reader checks `stop` (when given) every `pollSlice`, so a server
// can end idle connections promptly.
TFrameResult ReadFrame(const TReadExact& read, const TFrameLimits& limits, TMessageData& message,
                       const std::function<bool()>& stop = {},
                       std::chrono::milliseconds pollSlice = std::chrono::milliseconds(200));

// Writes `message` as one frame: id length and id in one write, the data
// length, then the data in pieces of at most 64 KiB; all within `timeout`.
TFrameResult WriteFrame(const TWriteExact& write, const TMessageData& message,
                        std::chrono::milliseconds timeout = platform::LocalPipe::kInfinite);

// Writes the close marker.
platform::PipeStatus WriteCloseMarker(const TWriteExact& write,
                                      std::chrono::milliseconds timeout = platform::LocalPipe::kInfinite);

// The same frame as bytes (tests, benchmarks).
std::string EncodeFrame(const TMessageData& message);

// Adapters for a platform pipe.
TReadExact PipeReader(platform::LocalPipe& pipe);
TWriteExact PipeWriter(platform::LocalPipe& pipe);

}  // namespace push::ipc

/*
 * Turns a message into a pipe frame and back, moving bytes through caller-supplied read and write
 * functions. ReadFrame waits for the first byte under the idle limit, then spends one stall budget
 * on the rest, checking each length before it allocates. WriteFrame sends the same layout under a
 * single deadline, and EncodeFrame builds it in memory. A failed step ends the call at once with
 * the part it reached, so after a failure the stream stands in mid-frame and cannot carry another
 * one.
 */
#include "push/IPC/Frame.h"

#include <algorithm>

#include "push/IPC/WireText.h"

namespace push::ipc {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using platform::PipeStatus;

// Assembles the value byte by byte, so the host's own byte order does not matter. Eight FF bytes
// give -1, the close marker.
int64_t GetInt64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<int64_t>(v);
}

// Lowest byte first: 300 goes out as 2C 01 and six zero bytes.
void PutInt64(std::string& out, int64_t value) {
  const auto v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A time budget that may be unlimited.
class TDeadline {
 public:
  // A negative budget puts end_ in the past, which is harmless because forever_ is tested before
  // end_ is used.
  explicit TDeadline(milliseconds budget) : forever_(budget.count() < 0), end_(Clock::now() + budget) {}
  bool forever() const { return forever_; }
  milliseconds left() const {
    if (forever_) return platform::LocalPipe::kInfinite;
    // Rounding up keeps a remainder of 0.4 ms from becoming a zero wait, and the clamp matters
    // because a late -1 ms would mean no limit.
    return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(end_ - Clock::now()));
  }
  bool passed() const { return !forever_ && Clock::now() >= end_; }

 private:
  bool forever_;
  Clock::time_point end_;
};

TFrameResult Fail(TFramePart part, PipeStatus pipe) { return {TFrameStatus::Failed, part, pipe, 0}; }

// The id length and id as one block, as both ends write them.
std::string IdBlock(const TMessageData& message) {
  // The length counts encoded bytes, not characters: a 32-digit id takes 64 bytes, so the block is
  // 72 bytes long.
  const std::string id = ToWireText(message.GetID());
  std::string block;
  PutInt64(block, static_cast<int64_t>(id.size()));
  block += id;
  return block;
}

}  // namespace

TFrameResult ReadFrame(const TReadExact& read, const TFrameLimits& limits, TMessageData& message,
                       const std::function<bool()>& stop, milliseconds pollSlice) {
  uint8_t field[8];

  // Between frames: wait for the first byte, looking at `stop` now and then.
  const TDeadline idle(limits.IdleTimeout);
  for (;;) {
    // The stop test comes before the deadline, so a stop wins when both are due.
    if (stop && stop()) return {TFrameStatus::Stopped, TFramePart::IdLength, PipeStatus::Ok, 0};
    if (idle.passed()) return Fail(TFramePart::IdLength, PipeStatus::TimedOut);
    milliseconds wait = idle.left();
    // With a stop test, 60000 ms left and a 200 ms slice wait 200 ms, while 50 ms left wait 50.
    // Without one, the whole remainder is a single wait.
    if (stop && (idle.forever() || wait > pollSlice)) wait = pollSlice;
    const PipeStatus status = read(field, 1, wait);
    if (status == PipeStatus::Ok) break;
    // A time-out only ends this slice; the loop's idle test decides whether the budget is really
    // spent.
    if (status != PipeStatus::TimedOut) return Fail(TFramePart::IdLength, status);
  }

  // Inside a frame: the rest must come within the stall budget.
  const TDeadline stall(limits.StallTimeout);
  if (const PipeStatus s = read(field + 1, 7, stall.left()); s != PipeStatus::Ok) {
    return Fail(TFramePart::IdLength, s);
  }
  const int64_t idLength = GetInt64(field);
  if (idLength == kCloseMarker) return {TFrameStatus::CloseMarker, TFramePart::IdLength, PipeStatus::Ok, 0};
  // With no id in the frame, the message keeps the id it came with.
  if (idLength > 0) {
    // The limit itself is allowed: with the default of 1024, an id of 1024 bytes passes, while
    // 1026 or 7 is refused. Odd sizes cannot hold whole UTF-16 units.
    if (static_cast<uint64_t>(idLength) > limits.MaxIdBytes || idLength % 2 != 0) {
      return {TFrameStatus::Refused, TFramePart::Id, PipeStatus::Ok, idLength};
    }
    std::string id(static_cast<size_t>(idLength), '\0');
    if (const PipeStatus s = read(id.data(), id.size(), stall.left()); s != PipeStatus::Ok) {
      return Fail(TFramePart::Id, s);
    }
    message.SetID(FromWireText(id));
  }

  if (const PipeStatus s = read(field, 8, stall.left()); s != PipeStatus::Ok) {
    return Fail(TFramePart::DataLength, s);
  }
  const int64_t dataLength = GetInt64(field);
  if (dataLength < 0 || static_cast<uint64_t>(dataLength) > limits.MaxDataBytes) {
    return {TFrameStatus::Refused, TFramePart::DataLength, PipeStatus::Ok, dataLength};
  }
  TBytes& storage = message.Data().Storage();
  size_t left = static_cast<size_t>(dataLength);
  // A length of 150000 is read as 65536, 65536 and 18928 bytes. Pieces are appended to what the
  // storage already holds, so callers pass an empty message.
  while (left > 0) {
    const size_t piece = std::min(left, kPieceSize);
    const size_t at = storage.size();
    storage.resize(at + piece);
    if (const PipeStatus s = read(storage.data() + at, piece, stall.left()); s != PipeStatus::Ok) {
      return Fail(TFramePart::Data, s);
    }
    left -= piece;
  }
  return {};
}

// Each step gets what the earlier ones left of the timeout. The id length shares a write with the
// id, so its failure is reported as Id.
TFrameResult WriteFrame(const TWriteExact& write, const TMessageData& message, milliseconds timeout) {
  const TDeadline deadline(timeout);
  const std::string idBlock = IdBlock(message);
  if (const PipeStatus s = write(idBlock.data(), idBlock.size(), deadline.left()); s != PipeStatus::Ok) {
    return Fail(TFramePart::Id, s);
  }
  const TBytes& data = message.Data().Storage();
  std::string size;
  PutInt64(size, static_cast<int64_t>(data.size()));
  if (const PipeStatus s = write(size.data(), size.size(), deadline.left()); s != PipeStatus::Ok) {
    return Fail(TFramePart::DataLength, s);
  }
  for (size_t at = 0; at < data.size(); at += kPieceSize) {
    const size_t piece = std::min(kPieceSize, data.size() - at);
    if (const PipeStatus s = write(data.data() + at, piece, deadline.left()); s != PipeStatus::Ok) {
      return Fail(TFramePart::Data, s);
    }
  }
  return {};
}

PipeStatus WriteCloseMarker(const TWriteExact& write, milliseconds timeout) {
  std::string marker;
  PutInt64(marker, kCloseMarker);
  return write(marker.data(), marker.size(), timeout);
}

std::string EncodeFrame(const TMessageData& message) {
  std::string bytes = IdBlock(message);
  const TBytes& data = message.Data().Storage();
  PutInt64(bytes, static_cast<int64_t>(data.size()));
  bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
  return bytes;
}

// The returned function keeps a reference, so the pipe must outlive it; the same holds for
// PipeWriter.
TReadExact PipeReader(platform::LocalPipe& pipe) {
  return [&pipe](void* buffer, size_t size, milliseconds timeout) { return pipe.ReadExact(buffer, size, timeout); };
}

TWriteExact PipeWriter(platform::LocalPipe& pipe) {
  return [&pipe](const void* buffer, size_t size, milliseconds timeout) {
    return pipe.WriteExact(buffer, size, timeout);
  };
}

}  // namespace push::ipc

/*
 * Checks how message frames are laid out, written and read, with callbacks in memory in place of a
 * pipe. A frame is an 8-byte id length, the id in UTF-16LE, an 8-byte data length and the data.
 * The expected bytes are put together by hand-written helpers, and the memory peer hands them to
 * the reader while noting the size of each read, which shows how far the reader went before it
 * refused or failed. Further tests cover frames cut short, reading in pieces and the ways a wait
 * ends.
 */
#include "push/IPC/Frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "push/IPC/Bytes.h"

namespace {

using namespace pipetest;
using namespace std::chrono_literals;
using platform::PipeStatus;
using push::ipc::TFrameLimits;
using push::ipc::TFramePart;
using push::ipc::TFrameResult;
using push::ipc::TFrameStatus;
using push::ipc::TMessageData;

// A peer in memory: hands out its bytes, then reports the stream closed.
// Records the size of every read asked for.
struct MemoryPeer {
  explicit MemoryPeer(std::string data) : bytes(std::move(data)) {}

  std::string bytes;
  size_t pos = 0;
  std::vector<size_t> reads;

  push::ipc::TReadExact Reader() {
    // The callback holds a pointer to this peer, so the peer must outlive it and stay where it is.
    return [this](void* buffer, size_t size, std::chrono::milliseconds) {
      reads.push_back(size);
      // The position never passes the end, so the subtraction cannot wrap. A read for more than is
      // left uses up the rest and reports the close without copying anything.
      if (bytes.size() - pos < size) {
        pos = bytes.size();
        return PipeStatus::Closed;
      }
      std::memcpy(buffer, bytes.data() + pos, size);
      pos += size;
      return PipeStatus::Ok;
    };
  }
};

const std::string kSignalEntry = Entry("Command", "SIGNAL");
// No id and 32 bytes of data: 8 + 8 + 32 = 48 bytes.
const std::string kSignalRequest = Int64LE(0) + Int64LE(32) + kSignalEntry;

TEST(Frame, SignalRequestIsThe48DocumentedBytesBothWays) {
  TMessageData request;
  request.Data().WriteUTF8String("Command", "SIGNAL");
  EXPECT_EQ(Hex(push::ipc::EncodeFrame(request)), Hex(kSignalRequest));
  ASSERT_EQ(kSignalRequest.size(), 48u);

  // The writer sends the id block, the size and the data, in that order.
  std::vector<std::string> writes;
  const auto sent = push::ipc::WriteFrame(
      [&](const void* buffer, size_t size, std::chrono::milliseconds) {
        // Keeps every call as a string of its own, so the split into writes is compared and not
        // just the joined bytes.
        writes.emplace_back(static_cast<const char*>(buffer), size);
        return PipeStatus::Ok;
      },
      request);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(writes, (std::vector<std::string>{Int64LE(0), Int64LE(32), kSignalEntry}));

  MemoryPeer peer{kSignalRequest};
  TMessageData got;
  ASSERT_TRUE(push::ipc::ReadFrame(peer.Reader(), {}, got).ok());
  EXPECT_EQ(got.GetID(), "");
  EXPECT_EQ(got.Data().ReadUTF8String("Command"), "SIGNAL");
}

TEST(Frame, AnswerWithoutValuesIsSixteenZeroBytes) {
  // Both lengths are zero and nothing follows them: 8 + 8 = 16.
  EXPECT_EQ(push::ipc::EncodeFrame(TMessageData{}), std::string(16, '\0'));
}

TEST(Frame, CloseMarkerAndIdLengths) {
  {
    MemoryPeer peer{Int64LE(-1) + "anything after it is not read"};
    TMessageData got;
    EXPECT_EQ(push::ipc::ReadFrame(peer.Reader(), {}, got).Status, TFrameStatus::CloseMarker);
    // Only the 8 length bytes may be consumed; the text behind the marker stays unread.
    EXPECT_EQ(peer.pos, 8u);
  }
  {
    // Negative lengths other than -1 mean "no id".
    MemoryPeer peer{Int64LE(-2) + Int64LE(32) + kSignalEntry};
    TMessageData got;
    ASSERT_TRUE(push::ipc::ReadFrame(peer.Reader(), {}, got).ok());
    EXPECT_EQ(got.GetID(), "");
    EXPECT_EQ(got.Data().ReadUTF8String("Command"), "SIGNAL");
  }
  {
    // Two characters take 4 bytes in UTF-16LE, and the length counts bytes.
    MemoryPeer peer{Int64LE(4) + AsciiUtf16("id") + Int64LE(0)};
    TMessageData got;
    ASSERT_TRUE(push::ipc::ReadFrame(peer.Reader(), {}, got).ok());
    EXPECT_EQ(got.GetID(), "id");
    EXPECT_TRUE(got.Data().Storage().empty());
    // ... and an id written back goes out the same way.
    EXPECT_EQ(push::ipc::EncodeFrame(got), peer.bytes);
  }
}

TEST(Frame, LengthsOutsideTheLimitsAreRefusedBeforeAnythingIsAllocated) {
  struct Case {
    const char* what;
    std::string bytes;
    TFramePart part;
  };
  // Positive and even, so only the size limit can refuse it, not the tests for sign or odd length.
  const int64_t big = int64_t{1} << 62;
  // 1026 is the smallest even length above the limit of 1024, so it is refused for its size. 4 MiB
  // + 1 is likewise the first data length too many.
  const std::vector<Case> cases = {
      {"id 2^62", Int64LE(big), TFramePart::Id},
      {"id of odd size", Int64LE(3) + "abc", TFramePart::Id},
      {"id above 1 KiB", Int64LE(1026), TFramePart::Id},
      {"id of maximum int64", Int64LE(std::numeric_limits<int64_t>::max()), TFramePart::Id},
      {"data -1", Int64LE(0) + Int64LE(-1), TFramePart::DataLength},
      {"data of minimum int64", Int64LE(0) + Int64LE(std::numeric_limits<int64_t>::min()), TFramePart::DataLength},
      {"data 4 MiB + 1", Int64LE(0) + Int64LE(4 * 1024 * 1024 + 1), TFramePart::DataLength},
      {"data 2^62", Int64LE(0) + Int64LE(big), TFramePart::DataLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The extra bytes let a read past the length succeed, so a reader that went on would be
    // noticed.
    MemoryPeer peer{c.bytes + std::string(64, 'x')};
    TMessageData got;
    const TFrameResult result = push::ipc::ReadFrame(peer.Reader(), {}, got);
    EXPECT_EQ(result.Status, TFrameStatus::Refused);
    EXPECT_EQ(result.Part, c.part);
    // A capacity of 0 shows that no room was set aside for the data, and reads of at most 8 bytes
    // show that only length fields were asked for.
    EXPECT_EQ(got.Data().Storage().capacity(), 0u);
    EXPECT_LE(*std::max_element(peer.reads.begin(), peer.reads.end()), 8u);
  }
  // The largest allowed sizes pass.
  MemoryPeer peer{Int64LE(1024) + std::string(1024, 'i') + Int64LE(0)};
  TMessageData got;
  EXPECT_TRUE(push::ipc::ReadFrame(peer.Reader(), {}, got).ok());
}

TEST(Frame, ClientLimitIsSmaller) {
  TFrameLimits client;
  client.MaxDataBytes = 1024 * 1024;
  // One byte above the lowered limit, yet well within the default of 4 MiB, so only the caller's
  // limit can refuse it.
  MemoryPeer peer{Int64LE(0) + Int64LE(1024 * 1024 + 1)};
  TMessageData got;
  EXPECT_EQ(push::ipc::ReadFrame(peer.Reader(), client, got).Status, TFrameStatus::Refused);
}

TEST(Frame, AFrameCutShortFailsAtThePartWhereItEnds) {
  // The id length fills bytes 0 to 7, the id 8 to 11, the data length 12 to 19, and the data
  // starts at 20. So 10 bytes end inside the id, 14 inside the data length, and 20 just before the
  // first data byte.
  const std::string whole = Int64LE(4) + AsciiUtf16("id") + Int64LE(32) + kSignalEntry;
  struct Case {
    size_t keep;
    TFramePart part;
  };
  for (const Case c : {Case{0, TFramePart::IdLength}, Case{5, TFramePart::IdLength}, Case{10, TFramePart::Id},
                       Case{14, TFramePart::DataLength}, Case{20, TFramePart::Data},
                       Case{whole.size() - 1, TFramePart::Data}}) {
    SCOPED_TRACE(c.keep);
    MemoryPeer peer{whole.substr(0, c.keep)};
    TMessageData got;
    const TFrameResult result = push::ipc::ReadFrame(peer.Reader(), {}, got);
    EXPECT_EQ(result.Status, TFrameStatus::Failed);
    EXPECT_EQ(result.Part, c.part);
    EXPECT_EQ(result.Pipe, PipeStatus::Closed);
  }
}

TEST(Frame, DataIsReadInPiecesOf64KiB) {
  TMessageData big;
  // Three pieces of 65536 bytes hold 196608, so this value needs at least four reads.
  big.Data().WriteUTF8String("Blob", std::string(200000, 'b'));
  MemoryPeer peer{push::ipc::EncodeFrame(big)};
  TMessageData got;
  ASSERT_TRUE(push::ipc::ReadFrame(peer.Reader(), {}, got).ok());
  EXPECT_EQ(got.Data().ReadUTF8String("Blob").size(), 200000u);
  EXPECT_LE(*std::max_element(peer.reads.begin(), peer.reads.end()), push::ipc::kPieceSize);
}

TEST(Frame, WaitingForAFrameEndsOnStopOrIdleTimeout) {
  std::vector<std::chrono::milliseconds> waits;
  // Delivers nothing and reports a time-out at once, so the test takes no real time. The recorded
  // waits show how the waiting is divided up.
  const push::ipc::TReadExact silent = [&](void*, size_t, std::chrono::milliseconds timeout) {
    waits.push_back(timeout);
    return PipeStatus::TimedOut;
  };
  TMessageData got;
  int polls = 0;
  TFrameLimits limits;  // 60 s idle: the stop test is what ends the wait
  // The stop test runs before each wait of 50 ms. Polls 1 to 3 return false and are each followed
  // by a wait; the fourth returns true, which makes three waits.
  const auto result = push::ipc::ReadFrame(silent, limits, got, [&] { return ++polls > 3; }, 50ms);
  EXPECT_EQ(result.Status, TFrameStatus::Stopped);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{50ms, 50ms, 50ms}));

  // With no idle time and no stop test, the silence ends as a failure. The pipe status says
  // TimedOut, which tells it from a peer that closed.
  limits.IdleTimeout = 0ms;
  const auto idle = push::ipc::ReadFrame(silent, limits, got);
  EXPECT_EQ(idle.Status, TFrameStatus::Failed);
  EXPECT_EQ(idle.Pipe, PipeStatus::TimedOut);
}

}  // namespace

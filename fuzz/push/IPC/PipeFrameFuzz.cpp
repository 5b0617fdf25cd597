// Feeds arbitrary bytes to the two readers that face the pipe: the frame
// reader (as if a client sent them) and the named-value stream (as if they
// were a frame's data). Both must stay inside their input, allocate nothing
// from an announced length, and keep their invariants:
//   - a frame that was read encodes to bytes that read back the same;
//   - a value written to a received stream reads back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "push/IPC/Frame.h"
#include "push/IPC/StreamStorage.h"

namespace {

using platform::PipeStatus;
using push::ipc::TMessageData;
using push::ipc::TStreamStorage;

const char* const kNames[] = {"Command", "Consumer", "Success", "ErrorMsg", "ErrorCode", "FeedInfo", "A"};

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

push::ipc::TReadExact MemoryReader(const uint8_t* data, size_t size, size_t& pos) {
  return [data, size, &pos](void* buffer, size_t want, std::chrono::milliseconds) {
    if (size - pos < want) {
      pos = size;
      return PipeStatus::Closed;
    }
    std::memcpy(buffer, data + pos, want);
    pos += want;
    return PipeStatus::Ok;
  };
}

void ReadAll(TStreamStorage& stream) {
  for (const char* name : kNames) {
    stream.ReadUTF8String(name);
    stream.ReadBoolean(name);
    stream.ReadInteger(name);
    stream.ReadReal(name);
    stream.ReadUnicodeString(name);
    stream.Exists(name);
  }
  for (auto names = stream.GetEnumerator(); names.MoveNext();) stream.ReadStream(names.Current());
}

void FuzzStream(const uint8_t* data, size_t size) {
  TStreamStorage stream;
  stream.Storage().assign(data, data + size);
  ReadAll(stream);
  // Writing after reading: the new entry is found, earlier ones still are.
  const std::string name = "fuzz\u2020";
  if (stream.Exists(name)) return;
  const std::string first = stream.ReadUTF8String("Command");
  stream.WriteUTF8String(name, "value");
  Check(stream.ReadUTF8String(name) == "value");
  Check(stream.ReadUTF8String("Command") == first);
}

void FuzzFrame(const uint8_t* data, size_t size) {
  push::ipc::TFrameLimits limits;
  limits.MaxDataBytes = 1 << 16;
  size_t pos = 0;
  TMessageData message;
  const auto result = push::ipc::ReadFrame(MemoryReader(data, size, pos), limits, message);
  Check(pos <= size);
  if (!result.ok()) return;
  ReadAll(message.Data());

  const std::string bytes = push::ipc::EncodeFrame(message);
  size_t again = 0;
  TMessageData copy;
  const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
  Check(push::ipc::ReadFrame(MemoryReader(raw, bytes.size(), again), limits, copy).ok());
  Check(again == bytes.size());
  Check(copy.GetID() == message.GetID());
  Check(copy.Data().Storage() == message.Data().Storage());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFrame(data, size);
  FuzzStream(data, size);
  return 0;
}

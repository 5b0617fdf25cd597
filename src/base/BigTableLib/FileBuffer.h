// The binary encodings of record files: variable-length numbers, texts with
// a length, and arrays of 32-bit and 64-bit integers in compact kinds.
// TFileBufferWriter buffers everything it is given and hands it to a sink
// (a memory string or a file); TFileBufferReader decodes a memory block and
// checks every length it reads against the bytes that are really there.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class File;
}

namespace bigtable {

// Every error the record-file database raises; the message is the formatted
// text callers and logs rely on.
class ESynException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Kinds of 32-bit arrays (one byte on disk).
enum TFileBufferWriterKind : uint8_t {
  wkUInt32 = 0,
  wkVarUInt32 = 1,
  wkVarInt32 = 2,
  wkSorted = 3,
  wkOffsetU = 4,
  wkOffsetI = 5,
  wkFakeMarker = 6,
};

// Number encodings shared by the writer, the reader and the field types.
uint32_t ZigZag32(int32_t v);
int32_t UnZigZag32(uint32_t u);
uint64_t ZigZag64(int64_t v);
int64_t UnZigZag64(uint64_t u);
// Appends the 7-bit group form of v (1..10 bytes).
void AppendVarUInt64(std::string& out, uint64_t v);
inline void AppendVarUInt32(std::string& out, uint32_t v) { AppendVarUInt64(out, v); }

// A text list with an optional integer per entry (Objects is empty, or as
// long as Strings).
struct TRawUTF8List {
  std::vector<std::string> Strings;
  std::vector<uint32_t> Objects;
};

class TFileBufferWriter {
 public:
  static constexpr int kMinBufLen = 32;
  static constexpr int kMaxBufLen = 4 * 1024 * 1024;

  // Writes into `out` (appended at each flush).
  TFileBufferWriter(std::string* out, int bufLen);
  // Writes into `file` from `offset` on.
  TFileBufferWriter(platform::File* file, int64_t offset, int bufLen);
  virtual ~TFileBufferWriter() = default;
  TFileBufferWriter(const TFileBufferWriter&) = delete;
  TFileBufferWriter& operator=(const TFileBufferWriter&) = delete;

  void Write(const void* data, int64_t len);
  void Write1(uint8_t v);
  void Write4(int32_t v);
  void Write4BigEndian(int32_t v);
  void Write8(const void* data8);
  void WriteN(uint8_t v, int64_t count);
  // Text with a VarUInt32 length.
  void Write(std::string_view text);
  void WriteShort(std::string_view text);
  void WriteBinary(std::string_view data) { Write(data.data(), static_cast<int64_t>(data.size())); }
  void WriteVarUInt32(uint32_t v);
  void WriteVarInt32(int32_t v) { WriteVarUInt32(ZigZag32(v)); }
  void WriteVarUInt64(uint64_t v);
  void WriteVarInt64(int64_t v) { WriteVarUInt64(ZigZag64(v)); }
  void WriteVarUInt32Array(const uint32_t* values, int count, TFileBufferWriterKind kind);
  void WriteVarUInt32Array(const std::vector<uint32_t>& values, TFileBufferWriterKind kind) {
    WriteVarUInt32Array(values.data(), static_cast<int>(values.size()), kind);
  }
  void WriteVarUInt64DynArray(const uint64_t* values, int count, bool offset);
  // Texts: count, the common length (0 when they differ or one is empty),
  // then chunks of the bytes (common length) or of texts with length.
  void WriteRawUTF8DynArray(const std::string* values, int count);
  void WriteRawUTF8DynArray(const std::vector<std::string>& values) {
    WriteRawUTF8DynArray(values.data(), static_cast<int>(values.size()));
  }
  // No list: the single byte 0. Otherwise the texts, a byte 1 when an
  // integer per entry follows (asked for and present), else 0, then the
  // integers.
  void WriteRawUTF8List(const TRawUTF8List* list, bool storeObjectsAsVarUInt32);
  // Room for up to maxSize bytes placed straight into the buffer (which
  // grows for them; above 100 MB raises an error naming tooBigMessage),
  // then WriteDirectEnd with the count really placed.
  uint8_t* WriteDirectStart(int64_t maxSize, std::string_view tooBigMessage);
  void WriteDirectEnd(int64_t realSize);
  // VarUInt32 size, then that many bytes of `stream` (streamSize < 0: all).
  void WriteStream(std::string_view stream, int64_t streamSize = -1);

  // Hands the buffered bytes to the sink; returns the bytes written since
  // creation or the last Flush and starts counting again.
  int64_t Flush();
  // Forgets everything written and starts again where the writer began.
  virtual void CancelAll();
  int64_t TotalWritten() const { return flushed_ + pos_; }

 private:
  void FlushBuffer();
  void Ensure(int bytes) {
    if (pos_ + bytes > static_cast<int>(buf_.size())) FlushBuffer();
  }
  void Put1(uint8_t v) { buf_[static_cast<size_t>(pos_++)] = v; }
  void Put2(uint16_t v) {
    Put1(static_cast<uint8_t>(v));
    Put1(static_cast<uint8_t>(v >> 8));
  }
  void Put4(uint32_t v) {
    for (int i = 0; i < 4; ++i) Put1(static_cast<uint8_t>(v >> (8 * i)));
  }
  void PutVar(uint64_t v);
  // Chunk framing of the array writers.
  void BeginChunk();
  void EndChunk();
  bool ChunkFull() const { return pos_ >= static_cast<int>(buf_.size()) - 32; }
  void WriteSortedChunks(const uint32_t* values, int count);

  std::vector<uint8_t> buf_;
  int pos_ = 0;
  int64_t flushed_ = 0;
  int chunkStart_ = -1;
  std::string* out_ = nullptr;
  platform::File* file_ = nullptr;
  int64_t fileOffset_ = 0;
  int64_t start_ = 0;  // where the writer began in its sink
};

// Decodes a memory block. Single numbers read past the end come back as 0;
// texts and arrays that run past the end raise "invalid content".
class TFileBufferReader {
 public:
  TFileBufferReader() = default;
  TFileBufferReader(const void* data, size_t size) { OpenFrom(data, size); }
  void OpenFrom(const void* data, size_t size);
  void Close() { OpenFrom(nullptr, 0); }

  bool Seek(int64_t offset);
  size_t Position() const { return pos_; }
  size_t Size() const { return size_; }
  size_t Remaining() const { return size_ - pos_; }
  // Copies min(len, left) bytes (data may be null to skip); returns the count.
  int64_t Read(void* data, int64_t len);
  uint8_t ReadByte();
  uint32_t ReadCardinal();
  uint32_t ReadVarUInt32();
  int32_t ReadVarInt32() { return UnZigZag32(ReadVarUInt32()); }
  uint64_t ReadVarUInt64();
  int64_t ReadVarInt64() { return UnZigZag64(ReadVarUInt64()); }
  std::string ReadRawUTF8();
  // Pointer to the next len bytes inside the block (advances), or null.
  const uint8_t* ReadPointer(size_t len);
  // Decodes WriteVarUInt32Array into values (grown, never shrunk); returns
  // the count, its negation for wkFakeMarker.
  int ReadVarUInt32Array(std::vector<uint32_t>& values);
  int ReadVarUInt64Array(std::vector<uint64_t>& values);
  // Decodes WriteRawUTF8DynArray; returns the count (values holds them).
  int ReadVarRawUTF8DynArray(std::vector<std::string>& values);
  // Decodes WriteRawUTF8List; false without a list.
  bool ReadRawUTF8List(TRawUTF8List* list);
  // dataLen < 0 reads a VarUInt32 length first. The bytes inside the block
  // (advances), or none when they are not all there or the length is 0.
  std::optional<std::string_view> ReadStream(int64_t dataLen = -1);
  // The bytes at the position, or null at the end.
  const uint8_t* CurrentMemory() const { return pos_ < size_ ? data_ + pos_ : nullptr; }
  // The position, or -1 at the end.
  int64_t CurrentPosition() const { return pos_ < size_ ? static_cast<int64_t>(pos_) : -1; }

  // Upper bound for the number of values an array may declare: arrays in
  // their step form expand a few bytes into many values, so the caller that
  // knows what a sane count is (the file size) sets it.
  void SetMaxArrayCount(uint64_t max) { maxArrayCount_ = max; }

  [[noreturn]] static void ErrorInvalidContent();

 private:
  uint32_t ReadChunkLength();
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  uint64_t maxArrayCount_ = UINT32_MAX;
};

}  // namespace bigtable

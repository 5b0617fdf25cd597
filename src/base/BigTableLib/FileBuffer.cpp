/*
 * Encodes numbers, texts and arrays into a buffer that spills into a string or a file, and decodes
 * the same forms from a memory block. Larger arrays are cut into chunks, each a 4-byte
 * little-endian length followed by its payload; the writer fills in the length last, so a chunk
 * has to stay in the buffer until EndChunk. The reader follows the same layout and checks each
 * chunk length against the bytes left. The writer's destructor does not flush, so the last bytes
 * reach the sink only through a call to Flush.
 */
#include "base/BigTableLib/FileBuffer.h"

#include <algorithm>
#include <cstring>

#include "platform/File.h"

namespace bigtable {

uint32_t ZigZag32(int32_t v) {
  // 0 -> 0, v > 0 -> 2v - 1, v < 0 -> -2v (so 1 -> 1, -1 -> 2).
  if (v > 0) return static_cast<uint32_t>(v) * 2 - 1;
  return static_cast<uint32_t>(0) - static_cast<uint32_t>(v) * 2;
}

// Odd codes are the positive values and even codes are zero and the negative ones: 3 gives 3 / 2 +
// 1 = 2, and 4 gives -2.
int32_t UnZigZag32(uint32_t u) {
  if (u & 1) return static_cast<int32_t>(u / 2 + 1);
  return static_cast<int32_t>(static_cast<uint32_t>(0) - u / 2);
}

uint64_t ZigZag64(int64_t v) {
  if (v > 0) return static_cast<uint64_t>(v) * 2 - 1;
  return static_cast<uint64_t>(0) - static_cast<uint64_t>(v) * 2;
}

int64_t UnZigZag64(uint64_t u) {
  if (u & 1) return static_cast<int64_t>(u / 2 + 1);
  return static_cast<int64_t>(static_cast<uint64_t>(0) - u / 2);
}

// The low seven bits go first, and the high bit of a byte says that another follows. 300 becomes
// 0xAC 0x02: 44 with the mark, then 300 >> 7 = 2.
void AppendVarUInt64(std::string& out, uint64_t v) {
  while (v > 0x7f) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// ---------------------------------------------------------------- writer

namespace {
int ClampBufLen(int bufLen) {
  return std::clamp(bufLen, TFileBufferWriter::kMinBufLen, TFileBufferWriter::kMaxBufLen);
}
}  // namespace

TFileBufferWriter::TFileBufferWriter(std::string* out, int bufLen)
    : buf_(static_cast<size_t>(ClampBufLen(bufLen))), out_(out), start_(static_cast<int64_t>(out->size())) {}

TFileBufferWriter::TFileBufferWriter(platform::File* file, int64_t offset, int bufLen)
    : buf_(static_cast<size_t>(ClampBufLen(bufLen))), file_(file), fileOffset_(offset), start_(offset) {}

// Empties the buffer into the sink and moves pos_ back to 0. As flushed_ grows by the same amount,
// TotalWritten does not change. It must not run between BeginChunk and EndChunk, because
// chunkStart_ is an index into the buffer and the unfinished header would already be gone.
void TFileBufferWriter::FlushBuffer() {
  if (pos_ == 0) return;
  if (out_) {
    out_->append(reinterpret_cast<const char*>(buf_.data()), static_cast<size_t>(pos_));
  } else if (file_) {
    file_->WriteAt(fileOffset_, buf_.data(), pos_);
    fileOffset_ += pos_;
  }
  flushed_ += pos_;
  pos_ = 0;
}

// Only the count starts again here; start_ stays, so a later CancelAll still goes back to where
// the writer was created.
int64_t TFileBufferWriter::Flush() {
  FlushBuffer();
  int64_t total = flushed_;
  flushed_ = 0;
  return total;
}

void TFileBufferWriter::CancelAll() {
  // Back to where the writer started: what was flushed is dropped too.
  if (out_) out_->resize(static_cast<size_t>(start_));
  // Only the write position moves back: later flushes overwrite from start_, and the file's length
  // is not touched here.
  if (file_) fileOffset_ = start_;
  pos_ = 0;
  flushed_ = 0;
}

void TFileBufferWriter::Write(const void* data, int64_t len) {
  if (data == nullptr || len <= 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  // When the bytes do not fit behind what is buffered, the buffer is emptied first, which also
  // keeps the order in the sink right if the block then bypasses the buffer. A block of exactly
  // the buffer's size is still copied into it.
  if (pos_ + len > static_cast<int64_t>(buf_.size())) {
    FlushBuffer();
    if (len > static_cast<int64_t>(buf_.size())) {
      // Larger than the whole buffer: straight to the sink.
      if (out_) {
        out_->append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
      } else if (file_) {
        file_->WriteAt(fileOffset_, p, len);
        fileOffset_ += len;
      }
      flushed_ += len;
      return;
    }
  }
  std::memcpy(buf_.data() + pos_, p, static_cast<size_t>(len));
  pos_ += static_cast<int>(len);
}

void TFileBufferWriter::Write1(uint8_t v) {
  Ensure(1);
  Put1(v);
}

void TFileBufferWriter::Write4(int32_t v) {
  Ensure(4);
  Put4(static_cast<uint32_t>(v));
}

void TFileBufferWriter::Write4BigEndian(int32_t v) {
  Ensure(4);
  auto u = static_cast<uint32_t>(v);
  // Highest byte first, unlike Write4: 0x01020304 is stored as 01 02 03 04.
  for (int i = 3; i >= 0; --i) Put1(static_cast<uint8_t>(u >> (8 * i)));
}

// Copies the eight bytes as they lie in memory, so their order is the caller's.
void TFileBufferWriter::Write8(const void* data8) {
  Ensure(8);
  std::memcpy(buf_.data() + pos_, data8, 8);
  pos_ += 8;
}

// Fills the buffer piece by piece, so count may be far larger than the buffer. A count of zero or
// less writes nothing.
void TFileBufferWriter::WriteN(uint8_t v, int64_t count) {
  while (count > 0) {
    int64_t room = static_cast<int64_t>(buf_.size()) - pos_;
    if (room == 0) {
      FlushBuffer();
      continue;
    }
    int64_t n = std::min(room, count);
    std::memset(buf_.data() + pos_, v, static_cast<size_t>(n));
    pos_ += static_cast<int>(n);
    count -= n;
  }
}

void TFileBufferWriter::Write(std::string_view text) {
  WriteVarUInt32(static_cast<uint32_t>(text.size()));
  Write(text.data(), static_cast<int64_t>(text.size()));
}

void TFileBufferWriter::WriteShort(std::string_view text) {
  // The length has to fit in one byte, so only the first 255 bytes of a longer text are kept.
  size_t len = std::min<size_t>(text.size(), 255);
  Write1(static_cast<uint8_t>(len));
  Write(text.data(), static_cast<int64_t>(len));
}

void TFileBufferWriter::PutVar(uint64_t v) {
  // The callers made room for 16 bytes (or are inside a chunk, which keeps
  // 32 free): no check per byte.
  uint8_t* p = buf_.data() + pos_;
  while (v > 0x7f) {
    *p++ = static_cast<uint8_t>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  pos_ = static_cast<int>(p - buf_.data());
}

void TFileBufferWriter::WriteVarUInt32(uint32_t v) {
  // A 64-bit value takes up to 10 bytes, so 16 free bytes are enough for the unchecked PutVar.
  Ensure(16);
  PutVar(v);
}

void TFileBufferWriter::WriteVarUInt64(uint64_t v) {
  Ensure(16);
  PutVar(v);
}

// Reserves the four header bytes, whose value is not known yet. With 36 or fewer bytes free it
// flushes first, so that a chunk does not start in a nearly full buffer.
void TFileBufferWriter::BeginChunk() {
  if (static_cast<int>(buf_.size()) - pos_ <= 32 + 4) FlushBuffer();
  chunkStart_ = pos_;
  pos_ += 4;
}

void TFileBufferWriter::EndChunk() {
  // The length counts the payload without its header: a chunk begun at 10 and ended at 30 stores
  // 16.
  auto len = static_cast<uint32_t>(pos_ - chunkStart_ - 4);
  for (int i = 0; i < 4; ++i) buf_[static_cast<size_t>(chunkStart_ + i)] = static_cast<uint8_t>(len >> (8 * i));
  chunkStart_ = -1;
}

// Writes ascending values as chunks of one whole 4-byte value and then codes for the steps. Codes
// 1 to 253 are the step itself, 0 announces a 16-bit step, 0xFF a run of +1 steps with an 8-bit
// count and 0xFE one with a 16-bit count. The values 10, 11, 12, 13, 20, 320 become 10 in four
// bytes, then FF 03, 07 and 00 2C 01.
void TFileBufferWriter::WriteSortedChunks(const uint32_t* values, int count) {
  int i = 0;
  while (i < count) {
    BeginChunk();
    // A whole value at the start lets each chunk be decoded without the one before it.
    Put4(values[i]);
    ++i;
    while (i < count && !ChunkFull()) {
      if (values[i] < values[i - 1])
        throw ESynException("TFileBufferWriter.WriteVarUInt32Array: data not sorted");
      uint32_t d = values[i] - values[i - 1];
      if (d == 1) {
        // Gather the run of +1 steps; at most 65535 values per code.
        int run = 1;
        while (i + run < count && run < 65535 && values[i + run] == values[i + run - 1] + 1) ++run;
        if (run == 1) {
          // For one or two steps, plain 1 codes take no more room than the run form, which needs
          // at least two bytes.
          Put1(1);
        } else if (run == 2) {
          Put1(1);
          Put1(1);
        } else if (run <= 255) {
          Put1(0xFF);
          Put1(static_cast<uint8_t>(run));
        } else {
          // The 16-bit count is why the gathering loop stops at 65535; a longer run goes on with
          // another code.
          Put1(0xFE);
          Put2(static_cast<uint16_t>(run));
        }
        i += run;
      } else if (d > 65535) {
        // No code spans this gap: the next chunk starts with the whole value.
        break;
      } else if (d == 0 || d >= 254) {
        // Step 0 cannot be its own code because 0 is the escape, and 254 and 255 would be taken
        // for the run codes, so these use the 16-bit form too.
        Put1(0);
        Put2(static_cast<uint16_t>(d));
        ++i;
      } else {
        Put1(static_cast<uint8_t>(d));
        ++i;
      }
    }
    EndChunk();
  }
}

// Writes the count, the kind and then a body that depends on the kind. The offset kinds store the
// first value and a constant step if there is one: 5, 8, 11 is stored as 5 and 3 with no chunks.
// Otherwise a step of 0 tells the reader that chunks of differences follow.
void TFileBufferWriter::WriteVarUInt32Array(const uint32_t* values, int count,
                                            TFileBufferWriterKind kind) {
  WriteVarUInt32(static_cast<uint32_t>(std::max(count, 0)));
  if (count <= 0) return;
  Write1(kind);
  int from = 0;
  if (kind == wkOffsetU || kind == wkOffsetI) {
    WriteVarUInt32(values[0]);
    if (count == 1) return;
    int64_t step = static_cast<int64_t>(values[1]) - values[0];
    // Equal or falling values get no step form, since 0 is the mark for "no constant step".
    if (step <= 0) step = 0;
    for (int i = 2; i < count && step != 0; ++i)
      if (static_cast<int64_t>(values[i]) - values[i - 1] != step) step = 0;
    WriteVarUInt32(static_cast<uint32_t>(step));
    if (step != 0) return;
    // The first value is already written, so the chunks begin at index 1, which also keeps
    // values[i - 1] inside the array.
    from = 1;
  }
  switch (kind) {
    case wkUInt32:
      for (int i = 0; i < count; ++i) {
        Ensure(4);
        Put4(values[i]);
      }
      return;
    case wkFakeMarker:
      // This kind has no body: the reader learns only the count, which it returns negated.
      return;
    case wkSorted:
      WriteSortedChunks(values, count);
      return;
    default:
      break;
  }
  auto encode = [&](auto valueOf) {
    int i = from;
    while (i < count) {
      BeginChunk();
      // Values are at most 5 bytes: the chunk ends once 32 bytes remain.
      const int limit = static_cast<int>(buf_.size()) - 32;
      while (i < count) {
        PutVar(valueOf(i));
        ++i;
        // The limit is tested after a value is placed, so even the smallest buffer gets at least
        // one value into each chunk and the outer loop moves on.
        if (pos_ >= limit) break;
      }
      EndChunk();
    }
  };
  switch (kind) {
    case wkVarUInt32: encode([values](int i) { return values[i]; }); break;
    case wkVarInt32: encode([values](int i) { return ZigZag32(static_cast<int32_t>(values[i])); }); break;
    // The subtraction wraps for falling values and the reader's addition wraps back. From 10 to 4
    // this kind stores 4294967290 in five bytes, while wkOffsetI stores -6 as 12 in one byte.
    case wkOffsetU: encode([values](int i) { return values[i] - values[i - 1]; }); break;
    case wkOffsetI:
      encode([values](int i) { return ZigZag32(static_cast<int32_t>(values[i] - values[i - 1])); });
      break;
    default: break;
  }
}

// Has the same layout idea as the 32-bit arrays, but the byte after the count only tells plain
// values (0) from offsets (1).
void TFileBufferWriter::WriteVarUInt64DynArray(const uint64_t* values, int count, bool offset) {
  WriteVarUInt32(static_cast<uint32_t>(std::max(count, 0)));
  if (count <= 0) return;
  int from = 0;
  if (!offset) {
    Write1(0);
  } else {
    Write1(1);
    WriteVarUInt64(values[0]);
    if (count == 1) return;
    uint64_t step = values[1] - values[0];
    // The step is used only when it is positive and at most 2147483646; 0 sends the values to the
    // chunks below.
    if (values[1] <= values[0] || step > 2147483646) step = 0;
    for (int i = 2; i < count && step != 0; ++i)
      if (values[i] - values[i - 1] != step || values[i] < values[i - 1]) step = 0;
    WriteVarUInt32(static_cast<uint32_t>(step));
    if (step != 0) return;
    from = 1;
  }
  int i = from;
  while (i < count) {
    BeginChunk();
    while (i < count) {
      if (offset)
        PutVar(static_cast<uint32_t>(values[i] - values[i - 1]));
      else
        PutVar(values[i]);
      ++i;
      if (ChunkFull()) break;
    }
    EndChunk();
  }
}

void TFileBufferWriter::WriteRawUTF8DynArray(const std::string* values, int count) {
  WriteVarUInt32(static_cast<uint32_t>(std::max(count, 0)));
  if (count <= 0) return;
  // A common length is stored once and the texts then follow without their own: "ab" and "cd" give
  // length 2 and the payload "abcd". If the first text is empty, or one differs, fixed becomes 0
  // and each text carries its length.
  size_t fixed = values[0].size();
  for (int i = 1; i < count && fixed != 0; ++i)
    if (values[i].size() != fixed) fixed = 0;
  WriteVarUInt32(static_cast<uint32_t>(fixed));
  auto sizeOf = [&](const std::string& v) {
    if (fixed) return fixed;
    std::string len;
    AppendVarUInt32(len, static_cast<uint32_t>(v.size()));
    return len.size() + v.size();
  };
  int i = 0;
  while (i < count) {
    // A chunk needs its 4-byte header and more than 8 free bytes after it.
    if (static_cast<int>(buf_.size()) - pos_ <= 8 + 4) FlushBuffer();
    // Room for the first text is made before the chunk begins, because the buffer can be neither
    // flushed nor left too small once the header is reserved.
    const size_t first = sizeOf(values[i]);
    if (pos_ + 4 + static_cast<int64_t>(first) > static_cast<int64_t>(buf_.size()) - 8) {
      FlushBuffer();
      // A text longer than the buffer allows: the buffer grows to hold it.
      if (4 + first > buf_.size() - 8) buf_.resize(first + 12 + 1024);
    }
    chunkStart_ = pos_;
    pos_ += 4;
    const int limit = static_cast<int>(buf_.size()) - 8;
    while (i < count) {
      const std::string& v = values[i];
      // The test is skipped while the chunk is still empty: its first text was given room above,
      // and refusing it would produce empty chunks without end.
      const size_t n = sizeOf(v);
      // A text that would pass the mark starts the next chunk.
      if (pos_ > chunkStart_ + 4 && pos_ + static_cast<int64_t>(n) > limit) break;
      if (!fixed) PutVar(v.size());
      std::memcpy(buf_.data() + pos_, v.data(), v.size());
      pos_ += static_cast<int>(v.size());
      ++i;
      if (pos_ >= limit) break;
    }
    EndChunk();
    // The next chunk starts in an empty buffer; after the last one, the bytes stay buffered for
    // whatever is written next.
    if (i < count) FlushBuffer();
  }
}

// The returned pointer leads into the buffer and pos_ has not moved yet, so nothing else may be
// written before WriteDirectEnd. The 100 MB limit matters only when the buffer has to grow, and
// the larger buffer is kept afterwards.
uint8_t* TFileBufferWriter::WriteDirectStart(int64_t maxSize, std::string_view tooBigMessage) {
  constexpr int64_t kMaxDirect = 104857600;
  if (maxSize < 0) maxSize = 0;
  if (pos_ + maxSize > static_cast<int64_t>(buf_.size())) {
    FlushBuffer();  // TotalWritten counts on
    if (maxSize > static_cast<int64_t>(buf_.size())) {
      if (maxSize > kMaxDirect)
        throw ESynException("TFileBufferWriter.WriteDirectStart: too big " + std::string(tooBigMessage) +
                            " - we allow up to 100 MB block");
      buf_.resize(static_cast<size_t>(maxSize + 1024));
    }
  }
  return buf_.data() + pos_;
}

void TFileBufferWriter::WriteDirectEnd(int64_t realSize) {
  // The check is against the buffer's end, not the maxSize given at the start, so the caller has
  // to keep to its own promise.
  if (realSize < 0 || pos_ + realSize > static_cast<int64_t>(buf_.size()))
    throw ESynException("TFileBufferWriter.WriteDirectEnd: too big " + std::to_string(realSize));
  pos_ += static_cast<int>(realSize);
}

void TFileBufferWriter::WriteRawUTF8List(const TRawUTF8List* list, bool storeObjectsAsVarUInt32) {
  if (!list) {
    WriteVarUInt32(0);
    return;
  }
  WriteRawUTF8DynArray(list->Strings);
  // The integers are stored without a count, because the reader takes it from the texts. They are
  // therefore written only when both lists have the same length.
  const bool objects = storeObjectsAsVarUInt32 && !list->Strings.empty() &&
                       list->Objects.size() == list->Strings.size();
  Write1(objects ? 1 : 0);
  if (objects)
    for (uint32_t o : list->Objects) WriteVarUInt32(o);
}

void TFileBufferWriter::WriteStream(std::string_view stream, int64_t streamSize) {
  // A negative or too large size means the whole stream, so the stored length matches the bytes
  // that follow.
  if (streamSize < 0 || streamSize > static_cast<int64_t>(stream.size()))
    streamSize = static_cast<int64_t>(stream.size());
  WriteVarUInt32(static_cast<uint32_t>(streamSize));
  Write(stream.data(), streamSize);
}

// ---------------------------------------------------------------- reader

void TFileBufferReader::ErrorInvalidContent() {
  throw ESynException("TFileBufferReader: invalid content");
}

void TFileBufferReader::OpenFrom(const void* data, size_t size) {
  data_ = static_cast<const uint8_t*>(data);
  // A null block counts as empty whatever size is given, so the read methods find nothing left.
  // The limit from SetMaxArrayCount is kept.
  size_ = data ? size : 0;
  pos_ = 0;
}

bool TFileBufferReader::Seek(int64_t offset) {
  // An offset equal to the size is allowed and means the end; a refused offset leaves the position
  // where it was.
  if (offset < 0 || static_cast<uint64_t>(offset) > size_) return false;
  pos_ = static_cast<size_t>(offset);
  return true;
}

int64_t TFileBufferReader::Read(void* data, int64_t len) {
  if (len <= 0) return 0;
  auto n = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(Remaining())));
  if (data && n) std::memcpy(data, data_ + pos_, n);
  pos_ += n;
  return static_cast<int64_t>(n);
}

uint8_t TFileBufferReader::ReadByte() {
  if (pos_ >= size_) return 0;
  return data_[pos_++];
}

uint32_t TFileBufferReader::ReadCardinal() {
  // With fewer than four bytes left, the answer is 0 and the position does not move.
  if (Remaining() < 4) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 4;
  return v;
}

// Collects seven bits per byte, lowest first: AC 02 gives 44 + (2 << 7) = 300. It stops after ten
// bytes at the latest, even if the continuation bit is still set.
uint64_t TFileBufferReader::ReadVarUInt64() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    uint8_t b = ReadByte();  // past the end reads 0, which ends the value
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

uint32_t TFileBufferReader::ReadVarUInt32() { return static_cast<uint32_t>(ReadVarUInt64()); }

std::string TFileBufferReader::ReadRawUTF8() {
  uint32_t len = ReadVarUInt32();
  // The length is checked before the string is built, so a damaged length cannot cause a read past
  // the block or a huge allocation.
  if (len > Remaining()) ErrorInvalidContent();
  std::string s(reinterpret_cast<const char*>(data_ + pos_), len);
  pos_ += len;
  return s;
}

const uint8_t* TFileBufferReader::ReadPointer(size_t len) {
  if (len > Remaining()) return nullptr;
  const uint8_t* p = data_ + pos_;
  pos_ += len;
  return p;
}

// Leaves the position at the payload, with the returned length known to lie inside the block; the
// array readers rely on this when they compute the chunk's end.
uint32_t TFileBufferReader::ReadChunkLength() {
  if (Remaining() < 4) ErrorInvalidContent();
  uint32_t len = ReadCardinal();
  if (len > 0x7fffffffu || len > Remaining()) ErrorInvalidContent();
  return len;
}

int TFileBufferReader::ReadVarUInt32Array(std::vector<uint32_t>& values) {
  uint32_t count = ReadVarUInt32();
  if (count == 0) return 0;
  // The limit is checked before the vector grows, since the count comes straight from the data.
  if (count > maxArrayCount_ || count > 0x7fffffffu) ErrorInvalidContent();
  uint8_t kind = ReadByte();
  if (kind == wkFakeMarker) return -static_cast<int>(count);
  if (kind > wkFakeMarker) ErrorInvalidContent();
  // A vector that is already larger keeps its size and its old tail, so callers must go by the
  // returned count.
  if (values.size() < count) values.resize(count);
  uint32_t n = 0;
  if (kind == wkUInt32) {
    // Dividing the bytes left avoids the overflow that count * 4 could have in 32 bits.
    if (Remaining() / 4 < count) ErrorInvalidContent();
    for (; n < count; ++n) values[n] = ReadCardinal();
    return static_cast<int>(count);
  }
  if (kind == wkOffsetU || kind == wkOffsetI) {
    values[0] = ReadVarUInt32();
    n = 1;
    if (count == 1) return 1;
    uint32_t step = ReadVarUInt32();
    if (step != 0) {
      for (; n < count; ++n) values[n] = values[n - 1] + step;
      return static_cast<int>(count);
    }
  }
  // Each pass uses up at least the four header bytes, so even a series of empty chunks ends, at
  // the latest with an error at the end of the block.
  while (n < count) {
    uint32_t len = ReadChunkLength();
    size_t end = pos_ + len;
    if (kind == wkSorted) {
      if (len < 4) ErrorInvalidContent();
      values[n++] = ReadCardinal();
      while (pos_ < end && n < count) {
        uint8_t code = data_[pos_++];
        if (code == 0) {
          if (end - pos_ < 2) ErrorInvalidContent();
          uint32_t d = data_[pos_] | (static_cast<uint32_t>(data_[pos_ + 1]) << 8);
          pos_ += 2;
          values[n] = values[n - 1] + d;
          ++n;
        } else if (code <= 0xFD) {
          values[n] = values[n - 1] + code;
          ++n;
        } else {
          uint32_t run;
          if (code == 0xFF) {
            if (end - pos_ < 1) ErrorInvalidContent();
            run = data_[pos_++];
          } else {
            if (end - pos_ < 2) ErrorInvalidContent();
            run = data_[pos_] | (static_cast<uint32_t>(data_[pos_ + 1]) << 8);
            pos_ += 2;
          }
          // A run that claims more values than the array has left is cut at count, so it cannot
          // write past the vector.
          for (uint32_t r = 0; r < run && n < count; ++r, ++n) values[n] = values[n - 1] + 1;
        }
      }
    } else {
      // Each value is decoded from this chunk only: a value running past
      // the chunk's end is damage, not a short read.
      TFileBufferReader chunk(data_ + pos_, len);
      while (chunk.Remaining() > 0 && n < count) {
        uint8_t last = 0;
        uint32_t v = 0;
        // Five groups cover 32 bits. A fifth byte that still has its continuation bit set is
        // treated as damage below.
        for (int shift = 0; shift < 35; shift += 7) {
          if (chunk.Remaining() == 0) ErrorInvalidContent();
          last = chunk.ReadByte();
          v |= static_cast<uint32_t>(last & 0x7f) << shift;
          if (!(last & 0x80)) break;
        }
        if (last & 0x80) ErrorInvalidContent();
        switch (kind) {
          case wkVarUInt32: values[n] = v; break;
          case wkVarInt32: values[n] = static_cast<uint32_t>(UnZigZag32(v)); break;
          case wkOffsetU: values[n] = values[n - 1] + v; break;
          case wkOffsetI: values[n] = values[n - 1] + static_cast<uint32_t>(UnZigZag32(v)); break;
          default: ErrorInvalidContent();
        }
        ++n;
      }
    }
    // Continues at the chunk's declared end, so payload left over once count is reached is
    // skipped.
    pos_ = end;
  }
  return static_cast<int>(count);
}

int TFileBufferReader::ReadVarUInt64Array(std::vector<uint64_t>& values) {
  uint32_t count = ReadVarUInt32();
  if (count == 0) return 0;
  if (count > maxArrayCount_ || count > 0x7fffffffu) ErrorInvalidContent();
  uint8_t kind = ReadByte();
  if (values.size() < count) values.resize(count);
  uint32_t n = 0;
  // Any byte other than 0 is read as the offset form: a first value, a step, and chunks of
  // differences if the step is 0.
  bool diffs = kind != 0;
  if (diffs) {
    values[0] = ReadVarUInt64();
    n = 1;
    if (count == 1) return 1;
    uint32_t step = ReadVarUInt32();
    if (step != 0) {
      for (; n < count; ++n) values[n] = values[n - 1] + step;
      return static_cast<int>(count);
    }
  }
  while (n < count) {
    uint32_t len = ReadChunkLength();
    // Decoding inside a reader limited to the chunk keeps a damaged value from taking bytes of the
    // next chunk.
    TFileBufferReader chunk(data_ + pos_, len);
    while (chunk.Remaining() > 0 && n < count) {
      uint64_t v = chunk.ReadVarUInt64();
      values[n] = diffs ? values[n - 1] + static_cast<uint32_t>(v) : v;
      ++n;
    }
    pos_ += len;
  }
  return static_cast<int>(count);
}

int TFileBufferReader::ReadVarRawUTF8DynArray(std::vector<std::string>& values) {
  uint32_t count = ReadVarUInt32();
  if (count == 0) {
    values.clear();
    return 0;
  }
  const uint32_t fixed = ReadVarUInt32();
  // Every text takes at least one byte (its length, or its fixed bytes).
  if (count > maxArrayCount_ || count > 0x7fffffffu || count > Remaining() ||
      (fixed && static_cast<uint64_t>(count) * fixed > Remaining()))
    ErrorInvalidContent();
  // Unlike the integer readers, this one gives the vector exactly count entries.
  values.assign(count, std::string());
  uint32_t n = 0;
  while (n < count) {
    uint32_t len = ReadChunkLength();
    TFileBufferReader chunk(data_ + pos_, len);
    while (chunk.Remaining() > 0 && n < count) {
      uint32_t l = fixed ? fixed : chunk.ReadVarUInt32();
      const uint8_t* p = chunk.ReadPointer(l);
      // The text's length comes from the data and may pass the chunk's end; ReadPointer then
      // answers null.
      if (!p) ErrorInvalidContent();
      values[n++].assign(reinterpret_cast<const char*>(p), l);
    }
    // Bytes left after the last text are treated as damage here, whereas the integer arrays skip
    // them.
    if (chunk.Remaining() != 0) ErrorInvalidContent();
    pos_ += len;
  }
  return static_cast<int>(count);
}

bool TFileBufferReader::ReadRawUTF8List(TRawUTF8List* list) {
  if (!list) return false;
  list->Strings.clear();
  list->Objects.clear();
  ReadVarRawUTF8DynArray(list->Strings);
  if (ReadByte() == 1) {
    // There is one integer for each text, so the number of texts just read gives the size.
    list->Objects.resize(list->Strings.size());
    for (auto& o : list->Objects) o = ReadVarUInt32();
  }
  return true;
}

std::optional<std::string_view> TFileBufferReader::ReadStream(int64_t dataLen) {
  if (dataLen < 0) dataLen = ReadVarUInt32();
  // If the length was read here, the position stays behind it even when nothing is returned.
  if (dataLen == 0 || static_cast<uint64_t>(dataLen) > Remaining()) return std::nullopt;
  const uint8_t* p = data_ + pos_;
  pos_ += static_cast<size_t>(dataLen);
  // The view points into the block and copies nothing, so it is valid only as long as the block
  // is.
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(dataLen));
}

}  // namespace bigtable

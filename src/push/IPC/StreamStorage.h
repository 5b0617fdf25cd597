// The named-value stream: the data of every pipe frame, both ways.
//
// A stream is a byte buffer of entries, each
//   [int32 name length in bytes][name, UTF-16LE][int64 value length][value]
// little-endian, with no header, count or terminator. Entries carry no kind
// tag: the reader names the kind by the function it calls. A missing name
// reads as the kind's default; empty texts and streams, and any value under
// an empty name, are never written.
//
// Look-ups are lazy: a received buffer is indexed entry by entry as reads
// pass over it, so names can be read in any order and again without any entry
// being scanned twice. Received buffers are untrusted: every length is
// checked against the buffer, a malformed entry ends the scan (later names
// read as missing), and a fixed-width value of the wrong size reads as
// missing. Nothing is allocated from an announced length.
//
// Names are UTF-8 in this interface and compared exactly (code unit by code
// unit, with case) in their wire form. A stream has no lock: one thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace push::ipc {

using TBytes = std::vector<uint8_t>;

// The names of a stream in stream order; reads the buffer only (the owner's
// index and scan mark stay as they are). Stops at the end or at a malformed
// entry. The stream must outlive the enumerator and stay unchanged.
class TNamesEnumerator {
 public:
  explicit TNamesEnumerator(const TBytes& buffer) : buffer_(buffer) {}
  bool MoveNext();
  const std::string& Current() const { return current_; }

 private:
  const TBytes& buffer_;
  size_t pos_ = 0;
  std::string current_;
};

class TStreamStorage {
 public:
  // A name (UTF-16LE) longer than this is refused by writers and ends the
  // scan of a received buffer.
  static constexpr size_t kMaxNameBytes = 1024;

  TStreamStorage() = default;
  TStreamStorage(const TStreamStorage& other) { Assign(other); }
  TStreamStorage& operator=(const TStreamStorage& other) {
    if (this != &other) Assign(other);
    return *this;
  }

  // Writers append one entry. They store nothing for an empty name or an
  // empty text or stream, and throw std::runtime_error
  // `Value with name "<name>" already exists` for a name already present
  // (the stream is then unchanged) unless IgnoreDuplicates is set.
  void WriteBoolean(std::string_view name, bool value);
  void WriteInteger(std::string_view name, int32_t value);
  void WriteCardinal(std::string_view name, uint32_t value);
  void WriteReal(std::string_view name, double value);
  // Days since 30 December 1899, the time of day as the fraction.
  void WriteDateTime(std::string_view name, double value);
  // UTF-8 text, stored as UTF-16LE.
  void WriteUnicodeString(std::string_view name, std::string_view text);
  void WriteString(std::string_view name, std::string_view text) { WriteUnicodeString(name, text); }
  // 8-bit text stored byte for byte (on the pipe: ANSI code page text).
  void WriteUTF8String(std::string_view name, std::string_view bytes);
  void WriteStream(std::string_view name, std::span<const uint8_t> bytes);

  bool ReadBoolean(std::string_view name);
  int32_t ReadInteger(std::string_view name);
  uint32_t ReadCardinal(std::string_view name);
  double ReadReal(std::string_view name);
  double ReadDateTime(std::string_view name);
  std::string ReadUnicodeString(std::string_view name);
  std::string ReadString(std::string_view name) { return ReadUnicodeString(name); }
  std::string ReadUTF8String(std::string_view name);
  // Appends the value's bytes to `target`; nothing when the name is missing.
  void ReadStream(std::string_view name, TBytes& target);
  // A private copy of the value's bytes (empty when the name is missing).
  TBytes ReadStream(std::string_view name);

  bool Exists(std::string_view name);
  void Clear();
  // Clear, then a copy of the other's buffer; the index starts empty.
  void Assign(const TStreamStorage& other);
  TNamesEnumerator GetEnumerator() const { return TNamesEnumerator(FStorage); }

  // The buffer itself. The transport appends received data to the buffer of
  // a new stream and sends a stream's buffer whole.
  TBytes& Storage() { return FStorage; }
  const TBytes& Storage() const { return FStorage; }

  bool IgnoreDuplicates() const { return FIgnoreDuplicates; }
  void SetIgnoreDuplicates(bool value) { FIgnoreDuplicates = value; }

 private:
  struct TValue {
    size_t pos;
    size_t size;
  };

  // The value of `key` (a name in wire form), indexing entries as it scans.
  std::optional<TValue> Find(const std::string& key);
  // Indexes every entry not yet passed, so that a writer sees all names.
  void IndexRest();
  void Append(std::string_view name, const void* value, size_t size);
  // The value when present and exactly `width` bytes long.
  std::optional<TValue> FindFixed(std::string_view name, size_t width);

  TBytes FStorage;
  // Wire-form name -> position of the entry's value-length field.
  std::unordered_map<std::string, size_t> FPositionsHash;
  // Every entry that begins before this position is in the index.
  size_t FLastPos = 0;
  bool FIgnoreDuplicates = false;
};

}  // namespace push::ipc

/*
 * Encodes named values into one byte buffer and finds them again by name. Writers go through
 * Append, which indexes what the buffer already holds, refuses duplicates unless told otherwise,
 * and adds the entry at the end. Readers go through Find, which asks the index first and then
 * scans on from FLastPos, with ParseEntry checking the bounds. Because reads move the index and
 * the scan mark, they change the object too.
 */
#include "push/IPC/StreamStorage.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "push/IPC/WireText.h"

namespace push::ipc {
namespace {

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters;
// FE FF FF FF read as int32_t gives -2. The caller must have checked that sizeof(T) bytes are
// there.
template <class T>
T GetLE(const uint8_t* p) {
  std::make_unsigned_t<T> v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

template <class T>
void PutLE(TBytes& out, T value) {
  const auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One entry of a buffer, every part checked to lie inside it.
struct TEntry {
  std::string_view name;  // wire form
  size_t lengthPos;       // the int64 value-length field
  size_t valuePos;
  size_t valueSize;
  size_t next;
};

// Example: a one-byte value named "A" at position 0 has name length 2, the name at 4, lengthPos 6,
// valuePos 14 and next 15, so the buffer must hold at least 15 bytes.
std::optional<TEntry> ParseEntry(const TBytes& buffer, size_t pos) {
  const size_t size = buffer.size();
  // Testing pos first keeps the unsigned subtraction from wrapping.
  if (pos > size || size - pos < 4) return std::nullopt;
  const int32_t nameSize = GetLE<int32_t>(buffer.data() + pos);
  // The sign is tested before the cast, which would turn a negative length into a huge one; an odd
  // length cannot be UTF-16.
  if (nameSize < 2 || nameSize % 2 != 0 || static_cast<size_t>(nameSize) > TStreamStorage::kMaxNameBytes)
    return std::nullopt;
  const size_t namePos = pos + 4;
  if (size - namePos < static_cast<size_t>(nameSize) + 8) return std::nullopt;
  const size_t lengthPos = namePos + static_cast<size_t>(nameSize);
  const int64_t valueSize = GetLE<int64_t>(buffer.data() + lengthPos);
  const size_t valuePos = lengthPos + 8;
  // Compares with the bytes left instead of adding to valuePos, so a huge announced length cannot
  // overflow the sum.
  if (valueSize < 0 || static_cast<uint64_t>(valueSize) > size - valuePos) return std::nullopt;
  // The name is a view into the buffer and is valid only until the buffer changes.
  return TEntry{std::string_view(reinterpret_cast<const char*>(buffer.data()) + namePos, static_cast<size_t>(nameSize)),
                lengthPos, valuePos, static_cast<size_t>(valueSize), valuePos + static_cast<size_t>(valueSize)};
}

}  // namespace

// On failure pos_ stays put, so further calls return false too and Current keeps the last name.
// Repeated names are reported each time they occur.
bool TNamesEnumerator::MoveNext() {
  const auto entry = ParseEntry(buffer_, pos_);
  if (!entry) return false;
  current_ = FromWireText(entry->name);
  pos_ = entry->next;
  return true;
}

// ---- look-up ----

std::optional<TStreamStorage::TValue> TStreamStorage::Find(const std::string& key) {
  if (const auto hit = FPositionsHash.find(key); hit != FPositionsHash.end()) {
    // Indexed entries were checked when the scan passed them; the length is
    // checked again in case the buffer was cut down through Storage().
    const size_t lengthPos = hit->second;
    if (lengthPos + 8 > FStorage.size()) return std::nullopt;
    const int64_t size = GetLE<int64_t>(FStorage.data() + lengthPos);
    if (size < 0 || static_cast<uint64_t>(size) > FStorage.size() - lengthPos - 8) return std::nullopt;
    return TValue{lengthPos + 8, static_cast<size_t>(size)};
  }
  // Resumes where the last scan stopped and indexes the entries it passes, including the one it
  // returns.
  while (FLastPos < FStorage.size()) {
    const auto entry = ParseEntry(FStorage, FLastPos);
    if (!entry) {
      // Malformed: nothing after this point can be trusted.
      FLastPos = FStorage.size();
      break;
    }
    // The first entry of a name wins, as for any reader that starts afresh.
    FPositionsHash.try_emplace(std::string(entry->name), entry->lengthPos);
    FLastPos = entry->next;
    // The key was not in the index, so this is its first entry in the buffer.
    if (entry->name == key) return TValue{entry->valuePos, entry->valueSize};
  }
  return std::nullopt;
}

void TStreamStorage::IndexRest() {
  static const std::string kNoName;  // never stored: every name has >= 2 bytes
  Find(kNoName);
}

// Entries carry no kind, so the width is the only check: an 8-byte real read as an integer counts
// as missing, while a cardinal read as an integer passes.
std::optional<TStreamStorage::TValue> TStreamStorage::FindFixed(std::string_view name, size_t width) {
  auto value = Find(ToWireText(name));
  if (value && value->size != width) return std::nullopt;
  return value;
}

// ---- writing ----

void TStreamStorage::Append(std::string_view name, const void* value, size_t size) {
  const std::string key = ToWireText(name);
  if (key.size() > kMaxNameBytes) throw std::invalid_argument("Value name too long: " + std::string(name));
  // A buffer filled from outside may hold names not indexed yet; index them
  // first so that a duplicate is caught and no earlier entry is shadowed.
  IndexRest();
  if (!FIgnoreDuplicates && FPositionsHash.contains(key)) {
    throw std::runtime_error("Value with name \"" + std::string(name) + "\" already exists");
  }
  // Room for the whole entry at once: name length, name, value length, value. For "A" with one
  // byte that is 4 + 2 + 8 + 1 = 15.
  FStorage.reserve(FStorage.size() + 4 + key.size() + 8 + size);
  PutLE<int32_t>(FStorage, static_cast<int32_t>(key.size()));
  FStorage.insert(FStorage.end(), key.begin(), key.end());
  // Must come before the length is written: the current end of the buffer is where that field will
  // begin, which is the position Find expects.
  FPositionsHash.insert_or_assign(key, FStorage.size());
  PutLE<int64_t>(FStorage, static_cast<int64_t>(size));
  const auto* bytes = static_cast<const uint8_t*>(value);
  FStorage.insert(FStorage.end(), bytes, bytes + size);
  // The new entry is already indexed, so later scans start behind it.
  FLastPos = FStorage.size();
}

void TStreamStorage::WriteBoolean(std::string_view name, bool value) {
  if (name.empty()) return;
  const uint8_t byte = value ? 1 : 0;
  Append(name, &byte, 1);
}

void TStreamStorage::WriteInteger(std::string_view name, int32_t value) {
  if (name.empty()) return;
  TBytes bytes;
  PutLE(bytes, value);
  Append(name, bytes.data(), bytes.size());
}

void TStreamStorage::WriteCardinal(std::string_view name, uint32_t value) {
  if (name.empty()) return;
  TBytes bytes;
  PutLE(bytes, value);
  Append(name, bytes.data(), bytes.size());
}

void TStreamStorage::WriteReal(std::string_view name, double value) {
  if (name.empty()) return;
  TBytes bytes;
  // Stores the bit pattern, so the double comes back exactly from ReadReal.
  PutLE(bytes, std::bit_cast<uint64_t>(value));
  Append(name, bytes.data(), bytes.size());
}

void TStreamStorage::WriteDateTime(std::string_view name, double value) { WriteReal(name, value); }

void TStreamStorage::WriteUnicodeString(std::string_view name, std::string_view text) {
  if (name.empty() || text.empty()) return;
  const std::string wire = ToWireText(text);
  Append(name, wire.data(), wire.size());
}

void TStreamStorage::WriteUTF8String(std::string_view name, std::string_view bytes) {
  if (name.empty() || bytes.empty()) return;
  Append(name, bytes.data(), bytes.size());
}

void TStreamStorage::WriteStream(std::string_view name, std::span<const uint8_t> bytes) {
  if (name.empty() || bytes.empty()) return;
  Append(name, bytes.data(), bytes.size());
}

// ---- reading ----

bool TStreamStorage::ReadBoolean(std::string_view name) {
  const auto value = FindFixed(name, 1);
  // Any non-zero byte reads as true, though WriteBoolean stores only 0 or 1.
  return value && FStorage[value->pos] != 0;
}

int32_t TStreamStorage::ReadInteger(std::string_view name) {
  const auto value = FindFixed(name, 4);
  return value ? GetLE<int32_t>(FStorage.data() + value->pos) : 0;
}

uint32_t TStreamStorage::ReadCardinal(std::string_view name) {
  const auto value = FindFixed(name, 4);
  return value ? GetLE<uint32_t>(FStorage.data() + value->pos) : 0;
}

double TStreamStorage::ReadReal(std::string_view name) {
  const auto value = FindFixed(name, 8);
  return value ? std::bit_cast<double>(GetLE<uint64_t>(FStorage.data() + value->pos)) : 0.0;
}

double TStreamStorage::ReadDateTime(std::string_view name) { return ReadReal(name); }

std::string TStreamStorage::ReadUnicodeString(std::string_view name) {
  const auto value = Find(ToWireText(name));
  if (!value) return {};
  return FromWireText(std::string_view(reinterpret_cast<const char*>(FStorage.data()) + value->pos, value->size));
}

// Only the name is converted; the value comes back byte for byte, so text stored by
// WriteUnicodeString would appear here as raw UTF-16LE.
std::string TStreamStorage::ReadUTF8String(std::string_view name) {
  const auto value = Find(ToWireText(name));
  if (!value) return {};
  return std::string(reinterpret_cast<const char*>(FStorage.data()) + value->pos, value->size);
}

void TStreamStorage::ReadStream(std::string_view name, TBytes& target) {
  const auto value = Find(ToWireText(name));
  if (!value) return;
  const auto first = FStorage.begin() + static_cast<std::ptrdiff_t>(value->pos);
  target.insert(target.end(), first, first + static_cast<std::ptrdiff_t>(value->size));
}

TBytes TStreamStorage::ReadStream(std::string_view name) {
  TBytes copy;
  ReadStream(name, copy);
  return copy;
}

// Ignores the value's width, so a name can exist and still read as 0 through a fixed-width reader.
bool TStreamStorage::Exists(std::string_view name) { return Find(ToWireText(name)).has_value(); }

// Index and scan mark go with the buffer, since the stored positions mean nothing in the next one.
// FIgnoreDuplicates is kept.
void TStreamStorage::Clear() {
  FStorage.clear();
  FPositionsHash.clear();
  FLastPos = 0;
}

void TStreamStorage::Assign(const TStreamStorage& other) {
  // Without this test Clear would empty the source before the copy.
  if (this == &other) return;
  Clear();
  FStorage = other.FStorage;
}

}  // namespace push::ipc

#include "push/IPC/CommContext.h"

#include <cstdint>
#include <random>

namespace push::ipc {

std::string NewGuidText() {
  // Drawn from the system's entropy source (one id per connection; the
  // client library that makes them is loaded and unloaded at run time, so it
  // keeps no per-thread state).
  std::random_device entropy;
  const auto draw64 = [&] { return (uint64_t{entropy()} << 32) | entropy(); };
  // Version 4 and variant 1, as a random GUID carries them.
  const uint64_t high = (draw64() & ~uint64_t{0xF000}) | 0x4000;
  const uint64_t low = (draw64() & ~(uint64_t{0xC} << 60)) | (uint64_t{0x8} << 60);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32);
  for (const uint64_t half : {high, low}) {
    for (int shift = 60; shift >= 0; shift -= 4) text.push_back(kHex[(half >> shift) & 0xF]);
  }
  return text;
}

void TCommContextList::AddContext(TCommContext& context) {
  const std::lock_guard lock(FLock);
  FContextHash[context.GetID()] = &context;
}

void TCommContextList::RemoveContext(const TCommContext& context) {
  const std::lock_guard lock(FLock);
  FContextHash.erase(context.GetID());
}

void TCommContextList::Clear() {
  const std::lock_guard lock(FLock);
  FContextHash.clear();
}

size_t TCommContextList::Count() const {
  const std::lock_guard lock(FLock);
  return FContextHash.size();
}

}  // namespace push::ipc

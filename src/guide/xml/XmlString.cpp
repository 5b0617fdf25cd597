#include "guide/xml/XmlString.h"

#include <cstdint>

#include "guide/xml/XmlRef.h"

namespace guidexml {

namespace {

// Copies up to 16 bytes with fixed-size moves (no call for a few bytes):
// everything is loaded before anything is stored, so `from` may overlap `to`.
void CopySmall(char* to, const char* from, size_t n) {
  if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n > 0) {
    const char first = from[0], middle = from[n / 2], last = from[n - 1];
    to[0] = first;
    to[n / 2] = middle;
    to[n - 1] = last;
  }
}

}  // namespace

void XmlString::assign(std::string_view text) {
  const size_t n = text.size();
  if (n <= kLocal) {
    if (IsLocal()) {
      CopySmall(local_, text.data(), n);  // also from its own bytes
    } else {
      // Through a copy: the text may be the block's own bytes.
      char buffer[kLocal];
      CopySmall(buffer, text.data(), n);
      Release();
      CopySmall(local_, buffer, n);
    }
    size_ = n;
    return;
  }
  // A block takes a shorter text of its size class in place (no longer
  // one: the block may have exactly the old size, as it has when the cache
  // is off).
  if (!IsLocal() && n <= size_ && size_ <= kXmlCachedMax &&
      (n + kXmlCacheGranule - 1) / kXmlCacheGranule == (size_ + kXmlCacheGranule - 1) / kXmlCacheGranule) {
    std::memmove(heap_, text.data(), n);
    size_ = n;
    return;
  }
  char* block = static_cast<char*>(XmlCacheAllocate(n));
  std::memcpy(block, text.data(), n);
  Release();
  heap_ = block;
  size_ = n;
}

void XmlString::Release() noexcept {
  if (!IsLocal()) XmlCacheFree(heap_, size_);
  size_ = 0;
}

}  // namespace guidexml

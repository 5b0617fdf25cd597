// The cache of freed library objects behind TXmlBase's operator new/delete.
//
// Freed objects and arrays of up to kMaxCached bytes are kept in one stack per
// size (rounded up to 16 bytes) and handed out again before the C library is
// asked. Each thread has a cache of its own (no lock; an object freed on
// another thread than it was made on joins that thread's cache, which is
// fine, as every cached block is one block of the C library). A freed tree
// is kept whole (up to kHardLimit) for the next load, which takes its objects
// from it instead of taking (and faulting in) fresh pages; at the end of each
// load a cache holding more than kXmlObjectCacheLimit gives everything back,
// as it does when its thread ends. The stacks hold pointers, so that
// taking an object does not read its (cold) memory. Under AddressSanitizer
// nothing is cached, so that a use after free is still seen.
#include "guide/xml/XmlRef.h"

#include <cstdlib>
#include <new>
#include <vector>

namespace guidexml {
namespace {

// Recycled node blocks would hide their reuse from AddressSanitizer: the
// cache is off under it. GCC says so by __SANITIZE_ADDRESS__, clang by
// __has_feature (which GCC 12 lacks).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GUIDEXML_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(GUIDEXML_UNDER_ASAN)
constexpr bool kCacheOn = false;
#else
constexpr bool kCacheOn = true;
#endif

constexpr std::size_t kGranule = kXmlCacheGranule;
constexpr std::size_t kMaxCached = kXmlCachedMax;
constexpr std::size_t kClasses = kMaxCached / kGranule;
constexpr std::size_t kHardLimit = std::size_t{1} << 30;

// Set when this thread's cache is gone (objects freed during the thread's
// last destructors go straight back to the C library).
thread_local bool tCacheGone = false;

struct ThreadCache {
  std::vector<void*> stacks[kClasses];
  std::size_t bytes = 0;
  ~ThreadCache() {
    for (auto& stack : stacks)
      for (void* p : stack) std::free(p);
    bytes = 0;
    tCacheGone = true;
  }
};

ThreadCache* Cache() {
  if (tCacheGone) return nullptr;
  thread_local ThreadCache cache;
  return &cache;
}

std::size_t ClassOf(std::size_t size) { return (size + kGranule - 1) / kGranule - 1; }

}  // namespace

void* XmlCacheAllocate(std::size_t size) {
  if (kCacheOn && size > 0 && size <= kMaxCached) {
    const std::size_t c = ClassOf(size);
    if (ThreadCache* cache = Cache(); cache && !cache->stacks[c].empty()) {
      std::vector<void*>& stack = cache->stacks[c];
      void* object = stack.back();
      stack.pop_back();
      cache->bytes -= (c + 1) * kGranule;
      // The next object of the class is fetched for writing now: a tree
      // takes objects of a class one after another, and a freed object's
      // memory is cold by the time it is taken again. (A prefetch does not
      // read the object: nothing of it is looked at here.)
      if (!stack.empty()) {
        const char* next = static_cast<const char*>(stack.back());
        const std::size_t bytes = (c + 1) * kGranule;
        for (std::size_t at = 0; at < bytes && at < 256; at += 64) __builtin_prefetch(next + at, 1);
      }
      return object;
    }
    size = (c + 1) * kGranule;  // any object of the class can take its place later
  }
  if (void* p = std::malloc(size)) return p;
  throw std::bad_alloc();
}

void XmlCacheFree(void* p, std::size_t size) noexcept {
  if (!p) return;
  if (kCacheOn && size > 0 && size <= kMaxCached) {
    const std::size_t c = ClassOf(size);
    ThreadCache* cache = Cache();
    if (cache && cache->bytes + (c + 1) * kGranule <= kHardLimit) {
      try {
        cache->stacks[c].push_back(p);
        cache->bytes += (c + 1) * kGranule;
        return;
      } catch (...) {
        // no room for the pointer: the block goes back below
      }
    }
  }
  std::free(p);
}

void* TXmlBase::operator new(std::size_t size) { return XmlCacheAllocate(size); }

void TXmlBase::operator delete(void* p, std::size_t size) noexcept { XmlCacheFree(p, size); }

void XmlObjectCacheTrim() {
  // All of it, not down to the limit: the objects kept would lie scattered
  // over the freed tree's pages and leave the C library's heap in pieces.
  ThreadCache* cache = Cache();
  if (!cache || cache->bytes <= kXmlObjectCacheLimit) return;
  for (auto& stack : cache->stacks) {
    for (void* p : stack) std::free(p);
    std::vector<void*>().swap(stack);
  }
  cache->bytes = 0;
}

std::size_t XmlObjectCacheBytes() {
  ThreadCache* cache = Cache();
  return cache ? cache->bytes : 0;
}

}  // namespace guidexml

// The cache of freed library objects behind TXmlBase's operator new/delete.
//
// Freed objects and arrays of up to kMaxCached bytes are kept in one list per size
// (rounded up to 16 bytes) and handed out again before the C library is
// asked. The cache holds at most kCacheLimit bytes; past that, freed objects
// go back to the C library. A tree loaded after another one thus reuses the
// memory of the first instead of taking (and faulting in) fresh pages.
// Under AddressSanitizer nothing is cached, so that a use after free is
// still seen.
#include "guide/xml/XmlRef.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace guidexml {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheOn = false;
#else
constexpr bool kCacheOn = true;
#endif

constexpr std::size_t kGranule = 16;
constexpr std::size_t kMaxCached = kXmlCachedMax;
constexpr std::size_t kClasses = kMaxCached / kGranule;
constexpr std::size_t kCacheLimit = kXmlObjectCacheLimit;

struct FreeObject {
  FreeObject* next;
};

// A lock of one atomic flag: held for a few instructions, and (the library
// being used from one thread at a time) practically never contended.
class SpinLock {
 public:
  void lock() noexcept {
    while (flag_.test_and_set(std::memory_order_acquire)) flag_.wait(true, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    flag_.clear(std::memory_order_release);
    flag_.notify_one();
  }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

struct ObjectCache {
  SpinLock lock;
  FreeObject* lists[kClasses] = {};
  std::size_t bytes = 0;
};

// Never destroyed: objects may be freed during static destruction.
ObjectCache& Cache() {
  static ObjectCache* cache = new ObjectCache();
  return *cache;
}

std::size_t ClassOf(std::size_t size) { return (size + kGranule - 1) / kGranule - 1; }

}  // namespace

void* XmlCacheAllocate(std::size_t size) {
  if (kCacheOn && size > 0 && size <= kMaxCached) {
    const std::size_t c = ClassOf(size);
    ObjectCache& cache = Cache();
    {
      std::lock_guard<SpinLock> guard(cache.lock);
      if (FreeObject* object = cache.lists[c]) {
        cache.lists[c] = object->next;
        cache.bytes -= (c + 1) * kGranule;
        return object;
      }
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
    ObjectCache& cache = Cache();
    std::lock_guard<SpinLock> guard(cache.lock);
    if (cache.bytes + (c + 1) * kGranule <= kCacheLimit) {
      auto* object = static_cast<FreeObject*>(p);
      object->next = cache.lists[c];
      cache.lists[c] = object;
      cache.bytes += (c + 1) * kGranule;
      return;
    }
  }
  std::free(p);
}

void* TXmlBase::operator new(std::size_t size) { return XmlCacheAllocate(size); }

void TXmlBase::operator delete(void* p, std::size_t size) noexcept { XmlCacheFree(p, size); }

std::size_t XmlObjectCacheBytes() {
  ObjectCache& cache = Cache();
  std::lock_guard<SpinLock> guard(cache.lock);
  return cache.bytes;
}

}  // namespace guidexml

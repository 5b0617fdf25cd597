// Reference counting of the XML objects.
//
// Every object of the library derives from TXmlBase and dies with its last
// reference. Ref<T> is the owning handle (the library's interfaces, such as
// IXmlNode, are Ref<> of the implementing class). The library is used from
// one thread at a time, so the count is a plain integer.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace guidexml {

class TXmlBase {
 public:
  TXmlBase() = default;
  TXmlBase(const TXmlBase&) = delete;
  TXmlBase& operator=(const TXmlBase&) = delete;
  virtual ~TXmlBase() = default;

  void AddRef() const noexcept { ++refs_; }
  void Release() const noexcept {
    if (--refs_ == 0) delete this;
  }
  int RefCount() const noexcept { return refs_; }

  // Objects of the library come from a cache of freed objects by size
  // (XmlRef.cpp): a tree is thousands of small objects, and taking them
  // again from the cache spares the allocator's slow path and the first
  // touch of fresh pages when documents are loaded one after another.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

 private:
  mutable int refs_ = 0;
};

// Memory of up to kXmlCachedMax bytes through the same cache (the arrays of
// a node's children and attributes, texts longer than 16 bytes); larger
// blocks go to the C library.
inline constexpr std::size_t kXmlCachedMax = 512;
// Sizes are rounded up to a multiple of this (a block may be freed with any
// size of its class).
inline constexpr std::size_t kXmlCacheGranule = 16;
void* XmlCacheAllocate(std::size_t size);
void XmlCacheFree(void* p, std::size_t size) noexcept;

template <class T>
struct XmlCacheAllocator {
  using value_type = T;
  XmlCacheAllocator() = default;
  template <class U>
  XmlCacheAllocator(const XmlCacheAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(XmlCacheAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { XmlCacheFree(p, n * sizeof(T)); }
  friend bool operator==(const XmlCacheAllocator&, const XmlCacheAllocator&) { return true; }
};

// The bytes the calling thread's object cache holds for reuse (for tests and
// benchmarks), and the most it keeps after a load: XmlObjectCacheTrim,
// called at the end of every load, gives everything back past that.
std::size_t XmlObjectCacheBytes();
inline constexpr std::size_t kXmlObjectCacheLimit = std::size_t{32} << 20;
void XmlObjectCacheTrim();
// Trims the cache when a load ends, also by an error.
struct XmlCacheTrimAtEnd {
  XmlCacheTrimAtEnd() = default;
  XmlCacheTrimAtEnd(const XmlCacheTrimAtEnd&) = delete;
  XmlCacheTrimAtEnd& operator=(const XmlCacheTrimAtEnd&) = delete;
  ~XmlCacheTrimAtEnd() { XmlObjectCacheTrim(); }
};

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  Ref(T* p) : p_(p) { Acquire(); }
  Ref(const Ref& o) : p_(o.p_) { Acquire(); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(const Ref<U>& o) : p_(o.get()) {
    Acquire();
  }
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(Ref<U>&& o) noexcept : p_(o.Detach()) {}
  ~Ref() {
    if (p_) p_->Release();
  }

  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives up ownership without releasing.
  T* Detach() noexcept { return std::exchange(p_, nullptr); }

  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  void Acquire() const noexcept {
    if (p_) p_->AddRef();
  }
  T* p_ = nullptr;
};

}  // namespace guidexml

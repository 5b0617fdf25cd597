// The text kept in a tree's values and character data.
//
// A text of up to 16 bytes is kept in place; a longer one is a block of the
// object cache (XmlRef.h), so that the texts of a freed tree serve the next
// load as its nodes do, instead of being freed to the C library and taken
// again one by one. The bytes carry no terminating zero.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace guidexml {

class XmlString {
 public:
  XmlString() noexcept : data_(local_), size_(0) {}
  explicit XmlString(std::string_view text) : XmlString() { assign(text); }
  XmlString(const XmlString& o) : XmlString() { assign(o.view()); }
  XmlString(XmlString&& o) noexcept : XmlString() { Take(o); }
  XmlString& operator=(const XmlString& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  XmlString& operator=(XmlString&& o) noexcept {
    if (this != &o) {
      Release();
      Take(o);
    }
    return *this;
  }
  ~XmlString() { Release(); }

  // Replaces the text; `text` may lie within this one.
  void assign(std::string_view text);

  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const char* begin() const noexcept { return data_; }
  const char* end() const noexcept { return data_ + size_; }

  friend bool operator==(const XmlString& a, const XmlString& b) noexcept { return a.view() == b.view(); }

 private:
  static constexpr size_t kLocal = 16;
  bool IsLocal() const noexcept { return data_ == local_; }
  void Release() noexcept;
  void Take(XmlString& o) noexcept {
    if (o.IsLocal()) {
      std::memcpy(local_, o.local_, kLocal);
      data_ = local_;
    } else {
      data_ = o.data_;
      capacity_ = o.capacity_;
      o.data_ = o.local_;
    }
    size_ = o.size_;
    o.size_ = 0;
  }

  char* data_;
  size_t size_;
  union {
    size_t capacity_;  // of a block of the cache
    char local_[kLocal];
  };
};

}  // namespace guidexml

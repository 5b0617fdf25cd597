// The text kept in a tree's values and character data.
//
// A text of up to 16 bytes is kept in place; a longer one is a block of the
// object cache (XmlRef.h), so that the texts of a freed tree serve the next
// load as its nodes do, instead of being freed to the C library and taken
// again one by one. The bytes carry no terminating zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace guidexml {

class XmlString {
 public:
  XmlString() noexcept : local_{}, size_(0) {}
  explicit XmlString(std::string_view text) : XmlString() { assign(text); }
  XmlString(const XmlString& o) : XmlString() { *this = o; }
  XmlString(XmlString&& o) noexcept : XmlString() { Take(o); }
  XmlString& operator=(const XmlString& o) {
    if (this == &o) return *this;
    if (o.IsLocal()) {
      Release();
      std::memcpy(local_, o.local_, kLocal);  // with a word kept there
      size_ = o.size_;
    } else {
      assign(o.view());
    }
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

  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return IsLocal() ? local_ : heap_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size_; }

  friend bool operator==(const XmlString& a, const XmlString& b) noexcept { return a.view() == b.view(); }

  // The place of an empty text can keep a number for the text's owner
  // instead (copies and moves keep it).
  int64_t Word() const noexcept {
    int64_t word;
    std::memcpy(&word, local_, sizeof word);
    return word;
  }
  void SetWord(int64_t word) noexcept {
    Release();
    std::memcpy(local_, &word, sizeof word);
  }

 private:
  static constexpr size_t kLocal = 16;
  // A text of up to kLocal bytes is in place; a longer one is a block of
  // exactly its size (the cache's size class of `size_`).
  bool IsLocal() const noexcept { return size_ <= kLocal; }
  void Release() noexcept;
  void Take(XmlString& o) noexcept {
    std::memcpy(local_, o.local_, kLocal);  // the bytes in place, or the block
    size_ = o.size_;
    o.size_ = 0;
  }

  union {
    char* heap_;
    char local_[kLocal];
  };
  size_t size_;
};

}  // namespace guidexml

#include "guide/xml/XmlString.h"

#include "guide/xml/XmlRef.h"

namespace guidexml {

void XmlString::assign(std::string_view text) {
  if (text.size() <= kLocal) {
    // Through a copy: the text may be this one's own bytes.
    char buffer[kLocal];
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    Release();
    if (!text.empty()) std::memcpy(local_, buffer, text.size());
    data_ = local_;
    size_ = text.size();
    return;
  }
  if (!IsLocal() && capacity_ >= text.size()) {
    std::memmove(data_, text.data(), text.size());
    size_ = text.size();
    return;
  }
  char* block = static_cast<char*>(XmlCacheAllocate(text.size()));
  std::memcpy(block, text.data(), text.size());
  Release();
  data_ = block;
  capacity_ = text.size();
  size_ = text.size();
}

void XmlString::Release() noexcept {
  if (!IsLocal()) XmlCacheFree(data_, capacity_);
  data_ = local_;
  size_ = 0;
}

}  // namespace guidexml

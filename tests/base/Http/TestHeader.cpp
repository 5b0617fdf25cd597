/*
 * Keeps headers as an ordered list of name and value pairs and converts between that list and
 * delimited text. Lookups and changes by name go through IndexOfName, so they share its
 * case-insensitive match and its -1 for a missing name. Lifetime follows the reference count: the
 * object deletes itself on the last Release.
 */
#include "TestHeader.h"

#include "platform/TextConv.h"

namespace httptest {

WebStr W(const std::string& s) { return platform::Utf8ToUtf16(s); }
std::string U8(const WebStr& s) { return platform::Utf16ToUtf8(s); }

intf::HRESULT TestHeader::QueryInterface(const intf::GUID& iid, void** out) {
  if (iid == IID || iid == intf::IInterface::IID) {
    *out = this;
    AddRef();
    return intf::S_OK;
  }
  *out = nullptr;
  return intf::E_NOINTERFACE;
}

int32_t TestHeader::Release() {
  const int32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

// The first match wins. SetText can store a name twice, and later duplicates are then reachable
// only by index.
int32_t TestHeader::IndexOfName(const WebStr& name) {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (platform::SameText(U8(lines_[i].first), U8(name))) return static_cast<int32_t>(i);
  }
  return -1;
}

WebStr TestHeader::GetValue(const WebStr& name) {
  const int32_t i = IndexOfName(name);
  return i < 0 ? WebStr() : lines_[static_cast<size_t>(i)].second;
}

void TestHeader::SetValue(const WebStr& name, const WebStr& value) {
  const int32_t i = IndexOfName(name);
  if (i < 0) {
    lines_.emplace_back(name, value);
  } else {
    lines_[static_cast<size_t>(i)].second = value;
  }
}

int32_t TestHeader::DeleteName(const WebStr& name) {
  const int32_t i = IndexOfName(name);
  if (i >= 0) Delete(i);
  return i;
}

// Replaces the whole list. "A: b:c" splits at the first colon into "A" and "b:c"; a line without a
// colon is dropped, as is the empty piece after a final separator.
void TestHeader::SetText(const WebStr& text, char16_t delimiter) {
  lines_.clear();
  // Splitting at the line feed also handles CRLF text, since the trailing carriage return is
  // stripped below.
  const char16_t sep = delimiter == 0 ? u'\n' : delimiter;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(sep, pos);
    if (end == WebStr::npos) end = text.size();
    WebStr line = text.substr(pos, end - pos);
    while (!line.empty() && (line.back() == u'\r' || line.back() == u' ')) line.pop_back();
    const size_t colon = line.find(u':');
    if (colon != WebStr::npos) {
      WebStr value = line.substr(colon + 1);
      while (!value.empty() && value.front() == u' ') value.erase(0, 1);
      lines_.emplace_back(line.substr(0, colon), value);
    }
    pos = end + 1;
  }
}

WebStr TestHeader::GetText() {
  WebStr out;
  for (const auto& [k, v] : lines_) out += k + u":" + v + u"\r\n";
  return out;
}

}  // namespace httptest

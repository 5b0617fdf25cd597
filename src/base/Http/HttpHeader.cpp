/*
 * Keeps HTTP head lines as an ordered list of name and value pairs, reached by index or by name.
 * Name lookups go through IndexOfName, and a new line is added only through SetValue, which trims
 * it and keeps names unique. SetText parses a block into that list and GetText writes it back. The
 * last-modified number is held apart from the lines.
 */
#include "base/Http/HttpHeader.h"

#include <utility>
#include <vector>

#include "platform/TextConv.h"

namespace vlhttp {

namespace {

using intf::WebStr;

// Text of blanks only gives an empty string: b stops at e, so the second loop never runs.
WebStr TrimText(const WebStr& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == u' ' || s[b] == u'\t' || s[b] == u'\r' || s[b] == u'\n')) ++b;
  while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t' || s[e - 1] == u'\r' || s[e - 1] == u'\n')) --e;
  return s.substr(b, e - b);
}

class THttpHeader final : public intf::TInterfacedObject<intf::IHttpHeader> {
 public:
  int32_t GetCount() override { return static_cast<int32_t>(lines_.size()); }
  WebStr GetName(int32_t i) override { return InRange(i) ? lines_[i].first : WebStr(); }
  // An absent name and an empty value both give an empty string; IndexOfName tells them apart.
  WebStr GetValue(const WebStr& name) override {
    const int32_t i = IndexOfName(name);
    return i < 0 ? WebStr() : lines_[i].second;
  }
  WebStr GetValueFromIndex(int32_t i) override { return InRange(i) ? lines_[i].second : WebStr(); }
  WebStr GetContentType() override { return GetValue(u"Content-Type"); }
  double GetLastModified() override { return lastModified_; }
  void SetValue(const WebStr& name, const WebStr& value) override {
    const int32_t i = IndexOfName(name);
    if (i < 0) {
      lines_.emplace_back(TrimText(name), TrimText(value));
    } else {
      // The line keeps its place and the spelling of its first name.
      lines_[i].second = TrimText(value);
    }
  }
  void SetValueFromIndex(int32_t i, const WebStr& value) override {
    if (InRange(i)) lines_[i].second = TrimText(value);
  }
  void SetContentType(const WebStr& value) override { SetValue(u"Content-Type", value); }
  void SetLastModified(double value) override { lastModified_ = value; }
  // lastModified_ survives this, and SetText as well.
  void Clear() override { lines_.clear(); }
  int32_t IndexOfName(const WebStr& name) override {
    const std::string wanted = platform::Utf16ToUtf8(TrimText(name));
    for (size_t i = 0; i < lines_.size(); ++i)
      if (platform::SameText(platform::Utf16ToUtf8(lines_[i].first), wanted)) return static_cast<int32_t>(i);
    return -1;
  }
  void Delete(int32_t i) override {
    if (InRange(i)) lines_.erase(lines_.begin() + i);
  }
  // Returns the index the line had, or -1, which Delete ignores. Later lines move down by one.
  int32_t DeleteName(const WebStr& name) override {
    const int32_t i = IndexOfName(name);
    Delete(i);
    return i;
  }
  void SetText(const WebStr& text, char16_t delimiter) override {
    lines_.clear();
    const char16_t sep = delimiter == 0 ? u'\n' : delimiter;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t end = text.find(sep, pos);
      if (end == WebStr::npos) end = text.size();
      const WebStr line = text.substr(pos, end - pos);
      // Only the first colon splits: "Host: a:80" gives "Host" and "a:80". A line without a colon
      // is dropped.
      const size_t colon = line.find(u':');
      // A repeated name keeps its first line.
      if (colon != WebStr::npos && IndexOfName(line.substr(0, colon)) < 0) {
        // The trim in SetValue also removes the CR left when CRLF text is split at LF.
        SetValue(line.substr(0, colon), line.substr(colon + 1));
      }
      pos = end + 1;
    }
  }
  void SetTextUtf8(const std::string& text, char16_t delimiter) override {
    SetText(platform::Utf8ToUtf16(text), delimiter);
  }
  WebStr GetText() override {
    WebStr out;
    for (const auto& [k, v] : lines_) out += k + u":" + v + u"\r\n";
    return out;
  }

 private:
  bool InRange(int32_t i) const { return i >= 0 && static_cast<size_t>(i) < lines_.size(); }
  std::vector<std::pair<WebStr, WebStr>> lines_;
  double lastModified_ = 0;
};

}  // namespace

intf::IntfPtr<intf::IHttpHeader> NewHttpHeader() { return intf::MakeIntf<THttpHeader>(); }

}  // namespace vlhttp

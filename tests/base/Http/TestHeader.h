// A plain header list ("name: value" lines) for the HTTP client tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/intf/HttpClientIntf.h"

namespace httptest {

using intf::WebStr;

WebStr W(const std::string& s);
std::string U8(const WebStr& s);
// A plain header list for the tests ("name: value" lines).
class TestHeader final : public intf::IHttpHeader {
 public:
  intf::HRESULT QueryInterface(const intf::GUID& iid, void** out) override;
  // The count starts at zero, so a new object belongs to nobody until an IntfPtr or other holder
  // takes it. It must live on the heap, because Release deletes it.
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override;
  int32_t GetCount() override { return static_cast<int32_t>(lines_.size()); }
  // An index outside the list throws std::out_of_range; the other two accessors by index do the
  // same.
  WebStr GetName(int32_t i) override { return lines_.at(static_cast<size_t>(i)).first; }
  WebStr GetValue(const WebStr& name) override;
  WebStr GetValueFromIndex(int32_t i) override { return lines_.at(static_cast<size_t>(i)).second; }
  WebStr GetContentType() override { return GetValue(u"Content-Type"); }
  // Kept apart from the lines: a "Last-Modified" line does not change it, and Clear leaves it as
  // it is.
  double GetLastModified() override { return lastModified_; }
  void SetValue(const WebStr& name, const WebStr& value) override;
  void SetValueFromIndex(int32_t i, const WebStr& value) override { lines_.at(static_cast<size_t>(i)).second = value; }
  void SetContentType(const WebStr& value) override { SetValue(u"Content-Type", value); }
  void SetLastModified(double value) override { lastModified_ = value; }
  void Clear() override { lines_.clear(); }
  int32_t IndexOfName(const WebStr& name) override;
  // Unlike the accessors, this does no range check: i must be at least 0 and below GetCount.
  // DeleteName calls it only after a match.
  void Delete(int32_t i) override { lines_.erase(lines_.begin() + i); }
  int32_t DeleteName(const WebStr& name) override;
  void SetText(const WebStr& text, char16_t delimiter) override;
  void SetTextUtf8(const std::string& text, char16_t delimiter) override { SetText(W(text), delimiter); }
  WebStr GetText() override;

 private:
  std::vector<std::pair<WebStr, WebStr>> lines_;
  double lastModified_ = 0;
  int32_t refs_ = 0;
};

}  // namespace httptest

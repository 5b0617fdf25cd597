// TDataVO: an ordered list of named entries through which the layers of an
// exchange hand each other settings and results. Names are compared without
// case, the first match wins and a new name is appended. An entry holds a
// text (kind 0), a variant (kind 6) or an owned object (kind 7), which is
// released when the entry is replaced by another object or the list dies.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QPUpdate/common/CommuniConfig.h"

namespace qpupdate {

class TDataVO {
 public:
  enum Kind : uint8_t { kString = 0, kVariant = 6, kObject = 7 };

  void SetString(std::string_view name, std::string value);
  void SetVariant(std::string_view name, TCommuniVariant value);
  template <typename T>
  void SetObject(std::string_view name, std::shared_ptr<T> object) {
    Entry& entry = Slot(name);
    entry.kind = kObject;
    entry.object = std::move(object);
  }

  std::string GetString(std::string_view name, std::string_view defaultValue = {}) const;
  // The variant, or 0 when there is none.
  TCommuniVariant GetVariant(std::string_view name) const;
  // The object of type T, or nullptr.
  template <typename T>
  T* GetObject(std::string_view name) const {
    const Entry* entry = Find(name);
    if (!entry || entry->kind != kObject) return nullptr;
    const auto* held = std::any_cast<std::shared_ptr<T>>(&entry->object);
    return held ? held->get() : nullptr;
  }
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }
  size_t Count() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    Kind kind = kString;
    std::string text;
    TCommuniVariant variant;
    std::any object;
  };
  Entry& Slot(std::string_view name);
  const Entry* Find(std::string_view name) const;

  std::vector<Entry> entries_;
};

}  // namespace qpupdate

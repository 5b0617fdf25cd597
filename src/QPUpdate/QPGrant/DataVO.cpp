/*
 * Lookup and storage of the named entries. Each setter goes through Slot, which finds an entry or
 * appends one, then stamps its kind; the getters go through Find and give back a value only when
 * that kind matches.
 */
#include "QPUpdate/QPGrant/DataVO.h"

#include "platform/TextConv.h"

namespace qpupdate {

const TDataVO::Entry* TDataVO::Find(std::string_view name) const {
  for (const Entry& entry : entries_)
    if (platform::SameText(entry.name, name)) return &entry;
  return nullptr;
}

TDataVO::Entry& TDataVO::Slot(std::string_view name) {
  for (Entry& entry : entries_)
    if (platform::SameText(entry.name, name)) return entry;
  entries_.push_back(Entry{std::string(name.substr(0, 255)), kString, {}, {}, {}});
  // The reference points into the vector, so it holds only until the next append.
  return entries_.back();
}

void TDataVO::SetString(std::string_view name, std::string value) {
  Entry& entry = Slot(name);
  entry.kind = kString;
  entry.text = std::move(value);
  entry.object.reset();
}

void TDataVO::SetVariant(std::string_view name, TCommuniVariant value) {
  Entry& entry = Slot(name);
  entry.kind = kVariant;
  entry.variant = std::move(value);
  entry.object.reset();
}

std::string TDataVO::GetString(std::string_view name, std::string_view defaultValue) const {
  const Entry* entry = Find(name);
  // Kind decides, not content: text left behind by a later SetObject is ignored and the default
  // returned.
  return entry && entry->kind == kString ? entry->text : std::string(defaultValue);
}

TCommuniVariant TDataVO::GetVariant(std::string_view name) const {
  const Entry* entry = Find(name);
  return entry && entry->kind == kVariant ? entry->variant : TCommuniVariant(int64_t{0});
}

}  // namespace qpupdate

/*
 * Interns names in hash buckets and hands out the address of the single stored copy as the name's
 * ID. The constructor interns the built-in names first, so their IDs are ready at once. No entry
 * is removed here, so an ID holds as long as its table.
 */
#include "guide/xml/XmlNameTable.h"

namespace guidexml {

// For "ab" the hash goes from 0 to 97, then to 97 + (6208 xor 98) = 6275.
uint32_t XmlNameHash(std::string_view name) {
  uint32_t h = 0;
  for (unsigned char b : name) h = h + ((h << 6) ^ b);
  return h;
}

TXmlNameTable::TXmlNameTable(int bucketCount) : buckets_(static_cast<size_t>(bucketCount > 0 ? bucketCount : 1)) {
  InternBuiltins();
}

void TXmlNameTable::InternBuiltins() {
  text_ = GetID("#text");
  cdata_ = GetID("#cdata-section");
  comment_ = GetID("#comment");
  document_ = GetID("#document");
  xml_ = GetID("xml");
  encoding_ = GetID("encoding");
}

XmlNameID TXmlNameTable::GetID(std::string_view name, uint32_t h) {
  if (name.empty()) return {};
  Bucket& bucket = buckets_[h % buckets_.size()];
  for (size_t i = 0; i < bucket.hashes.size(); ++i)
    if (bucket.hashes[i] == h && *bucket.names[i] == name) return XmlNameID(bucket.names[i].get());
  // Each text has its own allocation, so its address, which is the ID, survives growth of the
  // vector.
  bucket.names.push_back(std::make_unique<const std::string>(name));
  bucket.hashes.push_back(h);
  ++count_;
  return XmlNameID(bucket.names.back().get());
}

const std::string& TXmlNameTable::GetName(XmlNameID id) {
  static const std::string kEmpty;
  return id.text_ ? *id.text_ : kEmpty;
}

XmlNameID TXmlNameTable::FindByHash(uint32_t hash) const {
  const Bucket& bucket = buckets_[hash % buckets_.size()];
  for (size_t i = 0; i < bucket.hashes.size(); ++i)
    if (bucket.hashes[i] == hash) return XmlNameID(bucket.names[i].get());
  return {};
}

void TXmlNameTable::ForEachName(const std::function<void(const std::string&)>& fn) const {
  for (const Bucket& bucket : buckets_)
    for (const auto& name : bucket.names) fn(*name);
}

size_t TXmlNameTable::NameCount() const { return count_; }

}  // namespace guidexml

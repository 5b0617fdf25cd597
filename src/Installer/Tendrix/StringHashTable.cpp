/*
 * Keeps name and value pairs in chained buckets, where Add and Find pick the bucket by the same
 * hash. Add never replaces an earlier item of the same name, it only hides it from Find.
 */
#include "Installer/Tendrix/StringHashTable.h"

namespace installer {

TStringHashTable::~TStringHashTable() {
  // Unlink iteratively so a long chain cannot exhaust the stack.
  for (std::unique_ptr<Item>& head : buckets_) {
    while (head) head = std::move(head->next);
  }
}

// For "ab" the hash goes from 0 to 97, then 388 xor 98 = 486, which falls in bucket 230.
uint32_t TStringHashTable::HashOf(std::string_view name) {
  uint32_t hash = 0;
  for (unsigned char byte : name) hash = ((hash << 2) | (hash >> 30)) ^ byte;
  return hash;
}

void TStringHashTable::Add(std::string_view name, std::string_view value) {
  std::unique_ptr<Item>& head = buckets_[HashOf(name) % kBucketCount];
  auto item = std::make_unique<Item>();
  item->name = std::string(name);
  item->value = std::string(value);
  item->next = std::move(head);
  head = std::move(item);
}

std::optional<std::string> TStringHashTable::Find(std::string_view name) const {
  for (const Item* item = buckets_[HashOf(name) % kBucketCount].get(); item != nullptr; item = item->next.get()) {
    if (item->name == name) return item->value;
  }
  return std::nullopt;
}

// A `bucket` of 256 or more throws std::out_of_range.
size_t TStringHashTable::ChainLength(size_t bucket) const {
  size_t length = 0;
  for (const Item* item = buckets_.at(bucket).get(); item != nullptr; item = item->next.get()) ++length;
  return length;
}

}  // namespace installer

// The command-line parser's store: 256 buckets of singly linked chains.
// A name's hash starts at 0 and for each byte becomes the previous value
// rotated left by 2 bits (32-bit) xor the byte; the bucket is hash mod 256.
// New items go to the head of their chain, so a look-up (exact names, case
// included) finds the value stored last.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace installer {

class TStringHashTable {
 public:
  static constexpr size_t kBucketCount = 256;

  TStringHashTable() = default;
  ~TStringHashTable();
  TStringHashTable(const TStringHashTable&) = delete;
  TStringHashTable& operator=(const TStringHashTable&) = delete;

  static uint32_t HashOf(std::string_view name);
  void Add(std::string_view name, std::string_view value);
  // The value of the item found first in the name's chain.
  std::optional<std::string> Find(std::string_view name) const;
  size_t ChainLength(size_t bucket) const;

 private:
  struct Item {
    std::string name;
    std::string value;
    std::unique_ptr<Item> next;
  };
  std::array<std::unique_ptr<Item>, kBucketCount> buckets_{};
};

}  // namespace installer

// The DES block cipher of FIPS 46-3, shared by the URL-parameter cipher (Des)
// and the protected-file reader (f_KqmsDESCryptFile).
//
// A block is 64 bits with bit 1 of the standard as the most significant bit,
// i.e. the first of its 8 bytes in big-endian order. The key's parity bits
// (the lowest bit of each key byte) are ignored, as the standard does.
#pragma once

#include <array>
#include <cstdint>

namespace codecs::des {

inline constexpr std::size_t kBlockSize = 8;
using Key = std::array<std::uint8_t, kBlockSize>;

// The 16 round subkeys of one key, computed once.
class KeySchedule {
 public:
  explicit KeySchedule(const Key& key);

  std::uint64_t Encrypt(std::uint64_t block) const;
  // Runs the rounds with the subkeys in reverse order.
  std::uint64_t Decrypt(std::uint64_t block) const;

 private:
  std::uint64_t Crypt(std::uint64_t block, bool decrypt) const;

  std::array<std::uint64_t, 16> subkeys_{};  // 48 bits each
};

// The block of 8 bytes (big-endian) and back.
std::uint64_t LoadBlock(const char* bytes);
void StoreBlock(std::uint64_t block, char* bytes);

}  // namespace codecs::des

/*
 * Runs DES on 64-bit integers, with the bit permutations done by one table-driven helper. The
 * constructor spreads the key into 16 subkeys; Crypt then takes a block through the initial
 * permutation, 16 rounds of the cipher function and the final permutation. Encryption and
 * decryption share that path and differ only in subkey order. Both are const and leave the subkeys
 * unchanged, so one schedule can serve many blocks. Callers move bytes in and out with LoadBlock
 * and StoreBlock.
 */
#include "base/codecs/DesBlock.h"

namespace codecs::des {
namespace {

// Tables of FIPS 46-3. Entries are 1-based bit positions counted from the
// most significant bit of the input.
constexpr std::uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// The inverse of the initial permutation: that one moves bit 58 to place 1, and entry 58 here is
// 1, which moves it back.
constexpr std::uint8_t kFinalPermutation[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

// Widens 32 bits to 48: each group of six takes four bits of its own plus the neighbouring bit on
// either side, wrapping round at the ends (32 comes first, 1 last).
constexpr std::uint8_t kExpansion[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

constexpr std::uint8_t kRoundPermutation[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// The multiples of 8 do not occur, which is how the parity bits drop out. The first 28 entries
// form half c, the rest half d.
constexpr std::uint8_t kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, so after the last round both halves are back where they started.
constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S-boxes: row = outer bits (1 and 6), column = inner bits (2 to 5).
constexpr std::uint8_t kSBoxes[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

// Output bit i (from the most significant) is input bit table[i] of an
// input of `inBits` bits.
template <std::size_t N>
std::uint64_t Permute(std::uint64_t in, unsigned inBits, const std::uint8_t (&table)[N]) {
  std::uint64_t out = 0;
  // Bits enter at the low end, so the first table entry ends up highest. Position 1 of a 64-bit
  // input is reached by shifting right 63, position 64 by shifting 0.
  for (const std::uint8_t position : table) out = (out << 1) | ((in >> (inBits - position)) & 1u);
  return out;
}

std::uint32_t Rotate28(std::uint32_t half, unsigned by) {
  // half must fit in 28 bits. The bits pushed out on the left come back at the bottom through the
  // right shift, and the mask removes their copies above bit 28.
  return ((half << by) | (half >> (28 - by))) & 0x0FFFFFFFu;
}

// The cipher function f(R, K).
std::uint32_t Feistel(std::uint32_t right, std::uint64_t subkey) {
  const std::uint64_t mixed = Permute(right, 32, kExpansion) ^ subkey;
  std::uint32_t substituted = 0;
  for (unsigned box = 0; box < 8; ++box) {
    // Box 0 takes the top six of the 48 bits (shift 42), box 7 the lowest six (shift 0). The six
    // bits 101101 give row 3 and column 6, so box 0 yields 1.
    const auto six = static_cast<unsigned>((mixed >> (42 - 6 * box)) & 0x3F);
    const unsigned row = ((six >> 4) & 0x2) | (six & 0x1);
    const unsigned column = (six >> 1) & 0xF;
    substituted = (substituted << 4) | kSBoxes[box][row][column];
  }
  return static_cast<std::uint32_t>(Permute(substituted, 32, kRoundPermutation));
}

}  // namespace

KeySchedule::KeySchedule(const Key& key) {
  const std::uint64_t permuted = Permute(LoadBlock(reinterpret_cast<const char*>(key.data())), 64, kPermutedChoice1);
  auto c = static_cast<std::uint32_t>(permuted >> 28);
  auto d = static_cast<std::uint32_t>(permuted & 0x0FFFFFFFu);
  for (std::size_t round = 0; round < subkeys_.size(); ++round) {
    // c and d carry over from round to round, so the rotations add up and the subkeys must be made
    // in this order.
    c = Rotate28(c, kShifts[round]);
    d = Rotate28(d, kShifts[round]);
    subkeys_[round] = Permute((static_cast<std::uint64_t>(c) << 28) | d, 56, kPermutedChoice2);
  }
}

std::uint64_t KeySchedule::Encrypt(std::uint64_t block) const { return Crypt(block, false); }

std::uint64_t KeySchedule::Decrypt(std::uint64_t block) const { return Crypt(block, true); }

std::uint64_t KeySchedule::Crypt(std::uint64_t block, bool decrypt) const {
  const std::uint64_t permuted = Permute(block, 64, kInitialPermutation);
  auto left = static_cast<std::uint32_t>(permuted >> 32);
  auto right = static_cast<std::uint32_t>(permuted);
  for (std::size_t round = 0; round < subkeys_.size(); ++round) {
    // On decryption round 0 uses subkey 15 and round 15 uses subkey 0. A round is undone by XORing
    // in the same Feistel result again, so Feistel needs no inverse.
    const std::uint64_t subkey = subkeys_[decrypt ? subkeys_.size() - 1 - round : round];
    const std::uint32_t next = left ^ Feistel(right, subkey);
    left = right;
    right = next;
  }
  // The halves are not swapped after the last round: the output is R16 L16.
  return Permute((static_cast<std::uint64_t>(right) << 32) | left, 64, kFinalPermutation);
}

std::uint64_t LoadBlock(const char* bytes) {
  std::uint64_t block = 0;
  // Without the unsigned cast, a byte of 0x80 or above would be sign-extended where char is signed
  // and overwrite the bytes already loaded.
  for (std::size_t i = 0; i < kBlockSize; ++i) block = (block << 8) | static_cast<unsigned char>(bytes[i]);
  return block;
}

void StoreBlock(std::uint64_t block, char* bytes) {
  // The test compares before it decrements, so the body sees 7 down to 0 and the unsigned index is
  // not used after it wraps.
  for (std::size_t i = kBlockSize; i-- > 0;) {
    bytes[i] = static_cast<char>(block & 0xFF);
    block >>= 8;
  }
}

}  // namespace codecs::des

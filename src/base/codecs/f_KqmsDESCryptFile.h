// Reader of protected configuration files (portal application descriptions).
//
// File layout:
//   offset 0, 32 bytes: MD5 of every byte from offset 32 on, as 32 upper-case
//                       hex digits (a lower-case digest does not match)
//   offset 32, rest:    the plain text, DES-ECB enciphered block by block; a
//                       final group of fewer than 8 bytes is stored as it is
//
// The key is a UTF-16 text of the caller: cut to 8 characters or filled up to
// 8 with "?", key byte i being the low 8 bits of character i. The block
// routine works on blocks written as 4 UTF-16 characters (the block's bytes
// taken two at a time, big-endian), which is how the files were produced.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/codecs/DesBlock.h"

namespace codecs {

// Result codes of ReadProtectedFile; only kProtectedFileOk delivers a text.
inline constexpr int kProtectedFileOk = 0;
// The stored digest is not the upper-case hex MD5 of the rest of the file.
inline constexpr int kProtectedFileBadDigest = 2;
// A payload block could not be turned into characters for the block routine.
// Kept for callers that map every code; the conversion here cannot fail.
inline constexpr int kProtectedFileBadBlock = 3;
// Decryption raised an error.
inline constexpr int kProtectedFileDecryptError = 6;
// The file is missing or cannot be read, or any other failure.
inline constexpr int kProtectedFileUnreadable = -1;

// One DES block as 4 UTF-16 characters.
using TDesBlock = std::array<char16_t, 4>;

// The key schedule of a key text, computed once.
class TSubKey {
 public:
  explicit TSubKey(std::u16string_view keyText);

  // The 8 key bytes of a key text (cut or "?"-filled to 8 characters).
  static des::Key KeyBytes(std::u16string_view keyText);

  const des::KeySchedule& schedule() const { return schedule_; }

 private:
  des::KeySchedule schedule_;
};

// The DES block routine on blocks of 4 UTF-16 characters.
class TDes {
 public:
  explicit TDes(std::u16string_view keyText) : subKey_(keyText) {}

  TDesBlock EncryptBlock(const TDesBlock& block) const;
  TDesBlock DecryptBlock(const TDesBlock& block) const;

  // 8 bytes to 4 characters (big-endian pairs) and back.
  static TDesBlock ToChars(const char* bytes);
  static void ToBytes(const TDesBlock& block, char* bytes);

 private:
  TSubKey subKey_;
};

// Applies TDes to a byte string block by block.
class TFileDES {
 public:
  explicit TFileDES(std::u16string_view keyText) : des_(keyText) {}

  // Deciphers every full 8-byte block; a final group of fewer than 8 bytes
  // is copied unchanged.
  std::string Decrypt(std::string_view payload) const;

 private:
  TDes des_;
};

// Reads, checks and deciphers a protected file. `plain` receives the plain
// text on kProtectedFileOk and is empty otherwise. Never throws.
int ReadProtectedFile(const std::filesystem::path& fileName, std::u16string_view key, std::string& plain);

}  // namespace codecs

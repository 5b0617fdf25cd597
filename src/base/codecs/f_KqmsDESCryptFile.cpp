/*
 * Turns a protected file back into plain text: ReadProtectedFile loads it whole, compares the
 * leading digest with the MD5 of the still enciphered rest, and only on a match hands that rest to
 * TFileDES. From there each 8-byte block travels as four characters through TDes, which unpacks it
 * again for the 64-bit cipher. The key schedule is built once, when TFileDES is constructed, and
 * serves every block.
 */
#include "base/codecs/f_KqmsDESCryptFile.h"

#include "base/codecs/MD5.h"
#include "platform/AtomicFile.h"

namespace codecs {
namespace {

constexpr std::size_t kDigestLength = 32;

// The function of a TDes block on the block's 64-bit value.
template <typename Crypt>
TDesBlock CryptChars(const TDesBlock& block, Crypt crypt) {
  char bytes[des::kBlockSize];
  TDes::ToBytes(block, bytes);
  des::StoreBlock(crypt(des::LoadBlock(bytes)), bytes);
  return TDes::ToChars(bytes);
}

}  // namespace

// A character above 0xFF loses its high byte: U+4E2D gives key byte 0x2D.
des::Key TSubKey::KeyBytes(std::u16string_view keyText) {
  des::Key key;
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(i < keyText.size() ? (keyText[i] & 0xFF) : u'?');
  return key;
}

TSubKey::TSubKey(std::u16string_view keyText) : schedule_(KeyBytes(keyText)) {}

TDesBlock TDes::EncryptBlock(const TDesBlock& block) const {
  return CryptChars(block, [this](std::uint64_t b) { return subKey_.schedule().Encrypt(b); });
}

TDesBlock TDes::DecryptBlock(const TDesBlock& block) const {
  return CryptChars(block, [this](std::uint64_t b) { return subKey_.schedule().Decrypt(b); });
}

TDesBlock TDes::ToChars(const char* bytes) {
  TDesBlock block;
  // Going through unsigned char keeps a low byte of 0x80 or more from sign-extending over the high
  // half; 0x12 0x80 becomes 0x1280.
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char16_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]));
  return block;
}

void TDes::ToBytes(const TDesBlock& block, char* bytes) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    bytes[2 * i] = static_cast<char>(block[i] >> 8);
    bytes[2 * i + 1] = static_cast<char>(block[i] & 0xFF);
  }
}

std::string TFileDES::Decrypt(std::string_view payload) const {
  std::string out(payload);
  // With 20 bytes, whole is 16: two blocks are deciphered and the last 4 bytes remain from the
  // copy above.
  const std::size_t whole = payload.size() - payload.size() % des::kBlockSize;
  for (std::size_t offset = 0; offset < whole; offset += des::kBlockSize)
    TDes::ToBytes(des_.DecryptBlock(TDes::ToChars(payload.data() + offset)), out.data() + offset);
  return out;  // the tail past `whole` stays as it was
}

int ReadProtectedFile(const std::filesystem::path& fileName, std::u16string_view key, std::string& plain) {
  plain.clear();
  std::string bytes;
  bool exists = false;
  try {
    if (!platform::ReadWholeFile(fileName, bytes, exists) || !exists) return kProtectedFileUnreadable;
  } catch (...) {
    return kProtectedFileUnreadable;
  }

  const std::string_view all(bytes);
  const std::string_view stored = all.substr(0, kDigestLength);
  // substr throws when its start lies past the end, hence the length test. A file shorter than 32
  // bytes ends as a bad digest, because its stored part cannot equal 32 digits.
  const std::string_view payload = all.size() > kDigestLength ? all.substr(kDigestLength) : std::string_view();
  try {
    // Compared exactly: the format writes upper case only.
    if (Md5Hex(Md5OfText(payload), HexCase::Upper) != stored) return kProtectedFileBadDigest;
  } catch (...) {
    return kProtectedFileUnreadable;
  }

  try {
    plain = TFileDES(key).Decrypt(payload);
  } catch (...) {
    plain.clear();
    return kProtectedFileDecryptError;
  }
  return kProtectedFileOk;
}

}  // namespace codecs

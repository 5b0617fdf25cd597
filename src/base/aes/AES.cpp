/*
 * Turns text into AES hex and back. Encryption fits the key, sends the text through the stream
 * loop into a memory stream that may already hold the 8-byte length header, and converts the
 * collected bytes to hex last. Decryption goes the other way: hex to bytes, header off, blocks
 * deciphered in place, then padding or zero fill cut away. Cipher objects are local to a call, so
 * no cipher state outlives it.
 */
#include "base/aes/AES.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <sstream>

namespace aes {
namespace {

// One AES key expanded for single-block use. OpenSSL's ECB mode with its
// padding switched off is exactly the raw block cipher; the padding rules
// are ours.
class BlockCipher {
 public:
  // The key must already have one of the three lengths FitKey produces, as its size alone selects
  // the AES variant. If a later step throws, ctx_ is already constructed and frees the context.
  BlockCipher(std::string_view fittedKey, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* cipher = nullptr;
    switch (fittedKey.size()) {
      case 16: cipher = EVP_aes_128_ecb(); break;
      case 24: cipher = EVP_aes_192_ecb(); break;
      case 32: cipher = EVP_aes_256_ecb(); break;
      default: throw Error("Invalid AES key length");
    }
    const auto* key = reinterpret_cast<const unsigned char*>(fittedKey.data());
    if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1)
      throw Error("AES initialisation failed");
  }

  // Enciphers or deciphers one 16-byte block in place.
  void Block(unsigned char* block) {
    int produced = 0;
    // With padding left on, OpenSSL would hold back the last deciphered block until a final call.
    // With it off, 16 bytes in give 16 out at once, which the check on produced relies on.
    if (EVP_CipherUpdate(ctx_.get(), block, &produced, block, static_cast<int>(kBlockSize)) != 1 ||
        produced != static_cast<int>(kBlockSize))
      throw Error("AES block operation failed");
  }

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

bool ValidKeySize(int keySize) { return keySize == kKeySize128 || keySize == kKeySize192 || keySize == kKeySize256; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string FitKey(std::string_view key, int keySize) {
  if (!ValidKeySize(keySize)) return {};
  // Sizes 0, 1 and 2 give 16, 24 and 32 bytes. With size 0, a 5-byte key is followed by 11 zeros,
  // while a 20-byte key loses its last 4 bytes.
  std::string fitted(16 + 8 * static_cast<std::size_t>(keySize), '\0');
  std::copy_n(key.begin(), std::min(key.size(), fitted.size()), fitted.begin());
  return fitted;
}

void EncryptStream(std::istream& source, std::ostream& dest, std::uint64_t count, std::string_view fittedKey,
                   bool pkcs7) {
  if (count == 0) {
    // A stream already read past its end has failbit set, and seekg would then fail, so the state
    // is cleared first.
    source.clear();
    source.seekg(0);
    count = UINT64_MAX;  // everything up to the end
  }
  BlockCipher cipher(fittedKey, true);
  std::array<unsigned char, kBlockSize> block{};
  std::uint64_t left = count;
  bool wroteAny = false;
  std::size_t tail = 0;
  while (left > 0) {
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, kBlockSize));
    source.read(reinterpret_cast<char*>(block.data()), want);
    const auto got = static_cast<std::size_t>(source.gcount());
    left -= got;
    // A short count comes from the end of the source or from count running out inside a block. If
    // the data ends on a block boundary, tail stays 0.
    if (got < kBlockSize) {  // end of data: the last, partial block
      tail = got;
      wroteAny = wroteAny || got > 0;
      break;
    }
    wroteAny = true;
    cipher.Block(block.data());
    dest.write(reinterpret_cast<const char*>(block.data()), kBlockSize);
  }
  // An empty source gives no block at all, not even a padding block.
  if (!wroteAny) return;
  if (pkcs7) {
    // 20 bytes leave a tail of 4, so 12 bytes of value 12 follow. A tail of 0 gives sixteen bytes
    // of value 16, which replace the previous block's ciphertext still held in block.
    const auto pad = static_cast<unsigned char>(kBlockSize - tail);
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(tail), block.end(), pad);
  } else {
    if (tail == 0) return;
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(tail), block.end(), 0);
  }
  cipher.Block(block.data());
  dest.write(reinterpret_cast<const char*>(block.data()), kBlockSize);
}

std::string EncryptToHexText(std::string_view plain, std::string_view key, bool pkcs7, int keySize) {
  std::ostringstream dest;
  if (!pkcs7) {
    auto length = static_cast<std::uint64_t>(static_cast<std::int64_t>(plain.size()));
    for (int i = 0; i < 8; ++i, length >>= 8) dest.put(static_cast<char>(length & 0xFF));
  }
  if (ValidKeySize(keySize)) {
    std::istringstream source{std::string(plain)};
    EncryptStream(source, dest, 0, FitKey(key, keySize), pkcs7);
  }
  return BytesToHexStr(dest.str());
}

std::string DecryptHexText(std::string_view hex, std::string_view key, bool pkcs7, int keySize) {
  const std::string bytes = HexStrToBytes(hex);
  std::size_t start = 0;
  std::int64_t headerLength = 0;
  if (!pkcs7) {
    if (bytes.size() < 8) throw Error("Stream read error");
    std::uint64_t length = 0;
    // The lowest byte is stored first, so the loop runs from byte 7 down: 05 followed by seven
    // zero bytes gives 5.
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    headerLength = static_cast<std::int64_t>(length);
    start = 8;
  }
  // Checked after the hex and the header, so malformed input raises Error even with an unknown key
  // size. Without this return, BlockCipher would throw on the empty key.
  if (!ValidKeySize(keySize)) return {};
  std::string result = bytes.substr(start);
  if (result.size() % kBlockSize != 0) throw Error("Invalid buffer size for decryption");
  BlockCipher cipher(FitKey(key, keySize), false);
  for (std::size_t at = 0; at < result.size(); at += kBlockSize)
    cipher.Block(reinterpret_cast<unsigned char*>(result.data() + at));
  if (result.empty()) return result;
  if (pkcs7) {
    StripPKCS7Padding(result);
  } else if (headerLength < 0) {
    result.clear();  // a garbage header (wrong key) cannot name a length
  } else if (static_cast<std::uint64_t>(headerLength) < result.size()) {
    // A header longer than the deciphered bytes (wrong key, damaged file)
    // leaves them whole: the text is never lengthened with made-up bytes.
    result.resize(static_cast<std::size_t>(headerLength));
  }
  return result;
}

std::string BytesToHexStr(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}

std::string HexStrToBytes(std::string_view hex) {
  std::string bytes;
  bytes.reserve((hex.size() + 1) / 2);
  for (std::size_t at = 0; at < hex.size(); at += 2) {
    // substr stops at the end of the text, so ABC gives the pairs AB and C, that is the bytes AB
    // and 0C.
    const std::string_view pair = hex.substr(at, 2);
    int value = 0;
    for (const char c : pair) {
      const int digit = HexValue(c);
      if (digit < 0) throw Error("'" + std::string(pair) + "' is not a valid hexadecimal number");
      value = value * 16 + digit;
    }
    bytes += static_cast<char>(value);
  }
  return bytes;
}

void StripPKCS7Padding(std::string& text) {
  if (text.size() < kBlockSize) return;
  const auto pad = static_cast<unsigned char>(text.back());
  // The upper limit, together with the size check above, keeps text.size() - pad from wrapping
  // below zero.
  if (pad == 0 || pad > kBlockSize) return;
  for (std::size_t i = text.size() - pad; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) != pad) return;
  if (text.size() - pad > 0) text.resize(text.size() - pad);
}

}  // namespace aes

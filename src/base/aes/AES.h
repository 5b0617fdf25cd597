// AES hex text: a short 8-bit text enciphered with AES and written as
// upper-case hexadecimal digits, and back.
//
// Blocks are enciphered one by one (ECB). Two layouts exist in stored files:
//   length header: 8 bytes of the plain length (signed 64-bit little-endian,
//                  not enciphered), then the text zero-filled to whole blocks;
//   PKCS#7:        the text followed by 1..16 padding bytes of the pad count
//                  (an empty text gives no block at all).
// The key text is zero-filled or cut to 16, 24 or 32 bytes (key size 0, 1, 2).
// Texts are byte strings; callers holding other encodings convert first.
//
// This is obfuscation of local files rather than protection: ECB leaks
// repeated blocks and the callers' keys are fixed texts. It is kept because
// stored files and the peers that read them depend on this exact form.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace aes {

// Key sizes as the callers pass them.
inline constexpr int kKeySize128 = 0;
inline constexpr int kKeySize192 = 1;
inline constexpr int kKeySize256 = 2;

inline constexpr std::size_t kBlockSize = 16;

// Raised for input that cannot be decrypted: non-hex digits, a header that
// is cut short, a cipher text that is not a whole number of blocks.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `key` zero-filled or cut to the key size's length; empty for a key size
// other than 0, 1 or 2.
std::string FitKey(std::string_view key, int keySize);

// Enciphers `plain` and returns the hex text. For a key size other than 0, 1
// or 2 nothing is enciphered (the result is the header alone, or empty).
std::string EncryptToHexText(std::string_view plain, std::string_view key, bool pkcs7, int keySize);

// Reverses EncryptToHexText; hex digits of either case are accepted.
// Raises Error (see above). A wrong key gives garbage, not an error.
std::string DecryptHexText(std::string_view hex, std::string_view key, bool pkcs7, int keySize);

// Two upper-case hex digits per byte.
std::string BytesToHexStr(std::string_view bytes);

// Pairs of hex digits (either case) to bytes; a last single digit is read
// alone. Raises Error on a character that is not a hex digit.
std::string HexStrToBytes(std::string_view hex);

// Removes PKCS#7 padding in place when the text ends with a well-formed pad;
// otherwise, or when the text is shorter than a block or consists of padding
// only, it is left as it is.
void StripPKCS7Padding(std::string& text);

// The stream loop: enciphers `count` bytes of `source` into `dest` (0 means
// the whole source from its start, otherwise at most what remains after the
// current position), whole blocks first, then the last partial block padded
// as the flag says. `fittedKey` is 16, 24 or 32 bytes (see FitKey).
void EncryptStream(std::istream& source, std::ostream& dest, std::uint64_t count, std::string_view fittedKey,
                   bool pkcs7);

}  // namespace aes

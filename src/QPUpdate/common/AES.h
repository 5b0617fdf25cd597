// AES hex text of the 8-bit ("ANSI") deliverables: the upgrade library, the
// update service and the native-method plug-in.
//
// The cipher, the two layouts (8-byte length header with zero-filled last
// block, or PKCS#7) and the key fitting are those of the shared core
// (base/aes/AES.h). This wrapper keeps the behaviour its stored texts and
// callers expect where it differs from the push service's:
//   - StripPKCS7Padding also removes a block that is padding only, so a
//     deciphered text of one block of sixteen 0x10 bytes becomes empty;
//   - errors are raised as distinct kinds with the class library's messages:
//     EConvertError "'0x<pair>' is not a valid integer value" for a pair that
//     is not hexadecimal, EReadError "Stream read error" for a length-header
//     text shorter than its header, EAESError "Invalid buffer size for
//     decryption" for cipher bytes that are not whole blocks.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qpupdate {

class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EAESError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// keySize 0, 1, 2: AES-128, -192, -256. Another size enciphers nothing (the
// result is the header alone, or empty in the PKCS#7 form).
std::string EncryptToHexText(std::string_view plainText, std::string_view keyText, bool pkcs7, int keySize);
// Must be called with the encryption's `pkcs7` and keySize. A wrong key is
// not detected: the result is then arbitrary bytes.
std::string DecryptHexText(std::string_view hexText, std::string_view keyText, bool pkcs7, int keySize);

std::string BytesToHexStr(std::string_view bytes);
// Pairs of hex digits (either case); an odd last digit is a byte by itself.
std::string HexStrToBytes(std::string_view text);
// Removes a well-formed PKCS#7 pad from data of at least one block.
void StripPKCS7Padding(std::string& data);

}  // namespace qpupdate

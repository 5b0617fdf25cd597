#include "QPUpdate/common/AES.h"

#include "base/aes/AES.h"

namespace qpupdate {

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A length header naming more bytes than any text holds: the core then
// returns every deciphered byte, which is the raw ECB decipherment.
constexpr std::string_view kWholeLengthHeader = "FFFFFFFFFFFFFF7F";

}  // namespace

std::string EncryptToHexText(std::string_view plainText, std::string_view keyText, bool pkcs7, int keySize) {
  return aes::EncryptToHexText(plainText, keyText, pkcs7, keySize);
}

std::string BytesToHexStr(std::string_view bytes) { return aes::BytesToHexStr(bytes); }

std::string HexStrToBytes(std::string_view text) {
  for (size_t at = 0; at < text.size(); at += 2) {
    const std::string_view pair = text.substr(at, 2);
    for (char c : pair)
      if (!IsHexDigit(c)) throw EConvertError("'0x" + std::string(pair) + "' is not a valid integer value");
  }
  return aes::HexStrToBytes(text);
}

void StripPKCS7Padding(std::string& data) {
  if (data.size() < 16) return;
  const auto pad = static_cast<unsigned char>(data.back());
  if (pad < 1 || pad > 16) return;
  for (size_t i = data.size() - pad; i < data.size(); ++i)
    if (static_cast<unsigned char>(data[i]) != pad) return;
  data.resize(data.size() - pad);
}

std::string DecryptHexText(std::string_view hexText, std::string_view keyText, bool pkcs7, int keySize) {
  const std::string bytes = HexStrToBytes(hexText);  // raises EConvertError
  const size_t header = pkcs7 ? 0 : 8;
  if (bytes.size() < header) throw EReadError("Stream read error");
  if ((bytes.size() - header) % 16 != 0) throw EAESError("Invalid buffer size for decryption");
  if (!pkcs7) return aes::DecryptHexText(hexText, keyText, false, keySize);
  if (bytes.empty()) return {};
  // The core's PKCS#7 strip leaves a padding-only block; ours removes it, so
  // decipher raw and strip here.
  std::string plain = aes::DecryptHexText(std::string(kWholeLengthHeader) + std::string(hexText), keyText, false, keySize);
  StripPKCS7Padding(plain);
  return plain;
}

}  // namespace qpupdate

// The native-method object's digests, ciphers and portal information.
//
// Texts are digested, enciphered and Base64-encoded as their UTF-8 bytes;
// deciphered and decoded bytes are read back as UTF-8 (bytes that do not
// decode give an empty text). AES-ECB and DES-ECB here give obfuscation
// only: their keys are the plug-in's settings (NativeKeys.h).
#pragma once

#include <string>
#include <string_view>

namespace vlnative {

std::string GetStrMd5Code(const std::u16string& text);   // lower-case hex
std::string GetStrSHA1Code(const std::u16string& text);  // upper-case hex
// Host-relative names; an empty file gives the digest of no data, a missing
// or unreadable one an empty text.
std::string GetFileMd5Code(std::string_view name);
std::string GetFileSHA1Code(std::string_view name);
// AES-128 hex text with the length header; an empty key is the default key.
std::string AESEncrypt(const std::u16string& data, std::string_view key = {});
// Throws the cipher's errors for a text that is not hex or not whole blocks.
std::u16string AESDecrypt(std::string_view hex, std::string_view key = {});
std::string Base64Encode(const std::u16string& text);
std::u16string Base64Decode(std::string_view text);
std::string CreateAppKey(std::string_view appId, std::string_view appSecret, std::string_view timeStamp);
// The portal application record of a protected configuration file; empty
// when the file cannot be read or deciphered.
std::u16string GetQPortalAppInfo(std::string_view file);
// The taxpayer list of libQuentaro.so in the host folder: "[]" when the
// library is missing (no log line) or fails (one log line).
std::u16string GetQPortalNsrInfos(std::string_view portalPath);

}  // namespace vlnative

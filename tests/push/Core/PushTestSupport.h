// Helpers shared by the tests of the push-message units.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace push_test {

// Sets `key` of section `system` in this test's QPConfig.ini.
void SetQPConfig(const std::string& key, const std::string& value);

// The record key as raw AES-128 key bytes, spelled out independently of
// the code under test.
inline const std::string kRecordKey16("plavingor\0\0\0\0\0\0\0", 16);

// Decrypts a file of AES hex text (PKCS#7) with the openssl tool.
std::string OpenSslDecryptHexFile(const std::filesystem::path& file, const std::string& key16 = kRecordKey16);
// Encrypts `text` with the openssl tool into upper-case AES hex text.
std::string OpenSslEncryptToHex(const std::string& text, const std::string& key16 = kRecordKey16);

// The file's lines (CR LF or LF ended).
std::vector<std::string> ReadLines(const std::filesystem::path& file);

// MD5 of `text` as lower-case hex, by the md5sum tool.
std::string ToolMd5Hex(const std::string& text);

// The file's permission bits (e.g. 0600).
unsigned Mode(const std::filesystem::path& path);

}  // namespace push_test

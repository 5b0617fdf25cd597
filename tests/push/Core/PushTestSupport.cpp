/*
 * Gives the push tests their settings, file contents and a second opinion on encrypted and hashed
 * text. Encryption and MD5 go through command-line tools, so a mistake made alike in writing and
 * reading cannot cancel itself out. Failures are recorded in the running test, but the helpers
 * still return, in places with an empty text.
 */
#include "PushTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/aes/AesOracle.h"
#include "base/codecs/ToolOracle.h"
#include "platform/IniFile.h"
#include "push/Common/DebugLogClass.h"
#include "support/TestSupport.h"

namespace push_test {

void SetQPConfig(const std::string& key, const std::string& value) {
  std::filesystem::create_directories(push::QPConfigPath().parent_path());
  // ASSERT_TRUE leaves only this function, which therefore returns void; the calling test goes on.
  ASSERT_TRUE(platform::ini::WriteString(push::QPConfigPath(), "system", key, value));
}

std::string OpenSslDecryptHexFile(const std::filesystem::path& file, const std::string& key16) {
  const std::string hex = vltest::ReadFile(file);
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << "not upper-case hex: " << hex;
  const auto plain = aes_test::OpenSslAesEcb(codecs_test::FromHex(hex), key16, true, true);
  EXPECT_TRUE(plain.has_value()) << "openssl could not decrypt " << file;
  return plain.value_or("");
}

std::string OpenSslEncryptToHex(const std::string& text, const std::string& key16) {
  const auto cipher = aes_test::OpenSslAesEcb(text, key16, true);
  EXPECT_TRUE(cipher.has_value());
  return codecs_test::ToHex(cipher.value_or(""));
}

std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // getline removes the LF but leaves the CR before it. A file that cannot be opened gives an
    // empty list.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string ToolMd5Hex(const std::string& text) {
  static int counter = 0;
  const auto file = vltest::TempDir() / ("md5-" + std::to_string(counter++));
  vltest::WriteFile(file, text);
  return codecs_test::ToolDigestHex("md5sum", file);
}

unsigned Mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

}  // namespace push_test

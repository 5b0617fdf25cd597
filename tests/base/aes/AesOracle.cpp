/*
 * Writes the data to a fresh temporary file, runs `openssl enc` on it and returns the raw output,
 * or nothing when the tool fails.
 */
#include "AesOracle.h"

#include "base/codecs/ToolOracle.h"
#include "support/TestSupport.h"

namespace aes_test {

std::optional<std::string> OpenSslAesEcb(std::string_view data, std::string_view key, bool pkcs7, bool decrypt) {
  static int counter = 0;
  const auto input = vltest::TempDir() / ("aes-in-" + std::to_string(counter++));
  vltest::WriteFile(input, std::string(data));
  // The key length picks the cipher: 16 bytes give -aes-128-ecb, 32 give -aes-256-ecb.
  const std::string cipher = "-aes-" + std::to_string(key.size() * 8) + "-ecb";
  return codecs_test::RunTool("openssl enc " + cipher + (decrypt ? " -d" : "") + " -K " +
                              codecs_test::ToHex(key) + (pkcs7 ? "" : " -nopad") + " -in '" + input.string() +
                              "' 2>/dev/null");
}

}  // namespace aes_test

// The openssl command line as an independent oracle for AES-ECB.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace aes_test {

// AES-ECB of `data` by `openssl enc` under the raw key `key` (16, 24 or 32
// bytes): without padding (`pkcs7` false; data must be whole blocks) or with
// openssl's standard PKCS#7 padding. Decrypts instead when `decrypt` is set.
std::optional<std::string> OpenSslAesEcb(std::string_view data, std::string_view key, bool pkcs7,
                                         bool decrypt = false);

}  // namespace aes_test

// DES-ECB with PKCS#5 padding, used by the desktop shell to encipher the
// parameters it puts into page URLs. The key comes from the caller.
#pragma once

#include <string>
#include <string_view>

namespace codecs {

// The ciphertext bytes of `plain` (length a multiple of 8, at least 8).
// The key is the first 8 bytes of `key`; a shorter key is filled up with zero
// bytes. The plain text gets n bytes of value n, n = 8 - length mod 8, so a
// whole number of blocks (also none) gains a full block of padding.
std::string DesEncryptText(std::string_view plain, std::string_view key);

}  // namespace codecs

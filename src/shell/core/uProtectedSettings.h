// Secret-bearing settings of the framework's configuration store, kept as
// AES hex text (AES-128, length-header form, over the UTF-8 bytes) under the
// context key, and the context's pair of text ciphers behind them.
#pragma once

#include <string>

#include "shell/core/u_cefInterface.h"

namespace shell {

// The hex text of `sValue` under the context key; "" on any error.
std::string EncryptString(const std::string& sValue);
// The plain text of a hex text under the context key; "" on any error (not
// hex, shorter than the length header, not whole blocks).
std::string DecryptString(const std::string& sValue);

// The setting (empty default) deciphered; "" when it is missing, empty or
// no valid cipher text.
std::string ReadProtectedSetting(THostara& hostara, const std::string& config, const std::string& section,
                                 const std::string& key);
// DyncConfig / DyncParams / ProductKey.
std::string ReadProductKey(THostara& hostara);
// DyncConfig / MsgCenter / ProductKey.
std::string ReadMsgSecret(THostara& hostara);

}  // namespace shell

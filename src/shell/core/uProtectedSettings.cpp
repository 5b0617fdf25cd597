/*
 * Reads settings from the framework's store and deciphers them on every call, caching nothing; the
 * named readers only fix the path passed to ReadProtectedSetting.
 */
#include "shell/core/uProtectedSettings.h"

#include "base/aes/AES.h"
#include "shell/core/uShellKeys.h"

namespace shell {

std::string EncryptString(const std::string& sValue) {
  try {
    // The key is fetched inside the try, so a std::exception from ContextKey also ends as "".
    return aes::EncryptToHexText(sValue, ContextKey(), false, aes::kKeySize128);
  } catch (const std::exception&) {
    return {};
  }
}

std::string DecryptString(const std::string& sValue) {
  try {
    // The flag and key size must match those in EncryptString, or already stored texts stop
    // deciphering.
    return aes::DecryptHexText(sValue, ContextKey(), false, aes::kKeySize128);
  } catch (const std::exception&) {
    return {};
  }
}

std::string ReadProtectedSetting(THostara& hostara, const std::string& config, const std::string& section,
                                 const std::string& key) {
  const std::string stored = hostara.GetControlParams(config, section, key, "");
  // An unset value skips the cipher; callers cannot tell it from one that failed to decipher.
  return stored.empty() ? std::string() : DecryptString(stored);
}

std::string ReadProductKey(THostara& hostara) {
  return ReadProtectedSetting(hostara, "DyncConfig", "DyncParams", "ProductKey");
}

std::string ReadMsgSecret(THostara& hostara) {
  // Same key name as in ReadProductKey; only the section keeps the two values apart.
  return ReadProtectedSetting(hostara, "DyncConfig", "MsgCenter", "ProductKey");
}

}  // namespace shell

// The plug-in's fixed keys. Each is a setting with a built-in default that a
// machine may replace in <drive>/Vorelta/Common/VLNative.ini, section
// `keys`; the values are read once and never logged.
#pragma once

#include <string>

namespace vlnative {

// Key of the page's encrypted scripts (EvalEncryptScript), key `script`.
std::string ScriptKey();

// Default key of the pages' AES texts (AESEncrypt, AESDecrypt), key `aes`.
std::string AesKey();
// Key of the portal's protected application files (GetQPortalAppInfo), key
// `portal`.
std::string PortalKey();

// Forgets the values read so far (tests change the ini file).
void ReloadKeys();

}  // namespace vlnative

// Masking of secrets before they reach a log file. The push-message service
// masks single values it knows to be secret (MaskSecret); the framework logs
// free text and masks every value whose key names a secret
// (MaskSecretsInText). Both are linear scans without recursion, so a log
// line of any length is safe.
#pragma once

#include <string>
#include <string_view>

namespace logmask {

// A secret as it may appear in a log line: its first 4 characters, then
// "…(n)" with n its length in bytes ("abcdefgh" -> "abcd…(8)"). A secret of
// 4 characters or less shows none of them; a multi-byte character is never
// cut.
std::string MaskSecret(std::string_view secret);

// True when the key contains "token", "password" or "logininfo" in any case.
bool IsSecretKey(std::string_view key);

// `text` with the whole value of every secret key replaced by `replacement`.
// A key is a run of letters, digits and '_' (IsSecretKey), optionally closed
// by a quote, followed by '=' or ':' (blanks around allowed). Quotes are '"'
// and '\''. Its value is
//   - a quoted text: everything up to the closing quote of the same kind
//     (backslash escapes honoured); the quotes stay;
//   - an object or array: everything up to its matching closing bracket
//     (nested brackets and quoted texts of either kind inside honoured);
//   - otherwise: everything up to a blank, ';', ',', a closing bracket or
//     an '&' that starts another key=value pair; a quote ends it only where
//     it closes a quoted text opened before the key ("'token=abc' x"), so
//     an apostrophe inside the value ("password=it's") is masked with it.
// An empty value is left alone.
std::string MaskSecretsInText(std::string_view text, std::string_view replacement = "***");

}  // namespace logmask

// The shell's fixed cipher keys, in one place.
//
// Protected settings stored by the product's tools and the pages' cipher
// texts depend on these values, so they stay the defaults; a machine may set
// its own in QPConfig.ini, section `system`. Neither a key nor what it
// protects is ever logged.
#pragma once

#include <string>

namespace shell {

// Key of the protected settings (product key, message secret):
// `shellContextKey`.
std::string ContextKey();
// Key of the pages' text cipher (sys.Enc, sys.Dec): `shellPageKey`.
std::string PageKey();
// DES key of the texts the shell puts into URLs (app.EncUrl, the
// tax-calendar address; the server decodes them): `shellUrlKey`.
std::string UrlKey();
// AES key of app.EncA (the pages rely on it): `shellAppTextKey`.
std::string AppTextKey();

}  // namespace shell

/*
 * Each function asks the ini reader for its own entry in section `system` of the common
 * QPConfig.ini on every call, passing a built-in default along; no copy is kept here.
 */
#include "shell/core/uShellKeys.h"

#include "platform/IniFile.h"
#include "platform/KnownPaths.h"

namespace shell {

namespace {
std::string ReadKey(const char* name, const char* def) {
  return platform::ini::ReadString(platform::known::CommonFile(platform::known::kQPConfigIni), "system", name, def);
}
}  // namespace

std::string ContextKey() { return ReadKey("shellContextKey", "pn%%#!RRRR564"); }

std::string PageKey() { return ReadKey("shellPageKey", "kq%%#!wmtd871"); }

std::string UrlKey() { return ReadKey("shellUrlKey", "MWQTMWQT"); }

std::string AppTextKey() { return ReadKey("shellAppTextKey", "Q#m7}Tz2(pV!e9^K"); }

}  // namespace shell

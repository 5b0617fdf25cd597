/*
 * Hands out three keys, each read from the ini file on its first request and then kept in memory
 * until ReloadKeys drops it. One mutex guards all three and is held during the file read, so two
 * first callers do not both read.
 */
#include "VLNative/core/NativeKeys.h"

#include <mutex>
#include <optional>

#include "platform/IniFile.h"
#include "platform/KnownPaths.h"

namespace vlnative {
namespace {

std::mutex g_lock;
// An empty optional means not read yet, so even an empty value from the file is kept.
std::optional<std::string> g_script;
std::optional<std::string> g_aes;
std::optional<std::string> g_portal;

std::string Read(const char* key, const char* fallback) {
  return platform::ini::ReadString(platform::known::CommonFile("VLNative.ini"), "keys", key, fallback);
}

}  // namespace

std::string ScriptKey() {
  std::lock_guard lock(g_lock);
  if (!g_script) g_script = Read("script", "vorelta.Jq8*Wn2!Yc6pLx4d");
  return *g_script;
}

std::string AesKey() {
  std::lock_guard lock(g_lock);
  if (!g_aes) g_aes = Read("aes", "Hv3&Rk8#Tz1mQe5w");
  return *g_aes;
}

std::string PortalKey() {
  std::lock_guard lock(g_lock);
  if (!g_portal) g_portal = Read("portal", "MwyrTB58SHELFO");
  return *g_portal;
}

void ReloadKeys() {
  std::lock_guard lock(g_lock);
  g_script.reset();
  g_aes.reset();
  g_portal.reset();
}

}  // namespace vlnative

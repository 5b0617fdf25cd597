#include "VLNative/core/NativeKeys.h"

#include <mutex>
#include <optional>

#include "platform/IniFile.h"
#include "platform/KnownPaths.h"

namespace vlnative {
namespace {

std::mutex g_lock;
std::optional<std::string> g_script;

std::string Read(const char* key, const char* fallback) {
  return platform::ini::ReadString(platform::known::CommonFile("VLNative.ini"), "keys", key, fallback);
}

}  // namespace

std::string ScriptKey() {
  std::lock_guard lock(g_lock);
  if (!g_script) g_script = Read("script", "vorelta.Jq8*Wn2!Yc6pLx4d");
  return *g_script;
}

void ReloadKeys() {
  std::lock_guard lock(g_lock);
  g_script.reset();
}

}  // namespace vlnative

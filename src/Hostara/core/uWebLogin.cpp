/*
 * Reaches the web-login module through a function table found in the class registry, loading the
 * file only when no table is registered yet. LoadWebLogin must succeed before the object can be
 * fetched or given its page, and UnloadWebLogin ends the binding. Table and module handle sit in
 * one shared state under a mutex; Bind and LoadedLocked expect their caller to hold it.
 */
#include "Hostara/core/uWebLogin.h"

#include <iostream>
#include <mutex>

#include "platform/ClassRegistry.h"
#include "platform/Module.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;

namespace hostara {

namespace {

using TEntry = void (*)(void** tableRef, const void* module);
using TGetObjectRef = void** (*)(void* table);
using TSetOfflinePage = void (*)(void* self, const char16_t* url);

struct TWebLoginState {
  std::mutex lock;
  void* table = nullptr;  // the table reference handed to the module
  platform::Module module;  // set only when the framework loaded it
};

TWebLoginState& State() {
  static TWebLoginState* state = new TWebLoginState;  // outlives every user
  return *state;
}

const void* OwnModule() {
  // A static of this module, whose address lets ModuleOf tell which module the code belongs to.
  static const int anchor = 0;
  return platform::ModuleOf(&anchor);
}

void DebugOutput(const std::string& text) { std::cerr << text << std::endl; }

void** Entries(void* table) { return static_cast<void**>(table); }

// Takes the table from the class and registers with the module.
bool Bind(TWebLoginState& s) {
  void* table = nullptr;
  if (!platform::FindClass(kWebLoginClass, OwnModule(), &table) || table == nullptr) return false;
  // Stored before the call below, because entry 2 receives the address of this field, not a copy
  // of the pointer.
  s.table = table;
  reinterpret_cast<TEntry>(Entries(s.table)[2])(&s.table, OwnModule());
  return true;
}

bool LoadedLocked(TWebLoginState& s) {
  // Both tests are needed: the held pointer stays set even if the class has since left the
  // registry.
  return s.table != nullptr && platform::FindClass(kWebLoginClass, OwnModule());
}

}  // namespace

bool IsWebLoginLoaded() {
  auto& s = State();
  std::lock_guard guard(s.lock);
  return LoadedLocked(s);
}

bool LoadWebLogin(const fs::path& file) {
  auto& s = State();
  std::lock_guard guard(s.lock);
  try {
    if (LoadedLocked(s)) return true;
    // Another module of the process loaded it: bind, without owning it.
    if (Bind(s)) return true;
    std::error_code ec;
    if (!file.is_absolute() || !fs::exists(file, ec)) {
      DebugOutput("[" + file.string() + "]加载失败：[" + file.string() + "]不存在！");
      return false;
    }
    platform::Module module = platform::Module::Load(file);
    if (!module) {
      DebugOutput("[" + file.string() + "]加载失败：" + module.error());
      return false;
    }
    if (!Bind(s)) {
      DebugOutput("[" + file.string() + "]加载失败：未找到全局注册信息！");
      return false;  // the module unloads here
    }
    // Ownership moves only after a successful Bind; a filled module is what later permits
    // UnloadWebLogin to act.
    s.module = std::move(module);
    return true;
  } catch (const std::exception& e) {
    DebugOutput(std::string("[LoadVLWebLogin]") + e.what());
    return false;
  }
}

void* GetWebLoginObject() {
  auto& s = State();
  std::lock_guard guard(s.lock);
  if (!LoadedLocked(s)) return nullptr;
  // Entry 5 points at a place holding the function's address, so it takes one more dereference
  // than entries 2 and 3.
  auto* getRef = *static_cast<TGetObjectRef*>(Entries(s.table)[5]);
  void** ref = getRef(s.table);
  return ref ? *ref : nullptr;
}

bool SetWebLoginOfflinePage(const std::string& url) {
  // Takes and releases the lock itself; holding it here would lock a std::mutex twice on one
  // thread.
  void* object = GetWebLoginObject();
  if (object == nullptr) return false;
  void** operations = *static_cast<void***>(object);
  // A named string, so that its buffer lives until the operation returns.
  const std::u16string text = platform::Utf8ToUtf16(url);
  reinterpret_cast<TSetOfflinePage>(operations[23])(object, text.c_str());
  return true;
}

std::string WebLoginOfflinePageUrl(const fs::path& hostFolder) {
  return "file://" + (hostFolder / "offLine" / "weblogin_offline.html").lexically_normal().string();
}

void UnloadWebLogin() {
  auto& s = State();
  std::lock_guard guard(s.lock);
  if (!s.module) return;  // another module's: neither left nor unloaded
  try {
    // Must run before Unload, since the function called lies in the module.
    if (s.table != nullptr) reinterpret_cast<TEntry>(Entries(s.table)[3])(&s.table, OwnModule());
  } catch (const std::exception& e) {
    DebugOutput(std::string("[UnloadVLWebLogin]") + e.what());
  }
  // Cleared even when leaving threw, so no later call follows a pointer into the unloaded module.
  s.table = nullptr;
  s.module.Unload();
}

}  // namespace hostara

/*
 * Finds the web-login module's function table through the process-wide class registry, loading the
 * module from its file only when the class is not registered yet. The first StartWebLogin makes
 * the attempt and later calls reuse its outcome until an unbind. Callers then reach the root
 * object through the table, which is checked against the registry each time. One heap-allocated
 * state holds the table and, when the module was loaded here, its handle, which decides whether
 * unbinding leaves and unloads it.
 */
#include "VLNative/modules/VLWebLoginIntf.h"

#include <exception>
#include <mutex>
#include <utility>

#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeTrace.h"
#include "platform/ClassRegistry.h"
#include "platform/File.h"
#include "platform/Module.h"

namespace fs = std::filesystem;

namespace vlnative {
namespace {

using TEntry = void (*)(void** tableRef, const void* module);
using TGetRootRef = void** (*)(void* table);

// lock guards the other fields.
struct TBinding {
  std::mutex lock;
  bool started = false;
  void* table = nullptr;    // the table reference handed to the module
  platform::Module module;  // set only when the plug-in loaded it
};

// Guards the pointer g_binding, not the state behind it.
std::mutex g_bindingLock;
TBinding* g_binding = nullptr;

TBinding& Binding() {
  std::lock_guard guard(g_bindingLock);
  if (g_binding == nullptr) g_binding = new TBinding;
  return *g_binding;
}

// Unlike Binding, makes nothing, so unbinding or asking before first use allocates no state.
TBinding* ExistingBinding() {
  std::lock_guard guard(g_bindingLock);
  return g_binding;
}

// The address of a static inside this code identifies the plug-in's own module to the registry and
// the login module.
const void* OwnModule() {
  static const int anchor = 0;
  return platform::ModuleOf(&anchor);
}

void** Entries(void* table) { return static_cast<void**>(table); }

// A file or folder that only we or root can have written.
bool OnlyOursOrRoots(const fs::path& path) { return platform::OnlyOwnerOrAdminMayChange(path); }

// Takes the table from the class and registers with the module.
bool TakeClass(TBinding& b) {
  void* table = nullptr;
  if (!platform::FindClass(kVLWebLoginClass, OwnModule(), &table) || table == nullptr) return false;
  b.table = table;
  // The module gets the address of b.table, not of the local variable, so the reference stays
  // valid after this returns.
  reinterpret_cast<TEntry>(Entries(b.table)[2])(&b.table, OwnModule());
  return true;
}

// A held table is not enough: if the class is no longer registered, the module counts as unbound.
bool BoundLocked(TBinding& b) { return b.table != nullptr && platform::FindClass(kVLWebLoginClass, OwnModule()); }

bool Bind(TBinding& b, const fs::path& file) {
  const std::string name = file.string();
  try {
    if (BoundLocked(b)) return true;
    // Another module of the process loaded it: bind without owning it.
    if (TakeClass(b)) return true;
    std::error_code ec;
    if (!file.is_absolute() || !fs::is_regular_file(file, ec)) {
      DebugOutput("[" + name + "]加载失败：[" + name + "]不存在！");
      return false;
    }
    if (!OnlyOursOrRoots(file) || !OnlyOursOrRoots(file.parent_path())) {
      DebugOutput("[" + name + "]加载失败：[" + name + "]可被其他用户修改！");
      return false;
    }
    platform::Module module = platform::Module::Load(file);
    if (!module) {
      DebugOutput("[" + name + "]加载失败：" + module.error());
      return false;
    }
    if (!TakeClass(b)) {
      DebugOutput("[" + name + "]加载失败：未找到全局注册信息！");
      return false;  // the module unloads here
    }
    b.module = std::move(module);
    return true;
  } catch (const std::exception& e) {
    DebugOutput(std::string("[LoadVLWebLogin]") + e.what());
    return false;
  }
}

}  // namespace

bool StartWebLogin(const fs::path& folder) {
  TBinding& b = Binding();
  std::lock_guard guard(b.lock);
  if (!b.started) {
    // Set before the attempt, so a failed bind is not repeated on each call.
    b.started = true;
    Bind(b, (folder.empty() ? HostFolder() : folder) / kVLWebLoginFile);
  }
  return BoundLocked(b);
}

bool WebLoginIsBound() { return StartWebLogin(); }

IVLWebLogin* WebLoginRoot() {
  if (!StartWebLogin()) return nullptr;
  TBinding& b = Binding();
  std::lock_guard guard(b.lock);
  // Checked again because the lock was free since StartWebLogin, and an unbind may have come
  // between.
  if (!BoundLocked(b)) return nullptr;
  // Entry 5 holds the address of a function pointer, not the function, hence one more dereference
  // than for entries 2 and 3.
  auto* getRef = *static_cast<TGetRootRef*>(Entries(b.table)[5]);
  void** ref = getRef(b.table);
  return ref ? static_cast<IVLWebLogin*>(*ref) : nullptr;
}

void UnbindWebLogin() {
  TBinding* existing = ExistingBinding();
  if (existing == nullptr) return;
  TBinding& b = *existing;
  std::lock_guard guard(b.lock);
  b.started = false;
  if (!b.module) {
    b.table = nullptr;  // another module's: neither left nor unloaded
    return;
  }
  try {
    // Leaving must come before the unload, while the module's code is still in memory. An
    // exception is only reported, so the unload still follows.
    if (b.table != nullptr) reinterpret_cast<TEntry>(Entries(b.table)[3])(&b.table, OwnModule());
  } catch (const std::exception& e) {
    DebugOutput(std::string("[UnloadVLWebLogin]") + e.what());
  }
  b.table = nullptr;
  try {
    b.module.Unload();
  } catch (const std::exception& e) {
    DebugOutput(std::string("[UnloadVLWebLogin]") + e.what());
  }
}

void ReleaseWebLogin() {
  // Runs before g_bindingLock is taken, because it takes that lock itself and std::mutex cannot be
  // locked twice by one thread.
  UnbindWebLogin();
  std::lock_guard guard(g_bindingLock);
  delete std::exchange(g_binding, nullptr);
}

bool WebLoginLoadedHere() {
  TBinding* existing = ExistingBinding();
  if (existing == nullptr) return false;
  TBinding& b = *existing;
  std::lock_guard guard(b.lock);
  return static_cast<bool>(b.module);
}

}  // namespace vlnative

/*
 * Keeps loaded platform modules in one map keyed by number, made on first use and guarded by two
 * locks: one for the table pointer, one for the table's contents.
 */
#include "VLNative/local/NativeModules.h"

#include <map>
#include <mutex>
#include <utility>

namespace vlnative {
namespace {

struct TModuleTable {
  std::mutex lock;
  int64_t next = 0x1000;
  std::map<int64_t, platform::Module> modules;
};
TModuleTable* g_modules = nullptr;
std::mutex g_modulesLock;

TModuleTable& Modules() {
  std::lock_guard guard(g_modulesLock);
  if (g_modules == nullptr) g_modules = new TModuleTable;
  return *g_modules;
}

}  // namespace

int64_t AddModule(platform::Module module) {
  if (!module.loaded()) return 0;
  TModuleTable& t = Modules();
  std::lock_guard guard(t.lock);
  const int64_t handle = t.next;
  // Handles run 0x1000, 0x1010, 0x1020 and are not reused while the table lives, so a stale one
  // finds nothing.
  t.next += 0x10;
  t.modules.emplace(handle, std::move(module));
  return handle;
}

bool FreeModule(int64_t handle) {
  platform::Module gone;
  {
    TModuleTable& t = Modules();
    std::lock_guard guard(t.lock);
    const auto it = t.modules.find(handle);
    if (it == t.modules.end()) return false;
    gone = std::move(it->second);
    t.modules.erase(it);
  }
  // Runs after the table's lock is released, so code run by the unload may call back into the
  // table.
  gone.Unload();
  return true;
}

std::optional<std::filesystem::path> ModuleFileOf(int64_t handle) {
  if (handle <= 32) return std::nullopt;
  TModuleTable& t = Modules();
  std::lock_guard guard(t.lock);
  const auto it = t.modules.find(handle);
  if (it == t.modules.end()) return std::nullopt;
  return it->second.FilePath();
}

void ReleaseModules() {
  // No other call may still be using the table, since Modules() hands out a reference that
  // outlives this lock.
  std::lock_guard guard(g_modulesLock);
  delete std::exchange(g_modules, nullptr);
}

}  // namespace vlnative

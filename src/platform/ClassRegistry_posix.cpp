/*
 * Forwards class registration, removal and lookup to three C functions of a shared library that is
 * loaded on first use. TheTable looks the functions up once, and the three class calls go through
 * it, returning false when their function is missing. ModuleOf needs no table: it asks the loader
 * for the base address that can serve as a module's identity.
 */
#include "platform/ClassRegistry.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "platform/Paths.h"

namespace platform {

namespace {

constexpr const char* kLibrary = "libVLClassRegistry.so";

struct Table {
  int (*reg)(const char*, void*, const void*, int) = nullptr;
  int (*unreg)(const char*, const void*) = nullptr;
  int (*find)(const char*, const void*, void**) = nullptr;
};

void* OpenTableLibrary() {
  // The copy another module already opened, whatever its folder.
  if (void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) return h;
  // Its address lies in the module this code is linked into, which is how that module's folder is
  // found.
  static const int anchor = 0;
  const std::filesystem::path beside = ModulePath(&anchor).parent_path() / kLibrary;
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) {
    if (void* h = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  }
  return ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
}

const Table& TheTable() {
  static Table table;
  static std::once_flag once;
  // A failed load is not tried again: the pointers stay null for the rest of the process.
  std::call_once(once, [] {
    void* h = OpenTableLibrary();  // kept for the life of the process
    if (h == nullptr) return;
    table.reg = reinterpret_cast<int (*)(const char*, void*, const void*, int)>(::dlsym(h, "vlcr_register"));
    table.unreg = reinterpret_cast<int (*)(const char*, const void*)>(::dlsym(h, "vlcr_unregister"));
    table.find = reinterpret_cast<int (*)(const char*, const void*, void**)>(::dlsym(h, "vlcr_find"));
  });
  return table;
}

}  // namespace

const void* ModuleOf(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

bool RegisterClass(const std::string& name, void* value, const void* module, bool global) {
  const Table& t = TheTable();
  return t.reg != nullptr && t.reg(name.c_str(), value, module, global ? 1 : 0) == 1;
}

bool UnregisterClass(const std::string& name, const void* module) {
  const Table& t = TheTable();
  return t.unreg != nullptr && t.unreg(name.c_str(), module) == 1;
}

bool FindClass(const std::string& name, const void* module, void** value) {
  const Table& t = TheTable();
  void* found = nullptr;
  if (t.find == nullptr || t.find(name.c_str(), module, &found) != 1) return false;
  // Written only on success; a caller that just tests for the class passes null.
  if (value) *value = found;
  return true;
}

}  // namespace platform

// libVLClassRegistry.so: the process's one table of registered classes.
//
// Every module links its own static copy of the platform layer; they all
// open this library (the dynamic loader maps it once per process) and keep
// their classes here, so a class one module registers is found by all. It
// stands in for the system's table of window classes, whose class record
// carries a pointer-sized value (the window-procedure field) that modules
// use to hand each other function tables.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#define VLCR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Entry {
  void* value = nullptr;
  const void* module = nullptr;
  bool global = false;
};

// Names compare without case, as class names do.
std::string Key(const char* name) {
  std::string s = name ? name : "";
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Never destroyed: modules may unregister their classes from their own
// destructors after this library's static objects would be gone.
std::mutex& Lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::multimap<std::string, Entry>& Table() {
  static auto* table = new std::multimap<std::string, Entry>;
  return *table;
}

}  // namespace

// 1 registered; 0 when the module (or any module, for a global class)
// already has a class of that name.
VLCR_EXPORT int vlcr_register(const char* name, void* value, const void* module, int global) {
  if (name == nullptr || *name == '\0') return 0;
  std::lock_guard guard(Lock());
  auto range = Table().equal_range(Key(name));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.module == module || (global && it->second.global)) return 0;
  }
  Table().emplace(Key(name), Entry{value, module, global != 0});
  return 1;
}

// 1 when the module's class was removed.
VLCR_EXPORT int vlcr_unregister(const char* name, const void* module) {
  std::lock_guard guard(Lock());
  auto range = Table().equal_range(Key(name));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.module == module) {
      Table().erase(it);
      return 1;
    }
  }
  return 0;
}

// The class as `module` sees it: its own class of that name, else a global
// class of any module. 1 when found (value in *value).
VLCR_EXPORT int vlcr_find(const char* name, const void* module, void** value) {
  std::lock_guard guard(Lock());
  auto range = Table().equal_range(Key(name));
  const Entry* global = nullptr;
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.module == module) {
      if (value) *value = it->second.value;
      return 1;
    }
    if (it->second.global && global == nullptr) global = &it->second;
  }
  if (global == nullptr) return 0;
  if (value) *value = global->value;
  return 1;
}

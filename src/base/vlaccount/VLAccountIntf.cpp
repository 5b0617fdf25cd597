#include "base/vlaccount/VLAccountIntf.h"

#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/ClassRegistry.h"
#include "platform/Module.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/TextConv.h"

namespace vlaccount {

namespace fs = std::filesystem;

namespace {

struct Binding {
  std::mutex lock;
  void* tableRef = nullptr;  // the module's function table
  platform::Module module;   // set only when this copy loaded the module
};

// Made on first use and freed by ForgetVLAccount, not by a static
// destructor: a module's end (UnloadVLAccount from its own static
// destructors) may come after this unit's statics are gone.
std::mutex g_stateLock;
Binding* g_state = nullptr;

Binding& State() {
  std::lock_guard guard(g_stateLock);
  if (g_state == nullptr) g_state = new Binding;
  return *g_state;
}

// The module this copy of the unit is part of.
const void* OwnModule() { return platform::ModuleOf(reinterpret_cast<const void*>(&OwnModule)); }

void Diagnostic(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

void** Table(void* tableRef) { return static_cast<void**>(tableRef); }

// Step 2 of the binding: the class's table, and this module as its user.
bool BindFound(Binding& b) {
  void* value = nullptr;
  if (!platform::FindClass(kClassName, OwnModule(), &value) || value == nullptr) return false;
  b.tableRef = value;
  auto reg = reinterpret_cast<UserProc>(Table(b.tableRef)[kEntryRegister]);
  if (reg != nullptr) reg(&b.tableRef, OwnModule());
  return true;
}

}  // namespace

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }
std::u16string Utf16(const std::string& text) { return platform::Utf8ToUtf16(text); }

bool LoadVLAccount(const fs::path& path, const std::string& productCode) {
  Binding& b = State();
  std::lock_guard guard(b.lock);
  try {
    // Bound means a table whose class is still registered: a module that
    // went away leaves nothing to call.
    if (b.tableRef != nullptr && platform::FindClass(kClassName, OwnModule())) return true;
    b.tableRef = nullptr;
    if (BindFound(b)) return true;
    fs::path file = path;
    const fs::path real = file.parent_path() / platform::PlatformModuleName(file.filename().string());
    std::error_code ec;
    if (!productCode.empty() && !fs::exists(real, ec)) {
      auto key = platform::RegistryKey::Open(platform::RegHive::CurrentUser, "SOFTWARE\\Vorelta\\" + productCode);
      if (!key) return false;
      file = fs::path(key->ReadString("AppPath").value_or("") + kModuleFile);
    }
    const fs::path library = file.parent_path() / platform::PlatformModuleName(file.filename().string());
    if (!fs::exists(library, ec)) {
      Diagnostic("[" + library.string() + "]加载失败：[" + library.string() + "]不存在！");
      return false;
    }
    platform::Module module = platform::Module::Load(library);
    if (!module) {
      Diagnostic("[" + library.string() + "]加载失败：" + module.error());
      return false;
    }
    if (!BindFound(b)) {
      Diagnostic("[" + library.string() + "]加载失败：未找到全局注册信息！");
      return false;  // the module unloads here
    }
    b.module = std::move(module);
    return true;
  } catch (const std::exception& e) {
    Diagnostic(std::string("[LoadVLAccount]") + e.what());
    return false;
  }
}

void UnloadVLAccount() {
  Binding& b = State();
  std::lock_guard guard(b.lock);
  if (!b.module) return;
  try {
    // A module whose class went (its own end ran first, as at process
    // exit) is not called any more.
    if (b.tableRef != nullptr && platform::FindClass(kClassName, OwnModule())) {
      auto unreg = reinterpret_cast<UserProc>(Table(b.tableRef)[kEntryUnregister]);
      if (unreg != nullptr) unreg(&b.tableRef, OwnModule());
    }
  } catch (const std::exception& e) {
    Diagnostic(std::string("[UnloadVLAccount]") + e.what());
  }
  b.tableRef = nullptr;
  try {
    b.module = platform::Module();
  } catch (const std::exception& e) {
    Diagnostic(std::string("[UnloadVLAccount]") + e.what());
  }
}

void ForgetVLAccount() {
  UnloadVLAccount();
  std::lock_guard guard(g_stateLock);
  delete std::exchange(g_state, nullptr);
}

bool IsVLAccountBound() {
  Binding& b = State();
  std::lock_guard guard(b.lock);
  return b.tableRef != nullptr && platform::FindClass(kClassName, OwnModule());
}

intf::IntfPtr<IVLAccountService> GetAccountService() {
  Binding& b = State();
  void* tableRef = nullptr;
  {
    std::lock_guard guard(b.lock);
    tableRef = b.tableRef;
  }
  if (tableRef == nullptr) return {};
  auto* proc = static_cast<GetRootProc*>(Table(tableRef)[kEntryRoot]);
  if (proc == nullptr || *proc == nullptr) return {};
  IVLAccountService** root = (*proc)(tableRef);
  if (root == nullptr || *root == nullptr) return {};
  return intf::IntfPtr<IVLAccountService>(*root);
}

}  // namespace vlaccount

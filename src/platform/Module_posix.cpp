/*
 * Owns one dlopen reference per loaded Module: the static loaders fill a fresh object, FindSymbol
 * looks exports up through its handle, and Unload or the destructor gives the reference back.
 * Loader failures are not thrown but leave a null result with the text in error_. dlerror is
 * cleared before those calls, so the text read afterwards belongs to them.
 */
#include "platform/Module.h"

#include <dlfcn.h>
#include <link.h>

#include <utility>

#include "platform/Paths.h"

namespace platform {

namespace {

// dlerror() text of the failure just seen (the text is per thread).
std::string LoaderError(const std::string& fallback) {
  // Reading the message also clears it, so it is fetched once and kept.
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : fallback;
}

}  // namespace

// The source's handle becomes null, so its destructor does not close the library moved here.
Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      error_(std::move(other.error_)) {}

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    Unload();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
    error_ = std::move(other.error_);
  }
  return *this;
}

Module::~Module() { Unload(); }

Module Module::Load(const std::filesystem::path& path) {
  Module module;
  module.path_ = path;
  if (path.empty()) {
    module.error_ = "empty module path";
    return module;
  }
  ::dlerror();  // clear a stale message
  module.handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module.handle_ == nullptr) module.error_ = LoaderError("cannot load " + path.string());
  return module;
}

Module Module::LoadIfLoaded(const std::filesystem::path& path) {
  Module module;
  module.path_ = path;
  if (path.empty()) {
    module.error_ = "empty module path";
    return module;
  }
  ::dlerror();
  // RTLD_NOLOAD still counts a reference on success, which Unload must give back.
  module.handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (module.handle_ == nullptr) module.error_ = LoaderError("not loaded: " + path.string());
  return module;
}

bool Module::KeepLoaded(const std::filesystem::path& path) {
  if (path.empty()) return false;
  // The reference taken here is never given back, and the flag makes any
  // later unload of the library leave it mapped.
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

Module Module::Program() {
  Module module;
  module.path_ = ProgramPath();
  ::dlerror();
  // Lookups through this handle also search the program's dependencies and libraries opened with
  // RTLD_GLOBAL.
  module.handle_ = ::dlopen(nullptr, RTLD_NOW | RTLD_LOCAL);
  if (module.handle_ == nullptr) module.error_ = LoaderError("cannot open the program's own module");
  return module;
}

Module Module::LoadWindowsName(std::string_view name) { return Load(PlatformModuleName(name)); }

void* Module::FindSymbol(const char* name) {
  if (handle_ == nullptr) {
    error_ = "module not loaded: " + path_.string();
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  // A symbol whose value is null also counts as a failure; dlerror then has no text and the
  // fallback is used.
  if (address == nullptr) {
    error_ = LoaderError(std::string("export not found: ") + name);
    return nullptr;
  }
  error_.clear();
  return address;
}

std::filesystem::path Module::FilePath() const {
  if (handle_ == nullptr) return {};
  struct link_map* map = nullptr;
  if (::dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
      map->l_name[0] == '\0')
    return ProgramPath();  // the main program has no name in its link map
  // Copied into the returned path, so it outlives the link map.
  return map->l_name;
}

void Module::Unload() {
  if (handle_ != nullptr) {
    ::dlclose(handle_);
    // Makes a second Unload, or the destructor after one, do nothing.
    handle_ = nullptr;
  }
}

}  // namespace platform

// Loading shared libraries at run time and binding their exports by name.
//
// Modules are bound this way and never linked at load time, so a missing
// library or export is an ordinary, reported failure. Every symbol is bound
// when the library loads (a missing dependency fails the load, not a later
// call), and a library's symbols stay local to it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

class Module {
 public:
  Module() = default;
  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();  // unloads

  // Loads the library at `path` as it is. A name without a folder is looked
  // up by the system loader's search rules. On failure the result is empty
  // and error() holds the loader's message.
  static Module Load(const std::filesystem::path& path);

  // The library at `path` when this process has already loaded it (another
  // module loaded it), taking one more reference; empty otherwise. Never
  // loads anything new.
  static Module LoadIfLoaded(const std::filesystem::path& path);

  // The running program itself (its exported symbols, when it exports any).
  // A program file cannot be loaded by path like a library.
  static Module Program();

  // Loads a module named as data files and callers name it on Windows:
  // `folder/X.dll` loads `folder/libX.so` (see PlatformModuleName).
  static Module LoadWindowsName(std::string_view name);

  bool loaded() const { return handle_ != nullptr; }
  explicit operator bool() const { return loaded(); }
  const std::filesystem::path& path() const { return path_; }
  // The file the loader actually mapped (a name loaded by the search rules
  // resolved to its folder); empty when not loaded.
  std::filesystem::path FilePath() const;
  // Why the last Load or Find failed; empty after a success.
  const std::string& error() const { return error_; }

  // The address of export `name`, or nullptr (error() tells why).
  void* FindSymbol(const char* name);

  // Export `name` as a function of type `Fn`, for example
  //   auto* setConfig = module.Find<int(const char*)>("SetConfig");
  template <typename Fn>
  Fn* Find(const char* name) {
    return reinterpret_cast<Fn*>(FindSymbol(name));
  }

  void Unload();

  // Keeps the library at `path`, already loaded by this process, in memory
  // until the process ends: unloading it later unmaps nothing, so threads
  // still running its code go on safely. False when it is not loaded.
  static bool KeepLoaded(const std::filesystem::path& path);

 private:
  void* handle_ = nullptr;
  std::filesystem::path path_;
  std::string error_;
};

}  // namespace platform

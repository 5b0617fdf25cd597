// Folders the benchmark programs write into. Every folder lives under the
// temporary folder ($TMPDIR) and is removed with everything in it when its
// owner goes, so a run leaves nothing behind, also when a benchmark fails.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace benchsupport {

class ScratchDir;
const std::filesystem::path& ProgramScratch(std::string_view prefix);

// A fresh folder "<prefix>-XXXXXX" inside the program's scratch folder (see
// ProgramScratch: so a stopped run removes it too), removed in the
// destructor.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix)
      : ScratchDir(ProgramScratch(program_invocation_short_name), prefix) {}
  // The same directly in `parent`.
  ScratchDir(const std::filesystem::path& parent, std::string_view prefix) {
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() { Remove(); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void Remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::filesystem::path path_;
};

namespace detail {

inline ScratchDir*& ProgramDir() {
  static ScratchDir* dir = nullptr;
  return dir;
}

// A stop by Ctrl-C, a time limit's SIGTERM or a lost terminal, and an
// uncaught exception, skip the destructors of statics: remove the folder
// first, then stop as the signal or std::terminate would have.
inline void RemoveOnSignal(int signal) {
  if (ScratchDir* dir = ProgramDir()) dir->Remove();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

inline void InstallStopHandlers() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, RemoveOnSignal);
  static std::terminate_handler previous = std::set_terminate([] {
    if (ScratchDir* dir = ProgramDir()) dir->Remove();
    if (previous != nullptr) previous();
    ::abort();
  });
}

}  // namespace detail

// The program's folder under the temporary folder, for state that outlives
// one benchmark function (servers' files, trees shared by several
// benchmarks) and for every ScratchDir: made on first use, removed at exit,
// on SIGINT, SIGTERM and SIGHUP, and on std::terminate. The prefix of the
// first call names it.
inline const std::filesystem::path& ProgramScratch(std::string_view prefix) {
  static ScratchDir dir{std::filesystem::temp_directory_path(), prefix};
  static const bool installed = [] {
    detail::ProgramDir() = &dir;
    detail::InstallStopHandlers();
    return true;
  }();
  (void)installed;
  return dir.path();
}

// Qt makes "$TMPDIR/runtime-<user>" when the session names no runtime
// folder (XDG_RUNTIME_DIR) and leaves it behind: programs that start Qt call
// this first, and the folder then lies inside the program's own.
inline void PrivateRuntimeFolder() {
  const char* set = ::getenv("XDG_RUNTIME_DIR");
  if (set != nullptr && *set != '\0') return;
  const std::filesystem::path dir = ProgramScratch(program_invocation_short_name) / "runtime";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

}  // namespace benchsupport

// Test support shared by every test program.
//
// Each test program's main() (TestMain.cpp) gives the process fresh, private
// folders and points the platform's roots at them:
//   VORELTA_DRIVE        -> <tmp>/drive     (stands in for the system drive)
//   VORELTA_RUNTIME_DIR  -> <tmp>/run       (named kernel objects)
//   VORELTA_CONFIG_DIR   -> <tmp>/config    (the user's settings, registry)
// CTest runs every test case in its own process, so test cases never see each
// other's files, mutexes or pipes and can run in parallel.
//
// A test that needs a second real process re-runs its own program in a child
// role: declare the role with VLTEST_CHILD_MAIN and start it with SpawnChild.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/HangBound.h"

namespace vltest {

// kHangBound, the suite's one bound of a wait for something a process or a
// peer does: see support/HangBound.h.

// The private folders of this test process.
std::filesystem::path TempDir();     // scratch root, removed at exit
std::filesystem::path DriveDir();    // value of VORELTA_DRIVE
std::filesystem::path RuntimeDir();  // value of VORELTA_RUNTIME_DIR

// Folder of the built programs and libraries (build/<kind>/bin, where the test
// programs are too), and of the sources.
std::filesystem::path BinDir();
std::filesystem::path SourceDir();

// Lets other users pass through every folder from `folder` up to the
// system's temporary folder (adds the search bits), so a test can show that
// a peer of another user is refused by the peer check rather than by the
// folders' permissions. A case's folders lie inside the program's own.
void LetOtherUsersReach(const std::filesystem::path& folder);

// Writes/reads a whole file (binary).
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);
// A sparse file of `size` bytes (no disk blocks but for the ends) that
// begins with `head` and ends with `tail`.
void WriteSparseFile(const std::filesystem::path& path, uint64_t size, const std::string& head,
                     const std::string& tail);
// Names and sizes of sparse files just past a signed and an unsigned
// 32-bit length.
struct LargeFileCase {
  const char* name;
  uint64_t size;
};
inline constexpr LargeFileCase kPast32BitSizes[] = {
    {"past-signed.bin", (uint64_t{1} << 31) + 4099},
    {"past-unsigned.bin", (uint64_t{1} << 32) + 4099},
};
// The peak resident memory of this process so far, in KiB (VmHWM).
uint64_t PeakResidentKiB();
// The same of another running process of this user.
uint64_t PeakResidentKiB(int pid);

using ChildMain = std::function<int(const std::vector<std::string>& args)>;
bool RegisterChild(const std::string& role, ChildMain main);

// A child process running this test program in `role`. The destructor kills
// a child that is still running.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }
  // Waits for the exit; returns the exit code, 128+signal for a signal, or -1
  // when the time-out passed (the child is left running).
  int Wait(std::chrono::milliseconds timeout = kHangBound);
  void Kill(int signal);

 private:
  friend Child SpawnChildFrom(const std::filesystem::path&, const std::string&, const std::vector<std::string>&,
                              const std::vector<std::string>&);
  explicit Child(int pid) : pid_(pid) {}
  int pid_ = -1;
};

// Waits for the exit of `child`, a run of many steps that shows how far it
// has come in the file `progress` (it writes the file again after each step):
// the bound counts from the last change of that file, so a long run on a busy
// machine ends on its exit, and a run stuck in one step ends once `timeout`
// passes without a change. Returns as Child::Wait.
int WaitWhileItProgresses(Child& child, const std::filesystem::path& progress,
                          std::chrono::milliseconds timeout = kHangBound);

// Starts this test program as `role` with `args`; `env` entries
// ("NAME=value") are added to the inherited environment, each replacing an
// inherited variable of the same name.
Child SpawnChild(const std::string& role, const std::vector<std::string>& args = {},
                 const std::vector<std::string>& env = {});
// The same with `program`, a copy of this test program placed elsewhere (its
// folder then is the program folder of the child).
Child SpawnChildFrom(const std::filesystem::path& program, const std::string& role,
                     const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});

// Polls `condition` until it holds or `timeout` passes: every 2 ms, or, when
// a check takes longer, after a pause as long as the check (up to 100 ms).
// The default bound is kHangBound: the condition is the event waited for.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kHangBound);
// The same for an event that comes at the end of many steps of a peer:
// `progress` tells how far the peer has come (any text that changes with each
// step), and the bound counts from its last change.
bool WaitUntilWhileItProgresses(const std::function<bool()>& condition, const std::function<std::string()>& progress,
                                std::chrono::milliseconds timeout = kHangBound);

// Sets the process's C locale (all categories) to the first of `names` the
// system has, as a Qt program does with setlocale(LC_ALL, ""), and restores
// the previous locale when it goes away. found() tells whether one was set.
class ScopedLocale {
 public:
  explicit ScopedLocale(const std::vector<std::string>& names);
  ~ScopedLocale();
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool found() const { return found_; }

 private:
  std::string previous_;
  bool found_ = false;
};

// A locale whose decimal separator is a comma (German).
ScopedLocale CommaLocale();

}  // namespace vltest

#define VLTEST_CONCAT2(a, b) a##b
#define VLTEST_CONCAT(a, b) VLTEST_CONCAT2(a, b)
// VLTEST_CHILD_MAIN(role) { ...; return exit_code; }   (`args` in scope)
#define VLTEST_CHILD_MAIN(role)                                                    \
  static int VLTEST_CONCAT(vltest_child_, role)(const std::vector<std::string>&);  \
  static const bool VLTEST_CONCAT(vltest_child_reg_, role) =                       \
      ::vltest::RegisterChild(#role, &VLTEST_CONCAT(vltest_child_, role));         \
  static int VLTEST_CONCAT(vltest_child_, role)([[maybe_unused]] const std::vector<std::string>& args)

/*
 * Gives tests their folders, file helpers, child processes, polling waits and a temporary locale.
 * A child is this same program started again with a `--vltest-child=` argument; its role is looked
 * up in a map that fills before main() runs. The Child object that comes back owns the process: a
 * positive pid_ means it still has to be reaped, and Wait, Kill and the moves keep to that. The
 * folder getters rest on state set elsewhere, TempRoot() and two environment variables, so they
 * are of use only once main() has set up the folders.
 */
#include "support/TestSupport.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vltest {

namespace detail {
// The map is a function's static so that it exists at the first call: roles register from static
// initialisers of other source files, whose order against this one is not fixed.
std::map<std::string, ChildMain>& Children() {
  static std::map<std::string, ChildMain> children;
  return children;
}
std::filesystem::path& TempRoot() {
  static std::filesystem::path root;
  return root;
}
}  // namespace detail

// A second registration of a role replaces the first. The result is always true and exists so that
// VLTEST_CHILD_MAIN can call this from the initialiser of a static.
bool RegisterChild(const std::string& role, ChildMain main) {
  detail::Children()[role] = std::move(main);
  return true;
}

std::filesystem::path TempDir() { return detail::TempRoot(); }
std::filesystem::path DriveDir() { return std::getenv("VORELTA_DRIVE"); }
std::filesystem::path RuntimeDir() { return std::getenv("VORELTA_RUNTIME_DIR"); }

std::filesystem::path BinDir() {
  // Test programs are built into the same folder as the deliverables.
  char buf[4096];
  // readlink writes no terminator, so one byte is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path();
}

std::filesystem::path SourceDir() { return VORELTA_SOURCE_DIR; }

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteSparseFile(const std::filesystem::path& path, uint64_t size, const std::string& head,
                     const std::string& tail) {
  if (head.size() + tail.size() > size) throw std::invalid_argument("sparse file smaller than its ends");
  WriteFile(path, head);
  // Growing the file leaves a hole between head and end that reads as zeros. With size 10, a head
  // of 3 bytes and a tail of 2, the tail goes to offset 8 and bytes 3 to 7 are never written.
  std::filesystem::resize_file(path, size);
  // Opened for reading as well as writing because output mode alone would truncate the file and
  // lose the head and the size.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(size - tail.size()));
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {
uint64_t PeakResidentKiBOf(const std::string& statusFile) {
  std::ifstream status(statusFile);
  std::string line;
  while (std::getline(status, line)) {
    // The name with its colon is 6 characters; stoull skips the blanks after it and stops at the
    // unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  throw std::runtime_error("no VmHWM in " + statusFile);
}
}  // namespace

uint64_t PeakResidentKiB() { return PeakResidentKiBOf("/proc/self/status"); }
uint64_t PeakResidentKiB(int pid) { return PeakResidentKiBOf("/proc/" + std::to_string(pid) + "/status"); }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  // For an empty file this inserts nothing and sets only the failbit of `s`, so the result is an
  // empty string, not an error.
  s << in.rdbuf();
  return s.str();
}

Child::Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped first; overwriting its pid would leave nobody to
    // end it.
    if (pid_ > 0) Kill(SIGKILL);
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) Kill(SIGKILL);
}

// The child is asked after at least once, so a zero time-out is a plain poll. Since -1 is returned
// both for a time-out and for a child that can't be waited for, pid() tells them apart: it stays
// positive only while the child is still to be reaped.
int Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Forgotten once reaped, as the system may give the number to another process that a later
      // Kill would hit.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int WaitWhileItProgresses(Child& child, const std::filesystem::path& progress, std::chrono::milliseconds timeout) {
  int code = -1;
  // Each check polls the child without blocking. A code of -1 alone means "still running", so the
  // pid is looked at too; otherwise a child that can't be waited for would use up the whole bound.
  const bool ended = WaitUntilWhileItProgresses(
      [&] { return (code = child.Wait(std::chrono::milliseconds::zero())) != -1 || child.pid() <= 0; },
      // The file's state: its time and size, nothing while it is missing.
      [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(progress, ec);
        if (ec) return std::string();
        const auto time = std::filesystem::last_write_time(progress, ec);
        return std::to_string(size) + ":" + std::to_string(time.time_since_epoch().count());
      },
      timeout);
  return ended ? code : -1;
}

// SIGKILL can't be caught, so the blocking wait after it ends and the child is reaped here. After
// another signal the child stays owned, and Wait can still collect its exit code.
void Child::Kill(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  if (signal == SIGKILL) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

Child SpawnChild(const std::string& role, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find own program");
  self[n] = '\0';
  return SpawnChildFrom(self, role, args, env);
}

Child SpawnChildFrom(const std::filesystem::path& program, const std::string& role,
                     const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const std::string self = program.string();
  std::vector<std::string> argv_s{self, "--vltest-child=" + role};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only when `argv_s` is complete, since adding to it could move the
  // strings. The same holds for `env_s` below.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A given variable replaces the inherited one: with both, the child would
  // read the first, the parent's.
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const bool replaced = std::any_of(env.begin(), env.end(),
                                      [&](const std::string& given) { return nameOf(given) == nameOf(entry); });
    if (!replaced) env_s.push_back(entry);
  }
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return Child(pid);
}

void LetOtherUsersReach(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path systemTemp = fs::temp_directory_path();
  // The system's temporary folder itself is left alone: for /tmp/a/b the bits go to b and a. A
  // folder outside it is followed up to the root, which has no relative path and ends the loop.
  for (fs::path dir = folder; dir.has_relative_path() && dir != systemTemp; dir = dir.parent_path())
    fs::permissions(dir, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    const auto asked = steady_clock::now();
    if (condition()) return true;
    const auto now = steady_clock::now();
    if (now >= deadline) return false;
    // A check that takes long (a picture of the screen, a program started
    // to take one) is not repeated back to back: the pause is as long as the
    // check, so that waiting takes at most half a core, however many tests
    // wait at once. Quick checks are repeated every 2 ms.
    const auto pause = std::clamp<steady_clock::duration>(now - asked, milliseconds(2), milliseconds(100));
    // Cut to the time left, so the condition is checked once more at about the deadline. A check
    // of 30 ms is followed by 30 ms of pause, one of 300 ms by 100 ms.
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
  }
}

bool WaitUntilWhileItProgresses(const std::function<bool()>& condition, const std::function<std::string()>& progress,
                                std::chrono::milliseconds timeout) {
  using namespace std::chrono;
  std::string seen = progress();
  auto since = steady_clock::now();
  for (;;) {
    const auto asked = steady_clock::now();
    if (condition()) return true;
    std::string now = progress();
    const auto at = steady_clock::now();
    // A change restarts the bound: with 10 s and a change at 8 s, the wait gives up at about 18 s.
    if (now != seen) {
      seen = std::move(now);
      since = at;
    } else if (at - since >= timeout) {
      return false;
    }
    // As in WaitUntil: a long check is followed by as long a pause.
    std::this_thread::sleep_for(std::clamp<steady_clock::duration>(at - asked, milliseconds(2), milliseconds(100)));
  }
}

ScopedLocale::ScopedLocale(const std::vector<std::string>& names) {
  const char* current = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale may overwrite the text it returned. When none of the names is
  // known, the locale stays as it was and found() is false.
  previous_ = current == nullptr ? "C" : current;
  for (const std::string& name : names) {
    if (std::setlocale(LC_ALL, name.c_str()) != nullptr) {
      found_ = true;
      return;
    }
  }
}

ScopedLocale::~ScopedLocale() { std::setlocale(LC_ALL, previous_.c_str()); }

// Several spellings, as systems name the same locale differently. The caller must keep the object,
// since the old locale returns when it is destroyed.
ScopedLocale CommaLocale() { return ScopedLocale({"de_DE.UTF-8", "de_DE.utf8", "de_DE"}); }

}  // namespace vltest

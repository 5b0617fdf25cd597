#include "platform/Process.h"

#include "platform/Environment.h"
#include "platform/Paths.h"
#include "platform/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace platform {
namespace fs = std::filesystem;

namespace {

std::error_code Errno(int e) { return {e, std::generic_category()}; }

int PidfdOpen(ProcessId pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The standard error of a detached program: <runtime folder>/<program>.err
// (the starter's runtime folder), emptied at each start. Every write goes to
// the file's end, so a second start of the same program empties it under a
// first one that still runs without leaving a gap. Not open when the file
// cannot be made.
UniqueFd OpenDetachedErrorFile(const fs::path& program) {
  fs::path folder;
  try {
    folder = RuntimeDir();
  } catch (const std::exception&) {
    return UniqueFd();
  }
  const fs::path file = folder / (program.filename().string() + ".err");
  return UniqueFd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
}

// The argument vector, environment and spawn attributes of one start, built
// before posix_spawn so that the strings outlive the call. With
// kInheritStdio the program inherits standard input, output and error;
// otherwise its input and output are /dev/null and its error `errorFd`
// (/dev/null too when that is -1).
class SpawnSetup {
 public:
  static constexpr int kInheritStdio = -2;

  SpawnSetup(const Command& command, bool newSession, std::string_view argv0 = {}, int errorFd = kInheritStdio) {
    program_ = command.program.string();
    argv_s_.push_back(argv0.empty() ? program_ : std::string(argv0));
    argv_s_.insert(argv_s_.end(), command.args.begin(), command.args.end());

    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    // Only well-formed "NAME=value" entries are passed on.
    std::vector<std::string> extra;
    for (const std::string& entry : command.env) {
      const size_t eq = entry.find('=');
      if (eq != std::string::npos && eq > 0) extra.push_back(entry);
    }
    // The process's environment with the changes of env::Set.
    for (std::string& entry : env::Snapshot()) {
      const std::string name = nameOf(entry);
      const bool replaced =
          std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return nameOf(x) == name; });
      if (!replaced) env_s_.push_back(std::move(entry));
    }
    env_s_.insert(env_s_.end(), extra.begin(), extra.end());

    for (auto& a : argv_s_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& e : env_s_) envp_.push_back(e.data());
    envp_.push_back(nullptr);

    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
    // The child starts clean: default signal handling, nothing blocked.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setflags(&attr_, flags);

    if (!command.workingDir.empty()) {
      dir_ = command.workingDir.string();
      ::posix_spawn_file_actions_addchdir_np(&actions_, dir_.c_str());
    }
    if (errorFd != kInheritStdio) {
      ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
      ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
      if (errorFd >= 0)
        ::posix_spawn_file_actions_adddup2(&actions_, errorFd, 2);
      else
        ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    // Only standard input, output and error are passed on.
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }

  // Returns the pid, or 0 with `error` set.
  ProcessId Spawn(std::error_code& error) {
    pid_t pid = 0;
    const std::string& program = program_;
    // A bare name is looked up in PATH, a name with a folder taken as it is.
    const bool search = program.find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv_.data(), envp_.data())
                          : ::posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv_.data(), envp_.data());
    if (rc != 0) {
      error = Errno(rc);
      return 0;
    }
    error.clear();
    return pid;
  }

 private:
  std::string program_;
  std::vector<std::string> argv_s_;
  std::vector<std::string> env_s_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  std::string dir_;
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
};

// Waits for a child nobody else waits for, so that it does not stay a zombie.
// The thread ends with the child.
void ReapInBackground(ProcessId pid) noexcept {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child stays a zombie until this process
    // ends, which is still better than failing the caller.
  }
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads a small file of /proc below the process folder `dir`.
bool ReadProcFile(int dir, const char* name, std::string& out) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return false;
  out.clear();
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

// True when the process of `dir` exists and has not ended. A process has
// ended once every one of its threads has: the main thread turns zombie as
// soon as it exits, while the others may still be tearing down, and the
// last one to go is the one that closes the process's files (releasing its
// locks) and unmaps its memory. Until then "Threads:" counts them beside
// the zombie.
bool IsAlive(int dir) {
  std::string status;
  if (!ReadProcFile(dir, "status", status)) return false;
  char state = 0;
  long threads = -1;
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("State:", 0) == 0) {
      const size_t at = line.find_first_not_of(" \t", 6);
      if (at != std::string::npos) state = line[at];
    } else if (line.rfind("Threads:", 0) == 0) {
      threads = std::strtol(line.c_str() + 8, nullptr, 10);
    }
  }
  if (state == 0) return false;
  if (state != 'Z' && state != 'X' && state != 'x') return true;
  return threads > 1;
}

// The fields of the process's stat after the command name, which may itself
// hold blanks and parentheses (it ends at the last ')').
std::vector<std::string> StatFieldsAfterName(int dir) {
  std::string stat;
  std::vector<std::string> fields;
  if (!ReadProcFile(dir, "stat", stat)) return fields;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

fs::path ReadExe(int dir) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(dir, "exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  // The link of a program file that was replaced or deleted while it runs.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::string ReadComm(int dir) {
  std::string comm;
  if (!ReadProcFile(dir, "comm", comm)) return {};
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

UniqueFd OpenProcDir(ProcessId pid) {
  if (pid <= 0) return UniqueFd();
  const std::string path = "/proc/" + std::to_string(pid);
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The kernel keeps at most 15 characters of a process name.
constexpr size_t kCommMax = 15;

// Whether the process of `dir` runs `expected`: a path or a bare file name.
bool RunsProgram(int dir, const fs::path& expected) {
  const fs::path exe = ReadExe(dir);
  const std::string want = expected.string();
  if (want.find('/') != std::string::npos) {
    if (exe.empty()) return false;
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(expected, ec);
    if (ec) canonical = expected.lexically_normal();
    return exe == canonical || exe == expected.lexically_normal();
  }
  if (!exe.empty()) return exe.filename().string() == want;
  const std::string comm = ReadComm(dir);
  return !comm.empty() && comm == want.substr(0, kCommMax);
}

}  // namespace

ProcessId StartDetached(const Command& command, std::error_code& error) {
  // Nothing of the starter's standard streams goes along: a starter on a
  // pipe (a shell's `|`, `$(...)`, ssh) would otherwise wait for the
  // detached program's end before it sees the end of its own output.
  const UniqueFd errorFile = OpenDetachedErrorFile(command.program);
  SpawnSetup setup(command, /*newSession=*/true, {}, errorFile.ok() ? errorFile.get() : -1);
  const ProcessId pid = setup.Spawn(error);
  if (pid > 0) ReapInBackground(pid);
  return pid;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
  other.pid_ = 0;
  other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    other.pid_ = 0;
    other.pidfd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Release(); }

void ChildProcess::Release() {
  if (pid_ > 0) ReapInBackground(pid_);
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = 0;
  pidfd_ = -1;
}

ChildProcess ChildProcess::Start(const Command& command, std::error_code& error) {
  return StartNamed(command, {}, error);
}

ChildProcess ChildProcess::StartNamed(const Command& command, std::string_view argv0, std::error_code& error) {
  SpawnSetup setup(command, /*newSession=*/false, argv0);
  ChildProcess child;
  child.pid_ = setup.Spawn(error);
  // Our unreaped child cannot be replaced by another process under its pid,
  // so the descriptor surely refers to it.
  if (child.pid_ > 0) child.pidfd_ = PidfdOpen(child.pid_);
  return child;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  // Anything beyond a few years is the same as no end (and would overflow).
  const bool forever = timeout >= std::chrono::hours(24 * 365 * 10);
  const auto deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;
  auto remainingMs = [&]() -> int {
    if (forever) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  };

  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {
      // Someone else reaped it; nothing more can be learnt.
      pid_ = 0;
      Release();
      return -1;
    }
    const int left = remainingMs();
    if (left == 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left < 0 ? 10 : left, 10)));
    }
  }
  pid_ = 0;
  Release();
  return ExitCodeOf(status);
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Wait();
}

RunResult RunAndWait(const Command& command, std::chrono::milliseconds timeout) {
  RunResult result;
  ChildProcess child = ChildProcess::Start(command, result.error);
  if (!child.valid()) return result;
  result.pid = child.pid();
  if (std::optional<int> code = child.Wait(timeout)) {
    result.exitCode = *code;
  } else {
    result.timedOut = true;  // the child keeps running, reaped in the background
  }
  return result;
}

bool IsProcessRunning(ProcessId pid) {
  UniqueFd dir = OpenProcDir(pid);
  return dir.ok() && IsAlive(dir.get());
}

fs::path ProcessExePath(ProcessId pid) {
  UniqueFd dir = OpenProcDir(pid);
  return dir.ok() ? ReadExe(dir.get()) : fs::path();
}

std::vector<ProcessInfo> FindProcessesByName(std::string_view name) {
  std::vector<ProcessInfo> found;
  if (name.empty()) return found;
  const std::string want(name);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == entry->d_name || *end != '\0' || pid > INT_MAX) continue;
    // One descriptor for the folder, so that the executable, the name and the
    // state read all belong to the same process.
    UniqueFd dir(::openat(::dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok() || !IsAlive(dir.get())) continue;
    if (RunsProgram(dir.get(), want)) {
      found.push_back({static_cast<ProcessId>(pid), ReadExe(dir.get())});
    }
  }
  ::closedir(proc);
  std::sort(found.begin(), found.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return found;
}

std::vector<ProcessInfo> EnumProcesses() {
  std::vector<ProcessInfo> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == entry->d_name || *end != '\0' || pid > INT_MAX) continue;
    UniqueFd dir(::openat(::dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok() || !IsAlive(dir.get())) continue;
    found.push_back({static_cast<ProcessId>(pid), ReadExe(dir.get())});
  }
  ::closedir(proc);
  std::sort(found.begin(), found.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return found;
}

namespace {

EndResult SignalProcess(ProcessId pid, const fs::path& expectedProgram, std::chrono::milliseconds wait, int signal) {
  // The folder descriptor stays bound to this very process: if it ends and
  // its pid is reused, reads through it fail and signals through it are not
  // delivered, so the check below and the signal concern the same process.
  UniqueFd dir = OpenProcDir(pid);
  if (!dir.ok() || !IsAlive(dir.get())) return EndResult::NotRunning;
  if (expectedProgram.empty() || !RunsProgram(dir.get(), expectedProgram)) {
    return IsAlive(dir.get()) ? EndResult::OtherProgram : EndResult::NotRunning;
  }

  int rc = -1;
#ifdef SYS_pidfd_send_signal
  rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, dir.get(), signal, nullptr, 0));
#else
  errno = ENOSYS;
#endif
  if (rc != 0 && errno == ENOSYS) {
    // Old kernels: the best available is to check once more right before.
    rc = IsAlive(dir.get()) ? ::kill(pid, signal) : (errno = ESRCH, -1);
  }
  if (rc != 0) {
    if (errno == ESRCH) return EndResult::NotRunning;
    if (errno == EPERM) return EndResult::Denied;
    return EndResult::StillRunning;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::min(wait, std::chrono::milliseconds(std::chrono::hours(24)));
  while (IsAlive(dir.get())) {
    if (std::chrono::steady_clock::now() >= deadline) return EndResult::StillRunning;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return EndResult::Ended;
}

}  // namespace

EndResult EndProcess(ProcessId pid, const fs::path& expectedProgram, std::chrono::milliseconds wait) {
  return SignalProcess(pid, expectedProgram, wait, SIGKILL);
}

EndResult AskProcessToEnd(ProcessId pid, const fs::path& expectedProgram, std::chrono::milliseconds wait) {
  return SignalProcess(pid, expectedProgram, wait, SIGTERM);
}

ProcessId CurrentProcessId() { return ::getpid(); }

ThreadId CurrentThreadId() { return ::gettid(); }

namespace {

std::vector<std::string> SplitNulArgs(const std::string& all) {
  // Each argument ends with a NUL.
  std::vector<std::string> line;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    line.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return line;
}

}  // namespace

std::vector<std::string> CurrentCommandLine() {
  std::string all;
  if (!ReadProcFile(AT_FDCWD, "/proc/self/cmdline", all)) return {};
  return SplitNulArgs(all);
}

std::vector<std::string> ProcessCommandLine(ProcessId pid) {
  if (pid <= 0) return {};
  const UniqueFd dir = OpenProcDir(pid);
  if (!dir.ok()) return {};
  // Only a process of this user: another user's arguments are not ours to
  // read, and hidepid setups refuse them anyway.
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::getuid()) return {};
  std::string all;
  if (!ReadProcFile(dir.get(), "cmdline", all)) return {};
  return SplitNulArgs(all);
}

std::optional<std::chrono::system_clock::time_point> ProcessStartTime(ProcessId pid) try {
  // Field 22 of stat (index 19 after the state) is the start in clock ticks
  // since boot; "btime" of /proc/stat is the boot in seconds since 1970.
  const UniqueFd dir = OpenProcDir(pid);
  if (!dir.ok()) return std::nullopt;
  const std::vector<std::string> fields = StatFieldsAfterName(dir.get());
  if (fields.size() < 20) return std::nullopt;
  std::string text;
  if (!ReadProcFile(AT_FDCWD, "/proc/stat", text)) return std::nullopt;
  std::istringstream stat(text);
  std::string line;
  long long bootSeconds = -1;
  while (std::getline(stat, line)) {
    if (line.rfind("btime ", 0) == 0) bootSeconds = std::stoll(line.substr(6));
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (bootSeconds < 0 || ticks <= 0) return std::nullopt;
  const long long startTicks = std::stoll(fields[19]);
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(bootSeconds * 1000 + startTicks * 1000 / ticks));
} catch (const std::exception&) {
  return std::nullopt;  // an unreadable number in /proc
}

ProcessId ParentProcessId(ProcessId pid) try {
  const UniqueFd dir = OpenProcDir(pid);
  if (!dir.ok()) return 0;
  const std::vector<std::string> fields = StatFieldsAfterName(dir.get());
  return fields.size() < 2 ? 0 : std::stoi(fields[1]);
} catch (const std::exception&) {
  return 0;
}

}  // namespace platform

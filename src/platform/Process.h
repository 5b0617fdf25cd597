// Starting, finding and ending processes.
//
// Programs are started with an argument vector and never through a shell, so
// no argument can change what runs. No descriptor of this process but
// standard input, output and error reaches a started program: every other
// one is closed in the child (an inherited lock file would otherwise keep a
// single-instance guard held after its owner died), and the child starts
// with the default signal dispositions and an empty signal mask.
//
// Two ways to start:
//   StartDetached  - the program runs on its own, in a session of its own;
//                    a thread of the starter reaps it when it ends, so no
//                    zombie is left and nobody else waits for it. Its
//                    standard input and output are /dev/null and its
//                    standard error the file <runtime folder>/<program>.err
//                    (RuntimeDir(), the program's file name), emptied at each
//                    start: nothing of the starter's streams goes along, so a
//                    starter whose output is a pipe ends its output when it
//                    ends, and a failed start still leaves its message.
//   ChildProcess   - the caller may wait for the exit code, with a time-out.
//                    The child inherits standard input, output and error.
//                    A child still running when its ChildProcess goes away is
//                    reaped in the background, so it never stays a zombie.
//
// Processes are found by the file name of their executable (case-sensitive,
// as file names are here). A process is ended only after its pid was checked
// to still belong to the expected program, through a handle on that very
// process, so a pid that was recycled for another program is never signalled.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

using ProcessId = int;
using ThreadId = int;

// What to start.
struct Command {
  // The program file. A name without a folder is looked up in PATH.
  std::filesystem::path program;
  // The arguments after the program name (argv[1], argv[2], ...).
  std::vector<std::string> args;
  // Folder the program starts in; empty: this process's current folder.
  std::filesystem::path workingDir;
  // "NAME=value" entries added to the inherited environment; an entry
  // replaces an inherited variable of the same name.
  std::vector<std::string> env;
};

// Waits without end.
inline constexpr std::chrono::milliseconds kWaitForever = std::chrono::milliseconds::max();

// Starts `command` detached. Returns the program's pid, or 0 with `error` set
// (for example no such file, not executable, no such working folder).
ProcessId StartDetached(const Command& command, std::error_code& error);

// A started child process that this process may wait for.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that has not been waited for keeps running and is reaped in the
  // background.
  ~ChildProcess();

  // Starts `command`; on failure the result is empty (!valid()) and `error`
  // tells why.
  static ChildProcess Start(const Command& command, std::error_code& error);
  // Like Start, with `argv0` as the name the program sees (argv[0]) in
  // place of the program path (empty: the path); for programs written for
  // a whole command line whose first item is the program name.
  static ChildProcess StartNamed(const Command& command, std::string_view argv0, std::error_code& error);

  bool valid() const { return pid_ > 0; }
  ProcessId pid() const { return pid_; }

  // Waits up to `timeout` for the exit. Returns the exit code (128 + signal
  // number when a signal ended it), or nothing when the time-out passed and
  // the child still runs. After a result the object is empty.
  std::optional<int> Wait(std::chrono::milliseconds timeout = kWaitForever);

  // Kills the child (SIGKILL) and reaps it.
  void Kill();

 private:
  void Release();
  ProcessId pid_ = 0;
  int pidfd_ = -1;  // lets Wait sleep until the exit; -1 where unavailable
};

// Runs `command` and waits for it.
struct RunResult {
  std::error_code error;     // set when the program could not be started
  bool timedOut = false;     // the time-out passed; the program goes on running
  int exitCode = -1;         // valid when started and not timed out
  ProcessId pid = 0;
};
RunResult RunAndWait(const Command& command, std::chrono::milliseconds timeout = kWaitForever);

// True while a process with this pid exists and has not ended. It has ended
// once all its threads have, its files closed and its locks released; a
// zombie not yet reaped counts as ended.
bool IsProcessRunning(ProcessId pid);

// The executable of a running process; empty when it cannot be read (ended,
// or a process of another user). A program file replaced or deleted while it
// runs still gives its original path.
std::filesystem::path ProcessExePath(ProcessId pid);

struct ProcessInfo {
  ProcessId pid = 0;
  std::filesystem::path exePath;  // empty when it cannot be read
};

// Running processes whose executable file name equals `name` exactly (for
// example "VLPNS"). Where the executable cannot be read, the kernel's short
// process name (at most 15 characters) is compared with `name` cut to 15.
// Ordered by pid; this process is included when it matches.
std::vector<ProcessInfo> FindProcessesByName(std::string_view name);

// Every running process (ended ones not reaped yet are left out), ordered
// by pid; exePath is empty where it cannot be read.
std::vector<ProcessInfo> EnumProcesses();

enum class EndResult {
  Ended,          // signalled, and gone within the wait (or no wait asked)
  NotRunning,     // no such process (already gone)
  OtherProgram,   // the pid belongs to another program: left alone
  Denied,         // not allowed to signal it
  StillRunning,   // signalled, but still there when the wait ended
};

// Ends process `pid` (SIGKILL) when it still runs `expectedProgram`: a path
// (contains a '/') must equal the process's executable path, a bare name the
// file name of its executable (or, where that cannot be read, its short
// name as in FindProcessesByName). Then waits up to `wait` for it to have
// ended as IsProcessRunning tells.
EndResult EndProcess(ProcessId pid, const std::filesystem::path& expectedProgram,
                     std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// Like EndProcess, but asks the program to end (SIGTERM), so that it can
// clean up; StillRunning when it has not ended within `wait`.
EndResult AskProcessToEnd(ProcessId pid, const std::filesystem::path& expectedProgram,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

ProcessId CurrentProcessId();
ThreadId CurrentThreadId();

// The command line this process was started with: the program as it was
// named (argv[0]), then each argument. Empty when it cannot be read.
std::vector<std::string> CurrentCommandLine();

// The argument vector of another running process of this user, read from
// /proc/<pid>/cmdline: the program as it was named, then each argument.
// Empty when it cannot be read (ended, another user's, a kernel thread).
std::vector<std::string> ProcessCommandLine(ProcessId pid);

// When process `pid` started, exact to the kernel's clock tick plus the
// second to which the boot time is kept; nothing when it cannot be read
// (no such process).
std::optional<std::chrono::system_clock::time_point> ProcessStartTime(ProcessId pid);

// The pid of the parent of process `pid`; 0 when it cannot be read.
ProcessId ParentProcessId(ProcessId pid);

}  // namespace platform

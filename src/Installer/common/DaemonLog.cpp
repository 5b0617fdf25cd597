/*
 * Writes two diagnostic logs, both silent unless the debug switch is on: Log appends to a file per
 * process in a "Log" folder beside the module, DebugLog to one named after the program. Each reads
 * the switch once and keeps it until ReleaseDaemonLog. SetDaemonLogProgram has to come before the
 * first DaemonLog call to affect that log, whose file name is fixed when the object is created.
 * DebugLock may be held while InstanceLock is taken, so the two must not be taken the other way
 * round.
 */
#include "Installer/common/DaemonLog.h"

#include <fstream>
#include <memory>
#include <mutex>

#include "QPUpdate/common/UpgradeLog.h"
#include "platform/DateTime.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}

std::mutex& DebugLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by the creation lock below.
std::unique_ptr<TDaemonLog>& Instance() {
  static std::unique_ptr<TDaemonLog> log;
  return log;
}

std::mutex& InstanceLock() {
  static std::mutex lock;
  return lock;
}

// -1 not read yet, else 0 or 1; guarded by DebugLock.
int& DebugSwitch() {
  static int value = -1;
  return value;
}

// Guarded by InstanceLock.
fs::path& ProgramOverride() {
  static fs::path path;
  return path;
}

fs::path LogProgram() {
  std::lock_guard guard(InstanceLock());
  const fs::path& path = ProgramOverride();
  return path.empty() ? platform::ModulePath(reinterpret_cast<const void*>(&DaemonLog)) : path;
}

// The file is opened and closed for each line, so a line has left the process before the caller
// goes on.
void AppendLine(const fs::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << line;
}

}  // namespace

TDaemonLog::TDaemonLog() {
  const fs::path module = LogProgram();
  fileName_ = module.parent_path() / "Log" /
              (module.filename().string() + "_" + std::to_string(platform::CurrentProcessId()) + ".log");
  std::error_code ec;
  fs::create_directories(platform::known::CommonDir(), ec);
  enabled_ = qpupdate::ReadDebugSwitch();
}

void TDaemonLog::Log(std::string_view text) {
  if (!enabled_) return;
  try {
    const std::string line =
        "[" + platform::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", platform::Now()) + "] " + std::string(text) + "\r\n";
    std::lock_guard guard(LogLock());
    std::error_code ec;
    fs::create_directories(fileName_.parent_path(), ec);
    AppendLine(fileName_, line);
  } catch (...) {
    // Logging never fails a step.
  }
}

TDaemonLog& DaemonLog() {
  {
    std::lock_guard guard(InstanceLock());
    if (Instance()) return *Instance();
  }
  // Built outside the lock because the constructor takes InstanceLock itself through LogProgram,
  // and a std::mutex locked twice by one thread can deadlock. When two threads build at once, the
  // first log stored stays and the other is dropped.
  auto created = std::make_unique<TDaemonLog>();
  std::lock_guard guard(InstanceLock());
  if (!Instance()) Instance() = std::move(created);
  return *Instance();
}

// References got from DaemonLog must not be used after this; the next call builds a new log and
// reads the switch again.
void ReleaseDaemonLog() {
  {
    std::lock_guard guard(InstanceLock());
    Instance().reset();
  }
  std::lock_guard guard(DebugLock());
  DebugSwitch() = -1;
}

void SetDaemonLogProgram(const fs::path& programPath) {
  std::lock_guard guard(InstanceLock());
  ProgramOverride() = programPath;
}

fs::path DebugLogFile() {
  fs::path file;
  {
    std::lock_guard guard(InstanceLock());
    file = ProgramOverride().empty() ? platform::ProgramPath() : ProgramOverride();
  }
  // "/opt/app.exe" gives "/opt/app_1.log".
  return file.replace_extension().string() + "_1.log";
}

void DebugLog(std::string_view text) {
  try {
    std::lock_guard guard(DebugLock());
    int& on = DebugSwitch();
    if (on < 0) on = qpupdate::ReadDebugSwitch() ? 1 : 0;
    if (on == 0) return;
    AppendLine(DebugLogFile(),
               platform::FormatDateTime("yyyy/m/d h:nn:ss", platform::Now()) + ":  " + std::string(text) + "\r\n");
  } catch (...) {
  }
}

}  // namespace installer

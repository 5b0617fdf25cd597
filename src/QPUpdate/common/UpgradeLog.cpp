/*
 * Appends time-stamped lines to a monthly file and passes upgrade messages on to two optional
 * callbacks. All functions share one LogState behind one mutex. Folder, name and switch are filled
 * in by EnsureConfigured at first use, or set beforehand by ConfigureUpgradeLog. WriteUpgradeLog
 * calls the failure sink, then WriteDebugLog, then the observer, and both callbacks run whether or
 * not the switch is on.
 */
#include "QPUpdate/common/UpgradeLog.h"

#include <fstream>
#include <mutex>

#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"

namespace qpupdate {
namespace fs = std::filesystem;

namespace {

// Does nothing; its address lies inside this module and so tells the platform calls which file the
// code was linked into.
void ModuleAnchor() {}

struct LogState {
  std::mutex lock;
  bool configured = false;
  bool enabled = false;
  fs::path dir;
  std::string name;
  std::function<void(std::string_view)> failureSink;
  std::function<void(std::string_view)> observer;
};

// Never destroyed: other singletons log from their destructors at exit.
LogState& State() {
  static LogState* const state = new LogState;
  return *state;
}

// Caller holds the lock.
void EnsureConfigured(LogState& s) {
  if (s.configured) return;
  // Set before the reads, so if one of them throws, later calls do not retry and the log stays
  // off.
  s.configured = true;
  s.dir = GetModuleDir();
  s.name = GetModuleBaseName();
  s.enabled = ReadDebugSwitch();
}

// "a\r\nb\nc" becomes "a b c": CR LF gives one blank, and a lone CR or LF also gives one.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += ' ';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;  // CR LF is one break
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

fs::path GetModuleFile() { return platform::ModulePath(reinterpret_cast<const void*>(&ModuleAnchor)); }

fs::path GetModuleDir() { return platform::ModuleDir(reinterpret_cast<const void*>(&ModuleAnchor)); }

std::string GetModuleBaseName() {
  const fs::path file = platform::ModulePath(reinterpret_cast<const void*>(&ModuleAnchor)).filename();
  std::string name = file.stem().string();
  // "libfoo.so" gives "foo"; the size check keeps "lib.so" from ending up with an empty name.
  if (file.extension() == ".so" && name.starts_with("lib") && name.size() > 3) name.erase(0, 3);
  return name;
}

fs::path QPConfigPath() { return platform::known::CommonFile(platform::known::kQPConfigIni); }

bool ReadDebugSwitch() { return platform::ini::ReadString(QPConfigPath(), "system", "debugswitch", "") == "1"; }

fs::path UpgradeLogFile(const fs::path& moduleDir, std::string_view name, double month) {
  return moduleDir / "Log" / (std::string(name) + "_日志_" + platform::FormatDateTime("yyyymm", month) + ".log");
}

void WriteDebugLog(std::string_view text) {
  try {
    LogState& s = State();
    std::lock_guard guard(s.lock);
    EnsureConfigured(s);
    if (!s.enabled) return;
    // Taken once, so the file's month and the line's time stamp agree even when the month turns
    // during the call.
    const double now = platform::Now();
    const fs::path file = UpgradeLogFile(s.dir, s.name, now);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << "【" << platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", now) << "】" << OneLine(text) << "\r\n";
  } catch (...) {
    // A log line is never worth failing the operation that writes it.
  }
}

void WriteUpgradeLog(std::string_view text) {
  if (text.starts_with("failed:")) {
    std::function<void(std::string_view)> sink;
    {
      std::lock_guard guard(State().lock);
      // Copied under the lock but called after its release: the mutex is not recursive, so a sink
      // that logs would otherwise block on it.
      sink = State().failureSink;
    }
    if (sink) sink(text);
  }
  WriteDebugLog(text);
  std::function<void(std::string_view)> observer;
  {
    std::lock_guard guard(State().lock);
    observer = State().observer;
  }
  // Runs outside the catch-all of WriteDebugLog, so an exception from the observer, as from the
  // sink, reaches the caller.
  if (observer) observer(text);
}

void SetUpgradeLogObserver(std::function<void(std::string_view)> observer) {
  std::lock_guard guard(State().lock);
  State().observer = std::move(observer);
}

void SetFailureReportSink(std::function<void(std::string_view)> sink) {
  std::lock_guard guard(State().lock);
  State().failureSink = std::move(sink);
}

fs::path LogModuleDir() {
  LogState& s = State();
  std::lock_guard guard(s.lock);
  // Asking for the folder counts as first use and so also fixes the debug switch.
  EnsureConfigured(s);
  return s.dir;
}

void ResetUpgradeLog() {
  LogState& s = State();
  std::lock_guard guard(s.lock);
  // The sink and the observer stay installed; only the configuration is read again.
  s.configured = false;
  s.enabled = false;
}

void ConfigureUpgradeLog(const fs::path& moduleDir, std::string name, bool enabled) {
  LogState& s = State();
  std::lock_guard guard(s.lock);
  // Marks the state as filled, so EnsureConfigured neither replaces these values nor reads the ini
  // switch.
  s.configured = true;
  s.dir = moduleDir;
  s.name = std::move(name);
  s.enabled = enabled;
}

}  // namespace qpupdate

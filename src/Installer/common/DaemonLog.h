// The installer's two logs.
//
// The installer log (TDaemonLog) is Log/<module file name>_<pid>.log beside
// the module, one line "[yyyy-mm-dd hh:nn:ss.zzz] msg" CR LF per message;
// each line opens, appends and closes the file under one process-wide lock.
// The debug log (DebugLog) is the program's path with its extension replaced
// by "_1.log" (Tendrix_1.log), one line "<short date and time>:  msg" each,
// under a lock of its own.
//
// Both write only when `debugswitch` (section `system` of
// <drive>/Vorelta/Common/QPConfig.ini) reads exactly "1"; the switch is read
// once per process, and a missing file means off. The installer log's
// reading also creates <drive>/Vorelta/Common when it is missing.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace installer {

class TDaemonLog {
 public:
  TDaemonLog();
  // The file the lines go to.
  const std::filesystem::path& FileName() const { return fileName_; }
  bool Enabled() const { return enabled_; }
  void Log(std::string_view text);
  template <typename... Args>
  void LogFmt(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::filesystem::path fileName_;
  bool enabled_ = false;
};

// The log of the process, created (and the switch read) on first use.
TDaemonLog& DaemonLog();
// Forgets the log and the debug log's switch, so that the next use reads the
// switch again (between test cases).
void ReleaseDaemonLog();
// Writes both logs as if the program were `programPath` (empty: the running
// program); for tests, whose programs share one folder. Takes effect for a
// log created afterwards.
void SetDaemonLogProgram(const std::filesystem::path& programPath);

// <program path without extension>_1.log
std::filesystem::path DebugLogFile();
void DebugLog(std::string_view text);

}  // namespace installer

// The month log of the upgrade library and of the update service.
//
// One file per module and month in the folder "Log" beside the module:
//   Log/<module>_日志_YYYYMM.log
// with one line per entry, "【yyyy-MM-dd hh:mm:ss】text" ended by CR LF; line
// breaks inside the text become blanks so every entry stays on one line.
// Nothing is written unless `debugswitch` in QPConfig.ini (section `system`)
// is exactly "1"; the switch is read once, at the first log call.
//
// WriteDebugLog and WriteUpgradeLog share one writer and one lock, so lines
// of the two never interleave inside the process.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qpupdate {

// The folder and name of the module this code is linked into: the program,
// or the shared library (its name without "lib" and ".so").
std::filesystem::path GetModuleFile();
std::filesystem::path GetModuleDir();
std::string GetModuleBaseName();

// <drive>/Vorelta/Common/QPConfig.ini and its `debugswitch` ("1" = on).
std::filesystem::path QPConfigPath();
bool ReadDebugSwitch();

// The log file for `month` (a date-time) of module `name` in `moduleDir`.
std::filesystem::path UpgradeLogFile(const std::filesystem::path& moduleDir, std::string_view name, double month);

// Appends one entry when the debug switch is on. Never throws.
void WriteDebugLog(std::string_view text);

// WriteDebugLog, and a text that begins with "failed:" also goes to the
// failure report (see SetFailureReportSink).
void WriteUpgradeLog(std::string_view text);

template <typename... Args>
void WriteUpgradeLogFmt(fmt::format_string<Args...> format, Args&&... args) {
  WriteUpgradeLog(fmt::format(format, std::forward<Args>(args)...));
}

// Where "failed:" texts go: the failure report of the update-URL request
// installs its appender here. Without one they are only logged.
void SetFailureReportSink(std::function<void(std::string_view)> sink);

// Called with every WriteUpgradeLog text after it is written, whether the
// log is on or not; a test uses it to act at a named point of a run.
void SetUpgradeLogObserver(std::function<void(std::string_view)> observer);

// The folder the log writes beside (the module's folder unless configured);
// the communication switches and log of the library live there too.
std::filesystem::path LogModuleDir();

// Points the log at another folder and name and sets the switch; for tests
// and for a program that wants its log beside itself.
void ConfigureUpgradeLog(const std::filesystem::path& moduleDir, std::string name, bool enabled);
// Forgets the folder, name and switch; the next line reads them again.
void ResetUpgradeLog();

}  // namespace qpupdate

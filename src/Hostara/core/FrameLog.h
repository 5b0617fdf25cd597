// The framework's daily log: "<library folder>/Temp/Orlath[YYYY-MM-DD].log".
//
// Off until the manifest switches it on. Every line is appended and the file
// closed at once, so the host, its engine sub-processes and the upgrade
// programs that load the library can all write to the same day's file. The
// first line a process writes deletes the files of 7 to 14 days ago.
// Values of keys that name secrets (token, password, loginInfo) are masked
// before a line is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace hostara {

// Points the log at `libraryFolder`/Temp and creates that folder. The
// library calls it when it is loaded; until then nothing is written.
void InitFrameLog(const std::filesystem::path& libraryFolder);
std::filesystem::path LogFolder();

void SetLogEnabled(bool on);
// Keeps the log's state alive past exit or unload, for a thread that was
// left running then and may still write a line.
void KeepLogForLeftThreads();
bool LogEnabled();

// The daily file of the local date of `day`.
std::filesystem::path DailyLogFile(platform::TDateTime day);

// Appends "YYYY-MM-DD HH:MM:SS.zzz: <text>\r\n" when the log is on.
void WriteLogText(std::string_view text);

// Logs text + " " + N + "ms", N being the milliseconds since the previous
// LogElapsed (since 1899-12-30 for the first), and restarts the count.
void LogElapsed(std::string_view text);
// LogElapsed of text + "[RT:<seconds>.<ms>s,]" measured from the process's
// start; "[]" when the start time cannot be read.
void LogWithRunTime(std::string_view text);
// "05.42s" for 5042 ms: whole seconds and the remaining milliseconds, each
// at least two digits.
std::string FormatRunTime(int64_t milliseconds);

// `text` with the whole value of every key=value or "key":"value" pair whose
// key contains token, password or logininfo (any case) replaced by "***"
// (logmask::MaskSecretsInText).
std::string MaskSecrets(std::string_view text);

}  // namespace hostara

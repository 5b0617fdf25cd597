#include "Hostara/core/FrameLog.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>

#include "Hostara/core/SelfProcess.h"
#include "base/logmask/SecretMask.h"

namespace fs = std::filesystem;

namespace hostara {

namespace {

struct LogState {
  std::mutex lock;  // guards folder, purge flag, mark and each append
  fs::path folder;
  bool purgePending = true;
  platform::TDateTime elapsedMark = 0;  // 1899-12-30 00:00
};

// The state is freed at exit or unload unless a thread that may still log
// was left running (KeepLogForLeftThreads).
struct LogStateOwner {
  LogState* state = new LogState;
  std::atomic<bool> keep{false};
  ~LogStateOwner() {
    if (!keep) delete state;
  }
};

LogStateOwner& Owner() {
  static LogStateOwner owner;
  return owner;
}

LogState& State() {
  // A plain pointer has no destructor: it stays valid for a thread left
  // running after the owner went away.
  static LogState* const state = Owner().state;
  return *state;
}

std::atomic<bool> enabled{false};

std::string DailyName(platform::TDateTime day) {
  return "Orlath[" + platform::FormatDateTime("yyyy-mm-dd", day) + "].log";
}

void PurgeOldFiles(const fs::path& folder, platform::TDateTime today) {
  for (int i = 7; i <= 14; ++i) {
    std::error_code ignored;
    fs::remove(folder / DailyName(today - i), ignored);
  }
}

}  // namespace

void InitFrameLog(const fs::path& libraryFolder) {
  LogState& state = State();
  std::lock_guard guard(state.lock);
  state.folder = libraryFolder / "Temp";
  std::error_code ignored;
  fs::create_directories(state.folder, ignored);
}

fs::path LogFolder() {
  LogState& state = State();
  std::lock_guard guard(state.lock);
  return state.folder;
}

void SetLogEnabled(bool on) { enabled = on; }

void KeepLogForLeftThreads() {
  State();
  Owner().keep = true;
}
bool LogEnabled() { return enabled; }

fs::path DailyLogFile(platform::TDateTime day) {
  return LogFolder() / DailyName(day);
}

std::string MaskSecrets(std::string_view text) { return logmask::MaskSecretsInText(text); }

void WriteLogText(std::string_view text) {
  if (!enabled) return;
  const platform::TDateTime now = platform::Now();
  const std::string line =
      platform::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", now) + ": " + MaskSecrets(text) + "\r\n";
  LogState& state = State();
  std::lock_guard guard(state.lock);
  if (state.folder.empty()) return;
  if (state.purgePending) {
    state.purgePending = false;
    PurgeOldFiles(state.folder, now);
  }
  // Append mode writes each line at the end even when another process
  // appended in the meantime.
  std::ofstream out(state.folder / DailyName(now), std::ios::binary | std::ios::app);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void LogElapsed(std::string_view text) {
  const platform::TDateTime now = platform::Now();
  platform::TDateTime mark;
  {
    LogState& state = State();
    std::lock_guard guard(state.lock);
    mark = state.elapsedMark;
    state.elapsedMark = now;
  }
  const auto ms = static_cast<int64_t>(std::llround((now - mark) * 86400000.0));
  WriteLogText(fmt::format("{} {}ms", text, ms));
}

std::string FormatRunTime(int64_t milliseconds) {
  return fmt::format("{:02}.{:02}s", milliseconds / 1000, milliseconds % 1000);
}

void LogWithRunTime(std::string_view text) {
  std::string runTime;
  if (const auto start = ProcessStartLocalMilliseconds()) {
    runTime = "RT:" + FormatRunTime(platform::NowLocalUnixMilliseconds() - *start) + ",";
  }
  LogElapsed(std::string(text) + "[" + runTime + "]");
}

}  // namespace hostara

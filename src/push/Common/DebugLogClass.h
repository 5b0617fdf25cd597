// The diagnostic log of the push-message service and of its client library,
// and the reader of the machine-wide switches in QPConfig.ini.
//
// Each module writes log/<module><yyyymmdd>.log in its own folder, one line
// per entry:
//   [info   09:15:02]4120|5532: DoSetConfig start
// (level name padded to 7, local time, process id, thread id, text). A line
// is written when its level is at most the threshold `debugLogLevel` of
// QPConfig.ini (default 4). Every line opens, appends to and closes the file,
// so it is on disk when Log returns and a day change starts a new file.
// Lines may hold a user's messages (the library logs what it hands to the
// host): the log folder is 0700 and its files 0600 whatever the umask, and
// an existing folder or file is tightened at the next line.
//
// Secrets never go into a line in the clear: callers pass tokens, application
// secrets and request keys through MaskSecret (JSON records through
// MaskSecretMembers of jsonModel.h) first.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/logmask/SecretMask.h"
#include "platform/DateTime.h"

namespace push {

// Log levels.
inline constexpr int kLogError = 1;
inline constexpr int kLogWarning = 2;
inline constexpr int kLogInfo = 3;
inline constexpr int kLogDebug = 4;

// ---- QPConfig.ini, section `system` -------------------------------------

// <drive>/Vorelta/Common/QPConfig.ini
std::filesystem::path QPConfigPath();

// The value of `key` in `section`; `defaultValue` when the file or the key
// is missing.
std::string ReadQPConfig(std::string_view section, std::string_view key, std::string_view defaultValue);

// `debugswitch`: on only when the value is exactly "1".
bool GetDebugSwitchFromQPConfig();

// A Boolean key of section `system`: a number is true when it is not 0, the
// words true and false count without regard to case; anything else, or a
// missing key, gives `defaultValue`.
bool GetSwitchBoolean(std::string_view key, bool defaultValue);

// The key of the AES hex text of consumer files: `consumerFileKey` of
// section `system`, "plavingor" when unset (the key every stored file and
// the client library use; kept as the default for compatibility).
std::string GetRecordKey();

// ---- The log --------------------------------------------------------------

class TDebug {
 public:
  // Where a logger writes: the folder that holds the `log` folder, and the
  // module name that starts each file name.
  struct Target {
    std::filesystem::path moduleDir;
    std::string moduleName;
  };

  // The single instance of this module, writing beside the module under the
  // module's name; created on the first call (thread-safe).
  static TDebug& GetInstance();

  // A logger for `target`, with the threshold and switch read from
  // QPConfig.ini now.
  explicit TDebug(Target target);
  TDebug(const TDebug&) = delete;
  TDebug& operator=(const TDebug&) = delete;

  // Writes `text` at `level` when level <= DebugLevel(). Never throws: a
  // line that cannot be written is reported on standard error and lost.
  void Log(std::string_view text, int level);

  void Error(std::string_view text) { Log(text, kLogError); }
  void Warning(std::string_view text) { Log(text, kLogWarning); }
  void Info(std::string_view text) { Log(text, kLogInfo); }
  void Trace(std::string_view text) { Log(text, kLogDebug); }
  // The same with a format text and arguments ({} placeholders).
  template <class A0, class... A>
  void Error(fmt::format_string<A0, A...> format, A0&& a0, A&&... args) {
    LogFormat(kLogError, format, std::forward<A0>(a0), std::forward<A>(args)...);
  }
  template <class A0, class... A>
  void Warning(fmt::format_string<A0, A...> format, A0&& a0, A&&... args) {
    LogFormat(kLogWarning, format, std::forward<A0>(a0), std::forward<A>(args)...);
  }
  template <class A0, class... A>
  void Info(fmt::format_string<A0, A...> format, A0&& a0, A&&... args) {
    LogFormat(kLogInfo, format, std::forward<A0>(a0), std::forward<A>(args)...);
  }
  template <class A0, class... A>
  void Trace(fmt::format_string<A0, A...> format, A0&& a0, A&&... args) {
    LogFormat(kLogDebug, format, std::forward<A0>(a0), std::forward<A>(args)...);
  }

  int DebugLevel() const { return FDebugLevel.load(); }
  void SetDebugLevel(int level) { FDebugLevel.store(level); }
  bool DebugSwitch() const { return FDebugSwitch.load(); }
  void SetDebugSwitch(bool on) { FDebugSwitch.store(on); }

  // The file a line written at `when` goes to.
  std::filesystem::path FileName(platform::TDateTime when) const;

  // One line as written, without its CR LF.
  static std::string FormatLine(int level, platform::TDateTime when, long long processId, long long threadId,
                                std::string_view text);

  // Replaces the source of the current time (tests move the clock across
  // midnight this way).
  void SetClock(std::function<platform::TDateTime()> clock);

 private:
  template <class... A>
  void LogFormat(int level, fmt::format_string<A...> format, A&&... args) {
    if (level > DebugLevel()) return;  // lines above the threshold cost only this
    Log(fmt::format(format, std::forward<A>(args)...), level);
  }

  const Target FTarget;
  std::mutex FLock;  // one line's open-append-close at a time
  std::atomic<bool> FDebugSwitch;
  std::atomic<int> FDebugLevel;
  std::function<platform::TDateTime()> FClock;  // guarded by FLock
};

// Writes through this module's single instance; what the units call.
void DebugLog(std::string_view text, int level);

// A secret as it may appear in a log line: its first 4 characters, then
// "…(n)" with n its length in bytes ("abcdefgh" -> "abcd…(8)"); the masking
// routine shared with the framework.
using logmask::MaskSecret;

}  // namespace push

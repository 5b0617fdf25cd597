#include "push/Common/DebugLogClass.h"

#include <charconv>
#include <cstdio>
#include <system_error>

#include "platform/File.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"
#include "push/Common/PubUtils.h"

namespace push {

namespace {

constexpr std::string_view kSystemSection = "system";

std::string_view LevelName(int level) {
  switch (level) {
    case kLogError: return "error";
    case kLogWarning: return "warning";
    case kLogInfo: return "info";
    case kLogDebug: return "debug";
    default: return "";
  }
}

}  // namespace

std::filesystem::path QPConfigPath() { return platform::known::CommonFile(platform::known::kQPConfigIni); }

std::string ReadQPConfig(std::string_view section, std::string_view key, std::string_view defaultValue) {
  return platform::ini::ReadString(QPConfigPath(), section, key, defaultValue);
}

bool GetDebugSwitchFromQPConfig() { return ReadQPConfig(kSystemSection, "debugswitch", "0") == "1"; }

bool GetSwitchBoolean(std::string_view key, bool defaultValue) {
  const std::string text = ReadQPConfig(kSystemSection, key, defaultValue ? "True" : "False");
  const std::string value = platform::Trim(text);
  if (platform::SameText(value, "true")) return true;
  if (platform::SameText(value, "false")) return false;
  double number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || value.empty()) return defaultValue;
  return number != 0;
}

std::string GetRecordKey() { return ReadQPConfig(kSystemSection, "consumerFileKey", "plavingor"); }

TDebug& TDebug::GetInstance() {
  // A function-local static comes into being exactly once, even when several
  // threads log for the first time together. It is never destroyed: worker
  // threads may still log while the process ends, after static objects are
  // gone.
  static TDebug* const instance = new TDebug(Target{GetModuleDir(), GetModuleName()});
  return *instance;
}

TDebug::TDebug(Target target)
    : FTarget(std::move(target)),
      FDebugSwitch(GetDebugSwitchFromQPConfig()),
      // A value that is not a whole number keeps the default.
      FDebugLevel(platform::ini::ReadInteger(QPConfigPath(), kSystemSection, "debugLogLevel", kLogDebug)),
      FClock(&platform::Now) {}

void TDebug::SetClock(std::function<platform::TDateTime()> clock) {
  std::lock_guard lock(FLock);
  FClock = std::move(clock);
}

std::filesystem::path TDebug::FileName(platform::TDateTime when) const {
  return FTarget.moduleDir / "log" / (FTarget.moduleName + platform::FormatDateTime("yyyymmdd", when) + ".log");
}

std::string TDebug::FormatLine(int level, platform::TDateTime when, long long processId, long long threadId,
                               std::string_view text) {
  return fmt::format("[{:<7}{}]{}|{}: {}", LevelName(level), platform::FormatDateTime("hh:nn:ss", when), processId,
                     threadId, text);
}

void TDebug::Log(std::string_view text, int level) {
  if (level > DebugLevel()) return;
  std::string failure;
  std::filesystem::path file;
  try {
    std::lock_guard lock(FLock);
    const platform::TDateTime now = FClock();
    file = FileName(now);
    // The lines hold the user's messages (the reading exports log what they
    // hand over): folder and file are their owner's only, whatever the umask.
    // Anything else under a log's name (a link, a FIFO, another user's file
    // left in a folder an earlier version kept open) is moved aside.
    platform::MakePrivateFolder(file.parent_path());
    std::string error;
    if (!platform::AppendToFile(
            file, FormatLine(level, now, platform::CurrentProcessId(), platform::CurrentThreadId(), text) + "\r\n",
            error, kPrivateFileMode, platform::FileAccess::OwnFileMovingOtherAside))
      failure = file.string() + ": " + error;
  } catch (const std::exception& e) {
    failure = file.string() + ": " + e.what();
  }
  // A log that cannot be written is reported on standard error.
  if (!failure.empty()) std::fprintf(stderr, "[TDebug.Log]%s\n", failure.c_str());
}

void DebugLog(std::string_view text, int level) { TDebug::GetInstance().Log(text, level); }

}  // namespace push

/*
 * Finds free staging names and registers file moves that take place at the next restart, with a
 * direct move beside them. Paths bound for the schedule are made absolute, mapped away from the
 * system folder and handed over as one batch, so one error code speaks for all of them. The name
 * search and the scheduling raise EInstallerError on failure, while the direct move answers with a
 * code. The random source and its generator live on between calls under one mutex.
 */
#include "Installer/common/ReplaceOnRestart.h"

#include <fmt/format.h>

#include <mutex>
#include <random>

#include "platform/File.h"
#include "platform/FileOps.h"
#include "platform/KnownPaths.h"
#include "platform/RestartReplace.h"
#include "platform/TextConv.h"
#include "platform/WinError.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
constexpr size_t kMaxFullPath = 4095;

std::mutex& RandomLock() {
  static std::mutex lock;
  return lock;
}

std::function<uint32_t()>& RandomSource() {
  static std::function<uint32_t()> source;
  return source;
}

// The source runs while the lock is held, so it must not call SetUniqueNameRandom, which takes the
// same lock. Its number is reduced to the range: 33554433 becomes 1.
uint32_t StartNumber() {
  std::lock_guard guard(RandomLock());
  if (RandomSource()) return RandomSource()() % kUniqueNameCount;
  static std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, kUniqueNameCount - 1)(generator);
}

// Gives the path as it came, not normalized, when it cannot be made absolute.
std::string AbsoluteOrGiven(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.string();
  const std::string text = absolute.lexically_normal().string();
  if (text.empty() || text.size() > kMaxFullPath) return path.string();
  return text;
}

}  // namespace

std::string UniqueNameOf(uint32_t number) {
  std::string digits(5, '0');
  // Fills from the right, lowest digit first: 33 leaves 1 for the last place and 1 for the one
  // before, giving "dm-00011".
  for (int i = 4; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = kDigits[number % 32];
    number /= 32;
  }
  return "dm-" + digits;
}

void SetUniqueNameRandom(std::function<uint32_t()> random) {
  std::lock_guard guard(RandomLock());
  RandomSource() = std::move(random);
}

std::string MakeUniqueName(const std::string& folder, std::string_view suffix, bool switchRedirection) {
  const uint32_t start = StartNumber();
  // Stops on coming back to the start, which is itself not tried; from 33554431 the first number
  // tested is 0. `folder` is joined as it stands and must end with its separator.
  for (uint32_t number = (start + 1) % kUniqueNameCount; number != start; number = (number + 1) % kUniqueNameCount) {
    std::string name = folder + UniqueNameOf(number) + std::string(suffix);
    if (!FileOrFolderExists(switchRedirection, name)) return name;
  }
  throw EInstallerError(fmt::format("由于文件夹“{}”中文件过多，无法在其中创建文件", folder));
}

bool RedirectionSwitchAvailable() { return true; }

bool FileOrFolderExists(bool switchRedirection, const fs::path& path) {
  if (switchRedirection && !RedirectionSwitchAvailable()) {
    errno = EINVAL;  // the invalid-function case: nothing exists
    return false;
  }
  // A trailing slash would make the look-up demand a folder and miss a plain file.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) return false;
  return platform::StatPath(text, false).has_value();
}

std::string MapToWow64(std::string_view path, std::string_view systemDir, std::string_view wow64Dir) {
  if (wow64Dir.empty() || wow64Dir.size() >= 261) return std::string(path);
  std::string_view prefix = systemDir;
  while (prefix.size() > 1 && (prefix.back() == '/' || prefix.back() == '\\')) prefix.remove_suffix(1);
  if (prefix.empty() || !platform::StartsWithNoCase(path, prefix)) return std::string(path);
  // Only the folder itself and what lies below it: "System32x" is another folder.
  if (path.size() > prefix.size() && path[prefix.size()] != '/' && path[prefix.size()] != '\\') {
    return std::string(path);
  }
  // The kept rest of the path brings its own separator: "/sys/a.dll" with "/sys/" mapped to
  // "/wow/" gives "/wow/a.dll".
  std::string_view replacement = wow64Dir;
  while (replacement.size() > 1 && (replacement.back() == '/' || replacement.back() == '\\')) replacement.remove_suffix(1);
  return std::string(replacement) + std::string(path.substr(prefix.size()));
}

void ScheduleReplaceOnRestart(const fs::path& source, const fs::path& target) {
  ScheduleReplacesOnRestart({{source, target}});
}

void ScheduleReplacesOnRestart(const std::vector<std::pair<fs::path, fs::path>>& replacements) {
  const std::string systemDir = platform::known::SystemDir().string();
  const std::string wow64Dir = platform::known::Wow64SystemDir().string();
  std::vector<platform::PendingFileOperation> operations;
  operations.reserve(replacements.size());
  for (const auto& [source, target] : replacements) {
    // Absolute first: a relative path would not begin with the system folder and would miss the
    // mapping.
    operations.push_back({MapToWow64(AbsoluteOrGiven(source), systemDir, wow64Dir),
                          MapToWow64(AbsoluteOrGiven(target), systemDir, wow64Dir)});
  }
  const uint32_t error = platform::ScheduleMovesAtRestart(operations);
  if (error != 0) {
    throw EInstallerError(fmt::format("{} 失败，错误码[{}]：{}", "MoveFileEx", error, platform::FormatMessage(error)));
  }
}

bool MoveFileExRedirected(bool switchRedirection, const fs::path& source, const fs::path& target, uint32_t flags,
                          uint32_t* error) {
  (void)switchRedirection;  // nothing is redirected here
  uint32_t code = 0;
  // An empty target is valid only for a delayed move. Paths are passed on without the mapping that
  // ScheduleReplacesOnRestart applies.
  if ((flags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0) {
    code = platform::ScheduleMoveAtRestart(source, target);
  } else if (target.empty()) {
    code = platform::winerror::ERROR_INVALID_PARAMETER;
  } else {
    code = platform::fileop::MoveFile(source, target, (flags & MOVEFILE_REPLACE_EXISTING) != 0);
  }
  if (error != nullptr) *error = code;
  return code == 0;
}

}  // namespace installer

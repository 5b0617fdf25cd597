// Replacement of files at the next restart: staging names, the scheduling
// call with its mapping of the system folder for 32-bit programs, and the
// switching of file-system redirection around existence tests.
//
// On this platform there is no 32-bit system folder (so no path is mapped)
// and redirection switching is reported available but changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace installer {

// The error the installer's steps raise with a text of their own.
class EInstallerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// MoveFileEx flags.
inline constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr uint32_t MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr uint32_t MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;

// Five digits of the extended-hex alphabet 0-9A-V cover 0 .. 33554431.
inline constexpr uint32_t kUniqueNameCount = 32u * 32u * 32u * 32u * 32u;
// "dm-" + the five digits of `number` (most significant first).
std::string UniqueNameOf(uint32_t number);

// The start number of MakeUniqueName; by default a random number. A test
// gives its own (an empty function restores the default).
void SetUniqueNameRandom(std::function<uint32_t()> random);

// `folder` + "dm-" + five digits + `suffix`, naming nothing that exists.
// The search starts after a random number and wraps around; when every
// other name is taken it raises EInstallerError
// "由于文件夹“<folder>”中文件过多，无法在其中创建文件".
std::string MakeUniqueName(const std::string& folder, std::string_view suffix, bool switchRedirection);

// Whether redirection can be switched (always here).
bool RedirectionSwitchAvailable();

// The path without its trailing slashes (never shorter than the root)
// exists as a file, folder or link.
bool FileOrFolderExists(bool switchRedirection, const std::filesystem::path& path);

// The mapping for 32-bit programs: a path that begins with `systemDir`
// (without case, ending at a path separator or at its end) gets that
// beginning replaced by `wow64Dir`, when `wow64Dir` is a non-empty path
// shorter than 261 characters; any other path stays as it is.
std::string MapToWow64(std::string_view path, std::string_view systemDir, std::string_view wow64Dir);

// Schedules the replacement of `target` by `source` at the next restart:
// both made absolute (a result longer than 4095 characters leaves the path
// as given) and mapped with MapToWow64 over the machine's folders. Raises
// EInstallerError "MoveFileEx 失败，错误码[<code>]：<message>" on failure.
void ScheduleReplaceOnRestart(const std::filesystem::path& source, const std::filesystem::path& target);

// Schedules every replacement (staged copy, target), in order, in one write
// of the pending operations: all of them wait for the restart, or (on the
// error above) none.
void ScheduleReplacesOnRestart(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& replacements);

// The system's move: with MOVEFILE_DELAY_UNTIL_REBOOT it is scheduled for
// the restart (an empty target deletes the source then), otherwise done now
// (replacing the target with MOVEFILE_REPLACE_EXISTING). `error` (when
// given) receives the Windows code.
bool MoveFileExRedirected(bool switchRedirection, const std::filesystem::path& source,
                          const std::filesystem::path& target, uint32_t flags, uint32_t* error = nullptr);

}  // namespace installer

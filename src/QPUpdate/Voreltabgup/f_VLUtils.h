// Settings folders, ini helpers, file and text helpers of the update service.
// None of them throws: missing files give empty or default values, failures
// false or -1 (IniWriteValueStr logs its error).
//
// The system drive, the drive of the system folder and the drive of the
// user's temporary folder are all one folder, platform::DriveRoot().
// Folders end with "/".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.h"

namespace voreltabgup {

// ---- Folders ------------------------------------------------------------------

std::string GetSystemDrive();           // the drive root, without trailing "/"
std::string GetSharedTempFolder();      // <drive>/Vorelta/mrtqvdtemp/ (program folder if it cannot be made)
std::string GetSharedTempSubFolder();   // <drive>/Vorelta/mrtqvdtemp/Temp/
std::string GetCommonFolder();          // <drive>/Vorelta/common/
std::string GetTempDriveTempFolder();   // <drive>/Vorelta/mrtqvdtemp/Temp/
std::string GetProgramFolder();         // the running program's folder

// ---- Ini helpers (each opens the file for the one call) -----------------------

// The value, or `def` when the key is missing; "" when the file is missing.
std::string ReadIniString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::string_view def);
// Writes only when the file exists; true when written.
bool WriteIniString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                    std::string_view value);
// The value, or `def` when the key or the file is missing.
std::string ReadIniValue(const std::filesystem::path& file, std::string_view section, std::string_view key,
                         std::string_view def);
// Creates the file's folder and writes; false (logged) on an error.
bool IniWriteValueStr(const std::filesystem::path& file, std::string_view section, std::string_view key,
                      std::string_view value);

// ---- Files, folders, texts ----------------------------------------------------------

// Deletes every file in `folder`; with `recursive` also empties and removes
// its sub-folders. Symbolic links are removed as links, never followed.
void DeleteFolderContents(const std::filesystem::path& folder, bool recursive);
// Copies `source` to `target`: a file already there is replaced whole and
// hands its permission bits on; a new one takes the source's.
bool CopyFileTo(const std::filesystem::path& source, const std::filesystem::path& target, bool failIfExists);
// The file attribute bits that packages and settings carry and this code
// acts on.
inline constexpr uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
// Read-only removes write permission; normal gives the owner write
// permission. True on success.
bool SetFileAttr(const std::filesystem::path& file, uint32_t attributes);
// Size in bytes; -1 when the file does not exist.
int64_t FileSizeOf(const std::filesystem::path& file);
// True while another open of the file denies access to it (a hold of the
// platform's file layer), so opening it for reading and writing would fail
// with a sharing violation.
bool IsFileInUse(const std::filesystem::path& file);
std::string NewGuidText();  // 32 upper-case hex digits
// A flag as the log writes it: "1" / "0", or "True" / "False".
std::string BoolText(bool value);
const char* TrueFalseText(bool value);
std::string IntListText(const std::vector<int>& items);
std::string WideListText(const std::vector<std::string>& items);
void SortIntegers(std::vector<int>& items, bool descending);
void SortDateTimes(std::vector<double>& items, bool descending);
std::string GetParam(std::string_view text, std::string_view key);
void SetParam(std::string& text, std::string_view key, std::string_view value);

// ---- Processes ----------------------------------------------------------------

std::string GetProcessPath(platform::ProcessId processId);

}  // namespace voreltabgup

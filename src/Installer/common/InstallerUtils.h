// The small pieces the installer's steps share: the "Version" file and the
// installer's own version texts, file versions, paths and ini values,
// folders, processes and file digests.
//
// File names that the installer's data give for programs and libraries
// ("QPService.exe", "VLService.dll") are this platform's module names
// (platform::PlatformModuleName): "QPService", "libVLService.so". Where the
// installer ends the processes of a file, "a program" is a name ending in
// ".exe" (any case) or a file without extension that starts with the ELF
// magic.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Process.h"

namespace installer {

// ---- The Version file and version texts ------------------------------------

inline constexpr const char* kVersionFileName = "Version";
inline constexpr const char* kVersionSection = "Tendrix";
inline constexpr const char* kDefaultInstallerPID = "07380100010000";

// "V" + major in two characters + "." + minor in one + "." + build in three
// (V1.2.3 -> V01.2.003; V1.2.3.4 -> V01.2.3.4); "" for a text of another
// form. The characters are not tested to be digits; "v" counts as "V".
std::string NormalizeVersion(std::string_view text);
// Normalised `offered` greater (ordinal) than normalised `installed`.
bool IsNewer(std::string_view installed, std::string_view offered);
// Normalised texts equal without regard to case.
bool IsSameVersion(std::string_view a, std::string_view b);
// `Ver` of section `Tendrix`; "" when the file or key is missing.
std::string ReadVersionVer(const std::filesystem::path& file);
// `PID` of section `Tendrix`, the installer's id by default.
std::string ReadVersionPID(const std::filesystem::path& file);
// "V%d.%d.%d.%d" of the file's version resource; "0.0.0.0" without one.
std::string GetFileVersionText(const std::filesystem::path& file);

// ---- Paths and ini values ----------------------------------------------------

// The update folder: <drive>/Vorelta/QPEnvUpdate/ (with a trailing slash).
std::string UpdateFolder();
// A file name as data give it, under its platform name, in `folder`.
std::filesystem::path PlatformFile(const std::filesystem::path& folder, std::string_view windowsName);
// Whether `path` names a program (see above).
bool IsProgramFile(const std::filesystem::path& path);

inline constexpr size_t kMaxPath = 260;
// `path` against `base` (an absolute `path` wins), "." and ".." resolved;
// "" when the result is longer than kMaxPath - 1 characters.
std::string CombinePath(std::string_view base, std::string_view path);
// A path that data give, in Windows form (`C:\x`, `sub\x`) or not,
// against `base`: a drive path maps onto the drive root, an absolute path
// stays, a relative one is resolved under `base` (CombinePath).
std::string DataPathAgainst(std::string_view base, std::string_view value);
// The value (or the default) and true when the file exists; the default
// and false otherwise.
std::pair<std::string, bool> ReadIniString(const std::filesystem::path& file, std::string_view section,
                                           std::string_view key, std::string_view defaultValue);
// Writes the value, creating the file when needed; false on an error.
bool WriteIniString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                    std::string_view value);

// ---- Folders -------------------------------------------------------------------
//
// None of these follows a symbolic link: deleting removes the link itself,
// copying skips it (with a debug-log line).

// Creates a folder and its missing parents; true when it exists afterwards.
bool ForceFolder(const std::filesystem::path& path);
// Deletes every file of the folder (made writable first) and, with
// subFolders, each sub-folder with its content; the folder itself stays.
void ClearFolder(const std::filesystem::path& path, bool subFolders);
// Deletes the folder with everything in it; every failure goes to the debug
// log ("删除文件 %s 失败." / "删除文件夹 %s 失败."). Nothing for a missing
// folder or an empty path. True when the folder is gone.
bool DeleteFolderTree(const std::filesystem::path& path);
// Copies every file of `source` over the same name in `destination`, then
// each sub-folder the same way; both paths are trimmed, both folders
// created. Nothing when either is empty; the destination is never copied
// into itself.
void CopyFolderTree(std::string_view source, std::string_view destination);
// The files matching `mask` (wildcards * and ?, without case), a folder's
// own files before those of its sub-folders, full paths; depth 1 is the
// folder alone, -1 unlimited.
std::vector<std::string> ListFiles(const std::filesystem::path& folder, std::string_view mask, int depth);
// Each folder (with a trailing slash) holding a file named `fileName`
// (without case); depth 2 searches the folder and its direct sub-folders.
std::vector<std::string> ListFoldersHolding(const std::filesystem::path& folder, std::string_view fileName, int depth);

// ---- Processes -------------------------------------------------------------------

// The first process whose program's full path equals `path` without regard
// to case (a process whose program cannot be read never matches).
std::optional<platform::ProcessId> FindProcessByPath(const std::filesystem::path& path);
// Ends the process and waits up to `milliseconds` for it; 0 when it ended
// (or was gone, or could not be reached), 1460 when it still runs.
uint32_t TerminateAndWait(platform::ProcessId pid, int milliseconds);
// Ends every process running the program `path` (a platform or a ".exe"
// name); does nothing for a file that is no program. False with the text
// when a process could not be ended; gives up after three rounds in which a
// process survived.
std::pair<bool, std::string> KillAllProcessByFileName(const std::filesystem::path& path);
// No privileges to enable here: true.
bool EnableDebugPrivilege();

// ---- Digests -----------------------------------------------------------------------

// MD5 of the file's content as 32 upper-case hex digits; "" when the file
// does not exist or cannot be read.
std::string FileMD5(const std::filesystem::path& file);

}  // namespace installer

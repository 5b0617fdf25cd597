// The native-method object's file and folder operations: path pieces,
// existence, size, version and time of files, text files in a choice of
// encodings, copying, renaming and deleting, and folder listings as JSON.
//
// Names are the page's names (UTF-8). Operations marked host-relative map
// them with HostPath, the others with LocalPath (NativeHost.h). Recursive
// operations never follow symbolic links: a link is deleted, copied and
// counted as itself, never descended into.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vlnative {

// ---- path pieces: "/" and "\" separate, a leading "X:" is a drive; the
// caller's separators are kept.
std::string ChangeFileExt(std::string_view name, std::string_view ext);
std::string ExtractFilePath(std::string_view name);   // with the trailing separator
std::string ExtractFileDir(std::string_view name);    // without it
std::string ExtractFileDrive(std::string_view name);  // "C:", "\\server\share" or empty
std::string ExtractFileName(std::string_view name);
std::string ExtractFileExt(std::string_view name);    // with its "."

// ---- files and folders
bool ForceDir(std::string_view name);                   // host-relative
bool FileExists(std::string_view name);                 // host-relative; a folder counts
bool DirExists(std::string_view name);                  // host-relative
int64_t GetFileSize(std::string_view name);             // host-relative; -1 when not found
// The text of a file: a UTF-16LE or UTF-8 byte-order mark decides, else
// UTF-8 (the flag makes no difference); bytes that do not decode give an
// empty text. A file that cannot be read throws std::runtime_error.
std::u16string GetFileStr(std::string_view name, bool utf8 = true);  // host-relative
// Writes the text in the named charset ("utf-8", "gb2312", "utf-16", ...)
// without a byte-order mark; false for an empty name or an unknown charset
// (no file is made then).
bool SaveStrToFile(std::string_view name, const std::u16string& text, std::string_view encoding = "utf-8");
bool CopyFile(std::string_view from, std::string_view to, bool failIfExists = true);
// Copies a folder tree; a target file that cannot be overwritten is moved
// into "__DeleteFiles" of the target folder (name + ".hhnnsszzz") and the
// copy is tried again. False for a missing source or a target inside the
// source.
bool CopyDir(std::string_view from, std::string_view to, bool ignoreIfExists = true);
bool DeleteFile(std::string_view name);                 // host-relative
bool RenameFile(std::string_view from, std::string_view to);
bool RemoveDir(std::string_view name);                  // host-relative
// Deletes the folder's files; with `recursive` also its sub-folders.
void EmptyDir(std::string_view name, bool recursive);   // host-relative
void EmptyDir(std::string_view name);                   // recursive, name unchanged
std::string GetFileVersion(std::string_view name);      // host-relative
double GetFileLastModified(std::string_view name);      // host-relative; UTC day count, 0 when unreadable
std::u16string GetFilesOfDir(std::string_view name);    // JSON array
std::u16string GetDirInfos(std::string_view name);      // JSON object, empty when no folder

// The folder operations on paths (for the archive and link units).
void EmptyDirPath(const std::filesystem::path& dir, bool recursive);

// Opens the existing `name` (relative to the open folder `folder`, or
// platform::kWorkingFolder) for reading, or for writing (neither made nor emptied), without
// ever blocking: anything but a regular file (a FIFO, a device, a socket, a
// folder) is refused with -1 and errno EINVAL. With `noFollow` a link in the
// name's place is refused too. The descriptor (close-on-exec, blocking
// again) belongs to the caller.
int OpenRegularFile(int folder, const char* name, bool write, bool noFollow);

}  // namespace vlnative

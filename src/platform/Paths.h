// Roots of the file system as the system sees them, and path helpers.
//
// The programs were written for a machine where settings lie on "the drive of
// the Windows directory" (`\Vorelta\Common\QPConfig.ini`), some look-ups use
// the fixed drive `C:` and others the system drive. Here one folder stands in
// for all three: $VORELTA_DRIVE, or /var/lib/vorelta when it is unset.
// Named kernel objects (mutexes, events, mappings, pipes) live in a per-user
// runtime folder: $VORELTA_RUNTIME_DIR, else $XDG_RUNTIME_DIR/vorelta, else
// /tmp/vorelta-<uid>, created with mode 0700.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The folder standing in for the Windows drive, the system drive and `C:`.
std::filesystem::path DriveRoot();

// The per-user folder of named kernel objects; made private
// (MakePrivateFolder) on first use.
std::filesystem::path RuntimeDir();

// Makes `folder` a folder of this user's only. Missing folders, parents
// included, are made with mode 0700 (whatever the umask); an existing
// folder of this user's is kept and set to 0700. A folder of another user,
// anything else that is not a folder, or a symbolic link another user owns
// is refused; a link of this user's own is followed, and what it leads to
// must be a folder of this user's. Only `folder` and the folders made are
// checked, not the existing ones above it. Throws std::system_error naming
// the folder refused or not made.
void MakePrivateFolder(const std::filesystem::path& folder);

// Turns a path written for Windows into a path of this machine:
//   `\Vorelta\Common\x.ini`, `C:\Vorelta\Common\x.ini` -> <drive>/Vorelta/Common/x.ini
//   `sub\file.txt` (relative)                          -> sub/file.txt
// Backslashes become slashes; a leading drive letter or root maps to DriveRoot().
std::filesystem::path FromWindowsPath(std::string_view path);

// Backslashes to slashes, nothing else.
std::string ToSlashes(std::string_view path);

// Returns `path` when it exists; otherwise looks each missing component up
// without regard to ASCII case and returns the first match. When nothing
// matches, `path` comes back unchanged (so a caller can still create it).
std::filesystem::path ResolveCaseInsensitive(const std::filesystem::path& path);

// The running program's file and folder (/proc/self/exe). A program whose
// file was replaced while it runs (an update renamed a new file over it) is
// still named by that name, which now holds the new program: what a restart
// starts and what lies beside it.
std::filesystem::path ProgramPath();
std::filesystem::path ProgramDir();

// The file and folder of the module (program or shared library) that holds
// `address`; pass the address of a function or object of that module.
std::filesystem::path ModulePath(const void* address);
std::filesystem::path ModuleDir(const void* address);

// A module file name as data files and callers give it, mapped to this
// platform's name: `X.dll` -> `libX.so`, `X.exe` -> `X`; any other name is
// returned as it is. Only the file name changes, a folder part is kept.
std::string PlatformModuleName(std::string_view windowsName);

}  // namespace platform

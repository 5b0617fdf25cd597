// Files read and written in place, at given offsets, by several processes at
// once: what a database file or a journal beside it needs beyond plain
// streams. A File is one open handle (closed by the destructor); reads and
// writes name their offset, so that one handle is shared by threads without
// a common file position.
//
// Besides the handle: the identity of an open file (size, modification time,
// inode), which tells a reader whether another process replaced or changed
// the file under it, and the steps of an atomic replace - rename over the
// target, then flush the folder entry so that the rename survives a crash.
// For whole-file updates see AtomicFile.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What an open accepts at its path.
enum class FileAccess {
  Any,  // whatever the path leads to, links followed
  // Only a regular file of this process's user, checked on the open
  // descriptor; the open never follows a link at the path's last part and
  // never blocks. Anything else there is refused with errno: ELOOP (a link),
  // EISDIR (a folder), ENXIO (a FIFO, device or socket), EPERM (a file of
  // another user). A mode asked for that cannot be set fails the open too.
  OwnFile,
  // As OwnFile, for appends in a folder only this user may change: anything
  // else under the name is first renamed aside (to "<name>.aside-<n>", the
  // first n free) and a new file is started in its place.
  OwnFileMovingOtherAside,
};

// A time as the file system keeps it: whole seconds since 1970-01-01 00:00
// UTC (negative before) and the nanoseconds past them (0..999999999). The
// two are kept apart: one count of nanoseconds would overflow for a time
// more than 292 years from 1970, which a file may well carry.
struct FileTime {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// What changes when another process writes or replaces a file.
struct FileStat {
  int64_t size = 0;
  FileTime mtime;      // last modification
  uint64_t inode = 0;  // the file itself, not its name: a replace changes it
};

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Read-only; false (errno set) when the file is missing or cannot be
  // opened, or `access` refuses what is there.
  bool OpenRead(const std::filesystem::path& path, FileAccess access = FileAccess::Any);
  // Read-write, created when missing (never truncated). A new file gets
  // 0644 less the umask; with `mode` it gets exactly `mode`, and an existing
  // file of the caller's is set to it too (whatever the umask).
  bool OpenWrite(const std::filesystem::path& path, std::optional<std::filesystem::perms> mode = std::nullopt,
                 FileAccess access = FileAccess::Any);
  // Read-write, created or emptied; `mode` and `access` as for OpenWrite.
  bool Create(const std::filesystem::path& path, std::optional<std::filesystem::perms> mode = std::nullopt,
              FileAccess access = FileAccess::Any);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // False when closed or on an error (`stat` is then unchanged).
  bool Stat(FileStat& stat) const;
  int64_t Size() const;    // -1 on error
  uint64_t Inode() const;  // 0 on error

  // Reads up to len bytes at offset; returns the count read (short at the
  // end of the file), -1 on an error.
  int64_t ReadAt(int64_t offset, void* data, int64_t len) const;
  bool ReadAllAt(int64_t offset, void* data, int64_t len) const { return ReadAt(offset, data, len) == len; }
  // Writes all bytes at offset or throws std::system_error.
  void WriteAt(int64_t offset, const void* data, int64_t len);
  // Sets the size (cuts or extends with zeros) or throws std::system_error.
  void Truncate(int64_t size);
  // Flushes the file's data to the disk or throws std::system_error.
  void Sync();

 private:
  friend bool AppendToFile(const std::filesystem::path&, std::string_view, std::string&,
                           std::optional<std::filesystem::perms>, FileAccess);
  int fd_ = -1;
};

// Appends `bytes` to `path` (created when missing; `mode` and `access` as
// for File::OpenWrite) in one append-mode write, so that lines of several
// processes appending to one file never overwrite each other. False with
// the system's reason in `error` when the file cannot be opened or written.
bool AppendToFile(const std::filesystem::path& path, std::string_view bytes, std::string& error,
                  std::optional<std::filesystem::perms> mode = std::nullopt, FileAccess access = FileAccess::Any);

// Atomically replaces `to` with `from` (same file system); throws
// std::system_error on failure.
void RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes the entries of the folder holding `file` to the disk, so that a
// rename or a new file there survives a crash. Best effort: errors are
// ignored (some file systems refuse to flush a folder).
void SyncFolderOf(const std::filesystem::path& file);
// Flushes the entries of `folder` itself to the disk: false (errno set)
// when it cannot be opened or flushed, for a writer whose new file is not
// written until its folder entry is.
bool SyncFolder(const std::filesystem::path& folder);
// Removes a file; true when it is gone afterwards (also when it was missing).
bool RemoveFile(const std::filesystem::path& file);
// Makes a new folder (0700) whose path is `pattern` with its last six
// characters, "XXXXXX", replaced so that the name was free; `pattern` then
// holds that path. False (errno set; EINVAL for a pattern without the six
// characters) when no folder was made.
bool MakeUniqueFolder(std::string& pattern);

// What a name leads to.
enum class PathType { Regular, Folder, Link, Other };

// The status of a file, folder or link as the file system keeps it.
struct PathStatus {
  PathType type = PathType::Other;
  int64_t size = 0;
  FileTime mtime;      // last modification
  unsigned mode = 0;   // permission bits with the set-id and sticky bits (07777)
  uint32_t owner = 0;  // user id
  uint32_t group = 0;  // group id
};

// The status of what `path` names; a link at the name is followed only with
// `followLink`. Nothing (errno set) when the name leads nowhere.
std::optional<PathStatus> StatPath(const std::filesystem::path& path, bool followLink);
// The status of `name` of the open folder `folder` (a descriptor; a link at
// the name is not followed), and of the open file `fd`: nothing (errno
// set) on failure.
std::optional<PathStatus> StatPathAt(int folder, const std::string& name);
std::optional<PathStatus> StatOpenFile(int fd);
// Whether the permission bits of `status` let this process's user write the
// file, by the one class (owner, group or others) the user falls in: an
// administrator's override does not count, as a read-only mark would not.
bool ModeLetsUserWrite(const PathStatus& status);
// True when `path` (a link followed) belongs to the administrator or to this
// process's user and neither its group nor others may write it: nobody else
// can have changed it. False when it cannot be found.
bool OnlyOwnerOrAdminMayChange(const std::filesystem::path& path);

enum class PathAccess { Write, Run };
// Whether this process may write, or run, what `path` names (links followed),
// as the system's permission check answers it for the real user.
bool UserMay(const std::filesystem::path& path, PathAccess access);

}  // namespace platform

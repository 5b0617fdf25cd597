/*
 * Opens, reads, writes and inspects files through POSIX descriptors. A File owns one descriptor in
 * fd_, with -1 for none, and gives it up on close, reopening, move or destruction. Its opening
 * methods and AppendToFile go through OpenChecked, which returns a descriptor or -1 with errno
 * set. WriteAt, Truncate, Sync and RenameFile throw std::system_error, while opening, reading and
 * status queries report failure in their return value. The path status functions differ in how
 * they reach the file and share one conversion.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>

#include "platform/UniqueFd.h"

namespace platform {

namespace {
// Reads errno, so it must be called straight after the failed call, before anything else can
// change it.
[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

FileTime TimeOf(const struct timespec& time) {
  return FileTime{static_cast<int64_t>(time.tv_sec), static_cast<int32_t>(time.tv_nsec)};
}
}  // namespace

File::~File() { Close(); }

// The source is set to -1 so that only one object closes the descriptor.
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the file and lose its descriptor.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

namespace {

// Opens `path` as `access` asks: -1 with errno set when it cannot be opened
// or is refused. With a mode, the file gets exactly that mode.
int OpenChecked(const std::filesystem::path& path, int flags, std::optional<std::filesystem::perms> mode,
                FileAccess access) {
  // Without a mode, 0644 applies only to a newly made file and is still reduced by the umask.
  const auto bits = mode ? static_cast<mode_t>(*mode & std::filesystem::perms::mask) : mode_t{0644};
  const bool own = access != FileAccess::Any;
  // A file is emptied only once it is known to be the user's own.
  const bool truncate = own && (flags & O_TRUNC) != 0;
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, and O_NONBLOCK keeps
  // it from waiting on a FIFO with no other end. O_TRUNC is held back for the ftruncate below.
  if (own) flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, bits));
  if (!fd) return -1;
  if (!own) {
    // The umask may have taken bits, or the file existed: set them exactly.
    // A file of another owner keeps its mode (fchmod fails, the open holds).
    if (mode) static_cast<void>(::fchmod(fd.get(), bits));
    return fd.release();
  }
  // What was opened, not what the name showed a moment before.
  struct stat st {};
  // The first test that fails decides the error. fchmod and ftruncate stand last, so they touch
  // only a regular file of the effective user. With umask 077 and mode 0644, a new file starts as
  // 0600 and is set to 0644 here.
  int refusal = 0;
  if (::fstat(fd.get(), &st) != 0)
    refusal = errno;
  else if (S_ISDIR(st.st_mode))
    refusal = EISDIR;
  else if (!S_ISREG(st.st_mode))
    refusal = ENXIO;
  else if (st.st_uid != ::geteuid())
    refusal = EPERM;
  else if (mode && (st.st_mode & 07777) != bits && ::fchmod(fd.get(), bits) != 0)
    refusal = errno;
  else if (truncate && ::ftruncate(fd.get(), 0) != 0)
    refusal = errno;
  if (refusal != 0) {
    // Closing can change errno, so the reason is stored only afterwards.
    fd.reset();
    errno = refusal;
    return -1;
  }
  return fd.release();
}

// Something other than a regular file of this user is at `path` (a link,
// a folder, a FIFO, another user's file).
bool OtherThanOwnFileAt(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at a link itself rather than its target. A path that cannot be examined counts as
  // false.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || st.st_uid != ::geteuid();
}

// Renames what is at `path` to "<path>.aside-<n>", the first n free.
bool MoveAside(const std::filesystem::path& path) {
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = path.string() + ".aside-" + std::to_string(n);
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0) continue;
    // ENOENT means the name is free; any other error ends the search with errno kept for the
    // caller. If ".aside-1" exists, the file becomes ".aside-2".
    if (errno != ENOENT) return false;
    return ::rename(path.c_str(), aside.c_str()) == 0;
  }
  // All 999 names are taken, and the last lstat succeeded, so errno has to be set for the caller's
  // message.
  errno = EEXIST;
  return false;
}

}  // namespace

bool File::OpenRead(const std::filesystem::path& path, FileAccess access) {
  // The old file is closed first, so a failed open leaves the object without a file.
  Close();
  fd_ = OpenChecked(path, O_RDONLY, std::nullopt, access);
  return fd_ >= 0;
}

bool File::OpenWrite(const std::filesystem::path& path, std::optional<std::filesystem::perms> mode,
                     FileAccess access) {
  Close();
  // Without O_TRUNC the existing content stays, which sets this apart from Create.
  fd_ = OpenChecked(path, O_RDWR | O_CREAT, mode, access);
  return fd_ >= 0;
}

bool File::Create(const std::filesystem::path& path, std::optional<std::filesystem::perms> mode,
                  FileAccess access) {
  Close();
  fd_ = OpenChecked(path, O_RDWR | O_CREAT | O_TRUNC, mode, access);
  return fd_ >= 0;
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool File::Stat(FileStat& stat) const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  stat.size = st.st_size;
  stat.mtime = TimeOf(st.st_mtim);
  stat.inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

int64_t File::Size() const {
  FileStat st;
  return Stat(st) ? st.size : -1;
}

// 0 stands for no open file or a failed fstat.
uint64_t File::Inode() const {
  FileStat st;
  return Stat(st) ? st.inode : 0;
}

// Returns fewer than len bytes only at the end of the file: 8 bytes asked at offset 6 of a 10-byte
// file give 4. An error gives -1 even when some bytes were already read. pread leaves the
// descriptor's position alone.
int64_t File::ReadAt(int64_t offset, void* data, int64_t len) const {
  if (fd_ < 0 || offset < 0 || len < 0) return -1;
  auto* p = static_cast<char*>(data);
  int64_t done = 0;
  while (done < len) {
    const ssize_t r = ::pread(fd_, p + done, static_cast<size_t>(len - done), offset + done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

// Repeats because pwrite may take only part of the data. When it throws, earlier parts may already
// be in the file.
void File::WriteAt(int64_t offset, const void* data, int64_t len) {
  const auto* p = static_cast<const char*>(data);
  int64_t done = 0;
  while (done < len) {
    const ssize_t r = ::pwrite(fd_, p + done, static_cast<size_t>(len - done), offset + done);
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("pwrite");
    }
    done += r;
  }
}

bool AppendToFile(const std::filesystem::path& path, std::string_view bytes, std::string& error,
                  std::optional<std::filesystem::perms> mode, FileAccess access) {
  File file;
  file.fd_ = OpenChecked(path, O_WRONLY | O_CREAT | O_APPEND, mode, access);
  // errno is still the one OpenChecked left, and it is tested before OtherThanOwnFileAt, whose
  // lstat may change it. ENOENT means there is nothing to move.
  if (file.fd_ < 0 && access == FileAccess::OwnFileMovingOtherAside && errno != ENOENT && OtherThanOwnFileAt(path)) {
    if (!MoveAside(path)) {
      error = "move aside: " + std::generic_category().message(errno);
      return false;
    }
    // Only this user changes the folder: the name is free until made here.
    file.fd_ = OpenChecked(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, mode, access);
  }
  if (file.fd_ < 0) {
    error = "open: " + std::generic_category().message(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // O_APPEND puts each write at the current end of the file. After a short write the rest
    // follows in another call, and a failure leaves the bytes written so far.
    const ssize_t r = ::write(file.fd_, bytes.data() + done, bytes.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      error = "write: " + std::generic_category().message(errno);
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

void File::Truncate(int64_t size) {
  // Shrinking drops the tail; growing fills the new part with zero bytes.
  if (::ftruncate(fd_, size) != 0) ThrowErrno("ftruncate");
}

void File::Sync() {
  if (::fsync(fd_) != 0) ThrowErrno("fsync");
}

void RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // An existing target is replaced in one step. Both paths must lie on the same file system,
  // otherwise this throws.
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowErrno("rename");
}

void SyncFolderOf(const std::filesystem::path& file) {
  auto dir = file.parent_path();
  // A bare name such as "a.txt" has an empty parent path, which stands for the current folder.
  if (dir.empty()) dir = ".";
  SyncFolder(dir);
}

// The pattern must end in "XXXXXX"; mkdtemp writes the chosen name over it, so the caller finds
// the folder's path in the same string.
bool MakeUniqueFolder(std::string& pattern) { return ::mkdtemp(pattern.data()) != nullptr; }

// Syncing the folder makes the entries themselves durable, such as a new or renamed file; syncing
// a file does not ensure that.
bool SyncFolder(const std::filesystem::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.ok() && ::fsync(fd.get()) == 0;
}

bool RemoveFile(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  // The result depends on what is there afterwards, so a file that was already missing counts as
  // removed.
  return !std::filesystem::exists(file, ec);
}

}  // namespace platform

namespace platform {

namespace {

// A FIFO, socket or device leaves the type at its default. Link can come only from the queries
// that do not follow links.
PathStatus StatusFromStat(const struct stat& st) {
  PathStatus status;
  if (S_ISREG(st.st_mode)) {
    status.type = PathType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    status.type = PathType::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    status.type = PathType::Link;
  }
  status.size = static_cast<int64_t>(st.st_size);
  status.mtime = TimeOf(st.st_mtim);
  // 07777 keeps the set-id and sticky bits along with the permissions and drops the file type.
  status.mode = static_cast<unsigned>(st.st_mode & 07777);
  status.owner = st.st_uid;
  status.group = st.st_gid;
  return status;
}

}  // namespace

std::optional<PathStatus> StatPath(const std::filesystem::path& path, bool followLink) {
  struct stat st {};
  // For a link without a target, following gives nullopt, while not following gives the status of
  // the link.
  if ((followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return StatusFromStat(st);
}

std::optional<PathStatus> StatPathAt(int folder, const std::string& name) {
  struct stat st {};
  // A relative name is looked up in the open folder, so renaming that folder meanwhile does not
  // matter.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return StatusFromStat(st);
}

std::optional<PathStatus> StatOpenFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return StatusFromStat(st);
}

bool ModeLetsUserWrite(const PathStatus& status) {
  // The first class that matches decides alone: the owner of a file with mode 0060 gets false,
  // even when the group matches.
  if (status.owner == ::geteuid()) return (status.mode & S_IWUSR) != 0;
  if (status.group == ::getegid()) return (status.mode & S_IWGRP) != 0;
  return (status.mode & S_IWOTH) != 0;
}

bool OnlyOwnerOrAdminMayChange(const std::filesystem::path& path) {
  const auto status = StatPath(path, true);
  // Mode 0775 fails on its group write bit, while 0755 passes if root or the effective user owns
  // the target. A missing path gives false.
  if (!status || (status->mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return status->owner == 0 || status->owner == ::geteuid();
}

bool UserMay(const std::filesystem::path& path, PathAccess access) {
  // access() judges by the real user and group, whereas the checks above use the effective ones.
  return ::access(path.c_str(), access == PathAccess::Write ? W_OK : X_OK) == 0;
}

}  // namespace platform

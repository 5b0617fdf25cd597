#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileOps.h"
#include "platform/UniqueFd.h"
#include "platform/WinError.h"

namespace platform {

namespace fs = std::filesystem;

constexpr const char* kCopyTemporaryMark = ".copy-";
// The attribute only a writer of a temporary sets on it, from before the
// temporary has its name until it takes the name of the file: a file merely
// named like a temporary (a user's ".notes.copy-2024v1") lacks it.
constexpr const char* kTemporaryAttribute = "user.vorelta.copy-temporary";
using namespace winerror;

namespace {

// The lock bytes, one per denial bit, far beyond the data of any file.
constexpr off_t kHoldBase = static_cast<off_t>(0x7FFFFFFF00000000LL);

off_t HoldByte(unsigned bit) { return kHoldBase + static_cast<off_t>(bit); }

constexpr unsigned kBits[] = {kDenyRead, kDenyWrite, kDenyDelete};

int OpenForQuery(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

// Denials other open files hold on the file open as `fd`.
unsigned DenialsOn(int fd) {
  // One query over all the lock bytes answers the common case (no holder).
  struct flock any {};
  any.l_type = F_WRLCK;
  any.l_whence = SEEK_SET;
  any.l_start = HoldByte(kDenyRead);
  any.l_len = HoldByte(kDenyDelete) - HoldByte(kDenyRead) + 1;
  if (::fcntl(fd, F_OFD_GETLK, &any) == 0 && any.l_type == F_UNLCK) return kDenyNone;
  unsigned denied = kDenyNone;
  for (unsigned bit : kBits) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = HoldByte(bit);
    probe.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) denied |= bit;
  }
  return denied;
}

uint32_t LastError() { return FromErrno(errno); }

bool Exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

FileHold::FileHold(FileHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileHold& FileHold::operator=(FileHold&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHold::~FileHold() { Release(); }

void FileHold::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileHold FileHold::Hold(const fs::path& path, unsigned deny, uint32_t& error) {
  FileHold hold;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) {
    error = LastError();
    return hold;
  }
  if (DenialsOn(fd.get()) != kDenyNone) {
    error = ERROR_SHARING_VIOLATION;
    return hold;
  }
  for (unsigned bit : kBits) {
    if ((deny & bit) == 0) continue;
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = HoldByte(bit);
    lock.l_len = 1;
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
      error = errno == EAGAIN || errno == EACCES ? ERROR_SHARING_VIOLATION : LastError();
      return hold;
    }
  }
  error = ERROR_SUCCESS;
  hold.fd_ = fd.release();
  return hold;
}

unsigned FileHeldDenials(const fs::path& path) {
  UniqueFd fd(OpenForQuery(path));
  if (!fd.ok()) return kDenyNone;
  return DenialsOn(fd.get());
}

bool IsFileHeld(const fs::path& path) { return FileHeldDenials(path) != kDenyNone; }

namespace fileop {

namespace {

bool NamedLikeCopyTemporary(const std::string& name) {
  const size_t mark = name.rfind(kCopyTemporaryMark);
  return name.size() > 1 && name[0] == '.' && mark != std::string::npos && mark > 1 &&
         name.size() - mark - std::strlen(kCopyTemporaryMark) == 6;
}

// Whether an answer of a query for the writer's attribute (`size`, and
// errno when negative) tells a temporary: the attribute is there, or the
// file system keeps no such attributes at all (then the name alone tells,
// as nothing else can).
bool AnswersMarked(ssize_t size) { return size >= 0 || errno == ENOTSUP; }

bool SetMark(int fd) { return ::fsetxattr(fd, kTemporaryAttribute, "1", 1, 0) == 0 || errno == ENOTSUP; }

// Sets the writer's attribute on the open temporary `fd`. True also where
// the file system keeps no such attributes.
bool MarkTemporary(int fd) {
  if (SetMark(fd)) return true;
  if (errno != EACCES) return false;
  // Setting it counts as writing the file: a temporary made without its
  // owner's write bit (the copy of a read-only file) has it for a moment.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || ::fchmod(fd, (st.st_mode & 07777) | S_IWUSR) != 0) return false;
  const bool marked = SetMark(fd);
  const int markError = errno;
  if (::fchmod(fd, st.st_mode & 07777) != 0) return false;
  errno = markError;
  return marked;
}

}  // namespace

bool IsCopyTemporary(const fs::path& path) {
  return NamedLikeCopyTemporary(path.filename().string()) &&
         AnswersMarked(::lgetxattr(path.c_str(), kTemporaryAttribute, nullptr, 0));
}

namespace {

enum class CopiedMode { kOfReplacedFile, kOfSource, kGiven };

uint32_t Copy(const fs::path& from, const fs::path& to, bool failIfExists, bool sync, CopiedMode copiedMode,
              unsigned givenMode = 0) {
  if (from.empty() || to.empty()) return ERROR_INVALID_PARAMETER;
  // Opened without blocking, so a FIFO without a writer cannot hold the
  // caller; only a regular file is copied (a FIFO would copy as an empty
  // file, a device like /dev/zero without end).
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.ok()) return LastError();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return LastError();
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if ((DenialsOn(in.get()) & kDenyRead) != 0) return ERROR_SHARING_VIOLATION;
  struct stat target {};
  if (::stat(to.c_str(), &target) == 0) {
    if (failIfExists) return ERROR_FILE_EXISTS;
    if (S_ISDIR(target.st_mode)) return ERROR_ACCESS_DENIED;
    if (target.st_dev == st.st_dev && target.st_ino == st.st_ino) return ERROR_SHARING_VIOLATION;
    // The rename below replaces the file: a holder denying delete refuses it too.
    if ((FileHeldDenials(to) & (kDenyWrite | kDenyDelete)) != 0) return ERROR_SHARING_VIOLATION;
  }
  const fs::path folderPath = to.has_parent_path() ? to.parent_path() : fs::path(".");
  const UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return LastError();
  uint32_t error = ERROR_SUCCESS;
  // A copy that fails removes its temporary as `out` goes away.
  FileReplacement out = FileReplacement::Begin(folder.get(), to.filename().string(), 0600, error);
  if (!out.ok()) return error;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return LastError();
      }
      done += w;
    }
  }
  if (::fchmod(out.fd(), st.st_mode & 07777) != 0) return LastError();
  if (copiedMode == CopiedMode::kOfReplacedFile) {
    if (const uint32_t taken = out.TakeModeOfReplacedFile(); taken != ERROR_SUCCESS) return taken;
  } else if (copiedMode == CopiedMode::kGiven && ::fchmod(out.fd(), static_cast<mode_t>(givenMode & 0777)) != 0) {
    return LastError();
  }
  if (sync && ::fsync(out.fd()) != 0) return LastError();
  // Without replacing, a target another writer created meanwhile stays.
  return out.Commit(!failIfExists);
}

}  // namespace

uint32_t CopyFile(const fs::path& from, const fs::path& to, bool failIfExists, bool sync) {
  return Copy(from, to, failIfExists, sync, CopiedMode::kOfReplacedFile);
}

uint32_t CopyFileKeepingMode(const fs::path& from, const fs::path& to, bool failIfExists, bool sync) {
  return Copy(from, to, failIfExists, sync, CopiedMode::kOfSource);
}

uint32_t CopyFileWithMode(const fs::path& from, const fs::path& to, std::optional<unsigned> mode, bool failIfExists,
                          bool sync) {
  if (!mode) return CopyFile(from, to, failIfExists, sync);
  return Copy(from, to, failIfExists, sync, CopiedMode::kGiven, *mode);
}

int RemoveCopyLeftovers(int folder) {
  std::vector<std::string> names;
  {
    // A descriptor of its own, so the caller's keeps its position.
    DIR* dir = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir == nullptr) return 0;
    while (const struct dirent* entry = ::readdir(dir)) {
      if (NamedLikeCopyTemporary(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  int removed = 0;
  for (const std::string& name : names) {
    const UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!fd.ok() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    // A file of that name no writer of a temporary made.
    if (!AnswersMarked(::fgetxattr(fd.get(), kTemporaryAttribute, nullptr, 0))) continue;
    // Its writer still holds it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file locked (a writer that finished renamed it away, and a
    // new temporary may have its name by now).
    struct stat named {};
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
      continue;
    }
    if (::unlinkat(folder, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

namespace {

// Gives the open file `fd` the permission bits of `replaced` when that is a
// regular file (as fstatat found it in `folder`).
uint32_t TakeModeOf(int folder, const char* replaced, int fd) {
  struct stat st {};
  if (::fstatat(folder, replaced, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? ERROR_SUCCESS : LastError();
  }
  if (!S_ISREG(st.st_mode)) return ERROR_SUCCESS;
  return ::fchmod(fd, st.st_mode & 0777) == 0 ? ERROR_SUCCESS : LastError();
}

}  // namespace

std::optional<unsigned> ModeOfReplacedFile(const fs::path& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 0777);
}

uint32_t SetPermissionBits(const fs::path& path, unsigned mode) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  // Without following a link (also a file nobody may read gets its bits):
  // a link's own mode cannot change, which the C library answers with
  // EOPNOTSUPP.
  if (::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode & 0777), AT_SYMLINK_NOFOLLOW) == 0) {
    return ERROR_SUCCESS;
  }
  return errno == EOPNOTSUPP ? ERROR_SUCCESS : LastError();
}

uint32_t TakeModeOfReplacedFile(const fs::path& replaced, const fs::path& replacement) {
  const UniqueFd fd(::open(replacement.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return LastError();
  return TakeModeOf(AT_FDCWD, replaced.c_str(), fd.get());
}

bool LetOwnerRunProgramFile(const fs::path& path) {
  // The descriptor checked is the one changed: no other file can take the
  // name in between.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & S_IXUSR) != 0) return false;
  char head[4] = {};
  const ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  const bool elf = n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0;
  const bool script = n >= 2 && head[0] == '#' && head[1] == '!';
  if (!elf && !script) return false;
  return ::fchmod(fd.get(), (st.st_mode & 07777) | S_IXUSR) == 0;
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    Discard();
    folder_ = std::exchange(other.folder_, -1);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    temp_ = std::move(other.temp_);
  }
  return *this;
}

FileReplacement::~FileReplacement() { Discard(); }

void FileReplacement::Discard() {
  if (fd_ < 0) return;
  // Removed while still locked: no cleaner takes it for a leftover first.
  ::unlinkat(folder_, temp_.c_str(), 0);
  ::close(std::exchange(fd_, -1));
}

namespace {

// Locks the open temporary for its writer: the lock lasts as long as a
// descriptor of this open file does.
bool LockTemporary(int fd, bool wait) {
  int rc;
  do rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Whether `name` of `folder` is the open file `fd`.
bool NamesFile(int folder, const std::string& name, int fd) {
  struct stat named {};
  struct stat opened {};
  return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

}  // namespace

FileReplacement FileReplacement::Begin(int folder, const std::string& name, unsigned mode, uint32_t& error) {
  FileReplacement r;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    error = ERROR_INVALID_NAME;
    return r;
  }
  const mode_t bits = static_cast<mode_t>(mode & 07777);
  // A name near the longest a folder takes leaves room for the mark.
  const std::string stem = name.substr(0, 200);
  // An unnamed file is locked before it gets its name, so no cleaner ever
  // sees it unlocked. Where the file system makes no unnamed files (or
  // /proc is missing to name one), the file is made under its name and
  // locked right after; a cleaner that came in between has removed it, and
  // another name is tried.
  UniqueFd unnamed(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, bits));
  if (unnamed.ok() && !LockTemporary(unnamed.get(), false)) unnamed.reset();
  // Marked before it has a name, so no cleaner ever sees it unmarked.
  if (unnamed.ok() && !MarkTemporary(unnamed.get())) {
    error = LastError();
    return r;
  }
  // mkostemp's six characters, drawn here because the temporary is made
  // relative to the open folder (and so never through a link to another).
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t seed = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt % 10 == 0 && ::getentropy(&seed, sizeof seed) != 0) {
      error = LastError();
      return r;
    }
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
      suffix += kLetters[seed % (sizeof kLetters - 1)];
      seed /= sizeof kLetters - 1;
    }
    std::string temp = "." + stem + kCopyTemporaryMark + suffix;
    UniqueFd fd;
    if (unnamed.ok()) {
      const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
      if (::linkat(AT_FDCWD, self.c_str(), folder, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        fd = std::move(unnamed);
      } else if (errno == EEXIST) {
        continue;
      } else {
        unnamed.reset();  // made under its name from here on
      }
    }
    if (!fd.ok()) {
      fd.reset(::openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits));
      if (!fd.ok()) {
        if (errno == EEXIST) continue;
        break;
      }
      if (!LockTemporary(fd.get(), true)) {
        error = LastError();
        ::unlinkat(folder, temp.c_str(), 0);
        return r;
      }
      if (!NamesFile(folder, temp, fd.get())) continue;  // removed by a cleaner before the lock
      // Until it is marked (a kill right here) it is left as any file is.
      if (!MarkTemporary(fd.get())) {
        error = LastError();
        ::unlinkat(folder, temp.c_str(), 0);
        return r;
      }
    }
    r.folder_ = folder;
    r.fd_ = fd.release();
    r.name_ = name;
    r.temp_ = std::move(temp);
    error = ERROR_SUCCESS;
    return r;
  }
  error = LastError();
  return r;
}

uint32_t FileReplacement::TakeModeOfReplacedFile() {
  if (fd_ < 0) return ERROR_INVALID_PARAMETER;
  return TakeModeOf(folder_, name_.c_str(), fd_);
}

uint32_t FileReplacement::Commit(bool replace) {
  if (fd_ < 0) return ERROR_INVALID_PARAMETER;
  // The lock lasts in a second descriptor until the temporary is renamed
  // or removed.
  const UniqueFd lock(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (!lock.ok()) {
    const uint32_t error = LastError();
    Discard();
    return error;
  }
  const auto fail = [this](uint32_t error) {
    ::unlinkat(folder_, temp_.c_str(), 0);
    return error;
  };
  // A failed close may have lost written bytes: the name is not given up
  // for them.
  if (::close(std::exchange(fd_, -1)) != 0) return fail(LastError());
  if (replace) {
    if (::renameat(folder_, temp_.c_str(), folder_, name_.c_str()) != 0) return fail(LastError());
  } else if (::renameat2(folder_, temp_.c_str(), folder_, name_.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(errno == EEXIST ? ERROR_FILE_EXISTS : LastError());
  }
  // No temporary any more: the file at the name keeps no mark (where one
  // stays, a file not named like a temporary is none all the same).
  ::fremovexattr(lock.get(), kTemporaryAttribute);
  return ERROR_SUCCESS;
}

namespace {

// Writes all of `bytes` at `offset` of the open file `fd`.
uint32_t WriteAllAt(int fd, std::string_view bytes, off_t offset) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return LastError();
    if (w == 0) return ERROR_WRITE_FAULT;
    done += static_cast<size_t>(w);
  }
  return ERROR_SUCCESS;
}

// Gives the regular file `path` the bytes `bytes` by writing into it, for
// a file whose folder refuses a replacement (`refused`, the answer when the
// file cannot be opened for writing). Not whole-or-nothing: the room is
// taken first, so a full disk mostly refuses before the old bytes change.
uint32_t WriteFileInPlace(const fs::path& path, std::string_view bytes, uint32_t refused) {
  // Never blocks on a FIFO; a file under a lease is waited for, as any
  // open waits.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok() && errno == EWOULDBLOCK) fd.reset(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refused;
  if (!bytes.empty() &&
      ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return LastError();
  }
  if (const uint32_t written = WriteAllAt(fd.get(), bytes, 0); written != ERROR_SUCCESS) return written;
  return ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) == 0 ? ERROR_SUCCESS : LastError();
}

}  // namespace

uint32_t ReplaceFileBytes(const fs::path& path, std::string_view bytes, unsigned mode) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  const fs::path folderPath = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return LastError();
  uint32_t error = ERROR_SUCCESS;
  FileReplacement out = FileReplacement::Begin(folder.get(), path.filename().string(), mode, error);
  // A folder that refuses a new entry (not this user's, read-only to them)
  // may still hold a file this user may write.
  if (!out.ok()) return error == ERROR_ACCESS_DENIED ? WriteFileInPlace(path, bytes, error) : error;
  error = out.TakeModeOfReplacedFile();
  if (error != ERROR_SUCCESS) return error;
  // A write that fails (a full disk) leaves the old bytes: the temporary goes.
  error = WriteAllAt(out.fd(), bytes, 0);
  if (error != ERROR_SUCCESS) return error;
  error = out.Commit();
  // A sticky folder refuses to let the file of another user be replaced,
  // which that user may still let this one write.
  return error == ERROR_ACCESS_DENIED ? WriteFileInPlace(path, bytes, error) : error;
}

namespace {

uint32_t Link(const fs::path& from, const fs::path& to, bool onlySole) {
  if (from.empty() || to.empty()) return ERROR_INVALID_PARAMETER;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return LastError();
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (onlySole && st.st_nlink != 1) return ERROR_INVALID_FUNCTION;
  // The new name would share the holds of the file (a held name could not
  // be deleted again): a held file gets no second name.
  if (FileHeldDenials(from) != kDenyNone) return ERROR_SHARING_VIOLATION;
  if (::link(from.c_str(), to.c_str()) != 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : LastError();
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t LinkFile(const fs::path& from, const fs::path& to) { return Link(from, to, false); }

uint32_t LinkSoleFile(const fs::path& from, const fs::path& to) { return Link(from, to, true); }

uint32_t SyncFileSystem(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return LastError();
  return ::syncfs(fd.get()) == 0 ? ERROR_SUCCESS : LastError();
}

uint32_t CreateNewFile(const fs::path& path) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.ok()) return ERROR_SUCCESS;
  return errno == EEXIST ? ERROR_ALREADY_EXISTS : LastError();
}

uint32_t DeleteFile(const fs::path& path) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return LastError();
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISLNK(st.st_mode) && (FileHeldDenials(path) & kDenyDelete) != 0) return ERROR_SHARING_VIOLATION;
  return ::unlink(path.c_str()) == 0 ? ERROR_SUCCESS : LastError();
}

uint32_t MoveFile(const fs::path& from, const fs::path& to, bool replaceExisting) {
  if (from.empty() || to.empty()) return ERROR_INVALID_PARAMETER;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return LastError();
  if (S_ISREG(st.st_mode) && (FileHeldDenials(from) & kDenyDelete) != 0) return ERROR_SHARING_VIOLATION;
  if (Exists(to)) {
    if (!replaceExisting) return ERROR_ALREADY_EXISTS;
    if ((FileHeldDenials(to) & kDenyDelete) != 0) return ERROR_SHARING_VIOLATION;
  }
  if (replaceExisting) {
    if (::rename(from.c_str(), to.c_str()) == 0) return ERROR_SUCCESS;
  } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return ERROR_SUCCESS;
  }
  if (errno != EXDEV) return errno == EEXIST ? ERROR_ALREADY_EXISTS : LastError();
  if (!S_ISREG(st.st_mode)) return ERROR_NOT_SAME_DEVICE;
  // A file that moves keeps its own mode, also over an existing file.
  const uint32_t copied = CopyFileKeepingMode(from, to, !replaceExisting);
  if (copied != ERROR_SUCCESS) return copied;
  return ::unlink(from.c_str()) == 0 ? ERROR_SUCCESS : LastError();
}

uint32_t MakeWritable(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return LastError();
  if (S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) != 0) return ERROR_SUCCESS;
  return ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0 ? ERROR_SUCCESS : LastError();
}

}  // namespace fileop

}  // namespace platform

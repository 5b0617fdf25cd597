#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/FileOps.h"
#include "platform/UniqueFd.h"
#include "platform/WinError.h"

namespace platform {

namespace fs = std::filesystem;

constexpr const char* kCopyTemporaryMark = ".copy-";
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

bool IsCopyTemporary(const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t mark = name.rfind(kCopyTemporaryMark);
  return name.size() > 1 && name[0] == '.' && mark != std::string::npos && mark > 1 &&
         name.size() - mark - std::strlen(kCopyTemporaryMark) == 6;
}

uint32_t CopyFile(const fs::path& from, const fs::path& to, bool failIfExists, bool sync) {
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
  const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
  std::string temp = (folder / ("." + to.filename().string() + kCopyTemporaryMark + "XXXXXX")).string();
  UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out.ok()) return LastError();
  auto fail = [&](uint32_t code) {
    ::unlink(temp.c_str());
    return code;
  };
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(LastError());
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(LastError());
      }
      done += w;
    }
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0 || (sync && ::fsync(out.get()) != 0)) return fail(LastError());
  out.reset();
  if (!failIfExists) {
    if (::rename(temp.c_str(), to.c_str()) != 0) return fail(LastError());
  } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // EEXIST: another writer created the target meanwhile, and it stays.
    return fail(errno == EEXIST ? ERROR_FILE_EXISTS : LastError());
  }
  return ERROR_SUCCESS;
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
  ::close(std::exchange(fd_, -1));
  ::unlinkat(folder_, temp_.c_str(), 0);
}

FileReplacement FileReplacement::Begin(int folder, const std::string& name, unsigned mode, uint32_t& error) {
  FileReplacement r;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    error = ERROR_INVALID_NAME;
    return r;
  }
  // A name near the longest a folder takes leaves room for the mark.
  const std::string stem = name.substr(0, 200);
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
    const int fd = ::openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode & 07777));
    if (fd >= 0) {
      r.folder_ = folder;
      r.fd_ = fd;
      r.name_ = name;
      r.temp_ = std::move(temp);
      error = ERROR_SUCCESS;
      return r;
    }
    if (errno != EEXIST) break;
  }
  error = LastError();
  return r;
}

uint32_t FileReplacement::Commit() {
  if (fd_ < 0) return ERROR_INVALID_PARAMETER;
  // A failed close may have lost written bytes: the name is not given up
  // for them.
  if (::close(std::exchange(fd_, -1)) != 0) {
    const uint32_t error = LastError();
    ::unlinkat(folder_, temp_.c_str(), 0);
    return error;
  }
  if (::renameat(folder_, temp_.c_str(), folder_, name_.c_str()) != 0) {
    const uint32_t error = LastError();
    ::unlinkat(folder_, temp_.c_str(), 0);
    return error;
  }
  return ERROR_SUCCESS;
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
  const uint32_t copied = CopyFile(from, to, !replaceExisting);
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

/*
 * Gives the database engine positioned reads and writes on a POSIX descriptor, plus truncation,
 * flushes, renames and removal. A TDbFile holds at most one descriptor: each open call closes the
 * previous one first, and -1 in fd_ marks the closed state, for which the query methods return
 * their error value. Failure is reported in two ways: opening, reading and querying answer with a
 * return value, while writing, truncating, syncing and renaming throw std::system_error.
 */
#include "base/BigTableLib/DbFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace bigtable {

namespace {
// Takes the reason from errno, so no other library call may come between the failed call and this
// one.
[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

TDbFile::~TDbFile() { Close(); }

TDbFile::TDbFile(TDbFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TDbFile& TDbFile::operator=(TDbFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far must be closed before it is overwritten, or it would leak.
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool TDbFile::OpenRead(const std::filesystem::path& path) {
  Close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

bool TDbFile::OpenWrite(const std::filesystem::path& path) {
  Close();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

bool TDbFile::Create(const std::filesystem::path& path) {
  Close();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

void TDbFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int64_t TDbFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

uint64_t TDbFile::Inode() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

bool TDbFile::Stamp(int64_t& size, int64_t& mtimeNs) const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  size = st.st_size;
  mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

int64_t TDbFile::ReadAt(int64_t offset, void* data, int64_t len) const {
  if (fd_ < 0 || offset < 0 || len < 0) return -1;
  auto* p = static_cast<char*>(data);
  int64_t done = 0;
  // pread may deliver fewer bytes than asked, so the loop goes on at offset + done. An interrupted
  // call is repeated, and 0 means the end of the file.
  while (done < len) {
    ssize_t r = ::pread(fd_, p + done, static_cast<size_t>(len - done), offset + done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

void TDbFile::WriteAt(int64_t offset, const void* data, int64_t len) {
  const auto* p = static_cast<const char*>(data);
  int64_t done = 0;
  while (done < len) {
    ssize_t r = ::pwrite(fd_, p + done, static_cast<size_t>(len - done), offset + done);
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("pwrite");
    }
    done += r;
  }
}

void TDbFile::Truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) ThrowErrno("ftruncate");
}

void TDbFile::Sync() {
  if (::fsync(fd_) != 0) ThrowErrno("fsync");
}

void DbRename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowErrno("rename");
}

void DbSyncDirOf(const std::filesystem::path& file) {
  auto dir = file.parent_path();
  // A bare file name has no parent part; its folder is the current directory.
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool DbRemove(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  // A file that was already missing counts as removed, so the answer comes from looking at the
  // path again.
  return !std::filesystem::exists(file, ec);
}

}  // namespace bigtable

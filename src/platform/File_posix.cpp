#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace platform {

namespace {
[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }
}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool File::OpenRead(const std::filesystem::path& path) {
  Close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

namespace {

int OpenWithMode(const std::filesystem::path& path, int flags, std::optional<std::filesystem::perms> mode) {
  const auto bits = mode ? static_cast<mode_t>(*mode & std::filesystem::perms::mask) : mode_t{0644};
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, bits);
  // The umask may have taken bits, or the file existed: set them exactly.
  // A file of another owner keeps its mode (fchmod fails, the open holds).
  if (fd >= 0 && mode) static_cast<void>(::fchmod(fd, bits));
  return fd;
}

}  // namespace

bool File::OpenWrite(const std::filesystem::path& path, std::optional<std::filesystem::perms> mode) {
  Close();
  fd_ = OpenWithMode(path, O_RDWR | O_CREAT, mode);
  return fd_ >= 0;
}

bool File::Create(const std::filesystem::path& path, std::optional<std::filesystem::perms> mode) {
  Close();
  fd_ = OpenWithMode(path, O_RDWR | O_CREAT | O_TRUNC, mode);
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
  stat.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stat.inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

int64_t File::Size() const {
  FileStat st;
  return Stat(st) ? st.size : -1;
}

uint64_t File::Inode() const {
  FileStat st;
  return Stat(st) ? st.inode : 0;
}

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
                  std::optional<std::filesystem::perms> mode) {
  File file;
  file.fd_ = OpenWithMode(path, O_WRONLY | O_CREAT | O_APPEND, mode);
  if (file.fd_ < 0) {
    error = "open: " + std::generic_category().message(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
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
  if (::ftruncate(fd_, size) != 0) ThrowErrno("ftruncate");
}

void File::Sync() {
  if (::fsync(fd_) != 0) ThrowErrno("fsync");
}

void RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowErrno("rename");
}

void SyncFolderOf(const std::filesystem::path& file) {
  auto dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool RemoveFile(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return !std::filesystem::exists(file, ec);
}

}  // namespace platform

#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/File.h"
#include "platform/UniqueFd.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string ErrnoText(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

bool FileLock::Acquire(const fs::path& file, std::string& error) {
  const fs::path lockPath = file.string() + ".lock";
  UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    error = ErrnoText("cannot open lock file", lockPath);
    return false;
  }
  int rc;
  do rc = ::flock(fd.get(), LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = ErrnoText("cannot lock", lockPath);
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd.release();
  return true;
}

bool ReplaceFileAtomically(const fs::path& target, std::string_view bytes, std::string& error,
                           std::optional<fs::perms> wanted) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) {
    error = ErrnoText("cannot create a temporary file in", dir);
    return false;
  }
  struct stat old {};
  mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  if (wanted) mode = static_cast<mode_t>(*wanted) & 07777;
  const bool written = ::fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  if (!written || fd.close() != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    error = ErrnoText("cannot write", target);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder's entry.
  SyncFolderOf(target);
  return true;
}

bool ReadWholeFile(const fs::path& path, std::string& bytes, bool& exists) {
  bytes.clear();
  exists = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT || errno == ENOTDIR;
  exists = true;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

bool UpdateFileAtomically(const fs::path& path, const std::function<std::string(const std::string&)>& edit,
                          std::string& error) {
  // A link is followed, so that the file it points to is replaced, not the link.
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(fs::symlink_status(path, ec))) target = fs::canonical(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    error = "cannot resolve " + path.string() + ": " + ec.message();
    return false;
  }
  FileLock lock;
  if (!lock.Acquire(target, error)) return false;
  std::string current;
  bool exists = false;
  if (!ReadWholeFile(target, current, exists)) {
    error = ErrnoText("cannot read", target);
    return false;
  }
  const std::string updated = edit(current);
  if (exists && updated == current) return true;
  return ReplaceFileAtomically(target, updated, error);
}

}  // namespace platform

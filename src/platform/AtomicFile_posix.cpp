#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

// Opens `<file>.lock` and takes its exclusive lock, waiting for it or not.
bool FileLock::Take(const fs::path& file, bool wait, bool& busy, std::string& error) {
  busy = false;
  const fs::path lockPath = file.string() + ".lock";
  UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    error = ErrnoText("cannot open lock file", lockPath);
    return false;
  }
  int rc;
  do rc = ::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    busy = !wait && errno == EWOULDBLOCK;
    if (!busy) error = ErrnoText("cannot lock", lockPath);
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd.release();
  return true;
}

bool FileLock::Acquire(const fs::path& file, std::string& error) {
  bool busy = false;
  return Take(file, true, busy, error);
}

bool FileLock::TryAcquire(const fs::path& file, bool& busy, std::string& error) {
  return Take(file, false, busy, error);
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

bool RemoveLeftoverTemporaries(const fs::path& file, bool& busy, std::string& error) {
  busy = false;
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const std::string prefix = "." + file.filename().string() + ".";
  const auto leftovers = [&] {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code typeError;
      if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
          it->symlink_status(typeError).type() == fs::file_type::regular)
        found.push_back(it->path());
    }
    return found;
  };
  // No lock file is made where there is nothing to remove.
  if (leftovers().empty()) return true;
  FileLock lock;
  if (!lock.TryAcquire(file, busy, error)) return false;
  for (const fs::path& temp : leftovers()) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      error = ErrnoText("cannot remove", temp);
      return false;
    }
  }
  return true;
}

bool ReadWholeFile(const fs::path& path, std::string& bytes, bool& exists) {
  bytes.clear();
  exists = false;
  // Opened without blocking, so that a FIFO with no writer cannot hold the
  // caller; only a regular file is read (a FIFO, a device or a folder, also
  // behind a link, is refused with EINVAL).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno == ENOENT || errno == ENOTDIR;
  exists = true;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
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
  // Only a regular file is rewritten: a FIFO, a device or a folder keeps its
  // place, and no lock file is made beside it.
  const fs::file_status status = fs::status(target, ec);
  if (!ec && fs::exists(status) && !fs::is_regular_file(status)) {
    error = "not a regular file: " + target.string();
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

#include "platform/Descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

static_assert(kWorkingFolder == AT_FDCWD);

UniqueFd OpenDescriptor(const std::filesystem::path& path, unsigned how, unsigned mode) {
  int flags = ((how & kOpenWrite) != 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
  if ((how & kOpenCreate) != 0) flags |= O_CREAT;
  if ((how & kOpenTruncate) != 0) flags |= O_TRUNC;
  if ((how & kOpenAppend) != 0) flags |= O_APPEND;
  if ((how & kOpenNoFollow) != 0) flags |= O_NOFOLLOW;
  return UniqueFd(::open(path.c_str(), flags, static_cast<mode_t>(mode & 07777)));
}

UniqueFd OpenFolder(const std::filesystem::path& folder) {
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd DuplicateDescriptor(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

UniqueFd OpenSubFolder(int folder, const std::string& name) {
  if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) return {};
  return UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd OpenRegularFileAt(int folder, const std::string& name, bool write, bool noFollow) {
  int flags = (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
  if (noFollow) flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(folder, name.c_str(), flags | O_NONBLOCK));
  // A file under a lease refuses a non-blocking open: it is a regular file
  // whose holder is asked to let go, waited for as any open waits.
  if (!fd.ok() && errno == EWOULDBLOCK) fd.reset(::openat(folder, name.c_str(), flags));
  if (!fd.ok()) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return {};
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return {};
  return fd;
}

bool OpensForWritingAt(int folder, const std::string& name) {
  const UniqueFd probe(::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return probe.ok() || errno == EWOULDBLOCK;
}

bool RenameAt(int fromFolder, const std::string& from, int toFolder, const std::string& to, bool replace) {
  return ::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), replace ? 0 : RENAME_NOREPLACE) == 0;
}

bool RemoveAt(int folder, const std::string& name) { return ::unlinkat(folder, name.c_str(), 0) == 0; }

bool MakeLinkAt(const std::filesystem::path& target, int folder, const std::string& name) {
  return ::symlinkat(target.c_str(), folder, name.c_str()) == 0;
}

int64_t ReadSome(int fd, void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

namespace {

// Writes all bytes through `put` (one write(2) or pwrite(2) of the rest at
// `done`), going on after short and interrupted writes.
template <typename Put>
bool WriteEvery(const void* data, size_t size, Put put) {
  const char* bytes = static_cast<const char*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = put(bytes + done, size - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t size) {
  return WriteEvery(data, size, [fd](const char* p, size_t n, size_t) { return ::write(fd, p, n); });
}

bool WriteAllAt(int fd, const void* data, size_t size, int64_t offset) {
  return WriteEvery(data, size, [fd, offset](const char* p, size_t n, size_t done) {
    return ::pwrite(fd, p, n, static_cast<off_t>(offset + static_cast<int64_t>(done)));
  });
}

bool SeekTo(int fd, int64_t offset) { return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == offset; }

bool SetFileSize(int fd, int64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

bool SyncDescriptor(int fd) { return ::fsync(fd) == 0; }

bool SetModeOfOpen(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0; }

bool CopyFileData(int in, int out) {
  // The kernel copies (and shares extents where the file system can).
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) break;  // not offered here: copied by hand below
  }
  if (!SeekTo(in, 0) || !SetFileSize(out, 0) || !SeekTo(out, 0)) return false;
  // A buffer of this call: a plug-in that links this code can be unloaded,
  // so no thread-local object with a destructor outlives its code.
  std::vector<char> buf(1 << 16);
  for (;;) {
    const int64_t n = ReadSome(in, buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(out, buf.data(), static_cast<size_t>(n))) return false;
  }
}

}  // namespace platform

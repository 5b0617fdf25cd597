#include "platform/KernelObjectFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace platform::detail {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Two independent 64-bit FNV-1a style hashes of the whole name; only used for
// names too long for a file name.
std::string HashHex(std::string_view name) {
  uint64_t a = 0xcbf29ce484222325ULL;
  uint64_t b = 0x84222325cbf29ce4ULL;
  for (unsigned char c : name) {
    a = (a ^ c) * 0x100000001b3ULL;
    b = (b ^ (c + 0x9eU)) * 0x00000100000001b3ULL + 0x9e3779b97f4a7c15ULL;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint64_t v : {a, b}) {
    for (int shift = 60; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
  }
  return out;
}

struct flock OneByte(short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fl;
}

// Waits for a lock without limit (F_OFD_SETLKW), retrying after signals.
void LockWait(int fd, short type, off_t byte) {
  struct flock fl = OneByte(type, byte);
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) ThrowErrno("kernel object lock");
  }
}

bool LockNoWait(int fd, short type, off_t byte) {
  struct flock fl = OneByte(type, byte);
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
  if (errno == EAGAIN || errno == EACCES || errno == EINTR) return false;
  ThrowErrno("kernel object lock");
}

// True when another open file description holds a lock on `byte`.
bool OthersHold(int fd, off_t byte) {
  struct flock fl = OneByte(F_WRLCK, byte);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) ThrowErrno("kernel object lock query");
  return fl.l_type != F_UNLCK;
}

}  // namespace

std::string EncodeObjectName(std::string_view name, size_t maxLength) {
  // One namespace per user here: the session prefixes of Windows names select
  // the same object as the bare name.
  for (std::string_view prefix : {"global\\", "local\\"}) {
    if (StartsWithNoCase(name, prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (name.empty()) throw std::invalid_argument("kernel object name is empty");
  if (maxLength < 40) throw std::invalid_argument("kernel object file name too short");
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  if (out.size() > maxLength) {
    // '~' never appears in a short encoding, so long and short names cannot meet.
    const std::string hash = HashHex(name);
    out.resize(maxLength - hash.size() - 1);
    out += '~';
    out += hash;
  }
  return out;
}

fs::path KernelObjectPath(std::string_view kind, std::string_view name, size_t maxFileName) {
  const size_t room = maxFileName - kind.size() - 1;
  return RuntimeDir() / (std::string(kind) + "." + EncodeObjectName(name, room));
}

std::unique_ptr<KernelObjectFile> KernelObjectFile::CreateOrOpen(const fs::path& path,
                                                                 const Init& init, bool* existed) {
  return Open(path, true, init, existed);
}

std::unique_ptr<KernelObjectFile> KernelObjectFile::OpenExisting(const fs::path& path,
                                                                 const Init& init) {
  return Open(path, false, init, nullptr);
}

std::unique_ptr<KernelObjectFile> KernelObjectFile::Open(const fs::path& path, bool create,
                                                         const Init& init, bool* existed) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (!create && errno == ENOENT) return nullptr;
    ThrowErrno("open " + path.string());
  }
  std::unique_ptr<KernelObjectFile> file(new KernelObjectFile(fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowErrno("stat " + path.string());
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    throw std::system_error(EPERM, std::generic_category(), "not a kernel object file: " + path.string());
  }
  if ((st.st_mode & 0077) != 0) ::fchmod(fd, 0600);

  LockWait(fd, F_WRLCK, kGuardByte);
  try {
    const bool others = OthersHold(fd, kPresenceByte);
    if (!create && !others) {
      // Only a file left behind by handles that are all gone.
      file->UnlockByte(kGuardByte);
      return nullptr;
    }
    LockWait(fd, F_RDLCK, kPresenceByte);  // cannot wait: nobody writes this byte
    if (init) init(*file, !others);
    if (existed != nullptr) *existed = others;
  } catch (...) {
    file->UnlockByte(kGuardByte);
    throw;
  }
  file->UnlockByte(kGuardByte);
  return file;
}

KernelObjectFile::~KernelObjectFile() {
  if (fd_ >= 0) ::close(fd_);  // drops every lock of this handle
}

bool KernelObjectFile::TryLockByte(off_t byte) { return LockNoWait(fd_, F_WRLCK, byte); }

bool KernelObjectFile::LockByte(off_t byte, std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) {
    LockWait(fd_, F_WRLCK, byte);
    return true;
  }
  // The kernel has no timed wait for file locks: poll, starting fine-grained
  // so that a short hand-over stays quick, then easing off.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (LockNoWait(fd_, F_WRLCK, byte)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

void KernelObjectFile::UnlockByte(off_t byte) {
  struct flock fl = OneByte(F_UNLCK, byte);
  ::fcntl(fd_, F_OFD_SETLK, &fl);
}

}  // namespace platform::detail

/*
 * Keeps memory blocks for a process as files in the runtime folder, with the target's pid and the
 * block number in the file name. VirtualAllocEx reserves a number by creating its file while the
 * target accepts blocks; the number, shifted up by 16 bits, becomes the address. Both sides read
 * and write through OpenBlockRange, which opens the file anew and checks the range on each access,
 * so no descriptor outlives a call. The acceptor's destructor first closes its acceptance object
 * and then deletes the blocks left behind.
 */
#include "platform/ProcessMemory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/KernelObjectFile.h"
#include "platform/Paths.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAcceptKind = "ProcessMemory";

fs::path AcceptPath(ProcessId pid) { return detail::KernelObjectPath(kAcceptKind, std::to_string(pid)); }

// The closing dot keeps pids apart: the prefix for pid 12, "pmem.12.", does not match the files of
// pid 123.
std::string BlockPrefix(ProcessId pid) { return "pmem." + std::to_string(pid) + "."; }

fs::path BlockPath(ProcessId pid, uint32_t number) {
  return RuntimeDir() / (BlockPrefix(pid) + std::to_string(number));
}

// The process accepts blocks: some handle of its acceptance object is open
// and the object's file is this user's.
bool Accepting(ProcessId pid) {
  if (pid <= 0) return false;
  const fs::path path = AcceptPath(pid);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  auto handle = detail::KernelObjectFile::OpenExisting(path, [](detail::KernelObjectFile&, bool) {});
  return handle != nullptr;
}

uint32_t BlockNumber(RemoteAddress address) { return address >> 16; }
size_t BlockOffset(RemoteAddress address) { return address & 0xFFFFu; }

// Opens the block an address lies in and checks [offset, offset + size)
// against it.
UniqueFd OpenBlockRange(ProcessId pid, RemoteAddress address, size_t size, int flags) {
  const uint32_t number = BlockNumber(address);
  if (number == 0) return UniqueFd(-1);
  UniqueFd fd(::open(BlockPath(pid, number).c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return UniqueFd(-1);
  const size_t blockSize = static_cast<size_t>(st.st_size);
  const size_t offset = BlockOffset(address);
  // The offset is tested first because the unsigned subtraction would otherwise wrap. In a block
  // of 100 bytes, offset 90 with size 20 fails as only 10 bytes are left, while offset 100 with
  // size 0 passes.
  if (offset > blockSize || size > blockSize - offset) return UniqueFd(-1);
  return fd;
}

bool ReadAll(int fd, void* data, size_t size, off_t offset) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    // pread may deliver less than asked, so the loop goes on from there; 0 means the file ended
    // before size bytes were read, and data may then be partly filled.
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size, off_t offset) {
  const auto* in = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, in, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool ReadBlock(ProcessId pid, RemoteAddress address, void* data, size_t size) {
  UniqueFd fd = OpenBlockRange(pid, address, size, O_RDONLY);
  return fd.ok() && ReadAll(fd.get(), data, size, static_cast<off_t>(BlockOffset(address)));
}

bool WriteBlock(ProcessId pid, RemoteAddress address, const void* data, size_t size) {
  UniqueFd fd = OpenBlockRange(pid, address, size, O_RDWR);
  return fd.ok() && WriteAll(fd.get(), data, size, static_cast<off_t>(BlockOffset(address)));
}

void RemoveBlocksOf(ProcessId pid) {
  std::error_code error;
  const std::string prefix = BlockPrefix(pid);
  for (fs::directory_iterator it(RuntimeDir(), error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

struct ProcessMemoryAcceptor::Impl {
  std::unique_ptr<detail::KernelObjectFile> object;
};

std::unique_ptr<ProcessMemoryAcceptor> ProcessMemoryAcceptor::Accept() {
  auto impl = std::make_unique<Impl>();
  bool existed = false;
  impl->object = detail::KernelObjectFile::CreateOrOpen(AcceptPath(CurrentProcessId()),
                                                        [](detail::KernelObjectFile&, bool) {}, &existed);
  return std::unique_ptr<ProcessMemoryAcceptor>(new ProcessMemoryAcceptor(std::move(impl)));
}

ProcessMemoryAcceptor::ProcessMemoryAcceptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A process that stops accepting takes its blocks with it, as a process's
// memory goes with the process.
ProcessMemoryAcceptor::~ProcessMemoryAcceptor() {
  // The object is closed before the sweep; with it still open, callers could go on reserving
  // blocks while the sweep runs.
  impl_->object.reset();
  RemoveBlocksOf(CurrentProcessId());
}

std::unique_ptr<RemoteProcess> OpenProcessMemory(ProcessId pid) {
  if (!Accepting(pid)) return nullptr;
  return std::unique_ptr<RemoteProcess>(new RemoteProcess(pid));
}

RemoteAddress VirtualAllocEx(const RemoteProcess& process, size_t size) {
  if (size == 0 || size > kMaxRemoteBlock || !Accepting(process.pid())) return 0;
  const uint32_t first = 1 + std::random_device{}() % 0xFFFFu;
  for (uint32_t i = 0; i < 0xFFFFu; ++i) {
    // Wraps within 1 to 0xFFFF: with first = 0xFFFF, i = 0 gives 0xFFFF and i = 1 gives 1. Number
    // 0 is never reached, which leaves address 0 free to mean failure, and no number is tried
    // twice.
    const uint32_t number = 1 + (first - 1 + i) % 0xFFFFu;
    const fs::path path = BlockPath(process.pid(), number);
    // O_EXCL makes the creation itself the reservation: of two callers trying one number, one gets
    // the file and the other sees EEXIST and moves on.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) {
      if (errno == EEXIST) continue;
      return 0;
    }
    // Growing the empty file gives the block its size and its zero bytes; on failure the file is
    // removed, which frees the number again.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
      ::unlink(path.c_str());
      return 0;
    }
    return number << 16;
  }
  return 0;
}

bool WriteProcessMemory(const RemoteProcess& process, RemoteAddress address, const void* data, size_t size) {
  return WriteBlock(process.pid(), address, data, size);
}

bool ReadProcessMemory(const RemoteProcess& process, RemoteAddress address, void* data, size_t size) {
  return ReadBlock(process.pid(), address, data, size);
}

bool VirtualFreeEx(const RemoteProcess& process, RemoteAddress address) {
  // Only the start address frees a block: 0x00030000 frees block 3, while 0x00030004 is refused.
  if (BlockNumber(address) == 0 || BlockOffset(address) != 0) return false;
  return ::unlink(BlockPath(process.pid(), BlockNumber(address)).c_str()) == 0;
}

std::optional<std::string> ReadOwnMemory(RemoteAddress address, size_t size) {
  std::string bytes(size, '\0');
  if (!ReadBlock(CurrentProcessId(), address, bytes.data(), size)) return std::nullopt;
  return bytes;
}

bool WriteOwnMemory(RemoteAddress address, std::string_view bytes) {
  return WriteBlock(CurrentProcessId(), address, bytes.data(), bytes.size());
}

size_t OwnMemoryRoom(RemoteAddress address) {
  if (BlockNumber(address) == 0) return 0;
  struct stat st {};
  if (::lstat(BlockPath(CurrentProcessId(), BlockNumber(address)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const size_t blockSize = static_cast<size_t>(st.st_size);
  const size_t offset = BlockOffset(address);
  // An offset at or past the end leaves no room; the comparison also keeps the subtraction from
  // wrapping.
  return offset < blockSize ? blockSize - offset : 0;
}

size_t CountMemoryBlocks(ProcessId pid) {
  size_t count = 0;
  std::error_code error;
  const std::string prefix = BlockPrefix(pid);
  for (fs::directory_iterator it(RuntimeDir(), error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

}  // namespace platform

// The file behind one handle of a named kernel object (mutex, event, file
// mapping, pipe lock), shared by the implementations of those facilities.
//
// Named objects are files in the per-user runtime folder (RuntimeDir()). An
// object name may hold any characters (backslashes, a "Global\" prefix, bytes
// of any text), so it is encoded into a file name that can never leave the
// folder: letters, digits, '_' and '-' stay, every other byte becomes %XX, and
// a name too long for a file name keeps its beginning plus a hash of the whole.
//
// A Windows kernel object lives while some handle refers to it; a file
// outlives the processes that used it. So every handle holds a shared lock on
// byte kPresenceByte of its file for its whole life, and "the object exists"
// means "some open handle holds that lock". A file left behind by processes
// that have all gone counts as absent and is set up afresh by the next
// creator. Creating and opening run under a write lock on kGuardByte so that
// checking for other handles and registering this one is one step.
//
// The locks are open-file-description locks (F_OFD_SETLK): the kernel drops
// them when the last descriptor of the description closes, also when the
// process dies; two descriptions conflict even inside one process; turning a
// lock from one kind into the other is atomic. They are advisory and do not
// touch the file's contents, which the facilities may use freely.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::detail {

// `name` encoded as described above, at most `maxLength` characters (>= 40).
// Throws std::invalid_argument for an empty name.
std::string EncodeObjectName(std::string_view name, size_t maxLength);

// <RuntimeDir()>/<kind>.<encoded name>
std::filesystem::path KernelObjectPath(std::string_view kind, std::string_view name,
                                       size_t maxFileName = 200);

class KernelObjectFile {
 public:
  // Lock bytes; bytes from kFirstFreeByte on are free for a facility's own use.
  static constexpr off_t kPresenceByte = 0;
  static constexpr off_t kGuardByte = 1;
  static constexpr off_t kFirstFreeByte = 2;

  // Runs under the guard lock once this handle's file is open. `fresh` is true
  // when no other handle exists: the facility then (re)initialises the file
  // (and may take its first lock before any other handle can).
  using Init = std::function<void(KernelObjectFile& file, bool fresh)>;

  // Creates the object when absent, else opens it; `existed` tells which.
  // Throws std::system_error on failure.
  static std::unique_ptr<KernelObjectFile> CreateOrOpen(const std::filesystem::path& path,
                                                        const Init& init, bool* existed);
  // Opens an existing object; nullptr when none exists.
  static std::unique_ptr<KernelObjectFile> OpenExisting(const std::filesystem::path& path,
                                                        const Init& init);

  KernelObjectFile(const KernelObjectFile&) = delete;
  KernelObjectFile& operator=(const KernelObjectFile&) = delete;
  ~KernelObjectFile();

  int fd() const { return fd_; }

  // Write lock on one byte, held by this handle. TryLockByte does not wait;
  // LockByte waits up to `timeout` (negative: without limit).
  bool TryLockByte(off_t byte);
  bool LockByte(off_t byte, std::chrono::milliseconds timeout);
  void UnlockByte(off_t byte);

 private:
  explicit KernelObjectFile(int fd) : fd_(fd) {}
  static std::unique_ptr<KernelObjectFile> Open(const std::filesystem::path& path, bool create,
                                                const Init& init, bool* existed);
  int fd_ = -1;
};

}  // namespace platform::detail

// A named mutex shared by the processes of one user: single-instance guards
// and locks around shared memory.
//
// Semantics follow a Windows mutex: the object lives while some handle is
// open; Create tells whether it already existed and takes ownership only when
// it made the object; ownership belongs to the thread that locked and may be
// taken again by that thread (each Lock needs its Unlock); the kernel releases
// the mutex when the owning process dies or closes its handle.
//
// POSIX: a write lock (open-file-description lock) on one byte of a file in
// the runtime folder; see KernelObjectFile.h. Two handles of one name exclude
// each other also inside one process; threads sharing one handle are kept
// apart by the handle itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace platform {

namespace detail {
class KernelObjectFile;
}

class NamedMutex {
 public:
  static constexpr std::chrono::milliseconds kInfinite{-1};

  // Creates the mutex or opens the existing one. With `initiallyOwned` the
  // calling thread owns a mutex it created; an existing one is only opened.
  // Throws std::system_error when the object cannot be made.
  static std::unique_ptr<NamedMutex> Create(std::string_view name, bool initiallyOwned,
                                            bool* alreadyExisted = nullptr);
  // Opens an existing mutex; nullptr when none of that name exists.
  static std::unique_ptr<NamedMutex> Open(std::string_view name);

  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex();

  // Waits up to `timeout` (kInfinite: without limit) for ownership; true
  // when the calling thread owns the mutex.
  bool Lock(std::chrono::milliseconds timeout = kInfinite);
  bool TryLock() { return Lock(std::chrono::milliseconds(0)); }
  // Gives up one level of ownership; false when the calling thread is not
  // the owner.
  bool Unlock();
  // True when the calling thread owns the mutex through this handle.
  bool OwnedByThisThread() const;

 private:
  explicit NamedMutex(std::unique_ptr<detail::KernelObjectFile> file);

  std::unique_ptr<detail::KernelObjectFile> file_;
  mutable std::mutex state_;
  std::condition_variable released_;
  std::thread::id owner_;  // thread owning (or acquiring) through this handle
  int depth_ = 0;          // number of Lock calls of the owner not yet unlocked
};

}  // namespace platform

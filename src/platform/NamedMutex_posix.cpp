/*
 * Takes a mutex in two stages: first among the threads sharing one handle, through owner_ and
 * depth_ under state_, then between handles and processes, through a lock on one byte of a file.
 * Lock claims owner_ and lets go of state_ before it waits for the byte, so a call from another
 * thread is not held up behind that wait. Unlock undoes both stages once the last nested level is
 * given up.
 */
#include "platform/NamedMutex.h"

#include "platform/KernelObjectFile.h"

namespace platform {

namespace {
constexpr off_t kOwnerByte = detail::KernelObjectFile::kFirstFreeByte;
}

NamedMutex::NamedMutex(std::unique_ptr<detail::KernelObjectFile> file) : file_(std::move(file)) {}

NamedMutex::~NamedMutex() = default;

std::unique_ptr<NamedMutex> NamedMutex::Create(std::string_view name, bool initiallyOwned,
                                               bool* alreadyExisted) {
  bool existed = false;
  bool owned = false;
  // Ownership of a new mutex is taken under the creation guard, before any
  // other handle can open it (a handle closing this very moment is the only
  // possible wait).
  auto init = [&](detail::KernelObjectFile& file, bool fresh) {
    // When the mutex already existed, owned stays false and the new handle starts unowned, even if
    // initiallyOwned was asked for.
    if (initiallyOwned && fresh) owned = file.LockByte(kOwnerByte, kInfinite);
  };
  auto file = detail::KernelObjectFile::CreateOrOpen(detail::KernelObjectPath("mutex", name), init,
                                                     &existed);
  std::unique_ptr<NamedMutex> mutex(new NamedMutex(std::move(file)));
  if (owned) {
    mutex->owner_ = std::this_thread::get_id();
    mutex->depth_ = 1;
  }
  if (alreadyExisted != nullptr) *alreadyExisted = existed;
  return mutex;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(std::string_view name) {
  auto file = detail::KernelObjectFile::OpenExisting(detail::KernelObjectPath("mutex", name), nullptr);
  if (!file) return nullptr;
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(file)));
}

bool NamedMutex::Lock(std::chrono::milliseconds timeout) {
  const auto self = std::this_thread::get_id();
  const bool forever = timeout.count() < 0;
  const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  {
    std::unique_lock lock(state_);
    // Nested calls only count: after two Locks depth_ is 2, and the first Unlock leaves 1 with the
    // byte still locked.
    if (owner_ == self) {
      ++depth_;
      return true;
    }
    // Another thread of this process owns the mutex through this handle.
    auto free = [&] { return owner_ == std::thread::id(); };
    if (forever) {
      released_.wait(lock, free);
    } else if (!released_.wait_until(lock, deadline, free)) {
      return false;
    }
    owner_ = self;  // claimed inside the process; now between processes
  }
  std::chrono::milliseconds left = kInfinite;
  if (!forever) {
    left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline must not go on as a negative number: 1.5 ms late, ceil gives -1, which is
    // kInfinite and would wait without limit.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
  }
  bool acquired = false;
  try {
    acquired = file_->LockByte(kOwnerByte, left);
  } catch (...) {
    // The claim is taken back, or threads waiting on released_ would go on seeing an owner that
    // never got the byte.
    std::lock_guard lock(state_);
    owner_ = {};
    released_.notify_one();
    throw;
  }
  std::lock_guard lock(state_);
  if (acquired) {
    depth_ = 1;
  } else {
    owner_ = {};
    released_.notify_one();
  }
  return acquired;
}

bool NamedMutex::Unlock() {
  std::lock_guard lock(state_);
  if (owner_ != std::this_thread::get_id() || depth_ == 0) return false;
  if (--depth_ == 0) {
    file_->UnlockByte(kOwnerByte);
    owner_ = {};
    released_.notify_one();
  }
  return true;
}

bool NamedMutex::OwnedByThisThread() const {
  std::lock_guard lock(state_);
  return owner_ == std::this_thread::get_id() && depth_ > 0;
}

}  // namespace platform

#include "platform/NamedEvent.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <system_error>

#include "platform/KernelObjectFile.h"

namespace platform {

// The shared block; every field is touched only through std::atomic_ref.
struct NamedEvent::Block {
  uint32_t magic;
  uint32_t manualReset;
  uint32_t state;     // 1 set, 0 reset
  uint32_t sequence;  // bumped by every Set; the futex word waiters sleep on
};

namespace {

constexpr uint32_t kMagic = 0x564c4556;  // "VLEV"

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::atomic_ref<uint32_t> Ref(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }

}  // namespace

NamedEvent::NamedEvent(std::unique_ptr<detail::KernelObjectFile> file, Block* block)
    : file_(std::move(file)), block_(block) {}

NamedEvent::~NamedEvent() { ::munmap(block_, sizeof(Block)); }

std::unique_ptr<NamedEvent> NamedEvent::Map(std::unique_ptr<detail::KernelObjectFile> file) {
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) ThrowErrno("stat event");
  if (static_cast<size_t>(st.st_size) < sizeof(Block)) {
    throw std::system_error(EINVAL, std::generic_category(), "event file is damaged");
  }
  void* p = ::mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_SHARED, file->fd(), 0);
  if (p == MAP_FAILED) ThrowErrno("map event");
  auto* block = static_cast<Block*>(p);
  if (Ref(block->magic).load() != kMagic) {
    ::munmap(p, sizeof(Block));
    throw std::system_error(EINVAL, std::generic_category(), "event file is damaged");
  }
  return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(file), block));
}

std::unique_ptr<NamedEvent> NamedEvent::Create(std::string_view name, EventReset reset,
                                               bool initiallySet, bool* alreadyExisted) {
  auto init = [&](detail::KernelObjectFile& file, bool fresh) {
    if (!fresh) return;
    const int fd = file.fd();
    // Nobody else has it open: start over, whatever a former user left.
    Block block{kMagic, reset == EventReset::Manual ? 1u : 0u, initiallySet ? 1u : 0u, 0u};
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, sizeof block) != 0) ThrowErrno("size event");
    if (::pwrite(fd, &block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) ThrowErrno("write event");
  };
  auto file = detail::KernelObjectFile::CreateOrOpen(detail::KernelObjectPath("event", name), init,
                                                     alreadyExisted);
  return Map(std::move(file));
}

std::unique_ptr<NamedEvent> NamedEvent::Open(std::string_view name) {
  auto file = detail::KernelObjectFile::OpenExisting(detail::KernelObjectPath("event", name), nullptr);
  if (!file) return nullptr;
  return Map(std::move(file));
}

EventReset NamedEvent::reset() const {
  return Ref(block_->manualReset).load() != 0 ? EventReset::Manual : EventReset::Auto;
}

void NamedEvent::Set() {
  Ref(block_->state).store(1);
  Ref(block_->sequence).fetch_add(1);
  // Wake every sleeper even with auto reset: a single woken waiter could be
  // at its time-out or die before it takes the state, leaving the others
  // asleep beside a set event.
  ::syscall(SYS_futex, &block_->sequence, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void NamedEvent::Reset() { Ref(block_->state).store(0); }

bool NamedEvent::Wait(std::chrono::milliseconds timeout) {
  const bool manual = Ref(block_->manualReset).load() != 0;
  const bool forever = timeout.count() < 0;
  const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    // Read the counter before the state: a Set after this point changes the
    // counter, and the futex wait below then returns at once.
    const uint32_t seen = Ref(block_->sequence).load();
    if (manual) {
      if (Ref(block_->state).load() != 0) return true;
    } else {
      uint32_t set = 1;
      if (Ref(block_->state).compare_exchange_strong(set, 0)) return true;
    }
    struct timespec ts {};
    struct timespec* tsp = nullptr;
    if (!forever) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    // Relative time-out on the monotonic clock. EAGAIN (counter moved),
    // EINTR and ETIMEDOUT all lead back to the checks above.
    ::syscall(SYS_futex, &block_->sequence, FUTEX_WAIT, seen, tsp, nullptr, 0);
  }
}

}  // namespace platform

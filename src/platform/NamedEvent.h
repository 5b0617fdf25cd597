// A named event shared by the processes of one user: start-up signals and
// "answer ready" notices beside shared memory.
//
// Semantics follow a Windows event: manual reset (stays set until Reset, wakes
// every waiter) or auto reset (each Set lets exactly one wait through and the
// event resets itself; a Set with nobody waiting stays set for the next
// waiter). The object lives while some handle is open; creating an existing
// event opens it and ignores the reset mode and initial state given.
//
// POSIX design: a 16-byte block in a shared file mapping in the runtime
// folder holds the state word and a wake-up counter; waiters sleep on the
// counter with a futex. Nothing is ever held locked while waiting, so a setter
// or waiter that dies leaves no lock behind, and every wait ends at its
// time-out at the latest. Set wakes every sleeper; with auto reset they race
// to clear the state word atomically and only the winner returns, the others
// sleep on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

namespace detail {
class KernelObjectFile;
}

enum class EventReset { Manual, Auto };

class NamedEvent {
 public:
  static constexpr std::chrono::milliseconds kInfinite{-1};

  // Creates the event or opens the existing one. Throws std::system_error
  // when the object cannot be made.
  static std::unique_ptr<NamedEvent> Create(std::string_view name, EventReset reset,
                                            bool initiallySet, bool* alreadyExisted = nullptr);
  // Opens an existing event; nullptr when none of that name exists.
  static std::unique_ptr<NamedEvent> Open(std::string_view name);

  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent();

  void Set();
  void Reset();
  // Waits up to `timeout` (kInfinite: without limit); true when the event was
  // set (and, with auto reset, this call consumed it).
  bool Wait(std::chrono::milliseconds timeout = kInfinite);
  EventReset reset() const;

 private:
  struct Block;
  NamedEvent(std::unique_ptr<detail::KernelObjectFile> file, Block* block);
  static std::unique_ptr<NamedEvent> Map(std::unique_ptr<detail::KernelObjectFile> file);

  std::unique_ptr<detail::KernelObjectFile> file_;
  Block* block_ = nullptr;
};

}  // namespace platform

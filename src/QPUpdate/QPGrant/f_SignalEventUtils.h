// The named event through which the update service reports that it is up.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/NamedEvent.h"

namespace qpupdate {

class TSignalEventMgr {
 public:
  // Creates (or opens) the manual-reset event `name`, not set, and resets it.
  bool CreateSignal(std::string_view name);
  // Waits for the event. With `plain` one wait of the whole time-out;
  // otherwise 10 ms waits with 10 ms pauses in which the caller's queued
  // work runs, until the time-out (or until `aborted` answers true).
  // False without an event (logged), on time-out and when aborted.
  bool WaitSignal(std::string_view name, bool plain, int timeoutMs, const std::function<bool()>& aborted = {});
  // Forgets the event.
  void CloseSignal(std::string_view name);

 private:
  std::mutex lock_;
  std::unique_ptr<platform::NamedEvent> event_;
};

TSignalEventMgr& GetSignalEventMgr();

}  // namespace qpupdate

/*
 * Holds one named event at a time for waiting on another process. CreateSignal must come before
 * WaitSignal, which waits for the event created last and uses its name only in the log.
 */
#include "QPUpdate/QPGrant/f_SignalEventUtils.h"

#include <chrono>
#include <thread>

#include "QPUpdate/common/UpgradeLog.h"
#include "platform/MainThread.h"

namespace qpupdate {

bool TSignalEventMgr::CreateSignal(std::string_view name) {
  try {
    auto event = platform::NamedEvent::Create(name, platform::EventReset::Manual, false);
    // An event that already existed may still be set from an earlier start, and a manual-reset
    // event stays set until it is reset.
    event->Reset();
    std::lock_guard lock(lock_);
    event_ = std::move(event);
    return true;
  } catch (const std::exception& e) {
    WriteDebugLog(fmt::format("信号量{}创建失败. {}", name, e.what()));
    return false;
  }
}

bool TSignalEventMgr::WaitSignal(std::string_view name, bool plain, int timeoutMs,
                                 const std::function<bool()>& aborted) {
  platform::NamedEvent* event = nullptr;
  {
    std::lock_guard lock(lock_);
    event = event_.get();
  }
  if (!event) {
    WriteDebugLog(fmt::format("信号量{}未创建!", name));
    return false;
  }
  if (plain) return event->Wait(std::chrono::milliseconds(timeoutMs));
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start <= std::chrono::milliseconds(timeoutMs)) {
    if (event->Wait(std::chrono::milliseconds(10))) return true;
    if (aborted && aborted()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Without this, work queued for the main thread would stand still for the whole wait.
    if (platform::IsMainThread()) platform::ProcessMainThreadQueue();
  }
  return false;
}

void TSignalEventMgr::CloseSignal(std::string_view name) {
  // If no event of that name can be opened, the held one is kept.
  if (!platform::NamedEvent::Open(name)) return;
  std::lock_guard lock(lock_);
  event_.reset();
}

TSignalEventMgr& GetSignalEventMgr() {
  static TSignalEventMgr manager;
  return manager;
}

}  // namespace qpupdate

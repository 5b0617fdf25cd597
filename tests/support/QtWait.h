// Waiting on the main thread of a test program with Qt windows. The events
// keep flowing for the whole wait, as in the program's own event loop: the
// browser engine runs its work on this thread as events, and a wait that
// slept between single passes of the events would starve it, the more the
// busier the machine.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>

#include "support/TestSupport.h"

namespace vltest {

// Handles this thread's events for `duration`, asleep only while none come.
inline void HandleEventsFor(std::chrono::steady_clock::duration duration) {
  using namespace std::chrono;
  const auto until = steady_clock::now() + duration;
  QTimer wake;  // ends the wait for more events at `until`
  wake.setSingleShot(true);
  wake.setTimerType(Qt::PreciseTimer);
  for (auto now = steady_clock::now(); now < until; now = steady_clock::now()) {
    if (!wake.isActive()) wake.start(static_cast<int>(std::max<int64_t>(1, ceil<milliseconds>(until - now).count())));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

// Checks `condition` until it holds (true) or `timeout` passes (false),
// with the events handled in between. A check that takes long (a picture of
// a window) is followed by as long a spell of events, up to a tenth of a
// second, and the thread sleeps only while no event comes; quick checks are
// repeated every 2 ms.
inline bool WaitWithEvents(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout = kHangBound) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    QCoreApplication::processEvents();
    const auto asked = steady_clock::now();
    if (condition()) return true;
    const auto now = steady_clock::now();
    if (now >= deadline) return false;
    const auto spell = std::clamp<steady_clock::duration>(now - asked, milliseconds(2), milliseconds(100));
    HandleEventsFor(std::min<steady_clock::duration>(spell, deadline - now));
  }
}

}  // namespace vltest

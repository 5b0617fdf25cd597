// The scheduler: a timer per consumer.
//
// A plan is written in a seven-field CRON form, fields separated by blanks:
//   second minute hour day-of-month month day-of-week year
// (day of week 1 = Monday .. 7 = Sunday, years 1900..3000). A field is "*"
// (every value, "*/n" every n-th), a list "1,3,5-9/2", a range "a-b[/n]", or
// relative "?" / "?/n": the value of the moment the search starts from, plus
// n. A plan that is a plain number N is a polling interval of N seconds and
// becomes a relative plan ("30" -> "?/30", "3600" -> "? ? ?/1"); N <= 0 is the
// empty plan, which fires every second.
//
// `TSchedule` holds a plan and finds the next time it fires; `TScheduledEvent`
// runs a schedule thread (`TScheduleThread`) that sleeps until that time and
// then signals the event's handler in the way the signal kind says. The
// thread sleeps half of the time still to go each round, at least 50 ms but
// never past the due time, so a firing comes right after its due time.
//
// Events are shared (std::shared_ptr): the schedule thread and every firing
// thread keep the event alive while they run, so a handler may stop and drop
// its own event.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/DateTime.h"
#include "platform/MessageWindow.h"

namespace push {

using platform::TDateTime;

// One parsed CRON field.
struct TChronEntry {
  std::int32_t MinValue = 0;
  std::int32_t MaxValue = 0;
  std::int32_t Interval = 0;
  bool Relative = false;
  std::vector<std::int32_t> Values;  // a list field: sorted, no duplicates

  bool operator==(const TChronEntry&) const = default;
};

// second, minute, hour, day of month, month, day of week, year.
using TChronSchedule = std::array<TChronEntry, 7>;

enum class TScheduleStatus { ssIdleWait, ssTriggered, ssInvalid, ssAbort };

// How a firing reaches the handler:
//   stThreaded     on a new short-lived thread per firing (what the service uses)
//   stSynchronize  on the main thread, the schedule thread waiting for it
//   stMessage      posted to the event's hidden window, run by its thread
//   stQueue        on the main thread, without waiting
enum class TSignalType { stThreaded, stSynchronize, stMessage, stQueue };

// The message a firing of the message kind posts to the event's window.
inline constexpr std::uint32_t kScheduleMessage = platform::WM_USER + 1;

// Value selection of one field (see the CRON form above).
namespace TChronEntryHelper {
std::int32_t GetValue(const TChronEntry& entry, std::int32_t value);
std::int32_t GetFirstValue(const TChronEntry& entry, std::int32_t value);
std::int32_t GetNextValue(const TChronEntry& entry, std::int32_t value);
bool HasValue(const TChronEntry& entry, std::int32_t value);
void SetMaxValue(TChronEntry& entry, std::int32_t value);
}  // namespace TChronEntryHelper

// A plan as given -> the CRON text it stands for (numbers become relative
// plans, an empty plan counts as "3600", other texts are kept).
std::string ConvertEventPlan(std::string_view plan);

// Parses one field with its range. Throws std::invalid_argument for an item
// that is not a whole number.
TChronEntry ParseCronField(std::string_view field, std::int32_t minValue, std::int32_t maxValue);

// Parses a whole plan: missing fields are "*", fields after the seventh are
// ignored. Throws std::invalid_argument "Schedule is not in valid CRON format"
// for a plan of seven relative fields without a step, which never moves.
TChronSchedule ParseCronPlan(std::string_view plan);

// The first time after `start` (cut to whole seconds) that the schedule
// fires; 0 when there is none (up to the year 3000).
TDateTime GetNextEventTime(const TChronSchedule& schedule, TDateTime start);

// The source of the current time; tests give a clock they move themselves.
using TClock = std::function<TDateTime()>;

class TSchedule {
 public:
  explicit TSchedule(TClock clock = &platform::Now);
  TSchedule(const TSchedule&) = delete;
  TSchedule& operator=(const TSchedule&) = delete;

  // Sets a plan and computes the next time from now. A text equal to the
  // current converted plan is ignored. Parse errors pass to the caller.
  void SetEventPlan(const std::string& value);
  // Builds a relative plan from counts: a positive count gives its field
  // "?/<count>"; a field of 0 or less is "*" before the first positive field
  // (from years down to seconds) and "?" after it. Throws
  // std::invalid_argument `Value "%d" is above the max value "%d"` for a
  // count above its field's maximum.
  void SetInterval(int seconds, int minutes, int hours, int days, int months, int years);

  // Next event computed from now; false when there is none.
  bool ResetSchedule();
  // Decides whether the schedule fires now (see TScheduleStatus); a due
  // event's next time is computed from now, not from the missed time.
  TScheduleStatus CheckSchedule(bool& runAtOnce);

  std::string DispEventPlan() const;  // the plan as last given
  std::string EventPlan() const;      // after conversion
  TDateTime NextEvent() const;
  TDateTime LastEvent() const;
  TScheduleStatus ScheduleStatus() const;
  std::int64_t InitialResolution() const;
  TDateTime Now() const { return FClock(); }

 private:
  bool CalcNextEvent();  // FLock held
  bool ResetScheduleLocked();

  const TClock FClock;
  // SetEventPlan may come from another thread while the schedule thread
  // checks the schedule.
  mutable std::mutex FLock;
  std::string FDispEventPlan;
  std::string FEventPlan;
  bool FHasPlan = false;
  TDateTime FNextEvent = 0;
  TDateTime FLastEvent = 0;
  TChronSchedule FChronSchedule{};
  TScheduleStatus FScheduleStatus = TScheduleStatus::ssIdleWait;
  std::int64_t FInitialResolution = 0;
};

class TScheduledEvent;
using TScheduleNotify = std::function<void(TScheduledEvent& event)>;

// An auto-reset event: Set wakes one wait (or the next one).
class TStopEvent {
 public:
  void Set();
  // True when set within `milliseconds`, false on time-out.
  bool WaitFor(std::int64_t milliseconds);

 private:
  std::mutex FLock;
  std::condition_variable FSignal;
  bool FSet = false;
};

// The thread of a running event: sleeps until the schedule is due, then
// signals the event.
class TScheduleThread {
 public:
  explicit TScheduleThread(std::shared_ptr<TScheduledEvent> event);
  ~TScheduleThread();  // joins a thread that was not abandoned

  // Asks the thread to end and waits up to `waitMs`; a thread that does not
  // end in time is left to end by itself (it keeps its event alive).
  void Terminate(std::int64_t waitMs);
  TScheduleStatus Status() const { return FStatus.load(); }

 private:
  void Execute(const std::shared_ptr<TScheduledEvent>& event);

  TStopEvent FTermEvent;
  std::atomic<bool> FTerminated{false};
  std::atomic<TScheduleStatus> FStatus{TScheduleStatus::ssIdleWait};
  std::int64_t FResolution = 0;
  std::mutex FEndLock;
  std::condition_variable FEnded;
  bool FFinished = false;
  std::thread FThread;

  friend class TScheduledEvent;
};

class TScheduledEvent : public std::enable_shared_from_this<TScheduledEvent> {
 public:
  static std::shared_ptr<TScheduledEvent> Create(std::string name, TClock clock = &platform::Now);
  TScheduledEvent(const TScheduledEvent&) = delete;
  TScheduledEvent& operator=(const TScheduledEvent&) = delete;
  ~TScheduledEvent();

  // Starts the schedule thread; with `runAtOnce` the first firing comes at
  // once. False when the schedule has no next time.
  bool Run(bool runAtOnce = false);
  // Ends the schedule thread (waiting up to 3 s). Firings already signalled
  // still run.
  void Stop();
  bool Restart(bool runAtOnce = false);
  // Affect only the message kind.
  void Pause() { FPaused = true; }
  void Resume() { FPaused = false; }
  // Ignored while running.
  void SetSignalType(TSignalType type);
  TSignalType SignalType() const { return FSignalType; }
  // Runs the handler once, counted against the limit; nothing once the
  // limit is reached or the event is stopped.
  void ExecuteEvent();
  // Waits until no firing thread of this event runs any more; not from one
  // of them.
  void WaitForWorkers();

  const std::string& Name() const { return FName; }
  TSchedule& Schedule() { return *FSchedule; }
  bool Running() const { return FRunning.load(); }
  std::uint64_t ExecuteCount() const { return FExecuteCount.load(); }
  // Firings after which the event stops (OnMaxEventsExecuted first); 0 and
  // the default UINT64_MAX mean no limit.
  void SetExecuteLimit(std::uint64_t limit) { FExecuteLimit = limit; }

  // Set before Run.
  TScheduleNotify OnScheduleEvent;  // the handler
  TScheduleNotify OnScheduleRun;
  TScheduleNotify OnScheduleStop;
  TScheduleNotify OnScheduleAbort;
  TScheduleNotify OnScheduleInvalid;
  TScheduleNotify OnMaxEventsExecuted;

 private:
  TScheduledEvent(std::string name, TClock clock);
  friend class TScheduleThread;
  // Hands one firing to the handler by the signal kind.
  void Signal();
  void StartWorker();
  void ThreadEnded(TScheduleStatus status);
  void ReleaseWindow();

  const std::string FName;
  std::atomic<bool> FPaused{false};
  std::atomic<bool> FRunning{false};
  std::unique_ptr<TSchedule> FSchedule;
  std::unique_ptr<platform::MessageWindow> FWinHandle;
  std::thread::id FWindowThread;  // the thread running the window's handler
  std::unique_ptr<TScheduleThread> FSchThread;
  std::atomic<bool> FRunAtOnce{false};
  TSignalType FSignalType = TSignalType::stMessage;
  std::atomic<std::uint64_t> FExecuteCount{0};
  std::uint64_t FExecuteLimit = UINT64_MAX;
  std::mutex FRunLock;  // Run and Stop

  std::mutex FWorkerLock;
  std::condition_variable FWorkersDone;
  int FWorkerCount = 0;
};

}  // namespace push

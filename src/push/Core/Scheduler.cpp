/*
 * Turns a plan, given as a count of seconds or as CRON text of seven fields, into points in time
 * and fires an event's handler at them. The plan is parsed into a table of fields, in which a
 * nested search finds the next match after a given moment. TSchedule guards that table and the
 * next event with one lock; TScheduleThread polls it, sleeping in shrinking steps, and calls
 * Signal on its event, which runs the handler on the thread its signal type asks for.
 * OnScheduleEvent must be set before the first firing, or the thread ends with an error.
 */
#include "push/Core/Scheduler.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "platform/MainThread.h"
#include "platform/Process.h"
#include "push/Common/DebugLogClass.h"
#include "push/Core/Scheduler.AllocateHWndUtils.h"
#include "push/Core/Scheduler.StringUtils.h"

namespace push {

namespace {

// Ranges in the order of the index constants below. A "*" field keeps its range; a list or a plain
// range replaces it with its own ends.
constexpr std::int32_t kFieldMin[7] = {0, 0, 0, 1, 1, 1, 1900};
constexpr std::int32_t kFieldMax[7] = {59, 59, 23, 31, 12, 7, 3000};
constexpr int kSecond = 0, kMinute = 1, kHour = 2, kDay = 3, kMonth = 4, kWeekDay = 5, kYear = 6;

// Upper bound of search steps; the nested search ends long before on every
// plan the parser accepts, the bound only guards against a plan that would
// cycle without end.
constexpr long kMaxSearchSteps = 20'000'000;

int ThreadId() { return platform::CurrentThreadId(); }

// The whole text must be a number that fits: "", "12x" and an overflowing value all throw, which
// rejects the plan being parsed.
std::int32_t ParseNumber(std::string_view text) {
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
  }
  return value;
}

// A whole number (optional sign), for the numeric plans.
bool TryParseWhole(std::string_view text, long long& value) {
  // from_chars accepts a leading "-" but not a "+", so the plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// Runs of blanks count as one separator and blanks at the ends are dropped, so no part is ever
// empty.
std::vector<std::string> SplitBlanks(std::string_view text) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    const size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') ++pos;
    if (pos > start) parts.emplace_back(text.substr(start, pos - start));
  }
  return parts;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Length of a month; an out-of-range month (a carried 0 or 13) counts 31.
int DaysInMonth(int month, int year) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Day of week, Monday = 1 .. Sunday = 7, of a date-time value (day 0,
// 1899-12-30, was a Saturday).
int WeekDayOf(TDateTime date) {
  const long long days = static_cast<long long>(std::floor(date));
  // Day 0 gives 5 + 1 = 6, Saturday, and day 2 gives 0 + 1 = 1, Monday. The second "+ 7) % 7"
  // keeps days before day 0 in range, where the remainder is negative.
  return static_cast<int>((((days + 5) % 7) + 7) % 7) + 1;
}

// Date-time values count days, hence the factor of 86400000 milliseconds. The result is negative
// when `to` lies before `from`.
std::int64_t MillisecondsBetween(TDateTime from, TDateTime to) {
  return std::llround((to - from) * 86400000.0);
}

std::string FormatTime(TDateTime value) { return platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", value); }

// The nested search of GetNextEventTime. Cur holds the values the search
// stands at, Val the candidates of each field; a level "advances" by moving
// its candidate to the next allowed value.
class TNextTimeSearch {
 public:
  TNextTimeSearch(const TChronSchedule& schedule, TDateTime start) : E(schedule) {
    const platform::DateTimeParts p = platform::DecodeDateTime(start);
    Start = {p.second, p.minute, p.hour, p.day, p.month, WeekDayOf(start), p.year};
    Cur = Start;
    TChronEntryHelper::SetMaxValue(E[kDay], DaysInMonth(p.month, p.year));
    // Rel is a working copy of the relative flags, since FirstValues clears a flag once a carry
    // has fixed that field.
    for (int f = 0; f < 7; ++f) Rel[f] = E[f].Relative;
  }

  TDateTime Find() {
    FirstValues();
    if (YearLevel()) return Result;
    // Zero stands for "no further event"; CalcNextEvent tests for it.
    return 0;
  }

 private:
  // Runs from the year down to the second, because a lower field may start at its minimum as soon
  // as a higher one lies past the start.
  void FirstValues() {
    bool later = false;
    for (int f = kYear; f >= kSecond; --f) {
      Val[f] = later && !Rel[f] ? E[f].MinValue : TChronEntryHelper::GetFirstValue(E[f], Cur[f]);
      // A relative field that wrapped carries one into the next field.
      for (int g = f; Rel[g] && Val[g] < Cur[g] && g < kYear;) {
        ++g;
        Val[g] = (Val[g] + 1) % (E[g].MaxValue + 1);
        // Clearing the flag ends this loop after one carry and lets Reset treat the field like a
        // fixed one later.
        Rel[g] = false;
        TChronEntryHelper::SetMaxValue(E[kDay], DaysInMonth(Val[kMonth], Val[kYear]));
      }
      // The weekday follows from the date, so it says nothing about whether the candidate is later
      // than the start.
      if (f != kWeekDay) later = later || Val[f] > Cur[f];
    }
  }

  bool Step() { return ++Steps < kMaxSearchSteps; }

  // A candidate below the current value is allowed only when a higher field has already moved on:
  // 08:30 is no use after 09:00 today, but it is tomorrow.
  bool MayGoOn(int k) const {
    if (Val[k] >= Cur[k]) return true;
    for (int f = k + 1; f <= kYear; ++f)
      if (f != kWeekDay && Val[f] > Cur[f]) return true;
    return false;
  }

  // Moves level k on; true when it has run out (wrapped or stuck).
  bool Advance(int k, int lower) {
    // Remembers how far up the search has moved, so that the next Reset puts the fields below this
    // one back to their minimum.
    Level = k;
    Cur[k] = Val[k];
    Val[k] = TChronEntryHelper::GetNextValue(E[k], Cur[k]);
    if (lower >= 0) Cur[lower] = Val[lower];
    // A field with the single value 30 gets 30 again and counts as stuck; "*" seconds going from
    // 59 to 0 count as wrapped. In both cases the next higher level has to move.
    return Val[k] == Cur[k] || (Cur[k] == E[k].MaxValue && Val[k] < Cur[k]);
  }

  void Reset() {
    for (int f = 0; f < Level; ++f) {
      // Relative fields keep their value: a "?" second stays at the second of the start while the
      // minutes and hours move.
      if (!Rel[f]) Val[f] = Cur[f] = E[f].MinValue;
    }
    Level = 0;
  }

  // The pattern of the levels: reset what lies below, try the next lower level, and move this
  // field on only if that finds nothing. The first full match found going down ends the whole
  // search.
  bool YearLevel() {
    while (MayGoOn(kYear) && Step()) {
      Reset();
      if (MonthLevel()) return true;
      if (Advance(kYear, kMonth)) break;
    }
    return false;
  }

  bool MonthLevel() {
    while (MayGoOn(kMonth) && Step()) {
      Reset();
      if (DayLevel()) return true;
      if (Advance(kMonth, kDay)) break;
    }
    return false;
  }

  bool DayLevel() {
    while (MayGoOn(kDay) && Step()) {
      // A date that does not exist, such as 30 February, encodes to nothing and is passed over.
      if (const auto date = platform::EncodeDateTime(Val[kYear], Val[kMonth], Val[kDay])) {
        const int weekDay = WeekDayOf(*date);
        Val[kWeekDay] = TChronEntryHelper::GetFirstValue(E[kWeekDay], weekDay);
        // The first allowed weekday from this one on equals it only when the weekday itself is
        // allowed; otherwise the day is skipped without looking at its hours.
        if (Val[kWeekDay] == weekDay) {
          Reset();
          if (HourLevel()) return true;
        }
      }
      // The maximum must fit the candidate month before the day moves on, so that a "*" day wraps
      // from 30 April to 1 and the month advances.
      TChronEntryHelper::SetMaxValue(E[kDay], DaysInMonth(Val[kMonth], Val[kYear]));
      if (Advance(kDay, kHour)) break;
    }
    return false;
  }

  bool HourLevel() {
    while (MayGoOn(kHour) && Step()) {
      Reset();
      if (MinuteLevel()) return true;
      if (Advance(kHour, kMinute)) break;
    }
    return false;
  }

  bool MinuteLevel() {
    while (MayGoOn(kMinute) && Step()) {
      Reset();
      if (SecondLevel()) return true;
      if (Advance(kMinute, kSecond)) break;
    }
    return false;
  }

  bool SecondLevel() {
    while (MayGoOn(kSecond) && Step()) {
      const bool isStart = Val[kYear] == Start[kYear] && Val[kMonth] == Start[kMonth] && Val[kDay] == Start[kDay] &&
                           Val[kHour] == Start[kHour] && Val[kMinute] == Start[kMinute] &&
                           Val[kSecond] == Start[kSecond];
      // The start itself is never an answer. Otherwise a schedule asked again at the moment of its
      // own event would return that moment once more.
      if (!isStart) {
        if (const auto candidate = platform::EncodeDateTime(Val[kYear], Val[kMonth], Val[kDay], Val[kHour],
                                                            Val[kMinute], Val[kSecond])) {
          Result = *candidate;
          return true;
        }
      }
      if (Advance(kSecond, -1)) break;
    }
    return false;
  }

  TChronSchedule E;  // a copy: the day field's maximum follows the month
  std::array<std::int32_t, 7> Start{};
  std::array<std::int32_t, 7> Cur{};
  std::array<std::int32_t, 7> Val{};
  std::array<bool, 7> Rel{};
  int Level = 0;
  long Steps = 0;
  TDateTime Result = 0;
};

}  // namespace

// ---- Fields -----------------------------------------------------------------

namespace TChronEntryHelper {

// The smallest allowed value from `value` on, wrapping to the first one past the end; a relative
// field instead adds its interval to `value`.
std::int32_t GetValue(const TChronEntry& entry, std::int32_t value) {
  if (entry.Relative) {
    std::int32_t r = value + entry.Interval;
    // Month 11 with "?/3" gives 14, and 14 % 12 = 2. The lower bound keeps a remainder of 0 out of
    // fields that start at 1.
    if (r > entry.MaxValue) r = std::max(r % (entry.MaxValue - entry.MinValue + 1), entry.MinValue);
    return r;
  }
  if (!entry.Values.empty()) {
    // The binary search relies on ParseCronField having sorted the list. For {10, 20} the value 15
    // gives 20, and 21 wraps to 10.
    const auto it = std::lower_bound(entry.Values.begin(), entry.Values.end(), value);
    return it != entry.Values.end() ? *it : entry.Values.front();
  }
  if (value < entry.MinValue || value > entry.MaxValue) return entry.MinValue;
  const std::int32_t interval = entry.Interval > 0 ? entry.Interval : 1;
  const std::int32_t offset = (value - entry.MinValue) % interval;
  if (offset == 0) return value;
  const std::int32_t next = value + interval - offset;
  return next > entry.MaxValue ? entry.MinValue : next;
}

std::int32_t GetFirstValue(const TChronEntry& entry, std::int32_t value) { return GetValue(entry, value); }

std::int32_t GetNextValue(const TChronEntry& entry, std::int32_t value) {
  // A relative field adds its interval inside GetValue, so adding one here as well would shift it.
  return entry.Relative ? GetValue(entry, value) : GetValue(entry, value + 1);
}

// Looks only at an explicit list; a "*", "?" or plain range field has none and gives false.
bool HasValue(const TChronEntry& entry, std::int32_t value) {
  return std::binary_search(entry.Values.begin(), entry.Values.end(), value);
}

void SetMaxValue(TChronEntry& entry, std::int32_t value) { entry.MaxValue = value; }

}  // namespace TChronEntryHelper

// "90" becomes "?/30 ?/1", one minute and thirty seconds after the start; an empty plan counts as
// 3600 and becomes "? ? ?/1". Text that is not a whole number passes unchanged as a CRON plan.
std::string ConvertEventPlan(std::string_view plan) {
  if (plan.empty()) plan = "3600";
  long long seconds = 0;
  if (!TryParseWhole(plan, seconds)) return std::string(plan);
  if (seconds <= 0) return {};
  const long long h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
  const auto field = [](long long part) { return part > 0 ? "?/" + std::to_string(part) : std::string("?"); };
  if (h > 0) return field(s) + " " + field(m) + " " + field(h);
  if (m > 0) return field(s) + " " + field(m);
  return field(s);
}

TChronEntry ParseCronField(std::string_view field, std::int32_t minValue, std::int32_t maxValue) {
  TChronEntry entry;
  entry.MinValue = minValue;
  entry.MaxValue = maxValue;
  std::string text(field);
  std::int32_t step = 0;
  // With a comma present each list item keeps its own step, as in "1-10/3,20", so the slash is
  // left for the loop below.
  if (text.find('/') != std::string::npos && text.find(',') == std::string::npos) {
    step = ParseNumber(StrAfter("/", text));
    text = text.substr(0, text.find('/'));
  }
  if (text.find('*') != std::string::npos) {
    entry.Interval = step > 0 ? step : 1;
  } else if (text.find('?') != std::string::npos) {
    // A relative field without a step has interval 0 and so stays at the value of the start.
    entry.Relative = true;
    entry.Interval = step;
  } else if (text.find('-') == std::string::npos || text.find(',') != std::string::npos) {
    size_t pos = 0;
    // The "<=" lets a trailing comma produce an empty last item, which ParseNumber then refuses.
    while (pos <= text.size()) {
      size_t comma = text.find(',', pos);
      if (comma == std::string::npos) comma = text.size();
      const std::string item = text.substr(pos, comma - pos);
      const size_t dash = item.find('-');
      if (dash == std::string::npos) {
        entry.Values.push_back(ParseNumber(item));
      } else {
        const std::string upper = item.substr(dash + 1);
        const size_t slash = upper.find('/');
        const std::int32_t from = ParseNumber(item.substr(0, dash));
        const std::int32_t to = ParseNumber(upper.substr(0, slash));
        std::int32_t itemStep = slash == std::string::npos ? 1 : ParseNumber(upper.substr(slash + 1));
        if (itemStep <= 0) itemStep = 1;
        // The counter is 64 bits wide so that a range ending near the largest 32-bit number cannot
        // overflow it. "1-10/3" gives 1, 4, 7 and 10.
        for (std::int64_t v = from; v <= to; v += itemStep) entry.Values.push_back(static_cast<std::int32_t>(v));
      }
      pos = comma + 1;
    }
    std::sort(entry.Values.begin(), entry.Values.end());
    entry.Values.erase(std::unique(entry.Values.begin(), entry.Values.end()), entry.Values.end());
    if (!entry.Values.empty()) {
      // Narrowing the range to the list makes its first value the one Reset returns to.
      entry.MinValue = entry.Values.front();
      entry.MaxValue = entry.Values.back();
    }
  } else {
    // A plain range is kept as bounds and a step, not as a list: "8-18/2" has minimum 8, maximum
    // 18 and interval 2.
    entry.MinValue = ParseNumber(StrBefore("-", text));
    entry.MaxValue = ParseNumber(StrAfter("-", text));
    entry.Interval = step > 0 ? step : 1;
  }
  return entry;
}

TChronSchedule ParseCronPlan(std::string_view plan) {
  std::vector<std::string> fields = SplitBlanks(plan);
  // Missing fields become "*" and fields after the seventh are dropped.
  fields.resize(7, "*");
  TChronSchedule schedule;
  bool allStill = true;
  for (int f = 0; f < 7; ++f) {
    schedule[f] = ParseCronField(fields[f], kFieldMin[f], kFieldMax[f]);
    allStill = allStill && schedule[f].Relative && schedule[f].Interval == 0;
  }
  // If each field is "?" without a step, the only candidate is the start, which the search
  // excludes, so such a plan could never fire.
  if (allStill) throw std::invalid_argument("Schedule is not in valid CRON format");
  return schedule;
}

TDateTime GetNextEventTime(const TChronSchedule& schedule, TDateTime start) {
  return TNextTimeSearch(schedule, start).Find();
}

// ---- TSchedule --------------------------------------------------------------

TSchedule::TSchedule(TClock clock) : FClock(std::move(clock)) {
  // Until a plan is set the schedule is hourly; no next event is worked out yet.
  FChronSchedule = ParseCronPlan(ConvertEventPlan(""));
}

void TSchedule::SetEventPlan(const std::string& value) {
  const std::lock_guard lock(FLock);
  if (FHasPlan && value == FEventPlan) return;
  const std::string converted = ConvertEventPlan(value);
  // Parsing comes before the first assignment, so a plan that throws leaves the old one in force.
  TChronSchedule parsed = ParseCronPlan(converted);
  FDispEventPlan = value;
  FChronSchedule = std::move(parsed);
  FEventPlan = converted;
  FHasPlan = true;
  DebugLog(fmt::format("[{}]TSchedule.SetEventPlan:{}", ThreadId(), converted), kLogDebug);
  ResetScheduleLocked();
}

void TSchedule::SetInterval(int seconds, int minutes, int hours, int days, int months, int years) {
  const int counts[6] = {years, months, days, hours, minutes, seconds};
  const int maxima[6] = {9999, 12, 31, 24, 60, 60};
  std::string fields[6];
  bool placed = false;
  for (int i = 0; i < 6; ++i) {
    if (counts[i] > maxima[i]) {
      throw std::invalid_argument(
          fmt::format("Value \"{}\" is above the max value \"{}\"", counts[i], maxima[i]));
    }
    if (counts[i] > 0) {
      fields[i] = "?/" + std::to_string(counts[i]);
      placed = true;
    } else {
      // Units above the largest given one are free and those below it stay relative: two hours and
      // thirty minutes give "? ?/30 ?/2 * * * *".
      fields[i] = placed ? "?" : "*";
    }
  }
  // CRON order: second minute hour day month day-of-week year.
  SetEventPlan(fields[5] + " " + fields[4] + " " + fields[3] + " " + fields[2] + " " + fields[1] + " * " + fields[0]);
}

// Searches from FNextEvent, so both callers set it to the present time first. FLastEvent therefore
// receives that time and not the planned one.
bool TSchedule::CalcNextEvent() {
  FLastEvent = FNextEvent;
  FNextEvent = GetNextEventTime(FChronSchedule, FNextEvent);
  return FNextEvent != 0;
}

// The caller must hold FLock. FInitialResolution records the wait until the first event, against
// which the thread later checks its sleeps.
bool TSchedule::ResetScheduleLocked() {
  const TDateTime now = FClock();
  FNextEvent = now;
  const bool found = CalcNextEvent();
  FInitialResolution = found ? MillisecondsBetween(now, FNextEvent) : 0;
  DebugLog(fmt::format("[{}]TSchedule.ResetSchedul InitialResolution:{}", ThreadId(), FInitialResolution), kLogDebug);
  return found;
}

bool TSchedule::ResetSchedule() {
  const std::lock_guard lock(FLock);
  return ResetScheduleLocked();
}

TScheduleStatus TSchedule::CheckSchedule(bool& runAtOnce) {
  const std::lock_guard lock(FLock);
  FScheduleStatus = TScheduleStatus::ssIdleWait;
  // An immediate run is used up here and leaves the next planned event where it is.
  if (runAtOnce) {
    FScheduleStatus = TScheduleStatus::ssTriggered;
    runAtOnce = false;
    return FScheduleStatus;
  }
  const TDateTime now = FClock();
  if (FNextEvent <= now) {
    DebugLog(fmt::format("[{}]CheckSchedule:{}", ThreadId(), FormatTime(FNextEvent)), kLogDebug);
    // Searching from now, not from the planned time, folds events missed during a long sleep into
    // one firing.
    FNextEvent = now;
    const bool found = CalcNextEvent();
    DebugLog(fmt::format("[{}]CheckSchedule next:{}", ThreadId(), FormatTime(FNextEvent)), kLogDebug);
    if (found) {
      FScheduleStatus = TScheduleStatus::ssTriggered;
      DebugLog(fmt::format("[{}]CheckSchedule ssTriggered", ThreadId()), kLogDebug);
    } else {
      // No later event exists, but this one is due: the thread still signals it and then ends.
      FScheduleStatus = TScheduleStatus::ssInvalid;
      DebugLog(fmt::format("[{}]CheckSchedule ssInvalid", ThreadId()), kLogDebug);
    }
  }
  return FScheduleStatus;
}

// This is the plan as it was given, for example "90", while EventPlan returns the converted "?/30
// ?/1". The getters copy under the lock because the schedule thread changes these fields.
std::string TSchedule::DispEventPlan() const {
  const std::lock_guard lock(FLock);
  return FDispEventPlan;
}
std::string TSchedule::EventPlan() const {
  const std::lock_guard lock(FLock);
  return FEventPlan;
}
TDateTime TSchedule::NextEvent() const {
  const std::lock_guard lock(FLock);
  return FNextEvent;
}
TDateTime TSchedule::LastEvent() const {
  const std::lock_guard lock(FLock);
  return FLastEvent;
}
TScheduleStatus TSchedule::ScheduleStatus() const {
  const std::lock_guard lock(FLock);
  return FScheduleStatus;
}
std::int64_t TSchedule::InitialResolution() const {
  const std::lock_guard lock(FLock);
  return FInitialResolution;
}

// ---- TStopEvent ---------------------------------------------------------------

void TStopEvent::Set() {
  {
    const std::lock_guard lock(FLock);
    // The flag stays set until a wait takes it, so a Set that comes before WaitFor is not lost.
    FSet = true;
  }
  FSignal.notify_one();
}

bool TStopEvent::WaitFor(std::int64_t milliseconds) {
  std::unique_lock lock(FLock);
  const bool set = FSignal.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return FSet; });
  // Taking the flag back makes one Set end one wait.
  FSet = false;
  return set;
}

// ---- TScheduleThread --------------------------------------------------------

TScheduleThread::TScheduleThread(std::shared_ptr<TScheduledEvent> event) {
  // The thread holds a shared reference to the event that owns it, so the event cannot be
  // destroyed while Execute is using it.
  FThread = std::thread([this, event = std::move(event)]() mutable {
    Execute(event);
    {
      const std::lock_guard lock(FEndLock);
      FFinished = true;
    }
    FEnded.notify_all();
    // Dropping the event here may release it, and with it this object:
    // nothing of `this` is touched afterwards.
    event.reset();
  });
}

TScheduleThread::~TScheduleThread() {
  if (!FThread.joinable()) return;
  // The last reference may be dropped by the thread itself, and a thread cannot join itself.
  if (FThread.get_id() == std::this_thread::get_id()) {
    FThread.detach();  // released by its own last reference, at its very end
  } else {
    FThread.join();
  }
}

void TScheduleThread::Terminate(std::int64_t waitMs) {
  // The flag is set before the signal, so the loop finds it whether it is asleep or busy. When
  // called on the schedule's own thread, the function returns without waiting and the loop ends at
  // its next check.
  FTerminated = true;
  FTermEvent.Set();
  if (!FThread.joinable() || FThread.get_id() == std::this_thread::get_id()) return;
  std::unique_lock lock(FEndLock);
  if (FEnded.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return FFinished; })) {
    lock.unlock();
    FThread.join();
  } else {
    // Still inside a firing that does not return: leave it; it holds its
    // event and ends on its own.
    DebugLog(fmt::format("[{}]TScheduleThread did not end in {} ms; abandoned", ThreadId(), waitMs), kLogError);
    lock.unlock();
    FThread.detach();
  }
}

void TScheduleThread::Execute(const std::shared_ptr<TScheduledEvent>& event) {
  TSchedule& schedule = event->Schedule();
  FResolution = MillisecondsBetween(schedule.Now(), schedule.NextEvent());
  bool runAtOnce = event->FRunAtOnce.exchange(false);
  DebugLog(fmt::format("[{}]TScheduleThread.Execut begin", ThreadId()), kLogDebug);
  TScheduleStatus status = TScheduleStatus::ssIdleWait;
  try {
    while (!FTerminated) {
      const auto meter = std::chrono::steady_clock::now();
      // Each pass halves the wait: an event 8000 ms away is checked after about 4000, then 2000,
      // then 1000 ms. A change of the clock is thus noticed well before the event.
      FResolution /= 2;
      status = schedule.CheckSchedule(runAtOnce);
      FStatus = status;
      if (status == TScheduleStatus::ssAbort) break;
      if (status == TScheduleStatus::ssTriggered || status == TScheduleStatus::ssInvalid) {
        if (!event->OnScheduleEvent) throw std::runtime_error("OnSchedule is not defined");
        const TDateTime now = schedule.Now();
        // After a firing the halving starts anew from the distance to the following event.
        FResolution = MillisecondsBetween(now, schedule.NextEvent()) / 2;
        DebugLog(fmt::format("[{}]OnScheduleEvent: Resolution:{} {} {}", ThreadId(), FResolution, FormatTime(now),
                             FormatTime(schedule.NextEvent())),
                 kLogInfo);
        event->Signal();
        if (status == TScheduleStatus::ssInvalid) break;
      }
      const std::int64_t elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - meter).count();
      std::int64_t sleep = std::clamp<std::int64_t>(FResolution, 50, 86400000) - elapsed;
      // A daily plan started ten seconds before its time has a first wait of 10000 ms. After
      // firing, half a day exceeds that, so the schedule is measured again and the thread sleeps
      // about twelve hours.
      if (sleep > schedule.InitialResolution()) {
        DebugLog(fmt::format("[{}]{} {}", ThreadId(), sleep, schedule.InitialResolution()), kLogDebug);
        schedule.ResetSchedule();
        sleep = schedule.InitialResolution() / 2;
        DebugLog(fmt::format("[{}]{} {}", ThreadId(), sleep, schedule.InitialResolution()), kLogDebug);
      }
      // The 50 ms floor keeps a far event from costing wake-ups; it must not
      // carry the thread past an event that is closer than that.
      sleep = std::min(sleep, MillisecondsBetween(schedule.Now(), schedule.NextEvent()) + 1);
      if (sleep < 0) sleep = 0;
      if (FTermEvent.WaitFor(sleep)) {
        DebugLog(fmt::format("[{}]WaitStatus <> WAIT_TIMEOUT", ThreadId()), kLogDebug);
        FTerminated = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    DebugLog(fmt::format("[{}]TScheduleThread error: {}", ThreadId(), e.what()), kLogError);
  }
  // Only a thread that ends by itself reports its status; one ended through Terminate stays
  // silent.
  if (!FTerminated) event->ThreadEnded(status);
}

// ---- TScheduledEvent --------------------------------------------------------

namespace {
// The event whose window handler runs on this thread, if any.
thread_local const TScheduledEvent* tlWindowHandlerOf = nullptr;
}  // namespace

TScheduledEvent::TScheduledEvent(std::string name, TClock clock)
    : FName(std::move(name)), FSchedule(std::make_unique<TSchedule>(std::move(clock))) {
  DebugLog(fmt::format("[{}]TScheduledEvent.Create:{}", ThreadId(), FName), kLogDebug);
}

std::shared_ptr<TScheduledEvent> TScheduledEvent::Create(std::string name, TClock clock) {
  // Shared ownership is required: Run and the signal paths obtain further references through
  // shared_from_this.
  return std::shared_ptr<TScheduledEvent>(new TScheduledEvent(std::move(name), std::move(clock)));
}

TScheduledEvent::~TScheduledEvent() {
  // Stop returns at once when the event is not running, so thread and window are released
  // separately below.
  Stop();
  FSchThread.reset();
  ReleaseWindow();
}

void TScheduledEvent::SetSignalType(TSignalType type) {
  // Ignored while running, because Run has already decided by the type whether a window is needed.
  if (!FRunning) FSignalType = type;
}

bool TScheduledEvent::Run(bool runAtOnce) {
  const std::lock_guard lock(FRunLock);
  // Cleared first, so that a plan without any future event leaves the event stopped.
  FRunning = false;
  if (!FSchedule->ResetSchedule()) return false;
  if (FSignalType == TSignalType::stMessage && !FWinHandle) {
    // The event owns the window, so a strong reference in the handler would keep both alive for
    // good.
    const std::weak_ptr<TScheduledEvent> weak = weak_from_this();
    FWinHandle = AllocateHWnd([weak](const platform::WindowMessage& message) -> int64_t {
      if (message.message != kScheduleMessage) return 0;
      const auto self = weak.lock();
      if (!self || !self->OnScheduleEvent || self->FPaused) return 0;
      tlWindowHandlerOf = self.get();
      try {
        self->ExecuteEvent();
      } catch (...) {
        tlWindowHandlerOf = nullptr;
        throw;
      }
      tlWindowHandlerOf = nullptr;
      return 0;
    });
  }
  FRunning = true;
  // Must be set before the thread is made, since Execute reads and clears it at its start.
  FRunAtOnce = runAtOnce;
  if (!FSchThread) FSchThread = std::make_unique<TScheduleThread>(shared_from_this());
  if (OnScheduleRun) OnScheduleRun(*this);
  return true;
}

void TScheduledEvent::Stop() {
  std::unique_ptr<TScheduleThread> thread;
  {
    const std::lock_guard lock(FRunLock);
    if (!FRunning) return;
    FRunning = false;
    // The thread is taken out under the lock but ended outside it: its Signal may need FRunLock to
    // post a message, and waiting here with the lock held would block it.
    thread = std::move(FSchThread);
  }
  if (thread) thread->Terminate(3000);
  thread.reset();
  ReleaseWindow();
  if (OnScheduleStop) OnScheduleStop(*this);
}

bool TScheduledEvent::Restart(bool runAtOnce) {
  // Stop gives up the old thread, so Run creates a new one.
  Stop();
  return Run(runAtOnce);
}

void TScheduledEvent::ReleaseWindow() {
  std::unique_ptr<platform::MessageWindow> window;
  {
    const std::lock_guard lock(FRunLock);
    // Moving the window out under the lock means Signal finds either a usable window or none. It
    // is destroyed without the lock, as that waits for a handler which may itself call Stop.
    window = std::move(FWinHandle);
  }
  if (!window) return;
  if (tlWindowHandlerOf == this) {
    // Inside the window's own handler: the window cannot wait for itself,
    // so another thread destroys it once the handler has returned.
    std::thread([w = std::move(window)]() mutable { DeallocateHWnd(w); }).detach();
  } else {
    DeallocateHWnd(window);
  }
}

void TScheduledEvent::ExecuteEvent() {
  DebugLog(fmt::format("[{}]TScheduledEvent.ExecuteEvent", ThreadId()), kLogDebug);
  // A limit of 0 means no limit. Firings still queued when Stop was called end here, because
  // FRunning is already false.
  if ((FExecuteLimit != 0 && FExecuteCount >= FExecuteLimit) || !FRunning) return;
  const std::uint64_t count = ++FExecuteCount;
  DebugLog(fmt::format("[{}]TScheduledEvent.ExecuteEvent ExecuteCount:{}", ThreadId(), count), kLogDebug);
  if (OnScheduleEvent) OnScheduleEvent(*this);
  DebugLog(fmt::format("[{}]TScheduledEvent.ExecuteEvent OnScheduleEvent", ThreadId()), kLogDebug);
  // Uses the number of this very firing, not the shared counter. With a limit of 3 the third
  // firing runs the handler, then reports the maximum and stops the event.
  if (FExecuteLimit != 0 && FExecuteLimit != UINT64_MAX && count >= FExecuteLimit) {
    if (OnMaxEventsExecuted) OnMaxEventsExecuted(*this);
    Stop();
  }
}

void TScheduledEvent::StartWorker() {
  {
    const std::lock_guard lock(FWorkerLock);
    // Counted before the thread starts, so WaitForWorkers called right after Signal already sees
    // this worker.
    ++FWorkerCount;
  }
  std::thread([self = shared_from_this()]() mutable {
    // An exception leaving a thread would end the process; catching it here also makes sure the
    // count goes down again.
    try {
      self->ExecuteEvent();
    } catch (const std::exception& e) {
      DebugLog(fmt::format("[{}]TWorkerThread error: {}", ThreadId(), e.what()), kLogError);
    } catch (...) {
      DebugLog(fmt::format("[{}]TWorkerThread error", ThreadId()), kLogError);
    }
    {
      const std::lock_guard lock(self->FWorkerLock);
      --self->FWorkerCount;
    }
    self->FWorkersDone.notify_all();
  }).detach();
}

// Returns at once when no worker is running. Only firings of the stThreaded kind are counted, not
// posted or queued ones.
void TScheduledEvent::WaitForWorkers() {
  std::unique_lock lock(FWorkerLock);
  FWorkersDone.wait(lock, [this] { return FWorkerCount == 0; });
}

void TScheduledEvent::Signal() {
  switch (FSignalType) {
    case TSignalType::stThreaded:
      DebugLog(fmt::format("[{}]TWorkerThread.Create", ThreadId()), kLogDebug);
      StartWorker();
      break;
    case TSignalType::stSynchronize:
      // A plain `this` is enough here because the schedule thread, which holds the event, waits
      // for the call. The queued case below does not wait and so takes a reference of its own.
      platform::RunOnMainThread([this] { ExecuteEvent(); });
      break;
    case TSignalType::stMessage: {
      const std::lock_guard lock(FRunLock);
      if (FWinHandle) platform::PostMessage(FWinHandle->handle(), kScheduleMessage, 0, 0);
      break;
    }
    case TSignalType::stQueue:
      platform::QueueOnMainThread([self = shared_from_this()] { self->ExecuteEvent(); });
      break;
  }
}

void TScheduledEvent::ThreadEnded(TScheduleStatus status) {
  // Any other status, such as an error during a normal firing, selects no handler and is not
  // reported.
  const TScheduleNotify* notify = status == TScheduleStatus::ssAbort     ? &OnScheduleAbort
                                  : status == TScheduleStatus::ssInvalid ? &OnScheduleInvalid
                                                                         : nullptr;
  if (notify == nullptr || !*notify) return;
  // The notification belongs to the main thread; the ending thread waits.
  platform::RunOnMainThread([this, notify] { (*notify)(*this); });
}

}  // namespace push

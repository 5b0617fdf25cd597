// The scheduler: plan parsing, the next-time search from fixed start times
// (against a brute-force search for plain CRON plans), the schedule's state
// under a clock the test moves, and real firings of running events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/DateTime.h"
#include "push/Core/Scheduler.h"
#include "support/TestSupport.h"

namespace {

using platform::TDateTime;
using namespace push;

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return *platform::EncodeDateTime(y, mo, d, h, mi, s, ms);
}

std::string Show(TDateTime value) {
  return value == 0 ? "never" : platform::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value);
}

TDateTime Next(const std::string& plan, TDateTime start) {
  return GetNextEventTime(ParseCronPlan(ConvertEventPlan(plan)), start);
}

TEST(SchedulerPlan, NumbersBecomeRelativePlans) {
  const struct {
    const char* plan;
    const char* converted;
  } cases[] = {{"3600", "? ? ?/1"}, {"3661", "?/1 ?/1 ?/1"}, {"1800", "? ?/30"}, {"90", "?/30 ?/1"},
               {"30", "?/30"},      {"1", "?/1"},          {"0", ""},          {"-5", ""},
               {"", "? ? ?/1"},     {"0 */15 * * * * *", "0 */15 * * * * *"}};
  for (const auto& c : cases) EXPECT_EQ(ConvertEventPlan(c.plan), c.converted) << c.plan;
}

TEST(SchedulerPlan, FieldForms) {
  // 5/15 is second 5 only; a range steps from its lower end; a list is
  // sorted without duplicates.
  EXPECT_EQ(ParseCronField("5/15", 0, 59).Values, (std::vector<int32_t>{5}));
  EXPECT_EQ(ParseCronField("1,3,3,2", 0, 59).Values, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(ParseCronField("1-9/4,20", 0, 59).Values, (std::vector<int32_t>{1, 5, 9, 20}));
  const TChronEntry range = ParseCronField("10-50/20", 0, 59);
  EXPECT_TRUE(range.Values.empty());
  std::vector<int32_t> seen;
  for (int v = 0; v < 60; ++v)
    if (TChronEntryHelper::GetValue(range, v) == v) seen.push_back(v);
  EXPECT_EQ(seen, (std::vector<int32_t>{10, 30, 50}));
  const TChronEntry relative = ParseCronField("?/30", 0, 59);
  EXPECT_TRUE(relative.Relative);
  EXPECT_EQ(relative.Interval, 30);
  EXPECT_EQ(TChronEntryHelper::GetValue(relative, 50), 20);  // wraps within the field
}

TEST(SchedulerPlan, BadPlansAreRefused) {
  EXPECT_THROW(ParseCronPlan("? ? ? ? ? ? ?"), std::invalid_argument);
  EXPECT_THROW(ParseCronPlan("x"), std::invalid_argument);
  EXPECT_THROW(ParseCronPlan("0 1-x * * * * *"), std::invalid_argument);
  EXPECT_NO_THROW(ParseCronPlan(""));  // every second
}

TEST(SchedulerNextTime, FromFixedStartTimes) {
  const struct {
    const char* plan;
    TDateTime start;
    TDateTime expected;
  } cases[] = {
      {"30", At(2026, 5, 4, 10, 0, 50), At(2026, 5, 4, 10, 1, 20)},
      {"30", At(2026, 5, 4, 10, 1, 20), At(2026, 5, 4, 10, 1, 50)},
      {"30", At(2026, 12, 31, 23, 59, 50), At(2027, 1, 1, 0, 0, 20)},
      {"30", At(2026, 5, 4, 10, 0, 50, 700), At(2026, 5, 4, 10, 1, 20)},  // cut to whole seconds
      {"90", At(2026, 5, 4, 10, 0, 45), At(2026, 5, 4, 10, 2, 15)},
      {"1800", At(2026, 5, 4, 10, 40, 0), At(2026, 5, 4, 11, 10, 0)},
      {"3661", At(2026, 5, 4, 10, 0, 0), At(2026, 5, 4, 11, 1, 1)},
      // Month end: 23:30 on the 31st of a 31-day month.
      {"3600", At(2026, 1, 31, 23, 30, 0), At(2026, 2, 1, 0, 30, 0)},
      {"3600", At(2026, 12, 31, 23, 30, 0), At(2027, 1, 1, 0, 30, 0)},
      {"3600", At(2028, 2, 29, 23, 30, 0), At(2028, 3, 1, 0, 30, 0)},
      {"0", At(2026, 5, 4, 10, 0, 59), At(2026, 5, 4, 10, 1, 0)},
      {"-7", At(2026, 5, 4, 10, 0, 0), At(2026, 5, 4, 10, 0, 1)},
      {"0 */15 * * * * *", At(2026, 5, 4, 10, 7, 33), At(2026, 5, 4, 10, 15, 0)},
      {"0 */15 * * * * *", At(2026, 5, 4, 10, 45, 0), At(2026, 5, 4, 11, 0, 0)},
      // Weekdays: 2026-12-11 is a Friday, 12-12 a Saturday, 12-14 a Monday.
      {"0 0 8 * * 1-5 *", At(2026, 12, 11, 8, 0, 0), At(2026, 12, 14, 8, 0, 0)},
      {"0 0 8 * * 1-5 *", At(2026, 12, 12, 9, 0, 0), At(2026, 12, 14, 8, 0, 0)},
      {"0 0 8 * * 1-5 *", At(2026, 12, 14, 7, 59, 59), At(2026, 12, 14, 8, 0, 0)},
      {"5/15 * * * * * *", At(2026, 5, 4, 10, 0, 5), At(2026, 5, 4, 10, 1, 5)},
      {"10-50/20 * * * * * *", At(2026, 5, 4, 10, 0, 31), At(2026, 5, 4, 10, 0, 50)},
      {"10-50/20 * * * * * *", At(2026, 5, 4, 10, 0, 50), At(2026, 5, 4, 10, 1, 10)},
      {"0 0 0 31 * * *", At(2026, 4, 15), At(2026, 5, 31)},
      {"0 0 0 29 2 * *", At(2026, 3, 1), At(2028, 2, 29)},
      // A date that never comes.
      {"0 0 0 30 2 * *", At(2026, 1, 1), 0},
      {"0 0 0 1 1 * 2020", At(2026, 1, 1), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(Next(c.plan, c.start)), Show(c.expected)) << c.plan << " from " << Show(c.start);
  }
}

// Whether a plain (not relative) field allows `value`.
bool Allows(const TChronEntry& e, int value) {
  if (!e.Values.empty()) return TChronEntryHelper::HasValue(e, value);
  return value >= e.MinValue && value <= e.MaxValue && (value - e.MinValue) % e.Interval == 0;
}

// The first matching second after `start`, found by walking the seconds.
TDateTime BruteForceNext(const TChronSchedule& s, TDateTime start, int maxDays) {
  const platform::DateTimeParts p = platform::DecodeDateTime(start);
  const TDateTime startDay = At(p.year, p.month, p.day);
  const int startSecond = p.hour * 3600 + p.minute * 60 + p.second;
  for (int d = 0; d <= maxDays; ++d) {
    const TDateTime day = startDay + d;
    const platform::DateTimeParts dp = platform::DecodeDateTime(day);
    const int weekDay = static_cast<int>((static_cast<long long>(std::floor(day)) + 5) % 7) + 1;
    if (!Allows(s[6], dp.year) || !Allows(s[4], dp.month) || !Allows(s[3], dp.day) || !Allows(s[5], weekDay))
      continue;
    for (int sec = d == 0 ? startSecond + 1 : 0; sec < 86400; ++sec) {
      if (Allows(s[2], sec / 3600) && Allows(s[1], sec / 60 % 60) && Allows(s[0], sec % 60))
        return At(dp.year, dp.month, dp.day, sec / 3600, sec / 60 % 60, sec % 60);
    }
  }
  return -1;
}

TEST(SchedulerNextTime, PlainPlansMatchABruteForceSearch) {
  const char* plans[] = {"0 */15 * * * * *", "0 0 8 * * 1-5 *",      "*/20 5 * * * * *", "0 30 9,17 * * 6,7 *",
                         "0 0 0 1 * * *",    "15 10-40/10 2 * * * *", "0 0 12 29 * * *",  "0 0 0 * 2 1 *"};
  std::mt19937 random(20261213);
  for (const char* plan : plans) {
    const TChronSchedule schedule = ParseCronPlan(plan);
    for (int i = 0; i < 12; ++i) {
      const TDateTime start = At(2026, 1, 1) + std::uniform_int_distribution<int>(0, 3 * 366 * 86400)(random) / 86400.0;
      const TDateTime cut = start;
      EXPECT_EQ(Show(GetNextEventTime(schedule, cut)), Show(BruteForceNext(schedule, cut, 400)))
          << plan << " from " << Show(cut);
    }
  }
}

// A clock the test moves.
struct FakeClock {
  TDateTime now = At(2026, 5, 4, 10, 0, 50);
  TClock Clock() {
    return [this] { return now; };
  }
};

TEST(SchedulerSchedule, FiresWhenDueAndComputesTheNextTimeFromNow) {
  FakeClock clock;
  TSchedule schedule(clock.Clock());
  schedule.SetEventPlan("30");
  EXPECT_EQ(schedule.EventPlan(), "?/30");
  EXPECT_EQ(schedule.DispEventPlan(), "30");
  EXPECT_EQ(Show(schedule.NextEvent()), Show(At(2026, 5, 4, 10, 1, 20)));
  EXPECT_EQ(schedule.InitialResolution(), 30000);

  bool runAtOnce = false;
  clock.now = At(2026, 5, 4, 10, 1, 19, 999);
  EXPECT_EQ(schedule.CheckSchedule(runAtOnce), TScheduleStatus::ssIdleWait);
  // Due, and 5 s missed: the next time counts from now.
  clock.now = At(2026, 5, 4, 10, 1, 25);
  EXPECT_EQ(schedule.CheckSchedule(runAtOnce), TScheduleStatus::ssTriggered);
  EXPECT_EQ(Show(schedule.NextEvent()), Show(At(2026, 5, 4, 10, 1, 55)));
  EXPECT_EQ(schedule.CheckSchedule(runAtOnce), TScheduleStatus::ssIdleWait);
  runAtOnce = true;
  EXPECT_EQ(schedule.CheckSchedule(runAtOnce), TScheduleStatus::ssTriggered);
  EXPECT_FALSE(runAtOnce);

  // The same plan again leaves the timing alone; a new one resets it.
  clock.now = At(2026, 5, 4, 10, 1, 40);
  schedule.SetEventPlan("?/30");
  EXPECT_EQ(Show(schedule.NextEvent()), Show(At(2026, 5, 4, 10, 1, 55)));
  schedule.SetEventPlan("60");
  EXPECT_EQ(Show(schedule.NextEvent()), Show(At(2026, 5, 4, 10, 2, 40)));
  EXPECT_THROW(schedule.SetEventPlan("? ? ? ? ? ? ?"), std::invalid_argument);
  EXPECT_EQ(schedule.EventPlan(), "? ?/1");  // a refused plan changes nothing
}

TEST(SchedulerSchedule, AnExhaustedPlanIsInvalid) {
  FakeClock clock;
  clock.now = At(2026, 12, 31, 23, 59, 0);
  TSchedule schedule(clock.Clock());
  schedule.SetEventPlan("0 0 0 1 1 * 2027");
  EXPECT_EQ(Show(schedule.NextEvent()), Show(At(2027, 1, 1)));
  clock.now = At(2027, 1, 1, 0, 0, 1);
  bool runAtOnce = false;
  EXPECT_EQ(schedule.CheckSchedule(runAtOnce), TScheduleStatus::ssInvalid);
}

TEST(SchedulerSchedule, SetIntervalBuildsRelativePlans) {
  FakeClock clock;
  TSchedule schedule(clock.Clock());
  schedule.SetInterval(0, 5, 1, 0, 0, 0);
  EXPECT_EQ(schedule.EventPlan(), "? ?/5 ?/1 * * * *");
  EXPECT_EQ(Show(schedule.NextEvent()), Show(At(2026, 5, 4, 11, 5, 50)));
  schedule.SetInterval(30, 0, 0, 0, 0, 0);
  EXPECT_EQ(schedule.EventPlan(), "?/30 * * * * * *");
  EXPECT_EQ(Show(schedule.NextEvent()), Show(At(2026, 5, 4, 10, 1, 20)));
  try {
    schedule.SetInterval(61, 0, 0, 0, 0, 0);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Value \"61\" is above the max value \"60\"");
  }
}

// Real firings: plan "1" fires once a second, on its whole second. A busy
// machine may wake the thread late, so the checks are: never two firings in
// one second, none before its second, and most of them close to it (a bound
// of the scheduler's sleeping, not a speed test).
TEST(SchedulerEvent, ThreadedFiringsComeWithinTheirBound) {
  auto event = TScheduledEvent::Create("every-second");
  event->SetSignalType(TSignalType::stThreaded);
  std::mutex lock;
  std::vector<TDateTime> firings;
  event->OnScheduleEvent = [&](TScheduledEvent&) {
    const TDateTime now = platform::Now();
    const std::lock_guard guard(lock);
    firings.push_back(now);
  };
  event->Schedule().SetEventPlan("1");
  ASSERT_TRUE(event->Run());
  ASSERT_TRUE(vltest::WaitUntil(
      [&] {
        const std::lock_guard guard(lock);
        return firings.size() >= 6;
      }));
  event->Stop();
  event->WaitForWorkers();
  const std::lock_guard guard(lock);
  ASSERT_GE(firings.size(), 3u);
  ASSERT_LE(firings.size(), 7u);
  std::vector<double> lateness;
  long long previousSecond = -1;
  for (size_t i = 0; i < firings.size(); ++i) {
    const double secondsOfDay = (firings[i] - std::floor(firings[i])) * 86400.0;
    const long long second = std::llround(std::floor(secondsOfDay + 1e-6));
    lateness.push_back(secondsOfDay - static_cast<double>(second));
    EXPECT_GT(second, previousSecond) << "firing " << i << " at " << Show(firings[i]);
    previousSecond = second;
  }
  // A firing early by a moment reads as almost a second late; a thread that
  // sleeps past its second at every firing is a fault even on a busy machine.
  std::sort(lateness.begin(), lateness.end());
  EXPECT_LT(lateness[lateness.size() / 2], 0.5) << "median lateness";
  EXPECT_EQ(event->ExecuteCount(), firings.size());
}

// The message kind runs the handler on the event's window; a limit stops
// the event from inside its own handler.
TEST(SchedulerEvent, MessageKindStopsAtItsLimit) {
  auto event = TScheduledEvent::Create("limited");
  std::atomic<int> calls{0}, maxReached{0}, stopped{0};
  event->OnScheduleEvent = [&](TScheduledEvent&) { ++calls; };
  event->OnMaxEventsExecuted = [&](TScheduledEvent&) { ++maxReached; };
  event->OnScheduleStop = [&](TScheduledEvent&) { ++stopped; };
  event->SetExecuteLimit(2);
  event->Schedule().SetEventPlan("1");
  ASSERT_TRUE(event->Run(true));  // the first firing at once
  ASSERT_TRUE(vltest::WaitUntil([&] { return stopped.load() == 1; }, vltest::kHangBound));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(maxReached.load(), 1);
  EXPECT_FALSE(event->Running());
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(calls.load(), 2);
}

// A handler may stop and drop the last outside reference to its own event.
TEST(SchedulerEvent, AHandlerMayReleaseItsOwnEvent) {
  auto event = TScheduledEvent::Create("self-removing");
  event->SetSignalType(TSignalType::stThreaded);
  std::shared_ptr<TScheduledEvent> holder = event;
  std::weak_ptr<TScheduledEvent> weak = event;
  std::mutex lock;
  std::atomic<bool> done{false};
  event->OnScheduleEvent = [&](TScheduledEvent& self) {
    self.Stop();
    const std::lock_guard guard(lock);
    holder.reset();
    done = true;
  };
  event->Schedule().SetEventPlan("1");
  ASSERT_TRUE(event->Run(true));
  event.reset();
  ASSERT_TRUE(vltest::WaitUntil([&] { return done.load(); }));
  EXPECT_TRUE(vltest::WaitUntil([&] { return weak.expired(); }));
}

}  // namespace

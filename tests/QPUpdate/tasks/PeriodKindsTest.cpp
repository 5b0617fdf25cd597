// Period kinds 0 (every N days) and 3 (once) on a fixed clock.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod0.h"
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod1.h"
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod2.h"
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod3.h"
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod4.h"
#include "QPUpdate/Voreltabgup/f_QPEnvTaskMgrImpl.h"
#include "QPUpdate/Voreltabgup/f_QPEnvUpdateTask.h"
#include "platform/IniFile.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace voreltabgup;
using platform::TDateTime;

namespace {

// The result is dereferenced unchecked, so callers must pass a date and time that really exist.
TDateTime At(int y, int mo, int d, int h, int mi, int s = 0) { return *platform::EncodeDateTime(y, mo, d, h, mi, s); }

// Drives the periods without real time or chance. The environment's lambdas read the fixture's
// members at call time, so a test moves the clock or changes the draws of a period already built
// just by assigning now_, script_ or highDraws_.
class PeriodKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = vltest::TempDir() / "program";
    fs::create_directories(folder_);
    SetUpdateTaskFolder(folder_);
    TPeriodEnvironment env;
    env.now = [this] { return now_; };
    env.reseed = [] {};
    // Scripted values come first, reduced modulo upper so that they stay in 0..upper-1. Once the
    // script is empty each draw gives the same value, 0 or upper-1, so code that waits for a
    // different value will not get one here.
    env.random = [this](int upper) {
      if (!script_.empty()) {
        const int v = script_.front();
        script_.pop_front();
        return v % upper;
      }
      return highDraws_ ? upper - 1 : 0;
    };
    // Pauses return at once, so code that waits between draws costs the tests no time.
    env.pause = [](int) {};
    SetPeriodEnvironment(env);
  }
  // The lambdas hold this fixture's address, so they must be replaced before the fixture is
  // destroyed.
  void TearDown() override {
    SetPeriodEnvironment({});
    SetUpdateTaskFolder({});
  }
  // Builds a period ready to tick. A parse failure is reported with EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value. The callback keeps the pointer, so
  // the counter must outlive the period; the tests declare it first for that reason.
  template <class T>
  intf::IntfPtr<T> Parse(const std::string& json, int* arrivals) {
    auto period = intf::MakeIntf<T>("T");
    std::string error;
    EXPECT_TRUE(period->ParsePeriodFromJson(json, error)) << error;
    period->SetTaskID("T");
    period->SetOnArrival([arrivals] { ++*arrivals; });
    return period;
  }
  fs::path File() const { return folder_ / kUpdateTaskPersistFile; }

  fs::path folder_;
  TDateTime now_ = At(2024, 3, 10, 12, 0);
  bool highDraws_ = false;  // draws give their highest value
  std::deque<int> script_;  // draws given before that
};

// The test registers nothing itself: a null result here means that the kind was not known to
// NewExecPeriod by the time the tests ran.
TEST_F(PeriodKindsTest, KindsAreRegisteredWhenTheProgramStarts) {
  EXPECT_TRUE(NewExecPeriod(0, "T"));
  EXPECT_TRUE(NewExecPeriod(3, "T"));
  EXPECT_TRUE(NewExecPeriod(4, "T"));
}

// A missing period, an interval that is not positive and a missing date each give their own
// message. Only the beginning is compared, because the last message goes on after the method name
// in brackets.
TEST_F(PeriodKindsTest, Kind0ParseErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"execType":0})", "未找到周期类型为[0]的周期信息。"},
      {R"({"execType":0,"period":{"date":0}})", "日期执行间隔不能小于等于0。"},
      {R"({"execType":0,"period":{"date":-2}})", "日期执行间隔不能小于等于0。"},
      {R"({"execType":0,"period":{}})", "[TExecPeriod0.DoParsePeriodFromJson]"},
  };
  for (const Case& c : cases) {
    auto period = intf::MakeIntf<TExecPeriod0>("T");
    std::string error;
    EXPECT_FALSE(period->ParsePeriodFromJson(c.json, error)) << c.json;
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

TEST_F(PeriodKindsTest, Kind0EveryNDays) {
  struct Case {
    const char* name;
    TDateTime lastRun;  // 0: never
    bool due;
  };
  const TDateTime now = At(2024, 3, 10, 12, 0);
  // With an interval of 3 days the boundary is inclusive: now - 3 + 1/24 is 2 days and 23 hours
  // ago and not yet due, now - 3 is due. A last run in the future counts as due, so a clock set
  // back cannot block the task until time catches up.
  const Case cases[] = {
      {"never executed", 0, true},
      {"two days and 23 hours ago", now - 3 + 1.0 / 24, false},
      {"three days ago", now - 3, true},
      {"a week ago", now - 7, true},
      {"clock moved back before the last run", now + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int arrivals = 0;
    // Arrange the last run by a tick at that time.
    auto period = Parse<TExecPeriod0>(R"({"execType":0,"runOnceOnActvie":"1","period":{"date":3}})", &arrivals);
    // The run-once setting lets a new period arrive on its first tick, which sets the last run to
    // c.lastRun. The assertion guards the case: without that arrival the period would count as
    // never executed and be due for the wrong reason.
    if (c.lastRun != 0) {
      now_ = c.lastRun;
      period->DoPeroidTimerHandle();
      ASSERT_EQ(arrivals, 1);
      arrivals = 0;
    }
    // Only the clock moves between the arranged run and the question, so the answer depends on the
    // distance between the two times alone.
    now_ = now;
    EXPECT_EQ(period->IsArrivalDate(), c.due);
  }
  // The interval from the JSON ends up in the period's own section of the persist file.
  EXPECT_EQ(platform::ini::ReadString(File(), "period0", "Period0_Date", ""), "3");
}

// One file goes through three lives of the task: the first period runs and stores its flag, a
// second one loads the flag and stays quiet, and a third one loads a flag set back by hand and
// runs again.
TEST_F(PeriodKindsTest, Kind3RunsOnceAlsoAcrossARestart) {
  int arrivals = 0;
  auto period = Parse<TExecPeriod3>(R"({"execType":3,"runOnceOnActvie":"1"})", &arrivals);
  period->DoPeroidTimerHandle();
  EXPECT_EQ(arrivals, 1);
  // A whole day later the run-once setting is still on, yet the finished run wins.
  now_ += 1;
  period->DoPeroidTimerHandle();
  EXPECT_EQ(arrivals, 1);
  EXPECT_EQ(platform::ini::ReadString(File(), "period3", "Period3_HasExecute", ""), "True");

  // Shared by the next two periods: it must still be 0 after the restarted one and reach 1 only
  // through the reset one.
  int later = 0;
  // A new object stands for the restarted program. It learns of the earlier run only from the
  // file, so loading has to come before the tick.
  auto restarted = Parse<TExecPeriod3>(R"({"execType":3,"runOnceOnActvie":"1"})", &later);
  restarted->LoadPersistDatas();
  EXPECT_TRUE(restarted->HasExecute());
  restarted->DoPeroidTimerHandle();
  EXPECT_EQ(later, 0);

  // Writing False by hand makes the task eligible again; the flag is the only value changed.
  platform::ini::WriteString(File(), "period3", "Period3_HasExecute", "False");
  auto reset = Parse<TExecPeriod3>(R"({"execType":3,"runOnceOnActvie":"1"})", &later);
  reset->LoadPersistDatas();
  reset->DoPeroidTimerHandle();
  EXPECT_EQ(later, 1);
}

// The window starts and ends at 14:00:00, so no draw can shift the time: 13:00 is too early and
// 14:05 is past it. The same time on the next day adds nothing, because this kind runs once and
// not once a day.
TEST_F(PeriodKindsTest, Kind3WithoutRunOnceWaitsForItsWindow) {
  int arrivals = 0;
  auto period = Parse<TExecPeriod3>(R"({"execType":3,"execTime":"14:00:00--14:00:00"})", &arrivals);
  now_ = At(2024, 3, 10, 13, 0);
  period->DoPeroidTimerHandle();
  EXPECT_EQ(arrivals, 0);
  now_ = At(2024, 3, 10, 14, 5);
  period->DoPeroidTimerHandle();
  EXPECT_EQ(arrivals, 1);
  now_ = At(2024, 3, 11, 14, 5);
  period->DoPeroidTimerHandle();
  EXPECT_EQ(arrivals, 1);
}

TEST_F(PeriodKindsTest, Kind4ParseTable) {
  struct Case {
    const char* name;
    std::string levy;
    bool ok;
    std::string error;
    std::vector<int> days;
  };
  // Days are expected in the order they were listed, not sorted. A range is judged twice: one
  // ending beyond 31 is dropped whole, so 1..32 gives nothing, while 30..31 is accepted and then
  // loses only the day that April lacks. A frequency may go up to 1440, which is 24 * 60; 1441
  // fails the whole parse, as does 2147483648, one more than a 32-bit int holds.
  const Case cases[] = {
      {"single days and a range", R"([{"freq":1,"date":"5"},{"freq":2,"date":"1..3"}])", true, "", {5, 1, 2, 3}},
      {"a later item replaces a day", R"([{"freq":1,"date":"5"},{"freq":3,"date":5}])", true, "", {5}},
      {"reversed range adds nothing", R"([{"freq":1,"date":"5..3"}])", true, "", {}},
      {"day 31 in a 30-day month", R"([{"freq":1,"date":"30..31"}])", true, "", {30}},
      {"freq 0", R"([{"freq":0,"date":"5"}])", false, "taxLevy的频率或日期配置不正确。", {}},
      {"unreadable day", R"([{"freq":1,"date":"x"}])", false, "taxLevy的频率或日期配置不正确。", {}},
      {"unknown window set", R"([{"freq":1,"date":"5","timeCode":"nope"}])", false, "未找到代码为[nope]的时间策略信息。", {}},
      // A range reaching beyond the days a month can have adds nothing.
      {"endless range", R"([{"freq":1,"date":"1..2147483647"},{"freq":1,"date":"7"}])", true, "", {7}},
      {"range to day 32", R"([{"freq":1,"date":"1..32"}])", true, "", {}},
      // A day holds at most one time a minute.
      {"freq of every minute", R"([{"freq":1440,"date":"5"}])", true, "", {5}},
      {"freq beyond a day", R"([{"freq":1441,"date":"5"}])", false, "taxLevy的频率或日期配置不正确。", {}},
      {"freq beyond int", R"([{"freq":"2147483648","date":"5"}])", false, "taxLevy的频率或日期配置不正确。", {}},
  };
  // Must be set before parsing, because the days are checked against the month the clock shows at
  // that moment.
  now_ = At(2024, 4, 10, 9, 0);  // April: 30 days
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto period = intf::MakeIntf<TExecPeriod4>("T");
    std::string error;
    EXPECT_EQ(period->ParsePeriodFromJson(R"({"execType":4,"period":{"taxLevy":)" + c.levy + "}}", error), c.ok);
    EXPECT_EQ(error, c.error);
    std::vector<int> days;
    for (const auto& e : period->Days()) days.push_back(e.day);
    // After a failed parse the list of days is left unchecked; callers should not rely on what it
    // holds then.
    if (c.ok) {
      EXPECT_EQ(days, c.days);
    }
  }
  // A missing period object has its own message, different from the one for a bad taxLevy entry.
  auto period = intf::MakeIntf<TExecPeriod4>("T");
  std::string error;
  EXPECT_FALSE(period->ParsePeriodFromJson(R"({"execType":4})", error));
  EXPECT_EQ(error, "未找到周期类型为[4]的周期信息。");
}

// Day 31 is dropped while parsing in April and is not looked at again in May. At 10:05 on May 31
// the 10:00 window has passed, so the dropped day is what keeps the count at 0.
TEST_F(PeriodKindsTest, Kind4Day31ParsedInAShortMonthStaysAway) {
  int arrivals = 0;
  now_ = At(2024, 4, 10, 9, 0);
  auto period = Parse<TExecPeriod4>(
      R"({"execType":4,"execTime":"10:00:00--10:00:00","period":{"taxLevy":[{"freq":1,"date":"31"}]}})", &arrivals);
  now_ = At(2024, 5, 31, 10, 5);  // a 31-day month later on
  period->DoPeroidTimerHandle();
  EXPECT_EQ(arrivals, 0);
}

// The item names set T, which finds the code t, so the match ignores case. Its two windows of
// fixed times, 10:00 and 16:00, serve the frequency of 2. The period's own window of 07:00 must
// not be used: it would already bring an arrival at the 9:00 tick on the 15th.
TEST_F(PeriodKindsTest, Kind4DrawsTheDaysCountFromItsWindowSet) {
  int arrivals = 0;
  now_ = At(2024, 3, 14, 9, 0);
  auto period = Parse<TExecPeriod4>(
      R"({"execType":4,"execTime":"07:00:00--07:00:00","execTimes":[{"code":"t","execTime":"10:00:00--10:00:00,16:00:00--16:00:00"}],)"
      R"("period":{"randExec":"false","taxLevy":[{"freq":2,"date":"15","timeCode":"T"}]}})",
      &arrivals);
  struct Tick {
    TDateTime at;
    int arrivals;
  };
  // The counts are running totals, so the ticks must stay in order of time. The 12:00 tick shows
  // that the 10:00 run is not repeated, and the one on the 16th that the levy day is over.
  const Tick ticks[] = {
      {At(2024, 3, 14, 10, 5), 0},  // not a levy day
      {At(2024, 3, 15, 9, 0), 0},   {At(2024, 3, 15, 10, 5), 1}, {At(2024, 3, 15, 12, 0), 1},
      {At(2024, 3, 15, 16, 5), 2},  {At(2024, 3, 16, 10, 5), 2},
  };
  for (const Tick& t : ticks) {
    now_ = t.at;
    period->DoPeroidTimerHandle();
    EXPECT_EQ(arrivals, t.arrivals) << platform::FormatDateTime("yyyy-mm-dd hh:nn", t.at);
  }
  // The text "false" is read as a boolean and stored as 0, unlike kind 3's flag, which is stored
  // as True or False.
  EXPECT_FALSE(period->RandExec());
  EXPECT_EQ(platform::ini::ReadString(File(), "period4", "Period4_RandExec", ""), "0");
}

// Inherits the constructors, so MakeIntf builds it with the same argument as TExecPeriod1.
class TExecPeriod1Probe final : public TExecPeriod1 {
 public:
  using TExecPeriod1::TExecPeriod1;
  using TExecPeriodBase::ExecLevel;
};

// The finest list given decides the level: 0 with dates, 1 with months but no dates, 2 with years
// alone. Without one usable year the parse fails.
TEST_F(PeriodKindsTest, Kind1ParseTable) {
  struct Case {
    const char* name;
    std::string period;
    bool ok;
    int level;
    std::vector<std::string> years, months, dates;
  };
  // Lists come out sorted and padded to two digits: "15" and 1 become 01 and 15. Unusable entries
  // such as x, -1 or the reversed 2030..2029 are skipped without an error. A range is taken whole
  // or not at all, so 12..13 adds no month 12; that one comes from 11..12.
  const Case cases[] = {
      {"years and dates", R"({"years":["2024..2026"],"dates":["15",1]})", true, 0, {"2024", "2025", "2026"}, {}, {"01", "15"}},
      {"years and months", R"({"years":["2024"],"months":["3..4","12"]})", true, 1, {"2024"}, {"03", "04", "12"}, {}},
      {"only years", R"({"years":["2024","x","-1","2030..2029"]})", true, 2, {"2024"}, {}, {}},
      {"no years", R"({"months":["1"]})", false, 0, {}, {}, {}},
      // Ranges end within the calendar: one reaching beyond it is left out
      // instead of counting up to the end of int.
      {"ranges beyond the calendar",
       R"({"years":["2024","2025..2147483647","10000..10001"],"months":["11..12","1..2147483647","12..13"],)"
       R"("dates":["30..31","1..32","0..2147483647","7"]})",
       true, 0, {"2024"}, {"11", "12"}, {"07", "30", "31"}},
      {"only an endless range of years", R"({"years":["1..2147483647"]})", false, 0, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto period = intf::MakeIntf<TExecPeriod1Probe>("T");
    std::string error;
    EXPECT_EQ(period->ParsePeriodFromJson(R"({"execType":1,"period":)" + c.period + "}", error), c.ok) << error;
    // Each failure has the same message, and the level and lists are not compared after one.
    if (!c.ok) {
      EXPECT_EQ(error, "周期类型为[1]的周期信息配置不正确，请检查。");
      continue;
    }
    EXPECT_EQ(period->ExecLevel(), c.level);
    EXPECT_EQ(period->Years(), c.years);
    EXPECT_EQ(period->Months(), c.months);
    EXPECT_EQ(period->Dates(), c.dates);
  }
}

// Years with dates give level 0, where the month is looked up in its list too, and an empty list
// matches no month. The second period adds 1..12 and is due on listed dates only: July 14 fails by
// its date and 2027 by its year.
TEST_F(PeriodKindsTest, Kind1YearsAndDatesNeedMonthsToBeDue) {
  int arrivals = 0;
  auto without = Parse<TExecPeriod1>(R"({"execType":1,"period":{"years":["2024..2026"],"dates":["1","15"]}})", &arrivals);
  auto with = Parse<TExecPeriod1>(
      R"({"execType":1,"period":{"years":["2024..2026"],"months":["1..12"],"dates":["1","15"]}})", &arrivals);
  struct Day {
    TDateTime at;
    bool withMonths;
  };
  const Day days[] = {{At(2024, 3, 1, 9, 0), true}, {At(2025, 7, 15, 9, 0), true}, {At(2025, 7, 14, 9, 0), false},
                      {At(2027, 1, 1, 9, 0), false}};
  for (const Day& d : days) {
    now_ = d.at;
    EXPECT_FALSE(without->IsArrivalDate()) << "no months listed: never due";
    EXPECT_EQ(with->IsArrivalDate(), d.withMonths) << platform::FormatDateTime("yyyy-mm-dd", d.at);
  }
}

// With only a year listed, month and day are both drawn. Even the highest draws give month 11 and,
// of November's 30 days, day 29, so 12 and 30 cannot be reached.
TEST_F(PeriodKindsTest, Kind1DrawsNeitherDecemberNorTheLastDay) {
  highDraws_ = true;
  int arrivals = 0;
  auto period = Parse<TExecPeriod1>(R"({"execType":1,"period":{"years":["2024"]}})", &arrivals);
  // The clock is set to the day the highest draws will give; asking IsArrivalDate then makes the
  // draw and finds it due today.
  now_ = At(2024, 11, 29, 9, 0);  // November: 30 days
  EXPECT_TRUE(period->IsArrivalDate());
  EXPECT_EQ(period->DrawnMonths(), std::vector<int>{11});
  EXPECT_EQ(period->DrawnDates(), std::vector<int>{29});
  // No tick has run in this test, so the drawn values are saved explicitly.
  period->SavePersistDatas();
  EXPECT_EQ(platform::ini::ReadString(File(), "period1", "Period1_Month", ""), "11");
  EXPECT_EQ(platform::ini::ReadString(File(), "period1", "Period1_Date", ""), "29");

  // An entry that cannot be read loads as -1 instead of being dropped, so the list keeps its
  // length and the other entries their places.
  platform::ini::WriteString(File(), "period1", "Period1_Date", "29,x");
  auto restarted = Parse<TExecPeriod1>(R"({"execType":1,"period":{"years":["2024"]}})", &arrivals);
  restarted->LoadPersistDatas();
  EXPECT_EQ(restarted->DrawnMonths(), std::vector<int>{11});
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(restarted->DrawnDates(), (std::vector<int>{29, -1}));
}

TEST_F(PeriodKindsTest, Kind2DrawTable) {
  struct Case {
    const char* name;
    std::string period;
    std::deque<int> script;
    std::vector<int> drawnDates;
  };
  // In the first case draw 0 picks 5, the second 0 picks 5 again and is refused, and 3 picks 8.
  // With three dates, 3 div 2 is 1, below 2, so 5 may come twice. The even spread steps by 4 div 2
  // = 2 and takes the first and third date. In the last case the script is empty, each draw is 0
  // and only 5 can come, so the draw must give up with one date.
  const Case cases[] = {
      // 21 listed dates: 21 div 2 is not below 2, so the two dates differ.
      {"two distinct listed dates", R"({"years":["2024"],"months":["1..12"],"dates":["5..25"],"execCount":2,"randExec":1})",
       {0, 0, 3}, {5, 8}},
      {"few listed dates may repeat", R"({"years":["2024"],"months":["1..12"],"dates":["5","6","7"],"execCount":2,"randExec":1})",
       {0, 0}, {5, 5}},
      {"even spread over the list", R"({"years":["2024"],"months":["1..12"],"dates":["1..4"],"execCount":2,"randExec":0})",
       {}, {1, 3}},
      // Distinct values required, but only one listed date lies in the month.
      {"draw that must end", R"({"years":["2024"],"months":["1..12"],"dates":["5","40","41","42"],"execCount":2,"randExec":1})",
       {}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int arrivals = 0;
    // Assigning the whole script also drops values the previous case left over.
    script_ = c.script;
    auto period = Parse<TExecPeriod2>(R"({"execType":2,"period":)" + c.period + "}", &arrivals);
    now_ = At(2024, 3, 5, 9, 0);
    // Called for its side effect: the dates are drawn here, and whether today is due does not
    // matter.
    period->IsArrivalDate();
    EXPECT_EQ(period->DrawnDates(), c.drawnDates);
  }
}

// Today is the one listed date, so only the count stands in the way: two runs cannot be served by
// one date. Nothing is drawn, but the settings are still saved.
TEST_F(PeriodKindsTest, Kind2WithFewerListedDatesThanRunsIsNeverDue) {
  int arrivals = 0;
  auto period = Parse<TExecPeriod2>(
      R"({"execType":2,"period":{"years":["2024"],"months":["3"],"dates":["5"],"execCount":2,"randExec":1}})", &arrivals);
  now_ = At(2024, 3, 5, 9, 0);
  EXPECT_FALSE(period->IsArrivalDate());
  EXPECT_TRUE(period->DrawnDates().empty());
  period->SavePersistDatas();
  EXPECT_EQ(platform::ini::ReadString(File(), "period2", "Period2_ExecCount", ""), "2");
  EXPECT_EQ(platform::ini::ReadString(File(), "period2", "Period2_RandExec", ""), "1");
}

// Parse-time bounds of counts: kind 2's runs per period are no more than a
// month's days; detection and generation intervals that do not fit 32-bit
// milliseconds read as missing (15 minutes).
TEST_F(PeriodKindsTest, CountsAndIntervalsOutOfBounds) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    int32_t detectInterval;
  };
  // Leaves the period object open: each case adds execCount and the two closing braces.
  const std::string years = R"("period":{"years":["2024"],"months":["1..12"],"dates":["1..31"],"randExec":1,)";
  // Intervals are given in minutes and kept in milliseconds: 1440 * 60000 is 86400000 and fits,
  // while 99999999 * 60000 is about 6e12 and falls back to 15 * 60000 = 900000. An interval out of
  // bounds does not fail the parse, but a count out of bounds does.
  const Case cases[] = {
      {"31 runs", R"({"execType":2,)" + years + R"("execCount":31}})", true, 900000},
      {"32 runs", R"({"execType":2,)" + years + R"("execCount":32}})", false, 0},
      {"two thousand million runs", R"({"execType":2,)" + years + R"("execCount":2000000000}})", false, 0},
      {"runs beyond int", R"({"execType":2,)" + years + R"("execCount":9000000000}})", false, 0},
      {"interval of a day", R"({"execType":2,"DetectInterval":1440,)" + years + R"("execCount":1}})", true, 86400000},
      {"interval beyond 32 bits", R"({"execType":2,"DetectInterval":"99999999",)" + years + R"("execCount":1}})", true,
       900000},
      {"interval beyond int", R"({"execType":2,"DetectInterval":1e12,"GenTimeInterval":-1e15,)" + years +
                                  R"("execCount":1}})",
       true, 900000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto period = intf::MakeIntf<TExecPeriod2>("T");
    std::string error;
    EXPECT_EQ(period->ParsePeriodFromJson(c.json, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_EQ(error, "周期类型为[2]的周期信息配置不正确，请检查。");
      continue;
    }
    EXPECT_EQ(period->GetDetectInterval(), c.detectInterval);
  }
}

// UpdateTaskPersist.dat damaged or cut off: every stored count and level
// that its period cannot hold reads as missing, so one tick draws a bounded
// number of times and writes sound values back. A draw that runs away is
// stopped by the pause counter and shows as too many pauses.
class DamagedPersistTest : public PeriodKindsTest {
 protected:
  // Only has to end an endless loop; the test's own limit of 5000 pauses decides whether a case
  // fails.
  static constexpr long kRunaway = 200000;
  // The base class must run first: its environment is copied with clock and draws, and only the
  // pause is replaced.
  void SetUp() override {
    PeriodKindsTest::SetUp();
    TPeriodEnvironment env = PeriodEnvironment();
    env.pause = [this](int) {
      if (++pauses_ > kRunaway) throw std::runtime_error("runaway draw");
    };
    SetPeriodEnvironment(env);
  }
  long pauses_ = 0;
};

TEST_F(DamagedPersistTest, OutOfBoundsValuesReadAsMissing) {
  // Every level is listed (ExecLevel 0 after parsing), the whole day is one
  // window, so the tick reaches today's draw.
  const std::string kind1 =
      R"({"execType":1,"execTime":"00:00:00--23:59:59","period":{"years":["2024"],"months":["1..12"],"dates":["1..31"]}})";
  const std::string kind2 =
      R"({"execType":2,"execTime":"00:00:00--23:59:59","period":{"years":["2024"],"months":["1..12"],"dates":["1..31"],)"
      R"("execCount":1,"randExec":1}})";
  // Dates the stored times to the day on the fixed clock, so it has to change together with now_
  // in the loop.
  const std::string today = "ExecTimeToday=2024-03-10 00:00:00\r\n";
  struct Case {
    const char* name;
    int kind;
    std::string stored;     // the file's whole text
    // A stored level of 0 to 2 is taken over, here 1 or 2; for 7 or -3 the parsed level 0 stays.
    int execLevel;          // after loading
    std::string execTimeCount, execCount, hasExecCount, drawnMonths;  // written back by the tick ("" = not checked)
  };
  std::string manyTimes = "ExecTimes=";
  for (int i = 0; i < 5000; ++i) manyTimes += "12:00:00,";
  // Each entry is a valid month, so only the length of 40, more than the 31 runs a period can
  // have, makes the list unusable.
  std::string manyMonths = "Period2_Month=";
  for (int i = 0; i < 40; ++i) manyMonths += "3,";
  // Bounds are inclusive: 1440 times and 31 runs survive, 1441 and 20000 become 1. An overlong
  // month list is redrawn, and draw 0 gives month 1, while a single bad month only turns into -1.
  // The run counters restart at 0 and the forced run makes them 1; 2147483647 could not be counted
  // up without overflow. The zero byte is appended as a character because a literal would end
  // there when converted to a string.
  const Case cases[] = {
      {"twenty million times a day", 1, "[period1]\r\nExecTimeCount=20000000\r\n" + today, 0, "1", "", "", ""},
      {"times count -1", 1, "[period1]\r\nExecTimeCount=-1\r\n" + today, 0, "1", "", "", ""},
      {"times count 0", 1, "[period1]\r\nExecTimeCount=0\r\n" + today, 0, "1", "", "", ""},
      {"one time a minute", 1, "[period1]\r\nExecTimeCount=1440\r\n" + today, 0, "1440", "", "", ""},
      {"a day's times plus one", 1, "[period1]\r\nExecTimeCount=1441\r\n" + today, 0, "1", "", "", ""},
      {"times count beyond int", 1, "[period1]\r\nExecTimeCount=99999999999\r\n" + today, 0, "1", "", "", ""},
      {"five thousand stored times", 1, "[period1]\r\nExecTimeCount=2\r\n" + manyTimes + "\r\n" + today, 0, "2", "",
       "", ""},
      {"level 7", 1, "[period1]\r\nExecLevel=7\r\n", 0, "1", "", "", ""},
      {"level -3", 1, "[period1]\r\nExecLevel=-3\r\n", 0, "1", "", "", ""},
      {"level 1 with two thousand million runs", 2,
       "[period2]\r\nExecLevel=1\r\nPeriod2_ExecCount=2000000000\r\n", 1, "1", "1", "", ""},
      {"runs -5", 2, "[period2]\r\nExecLevel=1\r\nPeriod2_ExecCount=-5\r\n", 1, "1", "1", "", ""},
      {"runs of a month", 2, "[period2]\r\nExecLevel=1\r\nPeriod2_ExecCount=31\r\n", 1, "1", "31", "", ""},
      // Drawn in this month (no new year or month forgets them): a stored
      // list longer than any period draws is drawn afresh.
      {"more drawn months than runs can give", 2,
       "[period2]\r\nExecLevel=1\r\nLastDetectTime=2024-03-10 11:00:00\r\n" + manyMonths + "\r\n", 1, "1", "1", "",
       "1"},
      {"drawn months out of the calendar", 2, "[period2]\r\nExecLevel=2\r\nLastDetectTime=2024-03-10 11:00:00\r\nPeriod2_Month=99,3\r\n", 2, "1", "1", "",
       "-1,3"},
      {"cut off in a count", 2, "[period2]\r\nExecLevel=1\r\nPeriod2_ExecCount=20000", 1, "1", "1", "", ""},
      {"cut off in a key", 1, "[period1]\r\nExecLevel=1\r\nExecTimeCou", 1, "1", "", "", ""},
      {"cut off in the section name", 1, "[peri", 0, "1", "", "", ""},
      {"binary bytes", 1, std::string("[period1]\r\nExecTimeCount=\x01\xff") + '\0' + "7\r\nExecLevel=\xfe\r\n", 0, "1",
       "", "", ""},
      {"run counter that cannot count on", 1,
       "[period1]\r\nHasExecCount=2147483647\r\n[command]\r\nImmediateExecOnce=1\r\n", 0, "", "", "1", ""},
      {"negative run counter", 1, "[period1]\r\nHasExecCount=-4\r\n[command]\r\nImmediateExecOnce=1\r\n", 0, "",
       "", "1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole file, so nothing the previous case's tick wrote back can leak into this
    // one.
    vltest::WriteFile(File(), c.stored);
    pauses_ = 0;
    now_ = At(2024, 3, 10, 12, 0);
    int arrivals = 0;
    intf::IntfPtr<TExecPeriodBase> period;
    if (c.kind == 1)
      period = Parse<TExecPeriod1>(kind1, &arrivals);
    else
      period = Parse<TExecPeriod2>(kind2, &arrivals);
    // Loading comes after parsing, so the parsed settings are in place as the fallback for stored
    // values that are refused.
    period->LoadPersistDatas();
    EXPECT_EQ(period->ExecLevel(), c.execLevel);
    period->DoPeroidTimerHandle();
    // Not an assertion that stops the test, so the values written back are still compared after
    // too many pauses.
    EXPECT_LT(pauses_, 5000);
    const std::string section = "period" + std::to_string(c.kind);
    // Reads the file at each call, so it shows what the tick has written. A missing key reads as
    // empty text and fails against an expected value.
    const auto stored = [&](const char* key) { return platform::ini::ReadString(File(), section, key, ""); };
    if (!c.execTimeCount.empty()) {
      EXPECT_EQ(stored("ExecTimeCount"), c.execTimeCount);
    }
    if (!c.execCount.empty()) {
      EXPECT_EQ(stored("Period2_ExecCount"), c.execCount);
    }
    if (!c.hasExecCount.empty()) {
      EXPECT_EQ(stored("HasExecCount"), c.hasExecCount);
    }
    if (!c.drawnMonths.empty()) {
      EXPECT_EQ(stored("Period2_Month"), c.drawnMonths);
    }
  }
}

}  // namespace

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

TDateTime At(int y, int mo, int d, int h, int mi, int s = 0) { return *platform::EncodeDateTime(y, mo, d, h, mi, s); }

class PeriodKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = vltest::TempDir() / "program";
    fs::create_directories(folder_);
    SetUpdateTaskFolder(folder_);
    TPeriodEnvironment env;
    env.now = [this] { return now_; };
    env.reseed = [] {};
    env.random = [this](int upper) {
      if (!script_.empty()) {
        const int v = script_.front();
        script_.pop_front();
        return v % upper;
      }
      return highDraws_ ? upper - 1 : 0;
    };
    env.pause = [](int) {};
    SetPeriodEnvironment(env);
  }
  void TearDown() override {
    SetPeriodEnvironment({});
    SetUpdateTaskFolder({});
  }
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

TEST_F(PeriodKindsTest, KindsAreRegisteredWhenTheProgramStarts) {
  EXPECT_TRUE(NewExecPeriod(0, "T"));
  EXPECT_TRUE(NewExecPeriod(3, "T"));
  EXPECT_TRUE(NewExecPeriod(4, "T"));
}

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
    if (c.lastRun != 0) {
      now_ = c.lastRun;
      period->DoPeroidTimerHandle();
      ASSERT_EQ(arrivals, 1);
      arrivals = 0;
    }
    now_ = now;
    EXPECT_EQ(period->IsArrivalDate(), c.due);
  }
  EXPECT_EQ(platform::ini::ReadString(File(), "period0", "Period0_Date", ""), "3");
}

TEST_F(PeriodKindsTest, Kind3RunsOnceAlsoAcrossARestart) {
  int arrivals = 0;
  auto period = Parse<TExecPeriod3>(R"({"execType":3,"runOnceOnActvie":"1"})", &arrivals);
  period->DoPeroidTimerHandle();
  EXPECT_EQ(arrivals, 1);
  now_ += 1;
  period->DoPeroidTimerHandle();
  EXPECT_EQ(arrivals, 1);
  EXPECT_EQ(platform::ini::ReadString(File(), "period3", "Period3_HasExecute", ""), "True");

  int later = 0;
  auto restarted = Parse<TExecPeriod3>(R"({"execType":3,"runOnceOnActvie":"1"})", &later);
  restarted->LoadPersistDatas();
  EXPECT_TRUE(restarted->HasExecute());
  restarted->DoPeroidTimerHandle();
  EXPECT_EQ(later, 0);

  platform::ini::WriteString(File(), "period3", "Period3_HasExecute", "False");
  auto reset = Parse<TExecPeriod3>(R"({"execType":3,"runOnceOnActvie":"1"})", &later);
  reset->LoadPersistDatas();
  reset->DoPeroidTimerHandle();
  EXPECT_EQ(later, 1);
}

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
  const Case cases[] = {
      {"single days and a range", R"([{"freq":1,"date":"5"},{"freq":2,"date":"1..3"}])", true, "", {5, 1, 2, 3}},
      {"a later item replaces a day", R"([{"freq":1,"date":"5"},{"freq":3,"date":5}])", true, "", {5}},
      {"reversed range adds nothing", R"([{"freq":1,"date":"5..3"}])", true, "", {}},
      {"day 31 in a 30-day month", R"([{"freq":1,"date":"30..31"}])", true, "", {30}},
      {"freq 0", R"([{"freq":0,"date":"5"}])", false, "taxLevy的频率或日期配置不正确。", {}},
      {"unreadable day", R"([{"freq":1,"date":"x"}])", false, "taxLevy的频率或日期配置不正确。", {}},
      {"unknown window set", R"([{"freq":1,"date":"5","timeCode":"nope"}])", false, "未找到代码为[nope]的时间策略信息。", {}},
  };
  now_ = At(2024, 4, 10, 9, 0);  // April: 30 days
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto period = intf::MakeIntf<TExecPeriod4>("T");
    std::string error;
    EXPECT_EQ(period->ParsePeriodFromJson(R"({"execType":4,"period":{"taxLevy":)" + c.levy + "}}", error), c.ok);
    EXPECT_EQ(error, c.error);
    std::vector<int> days;
    for (const auto& e : period->Days()) days.push_back(e.day);
    if (c.ok) {
      EXPECT_EQ(days, c.days);
    }
  }
  auto period = intf::MakeIntf<TExecPeriod4>("T");
  std::string error;
  EXPECT_FALSE(period->ParsePeriodFromJson(R"({"execType":4})", error));
  EXPECT_EQ(error, "未找到周期类型为[4]的周期信息。");
}

TEST_F(PeriodKindsTest, Kind4Day31ParsedInAShortMonthStaysAway) {
  int arrivals = 0;
  now_ = At(2024, 4, 10, 9, 0);
  auto period = Parse<TExecPeriod4>(
      R"({"execType":4,"execTime":"10:00:00--10:00:00","period":{"taxLevy":[{"freq":1,"date":"31"}]}})", &arrivals);
  now_ = At(2024, 5, 31, 10, 5);  // a 31-day month later on
  period->DoPeroidTimerHandle();
  EXPECT_EQ(arrivals, 0);
}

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
  EXPECT_FALSE(period->RandExec());
  EXPECT_EQ(platform::ini::ReadString(File(), "period4", "Period4_RandExec", ""), "0");
}

class TExecPeriod1Probe final : public TExecPeriod1 {
 public:
  using TExecPeriod1::TExecPeriod1;
  using TExecPeriodBase::ExecLevel;
};

TEST_F(PeriodKindsTest, Kind1ParseTable) {
  struct Case {
    const char* name;
    std::string period;
    bool ok;
    int level;
    std::vector<std::string> years, months, dates;
  };
  const Case cases[] = {
      {"years and dates", R"({"years":["2024..2026"],"dates":["15",1]})", true, 0, {"2024", "2025", "2026"}, {}, {"01", "15"}},
      {"years and months", R"({"years":["2024"],"months":["3..4","12"]})", true, 1, {"2024"}, {"03", "04", "12"}, {}},
      {"only years", R"({"years":["2024","x","-1","2030..2029"]})", true, 2, {"2024"}, {}, {}},
      {"no years", R"({"months":["1"]})", false, 0, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto period = intf::MakeIntf<TExecPeriod1Probe>("T");
    std::string error;
    EXPECT_EQ(period->ParsePeriodFromJson(R"({"execType":1,"period":)" + c.period + "}", error), c.ok) << error;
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

TEST_F(PeriodKindsTest, Kind1DrawsNeitherDecemberNorTheLastDay) {
  highDraws_ = true;
  int arrivals = 0;
  auto period = Parse<TExecPeriod1>(R"({"execType":1,"period":{"years":["2024"]}})", &arrivals);
  now_ = At(2024, 11, 29, 9, 0);  // November: 30 days
  EXPECT_TRUE(period->IsArrivalDate());
  EXPECT_EQ(period->DrawnMonths(), std::vector<int>{11});
  EXPECT_EQ(period->DrawnDates(), std::vector<int>{29});
  period->SavePersistDatas();
  EXPECT_EQ(platform::ini::ReadString(File(), "period1", "Period1_Month", ""), "11");
  EXPECT_EQ(platform::ini::ReadString(File(), "period1", "Period1_Date", ""), "29");

  platform::ini::WriteString(File(), "period1", "Period1_Date", "29,x");
  auto restarted = Parse<TExecPeriod1>(R"({"execType":1,"period":{"years":["2024"]}})", &arrivals);
  restarted->LoadPersistDatas();
  EXPECT_EQ(restarted->DrawnMonths(), std::vector<int>{11});
  EXPECT_EQ(restarted->DrawnDates(), (std::vector<int>{29, -1}));
}

TEST_F(PeriodKindsTest, Kind2DrawTable) {
  struct Case {
    const char* name;
    std::string period;
    std::deque<int> script;
    std::vector<int> drawnDates;
  };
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
    script_ = c.script;
    auto period = Parse<TExecPeriod2>(R"({"execType":2,"period":)" + c.period + "}", &arrivals);
    now_ = At(2024, 3, 5, 9, 0);
    period->IsArrivalDate();
    EXPECT_EQ(period->DrawnDates(), c.drawnDates);
  }
}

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

}  // namespace

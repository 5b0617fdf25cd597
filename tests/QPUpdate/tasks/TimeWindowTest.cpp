// Time windows on a fixed clock and scripted draws: the window text, the
// random draw, the even spread, arrival, and the persisted keys.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriodBase.h"
#include "platform/IniFile.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace voreltabgup;
using platform::TDateTime;

namespace {

// The result is dereferenced without a check, so pass only parts that form a valid date and time.
TDateTime At(int y, int mo, int d, int h, int mi, int s = 0) { return *platform::EncodeDateTime(y, mo, d, h, mi, s); }
// In this format minutes are written nn, since mm stands for the month.
std::string Hms(TDateTime t) { return platform::FormatDateTime("hh:nn:ss", t); }

// Replaces the clock, the seeding, the random source and the pause with members of the fixture, so
// draws are repeatable and no test really waits.
class TimeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TPeriodEnvironment env;
    env.now = [this] { return now_; };
    env.reseed = [this] { ++reseeds_; };
    // Notes the limit asked for, then gives the next scripted draw, or 0 when the script has run
    // out. The remainder keeps the value between 0 and upper - 1; upper must not be 0.
    env.random = [this](int upper) {
      uppers_.push_back(upper);
      int value = 0;
      if (!draws_.empty()) {
        value = draws_.front();
        draws_.pop_front();
      }
      return value % upper;
    };
    env.pause = [this](int ms) { pausedMs_ += ms; };
    SetPeriodEnvironment(env);
  }
  // The functions set above capture this fixture, so they must be replaced before it is destroyed.
  void TearDown() override { SetPeriodEnvironment({}); }

  // Parsing has to come first because it resets the count to 1 and random mode to on; values set
  // earlier would be lost. The default interval of 900000 ms is 15 minutes.
  std::vector<std::string> Draw(const std::string& text, int count, bool random, int genMs = 900000) {
    auto set = intf::MakeIntf<TTimePeriod>();
    std::string error;
    EXPECT_TRUE(set->ParsePeriodFromText(text, error)) << error;
    set->SetRandExec(random);
    set->SetExecTimeCount(count);
    set->SetGenInterval(genMs);
    set->Generate();
    std::vector<std::string> out;
    for (TDateTime t : set->Times()) out.push_back(Hms(t));
    return out;
  }

  TDateTime now_ = At(2024, 3, 5, 10, 0);
  std::deque<int> draws_;
  std::vector<int> uppers_;
  int reseeds_ = 0;
  int pausedMs_ = 0;
};

using Times = std::vector<std::string>;

// Random mode leaves out what lies before the current time, while the even spread ignores the
// clock: a 12:00 window checked at 13:00 gives nothing in random mode but 12:00 in even mode.
TEST_F(TimeWindowTest, DrawTable) {
  struct Case {
    const char* name;
    const char* text;
    int count;
    bool random;
    TDateTime now;
    std::deque<int> draws;
    Times times;
  };
  const TDateTime ten = At(2024, 3, 5, 10, 0), nine = At(2024, 3, 5, 9, 0), one = At(2024, 3, 5, 13, 0);
  // The even step is the total window length divided by the count. For 08:00-09:00 and 14:00-15:00
  // with 4 times that is 120 / 4 = 30 minutes: offsets 0, 30 and 60 fall in the first window, its
  // end included, and offset 90 falls 30 minutes into the second. In random mode draw 5 means the
  // sixth quarter hour after 10:00, which is 11:30, and draw 0 means 10:15.
  const Case cases[] = {
      // Only 10:00-12:00 counts: 8 slots, picks 1..6 quarter hours after 10:00, sorted.
      {"random raised to the generation time", "08:00:00--12:00:00", 2, true, ten, {5, 0}, {"10:15:00", "11:30:00"}},
      {"random lowest and highest pick", "08:00:00--12:00:00", 2, true, ten, {0, 5}, {"10:15:00", "11:30:00"}},
      {"even spread is not raised", "08:00:00--12:00:00", 2, false, ten, {}, {"08:00:00", "10:00:00"}},
      {"even spread over two windows", "08:00:00--09:00:00,14:00:00--15:00:00", 4, false, ten, {},
       {"08:00:00", "08:30:00", "09:00:00", "14:30:00"}},
      {"zero-length before noon, random", "12:00:00--12:00:00", 1, true, ten, {}, {"12:00:00"}},
      {"zero-length before noon, even", "12:00:00--12:00:00", 1, false, ten, {}, {"12:00:00"}},
      {"zero-length after noon, random", "12:00:00--12:00:00", 1, true, one, {}, {}},
      {"zero-length after noon, even", "12:00:00--12:00:00", 1, false, one, {}, {"12:00:00"}},
      {"one-digit hour gives the empty window", "8:00:00--10:00:00", 1, true, ten, {}, {}},
      {"window already over", "08:00:00--09:00:00", 1, true, ten, {}, {}},
      {"blanks and quotes separate items", " \"10:30:00--10:30:00\"   11:00:00--11:00:00 ", 2, true, ten, {},
       {"10:30:00", "11:00:00"}},
      // Draws that must end.
      {"zero-length windows already give the count", "12:00:00--12:00:00,13:00:00--13:20:00", 1, true, nine, {},
       {"12:00:00"}},
      {"more zero-length times than the count are cut", "12:00:00--12:00:00,12:30:00--12:30:00", 1, true, nine, {},
       {"12:00:00"}},
      {"one slot fills the count with repeats", "10:00:00--10:20:00", 3, true, nine, {},
       {"10:15:00", "10:15:00", "10:15:00"}},
      {"no slot at all", "10:00:00--10:10:00", 2, true, nine, {}, {}},
      {"even spread from midnight is not skipped", "00:00:00--02:00:00", 2, false, nine, {}, {"01:00:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = c.now;
    // Assigning the whole script also drops draws an earlier case left unused.
    draws_ = c.draws;
    EXPECT_EQ(Draw(c.text, c.count, c.random), c.times);
  }
}

TEST_F(TimeWindowTest, RandomPicksStayOnQuarterHoursInsideTheOpenWindow) {
  for (int pick = 0; pick < 6; ++pick) {
    SCOPED_TRACE(pick);
    // Cleared for each pick, so the check at the end of the loop sees the limits of this one draw.
    // The seeding and pause counters run on over all picks.
    uppers_.clear();
    draws_ = {pick};
    const Times times = Draw("08:00:00--12:00:00", 1, true);
    ASSERT_EQ(times.size(), 1u);
    const TDateTime t = *ParseTimeOfDay(times[0]);
    // Times are fractions of a day, and 1e-9 of a day is about 0.09 ms, enough to absorb
    // floating-point error but far below a second.
    EXPECT_GE(t, *ParseTimeOfDay("10:15:00") - 1e-9);
    EXPECT_LE(t, *ParseTimeOfDay("11:45:00") + 1e-9);
    EXPECT_EQ(times[0].substr(3, 2) == "00" || times[0].substr(3, 2) == "15" || times[0].substr(3, 2) == "30" ||
                  times[0].substr(3, 2) == "45",
              true)
        << times[0];
    // One time needs exactly one draw, and its limit of 6 matches the six values the loop tries.
    EXPECT_EQ(uppers_, std::vector<int>{6});
  }
  EXPECT_GT(reseeds_, 0);
  EXPECT_GT(pausedMs_, 0) << "the pauses go through the environment";
}

TEST_F(TimeWindowTest, ParseErrorsAndClear) {
  auto set = intf::MakeIntf<TTimePeriod>();
  // Values other than the defaults, so the reset to 1 and to random mode is visible even though
  // the parse fails.
  set->SetExecTimeCount(3);
  set->SetRandExec(false);
  std::string error;
  // An item without the "--" separator is an error. The later texts fail on an hour of 25 and on a
  // start without seconds, while an empty text is valid and gives no windows.
  EXPECT_FALSE(set->ParsePeriodFromText("08:00:00", error));
  EXPECT_TRUE(error.starts_with("[TTimePeriod.ParsePeriodFromText]")) << error;
  EXPECT_EQ(set->GetExecTimeCount(), 1) << "cleared first";
  EXPECT_TRUE(set->GetRandExec());
  EXPECT_FALSE(set->ParsePeriodFromText("08:00:00--25:00:00", error));
  EXPECT_FALSE(set->ParsePeriodFromText("08:00--09:00:00", error));
  EXPECT_TRUE(set->ParsePeriodFromText("", error));
  EXPECT_TRUE(set->GetWindows().empty());
  // An interval of zero is replaced by one minute.
  set->SetGenInterval(0);
  EXPECT_EQ(set->GetGenInterval(), 60000);
}

// The first check of a day draws the times; later checks only compare. A time counts as arrived
// from its own minute until the interval has passed, both ends included: for 10:15 and 15 minutes,
// 10:15 and 10:30 answer true and 10:31 false. For 11:30 the end is 11:45, so 11:46 is too late.
TEST_F(TimeWindowTest, ArrivalWithinTheIntervalAfterATime) {
  auto set = intf::MakeIntf<TTimePeriod>();
  std::string error;
  ASSERT_TRUE(set->ParsePeriodFromText("08:00:00--12:00:00", error));
  set->SetExecTimeCount(2);
  set->SetGenInterval(900000);
  draws_ = {0, 5};  // 10:15 and 11:30
  struct Tick {
    int h, m;
    bool arrival;
  };
  const Tick ticks[] = {{10, 0, false}, {10, 14, false}, {10, 15, true}, {10, 30, true},
                        {10, 31, false}, {11, 40, true}, {11, 46, false}};
  // The ticks must stay in ascending order, since the first one at 10:00 fixes which times are
  // drawn.
  for (const Tick& t : ticks) {
    SCOPED_TRACE(std::to_string(t.h) + ":" + std::to_string(t.m));
    now_ = At(2024, 3, 5, t.h, t.m);
    EXPECT_EQ(set->IsArrival(900000), t.arrival);
  }
  EXPECT_EQ(uppers_.size(), 2u) << "drawn once for the day";
  // A new day draws again.
  now_ = At(2024, 3, 6, 7, 0);
  draws_ = {1, 2};
  // At 07:00 the window hasn't opened yet, so the answer is false, but the check has already drawn
  // both times for the new day.
  EXPECT_FALSE(set->IsArrival(900000));
  EXPECT_EQ(uppers_.size(), 4u);
  // The stored date includes the time of day of the draw.
  EXPECT_DOUBLE_EQ(set->GetGenDate(), now_);
}

// The check a day back only moves the generation date to the new now and answers false, although
// 10:05 lies within 15 minutes of 10:00. The next call finds the same day and compares as usual.
TEST_F(TimeWindowTest, ClockMovedBackAnswersFalseAndKeepsTheTimes) {
  auto set = intf::MakeIntf<TTimePeriod>();
  std::string error;
  ASSERT_TRUE(set->ParsePeriodFromText("10:00:00--10:00:00", error));
  now_ = At(2024, 3, 6, 9, 0);
  EXPECT_FALSE(set->IsArrival(900000));
  ASSERT_EQ(set->Times().size(), 1u);
  now_ = At(2024, 3, 5, 10, 5);  // a day back
  EXPECT_FALSE(set->IsArrival(900000));
  EXPECT_DOUBLE_EQ(set->GetGenDate(), now_);
  EXPECT_TRUE(set->IsArrival(900000)) << "same day now: the kept time fires";
}

TEST_F(TimeWindowTest, ZeroSlotsDrawAgainAtEveryCheck) {
  auto set = intf::MakeIntf<TTimePeriod>();
  std::string error;
  // The first window is 5 minutes long and holds no quarter-hour slot, so the two times asked for
  // can't both be drawn from it and the single 11:00 entry.
  ASSERT_TRUE(set->ParsePeriodFromText("10:00:00--10:05:00,11:00:00--11:00:00", error));
  set->SetExecTimeCount(2);
  set->SetGenInterval(900000);
  now_ = At(2024, 3, 5, 9, 0);
  for (int i = 0; i < 3; ++i) {
    // Adds one minute, as 1440 minutes make a day. Moving the clock each time is what shows a new
    // draw, because the generation date would otherwise stay behind.
    now_ += 1.0 / 1440;
    EXPECT_FALSE(set->IsArrival(900000));
    EXPECT_DOUBLE_EQ(set->GetGenDate(), now_) << "drawn again";
  }
}

TEST_F(TimeWindowTest, PersistRoundTripInTheSection) {
  const fs::path file = vltest::TempDir() / "UpdateTaskPersist.dat";
  auto set = intf::MakeIntf<TTimePeriod>();
  std::string error;
  ASSERT_TRUE(set->ParsePeriodFromText("08:00:00--12:00:00", error));
  set->SetCode("Defalut");
  set->SetExecTimeCount(2);
  set->SetGenInterval(900000);
  draws_ = {0, 5};
  set->Generate();
  set->SavePersist(file, "period1");
  EXPECT_FALSE(fs::exists(file)) << "a missing file is not created";

  // The file now exists but lacks the section, so saving has to add it.
  vltest::WriteFile(file, "[command]\r\nImmediateExecOnce=1\r\n");
  set->SavePersist(file, "period1");
  const platform::IniFile ini = [&] {
    platform::IniFile f(file);
    f.Load();
    return f;
  }();
  EXPECT_EQ(ini.ReadString("period1", "ExecTimeCount", ""), "2");
  EXPECT_EQ(ini.ReadString("period1", "ExecTimeCode", ""), "Defalut");
  EXPECT_EQ(ini.ReadString("period1", "ExecTimes", ""), "10:15:00,11:30:00");
  // The moment of the draw is kept down to the second, which lets the reload below compare equal
  // to it.
  EXPECT_EQ(ini.ReadString("period1", "ExecTimeToday", ""), "2024-03-05 10:00:00");
  EXPECT_EQ(ini.ReadString("period1", "TimeRandExec", ""), "1");
  EXPECT_EQ(ini.ReadString("command", "ImmediateExecOnce", ""), "1") << "other sections stay";

  auto loaded = intf::MakeIntf<TTimePeriod>();
  // An absent section must leave the defaults, so the count is still 1.
  loaded->LoadPersist(file, "period2");  // empty section: nothing
  EXPECT_EQ(loaded->GetExecTimeCount(), 1);
  loaded->LoadPersist(file, "period1");
  EXPECT_EQ(loaded->GetExecTimeCount(), 2);
  ASSERT_EQ(loaded->Times().size(), 2u);
  EXPECT_EQ(Hms(loaded->Times()[1]), "11:30:00");
  EXPECT_DOUBLE_EQ(loaded->GetGenDate(), At(2024, 3, 5, 10, 0));

  // Damages one entry of each kind. An unreadable time becomes 00:00:00 and keeps its place in the
  // list, and an unreadable date becomes 0.
  platform::ini::WriteString(file, "period1", "ExecTimes", "10:15:00,garbage");
  platform::ini::WriteString(file, "period1", "ExecTimeToday", "not a date");
  // Loads into the object that already holds two times; the size stays 2 because loading replaces
  // the list and doesn't append.
  loaded->LoadPersist(file, "period1");
  ASSERT_EQ(loaded->Times().size(), 2u);
  EXPECT_EQ(Hms(loaded->Times()[1]), "00:00:00");
  EXPECT_EQ(loaded->GetGenDate(), 0.0);
}

}  // namespace

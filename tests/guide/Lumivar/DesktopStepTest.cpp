// A desktop step's target found by a look-up that waits (the navigator's
// LocateTarget, as a caller that needs the icon before it goes on uses it),
// over the fake desktop in another process on the virtual display.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "FakeDesktop.h"
#include "GuiApp.h"
#include "guide/Lumivar/DesktopIcons.h"
#include "guide/Lumivar/f_FunctionNavigation.h"
#include "platform/x11/Windows.h"
#include "support/TestSupport.h"

namespace {
namespace x11 = platform::x11;
using lumivar::TFunNavigation;
using lumivartest::FakeDesktop;
using namespace std::chrono_literals;

// How the desktop behaves while the navigator looks "Target" up: every
// label takes its time, and one label, the last of the crowd before the
// target, answers once later than the navigator waits for an answer.
enum class EDesktop {
  Answers,       // slowly, yet every message but the late one in time
  CountLate,     // its first answer of the count later than the navigator waits
  LabelsMuted,   // the count is answered, no label (each held, then 0)
  Stopped,       // nothing at all
};

struct LocateRow {
  const char* name;
  EDesktop desktop;
  const char* label;
  int crowd;  // icons before the target
  bool found;
};

void PrintTo(const LocateRow& row, std::ostream* out) { *out << row.name; }

class WaitingLookUp : public ::testing::TestWithParam<LocateRow> {
 protected:
  QApplication& app_ = lumivartest::GuiApp();
};

// A desktop that answers, however slowly in all (here a crowd of labels at
// 250 ms each, some 18 s), has the look-up ask again where the late answer
// left it until the icon is found: the step gets its cut. A look-up that
// runs out of time is no answer about the icon, and the time taken is none
// either: the look-up ends on what the desktop answered, with the step's
// error for an icon it has not (every label asked), a desktop that answers
// its count and no label (a few tries that got no further, each asking the
// count once), and one that answers nothing (as many tries, each asking the
// count in vain). A count answered late once is a try that got no further,
// not the end: the next try has the count and finds the icon.
TEST_P(WaitingLookUp, EndsOnWhatTheDesktopAnswered) {
  const LocateRow& row = GetParam();
  constexpr int kTextDelayMs = 250;  // half the navigator's wait for one answer
  constexpr int kLateMs = 400;       // with the delay, past that wait
  FakeDesktop desktop({"--arrangement=1", "--icon=Target,300,200,CC3333"});
  ASSERT_TRUE(desktop.ok());
  if (row.crowd > 0) {
    ASSERT_EQ(desktop.Command(fakedesktop::kAddIconsFirst, std::to_string(row.crowd) + ",Filler,900,600,666666"),
              row.crowd + 1);
    ASSERT_EQ(desktop.Command(fakedesktop::kSlowTextOnce,
                              std::to_string(row.crowd - 1) + "," + std::to_string(kLateMs)),
              1);
  }
  ASSERT_EQ(desktop.Command(fakedesktop::kTextDelay, std::to_string(kTextDelayMs)), 1);
  if (row.desktop == EDesktop::LabelsMuted) {
    ASSERT_EQ(desktop.Command(fakedesktop::kMuteTexts, "1"), 1);
  }
  if (row.desktop == EDesktop::CountLate) {
    ASSERT_EQ(desktop.Command(fakedesktop::kSlowCountOnce, std::to_string(2 * kLateMs)), 1);
  }
  const int64_t countsBefore = desktop.Command(fakedesktop::kCountQueries);
  lumivar::ResetDesktopItemCache();

  TFunNavigation nav;
  guidenav::TStepsCfg step;
  step.ID = "target";
  step.DesktopIcoNav = row.label;
  if (row.desktop == EDesktop::Stopped) {
    ASSERT_EQ(::kill(desktop.pid(), SIGSTOP), 0);
  }
  const bool found = nav.LocateTarget(step);
  if (row.desktop == EDesktop::Stopped) {
    ASSERT_EQ(::kill(desktop.pid(), SIGCONT), 0);
  }
  // The desktop has answered every message by now: it serves them in order,
  // and a command comes after them.
  if (row.desktop == EDesktop::LabelsMuted) {
    ASSERT_EQ(desktop.Command(fakedesktop::kMuteTexts, "0"), 1);
  }
  const int64_t counts = desktop.Command(fakedesktop::kCountQueries) - countsBefore;

  const std::string failed = std::string("图标\"") + row.label + "\"导航失败！";
  ASSERT_EQ(found, row.found) << nav.LastError();
  if (row.found) {
    const x11::Rect list = x11::WindowRect(desktop.list());
    EXPECT_EQ(nav.View().Highlight, (guidenav::TArea{list.x + 300, list.y + 200, 72, 72}));
    EXPECT_NE(nav.LastError(), failed);
  } else {
    EXPECT_EQ(nav.LastError(), failed);
    EXPECT_EQ(nav.View().Highlight, guidenav::TArea{});
  }
  switch (row.desktop) {
    case EDesktop::Answers:
      EXPECT_GE(counts, 2) << "no look-up ran out of time at the late answer";
      break;
    case EDesktop::CountLate:
      EXPECT_GE(counts, 2) << "the count was not asked again after the late answer";
      break;
    case EDesktop::LabelsMuted:
      // The tries that got no further, each asking the count.
      EXPECT_GE(counts, 1);
      EXPECT_LE(counts, lumivar::kSlowDesktopTries);
      break;
    case EDesktop::Stopped:
      break;  // it answered nothing: the look-up returned all the same
  }
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, WaitingLookUp,
    ::testing::Values(LocateRow{"SlowButAnswering", EDesktop::Answers, "Target", 72, true},
                      LocateRow{"IconMissing", EDesktop::Answers, "Gone", 16, false},
                      LocateRow{"CountAnsweredLateOnce", EDesktop::CountLate, "Target", 0, true},
                      LocateRow{"LabelsMuted", EDesktop::LabelsMuted, "Target", 0, false},
                      LocateRow{"Stopped", EDesktop::Stopped, "Target", 0, false}),
    [](const ::testing::TestParamInfo<LocateRow>& param) { return std::string(param.param.name); });

}  // namespace

// The desktop look-ups and the icon look-up against the fake desktop, a real
// X client in another process, on a virtual display.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "FakeDesktop.h"
#include "guide/Lumivar/DesktopIcons.h"
#include "platform/ProcessMemory.h"
#include "support/TestSupport.h"

namespace {
namespace x11 = platform::x11;
using lumivar::TDesktopListView;
using lumivar::TIconRect;
using lumivartest::FakeDesktop;

// While it lives, a look-up waits for each answer of the fake desktop as long
// as a hang allows: the test's point is what the desktop answers, and a
// loaded machine can answer later than the product's limit. Tests of that
// limit run without it.
class WideMessageLimit {
 public:
  WideMessageLimit() { lumivar::SetDesktopMessageLimit(std::chrono::minutes(2)); }
  ~WideMessageLimit() { lumivar::SetDesktopMessageLimit(lumivar::kDesktopMessageLimit); }
  WideMessageLimit(const WideMessageLimit&) = delete;
  WideMessageLimit& operator=(const WideMessageLimit&) = delete;
};

const std::vector<std::string> kIcons = {"--icon=Mail,20,20,CC3333", "--icon=Tax Client,20,120,33CC33",
                                         "--icon=Mail,20,220,3333CC", "--icon=Notes,120,20,CCCC33"};

std::vector<std::string> Args(int arrangement, const std::string& layout = "64") {
  std::vector<std::string> args{"--arrangement=" + std::to_string(arrangement), "--layout=" + layout};
  args.insert(args.end(), kIcons.begin(), kIcons.end());
  return args;
}

// Our own walk over the tree with XQueryTree (through the platform's child
// lists): the list view is the innermost window of the fake desktop's
// top-level window.
x11::XWindow Innermost(x11::XWindow top) {
  x11::XWindow deepest = 0;
  std::vector<std::pair<x11::XWindow, int>> stack{{top, 0}};
  int depth = -1;
  while (!stack.empty()) {
    auto [window, d] = stack.back();
    stack.pop_back();
    if (d > depth && x11::IsWindowEnabled(window)) {
      depth = d;
      deepest = window;
    }
    for (x11::XWindow child : x11::ChildWindows(window)) stack.push_back({child, d + 1});
  }
  return deepest;
}

struct ArrangementCase {
  int arrangement;
  x11::XWindow (*lookUp)();
  const char* topClass;
};

class Arrangements : public ::testing::TestWithParam<ArrangementCase> {};

TEST_P(Arrangements, EachArrangementIsFoundByItsLookUp) {
  const auto& c = GetParam();
  FakeDesktop desktop(Args(c.arrangement));
  ASSERT_TRUE(desktop.ok());
  EXPECT_EQ(Innermost(desktop.top()), desktop.list());
  EXPECT_EQ(x11::WindowClass(desktop.top()), c.topClass);
  EXPECT_EQ(c.lookUp(), desktop.list());
  // The earlier look-ups do not find it (each arrangement needs its own).
  const std::vector<x11::XWindow (*)()> order = {&TDesktopListView::LookUpFirstChild,
                                                 &TDesktopListView::LookUpProgmanChain,
                                                 &TDesktopListView::LookUpWalk, &TDesktopListView::LookUpWorkerW};
  for (auto lookUp : order) {
    if (lookUp == c.lookUp) break;
    EXPECT_NE(lookUp(), desktop.list());
  }
  TDesktopListView finder;
  EXPECT_EQ(finder.FindDesktopListView(), desktop.list());
  EXPECT_EQ(x11::WindowProcessId(desktop.list()), desktop.pid());

  TIconRect rect;
  const WideMessageLimit wide;
  ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), "Notes", &rect));
  EXPECT_EQ(rect, (TIconRect{120, 20, 192, 92}));
  EXPECT_EQ(platform::CountMemoryBlocks(desktop.pid()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    FakeDesktop, Arrangements,
    ::testing::Values(ArrangementCase{1, &TDesktopListView::LookUpFirstChild, "Progman"},
                      ArrangementCase{2, &TDesktopListView::LookUpProgmanChain, "Progman"},
                      ArrangementCase{3, &TDesktopListView::LookUpWalk, "WorkerW"},
                      ArrangementCase{4, &TDesktopListView::LookUpWorkerW, "WorkerW"}));

TEST(DesktopListView, TheCachedListViewIsDroppedWhenItGoes) {
  TDesktopListView finder;
  x11::XWindow first = 0;
  {
    FakeDesktop desktop(Args(1));
    ASSERT_TRUE(desktop.ok());
    first = finder.FindDesktopListView();
    EXPECT_EQ(first, desktop.list());
  }
  ASSERT_TRUE(vltest::WaitUntil([&] { return !x11::IsWindow(first); }));
  EXPECT_EQ(finder.FindDesktopListView(), 0u);
  FakeDesktop again(Args(4));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(finder.FindDesktopListView(), again.list());
}

// The 64-bit layout in this process (a 32-bit program on x64 by default).
TEST(DesktopIcon, LabelsCasesDuplicatesAndTheItemCache) {
  ASSERT_TRUE(lumivar::DesktopItems64Bit());
  FakeDesktop desktop(Args(1, "64"));
  ASSERT_TRUE(desktop.ok());
  lumivar::ResetDesktopItemCache();
  const WideMessageLimit wide;
  TIconRect rect;

  // Duplicate labels: the first in list order.
  ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), "Mail", &rect));
  EXPECT_EQ(rect, (TIconRect{20, 20, 92, 92}));
  EXPECT_EQ(lumivar::DesktopItemCache().Count, 4);
  EXPECT_EQ(lumivar::DesktopItemCache().Index, 0);

  ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), "Tax Client", &rect));
  EXPECT_EQ(rect, (TIconRect{20, 120, 92, 192}));
  EXPECT_EQ(lumivar::DesktopItemCache().Index, 1);

  // The cached index is tried first while the count holds: its label, and
  // once more after its rectangle.
  int64_t before = desktop.Command(fakedesktop::kTextQueries);
  ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), "Tax Client", &rect));
  EXPECT_EQ(desktop.Command(fakedesktop::kTextQueries) - before, 2);

  // A moved icon is read afresh.
  ASSERT_EQ(desktop.Command(fakedesktop::kMoveIcon, "1 300 310"), 1);
  ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), "Tax Client", &rect));
  EXPECT_EQ(rect, (TIconRect{300, 310, 372, 382}));

  // An added icon changes the count: a full scan from the first item (and
  // the icon's label once more).
  ASSERT_EQ(desktop.Command(fakedesktop::kAddIcon, "Extra,500,500,888888"), 4);
  before = desktop.Command(fakedesktop::kTextQueries);
  ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), "Tax Client", &rect));
  EXPECT_EQ(desktop.Command(fakedesktop::kTextQueries) - before, 3);
  EXPECT_EQ(lumivar::DesktopItemCache().Count, 5);

  // A removed icon: the cached index names another label, the scan finds it.
  ASSERT_EQ(desktop.Command(fakedesktop::kRemoveIcon, "0"), 1);
  ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), "Mail", &rect));
  EXPECT_EQ(rect, (TIconRect{20, 220, 92, 292}));
  EXPECT_EQ(lumivar::DesktopItemCache().Index, 1);

  // Case matters; unknown labels are not found.
  EXPECT_FALSE(lumivar::FindDesktopIcon(desktop.list(), "mail", &rect));
  EXPECT_FALSE(lumivar::FindDesktopIcon(desktop.list(), "Nothing", &rect));
  EXPECT_FALSE(lumivar::FindDesktopIcon(0, "Mail", &rect));
  EXPECT_EQ(platform::CountMemoryBlocks(desktop.pid()), 0u);
}

// A desktop that stops answering item texts: the first text left without an
// answer ends the look-up (false, as a scan's TimedOut: no index after it is
// asked), and the memory blocks are released. Answering again, the icon is
// found.
TEST(DesktopIcon, AnUnansweredItemTextEndsTheLookUp) {
  FakeDesktop desktop(Args(1, "64"));
  ASSERT_TRUE(desktop.ok());
  TIconRect rect;
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached index" : "full scan");
    lumivar::ResetDesktopItemCache();
    if (cached) {
      const WideMessageLimit wide;
      ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), "Notes", &rect));
    }
    ASSERT_EQ(desktop.Command(fakedesktop::kMuteTexts, "1"), 1);
    const int64_t before = desktop.Command(fakedesktop::kTextQueries);
    EXPECT_FALSE(lumivar::FindDesktopIcon(desktop.list(), "Notes", &rect));
    ASSERT_EQ(desktop.Command(fakedesktop::kMuteTexts, "0"), 1);  // answered once the held text is done
    EXPECT_EQ(desktop.Command(fakedesktop::kTextQueries) - before, 1);
    EXPECT_EQ(platform::CountMemoryBlocks(desktop.pid()), 0u);
    const WideMessageLimit wide;
    ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), "Notes", &rect));
    EXPECT_EQ(rect, (TIconRect{120, 20, 192, 92}));
  }
}

// A look-up to its end, taken up again while a message of it ran out of
// time (a late answer on a loaded machine, no answer about the icon): the
// state of the first look-up the desktop answered throughout, and the labels
// all of them asked. A look-up taken up again goes on at the item left
// unanswered (at the icon matched, when its rectangle or its label asked
// again after it was), and asks the items before that point again before
// the icon counts as missing. So each look-up that ran out of time adds to
// what a look-up answered throughout asks: a round of the list at most to
// a look-up that ends missed; to one that ends found, the item left
// unanswered, or the icon's label and the same label asked again after its
// rectangle (two labels at most).
struct AnsweredLookUp {
  lumivar::TDesktopIconScan::EState state;
  TIconRect rect;
  int64_t labels;
  int timedOut;  // the look-ups taken up again
};

AnsweredLookUp LookUpAnswered(FakeDesktop& desktop, const std::string& label) {
  using State = lumivar::TDesktopIconScan::EState;
  AnsweredLookUp result{State::TimedOut, {}, 0, 0};
  // Each look-up goes as far as the desktop answers in time, however loaded
  // the machine: only a hang ends the asking.
  const auto until = std::chrono::steady_clock::now() + vltest::kHangBound;
  while (result.state == State::TimedOut && std::chrono::steady_clock::now() < until) {
    // Read after any late answer to the last look-up: the desktop answers
    // in the order it was asked.
    const int64_t before = desktop.Command(fakedesktop::kTextQueries);
    lumivar::TDesktopIconScan scan(desktop.list(), label);
    result.state = scan.Run(std::chrono::steady_clock::duration::max());
    result.rect = scan.Rect();
    result.labels += desktop.Command(fakedesktop::kTextQueries) - before;
    if (result.state == State::TimedOut) ++result.timedOut;
  }
  return result;
}

// A slow desktop that answers every message: the look-up goes on to the
// last icon however long the whole scan takes (here over 400 ms, 10 ms a
// text), and the next look-up takes the cached index. A message answered
// later than the limit (a loaded machine) ends a look-up as timed out, never
// as missed; that look-up is asked again.
TEST(DesktopIcon, ASlowDesktopThatAnswersIsScannedToItsLastIcon) {
  using State = lumivar::TDesktopIconScan::EState;
  constexpr int kIcons = 41;
  std::vector<std::string> args{"--arrangement=1", "--text-delay=10"};
  for (int i = 0; i < kIcons - 1; ++i) args.push_back("--icon=Filler " + std::to_string(i) + ",900,600,666666");
  args.push_back("--icon=Target,300,200,CC3333");
  FakeDesktop desktop(args);
  ASSERT_TRUE(desktop.ok());
  lumivar::ResetDesktopItemCache();
  AnsweredLookUp found = LookUpAnswered(desktop, "Target");
  ASSERT_EQ(found.state, State::Found) << found.timedOut << " look-ups ran out of time";
  EXPECT_EQ(found.rect, (TIconRect{300, 200, 372, 272}));
  EXPECT_EQ(lumivar::DesktopItemCache().Index, 40);
  found = LookUpAnswered(desktop, "Target");
  ASSERT_EQ(found.state, State::Found) << found.timedOut << " look-ups ran out of time";
  // The cached index, its label asked again after its rectangle; both
  // again after a look-up that ran out of time.
  EXPECT_GE(found.labels, 2);
  EXPECT_LE(found.labels, 2 + 2 * found.timedOut);
  // A label on no icon: every icon is asked, then "not found".
  const AnsweredLookUp missed = LookUpAnswered(desktop, "Nothing");
  EXPECT_EQ(missed.state, State::Missed) << missed.timedOut << " look-ups ran out of time";
  // The cached index, then all 41; a round more after a look-up that ran
  // out of time.
  EXPECT_GE(missed.labels, 1 + kIcons);
  EXPECT_LE(missed.labels, 1 + kIcons + kIcons * missed.timedOut);
  EXPECT_EQ(missed.rect, TIconRect{});
  EXPECT_EQ(platform::CountMemoryBlocks(desktop.pid()), 0u);
}

// One label answered too late half-way through a scan: the look-up ends as
// timed out, and the next look-up of the label goes on at that item while
// the item count holds (the items before it were asked in vain), not from
// the first one: on a loaded machine a long scan would otherwise start
// again at every late answer and never reach its icon. When the count has
// changed in between, the next look-up scans from the first item again.
// When the icon was removed and another added in its place at the front
// (the count held), the look-up goes on past the last item to the ones
// before where it went on, and finds the icon there.
enum class Change { None, IconAdded, IconMoved };

struct ResumeRow {
  const char* name;
  Change change;  // what the desktop does after the late answer
  int64_t labels;  // the labels a look-up answered throughout asks (since the count last changed)
  int index;       // where the icon is found
};

class ResumedScan : public ::testing::TestWithParam<ResumeRow> {};

TEST_P(ResumedScan, ALookUpThatRanOutOfTimeGoesOnAtTheItemLeftUnanswered) {
  using State = lumivar::TDesktopIconScan::EState;
  constexpr int kFillers = 40, kSlowItem = 20;
  std::vector<std::string> args{"--arrangement=1"};
  for (int i = 0; i < kFillers; ++i) args.push_back("--icon=Filler " + std::to_string(i) + ",900,600,666666");
  // "Target 0": as the desktop names the icon it adds at the front.
  args.push_back("--icon=Target 0,300,200,CC3333");
  FakeDesktop desktop(args);
  ASSERT_TRUE(desktop.ok());
  lumivar::ResetDesktopItemCache();
  // Four message limits: late however the machine is loaded.
  const auto late = 4 * lumivar::kDesktopMessageLimit;
  ASSERT_EQ(desktop.Command(fakedesktop::kSlowTextOnce,
                            std::to_string(kSlowItem) + "," + std::to_string(late.count())),
            1);
  // The first look-up runs out of time (at the late label; on a loaded
  // machine perhaps earlier, or at the count: then before its first label,
  // with nothing to go on from, and it is asked again). Its labels are read
  // once the desktop has answered it all: it serves its messages one at a
  // time in order, so a count answered in time comes after the late label.
  const int64_t start = desktop.Command(fakedesktop::kTextQueries);
  const auto until = std::chrono::steady_clock::now() + vltest::kHangBound;
  for (bool counted = false; !counted && std::chrono::steady_clock::now() < until;) {
    lumivar::TDesktopIconScan scan(desktop.list(), "Target 0");
    ASSERT_EQ(scan.Run(std::chrono::steady_clock::duration::max()), State::TimedOut);
    counted = scan.Count() >= 0;
  }
  for (int i = 0; i < 20 && lumivar::DesktopItemCount(desktop.list()) < 0; ++i) {
  }
  const int64_t first = desktop.Command(fakedesktop::kTextQueries) - start;
  ASSERT_GE(first, 1);
  ASSERT_LE(first, kSlowItem + 1);
  const Change change = GetParam().change;
  if (change == Change::IconAdded) {
    ASSERT_EQ(desktop.Command(fakedesktop::kAddIcon, "Other,900,600,666666"), kFillers + 1);
  } else if (change == Change::IconMoved) {
    ASSERT_EQ(desktop.Command(fakedesktop::kRemoveIcon, std::to_string(kFillers)), 1);
    ASSERT_EQ(desktop.Command(fakedesktop::kAddIconsFirst, "1,Target,300,200,CC3333"), kFillers + 1);
  }
  const AnsweredLookUp found = LookUpAnswered(desktop, "Target 0");
  ASSERT_EQ(found.state, State::Found) << found.timedOut << " look-ups ran out of time";
  EXPECT_EQ(found.rect, (TIconRect{300, 200, 372, 272}));
  const int64_t after = desktop.Command(fakedesktop::kTextQueries) - start - first;
  // What a look-up answered throughout asks (the first one's labels too
  // while the count holds, and then the item it left unanswered once more),
  // and two labels at most for each later look-up that ran out of time (as
  // LookUpAnswered tells).
  const bool countChanged = change == Change::IconAdded;
  const int64_t labels = countChanged ? after : first + after;
  const int64_t most = GetParam().labels + (countChanged ? 0 : 1) + 2 * found.timedOut;
  EXPECT_GE(labels, GetParam().labels);
  EXPECT_LE(labels, most)
      << "first look-up " << first << " labels, then " << after << " (" << found.timedOut
      << " more look-ups ran out of time)";
  EXPECT_EQ(lumivar::DesktopItemCache().Index, GetParam().index);
  EXPECT_EQ(platform::CountMemoryBlocks(desktop.pid()), 0u);
}

INSTANTIATE_TEST_SUITE_P(DesktopIcon, ResumedScan,
                         ::testing::Values(
                             // Every item up to the icon, once (but for the late one), and
                             // the icon's label again after its rectangle.
                             ResumeRow{"count_holds", Change::None, 40 + 1 + 1, 40},
                             // Every item up to the icon, after the change.
                             ResumeRow{"count_changed", Change::IconAdded, 40 + 1 + 1, 40},
                             // Every item, once (but for the late one), then the first again.
                             ResumeRow{"count_held_icon_moved", Change::IconMoved, 41 + 1 + 1, 0}),
                         [](const ::testing::TestParamInfo<ResumeRow>& p) { return std::string(p.param.name); });

// The look-up in slices: with no time at all each run asks one message (the
// count, the cached index's label, an item's label, the rectangle of the
// icon found, its label again; a run waits for one message limit at most on a desktop that
// does not answer), and the scan ends as the look-up at once ends, with the
// same rectangle and cache. Between runs the blocks stay reserved; they go
// at the end, and with a scan dropped half-way.
TEST(DesktopIconScan, SlicedItEndsAsTheLookUpAtOnce) {
  using lumivar::TDesktopIconScan;
  using State = TDesktopIconScan::EState;
  FakeDesktop desktop(Args(1, "64"));
  ASSERT_TRUE(desktop.ok());
  struct Case {
    const char* label;
    bool cacheFilled;  // by a look-up of the same label at once first
    State state;
    TIconRect rect;
    int runs;  // the count, then one per label asked, then the rectangle and the label again
  };
  const Case cases[] = {
      {"Mail", false, State::Found, {20, 20, 92, 92}, 4},        // the first of two
      {"Notes", false, State::Found, {120, 20, 192, 92}, 7},     // the last item
      {"Notes", true, State::Found, {120, 20, 192, 92}, 4},      // the cached index
      {"Tax Client", true, State::Found, {20, 120, 92, 192}, 4},
      {"Nothing", false, State::Missed, {}, 5},
      {"mail", false, State::Missed, {}, 5},                     // case matters
  };
  std::optional<WideMessageLimit> wide(std::in_place);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.cacheFilled ? ", cached" : ""));
    lumivar::ResetDesktopItemCache();
    TIconRect once;
    if (c.cacheFilled) {
      ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), c.label, &once));
    }
    const auto cache = lumivar::DesktopItemCache();
    const bool foundOnce = lumivar::FindDesktopIcon(desktop.list(), c.label, &once);
    const auto cacheOnce = lumivar::DesktopItemCache();
    lumivar::ResetDesktopItemCache();
    if (c.cacheFilled) {
      ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), c.label, &once));
    }
    ASSERT_EQ(lumivar::DesktopItemCache().Index, cache.Index);

    TDesktopIconScan scan(desktop.list(), c.label);
    int runs = 0;
    for (State state = State::Running; state == State::Running;) {
      state = scan.Run(std::chrono::nanoseconds(0));
      ++runs;
      if (state == State::Running) {
        EXPECT_GT(platform::CountMemoryBlocks(desktop.pid()), 0u) << runs;
      }
    }
    EXPECT_EQ(scan.State(), c.state);
    EXPECT_EQ(scan.State() == State::Found, foundOnce);
    EXPECT_EQ(scan.Rect(), c.rect);
    EXPECT_EQ(scan.Rect(), once);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(scan.Count(), 4);
    EXPECT_EQ(lumivar::DesktopItemCache().Count, cacheOnce.Count);
    EXPECT_EQ(lumivar::DesktopItemCache().Index, cacheOnce.Index);
    EXPECT_EQ(platform::CountMemoryBlocks(desktop.pid()), 0u);
  }
  {
    TDesktopIconScan dropped(desktop.list(), "Notes");
    lumivar::ResetDesktopItemCache();
    ASSERT_EQ(dropped.Run(std::chrono::nanoseconds(0)), State::Running);
    ASSERT_EQ(dropped.Run(std::chrono::nanoseconds(0)), State::Running);
    EXPECT_GT(platform::CountMemoryBlocks(desktop.pid()), 0u);
  }
  EXPECT_EQ(platform::CountMemoryBlocks(desktop.pid()), 0u);
  // A text left without an answer ends the scan as timed out (the count was
  // answered), neither missed nor failed.
  wide.reset();
  ASSERT_EQ(desktop.Command(fakedesktop::kMuteTexts, "1"), 1);
  TDesktopIconScan muted(desktop.list(), "Notes");
  State state = State::Running;
  while (state == State::Running) state = muted.Run(std::chrono::nanoseconds(0));
  ASSERT_EQ(desktop.Command(fakedesktop::kMuteTexts, "0"), 1);
  EXPECT_EQ(state, State::TimedOut);
  EXPECT_EQ(muted.Count(), 4);
  EXPECT_EQ(platform::CountMemoryBlocks(desktop.pid()), 0u);
  // Refused memory is no slow desktop: the scan fails.
  ASSERT_EQ(desktop.Command(fakedesktop::kRefuseMemory), 1);
  EXPECT_EQ(TDesktopIconScan(desktop.list(), "Notes").Run(std::chrono::nanoseconds(0)), State::Failed);
  ASSERT_EQ(desktop.Command(fakedesktop::kAcceptMemory), 1);
  EXPECT_EQ(TDesktopIconScan(0, "Mail").Run(std::chrono::nanoseconds(0)), State::Failed);
}

// Icons added before all others while a scan has the icon's label but not
// yet its rectangle, or not its label again after the rectangle: the item
// that matched is another icon by then. The scan is Found with the icon's
// own rectangle all the same, and the item cache holds its new index with
// the new count. Zero-budget runs put the change between two messages;
// the desktop's one-shot puts it right after the icon's label, inside one
// run without limit.
TEST(DesktopIconScan, IconsAddedFirstAfterTheLabelMatchedLeaveTheIconsOwnRectangle) {
  using lumivar::TDesktopIconScan;
  using State = TDesktopIconScan::EState;
  struct Row {
    const char* name;
    const char* label;
    int index;         // the icon's index before the change
    bool cacheFilled;  // by a look-up of the label first
    int changeAfter;   // the run after which the icons come, or 0: right after the icon's label
    int added;
    TIconRect rect;
  };
  const Row rows[] = {
      // The count, the first item's label (a match), then the change.
      {"matched in the scan", "Mail", 0, false, 2, 1, {20, 20, 92, 92}},
      // The count, the cached index's label (a match), then the change.
      {"matched at the cached index", "Notes", 3, true, 2, 2, {120, 20, 192, 92}},
      // The count, two labels, the rectangle, then the change.
      {"changed after the rectangle", "Tax Client", 1, false, 4, 1, {20, 120, 92, 192}},
      {"cached, changed after the rectangle", "Tax Client", 1, true, 3, 3, {20, 120, 92, 192}},
      {"changed right after the label", "Notes", 3, false, 0, 2, {120, 20, 192, 92}},
      {"cached, changed right after the label", "Mail", 0, true, 0, 1, {20, 20, 92, 92}},
  };
  const WideMessageLimit wide;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDesktop desktop(Args(1, "64"));
    ASSERT_TRUE(desktop.ok());
    lumivar::ResetDesktopItemCache();
    TIconRect rect;
    if (row.cacheFilled) {
      ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), row.label, &rect));
      ASSERT_EQ(lumivar::DesktopItemCache().Index, row.index);
    }
    const std::string icons = std::to_string(row.added) + ",Old,900,640,666666";
    TDesktopIconScan scan(desktop.list(), row.label);
    if (row.changeAfter == 0) {
      ASSERT_EQ(desktop.Command(fakedesktop::kAddIconsFirstAfterText, std::to_string(row.index) + "," + icons), 1);
      EXPECT_EQ(scan.Run(std::chrono::steady_clock::duration::max()), State::Found);
    } else {
      for (int run = 1; run <= row.changeAfter; ++run) {
        ASSERT_EQ(scan.Run(std::chrono::nanoseconds(0)), State::Running) << run;
      }
      ASSERT_EQ(desktop.Command(fakedesktop::kAddIconsFirst, icons), 4 + row.added);
      while (scan.Run(std::chrono::nanoseconds(0)) == State::Running) {
      }
    }
    // The change came (the one-shot was used up).
    ASSERT_EQ(lumivar::DesktopItemCount(desktop.list()), 4 + row.added);
    EXPECT_EQ(scan.State(), State::Found);
    EXPECT_EQ(scan.Rect(), row.rect);
    EXPECT_EQ(lumivar::DesktopItemCache().Count, 4 + row.added);
    EXPECT_EQ(lumivar::DesktopItemCache().Index, row.index + row.added);
    EXPECT_EQ(platform::CountMemoryBlocks(desktop.pid()), 0u);
    // The next look-up takes the cached index: its label, and again after
    // its rectangle.
    const int64_t before = desktop.Command(fakedesktop::kTextQueries);
    ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), row.label, &rect));
    EXPECT_EQ(rect, row.rect);
    EXPECT_EQ(desktop.Command(fakedesktop::kTextQueries) - before, 2);
  }
}

// Icons removed before the icon while a scan has its label but not yet its
// rectangle, or not its label again after the rectangle, when the icon is
// the last one: its item is past the last by then, and the desktop answers
// both messages 0 with nothing written. The scan is never Found with the
// bounds code or the label asked before still in the desktop's buffers: it
// starts again from the count and is Found with the icon's own rectangle,
// and the item cache holds its new index with the new count. Zero-budget
// runs put the change between two messages; the desktop's one-shots put it
// right after the label or the rectangle, inside one run without limit.
TEST(DesktopIconScan, IconsRemovedBeforeTheLastIconLeaveItsOwnRectangle) {
  using lumivar::TDesktopIconScan;
  using State = TDesktopIconScan::EState;
  enum class After { Label, Rectangle };
  struct Row {
    const char* name;
    bool cacheFilled;  // by a look-up of the icon first
    After after;       // which answer about the icon the change follows
    bool oneRun;       // the desktop's one-shot inside one run; else between zero-budget runs
    int removed;       // icons removed before it
  };
  const Row rows[] = {
      {"scanned, after the label, between runs", false, After::Label, false, 1},
      {"scanned, after the rectangle, between runs", false, After::Rectangle, false, 1},
      {"cached, after the label, between runs", true, After::Label, false, 2},
      {"cached, after the rectangle, between runs", true, After::Rectangle, false, 1},
      {"scanned, after the label, in one run", false, After::Label, true, 2},
      {"scanned, after the rectangle, in one run", false, After::Rectangle, true, 1},
      {"cached, after the label, in one run", true, After::Label, true, 1},
      {"cached, after the rectangle, in one run", true, After::Rectangle, true, 2},
  };
  const TIconRect notes{120, 20, 192, 92};
  const WideMessageLimit wide;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDesktop desktop({"--arrangement=1", "--layout=64", "--icon=Mail,20,20,CC3333",
                         "--icon=Tax Client,20,120,33CC33", "--icon=Notes,120,20,CCCC33"});
    ASSERT_TRUE(desktop.ok());
    lumivar::ResetDesktopItemCache();
    TIconRect rect;
    if (row.cacheFilled) {
      ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), "Notes", &rect));
      ASSERT_EQ(lumivar::DesktopItemCache().Index, 2);
    }
    TDesktopIconScan scan(desktop.list(), "Notes");
    if (row.oneRun) {
      const auto command = row.after == After::Label ? fakedesktop::kRemoveIconsFirstAfterText
                                                     : fakedesktop::kRemoveIconsFirstAfterRect;
      ASSERT_EQ(desktop.Command(command, "2," + std::to_string(row.removed)), 1);
      scan.Run(std::chrono::steady_clock::duration::max());
    } else {
      // The count, the labels up to the icon's (the cached index's alone),
      // then its rectangle.
      const int runs = (row.cacheFilled ? 2 : 4) + (row.after == After::Rectangle ? 1 : 0);
      for (int run = 1; run <= runs; ++run) {
        ASSERT_EQ(scan.Run(std::chrono::nanoseconds(0)), State::Running) << run;
      }
      for (int i = 0; i < row.removed; ++i) ASSERT_EQ(desktop.Command(fakedesktop::kRemoveIcon, "0"), 1);
      while (scan.Run(std::chrono::nanoseconds(0)) == State::Running) {
      }
    }
    // The change came (the one-shot was used up).
    ASSERT_EQ(lumivar::DesktopItemCount(desktop.list()), 3 - row.removed);
    EXPECT_EQ(scan.State(), State::Found);
    EXPECT_EQ(scan.Rect(), notes);
    EXPECT_EQ(lumivar::DesktopItemCache().Count, 3 - row.removed);
    EXPECT_EQ(lumivar::DesktopItemCache().Index, 2 - row.removed);
    EXPECT_EQ(platform::CountMemoryBlocks(desktop.pid()), 0u);
    // The next look-up takes the cached index: its label, and again after
    // its rectangle.
    const int64_t before = desktop.Command(fakedesktop::kTextQueries);
    ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), "Notes", &rect));
    EXPECT_EQ(rect, notes);
    EXPECT_EQ(desktop.Command(fakedesktop::kTextQueries) - before, 2);
  }
}

TEST(DesktopIcon, LabelsAreBoundedBy512Bytes) {
  const std::string longLabel(600, 'L');
  FakeDesktop desktop({"--arrangement=1", "--icon=" + longLabel + ",40,40,AA5500", "--icon=" + std::string(511, 'S') + ",200,40,0055AA"});
  ASSERT_TRUE(desktop.ok());
  TIconRect rect;
  const WideMessageLimit wide;
  // A label longer than the buffer arrives cut to 511 bytes and a NUL.
  EXPECT_FALSE(lumivar::FindDesktopIcon(desktop.list(), longLabel, &rect));
  ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), std::string(511, 'L'), &rect));
  EXPECT_EQ(rect.Left, 40);
  EXPECT_EQ(platform::CountMemoryBlocks(desktop.pid()), 0u);
}

TEST(DesktopIcon, RefusedProcessMemoryMeansNotFoundWithNoBlockLeft) {
  FakeDesktop desktop(Args(1));
  ASSERT_TRUE(desktop.ok());
  TIconRect rect;
  const WideMessageLimit wide;
  ASSERT_TRUE(lumivar::FindDesktopIcon(desktop.list(), "Notes", &rect));
  ASSERT_EQ(desktop.Command(fakedesktop::kRefuseMemory), 1);
  EXPECT_FALSE(lumivar::FindDesktopIcon(desktop.list(), "Notes", &rect));
  EXPECT_EQ(platform::CountMemoryBlocks(desktop.pid()), 0u);
  ASSERT_EQ(desktop.Command(fakedesktop::kAcceptMemory), 1);
  EXPECT_TRUE(lumivar::FindDesktopIcon(desktop.list(), "Notes", &rect));
}

// On a 32-bit system: one 1064-byte block in the 32-bit layout. The
// architecture is decided once per process, so in a process of its own.
VLTEST_CHILD_MAIN(icon_32bit) {
  if (lumivar::DesktopItems64Bit()) return 10;
  const WideMessageLimit wide;
  TIconRect rect;
  if (!lumivar::FindDesktopIcon(static_cast<x11::XWindow>(std::stoul(args.at(0))), "Tax Client", &rect)) return 11;
  return rect == TIconRect{20, 120, 92, 192} ? 0 : 12;
}

TEST(DesktopIcon, The32BitLayoutOnA32BitSystem) {
  FakeDesktop desktop(Args(1, "32"));
  ASSERT_TRUE(desktop.ok());
  auto child = vltest::SpawnChild("icon_32bit", {std::to_string(desktop.list())}, {"VORELTA_NATIVE_SYSTEM=x86"});
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(platform::CountMemoryBlocks(desktop.pid()), 0u);
}

}  // namespace

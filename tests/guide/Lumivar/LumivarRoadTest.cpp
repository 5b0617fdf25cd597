// Lumivar end to end: the real program over the fake desktop on a virtual
// display with a compositing manager. Windows are found and ordered through
// the X server, the picture is read back from the root window, and the
// buttons are clicked with XTest.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
// After gtest and Qt: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeDesktop.h"
#include "LumivarRoad.h"
#include "platform/Process.h"
#include "platform/x11/Input.h"
#include "platform/x11/Windows.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
namespace x11 = platform::x11;
using namespace std::chrono_literals;
using namespace lumivartest;

class LumivarRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    prog_ = vltest::TempDir() / "prog";
    ASSERT_TRUE(PrepareLumivarFolder(prog_));
  }

  void WriteGuide(const std::string& xml) { vltest::WriteFile(prog_ / "Guide" / "DesktopIco.xml", xml); }
  std::string History() {
    const fs::path his = prog_ / "Guide" / "DesktopIco.His";
    return fs::exists(his) ? vltest::ReadFile(his) : std::string();
  }

  Program StartLumivar(const std::vector<std::string>& env = {}) {
    Program program = StartLumivarIn(prog_, env);
    EXPECT_NE(program.pid(), 0);
    return program;
  }

  // Lumivar waiting for one desktop answer as long as a hang allows: for
  // tests whose point is what the desktop answered, not how late (a loaded
  // machine can answer later than the product's limit).
  Program StartLumivarWithWideLimit() {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(vltest::kHangBound);
    return StartLumivar({"VORELTA_DESKTOP_MESSAGE_LIMIT_MS=" + std::to_string(limit.count())});
  }

  // The overlay: the mapped top-level window of the process.
  x11::XWindow Overlay(platform::ProcessId pid) {
    x11::XWindow found = 0;
    vltest::WaitUntil(
        [&] {
          for (x11::XWindow w : x11::TopLevelWindows()) {
            if (x11::WindowProcessId(w) == pid && x11::IsWindowEnabled(w)) found = w;
          }
          return found != 0;
        });
    return found;
  }

  static long Index(x11::XWindow w) {
    const auto top = x11::TopLevelWindows();
    return std::find(top.begin(), top.end(), w) - top.begin();
  }

  // Waits until the screen shows `what` and has settled (two pictures in a
  // row alike: the compositing manager may show a repaint in parts);
  // returns the last picture. The default bound only catches a hang: the
  // program starts and paints in a second or two on a quiet machine.
  QImage AwaitScreen(const std::function<bool(const QImage&)>& what,
                     std::chrono::milliseconds timeout = vltest::kHangBound) {
    QImage shot, previous;
    vltest::WaitUntil(
        [&] {
          previous = shot;
          shot = GrabScreen();
          return what(shot) && shot == previous;
        },
        timeout);
    return shot;
  }

  fs::path prog_;
};

// A plain window of another program, above the overlay.
VLTEST_CHILD_MAIN(plain_window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 2;
  XSetWindowAttributes a{};
  a.background_pixel = 0x808080;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), std::stoi(args.at(1)), std::stoi(args.at(2)),
                                 static_cast<unsigned>(std::stoi(args.at(3))),
                                 static_cast<unsigned>(std::stoi(args.at(4))), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixel, &a);
  XMapRaised(d, w);
  XSync(d, False);
  vltest::WriteFile(args.at(0) + ".id", std::to_string(w));
  while (!fs::exists(args.at(0))) std::this_thread::sleep_for(20ms);
  XCloseDisplay(d);
  return 0;
}

class PlainWindow {
 public:
  PlainWindow(int x, int y, int w, int h) {
    static int serial = 0;
    stop_ = vltest::TempDir() / ("plain-" + std::to_string(++serial));
    child_ = vltest::SpawnChild("plain_window", {stop_.string(), std::to_string(x), std::to_string(y),
                                                 std::to_string(w), std::to_string(h)});
    const fs::path id = stop_.string() + ".id";
    if (vltest::WaitUntil([&] { return fs::exists(id) && !vltest::ReadFile(id).empty(); }))
      window_ = std::stoul(vltest::ReadFile(id));
  }
  ~PlainWindow() {
    vltest::WriteFile(stop_, "");
    child_.Wait();
  }
  x11::XWindow window() const { return window_; }

 private:
  fs::path stop_;
  vltest::Child child_;
  x11::XWindow window_ = 0;
};

TEST_F(LumivarRoad, TheGuideWalksTheDesktopIconsThroughTheCut) {
  WriteGuide(Guide(Step("mail", "Mail") + Step("tax", "Tax Client") + Step("notes", "Notes", " ExecuteTime=\"EBeforeShow\"")));
  FakeDesktop desktop({"--icon=Mail,40,40,CC3333", "--icon=Tax Client,40,160,33CC33", "--icon=Notes,40,280,CCCC33"});
  ASSERT_TRUE(desktop.ok());
  auto lumivar = StartLumivar();
  const x11::XWindow overlay = Overlay(lumivar.pid());
  ASSERT_NE(overlay, 0u);

  // Geometry and stacking: the whole screen, directly above the desktop,
  // below another program's normal window.
  EXPECT_EQ(x11::WindowRect(overlay), (x11::Rect{0, 0, 1024, 768}));
  EXPECT_TRUE(vltest::WaitUntil([&] { return Index(overlay) + 1 == Index(desktop.top()); }))
      << Index(overlay) << " " << Index(desktop.top());
  EXPECT_EQ(x11::TransientFor(overlay), desktop.top());
  PlainWindow plain(700, 600, 200, 100);
  ASSERT_NE(plain.window(), 0u);
  EXPECT_TRUE(vltest::WaitUntil([&] { return Index(plain.window()) < Index(overlay); }));
  EXPECT_TRUE(vltest::WaitUntil([&] { return Index(overlay) + 1 == Index(desktop.top()); }));

  // The first step: Mail seen through the cut, everything else dimmed.
  QImage shot = AwaitScreen([](const QImage& s) { return At(s, 48, 48) == kMail && !Bounds(s, kBoxFill).isNull(); });
  SaveShot(shot, "lumivar_step1_mail");
  EXPECT_EQ(At(shot, 48, 48), kMail);
  EXPECT_EQ(At(shot, 110, 50), kMail);  // the whole icon rectangle
  EXPECT_EQ(At(shot, 37, 76), kBackground);  // the cut is the icon grown by 6 px
  EXPECT_EQ(At(shot, 30, 76), kFrame);        // then the frame
  EXPECT_TRUE(Near(At(shot, 48, 168), Dimmed(kTax))) << qPrintable(At(shot, 48, 168).name());
  EXPECT_TRUE(Near(At(shot, 48, 288), Dimmed(kNotes)));
  EXPECT_TRUE(Near(At(shot, 600, 60), Dimmed(kBackground)));
  const QRect box = Bounds(shot, kBoxFill);
  ASSERT_FALSE(box.isNull());
  EXPECT_GT(box.left(), 112);  // beside the icon, below its top
  EXPECT_GT(box.top(), 40);
  const QRect pointer = Bounds(shot, kPointer);
  ASSERT_FALSE(pointer.isNull());
  EXPECT_GE(pointer.left(), 100);  // from the icon's corner to the box
  EXPECT_LE(pointer.right(), box.left() + 10);
  auto buttons = Buttons(shot);
  ASSERT_EQ(buttons.size(), 2u);

  // "ACNext": the history gets the step, the cut moves to the next icon.
  Click(QPoint(buttons.back().center().x(), buttons.back().bottom() - 3));
  ASSERT_TRUE(vltest::WaitUntil([&] { return History().find("mail=1") != std::string::npos; }));
  EXPECT_NE(History().find("[RoadGuide]"), std::string::npos);
  shot = AwaitScreen([](const QImage& s) { return At(s, 48, 168) == kTax; });
  SaveShot(shot, "lumivar_step2_tax");
  EXPECT_EQ(At(shot, 48, 168), kTax);
  EXPECT_TRUE(Near(At(shot, 48, 48), Dimmed(kMail)));

  // The icon moves: the cut follows.
  ASSERT_EQ(desktop.Command(fakedesktop::kMoveIcon, "1 400 520"), 1);
  shot = AwaitScreen([](const QImage& s) { return At(s, 408, 528) == kTax; });
  SaveShot(shot, "lumivar_step2_moved");
  EXPECT_EQ(At(shot, 408, 528), kTax);
  EXPECT_TRUE(Near(At(shot, 48, 168), Dimmed(kBackground)));

  // With a corner of the message box covered by another window, it does not.
  const QRect movedBox = Bounds(shot, kBoxFill);
  {
    PlainWindow cover(movedBox.left() - 20, movedBox.top() - 20, 60, 60);
    ASSERT_NE(cover.window(), 0u);
    // The cover counts once it is on the screen above the overlay: mapping
    // goes through the window manager, after the other program returned.
    const QPoint inCover(movedBox.left() - 10, movedBox.top() - 10);
    const QColor kCoverGrey(0x80, 0x80, 0x80);
    ASSERT_TRUE(vltest::WaitUntil([&] { return Index(cover.window()) < Index(overlay); }));
    shot = AwaitScreen([&](const QImage& s) { return At(s, inCover.x(), inCover.y()) == kCoverGrey; });
    ASSERT_EQ(At(shot, inCover.x(), inCover.y()), kCoverGrey);
    ASSERT_EQ(desktop.Command(fakedesktop::kMoveIcon, "1 800 100"), 1);
    // The desktop has drawn the icon in its new place (dimmed: no cut there).
    shot = AwaitScreen([](const QImage& s) { return Near(At(s, 808, 108), Dimmed(kTax)); });
    // A change that must not come has no state to wait for: the cut is
    // watched over several tracking periods instead.
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(250ms);
      shot = GrabScreen();
      ASSERT_TRUE(Near(At(shot, 808, 108), Dimmed(kTax))) << i;
    }
    SaveShot(shot, "lumivar_step2_covered");
    EXPECT_TRUE(Near(At(shot, 808, 108), Dimmed(kTax)));
    EXPECT_EQ(At(shot, 408, 528), kBackground);  // the cut stayed
  }
  shot = AwaitScreen([](const QImage& s) { return At(s, 808, 108) == kTax; });
  EXPECT_EQ(At(shot, 808, 108), kTax);

  // Next to a step shown with a click on its icon, through the cut.
  buttons = Buttons(shot);
  ASSERT_EQ(buttons.size(), 2u);
  Click(QPoint(buttons.back().center().x(), buttons.back().bottom() - 3));
  ASSERT_TRUE(vltest::WaitUntil([&] { return desktop.Command(fakedesktop::kClicksOn, "2") == 1; }));
  EXPECT_EQ(desktop.Command(fakedesktop::kAllClicks), 1);
  shot = AwaitScreen([](const QImage& s) { return At(s, 48, 288) == kNotes; });
  SaveShot(shot, "lumivar_step3_notes");

  // "ACFinishedAndCloseAPP": every step in the history, the program ends.
  buttons = Buttons(shot);
  ASSERT_EQ(buttons.size(), 2u);
  Click(QPoint(buttons.front().center().x(), buttons.front().bottom() - 3));
  EXPECT_EQ(lumivar.Wait(vltest::kHangBound), std::optional<int>(0));
  const std::string history = History();
  for (const char* id : {"mail=1", "tax=1", "notes=1"}) EXPECT_NE(history.find(id), std::string::npos) << id;
}

// A used desktop: several hundred icons, the guide's three last, on a
// desktop that takes a moment for each label (as under load). Every icon is
// found however long the scan takes, and the guide walks its steps.
TEST_F(LumivarRoad, AFullDesktopWithTheGuidesIconsLastIsWalked) {
  constexpr int kCrowd = 300;
  WriteGuide(Guide(Step("mail", "Mail") + Step("tax", "Tax Client") + Step("notes", "Notes")));
  // The start waits for its look-up once, holding the program meanwhile; a
  // message the desktop leaves unanswered would show the step uncut and
  // leave the icon to tracking: it runs on a desktop of the guide's icons
  // alone. The crowd then comes before them at once, and only then does the
  // desktop turn slow, for the steps' own look-ups, which scan in slices.
  FakeDesktop desktop({"--icon=Mail,40,40,CC3333", "--icon=Tax Client,40,160,33CC33", "--icon=Notes,40,280,CCCC33"});
  ASSERT_TRUE(desktop.ok());
  auto lumivar = StartLumivar();
  ASSERT_NE(Overlay(lumivar.pid()), 0u);
  QImage shot = AwaitScreen([](const QImage& s) { return At(s, 48, 48) == kMail && Buttons(s).size() == 2; });
  ASSERT_EQ(At(shot, 48, 48), kMail);
  ASSERT_EQ(desktop.Command(fakedesktop::kAddIconsFirst, std::to_string(kCrowd) + ",Old,900,640,666666"), kCrowd + 3);
  ASSERT_EQ(desktop.Command(fakedesktop::kTextDelay, "1"), 1);
  const QColor crowdDimmed = Dimmed(QColor(0x66, 0x66, 0x66));
  shot = AwaitScreen([&](const QImage& s) {
    return At(s, 48, 48) == kMail && Near(At(s, 910, 650), crowdDimmed) && Buttons(s).size() == 2;
  });
  SaveShot(shot, "lumivar_full_desktop_mail");
  ASSERT_EQ(At(shot, 48, 48), kMail);
  EXPECT_TRUE(Near(At(shot, 910, 650), crowdDimmed));  // the others, dimmed
  for (const auto& [icon, y] : {std::pair{kTax, 168}, {kNotes, 288}}) {
    const auto buttons = Buttons(shot);
    ASSERT_EQ(buttons.size(), 2u);
    Click(QPoint(buttons.back().center().x(), buttons.back().bottom() - 3));  // "下一步"
    // Each look-up asks some 300 labels, and one that a single slow answer
    // cuts short (no answer that the icon is missing) is taken up again by
    // tracking: a bound that only catches a hang.
    shot = AwaitScreen([&](const QImage& s) { return At(s, 48, y) == icon && Buttons(s).size() == 2; });
    ASSERT_EQ(At(shot, 48, y), icon);
  }
  SaveShot(shot, "lumivar_full_desktop_notes");
  const auto buttons = Buttons(shot);
  ASSERT_EQ(buttons.size(), 2u);
  Click(QPoint(buttons.front().center().x(), buttons.front().bottom() - 3));  // "ACFinishedAndCloseAPP"
  EXPECT_EQ(lumivar.Wait(vltest::kHangBound), std::optional<int>(0));
  for (const char* id : {"mail=1", "tax=1", "notes=1"}) EXPECT_NE(History().find(id), std::string::npos) << id;
}

// A crowded desktop whose every label takes tens of milliseconds, so that a
// scan of its 2,000 icons takes over a minute, and a step whose icon a user
// deleted. The overlay never freezes: a click shows the next step while the
// look-up of the missing icon has asked a small part of the labels (its cut
// once the icon is found), a hover shows the hot button, and after a scan
// in vain tracking leaves the desktop alone while its item count holds; the
// icon added back is found and cut.
TEST_F(LumivarRoad, ACrowdedDesktopWithAMissingIconNeverFreezesTheOverlay) {
  constexpr int kCrowd = 2000;
  // Well within the overlay's limit for one answer, whatever the load. The
  // desktop answers one label at a time, so however slowly the screen is
  // read, an overlay that waited for a whole scan before it answers would
  // answer only once the desktop has answered all its labels: its answers
  // are measured in labels asked meanwhile, never in time.
  constexpr int kTextDelayMs = 40;
  constexpr int64_t kAnswerLabels = kCrowd / 2;
  WriteGuide(Guide(Step("mail", "Mail") + Step("tax", "Tax Client") + Step("notes", "Notes"), "ACPreView", "",
                   "上一步"));
  // The start waits for its look-up once, holding the program meanwhile; a
  // message the desktop leaves unanswered would show the step uncut and
  // leave the icon to tracking: it runs on a desktop of the guide's icons
  // alone. The crowd then comes before them at once, and the overlay's own
  // look-ups find "Mail" again at its new index on a desktop that answers
  // at once; only then does the desktop turn slow.
  FakeDesktop desktop({"--icon=Mail,40,40,CC3333",  // "Tax Client" deleted
                       "--icon=Notes,40,280,CCCC33"});
  ASSERT_TRUE(desktop.ok());
  auto lumivar = StartLumivar();
  ASSERT_NE(Overlay(lumivar.pid()), 0u);
  // The first step has "下一步" alone, the second "上一步" too.
  QImage shot = AwaitScreen([](const QImage& s) { return At(s, 48, 48) == kMail && Buttons(s).size() == 1; });
  ASSERT_EQ(At(shot, 48, 48), kMail);
  auto texts = [&] { return desktop.Command(fakedesktop::kTextQueries); };
  auto counts = [&] { return desktop.Command(fakedesktop::kCountQueries); };
  // The waits below end on what the desktop answered: once what they wait
  // for has come, or once the desktop has answered more labels than the
  // overlay may ask meanwhile (a scan of the crowd takes seconds on a quiet
  // machine and minutes on a loaded one). The time alone only catches a
  // hang: the hang bound from the desktop's last answered label.
  constexpr int64_t kScan = kCrowd + 3;  // the labels of one scan, the cached index's included
  auto withinLabels = [&](int64_t labels, const std::function<bool()>& done) {
    const int64_t since = texts();
    bool ok = false;
    vltest::WaitUntilWhileItProgresses(
        [&] {
          ok = done();
          return ok || texts() - since > labels;
        },
        [&] { return std::to_string(texts()); });
    return ok;
  };
  const int64_t textsBeforeCrowd = texts();
  ASSERT_EQ(desktop.Command(fakedesktop::kAddIconsFirst, std::to_string(kCrowd) + ",Old,900,640,666666"), kCrowd + 2);
  // Found again: a scan from the first item has asked every label up to
  // "Mail"'s, and then look-ups ask two labels each (the cached index, and
  // again after its rectangle) while the count holds. A scan asks far more
  // labels than counts over two look-ups. Texts are read before counts, as
  // in the desktop's order (the look-up counted before c0 may ask its two
  // labels after t0). A
  // scan under way when the crowd came ends in vain, a look-up that ran out
  // of time on a loaded machine goes on where it stopped: a few scans' worth at most.
  ASSERT_TRUE(withinLabels(8 * kScan, [&] {
    const int64_t t0 = texts(), c0 = counts();
    if (t0 - textsBeforeCrowd < kCrowd + 1) return false;
    // Two look-ups, or labels enough for a scan in between (not settled).
    if (!withinLabels(kScan, [&] { return counts() - c0 >= 2; })) return false;
    const int64_t c1 = counts(), t1 = texts();
    return t1 - t0 <= 2 * (c1 - c0) + 2;
  })) << "the overlay's look-ups do not settle on \"Mail\" after the crowd";
  ASSERT_EQ(desktop.Command(fakedesktop::kTextDelay, std::to_string(kTextDelayMs)), 1);

  // Waits for the screen (settled: two pictures in a row alike) and tells
  // how many labels the desktop answered meanwhile; gives up once that is
  // more than an answer may take.
  auto answer = [&](const std::function<bool(const QImage&)>& what) {
    const int64_t since = texts();
    QImage previous;
    withinLabels(kAnswerLabels, [&] {
      previous = shot;
      shot = GrabScreen();
      return what(shot) && shot == previous;
    });
    return texts() - since;
  };
  auto stepShown = [](const QImage& s) { return Near(At(s, 48, 48), Dimmed(kMail)) && Buttons(s).size() == 2; };
  auto hotAt = [](QPoint p) {
    return [p](const QImage& s) {
      const QRect hot = Bounds(s, kButtonHot);
      return !hot.isNull() && hot.contains(p);
    };
  };
  struct Walk {
    const char* name;
    bool back;  // then "上一步" to Mail, found at the cached index
  };
  for (const Walk& walk : {Walk{"onto_the_step", true}, Walk{"on_again", false}}) {
    SCOPED_TRACE(walk.name);
    auto buttons = Buttons(shot);
    ASSERT_EQ(buttons.size(), 1u);
    Click(QPoint(buttons.back().center().x(), buttons.back().bottom() - 3));  // "下一步"
    int64_t asked = answer(stepShown);
    SaveShot(shot, std::string("lumivar_crowded_missing_") + walk.name);
    ASSERT_TRUE(stepShown(shot));
    EXPECT_LT(asked, kAnswerLabels) << "the step showed after " << asked << " labels";
    // The look-up of the missing icon goes on meanwhile; a hover answers.
    buttons = Buttons(shot);
    ASSERT_EQ(buttons.size(), 2u);
    const QPoint previous = buttons.front().center();
    x11::SetCursorPos(previous.x(), previous.y());
    asked = answer(hotAt(previous));
    ASSERT_TRUE(hotAt(previous)(shot));
    EXPECT_LT(asked, kAnswerLabels) << "the hover showed after " << asked << " labels";
    if (walk.back) {
      Click(QPoint(previous.x(), buttons.front().bottom() - 3));
      asked = answer([](const QImage& s) { return At(s, 48, 48) == kMail && Buttons(s).size() == 1; });
      ASSERT_EQ(At(shot, 48, 48), kMail);
      EXPECT_LT(asked, kAnswerLabels) << "the step before showed after " << asked << " labels";
    }
  }
  // Scans in vain take seconds from here on.
  ASSERT_EQ(desktop.Command(fakedesktop::kTextDelay, "4"), 1);

  // Once a scan has ended in vain, ticks ask the count alone while it holds:
  // count queries go on with no label asked between them (looking the
  // icon up at every tick asks labels all the time). Then, over 8 ticks,
  // fewer labels than one scan asks.
  int64_t quietTexts = texts(), quietFrom = counts();
  ASSERT_TRUE(withinLabels(10 * kScan, [&] {
    const int64_t t = texts(), c = counts();
    if (t != quietTexts) {
      quietTexts = t;
      quietFrom = c;
      return false;
    }
    return c - quietFrom >= 2;
  })) << "labels are asked at every tick";
  const int64_t textsBefore = texts(), countsBefore = counts();
  withinLabels(kCrowd + 2, [&] { return counts() - countsBefore >= 8; });
  EXPECT_LT(texts() - textsBefore, kCrowd + 2) << "labels asked over 8 ticks";
  ASSERT_GE(counts() - countsBefore, 8);

  // The icon added back is found and cut: a scan under way when it came
  // ends in vain, and the next one, from the changed count, finds it: two
  // scans of labels since it came back. A scan that a late answer on a
  // loaded machine cut short goes on at the item left unanswered (one label
  // more each time); the wait gives up only after ten scans' worth, against
  // a hang.
  ASSERT_GE(desktop.Command(fakedesktop::kAddIcon, "Tax Client,40,160,33CC33"), 0);
  const auto taxCut = [](const QImage& s) { return At(s, 48, 168) == kTax && Buttons(s).size() == 2; };
  QImage previous;
  withinLabels(10 * kScan, [&] {
    previous = shot;
    shot = GrabScreen();
    return taxCut(shot) && shot == previous;
  });
  SaveShot(shot, "lumivar_crowded_found_again");
  EXPECT_EQ(At(shot, 48, 168), kTax);
  EXPECT_FALSE(lumivar.Wait(0ms).has_value());
  lumivar.Kill();
}

TEST_F(LumivarRoad, CloseHidesTheOverlayAndTheProgramStays) {
  WriteGuide(Guide(Step("mail", "Mail") + Step("tax", "Tax Client"), "ACClose"));
  FakeDesktop desktop({"--icon=Mail,40,40,CC3333", "--icon=Tax Client,40,160,33CC33"});
  ASSERT_TRUE(desktop.ok());
  auto lumivar = StartLumivar();
  const x11::XWindow overlay = Overlay(lumivar.pid());
  ASSERT_NE(overlay, 0u);
  QImage shot = AwaitScreen([](const QImage& s) { return !Buttons(s).empty(); });
  auto buttons = Buttons(shot);
  ASSERT_EQ(buttons.size(), 2u);

  // A second instance ends at once and shows nothing.
  auto second = StartLumivar();
  EXPECT_EQ(second.Wait(vltest::kHangBound), std::optional<int>(0));

  Click(QPoint(buttons.front().center().x(), buttons.front().bottom() - 3));
  ASSERT_TRUE(vltest::WaitUntil([&] { return !x11::IsWindowEnabled(overlay); }));
  shot = AwaitScreen([](const QImage& s) { return At(s, 48, 168) == kTax; });
  SaveShot(shot, "lumivar_closed");
  EXPECT_EQ(At(shot, 600, 60), kBackground);  // no mask any more
  EXPECT_FALSE(lumivar.Wait(500ms).has_value());  // a short look: still running
  EXPECT_EQ(History(), "");  // closing records nothing
  lumivar.Kill();
}

// A desktop that stops answering item texts, then one that is stopped: each
// tracking look-up ends at the first unanswered message, as no answer about
// the icon (never more text queries than look-ups, but for the one in flight
// when counting starts), the buttons keep working, and once the desktop
// answers again the step's look-up, taken up again, finds the icon.
TEST_F(LumivarRoad, ADesktopThatStopsAnsweringLeavesTheOverlayWorking) {
  WriteGuide(Guide(Step("mail", "Mail") + Step("tax", "Tax Client") + Step("notes", "Notes")));
  FakeDesktop desktop({"--icon=Mail,40,40,CC3333", "--icon=Tax Client,40,160,33CC33", "--icon=Notes,40,280,CCCC33"});
  ASSERT_TRUE(desktop.ok());
  auto lumivar = StartLumivar();
  ASSERT_NE(Overlay(lumivar.pid()), 0u);
  QImage shot = AwaitScreen([](const QImage& s) { return At(s, 48, 48) == kMail && Buttons(s).size() == 2; });
  ASSERT_EQ(At(shot, 48, 48), kMail);

  // The desktop serves its messages one at a time in the order they came,
  // and a look-up asks for an item text only after its count was answered.
  // Counts are read before texts here and texts before counts at the end,
  // so that every text counted has its count counted too, except for the
  // one look-up whose count was answered before the first reading and whose
  // text comes after the second.
  ASSERT_EQ(desktop.Command(fakedesktop::kMuteTexts, "1"), 1);
  const int64_t counts = desktop.Command(fakedesktop::kCountQueries);
  const int64_t texts = desktop.Command(fakedesktop::kTextQueries);
  // Several tracking look-ups while muted (each unanswered one makes the
  // next wait a few ticks more, up to some 3 s).
  ASSERT_TRUE(vltest::WaitUntil([&] { return desktop.Command(fakedesktop::kCountQueries) - counts >= 3; }));
  auto buttons = Buttons(shot);
  ASSERT_EQ(buttons.size(), 2u);
  Click(QPoint(buttons.back().center().x(), buttons.back().bottom() - 3));  // "下一步"
  ASSERT_TRUE(vltest::WaitUntil([&] { return History().find("mail=1") != std::string::npos; }));
  shot = AwaitScreen([](const QImage& s) { return Near(At(s, 48, 48), Dimmed(kMail)) && Buttons(s).size() == 2; });
  SaveShot(shot, "lumivar_muted_desktop_step2");
  EXPECT_TRUE(Near(At(shot, 48, 48), Dimmed(kMail)));
  // Still muted: an answered desktop would scan several texts per look-up.
  const int64_t textDelta = desktop.Command(fakedesktop::kTextQueries) - texts;
  const int64_t countDelta = desktop.Command(fakedesktop::kCountQueries) - counts;
  ASSERT_EQ(desktop.Command(fakedesktop::kMuteTexts, "0"), 1);
  EXPECT_GE(countDelta, 3);
  EXPECT_LE(textDelta, countDelta + 1);
  // Answering again: tracking finds the step's icon (after its pause).
  shot = AwaitScreen([](const QImage& s) { return At(s, 48, 168) == kTax && Buttons(s).size() == 2; });
  EXPECT_EQ(At(shot, 48, 168), kTax);

  // A stopped desktop answers nothing at all; the buttons still work.
  ASSERT_EQ(::kill(desktop.pid(), SIGSTOP), 0);
  buttons = Buttons(shot);
  ASSERT_EQ(buttons.size(), 2u);
  Click(QPoint(buttons.back().center().x(), buttons.back().bottom() - 3));
  const bool recorded = vltest::WaitUntil([&] { return History().find("tax=1") != std::string::npos; });
  ::kill(desktop.pid(), SIGCONT);
  EXPECT_TRUE(recorded);
  shot = AwaitScreen([](const QImage& s) { return At(s, 48, 288) == kNotes && Buttons(s).size() == 2; });
  EXPECT_EQ(At(shot, 48, 288), kNotes);
  EXPECT_FALSE(lumivar.Wait(0ms).has_value());
  lumivar.Kill();
}

// Moves the pointer onto the step's button and off it in turn, each time
// until the screen shows the button hot or cold, and counts in `atOnce`
// the hovers answered at once (no label answered between the move and the
// screen's change, by the desktop's count `texts`); stops after `mostHovers`
// hovers or `wanted` answered at once.
void HoverUntilAnsweredAtOnce(QPoint onButton, QPoint offButton, const std::function<int64_t()>& texts, int wanted,
                              int mostHovers, int& atOnce, int& hovers) {
  for (; hovers < mostHovers && atOnce < wanted; ++hovers) {
    const bool on = hovers % 2 == 0;
    const QPoint p = on ? onButton : offButton;
    const int64_t before = texts();
    x11::SetCursorPos(p.x(), p.y());
    ASSERT_TRUE(vltest::WaitUntil([&] {
      const QRect hot = Bounds(GrabScreen(), kButtonHot);
      return on ? hot.contains(onButton) : hot.isNull();
    })) << hovers;
    if (texts() == before) ++atOnce;
  }
}

// Icons put before all others right after the desktop answered the label
// of the step's icon (the desktop's one-shot, so that no timing decides):
// the overlay's look-up has the label, and the item it matched is another
// icon by the time it asks for the rectangle. Rows: a shown step's tracking
// look-up, and the look-up of the step "下一步" shows, on a desktop that
// answers each label at once or in a quarter of a second. The cut never
// goes to an added icon: they stay dimmed on every picture from the change
// on. Once the look-up that met the change and the one after it have
// asked for the item count, the cut and the box are the step's icon's, and
// a click in the cut lands on the icon.
struct AddedFirstRow {
  const char* name;
  bool next;  // the step "下一步" shows; else the first step's tracking
  int labelMs;
  // Many on a quick desktop: an overlay that took another icon's
  // rectangle would show it until a later look-up has asked them all.
  int added;
};

class IconsAddedFirst : public LumivarRoad, public ::testing::WithParamInterface<AddedFirstRow> {};

TEST_P(IconsAddedFirst, TheCutStaysOnTheStepsIcon) {
  const AddedFirstRow& row = GetParam();
  const QColor kOld(0x66, 0x66, 0x66);
  const QPoint inOld(910, 650);
  WriteGuide(Guide(Step("mail", "Mail") + Step("tax", "Tax Client")));
  FakeDesktop desktop({"--icon=Mail,40,40,CC3333", "--icon=Tax Client,40,160,33CC33"});
  ASSERT_TRUE(desktop.ok());
  auto counts = [&] { return desktop.Command(fakedesktop::kCountQueries); };
  // The point is what the desktop answered, not how late: a loaded machine
  // never makes a label run out of time.
  auto lumivar = StartLumivarWithWideLimit();
  ASSERT_NE(Overlay(lumivar.pid()), 0u);
  QImage shot = AwaitScreen([](const QImage& s) { return At(s, 48, 48) == kMail && Buttons(s).size() == 2; });
  ASSERT_EQ(At(shot, 48, 48), kMail);
  const QRect firstBox = Bounds(shot, kBoxFill);
  ASSERT_EQ(desktop.Command(fakedesktop::kTextDelay, std::to_string(row.labelMs)), 1);
  const int index = row.next ? 1 : 0;
  const QColor icon = row.next ? kTax : kMail;
  const int top = row.next ? 160 : 40;
  ASSERT_EQ(desktop.Command(fakedesktop::kAddIconsFirstAfterText,
                            std::to_string(index) + "," + std::to_string(row.added) + ",Old,900,640,666666"),
            1);
  if (row.next) {
    const auto buttons = Buttons(shot);
    ASSERT_EQ(buttons.size(), 2u);
    Click(QPoint(buttons.back().center().x(), buttons.back().bottom() - 3));  // "下一步"
  }
  // Every picture until the end: the added icons drawn (dimmed) tell that
  // the change came; an added icon undimmed is the cut on it.
  const auto stepCut = [&](const QImage& s) {
    return At(s, 48, top + 8) == icon && Near(At(s, inOld.x(), inOld.y()), Dimmed(kOld)) && Buttons(s).size() == 2;
  };
  int64_t countsAtChange = -1;
  bool cutOnAnAddedIcon = false;
  QImage previous;
  const bool ended = vltest::WaitUntil([&] {
    previous = shot;
    shot = GrabScreen();
    if (At(shot, inOld.x(), inOld.y()) == kOld) {
      cutOnAnAddedIcon = true;
      return true;
    }
    if (countsAtChange < 0) {
      if (Near(At(shot, inOld.x(), inOld.y()), Dimmed(kOld))) countsAtChange = counts();
      return false;
    }
    return counts() - countsAtChange >= 2 && stepCut(shot) && shot == previous;
  });
  SaveShot(shot, std::string("lumivar_icons_added_first_") + row.name);
  ASSERT_FALSE(cutOnAnAddedIcon) << "the cut went to an added icon";
  ASSERT_TRUE(ended) << (countsAtChange < 0 ? "the added icons were never drawn"
                                             : "the cut did not settle on the step's icon");
  EXPECT_EQ(At(shot, 48, top + 8), icon);
  EXPECT_EQ(At(shot, 110, top + 10), icon);  // the whole icon rectangle
  EXPECT_TRUE(Near(At(shot, inOld.x(), inOld.y()), Dimmed(kOld)));
  // The box beside the step's icon, as for the first step beside its own.
  const QRect box = Bounds(shot, kBoxFill);
  EXPECT_EQ(box.topLeft() - QPoint(0, top), firstBox.topLeft() - QPoint(0, 40));
  Click(QPoint(60, top + 20));
  EXPECT_TRUE(vltest::WaitUntil(
      [&] { return desktop.Command(fakedesktop::kClicksOn, std::to_string(index + row.added)) == 1; }))
      << "the click in the cut did not reach the icon";
  EXPECT_EQ(desktop.Command(fakedesktop::kAllClicks), 1);
  EXPECT_FALSE(lumivar.Wait(0ms).has_value());
  lumivar.Kill();
}

INSTANTIATE_TEST_SUITE_P(Rows, IconsAddedFirst,
                         ::testing::Values(AddedFirstRow{"tracking_at_once", false, 0, 300},
                                           AddedFirstRow{"tracking_slow", false, 250, 3},
                                           AddedFirstRow{"next_step_at_once", true, 0, 300},
                                           AddedFirstRow{"next_step_slow", true, 250, 3}),
                         [](const ::testing::TestParamInfo<AddedFirstRow>& p) { return std::string(p.param.name); });

// Icons removed before the step's icon, the last one, right after the
// desktop answered its label (the desktop's one-shot) while the step shows
// with its cut: the tracking look-up that meets the change finds the item
// it matched past the last, and the desktop answers its rectangle and its
// label with nothing written. The box never leaves its place beside the
// icon on any picture from the change on (an empty cut, or one at the list
// view's corner, would move it). Once the look-up that met the change and
// the one after it have asked for the item count, the cut is the icon's and
// a click in the cut lands on the icon. Rows: a desktop that answers each
// label at once or in a quarter of a second.
struct RemovedFirstRow {
  const char* name;
  int labelMs;
  int removed;  // icons removed before the step's
};

class IconsRemovedFirst : public LumivarRoad, public ::testing::WithParamInterface<RemovedFirstRow> {};

TEST_P(IconsRemovedFirst, TheCutStaysOnTheLastIcon) {
  const RemovedFirstRow& row = GetParam();
  WriteGuide(Guide(Step("notes", "Notes") + Step("mail", "Mail")));
  FakeDesktop desktop(
      {"--icon=Mail,40,40,CC3333", "--icon=Tax Client,40,160,33CC33", "--icon=Notes,40,280,CCCC33"});
  ASSERT_TRUE(desktop.ok());
  auto counts = [&] { return desktop.Command(fakedesktop::kCountQueries); };
  auto lumivar = StartLumivarWithWideLimit();
  ASSERT_NE(Overlay(lumivar.pid()), 0u);
  QImage shot = AwaitScreen([](const QImage& s) { return At(s, 48, 288) == kNotes && Buttons(s).size() == 2; });
  ASSERT_EQ(At(shot, 48, 288), kNotes);
  const QRect stepBox = Bounds(shot, kBoxFill);
  ASSERT_FALSE(stepBox.isNull());
  ASSERT_EQ(desktop.Command(fakedesktop::kTextDelay, std::to_string(row.labelMs)), 1);
  ASSERT_EQ(desktop.Command(fakedesktop::kRemoveIconsFirstAfterText, "2," + std::to_string(row.removed)), 1);
  // Every picture until the end: Mail drawn no more (the desktop behind the
  // mask) tells that the change came.
  int64_t countsAtChange = -1;
  bool boxMoved = false;
  QImage previous;
  const bool ended = vltest::WaitUntil([&] {
    previous = shot;
    shot = GrabScreen();
    if (Bounds(shot, kBoxFill) != stepBox) {
      boxMoved = true;
      return true;
    }
    if (countsAtChange < 0) {
      if (Near(At(shot, 48, 48), Dimmed(kBackground))) countsAtChange = counts();
      return false;
    }
    return counts() - countsAtChange >= 2 && At(shot, 48, 288) == kNotes && shot == previous;
  });
  SaveShot(shot, std::string("lumivar_icons_removed_first_") + row.name);
  ASSERT_FALSE(boxMoved) << "the box left the step's icon";
  ASSERT_TRUE(ended) << (countsAtChange < 0 ? "the removed icons were never gone"
                                             : "the cut did not stay on the step's icon");
  EXPECT_EQ(At(shot, 48, 288), kNotes);
  EXPECT_EQ(At(shot, 110, 290), kNotes);  // the whole icon rectangle
  Click(QPoint(60, 300));
  EXPECT_TRUE(vltest::WaitUntil(
      [&] { return desktop.Command(fakedesktop::kClicksOn, std::to_string(2 - row.removed)) == 1; }))
      << "the click in the cut did not reach the icon";
  EXPECT_EQ(desktop.Command(fakedesktop::kAllClicks), 1);
  EXPECT_FALSE(lumivar.Wait(0ms).has_value());
  lumivar.Kill();
}

INSTANTIATE_TEST_SUITE_P(Rows, IconsRemovedFirst,
                         ::testing::Values(RemovedFirstRow{"tracking_at_once", 0, 1},
                                           RemovedFirstRow{"tracking_slow", 250, 2}),
                         [](const ::testing::TestParamInfo<RemovedFirstRow>& p) { return std::string(p.param.name); });

// A crowded desktop that answers each label within the overlay's limit for
// one answer, yet slowly (a quarter of a second): the look-up of a step
// whose icon is missing scans it in slices for over a minute. Each slice
// holds the overlay for one answer at least and is followed by a pause as
// long, so that the overlay answers the user between the labels. What is
// checked is the desktop's own record, on its own clock, of the labels it
// was asked sooner than half a label's time after it answered the one
// before: none while the pointer hovers onto the step's button and off it,
// though labels are asked all through the hovers and the scan has not
// ended. Slices run back to back ask each label right after the last
// answer. The program runs with its limit for one answer widened, as its
// siblings do: the point is the pause between labels, and a label that load
// pushed past the product's limit would end the look-up timed out, so that
// a look-up taken up again at once could ask its first label right after
// the late answer. Within the limit, load only lengthens the pauses, so it
// cannot make a label come sooner. Each hover, spaced from the last by a
// random wait, shows on the button's own pixels within the hang bound, with
// no call to the desktop between the move and its check.
TEST_F(LumivarRoad, ADesktopSlowWithinTheLimitKeepsHoversAnsweredAtOnceDuringAScan) {
  constexpr int kCrowd = 300;
  constexpr int kTextDelayMs = 250;  // half the product's limit for one answer
  const std::string kSoonerMs = std::to_string(kTextDelayMs / 2);
  // The hovers go on until the desktop has answered this many labels since
  // they began, and number this many at least.
  constexpr int64_t kLabelsThrough = 8;
  constexpr int kLeastHovers = 20;
  constexpr int kMostWaitMs = 200;  // between two hovers
  WriteGuide(Guide(Step("mail", "Mail") + Step("gone", "Gone"), "ACPreView", "", "上一步"));
  FakeDesktop desktop({"--icon=Mail,40,40,CC3333"});
  ASSERT_TRUE(desktop.ok());
  auto texts = [&] { return desktop.Command(fakedesktop::kTextQueries); };
  auto soonerTexts = [&] { return desktop.Command(fakedesktop::kQuickTexts, kSoonerMs); };
  auto lumivar = StartLumivarWithWideLimit();
  ASSERT_NE(Overlay(lumivar.pid()), 0u);
  QImage shot = AwaitScreen([](const QImage& s) { return At(s, 48, 48) == kMail && Buttons(s).size() == 1; });
  ASSERT_EQ(At(shot, 48, 48), kMail);
  ASSERT_EQ(desktop.Command(fakedesktop::kAddIconsFirst, std::to_string(kCrowd) + ",Old,900,640,666666"), kCrowd + 1);
  ASSERT_EQ(desktop.Command(fakedesktop::kTextDelay, std::to_string(kTextDelayMs)), 1);
  auto buttons = Buttons(shot);
  ASSERT_EQ(buttons.size(), 1u);
  const QRect firstBox = Bounds(shot, kBoxFill);
  const int64_t textsAtNext = texts();
  Click(QPoint(buttons.back().center().x(), buttons.back().bottom() - 3));  // "下一步"
  // The step of the missing icon shows, uncut, while its look-up scans.
  shot = AwaitScreen([&](const QImage& s) { return Bounds(s, kBoxFill) != firstBox && Buttons(s).size() == 2; });
  ASSERT_EQ(Buttons(shot).size(), 2u);
  const QRect box = Bounds(shot, kBoxFill);
  buttons = Buttons(shot);
  const QRect button = buttons.front();
  const QPoint onButton = button.center(), offButton(box.left() + 20, box.center().y());
  ASSERT_FALSE(button.contains(offButton));
  auto shows = [&](bool hot) {
    const QImage pixels = GrabScreen(button);
    return hot ? !Bounds(pixels, kButtonHot).isNull()
               : Bounds(pixels, kButtonHot).isNull() && !Bounds(pixels, kButtonNormal).isNull();
  };
  ASSERT_TRUE(shows(false));

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("random waits seeded " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> wait(0, kMostWaitMs);
  const int64_t textsBefore = texts(), soonerBefore = soonerTexts();
  const auto began = std::chrono::steady_clock::now();
  int hovers = 0;
  int64_t labels = 0;
  while (hovers < kLeastHovers || labels < kLabelsThrough) {
    // The desktop answers labels as long as the scan goes on: the hovers
    // end with them, however loaded the machine.
    ASSERT_LT(std::chrono::steady_clock::now() - began, vltest::kHangBound)
        << "the desktop answered " << labels << " labels during " << hovers << " hovers";
    std::this_thread::sleep_for(std::chrono::milliseconds(wait(random)));
    const bool hot = hovers % 2 == 0;
    const QPoint p = hot ? onButton : offButton;
    x11::SetCursorPos(p.x(), p.y());
    ASSERT_TRUE(vltest::WaitUntil([&] { return shows(hot); }))
        << "hover " << hovers << ": the button did not turn " << (hot ? "hot" : "cold");
    ++hovers;
    if (!hot) labels = texts() - textsBefore;
  }
  const int64_t sooner = soonerTexts() - soonerBefore;
  labels = texts() - textsBefore;
  EXPECT_EQ(sooner, 0) << "labels asked sooner than " << kSoonerMs << " ms after the one before, of " << labels
                       << " during " << hovers << " hovers";
  // The scan had not ended: it asks every item once before the icon counts
  // as missing.
  EXPECT_LT(texts() - textsAtNext, kCrowd + 1);
  EXPECT_FALSE(lumivar.Wait(0ms).has_value());
  lumivar.Kill();
}

// A desktop that answers, but each label more slowly than the overlay waits
// for one answer (as on a loaded machine). Slower than that at the start,
// the first step's icon is not known yet, which is no missing icon: the step
// shows without its cut (a missing icon would go on to the next step's, as
// slow, and end the program with none found) and its look-up is taken up
// again at the tracking pace; the cut comes once the labels come in time.
// Slower than that when the next step is shown, the step's look-up is no
// missing icon: it is taken up again at the tracking pace, each look-up
// asking one label (its cut comes once the labels come in time again), and
// the desktop is left alone in between, so that the overlay answers a hover
// at once, never after a label. The rows: the message box partly covered
// (no tracking look-up may bring the cut instead of the step's own), and
// uncovered (tracking's look-ups wait as well).
struct SlowRow {
  const char* name;
  bool covered;
};

class SlowDesktop : public LumivarRoad, public ::testing::WithParamInterface<SlowRow> {};

TEST_P(SlowDesktop, ADesktopSlowerThanOneAnswerIsNoMissingIcon) {
  constexpr int kSlowTextMs = 600;  // above the overlay's limit for one answer
  WriteGuide(Guide(Step("mail", "Mail") + Step("tax", "Tax Client")));
  FakeDesktop desktop({"--icon=Mail,40,40,CC3333", "--icon=Tax Client,40,160,33CC33",
                       "--text-delay=" + std::to_string(kSlowTextMs)});
  ASSERT_TRUE(desktop.ok());
  auto texts = [&] { return desktop.Command(fakedesktop::kTextQueries); };
  auto counts = [&] { return desktop.Command(fakedesktop::kCountQueries); };
  auto lumivar = StartLumivar();
  // The first step shows while the desktop stays slow (uncut; cut only
  // where a loaded overlay read a late label as if in time), never the next
  // step's cut; the wait ends too once the program has ended.
  bool ended = false;
  auto firstStep = [](const QImage& s) {
    const QColor mail = At(s, 48, 48);
    return (Near(mail, Dimmed(kMail)) || mail == kMail) && Near(At(s, 48, 168), Dimmed(kTax)) &&
           Buttons(s).size() == 2;
  };
  QImage shot = AwaitScreen([&](const QImage& s) {
    ended = lumivar.Wait(0ms).has_value();
    return ended || firstStep(s);
  });
  ASSERT_FALSE(ended) << "the program ended: an icon not known yet counted as missing";
  SaveShot(shot, std::string("lumivar_slow_desktop_start_") + GetParam().name);
  ASSERT_TRUE(firstStep(shot));
  // The desktop is asked again while it stays slow (each look-up asking
  // the count); the program goes on.
  const int64_t countsShown = counts();
  ASSERT_TRUE(vltest::WaitUntil(
      [&] {
        ended = lumivar.Wait(0ms).has_value();
        return ended || counts() - countsShown >= 3;
      }));
  ASSERT_FALSE(ended) << "the program ended while the desktop was slow";
  ASSERT_EQ(desktop.Command(fakedesktop::kTextDelay, "0"), 1);
  ASSERT_NE(Overlay(lumivar.pid()), 0u);
  shot = AwaitScreen([](const QImage& s) { return At(s, 48, 48) == kMail && Buttons(s).size() == 2; });
  SaveShot(shot, "lumivar_slow_desktop_step1");
  ASSERT_EQ(At(shot, 48, 48), kMail);
  EXPECT_TRUE(Near(At(shot, 48, 168), Dimmed(kTax)));
  EXPECT_EQ(History(), "");

  // Another window over the screen right of the "下一步" button covers the
  // message box's right corners for both steps: tracking looks nothing up.
  auto buttons = Buttons(shot);
  ASSERT_EQ(buttons.size(), 2u);
  std::optional<PlainWindow> cover;
  if (GetParam().covered) {
    const int coverLeft = buttons.back().right() + 2, screenRight = shot.width() - 1;
    cover.emplace(coverLeft, 0, screenRight + 1 - coverLeft, shot.height());
    ASSERT_NE(cover->window(), 0u);
    const x11::XWindow overlay = Overlay(lumivar.pid());
    ASSERT_TRUE(vltest::WaitUntil([&] { return Index(cover->window()) < Index(overlay); }));
    const QColor kCoverGrey(0x80, 0x80, 0x80);
    shot = AwaitScreen(
        [&](const QImage& s) { return At(s, coverLeft, 0) == kCoverGrey && At(s, screenRight, 0) == kCoverGrey; });
    ASSERT_EQ(Buttons(shot), buttons);
  }

  ASSERT_EQ(desktop.Command(fakedesktop::kTextDelay, std::to_string(kSlowTextMs)), 1);
  const int64_t textsAtNext = texts();
  const QRect firstBox = Bounds(shot, kBoxFill);
  Click(QPoint(buttons.back().center().x(), buttons.back().bottom() - 3));  // "下一步"
  ASSERT_TRUE(vltest::WaitUntil([&] { return History().find("mail=1") != std::string::npos; }));
  // The step shows without its cut, its box in the middle of the screen.
  shot = AwaitScreen([&](const QImage& s) { return Bounds(s, kBoxFill) != firstBox && !Buttons(s).empty(); });
  SaveShot(shot, std::string("lumivar_slow_desktop_step2_slow_") + GetParam().name);
  ASSERT_TRUE(Near(At(shot, 48, 168), Dimmed(kTax)));
  const QRect box = Bounds(shot, kBoxFill);
  buttons = Buttons(shot);
  ASSERT_FALSE(buttons.empty());
  // The step's look-up, and the ones taken up again, have had labels
  // answered too late; by now the overlay waits its longest between them.
  ASSERT_TRUE(vltest::WaitUntil([&] { return texts() - textsAtNext >= 4; }));

  // Hovers onto the left button and off it into the box, in turn: each one
  // shows or clears the hot button. A hover is answered at once when no
  // label was answered from before it moved until after the screen showed
  // it (the desktop answers in the order it was asked): an overlay that
  // asks labels back to back answers each hover only after the label it
  // waits for, and never so (none of 40). At the tracking pace most hovers
  // are answered at once on a quiet machine; a loaded one redraws so slowly
  // that many hovers meet a look-up, yet not all of them: the desktop is
  // left alone for seconds between look-ups. The hovers stop at kAtOnce
  // answered at once.
  constexpr int kAtOnce = 10, kMostHovers = 40;
  const QPoint onButton = buttons.front().center(), offButton(box.left() + 20, box.center().y());
  ASSERT_FALSE(buttons.front().contains(offButton));
  auto unanswered = [&] { return desktop.Command(fakedesktop::kTextsAskedUnanswered); };
  const int64_t textsBefore = texts(), countsBefore = counts(), unansweredBefore = unanswered();
  int atOnce = 0, hovers = 0;
  HoverUntilAnsweredAtOnce(onButton, offButton, texts, kAtOnce, kMostHovers, atOnce, hovers);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  EXPECT_GE(atOnce, 1) << "of " << hovers << " hovers, with " << texts() - textsBefore << " labels answered";
  // Look-ups go on at that pace, each asking the count, then one label that
  // runs out of time. After a label it did not wait out, the overlay asks
  // the count again before any label: the desktop sees no label come before
  // the one before it was answered with no count between. (An overlay held
  // up past its limit takes a label answered meanwhile and may go on to the
  // next one: it asks that after the answer came.)
  ASSERT_TRUE(vltest::WaitUntil([&] { return counts() - countsBefore >= 3; }));
  const int64_t textDelta = texts() - textsBefore;
  EXPECT_GE(textDelta, 2);
  EXPECT_EQ(unanswered() - unansweredBefore, 0)
      << "labels asked while the one before was unanswered, of " << textDelta << " with "
      << counts() - countsBefore << " counts";

  ASSERT_EQ(desktop.Command(fakedesktop::kTextDelay, "0"), 1);
  shot = AwaitScreen([](const QImage& s) { return At(s, 48, 168) == kTax && Buttons(s).size() == 2; });
  SaveShot(shot, std::string("lumivar_slow_desktop_step2_") + GetParam().name);
  EXPECT_EQ(At(shot, 48, 168), kTax);
  EXPECT_TRUE(Near(At(shot, 48, 48), Dimmed(kMail)));
  lumivar.Kill();
}

INSTANTIATE_TEST_SUITE_P(Boxes, SlowDesktop,
                         ::testing::Values(SlowRow{"covered", true}, SlowRow{"uncovered", false}),
                         [](const ::testing::TestParamInfo<SlowRow>& param) { return std::string(param.param.name); });

// Another program changes the stacking order; nothing is painted and no
// icon moves, yet each time the overlay goes back directly above the
// desktop, below the other program's windows.
TEST_F(LumivarRoad, EveryStackingChangeByAnotherProgramPutsTheOverlayBackAboveTheDesktop) {
  WriteGuide(Guide(Step("mail", "Mail")));
  FakeDesktop desktop({"--icon=Mail,40,40,CC3333"});
  ASSERT_TRUE(desktop.ok());
  auto lumivar = StartLumivar();
  const x11::XWindow overlay = Overlay(lumivar.pid());
  ASSERT_NE(overlay, 0u);
  auto directlyAbove = [&] { return Index(overlay) + 1 == Index(desktop.top()); };
  ASSERT_TRUE(vltest::WaitUntil(directlyAbove));
  PlainWindow plain(700, 600, 200, 100);
  ASSERT_NE(plain.window(), 0u);

  struct Case {
    const char* name;
    std::function<void()> change;  // made through this process's own connection
  };
  const Case cases[] = {
      {"the overlay lowered to the bottom", [&] { x11::RestackAbove(overlay, 0); }},
      {"a window put between desktop and overlay", [&] { x11::RestackAbove(plain.window(), desktop.top()); }},
      {"the desktop raised to the top", [&] { x11::RaiseWindow(desktop.top()); }},
      {"the overlay raised to the top", [&] { x11::RaiseWindow(overlay); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    x11::Sync();
    EXPECT_TRUE(vltest::WaitUntil(directlyAbove)) << Index(overlay) << " " << Index(desktop.top());
    if (Index(plain.window()) > Index(desktop.top())) x11::RaiseWindow(plain.window());  // the case raised the desktop
    x11::Sync();
    EXPECT_TRUE(vltest::WaitUntil([&] { return directlyAbove() && Index(plain.window()) < Index(overlay); }));
  }
  EXPECT_FALSE(lumivar.Wait(0ms).has_value());
  lumivar.Kill();
}

// ---- Hostile guides and histories -------------------------------------------------

// The peak resident memory of a running process, in MB (0 when unknown).
long PeakMegabytes(platform::ProcessId pid) {
  std::istringstream in(vltest::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return 0;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A generous bound: the overlay needs a few screen-sized pictures; a size
// taken from the guide unbounded needs gigabytes.
constexpr long kPeakLimitMegabytes = 1200;

struct HostileCase {
  const char* name;
  std::string guide;
  // What the screen shows once the rest of the guide is painted.
  std::function<bool(const QImage&)> shows;
  // Makes the history before the start (the history path is given).
  std::function<void(const fs::path&)> history;
};

bool BoxAndMailShown(const QImage& s) { return !Bounds(s, kBoxFill).isNull() && At(s, 48, 48) == kMail; }
bool BoxAndButtonsShown(const QImage& s) { return !Bounds(s, kBoxFill).isNull() && Buttons(s).size() == 2; }

class HostileGuides : public LumivarRoad, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileGuides, TheRestOfTheGuideShowsWithBoundedMemory) {
  const HostileCase& c = GetParam();
  WriteGuide(c.guide);
  const fs::path his = prog_ / "Guide" / "DesktopIco.His";
  if (c.history) c.history(his);
  FakeDesktop desktop({"--icon=Mail,40,40,CC3333", "--icon=Tax Client,40,160,33CC33"});
  ASSERT_TRUE(desktop.ok());
  auto lumivar = StartLumivar();
  const x11::XWindow overlay = Overlay(lumivar.pid());
  ASSERT_NE(overlay, 0u) << "no overlay";
  QImage shot = AwaitScreen(c.shows);
  SaveShot(shot, std::string("lumivar_hostile_") + c.name);
  EXPECT_TRUE(c.shows(shot));
  const long peak = PeakMegabytes(lumivar.pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakLimitMegabytes);

  if (c.history) {
    // "下一步" records the first step: nothing is written through a history
    // that is no regular file, and the guide goes on.
    const auto buttons = Buttons(shot);
    ASSERT_EQ(buttons.size(), 2u);
    Click(QPoint(buttons.back().center().x(), buttons.back().bottom() - 3));
    shot = AwaitScreen([](const QImage& s) { return At(s, 48, 168) == kTax; });
    EXPECT_EQ(At(shot, 48, 168), kTax);
    std::error_code ec;
    const auto status = fs::symlink_status(his, ec);
    EXPECT_TRUE(status.type() == fs::file_type::fifo || status.type() == fs::file_type::symlink);
    if (status.type() == fs::file_type::symlink) {
      EXPECT_EQ(fs::read_symlink(his), "/dev/zero");
    }
  }
  EXPECT_FALSE(lumivar.Wait(0ms).has_value());
  lumivar.Kill();
}

// A step ID that cannot be an ini key as it stands: finishing records it
// with the others, and the next start has nothing to show.
TEST_F(LumivarRoad, AGuideWithAStepIdThatIsNoIniKeyIsShownOnce) {
  WriteGuide(Replace(Guide(Step("tax=client", "Tax Client") + Step("mail", "Mail")), "<Guide ID=\"RoadGuide\"",
                     "<Guide ID=\"Road]Guide\""));
  FakeDesktop desktop({"--icon=Mail,40,40,CC3333", "--icon=Tax Client,40,160,33CC33"});
  ASSERT_TRUE(desktop.ok());
  {
    auto lumivar = StartLumivar();
    ASSERT_NE(Overlay(lumivar.pid()), 0u);
    const QImage shot = AwaitScreen([](const QImage& s) { return At(s, 48, 168) == kTax && Buttons(s).size() == 2; });
    const auto buttons = Buttons(shot);
    ASSERT_EQ(buttons.size(), 2u);
    Click(QPoint(buttons.front().center().x(), buttons.front().bottom() - 3));  // "ACFinishedAndCloseAPP"
    EXPECT_EQ(lumivar.Wait(vltest::kHangBound), std::optional<int>(0));
  }
  const std::string history = History();
  EXPECT_NE(history.find("tax%3Dclient=1"), std::string::npos) << history;
  EXPECT_NE(history.find("mail=1"), std::string::npos) << history;
  auto again = StartLumivar();
  EXPECT_EQ(again.Wait(vltest::kHangBound), std::optional<int>(0));  // nothing left to show
}

std::string TwoSteps() { return Step("mail", "Mail") + Step("tax", "Tax Client"); }

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileGuides,
    ::testing::Values(
        HostileCase{"MessageBox60000", Replace(Guide(TwoSteps()), "Width=\"380\" Height=\"200\"",
                                               "Width=\"60000\" Height=\"60000\""),
                    [](const QImage& s) { return Bounds(s, kBoxFill).width() > 900 && Buttons(s).size() == 2; },
                    nullptr},
        HostileCase{"LightArea50000",
                    Guide(Step("mail", "Mail", " LightArea=\"0,0,50000,50000\"") + Step("tax", "Tax Client")),
                    BoxAndButtonsShown, nullptr},
        HostileCase{"HighLightExtend30000",
                    Replace(Guide(TwoSteps()), "ExtendRect=\"-6,-6,6,6\"", "ExtendRect=\"-30000,-30000,30000,30000\""),
                    BoxAndButtonsShown, nullptr},
        HostileCase{"HighLightExtendHuge",
                    Replace(Guide(TwoSteps()), "ExtendRect=\"-6,-6,6,6\"",
                            "ExtendRect=\"-2147483647,-2147483647,2147483647,2147483647\""),
                    BoxAndButtonsShown, nullptr},
        HostileCase{"Button40000",
                    Replace(Guide(TwoSteps()), "Width=\"70\" Height=\"28\"", "Width=\"40000\" Height=\"40000\""),
                    [](const QImage& s) {
                      const QRect button = Bounds(s, kButtonNormal);
                      return button.width() > 800 && button.height() > 300 && At(s, 48, 48) == kMail;
                    },
                    nullptr},
        HostileCase{"HistoryFifo", Guide(TwoSteps()), BoxAndMailShown,
                    [](const fs::path& his) { ASSERT_EQ(::mkfifo(his.c_str(), 0600), 0); }},
        HostileCase{"HistoryZeroDevice", Guide(TwoSteps()), BoxAndMailShown,
                    [](const fs::path& his) { fs::create_symlink("/dev/zero", his); }}),
    [](const ::testing::TestParamInfo<HostileCase>& param) { return std::string(param.param.name); });

// Counts the windows mapped on the display from its making on.
class MapWatch {
 public:
  MapWatch() : d_(XOpenDisplay(nullptr)) {
    if (d_ == nullptr) return;
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, False);
  }
  ~MapWatch() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;
  bool ok() const { return d_ != nullptr; }
  int Mapped() {
    XSync(d_, False);
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == MapNotify) ++mapped_;
    }
    return mapped_;
  }

 private:
  Display* d_;
  int mapped_ = 0;
};

// Guides with nothing to show: the program ends without mapping a window.
// The desktop's answers count however late a loaded machine brings them (a
// late one would leave the icon unknown, and its step shown): the rows are
// about icons that are missing.
struct NothingCase {
  const char* name;
  std::string guide;
  std::string history;
};

class NothingToShow : public LumivarRoad, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(NothingToShow, TheProgramEndsWithoutAWindow) {
  WriteGuide(GetParam().guide);
  if (!GetParam().history.empty()) vltest::WriteFile(prog_ / "Guide" / "DesktopIco.His", GetParam().history);
  FakeDesktop desktop({"--icon=Mail,40,40,CC3333"});
  ASSERT_TRUE(desktop.ok());
  MapWatch watch;
  ASSERT_TRUE(watch.ok());
  auto lumivar = StartLumivarWithWideLimit();
  EXPECT_EQ(lumivar.Wait(vltest::kHangBound), std::optional<int>(0));
  EXPECT_EQ(watch.Mapped(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Guides, NothingToShow,
    ::testing::Values(NothingCase{"Ended", Guide(Step("mail", "Mail"), "ACClose", " ETIME=\"20000101\""), ""},
                      NothingCase{"NotYet", Guide(Step("mail", "Mail"), "ACClose", " STIME=\"29991231\""), ""},
                      NothingCase{"FullyShown", Guide(Step("mail", "Mail")), "[RoadGuide]\nmail=1\n"},
                      NothingCase{"IconsMissing", Guide(Step("a", "Nope") + Step("b", "mail")), ""}),
    [](const ::testing::TestParamInfo<NothingCase>& param) { return std::string(param.param.name); });

// The limit of one desktop answer taken from the environment, on a desktop
// that answers each label in 700 ms (later than the default limit) and has
// none of the guide's icons ("mail" differs from "Mail" in case). A limit
// that covers the answers ends the program without a window: every icon is
// missing. Above one hour the limit is one hour, up to numbers beyond any
// deadline of the clock and beyond the type. A value not above the default,
// or no number, leaves the default: each label goes unanswered, which is no
// missing icon, and the first step shows without its cut.
struct LimitRow {
  const char* name;
  const char* value;
  bool shows;  // a window; else the program ends without one
};

class DesktopMessageLimitFromTheEnvironment : public LumivarRoad, public ::testing::WithParamInterface<LimitRow> {};

TEST_P(DesktopMessageLimitFromTheEnvironment, CoversA700msDesktopOrLeavesTheDefault) {
  const LimitRow& row = GetParam();
  WriteGuide(Guide(Step("a", "Nope") + Step("b", "mail")));
  FakeDesktop desktop({"--icon=Mail,40,40,CC3333", "--text-delay=700"});
  ASSERT_TRUE(desktop.ok());
  MapWatch watch;
  ASSERT_TRUE(watch.ok());
  auto lumivar = StartLumivar({std::string("VORELTA_DESKTOP_MESSAGE_LIMIT_MS=") + row.value});
  if (row.shows) {
    bool ended = false;
    x11::XWindow shown = 0;
    const bool waited = vltest::WaitUntil([&] {
      for (x11::XWindow w : x11::TopLevelWindows()) {
        if (x11::WindowProcessId(w) == lumivar.pid() && x11::IsWindowEnabled(w)) shown = w;
      }
      ended = lumivar.Wait(0ms).has_value();
      return shown != 0 || ended;
    });
    ASSERT_TRUE(waited) << "neither a window nor the program's end";
    EXPECT_NE(shown, 0u) << "the program ended without a window";
    EXPECT_FALSE(ended);
    lumivar.Kill();
    return;
  }
  EXPECT_EQ(lumivar.Wait(vltest::kHangBound), std::optional<int>(0));
  EXPECT_EQ(watch.Mapped(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DesktopMessageLimitFromTheEnvironment,
    ::testing::Values(LimitRow{"largest_number", "9223372036854775807", false},
                      LimitRow{"beyond_the_type", "99999999999999999999", false},
                      LimitRow{"two_minutes", "120000", false}, LimitRow{"the_default", "500", true},
                      LimitRow{"no_number", "abc", true}),
    [](const ::testing::TestParamInfo<LimitRow>& param) { return std::string(param.param.name); });

}  // namespace

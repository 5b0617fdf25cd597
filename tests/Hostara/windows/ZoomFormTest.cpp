// The border frame component on a virtual display managed by openbox: a
// borderless test form whose panel is the controlled control, dragged with
// xdotool. Each drag is checked on the form's bounds after the release, on
// the frame form while the button is held (where it is, that the form has
// not moved yet, and on a picture of the screen: a red outline, the screen
// below showing through inside), and on the timer-driven modes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCursor>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Hostara/windows/f_zoomForm.h"
#include "platform/Process.h"
#include "support/DisplayGrab.h"
#include "support/TestSupport.h"
#include "support/WindowManager.h"
#include "support/XvfbServer.h"

#ifdef VORELTA_SANITIZE
// The desktop bus and font libraries keep caches to the end of the process,
// and so does the GL driver the engine's shared context loads when the
// application starts. The driver's module is unloaded by the time of the
// leak check, and it keeps no frame pointers: only a full unwind at each
// allocation reaches the GLX library that loaded it.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libGLX_mesa.so\n";
}
#endif

namespace fs = std::filesystem;
using hostara::RMAuto;
using hostara::RMHandwork;
using hostara::TZoomBorder;
using hostara::TZoomForm;

namespace {

// The default bound only catches a hang: on a loaded machine the window
// manager and the windows below a frame take many seconds to answer.
bool WaitWithEvents(const std::function<bool()>& condition, std::chrono::milliseconds timeout = vltest::kHangBound) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

// Runs a tool on the display while this program keeps handling its events.
bool Tool(const std::vector<std::string>& args) {
  std::error_code ec;
  platform::ChildProcess p = platform::ChildProcess::Start({args.front(), {args.begin() + 1, args.end()}, {}, {}}, ec);
  if (!p.valid()) return false;
  std::optional<int> rc;
  // The bound only catches a hang: a loaded machine starts a tool slowly.
  WaitWithEvents([&] { return (rc = p.Wait(std::chrono::milliseconds::zero())).has_value(); });
  if (!rc) p.Kill();
  return rc && *rc == 0;
}

std::string ToolText(const std::vector<std::string>& args) {
  static int calls = 0;
  const fs::path out = vltest::TempDir() / ("tool-" + std::to_string(++calls) + ".txt");
  std::vector<std::string> sh{"/bin/sh", "-c", "\"$@\" > '" + out.string() + "' 2>&1", "sh"};
  sh.insert(sh.end(), args.begin(), args.end());
  Tool(sh);
  return fs::exists(out) ? vltest::ReadFile(out) : std::string();
}

bool MouseTo(QPoint p) { return Tool({"xdotool", "mousemove", std::to_string(p.x()), std::to_string(p.y())}); }
void MouseDown() { Tool({"xdotool", "mousedown", "1"}); }
void MouseUp() { Tool({"xdotool", "mouseup", "1"}); }

std::string Text(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}

// The controlled control: a panel filling the form that records what its
// own handlers receive.
class Pad : public QFrame {
 public:
  using QFrame::QFrame;
  QPoint lastMove{-1, -1};
  int releases = 0;

 protected:
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseMoveEvent(QMouseEvent* e) override { lastMove = e->position().toPoint(); }
  void mouseReleaseEvent(QMouseEvent*) override { ++releases; }
};

// The display, openbox and the application for the whole program.
struct Desk {
  std::unique_ptr<vltest::VirtualDisplay> display;
  platform::ChildProcess wm;
  QApplication* app = nullptr;
  bool ok = false;
};

Desk& TheDesk() {
  static Desk desk;
  return desk;
}

class ZoomFormDesk : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    Desk& d = TheDesk();
    d.display = std::make_unique<vltest::VirtualDisplay>(
        std::vector<std::string>{"-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    if (!d.display->ok()) return;
    ::setenv("DISPLAY", d.display->name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::error_code ec;
    d.wm = platform::ChildProcess::Start({"openbox", {"--sm-disable"}, {}, {}}, ec);
    if (!d.wm.valid()) return;
    const bool managed = vltest::WaitUntil(
        [&] { return ToolText({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; });
    // A manager that has just named itself may still drop a map request.
    if (!managed || !vltest::WindowManagerTakesWindows()) return;
    static int argc = 1;
    static char name[] = "hostara_zoomform_tests";
    static char* argv[] = {name, nullptr};
    d.app = new QApplication(argc, argv);
    d.ok = true;
  }
  static void TearDownTestSuite() {
    Desk& d = TheDesk();
    delete d.app;
    d.app = nullptr;
    if (d.wm.valid()) d.wm.Kill();
    d.display.reset();
  }

 protected:
  static inline const QRect kNormal{200, 150, 300, 200};
  static inline const QRect kGrip{60, 30, 180, 30};  // in the pad

  void SetUp() override {
    if (!TheDesk().ok) GTEST_SKIP() << "no virtual display with openbox";
    form = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint);
    form->setWindowTitle("zoom test form");
    auto* layout = new QVBoxLayout(form.get());
    layout->setContentsMargins(0, 0, 0, 0);
    pad = new Pad(form.get());
    pad->setStyleSheet("background: rgb(64,160,96)");
    layout->addWidget(pad);
    grip = new QLabel("grip", pad);
    grip->setGeometry(kGrip);
    grip->setStyleSheet("background: rgb(40,60,200); color: white");
    form->setGeometry(kNormal);
    form->show();
    zoom = std::make_unique<TZoomForm>();
    zoom->SetMouseEventControl(pad);
    ASSERT_TRUE(Place());
  }
  void TearDown() override {
    zoom.reset();
    form.reset();
  }

  // The form back at its normal bounds, shown and drawn.
  bool Place() {
    form->setGeometry(kNormal);
    return WaitWithEvents(
        [&] {
          return form->windowHandle() != nullptr && form->windowHandle()->isExposed() &&
                 form->geometry() == kNormal && pad->geometry() == QRect(QPoint(0, 0), kNormal.size());
        });
  }
  QPoint Global(QPoint inPad) const { return pad->mapToGlobal(inPad); }
  QPoint GripCentre() const { return Global(kGrip.center()); }

  // Moves the pointer to `to` until `arrived` holds; after the first time
  // by way of a pixel aside, so that each round is a real motion. The
  // pointer always ends at `to`: a round whose last move failed does not
  // count.
  bool DragTo(QPoint to, const std::function<bool()>& arrived) {
    bool first = true;
    return WaitWithEvents(
        [&] {
          if (!first) MouseTo(to + QPoint(1, 0));
          first = false;
          return MouseTo(to) && arrived();
        });
  }

  // The bounds of `window` as the display has them (root coordinates).
  static QRect DisplayBounds(QWidget* window) {
    const std::string info = ToolText({"xwininfo", "-id", std::to_string(window->winId())});
    auto field = [&](const std::string& name) {
      const size_t at = info.find(name + ":");
      return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size() + 1);
    };
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
  }

  // Until the window manager has handled every request this program made so
  // far, and this program every report the manager sent on them: the
  // manager takes a window mapped after them.
  static bool ManagerCaughtUp() {
    QGuiApplication::sync();
    if (!vltest::WindowManagerTakesWindows()) return false;
    QGuiApplication::sync();
    return true;
  }

  bool FrameAt(const QRect& r) const {
    QWidget* frame = zoom->Frame();
    return frame != nullptr && frame->isVisible() && frame->geometry() == r;
  }

  // A picture of the screen once it has settled (two grabs in a row agree):
  // the form put back by Place() may still be drawing itself on a loaded
  // machine. Null when no settled picture came before the hang bound.
  QImage SettledScreen(const std::string& name) {
    QImage shot, previous;
    WaitWithEvents([&] {
      previous = shot;
      shot = vltest::GrabDisplay(TheDesk().display->name(), name);
      return !shot.isNull() && shot == previous;
    });
    return shot == previous ? shot : QImage();
  }

  // Waits for a picture of the screen with the frame's outline at `r`
  // (every sampled pixel of the outline red) and inside the outline the
  // screen as it was in `before` (windows below that the frame uncovered
  // while it followed the mouse may take a moment to draw themselves again).
  void ExpectFrameOnScreen(const QRect& r, const QImage& before, const std::string& name) {
    ASSERT_FALSE(before.isNull());
    QImage shot;
    auto red = [&](int x, int y) {
      return x >= 0 && y >= 0 && x < shot.width() && y < shot.height() &&
             QColor(shot.pixel(x, y)) == TZoomBorder::Color();
    };
    auto outline = [&] {
      for (int x = r.left() + 2; x < r.right() - 1; x += 7) {
        if (!red(x, r.top()) || !red(x, r.bottom())) return false;
      }
      for (int y = r.top() + 2; y < r.bottom() - 1; y += 7) {
        if (!red(r.left(), y) || !red(r.right(), y)) return false;
      }
      return red(r.left(), r.top()) && red(r.right(), r.bottom());
    };
    // Inside: a ring just within the outline and a grid.
    int checked = 0, differing = 0, reds = 0;
    std::string firstDiffering;  // where, and what the two pictures hold there
    auto inside = [&] {
      checked = differing = reds = 0;
      firstDiffering.clear();
      auto at = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= shot.width() || y >= shot.height()) return;
        ++checked;
        if (red(x, y)) ++reds;
        if (shot.pixel(x, y) != before.pixel(x, y) && ++differing <= 4) {
          firstDiffering += " " + std::to_string(x) + "," + std::to_string(y) + ": " +
                            QColor(shot.pixel(x, y)).name().toStdString() + " was " +
                            QColor(before.pixel(x, y)).name().toStdString();
        }
      };
      const int line = TZoomBorder::kLine;
      for (int x = r.left() + line; x <= r.right() - line; x += 3) {
        at(x, r.top() + line);
        at(x, r.bottom() - line);
      }
      for (int y = r.top() + line; y <= r.bottom() - line; y += 3) {
        at(r.left() + line, y);
        at(r.right() - line, y);
      }
      for (int x = r.left() + 10; x < r.right() - 10; x += 11) {
        for (int y = r.top() + 10; y < r.bottom() - 10; y += 11) at(x, y);
      }
      return reds == 0 && differing == 0;
    };
    bool drawn = false;
    WaitWithEvents(
        [&] {
          shot = vltest::GrabDisplay(TheDesk().display->name(), name);
          if (shot.isNull()) return false;
          drawn = outline();
          return inside() && drawn;
        });
    EXPECT_TRUE(drawn) << name << ": no red outline at " << Text(r);
    EXPECT_GT(checked, 100) << name;
    EXPECT_EQ(reds, 0) << name << ": red inside the frame " << Text(r);
    EXPECT_EQ(differing, 0) << name << ": the screen inside the frame " << Text(r) << " is not the one below it:"
                            << firstDiffering;
  }

  bool NoRedOnScreen(const std::string& name) {
    return WaitWithEvents(
        [&] {
          const QImage shot = vltest::GrabDisplay(TheDesk().display->name(), name);
          if (shot.isNull()) return false;
          for (int y = 0; y < shot.height(); y += 2) {
            for (int x = 0; x < shot.width(); x += 2) {
              if (QColor(shot.pixel(x, y)) == TZoomBorder::Color()) return false;
            }
          }
          return true;
        });
  }

  // The grip starts moves: a press on it is handed to `onPress` (grip
  // coordinates); the grip keeps every press, move and release to itself.
  struct GripHook : QObject {
    std::function<void(QPoint)> onPress;
    QPoint lastMove{-1, -1};
    int releases = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      switch (e->type()) {
        case QEvent::MouseButtonPress:
          onPress(static_cast<QMouseEvent*>(e)->position().toPoint());
          return true;
        case QEvent::MouseMove:
          lastMove = static_cast<QMouseEvent*>(e)->position().toPoint();
          return true;
        case QEvent::MouseButtonRelease:
          ++releases;
          return true;
        default:
          return false;
      }
    }
  };
  void HookGrip(std::function<void(QPoint)> onPress) {
    hook = std::make_unique<GripHook>();
    hook->onPress = std::move(onPress);
    grip->installEventFilter(hook.get());
  }

  std::unique_ptr<QWidget> form;
  Pad* pad = nullptr;
  QLabel* grip = nullptr;
  std::unique_ptr<TZoomForm> zoom;
  std::unique_ptr<GripHook> hook;
};

// Every edge and corner dragged out and in: while the button is held the
// frame form shows the new bounds (red outline, the screen inside as it
// was) and the form stays; on release the form takes them. Sizing stops at
// 100 x 100, and a drag inside the bands sizes nothing.
TEST_F(ZoomFormDesk, EdgeAndCornerDragsSizeTheFormThroughTheFrame) {
  struct Drag {
    const char* name;
    QPoint at;  // in the pad
    QPoint by;
    Qt::CursorShape cursor;
    QRect want;  // the form's bounds afterwards
  };
  const Drag drags[] = {
      {"left", {2, 100}, {-40, 0}, Qt::SizeHorCursor, {160, 150, 340, 200}},
      {"right", {297, 100}, {40, 0}, Qt::SizeHorCursor, {200, 150, 340, 200}},
      {"top", {150, 2}, {0, -30}, Qt::SizeVerCursor, {200, 120, 300, 230}},
      {"bottom", {150, 197}, {0, 30}, Qt::SizeVerCursor, {200, 150, 300, 230}},
      {"topleft", {2, 2}, {-40, -30}, Qt::SizeFDiagCursor, {160, 120, 340, 230}},
      {"topright", {297, 2}, {40, -30}, Qt::SizeBDiagCursor, {200, 120, 340, 230}},
      {"bottomleft", {2, 197}, {-40, 30}, Qt::SizeBDiagCursor, {160, 150, 340, 230}},
      {"bottomright", {297, 197}, {40, 30}, Qt::SizeFDiagCursor, {200, 150, 340, 230}},
      // 250 pixels in from the left: 100 wide, the right edge where it was.
      {"left_in_to_minimum", {2, 100}, {250, 0}, Qt::SizeHorCursor, {400, 150, 100, 200}},
      {"top_in_to_minimum", {150, 2}, {0, 170}, Qt::SizeVerCursor, {200, 250, 300, 100}},
      {"bottomright_in_to_minimum", {297, 197}, {-260, -180}, Qt::SizeFDiagCursor, {200, 150, 100, 100}},
      {"inside", {150, 120}, {40, 30}, Qt::ArrowCursor, kNormal},
  };
  for (const Drag& d : drags) {
    SCOPED_TRACE(d.name);
    ASSERT_TRUE(Place());
    const QPoint from = Global(d.at);
    // Hovering shows the edge's cursor.
    MouseTo(from + QPoint(0, 1));
    EXPECT_TRUE(DragTo(from, [&] { return pad->lastMove == d.at && pad->cursor().shape() == d.cursor; }))
        << "cursor " << pad->cursor().shape();
    const QImage before = SettledScreen(std::string("zoom_before_") + d.name);
    ASSERT_FALSE(before.isNull());
    MouseDown();
    ASSERT_TRUE(WaitWithEvents([&] { return zoom->IsControling(); }));
    const QPoint to = from + d.by;
    const QPoint toInPad = d.at + d.by;
    if (d.want == kNormal) {
      // No edge: the moves reach the pad, no frame shows.
      ASSERT_TRUE(DragTo(to, [&] { return pad->lastMove == toInPad; }));
      EXPECT_FALSE(zoom->Frame() != nullptr && zoom->Frame()->isVisible());
    } else {
      ASSERT_TRUE(DragTo(to, [&] { return FrameAt(d.want); }))
          << "frame " << (zoom->Frame() ? Text(zoom->Frame()->geometry()) : "none") << " wanted " << Text(d.want);
      EXPECT_EQ(form->geometry(), kNormal) << "the form changed before the release";
      ExpectFrameOnScreen(d.want, before, std::string("zoom_drag_") + d.name);
    }
    MouseUp();
    EXPECT_TRUE(WaitWithEvents([&] {
      return !zoom->IsControling() && form->geometry() == d.want && pad->size() == d.want.size() &&
             !zoom->Frame()->isVisible();
    })) << "form " << Text(form->geometry()) << " wanted " << Text(d.want);
  }
  // The frame form is a window of its own: borderless, kept above others
  // by the window manager, never taking the focus or the mouse.
  QWidget* frame = zoom->Frame();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->isWindow());
  EXPECT_TRUE(frame->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(frame->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(frame->windowFlags() & Qt::WindowTransparentForInput);
  zoom->ForceShowBoard();
  zoom->MoveWindow(0, 0, true);
  ASSERT_TRUE(WaitWithEvents([&] { return frame->windowHandle() && frame->windowHandle()->isExposed(); }));
  EXPECT_NE(ToolText({"xprop", "-id", std::to_string(frame->winId()), "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE"),
            std::string::npos);
  zoom->ClearSizeRect();
}

// The window manager reports the frame window's bounds some time after they
// were asked for, so the frame form may hold bounds other than the ones the
// component last asked for. Neither the frame on the screen nor the form
// after the release goes by such a report: the frame ends where the pointer
// puts it and the form takes those bounds.
// - kLate: with the frame where the pointer put it, a report of other
//   bounds comes in; the release follows.
// - kBeforeTheMoveBack, kWithTheMoveBack: the pointer goes a pixel beyond
//   the end and the frame follows it; then a report of the end's bounds
//   (asked for by the move before) comes in, handled before the pointer
//   goes back to the end or together with that move. The frame goes back
//   with the pointer.
TEST_F(ZoomFormDesk, LateReportsOfTheFrameWindowMoveNeitherTheFrameNorTheForm) {
  enum Stage { kLate, kBeforeTheMoveBack, kWithTheMoveBack };
  struct Drag {
    const char* name;
    QPoint at;  // in the pad
    QPoint by;
    QRect want;
    Stage stage;
    QRect reported;  // the late report of the frame window's bounds (kLate)
  };
  const Drag drags[] = {
      {"late report, right edge", {297, 100}, {40, 0}, {200, 150, 340, 200}, kLate, {200, 150, 341, 200}},
      {"late report, top-left corner", {2, 2}, {-40, -30}, {160, 120, 340, 230}, kLate, {161, 121, 339, 229}},
      {"report before the move back, right edge", {297, 100}, {40, 0}, {200, 150, 340, 200}, kBeforeTheMoveBack, {}},
      {"report before the move back, top edge", {150, 2}, {0, -30}, {200, 120, 300, 230}, kBeforeTheMoveBack, {}},
      {"report with the move back, right edge", {297, 100}, {40, 0}, {200, 150, 340, 200}, kWithTheMoveBack, {}},
      {"report with the move back, left edge", {2, 100}, {-40, 0}, {160, 150, 340, 200}, kWithTheMoveBack, {}},
  };
  for (const Drag& d : drags) {
    SCOPED_TRACE(d.name);
    ASSERT_TRUE(Place());
    const QPoint from = Global(d.at);
    MouseTo(from + QPoint(0, 1));
    ASSERT_TRUE(DragTo(from, [&] { return pad->lastMove == d.at; }));
    const QImage before = SettledScreen("zoom_report_before");
    ASSERT_FALSE(before.isNull());
    MouseDown();
    ASSERT_TRUE(WaitWithEvents([&] { return zoom->IsControling(); }));
    const QPoint to = from + d.by;
    const QPoint toInPad = d.at + d.by;
    QWidget* frame = zoom->Frame();
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(DragTo(to, [&] { return FrameAt(d.want); })) << Text(frame->geometry());
    ExpectFrameOnScreen(d.want, before, "zoom_report_end");
    // Each report below comes once the manager has caught up: no later report
    // of its own puts the frame form right again before the next step.
    const auto report = [&](const QRect& r) {
      ASSERT_TRUE(vltest::ReportBounds(frame->winId(), r.x(), r.y(), r.width(), r.height()));
    };
    if (d.stage == kLate) {
      ASSERT_TRUE(ManagerCaughtUp());
      report(d.reported);
      ASSERT_TRUE(WaitWithEvents([&] { return frame->geometry() == d.reported; }))
          << "the frame holds " << Text(frame->geometry());
    } else {
      // A pixel beyond the end, on the screen, and every report the window
      // system sent until then handled.
      const QPoint beyond = d.by.x() > 0 ? QPoint(1, 0) : d.by.x() < 0 ? QPoint(-1, 0) : QPoint(0, -1);
      const QRect wantBeyond = d.by.x() > 0   ? d.want.adjusted(0, 0, 1, 0)
                               : d.by.x() < 0 ? d.want.adjusted(-1, 0, 0, 0)
                                              : d.want.adjusted(0, -1, 0, 0);
      ASSERT_TRUE(DragTo(to + beyond, [&] { return FrameAt(wantBeyond); })) << Text(frame->geometry());
      ExpectFrameOnScreen(wantBeyond, before, "zoom_report_beyond");
      ASSERT_TRUE(ManagerCaughtUp());
      ASSERT_EQ(frame->geometry(), wantBeyond);
      if (d.stage == kBeforeTheMoveBack) {
        report(d.want);
        ASSERT_TRUE(WaitWithEvents([&] { return frame->geometry() == d.want; }))
            << "the frame holds " << Text(frame->geometry());
        ASSERT_TRUE(DragTo(to, [&] { return pad->lastMove == toInPad; }));
      } else {
        // The move and the report behind it reach this program before it
        // handles either.
        const auto moved = platform::RunAndWait(
            {"xdotool", {"mousemove", std::to_string(to.x()), std::to_string(to.y())}, {}, {}}, vltest::kHangBound);
        ASSERT_EQ(moved.exitCode, 0);
        report(d.want);
        ASSERT_TRUE(WaitWithEvents([&] { return pad->lastMove == toInPad && frame->geometry() == d.want; }))
            << "the frame holds " << Text(frame->geometry());
      }
      // The display's own answer: the frame window's outline is cut to the
      // bounds the frame form holds, so the picture alone could show the
      // end while the window stays a pixel beyond it.
      EXPECT_TRUE(WaitWithEvents([&] { return DisplayBounds(frame) == d.want; }))
          << "the frame window is at " << Text(DisplayBounds(frame));
      ExpectFrameOnScreen(d.want, before, "zoom_report_back");
    }
    MouseUp();
    EXPECT_TRUE(WaitWithEvents([&] {
      return !zoom->IsControling() && form->geometry() == d.want && pad->size() == d.want.size() &&
             !frame->isVisible();
    })) << "form " << Text(form->geometry()) << " wanted " << Text(d.want);
  }
}

// A press on another object of the form starts a move (EnableWindowMove):
// the frame follows the mouse, the form stays until the release and then
// moves by the mouse's way; the control's own handlers see none of it.
TEST_F(ZoomFormDesk, MoveStartedFromAnObjectMovesTheFormOnRelease) {
  HookGrip([&](QPoint p) { zoom->EnableWindowMove(grip, p.x(), p.y()); });
  struct Move {
    QPoint by;
  };
  const Move moves[] = {{{120, 80}}, {{-90, -60}}, {{200, -100}}};
  for (const Move& m : moves) {
    SCOPED_TRACE(std::to_string(m.by.x()) + "," + std::to_string(m.by.y()));
    ASSERT_TRUE(Place());
    const QPoint from = GripCentre();
    MouseTo(from);
    ASSERT_TRUE(WaitWithEvents([&] { return QCursor::pos() == from; }));
    const QImage before = SettledScreen("zoom_move_before");
    ASSERT_FALSE(before.isNull());
    const int releases = pad->releases;
    MouseDown();
    ASSERT_TRUE(WaitWithEvents([&] { return zoom->IsMoving(); }));
    EXPECT_EQ(QWidget::mouseGrabber(), pad);
    EXPECT_TRUE(zoom->TimerActive());
    const QRect want = kNormal.translated(m.by);
    ASSERT_TRUE(DragTo(from + m.by, [&] { return FrameAt(want); }))
        << "frame " << Text(zoom->Frame()->geometry()) << " wanted " << Text(want);
    EXPECT_EQ(form->geometry(), kNormal);
    ExpectFrameOnScreen(want, before, "zoom_move");
    MouseUp();
    EXPECT_TRUE(WaitWithEvents([&] { return form->geometry() == want && !zoom->Frame()->isVisible(); }))
        << Text(form->geometry());
    EXPECT_FALSE(zoom->IsMoving());
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
    EXPECT_EQ(pad->releases, releases) << "the control's handler saw the release of a move";
  }
}

// After sizing was switched off, a move starts only 600 ms later, even when
// sizing is on again at once; with sizing off no move starts at all. The
// stamp is taken before switching off, so the form's own stamp is no earlier;
// a refusal is only asked for while this clock, read after the call, shows
// under 600 ms, so a slow machine cannot fail the test.
TEST_F(ZoomFormDesk, NoMoveStartsWithin600MsOfSwitchingOff) {
  const QPoint inGrip = kGrip.center() - kGrip.topLeft();
  using std::chrono::microseconds;
  using std::chrono::steady_clock;
  const auto guard = std::chrono::milliseconds(TZoomForm::kSwitchOffGuard);
  // Switched off late within a millisecond of the steady clock: a guard
  // counted in whole milliseconds would end almost a millisecond early.
  while (std::chrono::duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() % 1000 < 900) {
  }
  const auto off = steady_clock::now();
  zoom->SetTranSizeEnable(false);
  zoom->EnableWindowMove(grip, inGrip.x(), inGrip.y());
  EXPECT_FALSE(zoom->IsMoving()) << "sizing is off";
  EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
  zoom->SetTranSizeEnable(true);
  // Asked again and again up to a millisecond before the end of the guard,
  // then once more 0.6 ms before its end.
  for (;;) {
    zoom->EnableWindowMove(grip, inGrip.x(), inGrip.y());
    const auto since = steady_clock::now() - off;
    if (since >= guard) break;
    ASSERT_FALSE(zoom->IsMoving()) << "moved " << std::chrono::duration_cast<microseconds>(since).count()
                                   << " us after switching off";
    ASSERT_EQ(QWidget::mouseGrabber(), nullptr);
    if (since >= guard - std::chrono::milliseconds(1)) break;
  }
  while (steady_clock::now() - off < guard - microseconds(600)) {
  }
  zoom->EnableWindowMove(grip, inGrip.x(), inGrip.y());
  if (const auto since = steady_clock::now() - off; since < guard) {
    ASSERT_FALSE(zoom->IsMoving()) << "moved " << std::chrono::duration_cast<microseconds>(since).count()
                                   << " us after switching off";
  }
  ASSERT_TRUE(WaitWithEvents([&] {
    zoom->EnableWindowMove(grip, inGrip.x(), inGrip.y());
    return zoom->IsMoving();
  }));
  EXPECT_GE(steady_clock::now() - off, guard);
  // The move then runs as one begun by a press: the control has the mouse,
  // the frame follows it, and a click ends the move there.
  EXPECT_EQ(QWidget::mouseGrabber(), pad);
  const QPoint from = GripCentre();
  const QRect want = kNormal.translated(70, 50);
  ASSERT_TRUE(DragTo(from + QPoint(70, 50), [&] { return FrameAt(want); }));
  Tool({"xdotool", "click", "1"});
  EXPECT_TRUE(WaitWithEvents([&] { return form->geometry() == want && !zoom->Frame()->isVisible(); }))
      << Text(form->geometry());
}

// EnableWindowMove without an object: in RMHandwork the 100 ms timer makes
// the frame follow the held button and moves the form by the mouse's way
// when it is released, then switches sizing off (the edges size nothing
// until it is on again); in RMAuto nothing follows.
TEST_F(ZoomFormDesk, HandworkModeFollowsTheHeldButtonAndAutoDoesNot) {
  HookGrip([&](QPoint p) {
    const QPoint at = grip->mapTo(pad, p);
    zoom->EnableWindowMove(nullptr, at.x(), at.y());
  });
  struct Case {
    hostara::TRunMode mode;
    bool follows;
  };
  const Case cases[] = {{RMHandwork, true}, {RMAuto, false}};
  const QPoint by(110, 70);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode == RMHandwork ? "RMHandwork" : "RMAuto");
    ASSERT_TRUE(Place());
    zoom->SetRunMode(c.mode);
    zoom->SetTranSizeEnable(true);
    const QPoint from = GripCentre();
    MouseTo(from);
    const QImage before = SettledScreen("zoom_handwork_before");
    ASSERT_FALSE(before.isNull());
    MouseDown();
    const QRect want = c.follows ? kNormal.translated(by) : kNormal;
    if (c.follows) {
      ASSERT_TRUE(WaitWithEvents([&] { return zoom->TimerActive(); }));
      ASSERT_TRUE(DragTo(from + by, [&] { return FrameAt(want); }))
          << "frame " << Text(zoom->Frame()->geometry()) << " wanted " << Text(want);
      EXPECT_EQ(form->geometry(), kNormal);
      ExpectFrameOnScreen(want, before, "zoom_handwork");
    } else {
      ASSERT_TRUE(DragTo(from + by, [&] { return hook->lastMove == grip->mapFromGlobal(from + by); }));
      EXPECT_FALSE(zoom->TimerActive());
      EXPECT_FALSE(zoom->Frame()->isVisible());
    }
    const int releases = hook->releases;
    MouseUp();
    ASSERT_TRUE(WaitWithEvents([&] { return hook->releases > releases && !zoom->TimerActive(); }));
    EXPECT_TRUE(WaitWithEvents([&] { return form->geometry() == want; })) << Text(form->geometry());
    EXPECT_FALSE(zoom->Frame()->isVisible());
    EXPECT_EQ(zoom->TranSizeEnable(), !c.follows);
  }
  // With sizing off, as a handwork move leaves it, the right edge sizes
  // nothing.
  zoom->SetRunMode(RMAuto);
  ASSERT_TRUE(Place());
  zoom->SetTranSizeEnable(false);
  const QPoint edge = Global({297, 100});
  MouseTo(edge);
  MouseDown();
  ASSERT_TRUE(WaitWithEvents([&] { return zoom->IsControling(); }));
  ASSERT_TRUE(DragTo(edge + QPoint(40, 0), [&] { return pad->lastMove == QPoint(337, 100); }));
  EXPECT_FALSE(zoom->Frame()->isVisible());
  MouseUp();
  ASSERT_TRUE(WaitWithEvents([&] { return !zoom->IsControling(); }));
  EXPECT_EQ(form->geometry(), kNormal);
}

// RMAuto: when the pointer moves but no move reaches the control (it lost
// the mouse), the timer hides the frame and ends the tracking; while moves
// keep reaching it, tracking goes on tick after tick.
TEST_F(ZoomFormDesk, AutoModeEndsTrackingWhenThePointerLeavesTheControl) {
  auto* timer = zoom->findChild<QTimer*>("FChkEnable");
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), TZoomForm::kTimerInterval);
  int ticks = 0;
  QObject::connect(timer, &QTimer::timeout, [&] { ++ticks; });
  struct Case {
    const char* name;
    QPoint pointer;  // global: where the pointer goes once the control lost the mouse
    bool tracking;
  };
  const Case cases[] = {{"over the control", {300, 300}, true}, {"off the form", {60, 60}, false}};
  const QPoint inGrip = kGrip.center() - kGrip.topLeft();
  const QPoint start = grip->mapTo(pad, inGrip);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Place());
    MouseTo(GripCentre());
    ASSERT_TRUE(WaitWithEvents([&] { return QCursor::pos() == GripCentre(); }));
    zoom->EnableWindowMove(grip, inGrip.x(), inGrip.y());
    ASSERT_TRUE(zoom->IsMoving());
    ASSERT_TRUE(zoom->IsControling());
    zoom->MoveWindow(start.x(), start.y(), true);
    ASSERT_TRUE(WaitWithEvents([&] { return FrameAt(kNormal); }));
    pad->releaseMouse();  // the control loses the mouse
    const QPoint to = c.pointer;
    const QRect want = c.tracking ? kNormal.translated(to - GripCentre()) : kNormal;
    MouseTo(to);
    if (c.tracking) {
      ASSERT_TRUE(DragTo(to, [&] { return FrameAt(want); })) << Text(zoom->Frame()->geometry());
      const int seen = ticks;
      ASSERT_TRUE(WaitWithEvents([&] { return ticks >= seen + 3; }));
      EXPECT_TRUE(zoom->IsControling());
      EXPECT_TRUE(zoom->TimerActive());
      EXPECT_TRUE(FrameAt(want));
      Tool({"xdotool", "click", "1"});
      EXPECT_TRUE(WaitWithEvents([&] { return form->geometry() == want && !zoom->IsControling(); }));
    } else {
      EXPECT_TRUE(WaitWithEvents([&] { return !zoom->IsControling(); }));
      EXPECT_FALSE(zoom->Frame()->isVisible());
      EXPECT_FALSE(zoom->TimerActive());
      EXPECT_TRUE(NoRedOnScreen("zoom_auto_left"));
      zoom->SetFormBound(true);
      EXPECT_EQ(form->geometry(), kNormal);
    }
  }
}

// ForceShowBoard shows the frame at the first move, also while the mouse is
// still at its start; ClearSizeRect hides it, and a release then leaves the
// form. (The pointer stays at the start: a move it makes reaches the
// control, which has the mouse, and places the frame there.)
TEST_F(ZoomFormDesk, ForceShowBoardAndClearSizeRect) {
  const QPoint inGrip = kGrip.center() - kGrip.topLeft();
  const QPoint start = grip->mapTo(pad, inGrip);
  MouseTo(GripCentre());
  ASSERT_TRUE(WaitWithEvents([&] { return QCursor::pos() == GripCentre(); }));
  const QImage before = SettledScreen("zoom_force_before");
  ASSERT_FALSE(before.isNull());
  zoom->EnableWindowMove(grip, inGrip.x(), inGrip.y());
  ASSERT_TRUE(zoom->IsMoving());
  zoom->MoveWindow(start.x() + 30, start.y() + 20, false);
  EXPECT_FALSE(zoom->Frame()->isVisible()) << "shown without force";
  zoom->MoveWindow(start.x(), start.y(), false);
  EXPECT_FALSE(zoom->Frame()->isVisible()) << "shown at the start";
  zoom->ForceShowBoard();
  zoom->MoveWindow(start.x(), start.y(), false);
  const QRect want = kNormal;
  ASSERT_TRUE(WaitWithEvents([&] { return FrameAt(want); })) << Text(zoom->Frame()->geometry());
  ExpectFrameOnScreen(want, before, "zoom_force");
  zoom->ClearSizeRect();
  EXPECT_FALSE(zoom->Frame()->isVisible());
  EXPECT_TRUE(NoRedOnScreen("zoom_cleared"));
  Tool({"xdotool", "click", "1"});
  ASSERT_TRUE(WaitWithEvents([&] { return !zoom->IsMoving() && !zoom->IsControling(); }));
  EXPECT_EQ(form->geometry(), kNormal);
}

}  // namespace

namespace {

// Taking another control, or going away, gives the control its mouse back:
// its edges size nothing and its own handlers see every move; going away
// also frees the frame form.
TEST_F(ZoomFormDesk, AControlGivenBackSizesNothing) {
  struct Case {
    const char* name;
    bool destroy;
  };
  const Case cases[] = {{"another control", false}, {"destroyed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Place());
    zoom = std::make_unique<TZoomForm>();
    zoom->SetMouseEventControl(pad);
    QPointer<QWidget> frame = zoom->Frame();
    ASSERT_FALSE(frame.isNull());
    const QPoint edge = Global({297, 100});
    MouseTo(edge + QPoint(0, 1));
    ASSERT_TRUE(DragTo(edge, [&] { return pad->cursor().shape() == Qt::SizeHorCursor; }));
    if (c.destroy) {
      zoom.reset();
      EXPECT_TRUE(frame.isNull());
    } else {
      zoom->SetMouseEventControl(grip);
    }
    EXPECT_EQ(pad->cursor().shape(), Qt::ArrowCursor);
    MouseDown();
    ASSERT_TRUE(DragTo(edge + QPoint(40, 0), [&] { return pad->lastMove == QPoint(337, 100); }));
    QWidget* shown = frame.data();
    EXPECT_TRUE(shown == nullptr || !shown->isVisible());
    const int releases = pad->releases;
    MouseUp();
    ASSERT_TRUE(WaitWithEvents([&] { return pad->releases > releases; }));
    EXPECT_EQ(form->geometry(), kNormal);
  }
}

}  // namespace

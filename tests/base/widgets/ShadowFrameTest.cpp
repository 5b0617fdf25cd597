// The drop shadow follows its form on the off-screen platform (geometry,
// rebuilds counted, the show timer, minimising, the stacking rule for tiny
// forms, the framework's options), and on a real X display with a
// compositing manager it blends over the window below and lets its clicks
// through.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/MessageWindow.h"
#include "platform/Process.h"
#include "platform/qt/Compositing.h"
#include "support/DisplayGrab.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

#include "QtTestApp.h"
#include "base/widgets/f_ShadowFrame.h"
#include "base/widgets/f_ShadowPicture.h"

namespace {
namespace fs = std::filesystem;
using widgets::TFormShadow;
using widgets::TShadowPicture;

constexpr int s = TFormShadow::kShadowSize;

bool WaitWithEvents(const std::function<bool()>& condition) {
  return vltest::WaitUntil([&] {
    QApplication::processEvents();
    return condition();
  });
}

// Runs the event loop for `ms` milliseconds (timers included).
void Spin(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::unique_ptr<QWidget> Form(const QRect& geometry, const QColor& colour = QColor(40, 90, 160)) {
  auto form = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
  form->setGeometry(geometry);
  form->setAutoFillBackground(true);
  QPalette palette = form->palette();
  palette.setColor(QPalette::Window, colour);
  form->setPalette(palette);
  return form;
}

QRgb Raw(const QImage& image, int x, int y) { return reinterpret_cast<const QRgb*>(image.constScanLine(y))[x]; }

TEST(FormShadow, A593x396FormGetsItsPictureAroundIt) {
  vltest::qt::EnsureApp();
  struct Case {
    int offset;
    QPoint expected;
  };
  for (const Case& c : {Case{0, {200 - 16, 100 - 16}}, Case{4, {200 - 12, 100 - 12}}}) {
    SCOPED_TRACE(c.offset);
    auto form = Form({200, 100, 593, 396});
    auto* shadow = new TFormShadow(form.get());
    shadow->SetParentForm(form.get());
    shadow->SetShadowOffset(c.offset);
    form->show();
    shadow->SetActive(true);
    ASSERT_TRUE(WaitWithEvents([&] { return shadow->FActive(); }));
    EXPECT_TRUE(shadow->isVisible());
    EXPECT_EQ(shadow->geometry(), QRect(c.expected, QSize(625, 428)));
    EXPECT_EQ(shadow->Builds(), 1);

    // The picture is the shadow picture of that size; 200 ms after the
    // change the form's own image is pasted into its centre.
    TShadowPicture reference;
    reference.BuildForSize(593, 396);
    const QImage& picture = shadow->Picture();
    ASSERT_EQ(picture.size(), QSize(625, 428));
    int differing = 0;
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x) {
        const bool centre = x >= 16 && x < 16 + 593 && y >= 16 && y < 16 + 396;
        if (!centre && Raw(picture, x, y) != Raw(reference.Picture(), x, y)) ++differing;
      }
    EXPECT_EQ(differing, 0);
    ASSERT_TRUE(WaitWithEvents([&] { return shadow->FormImages() == 1; }));
    EXPECT_EQ(Raw(shadow->Picture(), 16, 16), qRgb(40, 90, 160));
    EXPECT_EQ(Raw(shadow->Picture(), 16 + 592, 16 + 395), qRgb(40, 90, 160));

    // What the window paints: the picture, clear where the shadow ends.
    const QImage painted = shadow->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(painted.pixel(300, 0)), 0);
    EXPECT_GT(qAlpha(painted.pixel(300, 15)), 0);
    EXPECT_EQ(painted.pixel(300, 200), qRgb(40, 90, 160));
    if (c.offset == 0) {
      QImage composed(painted.size(), QImage::Format_ARGB32);
      composed.fill(QColor(230, 230, 230));
      {
        QPainter painter(&composed);
        painter.drawImage(0, 0, painted);
      }
      vltest::qt::SaveShot(composed, "form-shadow-593x396");
    }
  }
}

TEST(FormShadow, MovesRepositionResizesRebuildOnceMinimiseHides) {
  vltest::qt::EnsureApp();
  auto form = Form({100, 80, 200, 120});
  auto* shadow = new TFormShadow(form.get());
  const QPointer<TFormShadow> alive(shadow);
  shadow->SetParentForm(form.get());
  EXPECT_EQ(shadow->ParentForm(), form.get());
  form->show();
  EXPECT_FALSE(shadow->isVisible()) << "nothing before Active";
  shadow->SetActive(true);
  ASSERT_TRUE(WaitWithEvents([&] { return shadow->isVisible(); }));
  EXPECT_EQ(shadow->Builds(), 1);

  for (const QPoint& to : {QPoint(300, 200), QPoint(310, 205), QPoint(0, 0)}) {
    form->move(to);
    QApplication::processEvents();
    EXPECT_EQ(shadow->geometry(), QRect(to.x() - s, to.y() - s, 200 + 2 * s, 120 + 2 * s));
  }
  EXPECT_EQ(shadow->Builds(), 1) << "moves do not rebuild";

  struct Resize {
    QSize size;
    int builds;
  };
  // Growing, shrinking, growing in one direction and shrinking in the other,
  // and the same size again (no rebuild).
  for (const Resize& r : {Resize{{250, 140}, 2}, Resize{{180, 100}, 3}, Resize{{220, 90}, 4}, Resize{{220, 90}, 4}}) {
    SCOPED_TRACE(r.builds);
    form->resize(r.size);
    QApplication::processEvents();
    EXPECT_EQ(shadow->Builds(), r.builds);
    EXPECT_EQ(shadow->geometry(), QRect(QPoint(-s, -s), r.size + QSize(2 * s, 2 * s)));
    EXPECT_EQ(shadow->Picture().size(), r.size + QSize(2 * s, 2 * s));
  }
  form->setGeometry(50, 60, 300, 200);
  QApplication::processEvents();
  EXPECT_EQ(shadow->Builds(), 5) << "a move with a resize rebuilds once";
  EXPECT_EQ(shadow->geometry(), QRect(50 - s, 60 - s, 300 + 2 * s, 200 + 2 * s));

  form->showMinimized();
  QApplication::processEvents();
  EXPECT_FALSE(shadow->isVisible());
  EXPECT_TRUE(shadow->FActive());
  form->showNormal();
  QApplication::processEvents();
  EXPECT_TRUE(shadow->isVisible());
  form->showMaximized();
  QApplication::processEvents();
  EXPECT_FALSE(shadow->isVisible()) << "a maximised form has no shadow";
  form->showNormal();
  form->setGeometry(50, 60, 300, 200);
  QApplication::processEvents();
  EXPECT_TRUE(shadow->isVisible());
  EXPECT_EQ(shadow->geometry(), QRect(50 - s, 60 - s, 300 + 2 * s, 200 + 2 * s));

  form->hide();
  EXPECT_FALSE(shadow->isVisible());
  form->show();
  EXPECT_TRUE(shadow->isVisible());

  shadow->SetActive(false);
  EXPECT_FALSE(shadow->isVisible()) << "hidden at once";
  EXPECT_FALSE(shadow->FActive());
  // Switched off, it leaves the form's changes alone.
  form->move(400, 300);
  form->resize(120, 90);
  QApplication::processEvents();
  EXPECT_FALSE(shadow->isVisible());
  EXPECT_EQ(shadow->geometry().topLeft(), QPoint(50 - s, 60 - s));

  // Freed with the form.
  form.reset();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
}

TEST(FormShadow, ActiveStartsOneShowTimerAndFalseHidesAtOnce) {
  vltest::qt::EnsureApp();
  auto form = Form({120, 90, 220, 140});
  form->show();
  auto* shadow = new TFormShadow(form.get());
  shadow->SetParentForm(form.get());
  shadow->SetActive(true);
  shadow->SetActive(true);
  EXPECT_EQ(shadow->ShowTimerStarts(), 1);
  EXPECT_TRUE(shadow->FPreActive());
  EXPECT_FALSE(shadow->FActive()) << "the shadow comes with the timer";
  EXPECT_FALSE(shadow->isVisible());
  ASSERT_TRUE(WaitWithEvents([&] { return shadow->FActive(); }));
  EXPECT_TRUE(shadow->isVisible());
  EXPECT_EQ(shadow->Builds(), 1);

  shadow->SetActive(false);
  EXPECT_FALSE(shadow->isVisible());
  EXPECT_FALSE(shadow->FActive());
  // Switched on and off before the timer ran: it never comes.
  shadow->SetActive(true);
  shadow->SetActive(false);
  Spin(100);
  EXPECT_FALSE(shadow->FActive());
  EXPECT_FALSE(shadow->isVisible());
  EXPECT_EQ(shadow->ShowTimerStarts(), 2);
  // Back on: same size, no rebuild.
  shadow->SetActive(true);
  ASSERT_TRUE(WaitWithEvents([&] { return shadow->isVisible(); }));
  EXPECT_EQ(shadow->Builds(), 1);
  ASSERT_TRUE(WaitWithEvents([&] { return shadow->FormImages() == 1; }));
  // Once more after the repaint: the form's image is taken once per size.
  shadow->SetActive(false);
  shadow->SetActive(true);
  ASSERT_TRUE(WaitWithEvents([&] { return shadow->isVisible(); }));
  Spin(400);
  EXPECT_EQ(shadow->FormImages(), 1);
  EXPECT_EQ(shadow->ShowTimerStarts(), 4);
}

TEST(FormShadow, PureStackingChangeShowsOnlyTheShadowOfA6x6Form) {
  vltest::qt::EnsureApp();
  struct Case {
    QSize size;
    bool shown;
  };
  for (const Case& c : {Case{{4, 4}, false}, Case{{5, 5}, false}, Case{{6, 5}, false}, Case{{5, 6}, false},
                        Case{{6, 6}, true}, Case{{40, 30}, true}}) {
    SCOPED_TRACE(std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()));
    auto form = Form({300, 300, c.size.width(), c.size.height()});
    form->show();
    ASSERT_EQ(form->size(), c.size);
    auto* shadow = new TFormShadow(form.get());
    shadow->SetParentForm(form.get());
    shadow->SetActive(true);
    ASSERT_TRUE(WaitWithEvents([&] { return shadow->FActive(); }));
    // The window system took the shadow away; a change of nothing at the
    // form (no move, no size) brings it back only around a 6 x 6 form.
    shadow->hide();
    shadow->RefreshFormFrame(0);
    EXPECT_EQ(shadow->isVisible(), c.shown);
    // A real move always places and shows it.
    form->move(310, 310);
    QApplication::processEvents();
    EXPECT_TRUE(shadow->isVisible());
    EXPECT_EQ(shadow->geometry(), QRect(QPoint(310 - s, 310 - s), c.size + QSize(2 * s, 2 * s)));
  }
}

TEST(FormShadow, FrameworkOptionsDelayTheShowAnswer2028AndComeBackOnTheCursor) {
  vltest::qt::EnsureApp();
  auto form = Form({120, 90, 220, 140});
  form->show();
  auto* shadow = new TFormShadow(form.get(), TFormShadow::FrameworkOptions());
  shadow->SetParentForm(form.get());
  ASSERT_NE(shadow->Handle(), 0u);
  EXPECT_EQ(shadow->Options().showDelayMs, 200);

  // Switched on: the wish is recorded at once, the shadow comes after the
  // delay, placed where the form is by then.
  shadow->SetActive(true);
  EXPECT_TRUE(shadow->FPreActive());
  EXPECT_FALSE(shadow->FActive());
  form->move(240, 160);
  // Timers wait: on a loaded machine the delay may be over by now, and the
  // check is about the move, not about the delay.
  QApplication::processEvents(QEventLoop::X11ExcludeTimers);
  EXPECT_FALSE(shadow->isVisible()) << "moves during the delay do not show it";
  ASSERT_TRUE(WaitWithEvents([&] { return shadow->FActive(); }));
  EXPECT_TRUE(shadow->isVisible());
  EXPECT_EQ(shadow->geometry(), QRect(240 - s, 160 - s, 220 + 2 * s, 140 + 2 * s));

  // Switching off at once cancels a pending show.
  shadow->SetActive(false);
  shadow->SetActive(true);
  shadow->SetActive(false);
  EXPECT_FALSE(shadow->isVisible());
  Spin(300);
  EXPECT_FALSE(shadow->FActive());
  EXPECT_FALSE(shadow->isVisible());
  shadow->SetActive(true);
  ASSERT_TRUE(WaitWithEvents([&] { return shadow->isVisible(); }));

  // 2028 from another thread (through the message layer) rebuilds the
  // shadow at the form, wherever the shadow window was put.
  shadow->move(0, 0);
  const int builds = shadow->Builds();
  std::atomic<bool> answered{false};
  std::thread sender([&] {
    answered =
        platform::SendMessageTimeout(shadow->Handle(), TFormShadow::kResetMessage, 0, 0, vltest::kHangBound).ok();
  });
  EXPECT_TRUE(WaitWithEvents([&] { return answered.load(); }));
  sender.join();
  EXPECT_EQ(shadow->ResetCount(), 1);
  EXPECT_EQ(shadow->geometry(), QRect(240 - s, 160 - s, 220 + 2 * s, 140 + 2 * s));
  // The rebuild it asked for comes with the next build.
  form->resize(230, 140);
  QApplication::processEvents();
  EXPECT_EQ(shadow->Builds(), builds + 1);
  // Another message is answered and ignored.
  answered = false;
  std::thread other([&] {
    answered = platform::SendMessageTimeout(shadow->Handle(), 2029, 0, 0, vltest::kHangBound).ok();
  });
  EXPECT_TRUE(WaitWithEvents([&] { return answered.load(); }));
  other.join();
  EXPECT_EQ(shadow->ResetCount(), 1);

  // The cursor over the form brings back a shadow the window system hid;
  // a hidden form keeps it hidden.
  shadow->hide();
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(form.get(), &enter);
  EXPECT_TRUE(shadow->isVisible());
  form->hide();
  EXPECT_FALSE(shadow->isVisible());
  QApplication::sendEvent(form.get(), &enter);
  EXPECT_FALSE(shadow->isVisible());
  form->show();
  EXPECT_TRUE(shadow->isVisible());

  // Without the option the cursor changes nothing.
  auto plainForm = Form({400, 300, 100, 80});
  plainForm->show();
  auto* plain = new TFormShadow(plainForm.get());
  plain->SetParentForm(plainForm.get());
  EXPECT_EQ(plain->Handle(), 0u);
  plain->SetActive(true);
  ASSERT_TRUE(WaitWithEvents([&] { return plain->isVisible(); }));
  plain->hide();
  QApplication::sendEvent(plainForm.get(), &enter);
  EXPECT_FALSE(plain->isVisible());
  // The chooser's options take the cursor like the framework's.
  const widgets::TShadowOptions chooser = TFormShadow::ChooserOptions();
  EXPECT_TRUE(chooser.cursorShows);
  EXPECT_FALSE(chooser.answersReset);
  EXPECT_EQ(chooser.showDelayMs, 20);
}

// --- On a real X display -----------------------------------------------------

// A white window below, a form at (200, 150) of 300 x 200 above it with its
// shadow; clicks on either are written into the folder. Ends after both.
VLTEST_CHILD_MAIN(shadow_on_display) {
  const fs::path folder = args.at(0);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("DISPLAY", args.at(1).c_str(), 1);
  vltest::qt::EnsureApp();
  // The compositing manager may still be starting.
  if (!vltest::WaitUntil([] { return platform::qt::TranslucentWindowsSupported(); }, vltest::kHangBound)) return 3;

  struct Clicks : QObject {
    fs::path folder;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::MouseButtonPress) {
        const auto* press = static_cast<QMouseEvent*>(event);
        const QPoint at = press->globalPosition().toPoint();
        std::ofstream(folder / watched->objectName().toStdString()) << at.x() << " " << at.y();
        if (fs::exists(folder / "below") && fs::exists(folder / "form")) QApplication::quit();
      }
      return false;
    }
  } clicks;
  clicks.folder = folder;
  auto below = Form({0, 0, 800, 600}, Qt::white);
  below->setObjectName("below");
  below->installEventFilter(&clicks);
  below->show();
  auto form = Form({200, 150, 300, 200});
  form->setObjectName("form");
  form->installEventFilter(&clicks);
  auto* shadow = new TFormShadow(form.get());
  shadow->SetParentForm(form.get());
  form->show();
  shadow->SetActive(true);
  if (!WaitWithEvents([&] { return shadow->isVisible() && shadow->FormImages() == 1; })) return 4;
  Spin(300);  // on the screen
  std::ofstream(folder / "ready") << qAlpha(shadow->Picture().pixel(s - 1, 100 + s));
  // Only against a hang: the test ends this child when it is done with it.
  QTimer::singleShot(300000, [] { QApplication::exit(2); });
  return QApplication::exec();
}

std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

TEST(FormShadowOnDisplay, BlendsOverTheWindowBelowAndLetsItsClicksThrough) {
  vltest::VirtualDisplay display(
      {"-screen", "0", "1024x768x24", "-wr", "-nolisten", "tcp", "+extension", "Composite"});
  ASSERT_TRUE(display.ok());
  std::error_code ec;
  platform::ChildProcess compositor =
      platform::ChildProcess::Start({"xcompmgr", {"-n"}, {}, {"DISPLAY=" + display.name()}}, ec);
  ASSERT_TRUE(compositor.valid()) << "xcompmgr did not start";
  const fs::path folder = vltest::TempDir() / "shadow-on-display";
  fs::create_directories(folder);
  const fs::path suppressions = folder / "lsan.supp";
  vltest::WriteFile(suppressions, "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libxcb\n");
  vltest::Child child = vltest::SpawnChild(
      "shadow_on_display", {folder.string(), display.name()},
      {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.name(), "LSAN_OPTIONS=suppressions=" + suppressions.string()});
  // Written whole once the shadow shows.
  const bool ready = vltest::WaitUntil(
      [&] { return fs::exists(folder / "ready") && !vltest::ReadFile(folder / "ready").empty(); },
      vltest::kHangBound);
  if (!ready) {
    compositor.Kill();
    FAIL() << "the child did not show its shadow, exit (-1: still running) "
           << child.Wait(std::chrono::milliseconds::zero());
  }
  const int alpha = std::stoi(vltest::ReadFile(folder / "ready"));
  EXPECT_GT(alpha, 0) << "the pixel left of the form is a shadow pixel";

  // On the screen: the shadow darkens the white window next to the form and
  // is clear further out.
  QImage screen;
  // The compositing manager paints a moment later: screens are taken until
  // the shadow is blended.
  const bool blended = vltest::WaitUntil(
      [&] {
        screen = vltest::GrabDisplay(display.name(), "form-shadow-on-display");
        return !screen.isNull() && qRed(screen.pixel(199, 250)) < 255;
      },
      vltest::kHangBound);
  ASSERT_FALSE(screen.isNull());
  EXPECT_TRUE(blended) << "shadow blended over white";
  EXPECT_EQ(screen.pixel(199 - 20, 250), qRgb(255, 255, 255));
  EXPECT_GT(qRed(screen.pixel(199, 250)), 0) << "blended, not black";
  EXPECT_EQ(screen.pixel(300, 250), qRgb(40, 90, 160));

  // A click on the shadow pixel reaches the window below; one on the form
  // reaches the form. A click before the windows take input is lost, so
  // clicks are repeated until the child has seen both and ended (the bound
  // only catches a hang).
  const std::string env = "DISPLAY=" + display.name() + " ";
  int exit = -1;
  const auto clicking = std::chrono::steady_clock::now();
  while (exit == -1 && std::chrono::steady_clock::now() - clicking < vltest::kHangBound) {
    Capture(env + "xdotool mousemove 199 250 sleep 0.2 click 1 sleep 0.2 mousemove 300 250 sleep 0.2 click 1");
    exit = child.Wait(std::chrono::seconds(5));  // lost clicks are given again after it (the loop bounds the wait)
  }
  compositor.Kill();
  EXPECT_EQ(exit, 0);
  EXPECT_EQ(vltest::ReadFile(folder / "below"), "199 250");
  EXPECT_EQ(vltest::ReadFile(folder / "form"), "300 250");
}

}  // namespace

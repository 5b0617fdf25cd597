// The bring-up request between processes: another process asks, the window's
// owner restores or raises and activates its Qt window.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QThread>
#include <QWindow>
#include <memory>

#include "platform/MessageWindow.h"
#include "platform/qt/BringUp.h"
#include "platform/qt/QtMessagePoster.h"
#include "support/TestSupport.h"

namespace {
using namespace std::chrono_literals;

// Another process asks the window named by its argument to come up.
VLTEST_CHILD_MAIN(bring_up_asker) {
  const auto window = static_cast<platform::WindowHandle>(std::stoul(args.at(0)));
  return platform::BringWindowUp(window) ? 0 : 1;
}

// Pumps this thread's Qt events until `done` holds, because the bring-up request is served by the
// loop of the very thread that waits. Each round sleeps 10 ms, so a condition that never holds
// gives false after at least 10 s (1000 x 10 ms).
bool RunUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    QThread::msleep(10);
  }
  return false;
}

TEST(BringUp, AnotherProcessRestoresOrActivatesTheWindow) {
  // Qt picks its platform plugin when the application object is built, so the variable has to be
  // set first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  QWindow target;
  QWindow other;
  target.resize(200, 100);
  other.resize(200, 100);
  int passedOn = 0;
  auto window = platform::MessageWindow::Create(
      "TBringUpTest", "",
      platform::qt::WithBringUp([&] { return &target; },
                                [&](const platform::WindowMessage& m) -> int64_t {
                                  if (m.message == platform::WM_USER + 1) ++passedOn;
                                  return 7;
                                }),
      platform::qt::QtMessagePoster(&app));

  struct Case {
    const char* what;
    bool minimized;
  };
  for (const Case c : {Case{"minimized", true}, Case{"behind another window", false}}) {
    SCOPED_TRACE(c.what);
    target.show();
    other.show();
    if (c.minimized) target.showMinimized();
    // Focus goes to the other window first; a later focus on `target` then comes from the request
    // and not from show().
    other.requestActivate();
    ASSERT_TRUE(RunUntil([&] { return QGuiApplication::focusWindow() == &other; }));
    ASSERT_EQ(c.minimized, (target.windowStates() & Qt::WindowMinimized) != 0);

    auto asker = vltest::SpawnChild("bring_up_asker", {std::to_string(window->handle())});
    EXPECT_TRUE(RunUntil([&] { return QGuiApplication::focusWindow() == &target; }));
    // The wait comes after the pump: blocking here first would stop the event loop that handles
    // the child's request.
    EXPECT_EQ(asker.Wait(), 0);
    EXPECT_FALSE(target.windowStates() & Qt::WindowMinimized);
    EXPECT_TRUE(target.isVisible());
  }
  // Other messages go on to the window's own handler.
  const auto answer = platform::SendMessageTimeout(window->handle(), platform::WM_USER + 1, 0, 0, vltest::kHangBound);
  // 7 is what the inner handler returns, so the message went through the bring-up wrapper to it,
  // and the counter shows it ran once.
  EXPECT_EQ(answer.result, 7);
  EXPECT_EQ(passedOn, 1);
}

}  // namespace

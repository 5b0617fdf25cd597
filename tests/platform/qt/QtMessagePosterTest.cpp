/*
 * Checks that a message window can be served by a Qt event loop. One test starts a child whose
 * window hands its messages to the loop through the poster; the parent finds the window by class
 * and process id, sends data, then posts a quit message and sees the child end. The other test
 * calls a poster directly and destroys its context object between calls.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "platform/MessageWindow.h"
#include "platform/qt/QtMessagePoster.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kQuit = platform::WM_USER + 99;

fs::path Marker() { return vltest::TempDir() / "qt-window-up"; }

// A program with a Qt event loop serving its message window from it.
// WM_COPYDATA answers dwData + 1 when the handler runs on the Qt thread,
// -1 otherwise.
VLTEST_CHILD_MAIN(qt_window_server) {
  int argc = 1;
  char name[] = "qt_window_server";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  auto window = platform::MessageWindow::Create(
      "TDorvContext", "",
      [&](const platform::WindowMessage& m) -> int64_t {
        const bool onQtThread = QThread::currentThread() == app.thread();
        // quit() makes exec() return, which ends the child with exit code 0; `window` is destroyed
        // after that.
        if (m.message == kQuit) QCoreApplication::quit();
        if (m.message != platform::WM_COPYDATA) return 0;
        return onQtThread ? static_cast<int64_t>(m.dwData) + 1 : -1;
      },
      platform::qt::QtMessagePoster(&app));
  vltest::WriteFile(Marker(), "up");
  return QCoreApplication::exec();
}

TEST(QtMessagePoster, WindowIsServedFromTheQtEventLoop) {
  auto server = vltest::SpawnChild("qt_window_server");
  platform::WindowHandle window = 0;
  ASSERT_TRUE(vltest::WaitUntil([&] { return (window = platform::FindProcessWindow("TDorvContext", server.pid())) != 0; }));
  const auto r = platform::SendCopyData(window, 99, R"({"token":"t"})", vltest::kHangBound);
  ASSERT_EQ(r.status, platform::SendStatus::Ok);
  // 99 + 1 from the Qt thread; a handler run on another thread would have answered -1.
  EXPECT_EQ(r.result, 100);
  EXPECT_TRUE(platform::PostMessage(window, kQuit, 0, 0));
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_FALSE(platform::IsWindow(window));
}

TEST(QtMessagePoster, MessagesForADestroyedContextAreDropped) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  auto context = std::make_unique<QObject>();
  int calls = 0;
  auto poster = platform::qt::QtMessagePoster(context.get());
  poster([&] { ++calls; });
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 1);
  // This call is still queued when the context is destroyed, the next one is made after it;
  // neither may run, so the count stays 1.
  poster([&] { ++calls; });
  context.reset();
  poster([&] { ++calls; });
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 1);
}

}  // namespace

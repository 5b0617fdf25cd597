// Voreltabgup, the background update service: one hidden instance per
// client folder, driven by its clients through its command window.
#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>

#include <cstdlib>

#include "QPUpdate/Voreltabgup/f_QPEnvTaskMgrImpl.h"
#include "QPUpdate/Voreltabgup/f_ServiceMain.h"
#include "QPUpdate/Voreltabgup/qt/QtDialogService.h"
#include "QPUpdate/Voreltabgup/qt/f_UpdateWindow.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "platform/Process.h"
#include "platform/qt/QtMessagePoster.h"

namespace {

// The service's loop is Qt's, so the upgrade windows need no second one.
class QtServiceLoop : public voreltabgup::IServiceLoop {
 public:
  explicit QtServiceLoop(QCoreApplication* app) : app_(app) {}

  void RunAfter(std::chrono::milliseconds delay, std::function<void()> task) override {
    QTimer::singleShot(static_cast<int>(delay.count()), app_, std::move(task));
  }

  // Serves events for `duration`, also once the application was asked to
  // quit (a nested QEventLoop would return at once then, without serving
  // the notices the workers wait for).
  void PumpEvents(std::chrono::milliseconds duration) override {
    bool due = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&due] { due = true; });
    timer.start(static_cast<int>(duration.count()));
    while (!due) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }

  void RunOnMainAndWait(std::function<void()> task) override {
    if (QThread::currentThread() == app_->thread()) {
      task();
      return;
    }
    QMetaObject::invokeMethod(app_, std::move(task), Qt::BlockingQueuedConnection);
  }

  void Quit() override { QCoreApplication::exit(0); }

  platform::MessagePoster Poster() override { return platform::qt::QtMessagePoster(app_); }

 private:
  QCoreApplication* app_;
};

}  // namespace

int main(int argc, char** argv) {
  // Without a reachable display the service runs on the offscreen platform:
  // updates go on, no window or box is shown.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "xcb;wayland;offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // The upgrade library's exchanges run on this thread: they keep Qt's loop
  // (the command window, the timers) served while they wait.
  platform::qt::PublishQtEventPump();
  if (QGuiApplication::platformName() == "offscreen")
    qpupdate::WriteUpgradeLog("没有可用的显示器：服务照常升级，不显示任何窗口.");

  QtServiceLoop loop(&app);
  voreltabgup::TServiceParts parts;
  parts.task = std::make_unique<voreltabgup::TTimedTask>();
  // With a display the boxes and the upgrade window are shown; without one
  // the boxes are logged and the flow draws on a view that only records.
  voreltabgup::TUpdateWindow* window = nullptr;
  if (QGuiApplication::platformName() != "offscreen") {
    parts.dialogs = std::make_unique<voreltabgup::TQtDialogService>();
    auto view = std::make_unique<voreltabgup::TUpdateWindow>();
    window = view.get();
    parts.updateView = std::move(view);
  }
  voreltabgup::TVoreltabgupService service(loop, std::move(parts));
  if (window != nullptr && service.UpdateFlow() != nullptr) {
    voreltabgup::TfrmUpdate* flow = service.UpdateFlow();
    window->SetOnFormShow([flow] { flow->FormShow(); });
    window->SetOnCancel([flow] { flow->FinishUpdate(true); });
  }
  if (!service.Start(platform::CurrentCommandLine())) return 0;
  // The start-up run may already have ended the service (its FinishUpdate,
  // or a client's unregistration with AUTOEXIT=1 during it).
  if (!service.ServiceExit().LoopQuit()) QApplication::exec();
  service.Terminate();
}

// The command window's message boxes on screen: the save-work prompt is a
// real modal box while the loop goes on serving commands, and a client of
// another process that unregisters (1230) closes it with the cancel result.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <fstream>

#include "QPUpdate/Voreltabgup/doubles/ServiceDoubles.h"
#include "QPUpdate/Voreltabgup/f_QPMessageMgr.h"
#include "QPUpdate/Voreltabgup/qt/ModalSpeedButton.h"
#include "QPUpdate/Voreltabgup/qt/QtDialogService.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "base/widgets/QtTestApp.h"
#include "platform/MessageWindow.h"
#include "platform/Process.h"
#include "platform/qt/QtMessagePoster.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace voreltabgup;

class QtLoop : public IServiceLoop {
 public:
  void RunAfter(std::chrono::milliseconds, std::function<void()>) override {}
  void PumpEvents(std::chrono::milliseconds duration) override {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(duration.count()), &loop, &QEventLoop::quit);
    loop.exec();
  }
  void RunOnMainAndWait(std::function<void()> task) override { task(); }
  void Quit() override {}
  platform::MessagePoster Poster() override { return platform::qt::QtMessagePoster(QCoreApplication::instance()); }
};

// A client of another process: once `ready` exists it unregisters at the
// command window of process `pid` and writes the answer's status to `out`.
VLTEST_CHILD_MAIN(unregister) {
  const fs::path ready = args.at(0), out = args.at(1);
  const auto pid = static_cast<platform::ProcessId>(std::stol(args.at(2)));
  if (!vltest::WaitUntil([&] { return fs::exists(ready); }, vltest::kHangBound)) return 2;
  const platform::WindowHandle window = platform::FindProcessWindow(kWindowClass, pid);
  if (window == 0) return 3;
  const auto sent = platform::SendCopyData(window, WM_UNREGISTERCLIENT, std::string("PROCESSID=0") + '\0', vltest::kHangBound);
  std::ofstream(out) << (sent.ok() ? "sent" : "failed");
  return 0;
}

TEST(DialogService, SaveWorkPromptIsClosedByAnUnregistrationFromAnotherProcess) {
  vltest::qt::EnsureApp();
  qpupdate::ConfigureUpgradeLog(vltest::TempDir() / "log", "svc", true);
  QtLoop loop;
  TPendingTask task;
  TLoggedUpgradeWindow window;
  TQtDialogService dialogs;
  TProcessMgr processes;
  TServiceExit exit{[] {}};
  TMessageMgrParts parts;
  parts.loop = &loop;
  parts.task = &task;
  parts.upgradeWindow = &window;
  parts.dialogs = &dialogs;
  parts.processes = &processes;
  parts.serviceExit = &exit;
  parts.programFolder = (vltest::TempDir() / "client").string() + "/";
  parts.entryPrograms = [](const std::string&) { return std::vector<std::string>{}; };
  TQPMessageMgr mgr(std::move(parts));
  mgr.SetProductName("测试");

  const fs::path ready = vltest::TempDir() / "box-open", out = vltest::TempDir() / "sent";
  vltest::Child child =
      vltest::SpawnChild("unregister", {ready.string(), out.string(), std::to_string(platform::CurrentProcessId())});

  // Once the box is up: a screenshot, then the client may unregister. A
  // box still open after 30 s is closed by the test (and fails it).
  QString text;
  bool timedOut = false;
  QTimer watch;
  watch.setInterval(20);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    Tfrm_MsgDlg* box = dialogs.OpenBox();
    if (box == nullptr || !box->isVisible() || fs::exists(ready)) return;
    text = box->lblMsg->text();
    EXPECT_EQ(box->windowTitle(), "提示信息");
    EXPECT_FALSE(box->sBtnCenter->isVisibleTo(box));
    EXPECT_FALSE(box->sBtnRight->isVisibleTo(box));
    vltest::qt::SaveShot(box->grab().toImage(), "service-save-work-prompt");
    std::ofstream{ready};
  });
  watch.start();
  QTimer::singleShot(30000, [&] {
    if (Tfrm_MsgDlg* box = dialogs.OpenBox()) {
      timedOut = true;
      box->reject();
    }
  });

  mgr.SetHintDownloaded(true);  // opens the box and returns when it closes
  watch.stop();
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(text.startsWith("检测到您的测试软件有更新"));
  EXPECT_TRUE(mgr.PromptDeclined());
  EXPECT_EQ(dialogs.OpenBox(), nullptr);
  EXPECT_EQ(child.Wait(), 0);
  std::string sent;
  std::ifstream(out) >> sent;
  EXPECT_EQ(sent, "sent");
  qpupdate::ResetUpgradeLog();
}

TEST(DialogService, DownloadFailureNoticeIsAWarningBoxAnsweredOk) {
  vltest::qt::EnsureApp();
  TQtDialogService dialogs;
  QTimer watch;
  watch.setInterval(20);
  QString title;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    Tfrm_MsgDlg* box = dialogs.OpenBox();
    if (box == nullptr || !box->isVisible()) return;
    title = box->windowTitle();
    box->sBtnLeft->click();
  });
  watch.start();
  EXPECT_EQ(dialogs.ShowMessage(MessageKind::Warning, "您有重要升级包下载失败"), DialogResult::Ok);
  EXPECT_EQ(title, "警告信息");
  // Nothing open: closing does nothing.
  dialogs.CloseOpenMessage();
}

TEST(DialogService, ABoxOverAnotherClosesFirstThenTheOneBelow) {
  vltest::qt::EnsureApp();
  TQtDialogService dialogs;
  Tfrm_MsgDlg* outer = nullptr;
  DialogResult inner = DialogResult::Ok;
  QTimer watch;
  watch.setInterval(20);
  int step = 0;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    Tfrm_MsgDlg* box = dialogs.OpenBox();
    if (box == nullptr || !box->isVisible()) return;
    if (step == 0) {
      // The prompt is up: a warning opens over it and is closed first.
      step = 1;
      outer = box;
      QTimer::singleShot(50, [&] {
        ASSERT_NE(dialogs.OpenBox(), outer);
        dialogs.CloseOpenMessage();
      });
      inner = dialogs.ShowMessage(MessageKind::Warning, "下载失败");
      EXPECT_EQ(dialogs.OpenBox(), outer);
      dialogs.CloseOpenMessage();
    }
  });
  watch.start();
  EXPECT_EQ(dialogs.ShowMessage(MessageKind::Information, "请保存"), DialogResult::Cancel);
  EXPECT_EQ(inner, DialogResult::Cancel);
  EXPECT_EQ(dialogs.OpenBox(), nullptr);
}

}  // namespace

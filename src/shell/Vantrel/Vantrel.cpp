// Vantrel: the desktop shell. Starts the browser framework with the
// program's manifest, shows the splash until the main window has its page,
// keeps one instance per application id and serves the web events of the
// main window through its context.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/vlaccount/VLAccountIntf.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/qt/QtMessagePoster.h"
#include "shell/Vantrel/frmSplashForm.h"
#include "shell/Vantrel/uDorvMain.h"
#include "shell/actions/uAccountSvr.h"
#include "shell/core/uBusinessUnit.h"
#include "shell/core/uSupport.h"

#ifdef VORELTA_SANITIZE
// The engine's own library frees some objects with a mismatched operator
// delete and keeps caches to the end of the process; neither is ours.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:new_delete_type_mismatch=0:alloc_dealloc_mismatch=0";
}
#endif

namespace fs = std::filesystem;
using namespace shell;

namespace {

// How long a second instance waits for the first one's answer.
constexpr int kSecondInstanceWaitMs = 30000;

void ShowError(const std::string& text) {
  std::cerr << text << std::endl;
  const QString platform = QGuiApplication::platformName();
  if (QApplication::instance() != nullptr && platform != "offscreen" && platform != "minimal") {
    QMessageBox::critical(nullptr, QStringLiteral("Vantrel"), QString::fromStdString(text));
  }
}

void StartEmergencyTool(const fs::path& programDir) {
  const fs::path tool = programDir / "QPEmergency";
  if (!fs::is_regular_file(tool)) return;
  std::error_code error;
  platform::StartDetached({tool, {}, programDir, {}}, error);  // a failure is ignored
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> params(argv + 1, argv + argc);
  const fs::path programDir = platform::ProgramDir();
  // The account module comes first, before the framework; the page actions
  // join the dispatcher's table.
  LinkShellActions();
  const fs::path accountModule = programDir / platform::PlatformModuleName(vlaccount::kModuleFile);
  if (fs::exists(accountModule)) vlaccount::LoadVLAccount(accountModule);
  THostara& hostara = THostara::Instance();
  std::unique_ptr<QApplication> ownApp;
  try {
    // 1. The application object, made by the framework after it registered
    // the engine's schemes.
    hostara.SetApplication(hostara.InitApplication(), nullptr);
    if (QApplication::instance() == nullptr) ownApp = std::make_unique<QApplication>(argc, argv);

    // 2. An engine sub-process only starts the engine.
    if (THostara::isCefSubProc(params)) {
      hostara.InitWebCore("", true, true);
      return 0;
    }

    // 3. The start tick and the emergency tool.
    StartTick() = TickCount32();
    StartEmergencyTool(programDir);

    // 4. The context, and the single instance.
    QObject loopContext;
    TDorvContext context(hostara, programDir, platform::qt::QtMessagePoster(&loopContext));
    const bool first = context.InitProgram(params);
    SetShellAppID(context.AppID());
    if (!first) {
      // Hidden until the first instance answers; it may never do.
      TfrmSplashFrm hidden(programDir);
      QTimer::singleShot(kSecondInstanceWaitMs, [&hostara] {
        try {
          hostara.WriteLog("第一个实例未应答");
        } catch (const std::exception&) {
        }
        TerminateSelf();
      });
      QApplication::exec();
      TerminateSelf();
    }

    // 5. The splash.
    QPointer<TfrmSplashFrm> splash = new TfrmSplashFrm(programDir);
    splash->setAttribute(Qt::WA_DeleteOnClose);
    splash->show();
    QApplication::processEvents();
    context.OnCloseSplash = [&splash] {
      if (splash.isNull()) return false;
      splash->close();
      splash = nullptr;
      return true;
    };

    // 6.-10. The framework, the install record, the upgrade, the main form.
    hostara.InitWebCore(context.GetMainFest(), false, false);
    context.CheckSoftReg();
    if (!hostara.UpdateApp("", -1)) hostara.WriteLog("升级未能成功！");
    hostara.AppContext().RegContext("DorvContext", &context);
    context.SetMainFormHD(hostara.InitMainForm(false, &context, context.MainFormEvent(), ""));
    // A second start brings the main form up.
    context.OnRestore = [&hostara, &context] {
      if (context.IsInited() && context.MainFormHD() != 0) hostara.ShowForm(context.MainFormHD());
    };

    // 11. The splash time-out, the pop-up form.
    if (const int wait = context.SetCheckFlashTime(); wait > 0) {
      QTimer::singleShot(wait, &loopContext, [&context] { context.CloseSplash(); });
    }
    context.InitFinished();

    // 12.-13.
    InitTime() = TickCount32() - StartTick().load();
    hostara.AppRun();
    if (context.Dispatch() != nullptr) context.Dispatch()->StopWorkers();
    vlaccount::UnloadVLAccount();
    return 0;
  } catch (const std::exception& e) {
    ShowError(e.what());
    return 1;
  }
}

/*
 * Picks the environment for the shell and starts it. RunDorv looks for the device switch in its
 * parameters first; without it, an inserted disk brings up the dialog, and otherwise the
 * parameters go to the shell unchanged. Permission is asked only on the two paths that lead into
 * the disk's environment, and the extension library is released after the choice has been carried
 * out.
 */
#include "shell/Dorv/Dorv.h"

#include <QApplication>
#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/OXBExt/f_OXBAppsafeExtInterface.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "shell/Dorv/f_CustomDlgNew.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace dorv {
namespace {

// Asks the environment library for permission to start in the disk's
// environment; a failure on the way counts as permission.
bool StartupAllowed() {
  try {
    return oxbext::GetOXBExtInterface()->GetOXBStartup() != 0;
  } catch (...) {
    return true;
  }
}

// The dialog's choice: 1 the disk, 0 the installed environment, -1 none.
int AskUser(int argc, char** argv) {
  // Declared before the dialog so that it outlives it; the paths that ask nothing create no
  // application object.
  QApplication app(argc, argv);
  Tfrm_CustomDlgNew dialog;
  dialog.SetTitle(QString::fromUtf8("检测到您本机有两个办税环境，请选择："));
  return Tfrm_CustomDlgNew::ChoiceOf(dialog.exec());
}

}  // namespace

bool DeviceModeRequested(const std::vector<std::string>& params) {
  return std::any_of(params.begin(), params.end(), [](const std::string& p) {
    return platform::LowerCase(";" + p + ";").find(kDeviceModeSwitch) != std::string::npos;
  });
}

// With {"a", "b"} and "x" the result is {"a;x", "b"}; an empty first parameter is replaced, which
// avoids a leading ";".
std::vector<std::string> ShellArguments(const std::vector<std::string>& params, const std::string& added) {
  std::vector<std::string> args = params;
  const std::string x = platform::Trim(added, platform::TrimSet::Blanks);
  if (!x.empty()) {
    if (args.empty()) {
      args.push_back(x);
    } else if (args[0].empty()) {
      args[0] = x;
    } else {
      args[0] += ";" + x;
    }
  }
  return args;
}

void StartShell(const std::vector<std::string>& params, const std::string& added) {
  const std::filesystem::path folder = platform::ProgramDir();
  std::error_code ignored;
  platform::StartDetached({folder / platform::PlatformModuleName("Vantrel.exe"), ShellArguments(params, added), folder, {}},
                          ignored);
}

int RunDorv(int argc, char** argv) {
  // Drops the program's name; std::min keeps the range valid when argc is 0.
  const std::vector<std::string> params(argv + std::min(argc, 1), argv + argc);
  if (DeviceModeRequested(params)) {
    // A refusal ends the program without any shell. The switch is already among the parameters, so
    // nothing is added.
    if (StartupAllowed()) StartShell(params, "");
  } else if (oxbext::GetOXBExtInterface()->GetOXBIsInsert() == 1) {
    switch (AskUser(argc, argv)) {
      case 1:
        if (StartupAllowed()) StartShell(params, kDeviceModeSwitch);
        break;
      case 0:
        StartShell(params, "");
        break;
      default:
        break;
    }
  } else {
    StartShell(params, "");
  }
  oxbext::FreeOXBExtInterface();
  return 0;
}

}  // namespace dorv

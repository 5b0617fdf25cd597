// Lumivar: shows the first-run guide Guide/DesktopIco.xml beside the program
// over the desktop, once per user (the history file remembers the steps
// shown). One instance at a time; it ends when there is nothing to show and
// after "ACFinishedAndCloseAPP".
#include <QApplication>
#include <QWidget>

#include "guide/Lumivar/f_FunctionNavigation.h"
#include "platform/NamedMutex.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("xcb") : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  try {
    bool existed = false;
    auto mutex = platform::NamedMutex::Create("TheDravikDesktopNav", true, &existed);
    if (existed) return 0;
    lumivar::TFunNavigation navigator;
    if (navigator.LoadGuide("", "Guide/DesktopIco.xml")) {
      navigator.Start();
      if (navigator.LastError().empty()) {
        // The hidden main form: no frame, no size, never shown.
        QWidget mainForm(nullptr, Qt::FramelessWindowHint);
        mainForm.resize(0, 0);
        lumivar::SetApplicationMainForm(&mainForm);
        app.exec();
      }
    }
  } catch (...) {
    // Start-up failures end the program silently.
  }
  return 0;
}

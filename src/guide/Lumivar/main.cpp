// Lumivar: shows the first-run guide Guide/DesktopIco.xml beside the program
// over the desktop, once per user (the history file remembers the steps
// shown). One instance at a time; it ends when there is nothing to show and
// after "ACFinishedAndCloseAPP".
#include <QApplication>
#include <QWidget>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "guide/Lumivar/DesktopIcons.h"
#include "guide/Lumivar/f_FunctionNavigation.h"
#include "platform/Environment.h"
#include "platform/NamedMutex.h"

namespace {

// VORELTA_DESKTOP_MESSAGE_LIMIT_MS (milliseconds) widens the limit of one
// desktop answer: for a test whose desktop answers and whose point is not a
// time-out (a loaded machine can answer a quick desktop's message later
// than the limit). A number above one hour is taken as one hour; a value
// that is no number, or a number not above the default, is ignored.
void WidenDesktopMessageLimit() {
  constexpr std::chrono::milliseconds kWidest = std::chrono::hours(1);
  const std::optional<std::string> text = platform::env::Get("VORELTA_DESKTOP_MESSAGE_LIMIT_MS");
  if (!text) return;
  long long ms = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, ms);
  const bool tooBig = error == std::errc::result_out_of_range && stop == end && !text->empty() && text->front() != '-';
  if (tooBig || (error == std::errc() && stop == end && ms > kWidest.count())) {
    lumivar::SetDesktopMessageLimit(kWidest);
  } else if (error == std::errc() && stop == end && ms > lumivar::kDesktopMessageLimit.count()) {
    lumivar::SetDesktopMessageLimit(std::chrono::milliseconds(ms));
  }
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("xcb") : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  WidenDesktopMessageLimit();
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

// One virtual display for the whole test program, with a compositing
// manager so that the overlay's translucent pixels blend as on a desktop.
#include "GuiApp.h"
#include "platform/x11/XvfbDisplay.h"

namespace {
[[maybe_unused]] auto* const g_display = ::testing::AddGlobalTestEnvironment(new vltest::XvfbEnvironment(true));
}  // namespace

QApplication& lumivartest::GuiApp() {
  static int argc = 1;
  static char name[] = "guide_lumivar_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "xcb");
    return new QApplication(argc, argv);
  }();
  return *app;
}

#ifdef VORELTA_SANITIZE
// fontconfig and the message-bus library keep caches for the life of the
// process (Qt never finalises them), and the test program's QApplication
// lives until the process ends (ending it during static destruction is not
// safe), with what it set up; those are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:QApplicationPrivate::initialize\nleak:QColormap::initialize\nleak:libQt6Widgets.so\n"; }
#endif

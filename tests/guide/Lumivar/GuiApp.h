// The one QApplication of the test program (on the virtual display), made
// on first use and ended with the program.
#pragma once

#include <QApplication>

namespace lumivartest {
QApplication& GuiApp();
}  // namespace lumivartest

// The window services of a desktop with a tray and message boxes (Qt): the
// framework's error box, the close question and the tray icon of the
// application's main window. Installed by the framework's start-up; tests
// and headless runs keep the replaceable defaults.
#pragma once

namespace hostara {

// Installs the Qt message boxes as the framework's dialog service and the
// Qt window services (tray icon where the desktop has a tray).
void InstallQtWindowServices();

}  // namespace hostara

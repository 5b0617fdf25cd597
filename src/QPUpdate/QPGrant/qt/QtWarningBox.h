// The warning box of the upgrade library as a Qt message box, installed as
// its message-box hook by a process that shows windows (after its
// QApplication exists). The box is modal, carries the warning icon and an OK
// button, is owned by the process's active window (a platform window handle
// has no Qt widget here) and always runs on the GUI thread: a call from
// another thread waits for it there.
#pragma once

namespace qpupdate {

void InstallQtWarningBox();

}  // namespace qpupdate

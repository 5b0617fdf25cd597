// Dialogs that show while their owner (a view, a window) is freed.
#pragma once

#include <vector>

class QWidget;

namespace hostara {

// Cancels the dialogs that show over `roots` (each root that is a dialog
// itself, and the dialogs among their descendants) before their owner is
// freed. A dialog may run a loop of its own further up the stack (exec(),
// or a question Qt asks on the stack inside a handler of a dialog: its
// accept(), its default button), which ends only once control returns to
// it: so none is freed here. Each is
// rejected, innermost first, while it still shows (a hidden dialog no
// longer ends its loop), and then:
//  - a dialog run by exec() leaves the owner (with what is inside it);
//    whoever runs it frees it once its loop has ended;
//  - a dialog opened without a loop that frees itself on close
//    (Qt::WA_DeleteOnClose) stays with the owner and goes with it, unless
//    a question of Qt's shows inside it: then its handler is still on the
//    stack under that question, so it leaves the owner and frees itself
//    once every question that showed inside it is gone.
void CancelShownDialogs(const std::vector<QWidget*>& roots);

}  // namespace hostara

// The bring-up request of platform/MessageWindow.h (WM_BRINGUP) for a Qt
// window: a program hands its window's message handler through WithBringUp,
// and a request from any process then brings the window up on the Qt thread.
//
//   FWindow = platform::MessageWindow::Create(
//       className, "", platform::qt::WithBringUp([this] { return windowHandle(); }, handler),
//       platform::qt::QtMessagePoster(this));
#pragma once

#include <functional>

#include "platform/MessageWindow.h"

class QWindow;

namespace platform::qt {

// Restores `window` when it is minimized, else raises and activates it.
// Nothing for a null window.
void BringUp(QWindow* window);

// `handler` with WM_BRINGUP answered by BringUp of the window that `window`
// gives when the request comes (a widget makes its native window late);
// every other message goes to `handler`.
MessageHandler WithBringUp(std::function<QWindow*()> window, MessageHandler handler);

}  // namespace platform::qt

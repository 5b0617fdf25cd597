/*
 * Answers one message by restoring or raising a window and asking for its activation, and hands
 * other messages to the wrapped handler.
 */
#include "platform/qt/BringUp.h"

#include <QWindow>

namespace platform::qt {

void BringUp(QWindow* window) {
  if (window == nullptr) return;
  if (window->windowStates() & Qt::WindowMinimized) {
    // Clears the minimized bit alone, so a window that is also maximized stays maximized.
    window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    if (!window->isVisible()) window->setVisible(true);
  } else {
    if (!window->isVisible()) window->setVisible(true);
    window->raise();
  }
  window->requestActivate();
}

MessageHandler WithBringUp(std::function<QWindow*()> window, MessageHandler handler) {
  return [window = std::move(window), handler = std::move(handler)](const WindowMessage& msg) -> int64_t {
    if (msg.message == WM_BRINGUP) {
      BringUp(window ? window() : nullptr);
      return 0;
    }
    return handler ? handler(msg) : 0;
  };
}

}  // namespace platform::qt

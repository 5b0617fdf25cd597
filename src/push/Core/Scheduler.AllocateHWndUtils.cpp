/*
 * Makes and destroys the scheduler's hidden window, turning a failure into one fixed error text
 * followed by the cause.
 */
#include "push/Core/Scheduler.AllocateHWndUtils.h"

#include <stdexcept>
#include <string>

namespace push {

std::unique_ptr<platform::MessageWindow> AllocateHWnd(platform::MessageHandler method) {
  try {
    return platform::MessageWindow::Create(kSchedulerWindowClass, "", std::move(method));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Unable to create TSWin32 hidden window. ") + e.what());
  }
}

// The caller's pointer is empty afterwards, so a second call does nothing.
void DeallocateHWnd(std::unique_ptr<platform::MessageWindow>& window) { window.reset(); }

}  // namespace push

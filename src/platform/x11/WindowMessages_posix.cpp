/*
 * Links an X window to the message window that answers for it by storing the handle as a property
 * on the X window. Both send functions read that property back and pass the message on to the
 * platform-level function of the same name. The lookup asks the X server at each send, so a
 * replaced handle counts from the next message on.
 */
#include "platform/x11/WindowMessages.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/x11/XConnection.h"

namespace platform::x11 {
namespace {

constexpr char kProperty[] = "_VORELTA_MESSAGE_WINDOW";

}  // namespace

bool PublishMessageWindow(XWindow window, WindowHandle messageWindow) {
  Display* display = detail::SharedDisplay();
  if (display == nullptr || window == 0) return false;
  detail::ErrorTrap trap(display);
  // Xlib reads format 32 data as an array of long, 8 bytes each on 64-bit Linux, so the handle is
  // widened first.
  const unsigned long value = messageWindow;
  XChangeProperty(display, window, detail::InternAtom(display, kProperty), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  return trap.error() == 0;
}

WindowHandle MessageWindowOf(XWindow window) {
  Display* display = detail::SharedDisplay();
  if (display == nullptr || window == 0) return 0;
  detail::ErrorTrap trap(display);
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  WindowHandle handle = 0;
  // A property of another type comes back with its real type and no items, so type and count are
  // tested before the read.
  if (XGetWindowProperty(display, window, detail::InternAtom(display, kProperty), 0, 1, False, XA_CARDINAL,
                         &actualType, &format, &count, &after, &data) == Success &&
      actualType == XA_CARDINAL && format == 32 && count == 1 && data != nullptr) {
    handle = static_cast<WindowHandle>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return trap.error() == 0 ? handle : 0;
}

SendResult SendMessageTimeout(XWindow window, uint32_t message, uint64_t wParam, int64_t lParam,
                              std::chrono::milliseconds timeout) {
  const WindowHandle target = MessageWindowOf(window);
  // Without a named message window this returns at once; the timeout is not used.
  if (target == 0) return SendResult{SendStatus::NoWindow, 0};
  return platform::SendMessageTimeout(target, message, wParam, lParam, timeout);
}

SendResult SendCopyData(XWindow window, uint64_t dwData, std::string_view data, std::chrono::milliseconds timeout) {
  const WindowHandle target = MessageWindowOf(window);
  if (target == 0) return SendResult{SendStatus::NoWindow, 0};
  return platform::SendCopyData(target, dwData, data, timeout);
}

}  // namespace platform::x11

// Numbered messages to visible X windows. A process that answers messages
// for one of its X windows names one of its message windows (MessageWindow.h)
// in a property of that X window; SendMessageTimeout to the X window follows
// the property and waits for the message window's answer, as a Windows
// SendMessageTimeout to a visible window does.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/MessageWindow.h"
#include "platform/x11/Windows.h"

namespace platform::x11 {

// Names `messageWindow` as the one answering for `window`.
bool PublishMessageWindow(XWindow window, WindowHandle messageWindow);
// The message window named for `window`; 0 when none.
WindowHandle MessageWindowOf(XWindow window);

SendResult SendMessageTimeout(XWindow window, uint32_t message, uint64_t wParam, int64_t lParam,
                              std::chrono::milliseconds timeout);
SendResult SendCopyData(XWindow window, uint64_t dwData, std::string_view data, std::chrono::milliseconds timeout);

}  // namespace platform::x11

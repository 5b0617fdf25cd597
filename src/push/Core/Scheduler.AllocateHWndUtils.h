// The hidden window through which an event of the message kind reaches its
// handler: a message window of class "Vorelta_TS_UtilWindow" that serves
// itself on its own thread (there is no window loop of the caller to run it).
#pragma once

#include <memory>

#include "platform/MessageWindow.h"

namespace push {

inline constexpr const char* kSchedulerWindowClass = "Vorelta_TS_UtilWindow";

// Creates the window; throws std::runtime_error
// "Unable to create TSWin32 hidden window. <reason>" when it cannot be made.
std::unique_ptr<platform::MessageWindow> AllocateHWnd(platform::MessageHandler method);

// Destroys the window (waiting for a message being handled).
void DeallocateHWnd(std::unique_ptr<platform::MessageWindow>& window);

}  // namespace push

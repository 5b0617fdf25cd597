// The library's only message box: a warning with an OK button.
//
// The library shows no window itself. A process with windows installs a
// message-box hook that shows the box (owned by `owner`, or by the
// process's main window when it is 0) and returns the button pressed.
// Without a hook the text is logged and OK comes back at once, so the
// update service and every process without windows never block on it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/MessageWindow.h"

namespace qpupdate {

inline constexpr int kIdOk = 1;

using TMessageBoxHook =
    std::function<int(std::string_view text, std::string_view caption, platform::WindowHandle owner)>;

// Installs (or, with an empty function, removes) the hook; returns the
// previous one.
TMessageBoxHook SetMessageBoxHook(TMessageBoxHook hook);

// The caption: the title of the host application (its program name).
std::string ApplicationTitle();

int ShowWarning(std::string_view text, platform::WindowHandle owner = 0);

}  // namespace qpupdate

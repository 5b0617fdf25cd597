// A library with its own, hidden copy of the platform layer (as a framework
// library beside its host): it makes a message window served on the thread
// that asks for it.
#include <memory>

#include "platform/Export.h"
#include "platform/MessageWindow.h"
#include "platform/Process.h"

namespace {
std::unique_ptr<platform::MessageWindow> window;
}

// A window whose handler answers wParam * 2 (and -1 for a message of another
// process).
extern "C" VL_EXPORT uint32_t MakeWindowHere() {
  window = platform::MessageWindow::Create(
      "TCopyWindow", "", [](const platform::WindowMessage& m) -> int64_t {
        if (m.senderPid != platform::CurrentProcessId()) return -1;
        return static_cast<int64_t>(m.wParam) * 2;
      },
      platform::MainThreadPoster());
  return window->handle();
}

extern "C" VL_EXPORT void DestroyWindowHere() { window.reset(); }

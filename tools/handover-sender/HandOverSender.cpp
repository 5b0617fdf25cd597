// vlhandover <application id> <login JSON>
//
// Asks the running Vantrel of the application id for its context window
// (the broadcast of the id's registered message, wParam 3, with this
// program's window) and hands it the login text as a WM_COPYDATA block.
// Prints the shell's answer (100 taken, 202 to 206 refused) and exits 0
// only for 100; 2 when no shell answered.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/MessageWindow.h"
#include "support/HangBound.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vlhandover <application id> <login JSON>\n");
    return 2;
  }
  const std::string appId = argv[1];
  const std::string text = argv[2];
  std::mutex lock;
  platform::WindowHandle context = 0;
  auto window = platform::MessageWindow::Create("VLHandOver", "vlhandover", [&](const platform::WindowMessage& m) {
    if (m.message == 3025) {
      std::lock_guard guard(lock);
      if (context == 0) context = static_cast<platform::WindowHandle>(m.lParam);
    }
    return int64_t{0};
  });
  platform::BroadcastMessage(platform::RegisterWindowMessage(appId), 3, window->handle(), true);
  const auto until = std::chrono::steady_clock::now() + vltest::kHangBound;
  platform::WindowHandle target = 0;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard guard(lock);
      target = context;
    }
    if (target != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (target == 0) {
    std::fprintf(stderr, "vlhandover: no shell of %s answered\n", appId.c_str());
    return 2;
  }
  const auto answer = platform::SendCopyData(target, 0, text, vltest::kHangBound);
  if (!answer.ok()) {
    std::fprintf(stderr, "vlhandover: the shell did not answer the hand-over\n");
    return 2;
  }
  std::printf("%lld\n", static_cast<long long>(answer.result));
  return answer.result == 100 ? 0 : 1;
}

// vlhandover [--answer-wait S] <application id> <login JSON>
//
// Asks the running Vantrel of the application id for its context window
// (the broadcast of the id's registered message, wParam 3, with this
// program's window) and hands it the login text as a WM_COPYDATA block.
// Prints the shell's answer (100 taken, 202 to 206 refused) and exits 0
// only for 100; 2 when no shell answered, and with the usage line for a
// missing, malformed or unknown argument.
//
// No shell of the id answers the broadcast within kNobodyWait: none runs
// (or none this program can reach), and it says so at once. The shell's
// answer to the hand-over itself is awaited --answer-wait seconds (20 by
// default); the tests, which run it on a busy machine, give their bound.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "ToolArgs.h"
#include "platform/MessageWindow.h"

namespace {

// A shell that runs answers the broadcast from its window thread at once.
constexpr std::chrono::seconds kNobodyWait(5);

}  // namespace

int main(int argc, char** argv) {
  std::string appId, text;
  std::chrono::seconds answerWait(20);
  const int parsed = toolargs::RunTool(
      "vlhandover", "vlhandover [--answer-wait S] <application id> <login JSON>", [&] {
        toolargs::ArgReader args(argc, argv);
        appId = args.Next("<application id>");
        if (appId == "--answer-wait") {
          answerWait = std::chrono::seconds(args.Number(appId, 1, 3600));
          appId = args.NextPositional("<application id>");
        } else if (appId == "--") {
          appId = args.Next("<application id>");
        } else if (appId.size() > 1 && appId[0] == '-') {
          toolargs::Unknown(appId);
        }
        text = args.NextPositional("<login JSON>");
        args.End();
        return 0;
      });
  if (parsed != 0) return parsed;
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
  const auto until = std::chrono::steady_clock::now() + kNobodyWait;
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
  const auto answer = platform::SendCopyData(target, 0, text, answerWait);
  if (!answer.ok()) {
    std::fprintf(stderr, "vlhandover: the shell did not answer the hand-over\n");
    return 2;
  }
  std::printf("%lld\n", static_cast<long long>(answer.result));
  return answer.result == 100 ? 0 : 1;
}

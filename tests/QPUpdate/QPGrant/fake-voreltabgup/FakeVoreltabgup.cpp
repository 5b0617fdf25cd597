// A stand-in for the background update service, copied by the tests into a
// host folder as its Voreltabgup program. It records its parameter text in
// args.txt and every WM_COPYDATA command it receives in received.txt of its
// own folder, one line per command:
//   <command>|<text up to the NUL>|<1 when the block ended with a NUL, else 0>
// and answers 0. Marker files in its folder change its behaviour:
//   nosignal  the start-up event is never set
//   slow1127  the begin-update command is answered only when a file
//             "release" appears (or after the hang bound)
//   linger    after "AUTOEXIT=1" it keeps serving for two more seconds, so
//             that a command sent after the unregister one is seen
// It ends after "AUTOEXIT=1" in an unregister command, when the file "quit"
// appears, or after the hang bound.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/MainThread.h"
#include "platform/MessageWindow.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "support/HangBound.h"

namespace fs = std::filesystem;

namespace {

void Append(const fs::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = platform::ProgramDir();
  Append(folder / "args.txt", argc > 1 ? argv[1] : "");
  platform::MakeMainThread();
  bool done = false;
  auto window = platform::MessageWindow::Create(
      "TVoreltaWindow", "",
      [&](const platform::WindowMessage& m) -> int64_t {
        if (m.message != platform::WM_COPYDATA) return 0;
        const bool nul = !m.data.empty() && m.data.back() == '\0';
        const std::string text = m.data.substr(0, m.data.find('\0'));
        Append(folder / "received.txt", std::to_string(m.dwData) + "|" + text + "|" + (nul ? "1" : "0"));
        if (m.dwData == 1127 && fs::exists(folder / "slow1127"))
          for (const auto until = std::chrono::steady_clock::now() + vltest::kHangBound;
               !fs::exists(folder / "release") && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (m.dwData == 1230 && text.find("AUTOEXIT=1") != std::string::npos) done = true;
        return 0;
      },
      platform::MainThreadPoster());
  if (!fs::exists(folder / "nosignal"))
    platform::NamedEvent::Create("SIGNAL_VORELTABGUPSTARTED", platform::EventReset::Manual, false)->Set();
  const auto end = std::chrono::steady_clock::now() + vltest::kHangBound;
  platform::RunMainLoop([&] { return done || fs::exists(folder / "quit") || std::chrono::steady_clock::now() > end; });
  if (done && fs::exists(folder / "linger")) {
    const auto stay = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    platform::RunMainLoop([&] { return std::chrono::steady_clock::now() > stay; });
  }
  Append(folder / "exit.txt", "exit");
  return 0;
}

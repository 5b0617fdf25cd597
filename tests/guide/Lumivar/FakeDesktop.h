// The fake desktop (tools/fake-desktop) as a test peer: a real process on
// the test's X display, its windows, and its commands.
#pragma once

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "FakeDesktopProtocol.h"
#include "platform/Process.h"
#include "platform/x11/WindowMessages.h"
#include "support/TestSupport.h"

namespace lumivartest {

// Starts the desktop process, reads its two window ids from a ready file and sends commands to the
// list window. The destructor asks it to quit and kills it if it does not end in time. Check ok()
// before use: a start that fails leaves the ids at 0.
class FakeDesktop {
 public:
  FakeDesktop(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // Numbers the ready files, so a second desktop in the same test does not mistake the first
    // one's file for its own.
    static int serial = 0;
    const auto ready = vltest::TempDir() / ("desktop-ready-" + std::to_string(++serial));
    args.push_back("--ready=" + ready.string());
    std::error_code ec;
    process_ = platform::ChildProcess::Start({vltest::BinDir() / "vlfakedesktop", args, {}, env}, ec);
    if (!process_.valid()) return;
    if (!vltest::WaitUntil([&] { return std::filesystem::exists(ready); })) return;
    std::istringstream in(vltest::ReadFile(ready));
    in >> top_ >> list_;
  }
  ~FakeDesktop() {
    if (process_.valid()) {
      Command(fakedesktop::kQuit);
      if (!process_.Wait(vltest::kHangBound)) process_.Kill();
    }
  }
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  bool ok() const { return list_ != 0; }
  platform::x11::XWindow top() const { return top_; }
  platform::x11::XWindow list() const { return list_; }
  platform::ProcessId pid() const { return process_.pid(); }

  int64_t Command(uint64_t command, const std::string& data = "") {
    auto result = platform::x11::SendCopyData(list_, command, data, vltest::kHangBound);
    // A failed send gives -1000, which cannot be taken for a reply of 1 or a count.
    return result.ok() ? result.result : -1000;
  }

 private:
  platform::ChildProcess process_;
  platform::x11::XWindow top_ = 0, list_ = 0;
};

}  // namespace lumivartest

// A private program folder holding a copy of the real Voreltabgup, with the
// service log switched on, and helpers to start it and read its log.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/MessageWindow.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace vltest {

// Switches the upgrade log on for every program using this test's drive.
void EnableServiceLog();

// A copy of the program `name` from the build folder in `folder` (made).
std::filesystem::path PlaceProgram(const std::filesystem::path& folder, const std::string& name);

// Ends, when it goes away (the test ended, failed or not), every process
// handed to it that still runs: a service left over would keep the test's
// output open. It holds a process descriptor of each, which names that
// process only, also once its id is reused.
class EndsWhatStillRuns {
 public:
  EndsWhatStillRuns() = default;
  ~EndsWhatStillRuns();
  EndsWhatStillRuns(const EndsWhatStillRuns&) = delete;
  EndsWhatStillRuns& operator=(const EndsWhatStillRuns&) = delete;
  void Add(const platform::ChildProcess& process);

 private:
  std::vector<int> pidfds_;
};

// Every service the folder started and that still runs when the folder goes
// away is ended then.
class ServiceFolder {
 public:
  explicit ServiceFolder(const std::string& name);
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path program() const { return dir_ / "Voreltabgup"; }
  // Starts the service with `args` (on Qt's offscreen platform unless
  // `chooseOwnPlatform`).
  platform::ChildProcess Start(const std::vector<std::string>& args, bool chooseOwnPlatform = false) const;
  // Everything the service logged so far.
  std::string Log() const;
  // Waits until the log holds `text` after offset `from`.
  bool WaitForLog(const std::string& text, size_t from = 0,
                  std::chrono::milliseconds timeout = kHangBound) const;

 private:
  std::filesystem::path dir_;
  mutable EndsWhatStillRuns started_;
};

// Sends a command text (with its NUL) and returns the answer.
platform::SendResult SendCommand(platform::WindowHandle window, uint64_t number, const std::string& text);

}  // namespace vltest

/*
 * Appends messages to the log through one function-local state object, which holds the switch, the
 * open file and the lock that guards both.
 */
#include "Installer/Boot/BootLog.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "Installer/common/InstallerUtils.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

struct LogState {
  std::mutex lock;
  // -1 until the switch has been read, then 0 or 1 for the rest of the process.
  int enabled = -1;
  std::FILE* file = nullptr;
};

LogState& State() {
  static LogState state;  // lives until the process ends itself
  return state;
}

}  // namespace

fs::path BootLogFile() {
  return platform::ProgramDir() / "Log" / (platform::ProgramPath().filename().string() + ".log");
}

void BootLog(std::string_view message) {
  if (message.empty()) return;
  LogState& state = State();
  std::lock_guard guard(state.lock);
  if (state.enabled < 0) state.enabled = qpupdate::ReadDebugSwitch() ? 1 : 0;
  if (state.enabled == 0) return;
  if (state.file == nullptr) {
    const fs::path file = BootLogFile();
    ForceFolder(file.parent_path());
    state.file = std::fopen(file.c_str(), "ab");
    // The pointer stays null after a failed open, so the next message tries again.
    if (state.file == nullptr) return;
  }
  const std::string line = "[" + platform::FormatDateTime("yyyy/mm/dd hh:nn:ss", platform::Now()) + "][" +
                           std::to_string(platform::CurrentThreadId()) + "]  " + std::string(message) + "\r\n";
  std::fwrite(line.data(), 1, line.size(), state.file);
  // MainProc ends the process with std::_Exit, which may leave stdio buffers unwritten, so each
  // line is flushed at once.
  std::fflush(state.file);
}

}  // namespace installer

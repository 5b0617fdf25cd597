/*
 * Gives a test its own folder with the service program in it, runs the program there and follows
 * it through its log files. The constructor places the program; Start launches it and records the
 * child in started_, which kills what remains when the folder object is destroyed. Log rereads the
 * files on every call, and WaitForLog polls it.
 */
#include "ServiceFolder.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/TestSupport.h"

namespace vltest {

namespace fs = std::filesystem;

void EnableServiceLog() {
  fs::create_directories(DriveDir() / "Vorelta" / "Common");
  WriteFile(DriveDir() / "Vorelta" / "Common" / "QPConfig.ini", "[system]\ndebugswitch=1\n");
}

fs::path PlaceProgram(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  const fs::path target = folder / name;
  std::error_code ec;
  fs::create_hard_link(BinDir() / name, target, ec);
  // A hard link cannot cross file systems, so a failed link falls back to a full copy; if that
  // fails too, it throws.
  if (ec) fs::copy_file(BinDir() / name, target, fs::copy_options::overwrite_existing);
  return target;
}

EndsWhatStillRuns::~EndsWhatStillRuns() {
  for (const int pidfd : pidfds_) {
    // A process already ended (and reaped) answers ESRCH.
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
  }
}

void EndsWhatStillRuns::Add(const platform::ChildProcess& process) {
  if (!process.valid()) return;
  if (const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid(), 0)); pidfd >= 0) {
    pidfds_.push_back(pidfd);
  }
}

ServiceFolder::ServiceFolder(const std::string& name) : dir_(TempDir() / name) {
  PlaceProgram(dir_, "Voreltabgup");
}

platform::ChildProcess ServiceFolder::Start(const std::vector<std::string>& args, bool chooseOwnPlatform) const {
  platform::Command command;
  command.program = program();
  command.args = args;
  if (!chooseOwnPlatform) command.env = {"QT_QPA_PLATFORM=offscreen"};
  std::error_code error;
  platform::ChildProcess child = platform::ChildProcess::Start(command, error);
  if (!child.valid()) throw std::runtime_error("cannot start the service: " + error.message());
  // Recorded before the handle is returned, so the process is ended even if the caller drops the
  // handle.
  started_.Add(child);
  return child;
}

std::string ServiceFolder::Log() const {
  // Only the service's own files, in the order of their names (months):
  // offsets into the text stay valid while the service writes on, whatever
  // else (the upgrade library beside it) logs into the folder.
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code overloads, a Log folder that does not exist yet gives an empty text
  // instead of an exception.
  for (fs::directory_iterator it(dir_ / "Log", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("Voreltabgup")) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  std::string all;
  for (const fs::path& file : files) all += ReadFile(file);
  return all;
}

bool ServiceFolder::WaitForLog(const std::string& text, size_t from, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        const std::string log = Log();
        // With from = 120, a match starting at 110 is ignored and one at 120 counts.
        return log.size() > from && log.find(text, from) != std::string::npos;
      },
      timeout);
}

platform::SendResult SendCommand(platform::WindowHandle window, uint64_t number, const std::string& text) {
  // The NUL counts as data: "PROCESSID=9" goes out as 12 bytes, an empty text as one.
  std::string data = text;
  data.push_back('\0');
  return platform::SendCopyData(window, number, data, kHangBound);
}

}  // namespace vltest

#include "VLNative/core/NativeHost.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "VLNative/core/NativeTrace.h"
#include "base/Http/HttpClientImpl.h"
#include "platform/Drives.h"
#include "platform/FileOps.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ProcessRestart.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;

namespace vlnative {
namespace {

// The host program's name, read by the log until the very end: made on
// first use under a lock of static storage (constant-initialised, nothing
// to destroy), freed by the unload's last step and never made again after
// it. A line logged later names its file by the process's executable.
struct THostState {
  std::mutex lock;
  fs::path program;
};
std::mutex g_hostStateLock;
THostState* g_hostState = nullptr;
bool g_hostStateReleased = false;
THostState* HostState() {
  std::lock_guard guard(g_hostStateLock);
  if (g_hostState == nullptr && !g_hostStateReleased) g_hostState = new THostState;
  return g_hostState;
}

bool HasDriveLetter(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// A drive-letter name through the drive table; a letter the table does not
// know maps to the drive root.
fs::path DrivePathOf(const std::string& slashed) {
  if (auto p = platform::DrivePath(slashed)) return *p;
  return platform::FromWindowsPath(slashed);
}

fs::path MapName(std::string_view name, bool hostRelative) {
  const std::string slashed = platform::ToSlashes(name);
  if (HasDriveLetter(slashed)) return DrivePathOf(slashed);
  if (!slashed.empty() && slashed[0] == '/') return fs::path(slashed);
  if (!hostRelative) return fs::path(slashed);
  return HostFolder() / slashed;
}

}  // namespace

fs::path HostProgram() {
  THostState* state = HostState();
  if (state == nullptr) return platform::ProgramPath();
  std::lock_guard lock(state->lock);
  if (state->program.empty()) state->program = platform::ProgramPath();
  return state->program;
}

bool RestartHost() {
  std::vector<std::string> args = platform::CurrentCommandLine();
  if (!args.empty()) args.erase(args.begin());
  const fs::path program = HostProgram();
  // A new version the host put at its name from a download or an archive
  // that carries no Unix mode (a copy to a freed name keeps the source's
  // mode) lacks the execute bit: the owner's is added to a program file of
  // the user's, as for any program the plug-in starts.
  platform::fileop::LetOwnerRunProgramFile(program);
  std::error_code error;
  if (platform::RestartThisProcess(program, args, error)) return true;
  TraceError("[Restart]" + program.string() + " cannot be started again: " + error.message());
  return false;
}

void KeepHostProgramRunnable(const fs::path& written) {
  const fs::path program = HostProgram();
  // The host's name came from the process's executable, free of links: a
  // file of another name is never it (a link at `written` counts by its own
  // name, which the next start runs).
  if (program.empty() || written.filename() != program.filename()) return;
  std::error_code ec;
  const fs::path file = fs::weakly_canonical(written, ec);
  if (ec) return;
  const fs::path host = fs::weakly_canonical(program, ec);
  if (ec || file.native() != host.native()) return;
  platform::fileop::LetOwnerRunProgramFile(file);
}

void ReleaseHostState() {
  THostState* state = nullptr;
  {
    std::lock_guard guard(g_hostStateLock);
    state = std::exchange(g_hostState, nullptr);
    g_hostStateReleased = true;
  }
  delete state;
}

fs::path HostFolder() { return HostProgram().parent_path(); }

void SetHostProgram(const fs::path& program) {
  THostState* state = HostState();
  if (state == nullptr) return;
  std::lock_guard lock(state->lock);
  state->program = program;
}

fs::path HostPath(std::string_view name) { return MapName(name, true); }
fs::path LocalPath(std::string_view name) { return MapName(name, false); }

std::string SizeText(long long bytes) { return platform::Utf16ToUtf8(vlhttp::SizeText(bytes)); }

std::string TimeText(long long milliseconds) {
  if (milliseconds < 0) return "--:--:--";
  const long long seconds = milliseconds / 1000;
  const long long days = seconds / 86400;
  if (days >= 1000) return "大于999天...";
  if (days >= 1) return std::to_string(days) + "天 ";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60);
  return buf;
}

}  // namespace vlnative

#include "VLNative/host/NativeProcesses.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "VLNative/core/NativeHost.h"
#include "VLNative/local/NativeModules.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/FileOps.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Module.h"
#include "platform/ModuleResource.h"
#include "platform/Paths.h"
#include "platform/ProcessRestart.h"
#include "platform/ServiceManager.h"
#include "platform/SystemInfo.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;

namespace vlnative {
namespace {

std::string FileNamePart(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// A program path of a page ("\" separators allowed), as a path here.
fs::path ProgramPath(std::string_view program) { return LocalPath(program); }

bool IsProgramFile(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec) && platform::UserMay(file, platform::PathAccess::Run);
}

// A program named without a folder, found in PATH as the environment of
// started programs has it (the plug-in's overlay included); the name itself
// when none is found.
fs::path InPath(const std::string& name) {
  const std::string path = platform::env::Get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty() && IsProgramFile(fs::path(dir) / name)) return fs::path(dir) / name;
    start = end + 1;
  }
  return name;
}

// An address for the desktop's opener rather than a file of this machine:
// "scheme://..." or "scheme:..." (mailto:, tel:) with a scheme of two or more
// characters; "C:x" is a drive letter.
bool IsAddress(std::string_view name) {
  if (name.find("://") != std::string_view::npos) return true;
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(name[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = name[i];
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The path of a "file:" address ("file:///home/u/a%20b.txt",
// "file:///C:/x.sh", "file://localhost/..."), its escapes decoded; nothing
// for any other name and for a file of another machine ("file://server/..."),
// which stays an address for the opener.
std::optional<std::string> FileAddressPath(std::string_view name) {
  if (name.size() < 5 || !platform::SameText(name.substr(0, 5), "file:")) return std::nullopt;
  std::string_view rest = name.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    const std::string_view machine = rest.substr(0, slash);
    if (!machine.empty() && !platform::SameText(machine, "localhost")) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  const auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
      path += static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  // "/C:/x" (and the older "/C|/x") names a drive letter.
  if (path.size() >= 3 && path[0] == '/' && (path[2] == ':' || path[2] == '|') &&
      ((path[1] >= 'A' && path[1] <= 'Z') || (path[1] >= 'a' && path[1] <= 'z'))) {
    path = path.substr(1);
    path[1] = ':';
  }
  return path;
}

// The one path a page's file name stands for, as both the check and the
// start use it: a drive letter mapped, a relative name in `dir` when one is
// given (itself relative to the current folder), else in the current folder.
fs::path ResolvedPath(std::string_view file, std::string_view dir) {
  fs::path path = LocalPath(file);
  if (path.is_relative()) {
    std::error_code ec;
    path = (dir.empty() ? fs::current_path(ec) : fs::absolute(LocalPath(dir), ec)) / path;
  }
  return path.lexically_normal();
}

}  // namespace

void KeepPluginLoaded() {
  static const bool kept = platform::Module::KeepLoaded(platform::ModulePath(&kept));
  (void)kept;
}

std::string CreateGUID() {
  unsigned char b[16] = {};
  platform::FillRandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 1
  char text[39];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::u16string GetCommandLineJson() {
  nlohmann::json list = nlohmann::json::array();
  const std::vector<std::string> args = platform::CurrentCommandLine();
  for (size_t i = 1; i < args.size(); ++i) list.push_back(args[i]);
  return platform::Utf8ToUtf16(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string CurrentProcessFile() { return HostProgram().string(); }
std::string CurrentProcessFilename() { return HostProgram().filename().string(); }
std::string CurrentProcessDir() { return HostFolder().string(); }
std::string CurrentProcessPath() {
  std::string dir = HostFolder().string();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}
int32_t CurrentProcessId() { return platform::CurrentProcessId(); }

int32_t GetProcessID(std::string_view exePath) {
  const std::string wanted = platform::ToSlashes(exePath);
  if (wanted.find('/') == std::string::npos) return 0;  // the full path must match
  const fs::path target = fs::path(wanted).lexically_normal();
  for (const platform::ProcessInfo& p : platform::FindProcessesByName(target.filename().string())) {
    if (!p.exePath.empty() && p.exePath.lexically_normal() == target) return p.pid;
  }
  return 0;
}

std::string GetProcessFile(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return {};
  return platform::ProcessExePath(static_cast<platform::ProcessId>(pid)).string();
}

bool KillProcess(std::string_view exePath) {
  const int32_t pid = GetProcessID(exePath);
  if (pid == 0) return false;
  const fs::path program = fs::path(platform::ToSlashes(exePath)).lexically_normal();
  return platform::EndProcess(pid, program) == platform::EndResult::Ended;
}

std::vector<std::string> ElevationCommand() {
  const fs::path ini = platform::known::CommonFile("VLNative.ini");
  const std::string command = platform::ini::ReadString(ini, "host", "elevate", "pkexec");
  return platform::SplitCommandLine(command);
}

platform::ChildProcess StartProgram(std::string_view program, std::string_view params, bool admin,
                                    std::error_code* error) {
  const fs::path file = ProgramPath(program);
  // A program this user downloaded or unpacked often comes without the
  // execute bit (neither a download nor most archives carry one): the
  // owner's bit is added to a file of the user's that begins as a program
  // does. Any other file starts, or fails to, as it is.
  platform::fileop::LetOwnerRunProgramFile(file);
  platform::Command command;
  std::vector<std::string> args = platform::SplitCommandLine(params);
  std::vector<std::string> elevate = admin ? ElevationCommand() : std::vector<std::string>{};
  if (elevate.empty()) {
    command.program = file;
    command.args = std::move(args);
  } else {
    command.program = elevate.front();
    command.args.assign(elevate.begin() + 1, elevate.end());
    command.args.push_back(file.string());
    command.args.insert(command.args.end(), args.begin(), args.end());
  }
  std::error_code ec;
  if (file.has_parent_path() && fs::is_directory(file.parent_path(), ec)) command.workingDir = file.parent_path();
  platform::ChildProcess child = platform::ChildProcess::Start(command, ec);
  if (error != nullptr) *error = ec;
  return child;
}

std::optional<int> StartAndWait(std::string_view program, std::string_view params, bool admin) {
  platform::ChildProcess child = StartProgram(program, params, admin);
  if (!child.valid()) return std::nullopt;
  return child.Wait();
}

bool ExecAndWait(std::string_view program, std::string_view params) {
  return StartAndWait(program, params, NeedAdminPrivileges(program)).has_value();
}

bool ShellExecute(std::string_view operation, std::string_view file, std::string_view params, std::string_view dir) {
  // A "file:" address is the local file it names; any other address goes
  // to the opener as it is. A local file is checked and started by one
  // resolved path, so what is started is what was found: a local file must
  // be there, as the system's shell answers "file not found" for one that
  // is not, and no opener or elevation command is started for it, whose
  // failure would come too late to be seen.
  const std::optional<std::string> fileAddress = FileAddressPath(file);
  const bool address = !fileAddress && IsAddress(file);
  fs::path path;
  std::error_code ec;
  if (!address) {
    if (file.empty()) return false;
    path = ResolvedPath(fileAddress ? std::string_view(*fileAddress) : file, dir);
    if (!fs::exists(path, ec)) return false;
  }
  // The operation is a verb of the system's shell: any case. Only the
  // default verb, "open" and "runas" run a program; any other verb ("edit",
  // "print", "explore") hands even a program file to the desktop's opener.
  const bool runas = platform::SameText(operation, "runas");
  const bool runs = runas || operation.empty() || platform::SameText(operation, "open");
  // Running a program of the user's that came without the execute bit (a
  // download, an unpacked file) runs it, as StartProgram does; other verbs
  // leave the file as it is.
  if (runs && !address) platform::fileop::LetOwnerRunProgramFile(path);
  platform::Command command;
  bool opener = false;
  if (runas) {
    std::vector<std::string> elevate = ElevationCommand();
    if (!elevate.empty()) {
      command.program = elevate.front();
      command.args.assign(elevate.begin() + 1, elevate.end());
      command.args.push_back(path.string());
    } else {
      command.program = path;
    }
  } else if (runs && !address && IsProgramFile(path)) {
    // By its absolute path: a program found here is never looked up in PATH.
    command.program = path;
  } else {
    // A document, folder or address: the desktop's opener chooses.
    command.program = InPath("xdg-open");
    opener = true;
    command.args.push_back(address ? std::string(file) : path.string());
  }
  if (!opener) {
    const std::vector<std::string> args = platform::SplitCommandLine(params);
    command.args.insert(command.args.end(), args.begin(), args.end());
  }
  if (!dir.empty()) command.workingDir = LocalPath(dir);
  KeepPluginLoaded();
  return platform::StartDetached(command, ec) > 0;
}

bool NeedAdminPrivileges(std::string_view program) {
  const std::string name = FileNamePart(program);
  for (const char* word : {"Setup", "Install", "Update"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  const fs::path file = ProgramPath(program);
  std::error_code ec;
  if (fs::exists(fs::path(file.string() + ".manifest"), ec)) return true;
  const std::optional<std::string> manifest = platform::ReadModuleResource(file, "24", "1");
  if (!manifest || manifest->empty()) return false;
  return manifest->find("level=\"requireAdministrator\"") != std::string::npos;
}

int64_t LoadLibrary(std::string_view libFile) {
  if (libFile.empty()) return 0;
  return AddModule(platform::Module::LoadWindowsName(HostPath(libFile).string()));
}

bool FreeLibrary(int64_t module) { return FreeModule(module); }

}  // namespace vlnative

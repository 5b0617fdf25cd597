/*
 * Keeps services as registry keys and works out their state from the processes those keys name,
 * with no supervisor running in between. Calls on an existing service find its key through
 * OpenService, so a key without ImagePath is treated as absent. StartService records the path and
 * pid it launched, and RunningPid later checks that record against the live process for queries,
 * starts and stops. StartService and StopService work under the LockControl lock; queries take no
 * lock, so the order in which the process values are written and deleted matters.
 */
#include <unistd.h>

#include <cstdlib>

#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/WinError.h"

namespace platform {

namespace fs = std::filesystem;
using namespace winerror;

namespace {

constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr uint32_t kServiceWin32OwnProcess = 0x10;
// Stored in the State value while a stop is under way; a running service without State reads as
// Running.
constexpr uint32_t kStopPendingMark = static_cast<uint32_t>(ServiceState::StopPending);

std::string KeyPath(std::string_view name) { return std::string(kServicesKey) + "\\" + std::string(name); }

// A separator in the name would address a nested key instead of a direct child of Services. The
// limit counts bytes: 256 pass, 257 fail.
bool ValidName(std::string_view name) {
  return !name.empty() && name.size() <= 256 && name.find_first_of("\\/") == std::string_view::npos;
}

// The key of an existing service (a key with an ImagePath).
std::optional<RegistryKey> OpenService(std::string_view name) {
  // Callers turn this into ERROR_SERVICE_DOES_NOT_EXIST; CreateService tests ValidName itself to
  // answer ERROR_INVALID_NAME.
  if (!ValidName(name)) return std::nullopt;
  auto key = RegistryKey::Open(RegHive::LocalMachine, KeyPath(name));
  if (!key || !key->ReadString("ImagePath")) return std::nullopt;
  return key;
}

// Start and stop of all services are serialised through this lock, so that
// two processes never start one service twice.
bool LockControl(FileLock& lock) {
  const fs::path base = RegistryHivePath(RegHive::LocalMachine).parent_path() / "services";
  std::error_code ec;
  // The folder may not exist yet. The error code is not examined, because the result of Acquire
  // decides.
  fs::create_directories(base.parent_path(), ec);
  std::string error;
  return lock.Acquire(base, error);
}

fs::path ProgramOf(std::string_view binaryPath) {
  const std::vector<std::string> parts = SplitCommandLine(binaryPath);
  if (parts.empty()) return {};
  const std::string& program = parts.front();
  // `C:\Apps\svc.exe` counts as a Windows path for its backslash, `C:svc.exe` for its drive
  // letter; `/opt/svc` is used as it stands. The cast is needed because isalpha is undefined for
  // negative char values.
  const bool windowsStyle = program.find('\\') != std::string::npos ||
                            (program.size() >= 2 && program[1] == ':' && std::isalpha(static_cast<unsigned char>(program[0])));
  fs::path path = windowsStyle ? FromWindowsPath(program) : fs::path(program);
  return path.parent_path() / PlatformModuleName(path.filename().string());
}

// The pid of the service's program while it runs; 0 otherwise.
ProcessId RunningPid(const RegistryKey& key) {
  const auto pid = key.ReadDWord("ProcessId");
  const auto path = key.ReadString("ProcessPath");
  // A record counts only when complete. An unlocked query that falls between the two writes of
  // StartService therefore sees a stopped service.
  if (!pid || *pid == 0 || !path) return 0;
  const auto running = static_cast<ProcessId>(*pid);
  if (!IsProcessRunning(running) || ProcessExePath(running) != fs::path(*path)) return 0;
  return running;
}

// The pid goes first, because without it RunningPid answers 0. Were State removed first, an
// unlocked query could see a stopping service as running again.
void ForgetProcess(const RegistryKey& key) {
  key.DeleteValue("ProcessId");
  key.DeleteValue("ProcessPath");
  key.DeleteValue("State");
}

}  // namespace

bool ServiceAdminGranted() {
  if (::geteuid() == 0) return true;
  const char* setting = std::getenv("VORELTA_SERVICE_ADMIN");
  return setting != nullptr && std::string_view(setting) == "1";
}

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  std::vector<std::string> parts;
  std::string current;
  // inPart is kept apart from the text in current, so that `""` still yields an empty word.
  bool inQuotes = false, inPart = false;
  const size_t n = commandLine.size();
  // Each branch advances i itself, since a step may consume one character, two, or a whole run of
  // backslashes.
  for (size_t i = 0; i < n;) {
    const char c = commandLine[i];
    if (c == '\\') {
      size_t slashes = 0;
      while (i < n && commandLine[i] == '\\') {
        ++slashes;
        ++i;
      }
      inPart = true;
      if (i < n && commandLine[i] == '"') {
        // 2n backslashes: n of them, the quote then groups; 2n+1: n and a
        // literal quote.
        current.append(slashes / 2, '\\');
        // Three backslashes and a quote: 3 / 2 keeps one backslash, and the odd one makes the
        // quote literal, consumed here. With two backslashes one is kept too, but the quote is
        // left for the next round, which treats it as grouping.
        if (slashes % 2 == 1) {
          current += '"';
          ++i;
        }
      } else {
        current.append(slashes, '\\');  // not before a quote: literal
      }
    } else if (c == '"') {
      inPart = true;
      if (inQuotes && i + 1 < n && commandLine[i + 1] == '"') {
        current += '"';  // "" inside quotes: a literal quote, still quoted
        i += 2;
      } else {
        inQuotes = !inQuotes;
        ++i;
      }
    } else if ((c == ' ' || c == '\t') && !inQuotes) {
      if (inPart) parts.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before the next word.
      current.clear();
      inPart = false;
      ++i;
    } else {
      current += c;
      inPart = true;
      ++i;
    }
  }
  // The last word has no blank after it. An unclosed quote also ends here, with the rest of the
  // line in one word.
  if (inPart) parts.push_back(std::move(current));
  return parts;
}

uint32_t CreateService(const ServiceConfig& config) {
  if (!ServiceAdminGranted()) return ERROR_ACCESS_DENIED;
  if (!ValidName(config.name)) return ERROR_INVALID_NAME;
  if (SplitCommandLine(config.binaryPath).empty()) return ERROR_INVALID_PARAMETER;
  bool created = false;
  auto key = RegistryKey::Create(RegHive::LocalMachine, KeyPath(config.name), &created);
  if (!key) return ERROR_WRITE_FAULT;
  // A key that existed counts as a service only with its ImagePath; one
  // left without it (by a caller writing a description first) is taken over.
  bool claimed = false;
  // Returning current keeps the command line of an existing service and leaves claimed false,
  // which becomes ERROR_SERVICE_EXISTS below.
  const bool written = key->UpdateValue("ImagePath", [&](const std::optional<RegValue>& current) {
    if (current) return current;
    claimed = true;
    return std::optional<RegValue>(RegValue::ExpandString(config.binaryPath));
  });
  if (!written) return ERROR_WRITE_FAULT;
  if (!claimed) return ERROR_SERVICE_EXISTS;
  // Written only after the claim, so a call that meets an existing service changes none of its
  // values.
  const bool ok = key->WriteString("DisplayName", config.displayName.empty() ? config.name : config.displayName) &&
                  key->WriteDWord("Start", static_cast<uint32_t>(config.startType)) &&
                  key->WriteDWord("Type", kServiceWin32OwnProcess) &&
                  (config.description.empty() || key->WriteString("Description", config.description));
  return ok ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

uint32_t DeleteService(std::string_view name) {
  if (!ServiceAdminGranted()) return ERROR_ACCESS_DENIED;
  if (!OpenService(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
  // A key that vanished since the check gives the same code as one that was never there.
  return RegistryKey::DeleteKey(RegHive::LocalMachine, KeyPath(name)) ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
}

uint32_t ChangeServiceConfig(std::string_view name, std::optional<ServiceStartType> startType,
                             std::optional<std::string> binaryPath, std::optional<std::string> displayName) {
  if (!ServiceAdminGranted()) return ERROR_ACCESS_DENIED;
  auto key = OpenService(name);
  if (!key) return ERROR_SERVICE_DOES_NOT_EXIST;
  // Checked before the first write, so an empty program leaves every value as it was.
  if (binaryPath && SplitCommandLine(*binaryPath).empty()) return ERROR_INVALID_PARAMETER;
  // Arguments not given are skipped, so a call with none succeeds without writing. After a failed
  // write the later ones are not tried.
  bool ok = true;
  if (startType) ok = ok && key->WriteDWord("Start", static_cast<uint32_t>(*startType));
  if (binaryPath) ok = ok && key->WriteExpandString("ImagePath", *binaryPath);
  if (displayName) ok = ok && key->WriteString("DisplayName", *displayName);
  return ok ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

uint32_t ChangeServiceDescription(std::string_view name, std::string_view description) {
  if (!ServiceAdminGranted()) return ERROR_ACCESS_DENIED;
  auto key = OpenService(name);
  if (!key) return ERROR_SERVICE_DOES_NOT_EXIST;
  return key->WriteString("Description", description) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

uint32_t QueryServiceConfig(std::string_view name, ServiceConfig& config) {
  auto key = OpenService(name);
  if (!key) return ERROR_SERVICE_DOES_NOT_EXIST;
  // Filled only once the key is found; on ERROR_SERVICE_DOES_NOT_EXIST the caller's config keeps
  // its contents.
  config.name = name;
  config.binaryPath = key->ReadString("ImagePath").value_or("");
  config.displayName = key->ReadString("DisplayName").value_or("");
  config.description = key->ReadString("Description").value_or("");
  config.startType = static_cast<ServiceStartType>(
      key->ReadDWord("Start").value_or(static_cast<uint32_t>(ServiceStartType::OnDemand)));
  return ERROR_SUCCESS;
}

uint32_t QueryServiceStatus(std::string_view name, ServiceStatus& status) {
  auto key = OpenService(name);
  if (!key) return ERROR_SERVICE_DOES_NOT_EXIST;
  // The process is checked before State, so a stop mark left behind has no effect once the program
  // is gone.
  status.pid = RunningPid(*key);
  if (status.pid == 0) {
    status.state = ServiceState::Stopped;
  } else {
    status.state = key->ReadDWord("State") == kStopPendingMark ? ServiceState::StopPending : ServiceState::Running;
  }
  return ERROR_SUCCESS;
}

uint32_t QueryServiceProgram(std::string_view name, std::string& program) {
  auto key = OpenService(name);
  if (!key) return ERROR_SERVICE_DOES_NOT_EXIST;
  // The word is given as stored, without the mapping of ProgramOf: `"C:\My Apps\svc.exe" -k run`
  // yields `C:\My Apps\svc.exe`.
  const std::vector<std::string> parts = SplitCommandLine(key->ReadString("ImagePath").value_or(""));
  program = parts.empty() ? std::string() : parts.front();
  return ERROR_SUCCESS;
}

uint32_t StartService(std::string_view name) {
  FileLock lock;
  if (!LockControl(lock)) return ERROR_WRITE_FAULT;
  auto key = OpenService(name);
  if (!key) return ERROR_SERVICE_DOES_NOT_EXIST;
  // An empty optional equals no number, so a service without a Start value is not taken for
  // disabled.
  if (key->ReadDWord("Start") == static_cast<uint32_t>(ServiceStartType::Disabled)) return ERROR_SERVICE_DISABLED;
  if (RunningPid(*key) != 0) return ERROR_SERVICE_ALREADY_RUNNING;

  const std::string commandLine = key->ReadString("ImagePath").value_or("");
  std::vector<std::string> args = SplitCommandLine(commandLine);
  const fs::path program = ProgramOf(commandLine);
  std::error_code ec;
  if (program.empty() || !fs::is_regular_file(program, ec)) return ERROR_FILE_NOT_FOUND;
  Command command;
  command.program = program;
  // A non-empty program implies at least one word, so begin() + 1 is valid.
  command.args.assign(args.begin() + 1, args.end());
  command.workingDir = program.parent_path();
  const ProcessId pid = StartDetached(command, ec);
  if (pid <= 0) return ERROR_FILE_NOT_FOUND;
  // The path as the system reports it for the running program, so that the
  // running check compares like with like (links resolved).
  const fs::path exe = ProcessExePath(pid);
  // Also clears an old State, which would make the new process read as stop pending. ProcessId is
  // written last, so a query never pairs the new pid with an old path.
  ForgetProcess(*key);
  const bool recorded = key->WriteString("ProcessPath", exe.empty() ? fs::canonical(program, ec).string() : exe.string()) &&
                        key->WriteDWord("ProcessId", static_cast<uint32_t>(pid));
  return recorded ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

uint32_t StopService(std::string_view name, std::chrono::milliseconds grace) {
  FileLock lock;
  if (!LockControl(lock)) return ERROR_WRITE_FAULT;
  auto key = OpenService(name);
  if (!key) return ERROR_SERVICE_DOES_NOT_EXIST;
  const ProcessId pid = RunningPid(*key);
  if (pid == 0) {
    ForgetProcess(*key);
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  const fs::path program = key->ReadString("ProcessPath").value_or("");
  // Set before the wait, so that queries can answer StopPending during it.
  key->WriteDWord("State", kStopPendingMark);
  EndResult result = AskProcessToEnd(pid, program, grace);
  // Denied skips this second request. With the default grace the two waits can add up to about 10
  // seconds, all under the lock.
  if (result == EndResult::StillRunning) result = EndProcess(pid, program, std::chrono::milliseconds(5000));
  if (result == EndResult::StillRunning || result == EndResult::Denied) {
    // The pid and path stay on record, so the surviving program reads as Running again and a later
    // StopService can find it.
    key->DeleteValue("State");
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  ForgetProcess(*key);
  return ERROR_SUCCESS;
}

std::vector<std::string> EnumServices() {
  std::vector<std::string> names;
  auto root = RegistryKey::Open(RegHive::LocalMachine, kServicesKey);
  if (!root) return names;
  for (std::string& name : root->SubKeyNames()) {
    // The name is moved only after OpenService has finished reading it.
    if (OpenService(name)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace platform

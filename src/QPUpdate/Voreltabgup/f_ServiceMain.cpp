/*
 * Assembles the update service, carries out its start-up and ends its process. The constructor
 * fills in parts that were not handed in and connects the command window; if it also made the
 * upgrade window, it adds the update check and the scheduler. Start takes the instance mutex
 * first, then reads the settings, signals the waiting client, cleans up and recovers interrupted
 * installs before the task may run. Steps with their own try block report a failure and let the
 * start go on. Terminate closes the command window and leaves the process without running
 * destructors.
 */
#include "QPUpdate/Voreltabgup/f_ServiceMain.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriodBase.h"
#include "QPUpdate/Voreltabgup/f_InstallProduct.h"
#include "QPUpdate/Voreltabgup/f_QPEnvUpgradeScheduler.h"
#include "QPUpdate/Voreltabgup/f_UpdateCheck.h"
#include "QPUpdate/Voreltabgup/f_UpgradeSchedulerIntf.h"
#include "QPUpdate/Voreltabgup/f_VLUtils.h"
#include "QPUpdate/common/TessalyLog.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_QPEnvClientInfo.h"
#include "QPUpdate/common/f_QPEnvUpdate.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "QPUpdate/common/f_UpdateGather.h"
#include "platform/AtomicFile.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace voreltabgup {

namespace fs = std::filesystem;
using qpupdate::WriteUpgradeLog;

namespace {

// Limits one clean-up to ten request files; further old ones stay until a later call.
constexpr size_t kMaxRequestFiles = 10;

uint64_t TickCount() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A decimal number (optional sign) filling the whole text; 0 otherwise.
int64_t NumberOrZero(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 0 stands for "no number" as well as for a real zero; the month and process id checks both
  // reject 0, so they need no separate error result.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Compares yyyymm values as plain numbers: with 202405 as the current month, 202404 differs by 1
// and is kept, 202403 differs by 2 and is old. A later month gives a negative difference and is
// kept.
bool IsOldMonth(std::string_view six, int64_t currentMonth) {
  if (six.size() != 6) return false;
  const int64_t month = NumberOrZero(six);
  return month != 0 && currentMonth - month > 1;
}

// symlink_status does not follow links, so a link to a folder is not taken for one and is never
// chosen for removal.
bool IsRealFolder(const fs::directory_entry& entry) {
  std::error_code ec;
  return fs::is_directory(entry.symlink_status(ec));
}

// The first old month folder in `folder`; empty when none.
fs::path FindOldMonthFolder(const fs::path& folder, int64_t currentMonth) {
  // With the error_code forms, a folder that is missing or cannot be read ends the loop and gives
  // an empty path instead of an exception.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!IsRealFolder(*it)) continue;
    if (IsOldMonth(it->path().filename().string(), currentMonth)) return it->path();
  }
  return {};
}

}  // namespace

// The keys stand without quotes, which strict JSON does not allow, so the task's parser has to
// accept this looser form.
std::string BuiltInTaskJson() {
  return std::string("{taskID:\"") + kBackgroundTaskId +
         "\",taskType:\"0\",taskName:\"后台升级任务\",params:[],taskVersion:\"1.0.001\",execPeriods:[]}";
}

// Built from the program folder, so copies in different folders can run side by side while a
// second start from the same folder meets the same name. Uniform slashes keep one folder from
// giving two names.
std::string InstanceMutexName(const fs::path& programDir) {
  return qpupdate::IncludeTrailingSlash(platform::ToSlashes(programDir.string()));
}

// A line with the program alone gives the program itself, not an empty text. With more elements
// the first is left out: "a.exe", "X=1", "Y=2" gives "X=1 Y=2".
std::string CommandLineParams(const std::vector<std::string>& commandLine) {
  if (commandLine.size() <= 1) return commandLine.empty() ? std::string() : commandLine.front();
  std::string text;
  for (size_t i = 1; i < commandLine.size(); ++i) text += (i > 1 ? " " : "") + commandLine[i];
  return text;
}

std::string WholeCommandLine(const std::vector<std::string>& commandLine) {
  std::string text;
  for (size_t i = 0; i < commandLine.size(); ++i) text += (i ? " " : "") + commandLine[i];
  return text;
}

// Chooses everything first and deletes afterwards, so no folder is changed while it is being
// listed. At most one month folder goes per call, and the shared temp folder is searched only when
// the drive's own has none. The result names what was chosen, not what was really deleted.
TCleanupResult RemoveOldTempFiles(platform::TDateTime now) {
  TCleanupResult result;
  const int64_t currentMonth = NumberOrZero(platform::FormatDateTime("yyyymm", now));

  const fs::path requestFolder = fs::path(GetSharedTempFolder()) / "mrtqtemp";
  std::error_code ec;
  for (fs::directory_iterator it(requestFolder, ec), end; !ec && it != end; it.increment(ec)) {
    if (result.requestFiles.size() >= kMaxRequestFiles) break;
    std::error_code statusError;
    if (fs::is_directory(it->symlink_status(statusError))) continue;
    const std::string name = it->path().filename().string();
    // 11 is the length of "request" plus ".xml", so both substr calls stay in range and the two
    // parts cannot overlap.
    if (name.size() < 11 || !platform::SameText(name.substr(0, 7), "request") ||
        !platform::SameText(name.substr(name.size() - 4), ".xml"))
      continue;
    // The six characters after "request" are the month: "request20240315.xml" gives 202403. For
    // "request12.xml" they are "12.xml", which is no number, so the file stays.
    if (IsOldMonth(std::string_view(name).substr(7, 6), currentMonth))
      result.requestFiles.push_back(it->path());
  }

  result.monthFolder = FindOldMonthFolder(platform::DriveRoot() / "Vorelta" / "Temp", currentMonth);
  if (result.monthFolder.empty()) result.monthFolder = FindOldMonthFolder(GetSharedTempSubFolder(), currentMonth);

  for (const fs::path& file : result.requestFiles) qpupdate::DeleteFileForce(file);
  if (!result.monthFolder.empty()) qpupdate::RemoveFolder(result.monthFolder);
  return result;
}

// The loop must outlive the service, since exit_ calls its Quit. The command window gets plain
// pointers to the parts and to exit_, so these must stay in place as long as it lives.
TVoreltabgupService::TVoreltabgupService(IServiceLoop& loop, TServiceParts parts)
    : loop_(loop), parts_(std::move(parts)), exit_([this] { loop_.Quit(); }) {
  // Without its task the service would answer every command and never update.
  if (!parts_.task) throw std::invalid_argument("the update service has no update task");
  SetPeriodTimerLoop(&loop_);
  if (!parts_.upgradeWindow) {
    if (!parts_.updateView) parts_.updateView = std::make_unique<TRecordingUpdateView>();
    // messageMgr_ is read at each call because it is created only further down; until then, and
    // after Terminate has reset it, the answer is false.
    auto flow = std::make_unique<TfrmUpdate>(*parts_.updateView, [this] { return messageMgr_ && messageMgr_->ShowUI(); });
    flow_ = flow.get();
    parts_.upgradeWindow = std::move(flow);
  }
  if (!parts_.dialogs) parts_.dialogs = std::make_unique<THeadlessDialogs>();
  if (!parts_.onError) parts_.onError = qpupdate::HandleAppException;
  if (!parts_.sendAreaCode)
    parts_.sendAreaCode = [](const std::string& code) { qpupdate::GetQPEnvUpdate().SendAreaCode(code); };
  if (!parts_.onForeInstall) parts_.onForeInstall = [] { qpupdate::GetUpdateGather().SetIsForeInstall(true); };
  TMessageMgrParts mgr;
  mgr.loop = &loop_;
  mgr.task = parts_.task.get();
  mgr.upgradeWindow = parts_.upgradeWindow.get();
  mgr.dialogs = parts_.dialogs.get();
  mgr.processes = &GetProcessMgr();
  mgr.serviceExit = &exit_;
  mgr.onForeInstall = parts_.onForeInstall;
  mgr.onError = parts_.onError;
  messageMgr_ = std::make_unique<TQPMessageMgr>(std::move(mgr));

  // flow_ is set only when the window was made above; with a window handed in, neither the update
  // check nor the scheduler is created here.
  if (flow_ != nullptr) {
    qpupdate::TQPEnvUpgradeRegMgr& registry = qpupdate::UpgradeRegMgrObject();
    check_ = std::make_unique<TUpdateCheck>(qpupdate::GetUpdateCacheMgr(), registry, QPGrantRequester());
    TUpdateFormParts flow;
    flow.messages = messageMgr_.get();
    flow.processes = &GetProcessMgr();
    flow.serviceExit = &exit_;
    flow.check = check_.get();
    flow.registry = &registry;
    flow.cache = &qpupdate::GetUpdateCacheMgr();
    flow.loop = &loop_;
    flow_->SetParts(std::move(flow));
    scheduler_ = std::make_unique<TQPEnvUpgradeScheduler>(registry, &loop_);
    flow_->Attach(*scheduler_);
    // Published last, once the window's handlers are attached, so whoever fetches the scheduler
    // finds it ready.
    SetUpgradeScheduler(scheduler_.get());
  }
}

TVoreltabgupService::~TVoreltabgupService() {
  // Withdrawn before the members are destroyed, so nobody can fetch a scheduler that is gone.
  if (scheduler_) SetUpgradeScheduler(nullptr);
}

// Returns false only if the folder's mutex already existed, before anything else was touched.
// Errors caught further down do not change the result.
bool TVoreltabgupService::Start(const std::vector<std::string>& commandLine) {
  // One instance per program folder, held for the life of the process.
  try {
    bool existed = false;
    auto mutex = platform::NamedMutex::Create(InstanceMutexName(platform::ProgramDir()), true, &existed);
    if (existed) return false;
    // Kept in a member: closing the handle would free the name and let a second instance start.
    instance_ = std::move(mutex);
  } catch (const std::exception&) {
    // Could not be made at all: go on as the only instance.
  }

  qpupdate::CreateModuleTempFolder();
  qpupdate::LoadServiceLibrary();

  // The statistics object (created now, it records the folder) owns the
  // handler of errors that reach the loop; "failed:" log lines go to the
  // failure report.
  try {
    qpupdate::GetUpdateGather();
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("Voreltabgup 初始化异常.") + e.what());
  }
  qpupdate::SetFailureReportSink([](std::string_view text) { qpupdate::GetUpdateGatherFailed().AppendErrorInfo(text); });

  try {
    const std::string params = CommandLineParams(commandLine);
    WriteUpgradeLog("Command Line: " + params);
    const int64_t pid = NumberOrZero(qpupdate::GetParamValueTrimmed(params, "PROCESSID"));
    // A PROCESSID that is unreadable or out of range registers nothing, and the start goes on.
    if (pid > 0 && pid <= INT32_MAX) GetProcessMgr().RegisterProcess(static_cast<ProcessId>(pid));

    WriteUpgradeLog("开始读取区域码.");
    std::string areaCode;
    qpupdate::TVLCommonMgr::ReadAreaCode(areaCode);
    parts_.task->SetAreaCode(areaCode);
    WriteUpgradeLog(fmt::format("读取区域码完毕[{}].", areaCode));
    qpupdate::LogFormatted("读取区域码完毕[{}].", areaCode);
    if (parts_.sendAreaCode) parts_.sendAreaCode(areaCode);

    WriteUpgradeLog("开始读取后台任务配置.");
    std::string error;
    if (!parts_.task->ParseFromJson(BuiltInTaskJson(), error)) WriteUpgradeLog(error);
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("Voreltabgup 初始化异常.") + e.what());
  }

  // The client that started the service created the event and waits for it.
  if (auto started = platform::NamedEvent::Open(kStartedEventName)) {
    WriteUpgradeLog(fmt::format("重置信号量: {}. TickCount: {}.", kStartedEventName, TickCount()));
    // Reached even when the blocks above caught an error, so the client is not left waiting. It
    // comes before clean-up and recovery, which therefore do not lengthen that wait.
    started->Set();
  } else {
    WriteUpgradeLog(fmt::format("未找到信号量 {}:{}. TickCount: {}.", kStartedEventName, "not found", TickCount()));
  }

  // Also covers the case where the block above broke off before its own send; the code then is
  // whatever the task holds.
  if (parts_.sendAreaCode) parts_.sendAreaCode(parts_.task->GetAreaCode());

  try {
    RemoveOldTempFiles(platform::Now());
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("清理临时文件异常.") + e.what());
  }

  // A save of the settings or the statistics file cut off by a kill leaves
  // its temporary file; one whose save still runs in another process (a
  // client registering meanwhile) holds the file's lock and stays.
  for (const char* name : {"QPUpdate.ini", "~updategather.ini"}) {
    bool busy = false;
    std::string error;
    if (!platform::RemoveLeftoverTemporaries(GetProgramFolder() + name, busy, error) && !busy)
      WriteUpgradeLog(fmt::format("清理[{}]的临时文件失败：{}", name, error));
  }

  // An install cut off by a crash is undone before anything else runs.
  try {
    RecoverRegisteredInstalls(GetProgramFolder() + "QPUpdate.ini");
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("恢复安装异常.") + e.what());
  }

  // Looked up in the parameters only: in the whole line the program path
  // would stand before the first key.
  if (qpupdate::GetParamValue(CommandLineParams(commandLine), "DONTSTARTTASK") != "1") {
    WriteUpgradeLog(fmt::format("启动进程后，立即启动升级任务。{}", TickCount()));
    try {
      // Runs within Start, before the caller gets to the loop. An error goes to the same handler
      // as those of commands, and Start still returns true.
      parts_.task->ExecuteTask();
    } catch (const std::exception& e) {
      parts_.onError(e);
    }
  } else {
    WriteUpgradeLog(fmt::format("启动进程后，不启动升级任务。{}", TickCount()));
  }
  return true;
}

void TVoreltabgupService::Terminate() {
  // The command window goes first: the answer of a command whose handler
  // ended the service still reaches its sender.
  messageMgr_.reset();
  WriteUpgradeLog("退出强制杀掉进程！");
  // _Exit skips destructors and atexit handlers, so whatever must be finished has to stand before
  // it; the system releases the instance mutex with the process.
  std::_Exit(kExitSelfTerminated);
}

}  // namespace voreltabgup

/*
 * Carries one upgrade round through calls that depend on each other: DoInitialize points the
 * client registry at its ini file, loads it and prepares the scheduler, DoWork needs both, and
 * DoFinalize empties the registry. The folder and the scheduler are process-wide settings kept in
 * function-local statics, and a round without a scheduler ends in an exception. DoInitialize and
 * DoWork turn exceptions into error code 1 and the result -1, while the failures they test for
 * themselves use code 0.
 */
#include "QPUpdate/Voreltabgup/f_QPEnvUpdateTask.h"

#include <mutex>
#include <stdexcept>

#include "QPUpdate/Voreltabgup/f_UpgradeSchedulerIntf.h"
#include "QPUpdate/common/TessalyLog.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace voreltabgup {
namespace fs = std::filesystem;

namespace {

std::mutex& FolderLock() {
  static std::mutex lock;
  return lock;
}
fs::path& FolderSetting() {
  static fs::path folder;
  return folder;
}

IUpgradeScheduler*& SchedulerSetting() {
  static IUpgradeScheduler* scheduler = nullptr;
  return scheduler;
}

}  // namespace

IUpgradeScheduler& GetUpgradeScheduler() {
  IUpgradeScheduler* set = SchedulerSetting();
  // A round without a scheduler would end without updating and look fine.
  if (set == nullptr) throw std::logic_error("升级调度未设置，不能执行升级。");
  return *set;
}

// The scheduler is not owned here: it has to outlive the rounds that use it, and setting null
// makes the next GetUpgradeScheduler throw.
void SetUpgradeScheduler(IUpgradeScheduler* scheduler) { SchedulerSetting() = scheduler; }

// Returns a copy made under the lock, so a later SetUpdateTaskFolder cannot change the path a
// caller already holds.
fs::path UpdateTaskFolder() {
  std::lock_guard guard(FolderLock());
  return FolderSetting().empty() ? platform::ProgramDir() : FolderSetting();
}

void SetUpdateTaskFolder(fs::path folder) {
  std::lock_guard guard(FolderLock());
  FolderSetting() = std::move(folder);
}

// The stem drops the extension: with no folder set, a program C:\app\tool.exe reads
// C:\app\tool.ini.
fs::path UpdateTaskSettingsFile() {
  return UpdateTaskFolder() / (platform::ProgramPath().stem().string() + ".ini");
}

int32_t TQPEnvUpdateTask::DoInitialize(void* /*appHandle*/, std::string& /*paramText*/) {
  qpupdate::TLogMarkScope mark("TQPEnvUpdateTask.DoInitialize");
  try {
    if (!platform::SameText(TaskID(), kQPEnvUpdateTaskId)) {
      SetErrorFmt(0, "参数中任务ID[{}]与实际任务ID[{}]不一致，请检查！", TaskID(), kQPEnvUpdateTaskId);
      return -1;
    }
    qpupdate::TQPEnvUpgradeRegMgr& registry = qpupdate::UpgradeRegMgrObject();
    const fs::path file = platform::ResolveCaseInsensitive(UpdateTaskFolder() / platform::known::kQPUpdateIni);
    if (registry.FileName() != file) registry.SetFileName(file);
    // Loaded only when not loaded: the last run's Finalize cleared it.
    if (!registry.Loaded() && !registry.Initialize()) {
      std::string text;
      for (const std::string& line : registry.Messages()) text += (text.empty() ? "" : "\r\n") + line;
      SetError(0, text);
      qpupdate::LogText(text);
      return -1;
    }
    IUpgradeScheduler& scheduler = GetUpgradeScheduler();
    if (!scheduler.Initialize(RootPath())) {
      SetError(0, scheduler.ResultText());
      qpupdate::LogText(scheduler.ResultText());
      return -1;
    }
    return 0;
  } catch (const std::exception& e) {
    SetError(1, std::string("[TQPEnvUpdateTask.DoInitialize]") + e.what());
    Log(GetLastErrorInfo()->Msg, 0);
    return -1;
  }
}

int32_t TQPEnvUpdateTask::DoWork(const std::string& /*data*/) {
  try {
    const std::string regId = platform::Trim(ParamValue("CLIENTREGID"));
    // Null means all clients. A missing or blank CLIENTREGID leaves it null, but an id that is not
    // found ends the run, so a mistyped id cannot widen the round to every client.
    qpupdate::TQPEnvClientInfo* client = nullptr;
    if (!regId.empty()) {
      client = qpupdate::UpgradeRegMgrObject().FindByRegId(regId);
      if (client == nullptr) {
        SetErrorFmt(0, "注册ID为[{}]的客户端软件信息未找到，请检查它是否注册！", regId);
        return -1;
      }
    }
    // The text 0 turns deletion off; a missing key counts as 1 and leaves it on.
    const std::string isDeleteFile = platform::ini::ReadString(UpdateTaskSettingsFile(), "common", "IsDeleteFile", "1");
    IUpgradeScheduler& scheduler = GetUpgradeScheduler();
    scheduler.SetIsDeleteFile(isDeleteFile != "0");
    if (scheduler.Work(client, true)) return 0;
    SetError(0, scheduler.ResultText());
    return -1;
  } catch (const std::exception& e) {
    SetError(1, std::string("[TQPEnvUpdateTask.DoWork]") + e.what());
    Log(GetLastErrorInfo()->Msg, 0);
    return -1;
  }
}

void TQPEnvUpdateTask::DoFinalize() { qpupdate::UpgradeRegMgrObject().Clear(); }

void RegisterBuiltInUpdateTasks() {
  RegisterEnvUpdateTask(kQPEnvUpdateTaskId, EnvTaskClassOf<TQPEnvUpdateTask>("TQPEnvUpdateTask"));
}

void UnregisterBuiltInUpdateTasks() { UnregisterEnvUpdateTask(kQPEnvUpdateTaskId); }

}  // namespace voreltabgup

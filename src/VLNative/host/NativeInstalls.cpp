#include "VLNative/host/NativeInstalls.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VLNative/core/AnonymousFunction.h"
#include "VLNative/core/BackWorker.h"
#include "VLNative/core/NativeMethod.h"
#include "VLNative/core/WebNativeCall.h"
#include "VLNative/host/InstallRecord.h"
#include "VLNative/host/NativeProcesses.h"
#include "VLNative/json/GJsonIntf.h"
#include "VLNative/transfers/ShareMemFile.h"
#include "platform/Process.h"
#include "platform/TextConv.h"

namespace vlnative {
namespace {

using intf::IntfPtr;

constexpr auto kStep = std::chrono::milliseconds(500);
// A follower that finds the record empty waits this long for the starting
// job to write it.
constexpr auto kEmptyRecordWait = std::chrono::milliseconds(2000);
// A follower that saw the installer end waits this long for the starting
// job to mark the record complete with the exit code.
constexpr auto kCompleteMarkWait = std::chrono::milliseconds(2000);

const char16_t* const kNoHandle = u"安装包已经再安装，但无法获取到安装进程的句柄。";

struct TInstallParams {
  WebStr installFile, cmdline;
  TWebValue onDone;  // replaced and called on the main thread only
  bool started = false;
  std::optional<int> exitCode;
};

struct TSilentInstallParams {
  WebStr installFile, cmdline;
  // The last progress record, or the error text of a failure.
  WebStr text;
  TWebValue onProgress, onDone;  // replaced and called on the main thread only
  bool success = false;
  std::optional<int> exitCode;
};

struct TInstallEntry {
  WebStr installFile, cmdline;
  int kind = 0;  // 0 visible, 1 silent
};

// The running jobs, in start order (main thread only).
std::vector<TInstallEntry>& InstallList() {
  static auto* list = new std::vector<TInstallEntry>();
  return *list;
}

void RemoveFromList(const WebStr& file, const WebStr& cmdline, int kind) {
  auto& list = InstallList();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->kind == kind && it->installFile == file && it->cmdline == cmdline) {
      list.erase(it);
      return;
    }
  }
}

// The install lock: held by a job's work step for its installer's life.
std::timed_mutex& InstallLock() {
  static auto* lock = new std::timed_mutex();
  return *lock;
}

// Takes the install lock; false (the lock not taken) when the worker is
// asked to end meanwhile.
bool TakeInstallLock(TBackgroundWorker& worker) {
  while (!InstallLock().try_lock_for(std::chrono::milliseconds(100))) {
    if (worker.GetCancellationPending()) return false;
  }
  return true;
}

struct LockHolder {
  ~LockHolder() { InstallLock().unlock(); }
};

// Waits for the child in steps; between the steps `onStep` runs. The exit
// code, or nothing when the worker was asked to end first (the installer
// then runs on).
std::optional<int> WaitInSteps(TBackgroundWorker& worker, platform::ChildProcess& child,
                               const std::function<void()>& onStep) {
  for (;;) {
    if (const std::optional<int> code = child.Wait(kStep)) return code;
    if (worker.GetCancellationPending()) {
      worker.AcceptCancellation();
      // The installer is reaped by this library's code later on.
      KeepPluginLoaded();
      return std::nullopt;
    }
    if (onStep) onStep();
  }
}

WebStr EndRecord(bool success, const WebStr& message, const WebStr& file, const WebStr& cmdline,
                 const std::optional<int>& exitCode) {
  vljson::IJsonObjectPtr o = vljson::NewJsonObject();
  o->AddBoolean(u"success", success);
  o->AddString(u"message", message);
  o->AddString(u"installFile", file);
  o->AddString(u"cmdline", cmdline);
  if (exitCode) o->AddInteger(u"exitCode", *exitCode);
  return o->ToStrictJson();
}

WebStr ProgressRecord(const TSilentInstallParams& p, int64_t percent) {
  vljson::IJsonObjectPtr o = vljson::NewJsonObject();
  o->AddString(u"installFile", p.installFile);
  o->AddString(u"cmdline", p.cmdline);
  o->AddInteger(u"progress", percent);
  o->AddInteger(u"progressMax", 100);
  return o->ToStrictJson();
}

// ---- visible installs -------------------------------------------------------------

void InstallJob(TBackgroundWorker& worker, uint8_t kind, int32_t, int32_t, int32_t, int32_t result) {
  const auto params = std::static_pointer_cast<TInstallParams>(worker.GetUserIntf());
  if (!params) return;
  TInstallParams& p = *params;
  if (kind == 1) {
    if (worker.GetCancellationPending()) {
      worker.AcceptCancellation();
      return;
    }
    if (!TakeInstallLock(worker)) {
      worker.AcceptCancellation();
      return;
    }
    LockHolder hold;
    const std::string file = U8(p.installFile);
    platform::ChildProcess child = StartProgram(file, U8(p.cmdline), NeedAdminPrivileges(file));
    p.started = child.valid();
    if (p.started) p.exitCode = WaitInSteps(worker, child, nullptr);
  } else if (kind == 3) {
    RemoveFromList(p.installFile, p.cmdline, 0);
    if (result == 0) {
      const bool success = p.started && p.exitCode == 0;
      CallFunction(p.onDone, {TWebValue(EndRecord(success, success ? u"安装结束。" : u"安装失败。", p.installFile,
                                                  p.cmdline, p.exitCode))});
    }
    worker.SetUserIntf(nullptr);
  }
}

// ---- silent installs ----------------------------------------------------------------

std::string ReadShared(IShareMemoryFile& shm) {
  return ReadInstallRecord(shm.GetMemory(), static_cast<size_t>(shm.GetSize()));
}

// Reports the record's "Per" when it is 0 or more.
void ReportPercent(TBackgroundWorker& worker, TSilentInstallParams& p, const std::string& record) {
  const int64_t percent = InstallNumber(record, "Per").value_or(-1);
  if (percent < 0) return;
  p.text = ProgressRecord(p, percent);
  worker.ReportProgressWait(static_cast<int32_t>(percent));
}

// The end as the starting job recorded it: success only with a recorded
// exit code 0. An end without one (the starting process ended first, or the
// record had no room for it) is a failure: nobody knows how it ended.
void TakeRecordedEnd(TSilentInstallParams& p, const std::string& record) {
  p.exitCode.reset();
  if (const auto code = InstallNumber(record, "ExitCode")) p.exitCode = static_cast<int>(*code);
  p.success = p.exitCode && *p.exitCode == 0;
  if (!p.exitCode) {
    p.text = u"exit code unknown";
  } else if (!p.success) {
    p.text = W("exitCode=" + std::to_string(*p.exitCode));
  }
}

// Another job (of this or another process) runs the installer: follow its
// record until the installer has ended.
void FollowInstall(TBackgroundWorker& worker, TSilentInstallParams& p, IShareMemoryFile& shm) {
  std::string record = ReadShared(shm);
  // The memory may have just been made by a job that has not written yet.
  for (auto waited = std::chrono::milliseconds(0); record.empty() && waited < kEmptyRecordWait;
       waited += std::chrono::milliseconds(100)) {
    if (!worker.Pause(std::chrono::milliseconds(100))) return;
    record = ReadShared(shm);
  }
  if (InstallItem(record, "step") == "complete") {
    TakeRecordedEnd(p, record);
    return;
  }
  const int64_t pid = InstallNumber(record, "ProcessId").value_or(0);
  const std::optional<int64_t> start = InstallNumber(record, "ProcessStart");
  // The installer is that pid only while it has the recorded start time.
  const auto installerLives = [&] {
    return pid > 0 && start && platform::IsProcessRunning(static_cast<platform::ProcessId>(pid)) &&
           InstallProcessStart(pid) == start;
  };
  if (!installerLives()) {
    record = ReadShared(shm);
    if (InstallItem(record, "step") == "complete") {
      TakeRecordedEnd(p, record);
    } else {
      p.text = kNoHandle;
    }
    return;
  }
  for (;;) {
    if (!worker.Pause(kStep)) {
      worker.AcceptCancellation();
      return;
    }
    record = ReadShared(shm);
    if (InstallItem(record, "step") == "complete") break;
    if (!installerLives()) {
      // It has ended: give the starting job a moment to mark the record.
      for (auto waited = std::chrono::milliseconds(0); waited < kCompleteMarkWait;
           waited += std::chrono::milliseconds(100)) {
        if (InstallItem(record, "step") == "complete") break;
        if (!worker.Pause(std::chrono::milliseconds(100))) return;
        record = ReadShared(shm);
      }
      break;
    }
    ReportPercent(worker, p, record);
  }
  TakeRecordedEnd(p, record);
}

// This job starts the installer and keeps its record.
void RunInstall(TBackgroundWorker& worker, TSilentInstallParams& p, IShareMemoryFile& shm) {
  const std::string file = U8(p.installFile);
  std::error_code ec;
  platform::ChildProcess child =
      StartProgram(file, U8(p.cmdline) + " /VERYSILENT", NeedAdminPrivileges(file), &ec);
  if (!child.valid()) {
    p.text = W(ec ? ec.message() : std::string("the installer could not be started"));
    return;
  }
  uint8_t* memory = shm.GetMemory();
  const auto size = static_cast<size_t>(shm.GetSize());
  // The installer may have written its progress already: keep it, and add
  // the process by which followers know the installer.
  std::string record = ReadInstallRecord(memory, size);
  record = WithInstallItem(record, "ProcessId", std::to_string(child.pid()));
  if (const auto start = InstallProcessStart(child.pid())) {
    record = WithInstallItem(record, "ProcessStart", std::to_string(*start));
  }
  if (!InstallNumber(record, "Per")) record = WithInstallItem(record, "Per", "0");
  WriteInstallRecord(memory, size, record);
  p.exitCode = WaitInSteps(worker, child, [&] { ReportPercent(worker, p, ReadInstallRecord(memory, size)); });
  if (!p.exitCode) return;  // asked to end; the installer runs on
  // The end for followers: the exit code, then the mark; an item is added
  // only when the whole text still fits.
  const std::string now = ReadInstallRecord(memory, size);
  const std::string withCode = WithInstallItem(now, "ExitCode", std::to_string(*p.exitCode));
  if (!WriteInstallRecord(memory, size, WithInstallItem(withCode, "step", "complete"))) {
    WriteInstallRecord(memory, size, WithInstallItem(now, "step", "complete"));
  }
  p.success = *p.exitCode == 0;
  if (!p.success) p.text = W("exitCode=" + std::to_string(*p.exitCode));
}

void SilentInstallJob(TBackgroundWorker& worker, uint8_t kind, int32_t, int32_t, int32_t, int32_t result) {
  const auto params = std::static_pointer_cast<TSilentInstallParams>(worker.GetUserIntf());
  if (!params) return;
  TSilentInstallParams& p = *params;
  switch (kind) {
    case 1: {
      if (worker.GetCancellationPending() || !TakeInstallLock(worker)) {
        worker.AcceptCancellation();
        return;
      }
      LockHolder hold;
      IntfPtr<IShareMemoryFile> shm;
      try {
        shm = NewShareMemoryFile(W(InstallShareName(U8(p.installFile))), kInstallRecordBytes, kFileMapWrite);
      } catch (const std::exception& e) {
        p.text = W(e.what());
        throw;
      }
      if (shm->GetAlreadyExists()) {
        FollowInstall(worker, p, *shm);
      } else {
        RunInstall(worker, p, *shm);
      }
      break;
    }
    case 2:
      CallFunction(p.onProgress, {TWebValue(p.text)});
      break;
    case 3:
      RemoveFromList(p.installFile, p.cmdline, 1);
      if (result == 0) {
        CallFunction(p.onDone, {TWebValue(EndRecord(p.success, p.success ? WebStr(u"安装结束") : u"安装失败:" + p.text,
                                                    p.installFile, p.cmdline, p.exitCode))});
      }
      worker.SetUserIntf(nullptr);
      break;
    default:
      break;
  }
}

// ---- starting jobs ----------------------------------------------------------------

template <typename Params>
std::shared_ptr<Params> ParamsOf(const IBackgroundWorker& worker) {
  return worker ? std::static_pointer_cast<Params>(worker->GetUserIntf()) : nullptr;
}

std::string WorkerName(const char* prefix, const WebStr& file, const WebStr& cmdline) {
  return prefix + U8(file) + "_" + U8(cmdline);
}

// The running job of that name when there is one; a finished one leaves
// the list.
IBackgroundWorker RunningWorker(const std::string& name) {
  TBackgroundWorkerList& list = DefaultWorkerList();
  IBackgroundWorker worker = list.FindByName(name);
  if (worker && (worker->GetDone() || !worker->GetUserIntf())) {
    list.Remove(worker);
    return nullptr;
  }
  return worker;
}

void VerbInstall(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request, intf::IWebResponse* response) {
  AnswerBool(response, NativeMethods().Install(ReadText(request, u"installFile"), ReadText(request, u"cmdline"),
                                               ReadCallback(context, request, u"onDone", false, true)));
}

void VerbSilentInstall(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                       intf::IWebResponse* response) {
  AnswerBool(response, NativeMethods().SilentInstall(ReadText(request, u"installFile"), ReadText(request, u"cmdline"),
                                                     ReadCallback(context, request, u"onProgress", false, true),
                                                     ReadCallback(context, request, u"onDone", false, true)));
}

void VerbIsInstalling(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                      intf::IWebResponse* response) {
  AnswerBool(response, NativeMethods().IsInstalling(ReadText(request, u"cmdline"),
                                                    ReadCallback(context, request, u"onDone", false, true)));
}

void VerbGetAllInstallInfos(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  AnswerJson(response, NativeMethods().GetAllInstallInfos());
}

}  // namespace

void AddInstallVerbs(const std::function<void(const char*, TWebVerb)>& add) {
  add("Install", &VerbInstall);
  add("SilentInstall", &VerbSilentInstall);
  add("IsInstalling", &VerbIsInstalling);
  add("GetAllInstallInfos", &VerbGetAllInstallInfos);
}

// ---- the object's install operations ------------------------------------------------

bool TNativeMethod::Install(const WebStr& installFile, const WebStr& cmdline, const TWebValue& onDone) {
  const std::string name = WorkerName("install:", installFile, cmdline);
  if (IBackgroundWorker running = RunningWorker(name)) {
    const auto p = ParamsOf<TInstallParams>(running);
    if (!p || p->installFile != installFile || p->cmdline != cmdline) return false;
    p->onDone = onDone;
    return true;
  }
  auto p = std::make_shared<TInstallParams>();
  p->installFile = installFile;
  p->cmdline = cmdline;
  p->onDone = onDone;
  const IBackgroundWorker worker = DefaultWorkerList().Add(name);
  worker->SetUserIntf(p);
  InstallList().push_back({installFile, cmdline, 0});
  worker->ExecuteWith(&InstallJob);
  return true;
}

bool TNativeMethod::SilentInstall(const WebStr& installFile, const WebStr& cmdline, const TWebValue& onProgress,
                                  const TWebValue& onDone) {
  const std::string name = WorkerName("silentinstall:", installFile, cmdline);
  if (IBackgroundWorker running = RunningWorker(name)) {
    const auto p = ParamsOf<TSilentInstallParams>(running);
    if (!p || p->installFile != installFile || p->cmdline != cmdline) return false;
    p->onProgress = onProgress;
    p->onDone = onDone;
    return true;
  }
  auto p = std::make_shared<TSilentInstallParams>();
  p->installFile = installFile;
  p->cmdline = cmdline;
  p->onProgress = onProgress;
  p->onDone = onDone;
  const IBackgroundWorker worker = DefaultWorkerList().Add(name);
  worker->SetUserIntf(p);
  InstallList().push_back({installFile, cmdline, 1});
  worker->ExecuteWith(&SilentInstallJob);
  return true;
}

bool TNativeMethod::IsInstalling(const WebStr& key, const TWebValue& onDone) {
  const IBackgroundWorker running = RunningWorker("install:" + U8(key));
  const auto p = ParamsOf<TInstallParams>(running);
  if (!p) return false;
  p->onDone = onDone;
  return true;
}

WebStr TNativeMethod::GetAllInstallInfos() {
  vljson::IJsonArrayPtr list = vljson::NewJsonArray();
  for (const TInstallEntry& e : InstallList()) {
    vljson::IJsonObjectPtr o = vljson::NewJsonObject();
    o->AddBoolean(u"silent", e.kind == 1);
    o->AddString(u"installFile", e.installFile);
    o->AddString(u"cmdline", e.cmdline);
    list->AddObject(o);
  }
  return list->ToStrictJson();
}

}  // namespace vlnative

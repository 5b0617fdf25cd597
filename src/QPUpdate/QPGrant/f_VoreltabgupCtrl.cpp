/*
 * Finds or starts the update service program and talks to it through copy-data messages to its
 * window. WaitForVoreltabgupStarted settles which process is the service and keeps its id in
 * uiProcessId_; the register, begin-update and unregister commands then find that process's window
 * with GetUIWnd and send it a parameter text. startedByUs_ records whether this client started the
 * process, which decides whether UnregisterClient may end it. Aborted() cuts the waits short
 * through Pause and the abortable send.
 */
#include "QPUpdate/QPGrant/f_VoreltabgupCtrl.h"

#include <chrono>
#include <memory>
#include <thread>

#include "QPUpdate/QPGrant/f_SignalEventUtils.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "platform/FileOps.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace qpupdate {

namespace {

// Used in log lines only; the time-outs read the steady clock themselves.
int64_t TickCount() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string OwnPid() { return std::to_string(platform::CurrentProcessId()); }

// Keeps the main thread's queued work going during a wait; on other threads it does nothing.
void PumpCallerQueue() {
  if (platform::IsMainThread()) platform::ProcessMainThreadQueue();
}

}  // namespace

std::filesystem::path GetVoreltabgupPath() {
  return std::filesystem::path(getCurAppPath()) / platform::PlatformModuleName("Voreltabgup.exe");
}

TVoreltabgupClient::TVoreltabgupClient(std::filesystem::path program) : program_(std::move(program)) {}

// For process 4711 this is "PROCESSID=4711;".
std::string TVoreltabgupClient::RegisterText(ProcessId pid) { return "PROCESSID=" + std::to_string(pid) + ";"; }

std::string TVoreltabgupClient::UnregisterText(ProcessId pid) {
  return SetParamValue(RegisterText(pid), "AUTOEXIT", "1");
}

std::string TVoreltabgupClient::BeginUpdateText(ProcessId pid, std::string_view appCmdParams, int64_t clientMsgHandle,
                                                bool autoInstall, bool foreground) {
  std::string text;
  SetParamValueInPlace(text, "PROCESSID", std::to_string(pid));
  SetParamValueInPlace(text, "AppCMDParams", appCmdParams);
  SetParamValueInPlace(text, "ISFOREUPDATE", foreground ? kParamTrue : kParamFalse);
  SetParamValueInPlace(text, "ISAUTOINSTALL", autoInstall ? kParamTrue : kParamFalse);
  SetParamValueInPlace(text, "ClientMsgHandle", std::to_string(clientMsgHandle));
  return text;
}

// Returns 0 both for a service found running and for one newly started, but only the latter sets
// startedByUs_. A service this client started earlier and finds again keeps its mark. On failure
// uiProcessId_ stays 0, which makes RegisterClient and UnregisterClient refuse to send.
int TVoreltabgupClient::StartVoreltabgup() {
  uiProcessId_ = 0;
  std::error_code ec;
  if (!std::filesystem::exists(program_, ec)) return -1;
  ProcessId pid = 0;
  if (FindProcessByPath(program_, pid)) {
    uiProcessId_ = pid;
    WriteDebugLog(fmt::format("找到客户端软件 {} 的进程 __UIProcessID: ", program_.string()) + std::to_string(pid));
    return 0;
  }
  // A service program that lost its execute bit (a copy or an update cut
  // off before its mode was set) would never start again: the user's own
  // program file gets the owner's bit back.
  if (platform::fileop::LetOwnerRunProgramFile(program_))
    WriteDebugLog("已恢复 " + program_.string() + " 的执行权限.");
  if (!CreateProcess_KQMS(program_, "PROCESSID=" + OwnPid() + ";" + "DONTSTARTTASK" + "=1", pid)) {
    WriteDebugLog(fmt::format("CreateProcess_KQMS 创建进程 {} 失败.", program_.string()));
    return -1;
  }
  uiProcessId_ = pid;
  startedByUs_ = true;
  WriteDebugLog(fmt::format("CreateProcess_KQMS 创建进程 {} 的进程ID： {}", program_.string(), pid));
  return 0;
}

// Returns nothing: a failed start or a time-out is only logged, and later commands then fail for
// want of a process or a window. A service that is already running is adopted without being
// registered with.
void TVoreltabgupClient::WaitForVoreltabgupStarted() {
  TSignalEventMgr& signals = GetSignalEventMgr();
  ProcessId running = 0;
  if (FindProcessByPath(program_, running)) {
    WriteDebugLog(fmt::format("检查到进程{}的PID: {}", program_.string(), running));
    // Kept, so the commands that follow reach the running service; it may
    // still be starting up, so its window is waited for.
    uiProcessId_ = running;
    WaitForServiceWindow(kStartedWaitMs);
  } else {
    // Created and reset before the start: resetting it afterwards could wipe out the signal of a
    // service that came up quickly.
    signals.CreateSignal(kVoreltabgupStartedSignal);
    if (StartVoreltabgup() != 0) {
      WriteDebugLog("创建Voreltabgup进程失败.");
    } else {
      WriteDebugLog("Before WaitForVoreltabgupStarted" + std::to_string(TickCount()));
      // The event, or a window of the folder's service: another client may
      // have reset the event, or started the service that won, meanwhile.
      const auto start = std::chrono::steady_clock::now();
      bool started = false;
      while (!started && !Aborted() &&
             std::chrono::steady_clock::now() - start <= std::chrono::milliseconds(kStartedWaitMs)) {
        // Each pass waits a short while for the event and then looks for the window, so a missed
        // event delays the result by one poll and not by the whole time-out.
        started = signals.WaitSignal(kVoreltabgupStartedSignal, false, kWindowPollMs, [this] { return Aborted(); }) ||
                  RunningServiceWindow() != 0;
      }
      if (!started) WriteDebugLog("等待Voreltabgup.exe启动超时.");
      WriteDebugLog("After WaitForVoreltabgupStarted:" + std::to_string(TickCount()));
      // Of two services started at once one gives way: the one that runs
      // now is the folder's service, whichever client started it.
      AdoptRunningService();
      // Also tried after a time-out, since GetUIWnd makes further attempts to find the window.
      RegisterClient();
    }
  }
  signals.CloseSignal(kVoreltabgupStartedSignal);
}

// Clearing startedByUs_ keeps UnregisterClient from ending a service that another process started.
// If no service runs, or it is still the same one, nothing changes.
void TVoreltabgupClient::AdoptRunningService() {
  ProcessId running = 0;
  if (!FindProcessByPath(program_, running) || running == uiProcessId_) return;
  WriteDebugLog(fmt::format("Voreltabgup 进程已变为 {} (原 {}).", running, uiProcessId_.load()));
  uiProcessId_ = running;
  startedByUs_ = false;
}

// Looks the process up by path on each call instead of using uiProcessId_, so it also sees a
// service that has replaced the known one.
platform::WindowHandle TVoreltabgupClient::RunningServiceWindow() {
  ProcessId running = 0;
  if (!FindProcessByPath(program_, running)) return 0;
  return FindProcessWindowByClass(running, kVoreltaWindowClass);
}

// An abort returns at once without adopting anything; after a time-out the running service is
// adopted even if it has no window yet.
void TVoreltabgupClient::WaitForServiceWindow(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (RunningServiceWindow() == 0 && std::chrono::steady_clock::now() < end) {
    if (!Pause(kWindowPollMs)) return;
    PumpCallerQueue();
  }
  AdoptRunningService();
}

// Sleeps in 10 ms steps so that an abort is noticed quickly. False means aborted, including an
// abort during the last step.
bool TVoreltabgupClient::Pause(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (Aborted()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !Aborted();
}

// One lookup, then up to kUIWndRetries more with a pause before each. Gives 0 if no window turns
// up or the wait is aborted, which SendCopyDataMessage answers with -1.
platform::WindowHandle TVoreltabgupClient::GetUIWnd() {
  ProcessId pid = uiProcessId_.load();
  WriteDebugLog("__UIProcessID: " + std::to_string(pid));
  platform::WindowHandle window = pid ? FindProcessWindowByClass(pid, kVoreltaWindowClass) : 0;
  for (int attempt = 1; window == 0 && attempt <= kUIWndRetries; ++attempt) {
    // A service that is gone (one that gave way to another, or ended) is
    // looked up again by its program path.
    if (pid != 0 && !platform::IsProcessRunning(pid)) {
      // If no other service runs, the old id stays, this lookup finds nothing and the retries go
      // on.
      AdoptRunningService();
      pid = uiProcessId_.load();
      window = FindProcessWindowByClass(pid, kVoreltaWindowClass);
      if (window != 0) break;
    }
    WriteDebugLog(fmt::format("GetUIWnd失败，第{}次重试.", attempt));
    if (!Pause(retryPauseMs)) break;
    window = pid ? FindProcessWindowByClass(pid, kVoreltaWindowClass) : 0;
  }
  WriteDebugLog("GetUIWnd: " + std::to_string(window) + ", TickCount: " + std::to_string(TickCount()));
  return window;
}

// Returns the service's own answer, or -1 if none came. An answer of -1 looks the same in the
// result; only the `error` text tells the two apart.
int TVoreltabgupClient::SendCopyDataMessage(platform::WindowHandle window, uint32_t command, std::string_view text,
                                            int timeoutMs, bool abortable, std::string* error) {
  if (window == 0) {
    if (error != nullptr) *error = "找不到Voreltabgup的窗口";
    return -1;
  }
  std::string block(text);
  // The zero byte ends the text inside the block, so "abc" goes out as 4 bytes and the empty text
  // of HideUI as 1.
  block.push_back('\0');
  const auto result = abortable ? platform::SendCopyDataAbortable(window, command, block,
                                                                  std::chrono::milliseconds(timeoutMs),
                                                                  [this] { return Aborted(); })
                                : platform::SendCopyData(window, command, block, std::chrono::milliseconds(timeoutMs));
  if (error != nullptr) {
    switch (result.status) {
      case platform::SendStatus::Ok: *error = "应答" + std::to_string(result.result); break;
      case platform::SendStatus::TimedOut: *error = fmt::format("{}ms内没有应答", timeoutMs); break;
      case platform::SendStatus::NoWindow: *error = "Voreltabgup的窗口已不存在"; break;
      case platform::SendStatus::Aborted: *error = "发送已中止"; break;
      case platform::SendStatus::Failed: *error = "发送失败"; break;
    }
  }
  return result.ok() ? static_cast<int>(result.result) : -1;
}

// 0 is the service's consent; any other value is logged as an error and returned.
int TVoreltabgupClient::RegisterClient() {
  if (uiProcessId_ == 0) {
    WriteDebugLog("__UIProcessID = 0");
    return -1;
  }
  const int result =
      SendCopyDataMessage(GetUIWnd(), WM_REGISTERCLIENT, RegisterText(platform::CurrentProcessId()), 5000);
  WriteDebugLog(result != 0 ? "发送进程注册消息出错. " : "发送进程注册消息成功");
  return result;
}

int TVoreltabgupClient::HideUI() { return SendCopyDataMessage(GetUIWnd(), WM_HIDEUI, "", 5000); }

int TVoreltabgupClient::SendBeginUpdateMsg(uint32_t command, std::string_view appCmdParams, int64_t clientMsgHandle,
                                           bool autoInstall, bool foreground) {
  const std::string text =
      BeginUpdateText(platform::CurrentProcessId(), appCmdParams, clientMsgHandle, autoInstall, foreground);
  WriteDebugLog("SendBeginUpdateMsg Params: " + text);
  std::string error;
  // The send waits up to 3600000 ms, one hour, for the answer, so it has to be abortable;
  // otherwise Abort could not end a running upgrade call.
  const int result = SendCopyDataMessage(GetUIWnd(), command, text, 3600000, true, &error);
  if (result != 0)
    WriteDebugLog(fmt::format("发送进程间消息出错. 错误信息：{}. 消息ID：{}, 消息内容：{}。", error, command, text));
  return result;
}

int TVoreltabgupClient::UnregisterClient() {
  if (uiProcessId_ == 0) {
    WriteDebugLog("__UIProcessID = 0");
    return -1;
  }
  if (!startedByUs_) {
    // AUTOEXIT ends the service; one another process started stays.
    WriteDebugLog("Voreltabgup 不是本进程启动的, 不发送注销消息.");
    return -1;
  }
  // Not abortable, because this message must still go out after an abort. GetUIWnd then gives up
  // at its first pause, so the window has to be found without waiting.
  const int result = SendCopyDataMessage(GetUIWnd(), WM_UNREGISTERCLIENT,
                                         UnregisterText(platform::CurrentProcessId()), 5000, false);
  WriteDebugLog(result != 0 ? "发送进程注销消息出错. " : "发送进程注销消息成功");
  // The service was told to end: once only, however often the host finalises
  // and unloads. A later road starts and registers a new one.
  uiProcessId_ = 0;
  startedByUs_ = false;
  return result;
}

namespace {
std::mutex gClientLock;
std::unique_ptr<TVoreltabgupClient> gClient;
}  // namespace

// Created at first use. The lock covers the creation only, not the use of the client, and the
// reference is valid until FreeVoreltabgupClient.
TVoreltabgupClient& GetVoreltabgupClient() {
  std::lock_guard lock(gClientLock);
  if (!gClient) gClient = std::make_unique<TVoreltabgupClient>();
  return *gClient;
}

void FreeVoreltabgupClient() {
  std::unique_ptr<TVoreltabgupClient> client;
  {
    std::lock_guard lock(gClientLock);
    // Taken out under the lock but unregistered outside it, so the slow send does not block
    // GetVoreltabgupClient, which would create a new client meanwhile. Without a client nothing is
    // sent, and a second call does nothing.
    client = std::move(gClient);
  }
  if (client) client->UnregisterClient();
}

}  // namespace qpupdate

/*
 * Turns the copy-data commands of client programs into calls on the service's parts. A command's
 * text is cut at its first NUL and dispatched by number; its parameters then update the process
 * list, the reply window and the upgrade window before the task runs. Login and online update
 * count each run in handedIn_: a foreground run executes inside the command, a background run goes
 * through a posted message and a delay, and both end in RunDone. Unregistering with automatic exit
 * ends the service through TServiceExit, at once or when that count is back at zero. While the
 * save-work prompt is open, promptOpen_ keeps out a second prompt and new runs.
 */
#include "QPUpdate/Voreltabgup/f_QPMessageMgr.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>

#include "QPUpdate/Voreltabgup/f_VLUtils.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace voreltabgup {

namespace fs = std::filesystem;
using qpupdate::GetParamValue;
using qpupdate::WriteUpgradeLog;

namespace {

// Milliseconds of the steady clock: values in the log can be subtracted from each other, but they
// do not tell the time of day.
uint64_t TickCount() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A decimal integer (optional sign) and nothing else; `def` otherwise.
int64_t StrToInt64Def(std::string_view text, int64_t def) {
  // from_chars accepts a minus sign but no plus, so a leading plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing `end` refuses a partial read: "12a" stops at the "a" and gives `def`, as do an empty
  // text and a number that does not fit 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return def;
  return value;
}

// Gives 0 for text that is no number and for values outside 1 to INT32_MAX, so the cast never
// alters an id and callers can treat 0 as "no process".
ProcessId ParamProcessId(const std::string& text) {
  const int64_t value = StrToInt64Def(platform::Trim(GetParamValue(text, "PROCESSID")), 0);
  return value > 0 && value <= INT32_MAX ? static_cast<ProcessId>(value) : 0;
}

// Gives 0, which SendReply takes as "no reply window", for text that is no number or a value that
// does not fit 32 unsigned bits.
platform::WindowHandle ParamHandle(const std::string& text) {
  const int64_t value = StrToInt64Def(GetParamValue(text, "ClientMsgHandle"), 0);
  return value > 0 && value <= UINT32_MAX ? static_cast<platform::WindowHandle>(value) : 0;
}

}  // namespace

// When the result is false, `value` is left untouched, so the fallback is up to the caller.
bool TryStrToBool(std::string_view text, bool& value) {
  if (platform::SameText(text, "true")) {
    value = true;
    return true;
  }
  if (platform::SameText(text, "false")) {
    value = false;
    return true;
  }
  // INT64_MIN marks "not a number", so a text holding exactly that number is refused too. "2" and
  // "-1" both read as true.
  constexpr int64_t kNotNumber = INT64_MIN;
  const int64_t number = StrToInt64Def(text, kNotNumber);
  if (number == kNotNumber) return false;
  value = number != 0;
  return true;
}

// Needs parts.loop to be set, since its poster is used right here. The defaults are filled in
// before the window exists, so a command finds them in place.
TQPMessageMgr::TQPMessageMgr(TMessageMgrParts parts) : parts_(std::move(parts)) {
  if (parts_.programFolder.empty()) parts_.programFolder = GetProgramFolder();
  if (!parts_.entryPrograms)
    parts_.entryPrograms = [](const std::string& folder) {
      // Looked up at each call instead of once, so the list follows the registry; a folder without
      // a registered client gives an empty list.
      const qpupdate::TQPEnvClientInfo* client = qpupdate::GetUpgradeRegMgr().FindByPath(folder);
      return client ? client->exeLst : std::vector<std::string>();
    };
  WriteUpgradeLog(fmt::format("TQPMessageMgr.Create: {}", TickCount()));
  window_ = platform::MessageWindow::Create(
      kWindowClass, "", [this](const platform::WindowMessage& message) { return WndProc(message); },
      parts_.loop->Poster());
  WriteUpgradeLog(fmt::format("PID: {}, FMsgHandle: {}", platform::CurrentProcessId(), window_->handle()));
  WriteUpgradeLog("【TQPMessageMgr.Create】【ShowUI】");
}

TQPMessageMgr::~TQPMessageMgr() = default;

platform::WindowHandle TQPMessageMgr::FMsgHandle() const { return window_ ? window_->handle() : 0; }

// A command is accepted only as a sent WM_COPYDATA, the window's own messages only when posted. An
// exception from either ends here: it goes to onError and the message is answered with 0.
int64_t TQPMessageMgr::WndProc(const platform::WindowMessage& message) {
  try {
    if (message.message == platform::WM_COPYDATA && !message.posted) {
      // The text ends at its first NUL, and never beyond the bytes received.
      const std::string& data = message.data;
      // Without a NUL, find gives npos and substr takes all the bytes received.
      const std::string text = data.substr(0, data.find('\0'));
      return HandleCommand(message.dwData, text);
    }
    if (message.posted) {
      switch (message.message) {
        case WM_RUNTASK:
          // The delayed call runs from the loop, outside this try block, so an exception of the
          // task goes to the loop and not to the handler below.
          parts_.loop->RunAfter(kRunTaskDelay, [this] { RunHandedIn(); });
          return 0;
        case WM_ENDSERVICE:
          parts_.serviceExit->RequestEnd();
          return 0;
        case WM_RECREATEWINDOW:
          // This number, 1124, is also the command WM_SHOWUI. They do not clash: the command
          // number travels in dwData of a sent message, this one is the posted message itself.
          if (message.wParam == 0) parts_.upgradeWindow->Recreate();
          return 0;
        default:
          break;
      }
    }
  } catch (const std::exception& e) {
    if (parts_.onError) parts_.onError(e);
  }
  return 0;
}

// The result is the answer the sender receives; it is 0 except for WM_TESTUPDATING during a run.
// An unusable PROCESSID reaches the handlers as 0.
int64_t TQPMessageMgr::HandleCommand(uint64_t number, const std::string& text) {
  WriteUpgradeLog("cmdParams: " + text);
  const ProcessId processId = ParamProcessId(text);
  switch (number) {
    case WM_HIDEUI:
      WriteUpgradeLog("【WM_HIDEUI】");
      showUI_ = false;
      // Either flag keeps SetHintDownloaded from prompting. Registering a client clears this one,
      // while showUI_ becomes true again only through SetShowUI.
      promptDeclined_ = true;
      return 0;
    case WM_SHOWUI:
      WriteUpgradeLog("【WM_SHOWUI】");
      return 0;
    case WM_LOGIN:
      return Login(text, processId);
    case WM_UPDATEONLINE:
      return UpdateOnline(text, processId);
    case WM_INSTALLERRORNOTIFY:
      WriteUpgradeLog("【WM_INSTALLERRORNOTIFY】：[TQPMessageMgr.WndProc]升级包安装失败.");
      return 0;
    case WM_RETURNUPDATEFOREGROUND: {
      const std::string params = GetParamValue(text, "AppCMDParams");
      WriteUpgradeLog(fmt::format("【WM_RETURNUPDATEFOREGROUND】：命令行参数:{}", params));
      // With no run under way the command changes nothing; even the new command line is not
      // stored.
      if (parts_.task->IsExecuting()) {
        WriteUpgradeLog("立即转到前台升级");
        parts_.processes->SetCmdParams(processId, params);
        ShowUpgradeWindow(true, true);
      }
      return 0;
    }
    case WM_TESTUPDATING:
      WriteUpgradeLog("【WM_TESTUPDATING】");
      return parts_.task->IsExecuting() ? 1 : 0;
    case WM_MODIFYCMDLINES: {
      const std::string params = GetParamValue(text, "AppCMDParams");
      const std::string handle = GetParamValue(text, "ClientMsgHandle");
      WriteUpgradeLog(fmt::format("【WM_MODIFYCMDLINES】： 命令行参数:{}. 进程ID:{}. ClientMsgHandle:{}.", params,
                                  processId, handle));
      parts_.processes->SetCmdParams(processId, params);
      // An unreadable handle sets 0, so later replies are dropped instead of reaching the window
      // named before.
      clientMsgHandle_ = ParamHandle(text);
      return 0;
    }
    case WM_REGISTERCLIENT:
      WriteUpgradeLog(fmt::format("【WM_REGISTERCLIENT】：进程ID:{}", processId));
      parts_.processes->RegisterProcess(processId);
      parts_.upgradeWindow->ResetProgress();
      // A newly registered client may be prompted again, even if an earlier prompt was declined.
      promptDeclined_ = false;
      return 0;
    case WM_UNREGISTERCLIENT:
      return Unregister(text, processId);
    default:
      return 0;
  }
}

// Differs from UpdateOnline in three ways: it takes over the reply window, fixes automatic install
// to true and rejects an unreadable ISFOREUPDATE.
int64_t TQPMessageMgr::Login(const std::string& text, ProcessId processId) {
  const std::string params = GetParamValue(text, "AppCMDParams");
  const std::string fore = GetParamValue(text, "ISFOREUPDATE");
  WriteUpgradeLog(fmt::format("【WM_LOGIN】：命令行参数：{}. IsForegroundUpdate:{}. ClientMsgHandle:{}. 进入时间:{}", params,
                              fore, GetParamValue(text, "ClientMsgHandle"), TickCount()));
  // Reached when a command comes in while ShowMessage still waits for the user: it is answered
  // with 0 and no run is counted.
  if (promptOpen_) return 0;
  parts_.upgradeWindow->ResetProgress();
  clientMsgHandle_ = ParamHandle(text);
  bool foreground = false;
  // Thrown before RunOrQueue, so handedIn_ stays correct; the progress and the reply window have
  // already changed by then. WndProc reports the error.
  if (!TryStrToBool(fore, foreground)) throw std::invalid_argument("'" + fore + "' is not a valid boolean value");
  parts_.processes->SetCmdParams(processId, params);
  ShowUpgradeWindow(foreground, true);
  RunOrQueue(foreground);
  return 0;
}

// Unreadable flags fall back to a background run with automatic install. The reply window is not
// touched, so replies keep going to the one set last.
int64_t TQPMessageMgr::UpdateOnline(const std::string& text, ProcessId processId) {
  const std::string params = GetParamValue(text, "AppCMDParams");
  const std::string fore = GetParamValue(text, "ISFOREUPDATE");
  const std::string autoInstallText = GetParamValue(text, "ISAUTOINSTALL");
  WriteUpgradeLog(fmt::format("【WM_UPDATEONLINE】：命令行参数:{}. IsForegroundUpdate:{}. IsAutoInstall:{}. 进入时间:{}",
                              params, fore, autoInstallText, TickCount()));
  if (promptOpen_) return 0;
  parts_.upgradeWindow->ResetProgress();
  bool foreground = false;
  if (!TryStrToBool(fore, foreground)) foreground = false;
  bool autoInstall = true;
  if (!TryStrToBool(autoInstallText, autoInstall)) autoInstall = true;
  parts_.processes->SetCmdParams(processId, params);
  ShowUpgradeWindow(foreground, autoInstall);
  RunOrQueue(foreground);
  return 0;
}

// The run is counted before it starts, so an Unregister handled in the meantime sees it and puts
// off the exit. Each increment needs exactly one RunDone.
void TQPMessageMgr::RunOrQueue(bool foreground) {
  ++handedIn_;
  if (foreground) {
    RunHandedIn();
    return;
  }
  // If posting fails, no RunHandedIn will follow, so the run is counted off here; otherwise a
  // waiting automatic exit would never come.
  if (!platform::PostMessage(FMsgHandle(), WM_RUNTASK, 0, 0)) RunDone();
}

// Counts the run as done on both ways out, because a failed run must release a waiting exit too;
// the exception is then passed on.
void TQPMessageMgr::RunHandedIn() {
  try {
    parts_.task->ExecuteTask();
  } catch (...) {
    RunDone();
    throw;
  }
  RunDone();
}

// With two runs handed in and an exit waiting, the first end takes handedIn_ from 2 to 1 and
// nothing more happens; the second makes it 0 and requests the end. Clearing the flag first keeps
// the request from being repeated.
void TQPMessageMgr::RunDone() {
  if (handedIn_ > 0) --handedIn_;
  if (handedIn_ == 0 && endWhenRunsDone_) {
    endWhenRunsDone_ = false;
    WriteUpgradeLog("已交付的升级任务均已结束, 退出Voreltabgup.");
    parts_.serviceExit->RequestEnd();
  }
}

// The progress is reset and an open prompt closed even for process id 0, which then leaves the
// exit settings as they were.
int64_t TQPMessageMgr::Unregister(const std::string& text, ProcessId processId) {
  WriteUpgradeLog(fmt::format("【WM_UNREGISTERCLIENT】：移除进程ID: {}", processId));
  parts_.upgradeWindow->ResetProgress();
  CloseSaveWorkPrompt();
  if (processId == 0) return 0;
  WriteUpgradeLog(fmt::format("已注册进程数{}", parts_.processes->Count()));
  parts_.processes->UnregisterProcess(processId);
  autoExit_ = GetParamValue(text, "AUTOEXIT") == "1";
  // The callback reads autoExit_ when the task ends, not now, so a later unregistration can still
  // change it.
  parts_.task->SetOnExecuted([this] { OnTaskExecuted(); });
  if (autoExit_) {
    if (handedIn_ > 0) {
      // Runs that clients handed in (queued or under way) are not cut off:
      // the service ends after the last of them.
      WriteUpgradeLog(fmt::format("还有{}个已交付的升级任务, 结束后退出.", handedIn_));
      endWhenRunsDone_ = true;
    } else {
      // Posted instead of called directly, so this command returns its answer before the end is
      // requested.
      platform::PostMessage(FMsgHandle(), WM_ENDSERVICE, 0, 0);
    }
  }
  return 0;
}

void TQPMessageMgr::SetShowUI(bool value) {
  showUI_ = value;
  WriteUpgradeLog(value ? "【TQPMessageMgr.SetShowUI】【ShowUI】" : "【TQPMessageMgr.SetShowUI】【HideUI】");
}

// The hint is stored even when no prompt may appear, so a direct call of PromptSaveWork can still
// use it. Passing false makes PromptSaveWork return at once.
void TQPMessageMgr::SetHintDownloaded(bool value) {
  hintDownloaded_ = value;
  if (!promptDeclined_ && showUI_) PromptSaveWork();
}

// Waits for the user's answer and, on OK, runs the install within the same call. A refusal keeps
// the hint but stops SetHintDownloaded from asking again until a client registers.
void TQPMessageMgr::PromptSaveWork() {
  if (!hintDownloaded_ || parts_.upgradeWindow->IsVisible() || promptOpen_) return;
  const std::string text = fmt::format(
      "检测到您的{}软件有更新，为了确保业务数据的正确性，请保存业务数据后，点击“确定”升级软件。", productName_);
  // Must be set before the dialog opens and cleared on both ways out: left set, it would make
  // Login and UpdateOnline ignore their commands from then on.
  promptOpen_ = true;
  DialogResult result = DialogResult::Cancel;
  try {
    result = parts_.dialogs->ShowMessage(MessageKind::Information, text);
  } catch (...) {
    promptOpen_ = false;
    throw;
  }
  promptOpen_ = false;
  if (result == DialogResult::Ok) {
    if (parts_.onForeInstall) parts_.onForeInstall();
    // Cleared before the install, so a PromptSaveWork call during the run finds nothing to ask.
    hintDownloaded_ = false;
    InstallNow();
  } else {
    promptDeclined_ = true;
  }
}

// Only asks the dialog to close; promptOpen_ is cleared by PromptSaveWork once ShowMessage
// returns.
void TQPMessageMgr::CloseSaveWorkPrompt() {
  if (promptOpen_) parts_.dialogs->CloseOpenMessage();
}

// A failed write is logged and goes no further, so the flag file cannot break the caller's work.
// If the status cannot be written, the time is not attempted.
void TQPMessageMgr::WriteDownloadFlag(int status) {
  try {
    const fs::path file = platform::ProgramDir() / "flag.ini";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    if (!platform::ini::WriteString(file, "downloadinfo", "status", std::to_string(status)) ||
        !platform::ini::WriteString(file, "downloadinfo", "lastUpdateTime",
                                    platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now())))
      throw std::runtime_error("cannot write " + file.string());
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("写入下载完成标志文件异常. ") + e.what());
  }
}

// Can hold up the caller until the reply timeout. The NUL is part of the bytes sent, so an empty
// text still carries one byte. After a failure the handle is kept and the next reply tries it
// again.
void TQPMessageMgr::SendReply(uint64_t number, const std::string& text) {
  if (clientMsgHandle_ == 0) return;
  std::string data = text;
  data.push_back('\0');
  const platform::SendResult result = platform::SendCopyData(clientMsgHandle_, number, data, kReplyTimeout);
  if (!result.ok()) WriteUpgradeLog(fmt::format("向句柄[{}]发送消息{}失败.", clientMsgHandle_, number));
}

// A known reply window takes precedence: the details go there and no dialog appears, even if
// sending fails. Otherwise the user sees a general warning, provided the user interface is not
// hidden.
void TQPMessageMgr::NotifyDownloadFailed(const std::string& details) {
  WriteUpgradeLog(fmt::format("准备向句柄[{}]发送下载失败消息.", clientMsgHandle_));
  if (clientMsgHandle_ != 0)
    SendReply(REPLY_DOWNLOADFAILED, details);
  else if (showUI_)
    parts_.dialogs->ShowMessage(MessageKind::Warning, "您有重要升级包下载失败，请检查网络连接, 或与开发商联系。");
  parts_.upgradeWindow->FinishUpdate(false);
}

void TQPMessageMgr::NotifyInstall(bool productDone) {
  SendReply(productDone ? REPLY_INSTALLDONE : REPLY_INSTALLSTART, "");
}

void TQPMessageMgr::ShowUpgradeWindow(bool foreground, bool autoInstall) {
  parts_.upgradeWindow->SetForeground(foreground);
  parts_.upgradeWindow->SetAutoInstall(autoInstall);
}

// If the task calls this before ExecuteTask returns, a handed-in run is still counted, so the end
// is left to RunDone. A run that was not handed in, such as InstallNow's, can end the service
// here.
void TQPMessageMgr::OnTaskExecuted() {
  if (!autoExit_) return;
  if (handedIn_ == 0)
    parts_.serviceExit->RequestEnd();
  else
    endWhenRunsDone_ = true;  // after the handed-in runs
}

// With resolveAsStop false, the folder is put before every name unchecked. With true, a name that
// exists as it stands is kept, then folder plus name is tried, and the bare name remains as the
// last choice. The order is kept because callers treat the first entry differently; after an error
// the names gathered so far are returned.
std::vector<std::string> TQPMessageMgr::EntryPrograms(bool resolveAsStop) const {
  std::vector<std::string> programs;
  try {
    const std::string& folder = parts_.programFolder;
    for (const std::string& name : parts_.entryPrograms(folder)) {
      std::error_code ec;
      if (resolveAsStop && fs::exists(name, ec))
        programs.push_back(name);
      else if (!resolveAsStop || fs::exists(folder + name, ec))
        programs.push_back(folder + name);
      else
        programs.push_back(name);
    }
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TQPMessageMgr] ") + e.what());
  }
  return programs;
}

// The first entry program is registered before KillAll, so that the process list holds it by then;
// the others go to KillSameExe directly. The run bypasses RunHandedIn and is not counted in
// handedIn_.
void TQPMessageMgr::InstallNow() {
  const std::vector<std::string> programs = EntryPrograms(false);
  for (size_t i = 0; i < programs.size(); ++i) {
    ProcessId running = 0;
    if (!qpupdate::FindProcessByPath(programs[i], running)) continue;
    if (i == 0)
      parts_.processes->RegisterProcess(running);
    else
      parts_.processes->KillSameExe(running);
  }
  parts_.processes->KillAll();
  ShowUpgradeWindow(true, true);
  parts_.task->ExecuteTask();
}

// Stops programs in the same order as InstallNow, but resolves the names by what exists on disk
// and starts no run.
void TQPMessageMgr::StopClientPrograms() {
  WriteUpgradeLog("开始杀掉所有指定的EXE.");
  const std::vector<std::string> programs = EntryPrograms(true);
  for (size_t i = 0; i < programs.size(); ++i) {
    ProcessId running = 0;
    const bool found = qpupdate::FindProcessByPath(programs[i], running);
    if (i == 0) {
      if (found) parts_.processes->RegisterProcess(running);
    } else if (found) {
      WriteUpgradeLog(fmt::format("正在杀进程{}. 进程ID: {}.", programs[i], running));
      parts_.processes->KillSameExe(running);
    } else {
      WriteUpgradeLog(programs[i] + "进程不存在.");
    }
  }
  WriteUpgradeLog("开始杀主进程EXE列表.");
  parts_.processes->KillAll();
  WriteUpgradeLog("杀进程列表结束.");
}

}  // namespace voreltabgup

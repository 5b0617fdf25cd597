// The command window of the service: a hidden message window of class
// TVoreltaWindow through which client programs drive the service with
// WM_COPYDATA commands (parameter-list texts), and the replies the service
// sends to the window a client names.
//
// Commands (copy-data number): 1123 hide the user interface, 1124 show it
// (logged only), 1126 login, 1127 update online, 1131 install error notice,
// 1132 return to a foreground update, 1134 is an update executing (answer 1
// or 0), 1136 change command lines and reply window, 1229 register a client,
// 1230 unregister a client. Replies: 3024 download failed (details), 3025
// install started, 3026 product install over, each sent for at most 5000 ms
// and dropped when the window is gone or silent; never while no reply window
// is known.
//
// Only processes of this user reach the window. A command text is read
// within the bytes received and ends at its first NUL.
//
// Main thread only: the window is served by the program's loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "QPUpdate/Voreltabgup/ServiceInterfaces.h"
#include "QPUpdate/Voreltabgup/f_ProcessMgr.h"
#include "QPUpdate/Voreltabgup/f_ServiceExit.h"
#include "platform/MessageWindow.h"

namespace voreltabgup {

inline constexpr const char* kWindowClass = "TVoreltaWindow";

enum Command : uint64_t {
  WM_HIDEUI = 1123,
  WM_SHOWUI = 1124,
  WM_LOGIN = 1126,
  WM_UPDATEONLINE = 1127,
  WM_INSTALLERRORNOTIFY = 1131,
  WM_RETURNUPDATEFOREGROUND = 1132,
  WM_TESTUPDATING = 1134,
  WM_MODIFYCMDLINES = 1136,
  WM_REGISTERCLIENT = 1229,
  WM_UNREGISTERCLIENT = 1230,
};

enum Reply : uint64_t {
  REPLY_DOWNLOADFAILED = 3024,
  REPLY_INSTALLSTART = 3025,
  REPLY_INSTALLDONE = 3026,
};

// Messages the window posts to itself.
inline constexpr uint32_t WM_RUNTASK = 1135;
inline constexpr uint32_t WM_ENDSERVICE = 1137;
inline constexpr uint32_t WM_RECREATEWINDOW = 1124;

inline constexpr auto kReplyTimeout = std::chrono::milliseconds(5000);
inline constexpr auto kRunTaskDelay = std::chrono::milliseconds(1000);

// Reads a Boolean text: "0" false, another integer true, "true"/"false" in
// any letter case; false when the text is none of these.
bool TryStrToBool(std::string_view text, bool& value);

struct TMessageMgrParts {
  IServiceLoop* loop = nullptr;
  ITimedTask* task = nullptr;
  IUpgradeWindow* upgradeWindow = nullptr;
  IDialogService* dialogs = nullptr;
  TProcessMgr* processes = nullptr;
  TServiceExit* serviceExit = nullptr;
  // Records that the install runs in the foreground (upgrade statistics).
  std::function<void()> onForeInstall;
  // Errors that escape a command go here (the application's error handler).
  std::function<void(const std::exception&)> onError;
  // The service's program folder (with "/"; default: the running program's)
  // and the entry programs of the client registered for it (default: from
  // the client registry QPUpdate.ini of the folder).
  std::string programFolder;
  std::function<std::vector<std::string>(const std::string& folder)> entryPrograms;
};

class TQPMessageMgr {
 public:
  // Creates the hidden window, served through the loop's poster.
  explicit TQPMessageMgr(TMessageMgrParts parts);
  ~TQPMessageMgr();
  TQPMessageMgr(const TQPMessageMgr&) = delete;
  TQPMessageMgr& operator=(const TQPMessageMgr&) = delete;

  platform::WindowHandle FMsgHandle() const;

  // The window's handler.
  int64_t WndProc(const platform::WindowMessage& message);

  bool HintDownloaded() const { return hintDownloaded_; }
  bool PromptDeclined() const { return promptDeclined_; }
  bool AutoExit() const { return autoExit_; }
  bool ShowUI() const { return showUI_; }
  platform::WindowHandle ClientMsgHandle() const { return clientMsgHandle_; }

  void SetShowUI(bool value);
  void SetProductName(const std::string& text) { productName_ = text; }
  void SetClientMsgHandle(platform::WindowHandle handle) { clientMsgHandle_ = handle; }
  void SetHintDownloaded(bool value);
  void PromptSaveWork();
  // flag.ini in the program folder: updated, never created.
  void WriteDownloadFlag(int status);
  void NotifyDownloadFailed(const std::string& details);
  void NotifyInstall(bool productDone);
  void ShowUpgradeWindow(bool foreground, bool autoInstall);
  void StopClientPrograms();
  void OnTaskExecuted();
  void CloseSaveWorkPrompt();
  void InstallNow();

 private:
  int64_t HandleCommand(uint64_t number, const std::string& text);
  int64_t Login(const std::string& text, ProcessId processId);
  int64_t UpdateOnline(const std::string& text, ProcessId processId);
  int64_t Unregister(const std::string& text, ProcessId processId);
  void RunOrQueue(bool foreground);
  // Runs the task for a command that handed in a run, then counts it done.
  void RunHandedIn();
  void RunDone();
  void SendReply(uint64_t number, const std::string& text);
  // Entry programs of the client registered for the program folder.
  std::vector<std::string> EntryPrograms(bool resolveAsStop) const;

  TMessageMgrParts parts_;
  std::unique_ptr<platform::MessageWindow> window_;
  bool hintDownloaded_ = false;
  bool promptDeclined_ = false;
  bool autoExit_ = false;
  platform::WindowHandle clientMsgHandle_ = 0;
  std::string productName_;
  bool showUI_ = true;
  bool promptOpen_ = false;
  // Runs handed in by 1126/1127 and not over yet (queued or under way).
  int handedIn_ = 0;
  // An automatic exit waits for them.
  bool endWhenRunsDone_ = false;
};

}  // namespace voreltabgup

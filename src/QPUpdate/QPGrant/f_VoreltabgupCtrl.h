// Driving the background update service Voreltabgup of the host program's
// folder: starting it, the start-up handshake through the named event
// SIGNAL_VORELTABGUPSTARTED, finding its hidden window (class
// TVoreltaWindow) by process id, and the WM_COPYDATA commands:
//
//   1229 register client     "PROCESSID=<pid>;"                5000 ms
//   1123 hide the window     "" (only the terminating NUL)     5000 ms
//   1127 begin the update    PROCESSID, AppCMDParams, ISFOREUPDATE,
//                            ISAUTOINSTALL, ClientMsgHandle    3600000 ms
//   1230 unregister client   "PROCESSID=<pid>;AUTOEXIT=1"      5000 ms
//
// Texts travel with their terminating NUL. A service that was already
// running is used too (its process id is kept, once its window exists), but
// the unregister command, which ends the service, goes only to a service
// this process started. When several clients start the service at once,
// one service wins: after the start-up wait (and whenever the kept process
// is gone) the service is looked up again by its program path.
// Every wait (handshake, window search, the begin-update send) ends early
// once Abort is called (the library is finalised or unloaded).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/MessageWindow.h"

namespace qpupdate {

inline constexpr uint32_t WM_HIDEUI = 1123;
inline constexpr uint32_t WM_UPDATEONLINE = 1127;
inline constexpr uint32_t WM_REGISTERCLIENT = 1229;
inline constexpr uint32_t WM_UNREGISTERCLIENT = 1230;
inline constexpr const char* kVoreltabgupStartedSignal = "SIGNAL_VORELTABGUPSTARTED";
inline constexpr const char* kVoreltaWindowClass = "TVoreltaWindow";
inline constexpr int kStartedWaitMs = 10000;
inline constexpr int kUIWndRetries = 15;
// How often a waiting client looks for the service's window.
inline constexpr int kWindowPollMs = 100;

// The host program's folder + Voreltabgup (the platform's program name).
std::filesystem::path GetVoreltabgupPath();

class TVoreltabgupClient {
 public:
  explicit TVoreltabgupClient(std::filesystem::path program = GetVoreltabgupPath());

  const std::filesystem::path& Program() const { return program_; }
  ProcessId UIProcessID() const { return uiProcessId_.load(); }
  bool StartedByUs() const { return startedByUs_.load(); }

  // 0, or -1 when the program is missing or cannot be started.
  int StartVoreltabgup();
  // Starts the service unless it runs, waits for its signal (10 s at most)
  // and registers this process with it.
  void WaitForVoreltabgupStarted();
  platform::WindowHandle GetUIWnd();
  // The receiver's answer, or -1 (no window, failed, timed out, aborted);
  // `error` (when given) says which, or which answer came.
  int SendCopyDataMessage(platform::WindowHandle window, uint32_t command, std::string_view text, int timeoutMs,
                          bool abortable = true, std::string* error = nullptr);

  int RegisterClient();
  int HideUI();
  int SendBeginUpdateMsg(uint32_t command, std::string_view appCmdParams, int64_t clientMsgHandle,
                         bool autoInstall, bool foreground);
  int UnregisterClient();

  void Abort() { aborted_ = true; }
  void Resume() { aborted_ = false; }
  bool Aborted() const { return aborted_.load(); }

  // The command texts.
  static std::string RegisterText(ProcessId pid);
  static std::string UnregisterText(ProcessId pid);
  static std::string BeginUpdateText(ProcessId pid, std::string_view appCmdParams, int64_t clientMsgHandle,
                                     bool autoInstall, bool foreground);

  // The pause between two window searches (1000 ms; tests shorten it).
  int retryPauseMs = 1000;

 private:
  bool Pause(int ms);
  // Keeps the process id of the folder's running service when it differs
  // from the one kept (that one gave way or ended).
  void AdoptRunningService();
  // The window of the folder's running service; 0 when none.
  platform::WindowHandle RunningServiceWindow();
  // Waits (at most `timeoutMs`) until the running service has its window.
  void WaitForServiceWindow(int timeoutMs);

  std::filesystem::path program_;
  std::atomic<ProcessId> uiProcessId_{0};
  std::atomic<bool> startedByUs_{false};
  std::atomic<bool> aborted_{false};
};

// The process's client of the host folder's service, created at first use.
TVoreltabgupClient& GetVoreltabgupClient();
// Frees it (after sending 1230 when this process started the service).
void FreeVoreltabgupClient();

}  // namespace qpupdate

// Hidden message windows between the processes of one user, standing in for
// Windows message-only windows, SendMessageTimeout, PostMessage, WM_COPYDATA,
// registered window messages and broadcasts.
//
// A window has a machine-wide handle (a 32-bit number, never 0), a class name
// and a title, and belongs to the process that made it. Others find it by
// class name and title (compared without ASCII case), list all windows with
// their owning process, and send it numbered messages:
//   SendMessageTimeout / SendCopyData  wait for the handler's integer answer
//                                      at most the time-out;
//   PostMessage / BroadcastMessage     hand the message over and return.
// A window disappears from every look-up when it is destroyed or its process
// dies. Only processes of the same user can reach a window (each window is a
// LocalPipeServer: socket file mode 0600, peer credentials checked).
//
// Who runs the handler. Like a Windows window, a MessageWindow belongs to a
// thread, its owner, and its handler runs there:
//   - with a MessagePoster, the creating thread owns the window and the
//     poster hands each incoming message to it: MainThreadPoster() for
//     windowless programs that run platform::RunMainLoop, or the Qt adapter
//     (platform/qt/QtMessagePoster.h) for programs with a Qt event loop;
//   - without one, the window serves itself on a thread of its own, and the
//     handler runs there.
// Create a poster-served window on the thread its poster delivers to (the
// main thread for MainThreadPoster, the context object's thread for the Qt
// adapter): that thread is taken as the owner.
// A sent message waits until the owner runs it; a busy owner makes senders
// time out. A thread that waits in SendMessageTimeout handles the messages
// sent meanwhile to the windows it owns (as on Windows), so two windows that
// send to each other from inside their handlers do not deadlock; a send to a
// window the calling thread owns calls the handler directly.
//
// A handler that throws answers 0 to its sender; the exception goes on to
// the owner's loop (MainThread.h's exception handler), or is written to
// standard error for a self-served or Qt-served window.
//
// Threads: the send, post and look-up functions may be called from any
// thread. Destroy a poster-served window on its owner thread; the destructor
// of a self-served window waits for a running handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.h"

namespace platform {

using WindowHandle = uint32_t;

inline constexpr uint32_t WM_COPYDATA = 0x004A;
inline constexpr uint32_t WM_USER = 0x0400;
// The request to a window's owner to bring the window up: restore it when it
// is minimized, else raise it and make it the active window. The handler of
// a window that stands for a shown window performs it (the Qt adapter's
// WithBringUp, platform/qt/BringUp.h); other handlers ignore it.
inline constexpr uint32_t WM_BRINGUP = 0x0380;

// One incoming message. For WM_COPYDATA, `dwData` and `data` carry the
// copy-data record (the block as sent, any bytes).
struct WindowMessage {
  uint32_t message = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  uint64_t dwData = 0;
  std::string data;
  ProcessId senderPid = 0;
  bool posted = false;  // PostMessage/BroadcastMessage: nobody waits for the answer
  // When the window's side had read the whole message, before the handler
  // took it up (a plain call: when it was made).
  std::chrono::steady_clock::time_point came{};
};

// Returns the message's answer (ignored for posted messages).
using MessageHandler = std::function<int64_t(const WindowMessage&)>;

// Runs a task on the window's owner thread, later, in the order given.
using MessagePoster = std::function<void(std::function<void()>)>;
// The main-thread queue of MainThread.h.
MessagePoster MainThreadPoster();

class MessageWindow {
 public:
  // Creates and publishes a window. Without `poster` the window serves
  // itself on its own thread. Throws std::system_error when the window
  // cannot be made.
  static std::unique_ptr<MessageWindow> Create(std::string_view className, std::string_view title,
                                               MessageHandler handler, MessagePoster poster = {});
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;
  ~MessageWindow();

  WindowHandle handle() const;
  const std::string& className() const;
  const std::string& title() const;

  struct Impl;

 private:
  explicit MessageWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct WindowInfo {
  WindowHandle handle = 0;
  ProcessId pid = 0;
  std::string className;
  std::string title;
};

// Every live window of this user, ordered by handle.
std::vector<WindowInfo> EnumWindows();
// The first window whose class (and, when given, title) match; 0 when none.
// An empty class name matches any class.
WindowHandle FindWindow(std::string_view className, std::optional<std::string_view> title = std::nullopt);
// The first window of `className` that process `pid` owns; 0 when none.
WindowHandle FindProcessWindow(std::string_view className, ProcessId pid);
bool IsWindow(WindowHandle window);
// The owning process; 0 when the window does not exist.
ProcessId GetWindowProcessId(WindowHandle window);

enum class SendStatus {
  Ok,        // the handler answered
  TimedOut,  // no answer within the time-out
  NoWindow,  // no such window, or it went away before answering
  Failed,    // any other error
  Aborted,   // the caller's abort test said stop before the answer came
};

struct SendResult {
  SendStatus status = SendStatus::Failed;
  int64_t result = 0;  // the handler's answer when status is Ok
  bool ok() const { return status == SendStatus::Ok; }
};

SendResult SendMessageTimeout(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam,
                              std::chrono::milliseconds timeout);
// WM_COPYDATA with the copy-data record (`dwData`, `data`).
SendResult SendCopyData(WindowHandle window, uint64_t dwData, std::string_view data,
                        std::chrono::milliseconds timeout, uint64_t wParam = 0);
// SendCopyData that also gives up, with Aborted, as soon as `aborted`
// answers true; it is asked every few milliseconds while the answer is
// awaited (a long command can then be abandoned when the sender shuts down).
SendResult SendCopyDataAbortable(WindowHandle window, uint64_t dwData, std::string_view data,
                                 std::chrono::milliseconds timeout, const std::function<bool()>& aborted,
                                 uint64_t wParam = 0);
// Queues the message for the window and returns; false when there is no
// such window or it cannot take the message.
bool PostMessage(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam);
// Posts WM_BRINGUP to the window; false when it cannot take it.
bool BringWindowUp(WindowHandle window);
// Posts the message to every window (but those of this process when
// `skipOwnProcess`); returns how many took it.
size_t BroadcastMessage(uint32_t message, uint64_t wParam, int64_t lParam, bool skipOwnProcess = false);

// The message number registered under `name` (without ASCII case): the same
// number in every process of this user, from 0xC000 to 0xFFFF; 0 when the
// table is full or cannot be written.
uint32_t RegisterWindowMessage(std::string_view name);

}  // namespace platform

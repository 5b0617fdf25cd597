// What the service's core reaches through narrow interfaces: the program's
// event loop, the timed task, the upgrade window and the message box. The
// program supplies the Qt loop and the timed task; the upgrade window is the
// update flow's, and without a display the boxes are only logged.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/MessageWindow.h"

namespace voreltabgup {

// The program's event loop, as the core needs it.
class IServiceLoop {
 public:
  virtual ~IServiceLoop() = default;
  // Runs `task` on the loop's thread after `delay` (a single-shot timer).
  virtual void RunAfter(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Serves the loop's events for `duration` (windows stay answered while a
  // long job runs on the loop's thread).
  virtual void PumpEvents(std::chrono::milliseconds duration) = 0;
  // Runs `task` on the loop's thread and returns when it is done.
  virtual void RunOnMainAndWait(std::function<void()> task) = 0;
  // Ends the loop: Run returns.
  virtual void Quit() = 0;
  // Hands tasks to the loop's thread: the poster of the message window.
  virtual platform::MessagePoster Poster() = 0;
};

// The timed task that runs the update (the built-in background task).
class ITimedTask {
 public:
  virtual ~ITimedTask() = default;
  // Reads the task description; false with `error` set when it cannot.
  virtual bool ParseFromJson(const std::string& json, std::string& error) = 0;
  virtual void SetAreaCode(const std::string& code) = 0;
  virtual std::string GetAreaCode() const = 0;
  // Runs the task once, synchronously; 0 when it ran, 1 when a run is
  // already under way.
  virtual int ExecuteTask() = 0;
  // True while an execution period of the task is executing.
  virtual bool IsExecuting() const = 0;
  // Called at the end of every run.
  virtual void SetOnExecuted(std::function<void()> handler) = 0;
};

// The upgrade window, as the command window drives it.
class IUpgradeWindow {
 public:
  virtual ~IUpgradeWindow() = default;
  virtual void SetForeground(bool foreground) = 0;
  virtual void SetAutoInstall(bool autoInstall) = 0;
  virtual void ResetProgress() = 0;
  virtual void FinishUpdate(bool success) = 0;
  virtual bool IsVisible() const = 0;
  // Frees the window and makes a new hidden one.
  virtual void Recreate() = 0;
};

// Message boxes of the service.
enum class MessageKind { Information, Warning };
enum class DialogResult { Ok, Cancel };

class IDialogService {
 public:
  virtual ~IDialogService() = default;
  // Shows a modal box; returns how it was closed.
  virtual DialogResult ShowMessage(MessageKind kind, const std::string& text) = 0;
  // Closes the open box (if any) with the cancel result.
  virtual void CloseOpenMessage() = 0;
};

// Without a display no box can be shown: logs the text and answers Cancel.
class THeadlessDialogs : public IDialogService {
 public:
  DialogResult ShowMessage(MessageKind kind, const std::string& text) override;
  void CloseOpenMessage() override {}
};

}  // namespace voreltabgup

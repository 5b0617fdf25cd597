/*
 * Turns each call on the task and the window into upgrade log lines, so a test can read there what
 * was asked and in what order; the task also keeps a run count and tells its handler when a run
 * has ended.
 */
#include "QPUpdate/Voreltabgup/doubles/ServiceDoubles.h"

#include <fmt/format.h>

#include "QPUpdate/common/UpgradeLog.h"

namespace voreltabgup {

using qpupdate::WriteUpgradeLog;

bool TPendingTask::ParseFromJson(const std::string& json, std::string& error) {
  // Only emptiness is refused, and a refusal keeps the earlier text.
  if (json.empty()) {
    error = "empty task description";
    return false;
  }
  json_ = json;
  return true;
}

int TPendingTask::ExecuteTask() {
  if (running_) return 1;
  running_ = true;
  ++runs_;
  WriteUpgradeLog(fmt::format("ExecuteTask: 测试任务，本次运行无操作. 第{}次.", runs_));
  // Cleared before the handler is called, so a handler that calls ExecuteTask again gets a new run
  // instead of 1.
  running_ = false;
  if (onExecuted_) onExecuted_();
  return 0;
}

void TLoggedUpgradeWindow::SetForeground(bool foreground) {
  WriteUpgradeLog(fmt::format("UpgradeWindow.SetForeground: {}", foreground ? 1 : 0));
}

void TLoggedUpgradeWindow::SetAutoInstall(bool autoInstall) {
  WriteUpgradeLog(fmt::format("UpgradeWindow.SetAutoInstall: {}", autoInstall ? 1 : 0));
}

void TLoggedUpgradeWindow::ResetProgress() { WriteUpgradeLog("UpgradeWindow.ResetProgress"); }

void TLoggedUpgradeWindow::FinishUpdate(bool success) {
  WriteUpgradeLog(fmt::format("UpgradeWindow.FinishUpdate: {}", success ? 1 : 0));
}

void TLoggedUpgradeWindow::Recreate() { WriteUpgradeLog("UpgradeWindow.Recreate"); }

}  // namespace voreltabgup

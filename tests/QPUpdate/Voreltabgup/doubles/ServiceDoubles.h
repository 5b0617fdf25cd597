// Test doubles of the update service's parts: a timed task that only counts
// and logs its runs, and an upgrade window that only logs what it is asked.
// The service itself refuses to start without a real task.
#pragma once

#include <functional>
#include <string>

#include "QPUpdate/Voreltabgup/ServiceInterfaces.h"
#include "QPUpdate/Voreltabgup/f_UpgradeSchedulerIntf.h"

namespace voreltabgup {

// Keeps the description and the area code; a run logs that it does nothing,
// counts itself and reports its end.
class TPendingTask : public ITimedTask {
 public:
  bool ParseFromJson(const std::string& json, std::string& error) override;
  void SetAreaCode(const std::string& code) override { areaCode_ = code; }
  std::string GetAreaCode() const override { return areaCode_; }
  int ExecuteTask() override;
  bool IsExecuting() const override { return false; }
  void SetOnExecuted(std::function<void()> handler) override { onExecuted_ = std::move(handler); }

  const std::string& Json() const { return json_; }
  int Runs() const { return runs_; }

 private:
  std::string json_;
  std::string areaCode_;
  std::function<void()> onExecuted_;
  bool running_ = false;
  int runs_ = 0;
};

// Logs each request; never visible.
class TLoggedUpgradeWindow : public IUpgradeWindow {
 public:
  void SetForeground(bool foreground) override;
  void SetAutoInstall(bool autoInstall) override;
  void ResetProgress() override;
  void FinishUpdate(bool success) override;
  bool IsVisible() const override { return false; }
  void Recreate() override;
};

// An upgrade scheduler whose round only runs `duringWork` (a test's hook for
// what happens while a run is under way) and succeeds.
class THookScheduler final : public IUpgradeScheduler {
 public:
  std::function<void()> duringWork;
  bool Initialize(const std::string&) override { return true; }
  bool Work(qpupdate::TQPEnvClientInfo*, bool) override {
    if (duringWork) duringWork();
    return true;
  }
  std::string ResultText() const override { return {}; }
  void SetIsDeleteFile(bool) override {}
  bool IsDeleteFile() const override { return true; }
};

}  // namespace voreltabgup

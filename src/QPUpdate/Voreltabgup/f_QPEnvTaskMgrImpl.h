// The timed task of the service and its runner.
//
// A task is described by a task JSON (member names may stand without
// quotes): taskID, taskName, taskVersion, taskType, enable, params [{key,
// value}] and execPeriods [{execType, ...}]. Running it runs one update task
// (TQPEnvUpdateTask unless a test sets another) through IEnvUpdateTask with
// the parameter text in a 10,240-byte buffer, logging every step.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QPUpdate/Voreltabgup/ServiceInterfaces.h"
#include "QPUpdate/Voreltabgup/f_QPEnvTaskInterface.h"
#include "QPUpdate/Voreltabgup/f_QPEnvTaskMgrInterface.h"

namespace voreltabgup {

// Quotes the bare member names of a JSON-like text ({taskID:"x"} becomes
// {"taskID":"x"}); text inside strings is left alone.
std::string QuoteBareJsonNames(std::string_view text);

// The period kinds: a new period of `execType` for the task, or null when
// no kind is registered under it.
using TExecPeriodFactory = std::function<intf::IntfPtr<IExecPeriod>(const std::string& taskId)>;
void RegisterExecPeriodKind(int execType, TExecPeriodFactory factory);
intf::IntfPtr<IExecPeriod> NewExecPeriod(int execType, const std::string& taskId);

class TExecPeriods final : public intf::TInterfacedObject<IExecPeriods> {
 public:
  int32_t Count() override { return static_cast<int32_t>(items_.size()); }
  intf::IntfPtr<IExecPeriod> Item(int32_t index) override { return items_.at(static_cast<size_t>(index)); }
  void Add(const intf::IntfPtr<IExecPeriod>& period) override { items_.push_back(period); }
  void Clear() override { items_.clear(); }
  int32_t IndexOfAreaCode(const std::string& areaCode) override;
  intf::IntfPtr<IExecPeriod> FindByArea(const std::string& areaCode) override;

 private:
  std::vector<intf::IntfPtr<IExecPeriod>> items_;
};

class TTask final : public intf::TInterfacedObject<ITask> {
 public:
  TTask();
  ~TTask() override;

  bool GetActive() override { return active_; }
  bool GetEnabled() override { return enabled_; }
  bool IsExecuting() override;
  std::string GetTaskID() override { return taskId_; }
  std::string GetTaskName() override { return taskName_; }
  std::string GetTaskVersion() override { return taskVersion_; }
  std::string GetTaskType() override { return taskType_; }
  std::string GetAreaCode() override { return areaCode_; }
  std::vector<std::string> GetParamNames() override { return paramNames_; }
  std::vector<std::string> GetParamValues() override { return paramValues_; }
  intf::IntfPtr<IExecPeriods> GetExecPeriods() override { return periods_; }
  bool GetHostFlag() override { return hostFlag_; }
  TTaskEvent GetOnExecute() override { return onExecute_; }
  TTaskEvent GetOnExecuted() override { return onExecuted_; }
  void SetActive(bool value) override;
  void SetEnabled(bool value) override;
  void SetTaskID(const std::string& value) override { taskId_ = value; }
  void SetTaskName(const std::string& value) override { taskName_ = value; }
  void SetTaskVersion(const std::string& value) override { taskVersion_ = value; }
  void SetTaskType(const std::string& value) override { taskType_ = value; }
  void SetAreaCode(const std::string& value) override { areaCode_ = value; }
  void SetHostFlag(bool value) override { hostFlag_ = value; }
  void SetOnExecute(TTaskEventProc proc, void* context) override { onExecute_ = {proc, context}; }
  void SetOnExecuted(TTaskEventProc proc, void* context) override { onExecuted_ = {proc, context}; }
  void* GetImplementor() override { return this; }
  void ClearTask() override;
  bool ParseFromJson(const std::string& json, std::string& error) override;
  bool SupportArea(const std::string& areaCode) override;
  int32_t IndexOfParam(const std::string& key) override;
  void StopExecute() override;
  int32_t ExecuteTask() override;
  int32_t SendData(const void* data, int32_t size, int32_t kind) override;
  int32_t DispatchData(const void* data, int32_t size, int32_t kind) override;

  // Makes the update task of a run (TQPEnvUpdateTask unless set).
  using TUpdateTaskFactory = std::function<intf::IntfPtr<IEnvUpdateTask>()>;
  void SetUpdateTaskFactory(TUpdateTaskFactory factory) { factory_ = std::move(factory); }
  bool HoldsRun() const { return static_cast<bool>(running_); }

 private:
  bool DoStartSubProcess();

  bool active_ = false;
  bool enabled_ = false;
  std::string taskId_, taskName_, taskVersion_, taskType_, areaCode_;
  std::vector<std::string> paramNames_, paramValues_;
  intf::IntfPtr<IExecPeriods> periods_;
  bool hostFlag_ = false;
  TTaskEvent onExecute_;
  TTaskEvent onExecuted_;
  intf::IntfPtr<IExecPeriod> activePeriod_;
  intf::IntfPtr<IEnvUpdateTask> running_;
  TUpdateTaskFactory factory_;
};

// The timed task of this process, made on first use.
intf::IntfPtr<ITask> GetUpdateTask();
// Frees it (at the end of the program).
void ReleaseUpdateTask();

// The callbacks the runner hands to an update task.
extern "C" {
void TaskLogCallback(const char* text, int32_t len, int32_t level);
void NewExportDataBuilder(IEnvTaskExportDataBuilder** builder, const char* taskId);
int32_t TaskHostCallback(int32_t a, int32_t b, int32_t c);
int32_t TaskHostCallbackEx(int32_t a, int32_t b, int32_t c);
}

// The timed task as the service's core drives it.
class TTimedTask final : public ITimedTask {
 public:
  explicit TTimedTask(intf::IntfPtr<ITask> task = GetUpdateTask());
  ~TTimedTask() override;
  bool ParseFromJson(const std::string& json, std::string& error) override { return task_->ParseFromJson(json, error); }
  void SetAreaCode(const std::string& code) override { task_->SetAreaCode(code); }
  std::string GetAreaCode() const override { return task_->GetAreaCode(); }
  int ExecuteTask() override { return task_->ExecuteTask(); }
  bool IsExecuting() const override { return task_->IsExecuting(); }
  void SetOnExecuted(std::function<void()> handler) override;

  ITask& Task() const { return *task_; }

 private:
  intf::IntfPtr<ITask> task_;
  std::function<void()> onExecuted_;
};

}  // namespace voreltabgup

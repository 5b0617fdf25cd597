// The base of every update task, the task registry and the creation of a
// registered task by name.
//
// TEnvTaskBase implements the contract once: it reads the parameter text
// (QPENVROOTPATH, TASKID, TASKNAME, AREACODE, TASKPARAMNAMES,
// TASKPARAMVALUES), keeps the last error, forwards log lines to the host and
// calls the Do* operations a concrete task overrides. Its operations never
// throw: they answer -1 (or non-zero from Initialize) and leave a code and a
// text in the error record (code 1 for a caught exception, whose text is
// the operation's name in brackets followed by the message).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "QPUpdate/Voreltabgup/f_QPEnvTaskInterface.h"

namespace voreltabgup {

class TEnvTaskBase : public intf::TInterfacedObject<IEnvUpdateTask> {
 public:
  int32_t Initialize(void* appHandle, char** params) final;
  void Finalize() final;
  int32_t Work(const char* data) final;
  int32_t GetExportData(char** data) final;
  TTaskErrorInfo* GetLastErrorInfo() final { return &error_; }
  void SetLogCallback(TaskLogProc proc) final { log_ = proc; }
  void SetDataBuilder(TaskDataBuilderProc proc) final { dataBuilder_ = proc; }
  void SetHostCallback(TaskHostProc proc) final { host_ = proc; }
  void SetHostCallbackEx(TaskHostProc proc) final { hostEx_ = proc; }
  void Execute(int32_t a, int32_t b, int32_t c) final { DoExecute(a, b, c); }
  void* GetImplementor() final { return this; }

  const std::string& RootPath() const { return rootPath_; }
  const std::string& TaskID() const { return taskId_; }
  const std::string& TaskName() const { return taskName_; }
  const std::string& AreaCode() const { return areaCode_; }
  // Lines "name=value" from TASKPARAMNAMES and TASKPARAMVALUES.
  const std::vector<std::string>& Params() const { return params_; }
  // The value of the Params line `name` (name without letter case); "" when absent.
  std::string ParamValue(std::string_view name) const;
  bool Initialized() const { return initialized_; }
  void* AppHandle() const { return appHandle_; }
  TaskDataBuilderProc DataBuilder() const { return dataBuilder_; }

 protected:
  TEnvTaskBase() = default;

  virtual int32_t DoInitialize(void* appHandle, std::string& paramText);
  virtual void DoFinalize() {}
  virtual int32_t DoWork(const std::string& data) = 0;
  virtual int32_t DoGetExportData(char** data);
  virtual void DoExecute(int32_t /*a*/, int32_t /*b*/, int32_t /*c*/) {}

  void SetError(int32_t code, std::string message);
  template <typename... Args>
  void SetErrorFmt(int32_t code, fmt::format_string<Args...> format, Args&&... args) {
    SetError(code, fmt::format(format, std::forward<Args>(args)...));
  }
  void ClearError() { SetError(0, {}); }
  void Log(std::string_view text, int32_t level = 0) const;

 private:
  TTaskErrorInfo error_{0, ""};
  std::string errorText_;
  TaskLogProc log_ = nullptr;
  TaskDataBuilderProc dataBuilder_ = nullptr;
  TaskHostProc host_ = nullptr;
  TaskHostProc hostEx_ = nullptr;
  void* appHandle_ = nullptr;
  std::string rootPath_, taskId_, taskName_, areaCode_;
  std::vector<std::string> params_;
  bool initialized_ = false;
};

// ---- Registry --------------------------------------------------------------

// A registered class: its name, whether its objects give IEnvUpdateTask,
// and how to make one.
struct TEnvTaskClass {
  std::string className;
  bool implementsTask = false;
  std::function<intf::IntfPtr<intf::IInterface>()> create;
};

template <class T>
TEnvTaskClass EnvTaskClassOf(std::string className) {
  TEnvTaskClass c;
  c.className = std::move(className);
  c.implementsTask = std::is_base_of_v<IEnvUpdateTask, T>;
  c.create = [] { return intf::IntfPtr<intf::IInterface>(static_cast<intf::IInterface*>(new T)); };
  return c;
}

// Registers `cls` under the trimmed, upper-cased `name` (replacing a class
// of that name). Throws with "任务名不能为空！" for an empty name and
// "类[..]未实现IEnvUpdateTask接口，所以不能注册！" for a class without the
// interface.
void RegisterEnvUpdateTask(std::string_view name, TEnvTaskClass cls);
void UnregisterEnvUpdateTask(std::string_view name);
bool IsEnvUpdateTaskRegistered(std::string_view name);

// Creates the task registered as `taskName` (trimmed, any letter case).
// Throws std::runtime_error with "[NewEnvUpdateTask]" before the reason.
intf::IntfPtr<IEnvUpdateTask> CreateEnvUpdateTask(std::string_view taskName);

}  // namespace voreltabgup

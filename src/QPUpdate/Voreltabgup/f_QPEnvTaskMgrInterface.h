// The timed task and its execution periods as interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/intf/Interface.h"

namespace voreltabgup {

class ITask;

// A task event: called with the caller's context and the task id.
using TTaskEventProc = void (*)(void* context, const char* taskId);
struct TTaskEvent {
  TTaskEventProc proc = nullptr;
  void* context = nullptr;
  explicit operator bool() const { return proc != nullptr; }
};

// One execution period of a task: when it falls due it runs the task.
class IExecPeriod : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0x3C0E5E21, 0x7D1B, 0x4C55, {0x8A, 0x0B, 0x51, 0x2E, 0x44, 0x90, 0x1F, 0x63}};

  virtual bool SupportArea(const std::string& areaCode) = 0;
  virtual void Activate(bool value) = 0;
  virtual bool GetExecuting() = 0;
  virtual void SetExecuting(bool value) = 0;
  virtual void SetTaskID(const std::string& taskId) = 0;
  // Reads the period's own JSON object; false with `error` set.
  virtual bool ParsePeriodFromJson(const std::string& json, std::string& error) = 0;
  virtual void SetOwnerTask(ITask* task) = 0;
  virtual void LoadPersistDatas() = 0;
};

class IExecPeriods : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0x3C0E5E22, 0x7D1B, 0x4C55, {0x8A, 0x0B, 0x51, 0x2E, 0x44, 0x90, 0x1F, 0x63}};

  virtual int32_t Count() = 0;
  virtual intf::IntfPtr<IExecPeriod> Item(int32_t index) = 0;
  virtual void Add(const intf::IntfPtr<IExecPeriod>& period) = 0;
  virtual void Clear() = 0;
  // Index of the first period that supports `areaCode`, or -1.
  virtual int32_t IndexOfAreaCode(const std::string& areaCode) = 0;
  virtual intf::IntfPtr<IExecPeriod> FindByArea(const std::string& areaCode) = 0;
};

class ITask : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0x3C0E5E20, 0x7D1B, 0x4C55, {0x8A, 0x0B, 0x51, 0x2E, 0x44, 0x90, 0x1F, 0x63}};

  virtual bool GetActive() = 0;
  virtual bool GetEnabled() = 0;
  virtual bool IsExecuting() = 0;
  virtual std::string GetTaskID() = 0;
  virtual std::string GetTaskName() = 0;
  virtual std::string GetTaskVersion() = 0;
  virtual std::string GetTaskType() = 0;
  virtual std::string GetAreaCode() = 0;
  virtual std::vector<std::string> GetParamNames() = 0;
  virtual std::vector<std::string> GetParamValues() = 0;
  virtual intf::IntfPtr<IExecPeriods> GetExecPeriods() = 0;
  virtual bool GetHostFlag() = 0;
  virtual TTaskEvent GetOnExecute() = 0;
  virtual TTaskEvent GetOnExecuted() = 0;
  virtual void SetActive(bool value) = 0;
  virtual void SetEnabled(bool value) = 0;
  virtual void SetTaskID(const std::string& value) = 0;
  virtual void SetTaskName(const std::string& value) = 0;
  virtual void SetTaskVersion(const std::string& value) = 0;
  virtual void SetTaskType(const std::string& value) = 0;
  virtual void SetAreaCode(const std::string& value) = 0;
  virtual void SetHostFlag(bool value) = 0;
  virtual void SetOnExecute(TTaskEventProc proc, void* context) = 0;
  virtual void SetOnExecuted(TTaskEventProc proc, void* context) = 0;
  virtual void* GetImplementor() = 0;
  virtual void ClearTask() = 0;
  virtual bool ParseFromJson(const std::string& json, std::string& error) = 0;
  virtual bool SupportArea(const std::string& areaCode) = 0;
  virtual int32_t IndexOfParam(const std::string& key) = 0;
  virtual void StopExecute() = 0;
  // 1 while a run is under way, 0 when the run succeeded, -1 when it failed.
  virtual int32_t ExecuteTask() = 0;
  virtual int32_t SendData(const void* data, int32_t size, int32_t kind) = 0;
  virtual int32_t DispatchData(const void* data, int32_t size, int32_t kind) = 0;
};

}  // namespace voreltabgup

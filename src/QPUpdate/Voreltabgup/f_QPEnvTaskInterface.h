// The update-task contract: a unit of work that a host creates, initializes
// with a parameter text, lets work, asks for export data and finalizes.
// Every operation takes UTF-8 texts and plain values, so a task can live in
// another module; callbacks are plain C functions.
#pragma once

#include <cstdint>

#include "base/intf/Interface.h"

namespace voreltabgup {

// The host hands Initialize a buffer of this many bytes (with its NUL); the
// task writes back no more than that.
inline constexpr int32_t kTaskParamBufferSize = 10240;

struct TTaskErrorInfo {
  int32_t Code;
  const char* Msg;
};

class IEnvTaskExportDataBuilder;

extern "C" {
// A log line of the task: text, its length in bytes, level (0 = error).
using TaskLogProc = void (*)(const char* text, int32_t len, int32_t level);
// The host answers a new export-data builder for the task id.
using TaskDataBuilderProc = void (*)(IEnvTaskExportDataBuilder** builder, const char* taskId);
// A host service.
using TaskHostProc = int32_t (*)(int32_t a, int32_t b, int32_t c);
}

class IEnvUpdateTask : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0xAE1AFD93, 0x2921, 0x46C5, {0xA0, 0x4F, 0x0F, 0x91, 0xD4, 0xDB, 0xD9, 0x9D}};

  // 0 = success. `params` points at the host's buffer of
  // kTaskParamBufferSize bytes holding the parameter text.
  virtual int32_t Initialize(void* appHandle, char** params) = 0;
  virtual void Finalize() = 0;
  // -1 = failure.
  virtual int32_t Work(const char* data) = 0;
  // The size of the export data; with *data pointing at a block of size + 1
  // bytes the data is copied there.
  virtual int32_t GetExportData(char** data) = 0;
  virtual TTaskErrorInfo* GetLastErrorInfo() = 0;
  virtual void SetLogCallback(TaskLogProc proc) = 0;
  virtual void SetDataBuilder(TaskDataBuilderProc proc) = 0;
  virtual void SetHostCallback(TaskHostProc proc) = 0;
  virtual void SetHostCallbackEx(TaskHostProc proc) = 0;
  virtual void Execute(int32_t a, int32_t b, int32_t c) = 0;
  virtual void* GetImplementor() = 0;
};

class IEnvTaskExportDataBuilder : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0x10058C44, 0xBB22, 0x49BC, {0x9F, 0x7B, 0x53, 0xFE, 0xD0, 0xB9, 0xA1, 0xA8}};

  virtual const char* GetTaskID() = 0;
  virtual const char* GetBody() = 0;
  virtual int32_t GetBodyLength() = 0;
  virtual const char* GetParams() = 0;
  virtual double GetCreateTime() = 0;
  virtual int32_t GetTag() = 0;
  virtual void SetTaskID(const char* value) = 0;
  virtual void SetBody(const char* value) = 0;
  virtual void SetParams(const char* value) = 0;
  virtual void SetTag(int32_t value) = 0;
  virtual void ClearData() = 0;
  // The length in bytes of the built export-data JSON.
  virtual int32_t Build(int32_t reserved) = 0;
  virtual int32_t ParseFromJson(const char* json) = 0;  // Boolean
};

}  // namespace voreltabgup

/*
 * Reads a task description into a timed task and runs it as one update task at a time.
 * ParseFromJson fills the fields and asks the registered factories for the execution periods, so
 * kinds must be registered before a description is parsed. ExecuteTask fires the start event, then
 * DoStartSubProcess takes the update task through initialize, work, export and finalize, and fires
 * the end event. The reference in running_ marks a run under way and turns a second one down. A
 * process-wide task is made on demand, and TTimedTask puts a C++ handler on top of its plain
 * function event.
 */
#include "QPUpdate/Voreltabgup/f_QPEnvTaskMgrImpl.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "QPUpdate/Voreltabgup/f_QPEnvTaskDataBuilder.h"
#include "QPUpdate/Voreltabgup/f_QPEnvUpdateTask.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/DateTime.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace voreltabgup {

namespace {

using qpupdate::WriteUpgradeLog;

// A member as text: strings as they are, other values in JSON notation.
std::string TextOf(const nlohmann::json& object, const char* name) {
  // find gives end() for a value that is not an object, so such an item yields an empty text
  // instead of an exception. The number 5 becomes "5" and true becomes "true".
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ",") + items[i];
  return text;
}

struct PeriodKinds {
  std::mutex lock;
  std::map<int, TExecPeriodFactory> kinds;
};

PeriodKinds& Kinds() {
  // The registry is allocated once and not destroyed, so it stays usable while other static
  // objects are being torn down at exit.
  static PeriodKinds* const kinds = new PeriodKinds;
  return *kinds;
}

}  // namespace

// Walks the text once, copying strings whole and looking at each bare word together with what
// follows it. {a: true} becomes {"a": true}: a is followed by a colon and gets quotes, true is not
// and stays a literal.
std::string QuoteBareJsonNames(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {  // copy a string with its escapes
      out += c;
      ++i;
      while (i < text.size()) {
        out += text[i];
        // The character after a backslash is copied along with it, so an escaped quote does not
        // end the string.
        if (text[i] == '\\' && i + 1 < text.size()) {
          out += text[++i];
        } else if (text[i] == '"') {
          break;
        }
        ++i;
      }
      // Steps past the closing quote. For a string that is never closed, i is already at the end
      // and the outer loop simply stops; the JSON parser then rejects the text.
      ++i;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
      size_t end = i;
      while (end < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' || text[end] == '$'))
        ++end;
      // Looks past white space for the colon without consuming it; i continues at the end of the
      // word, so the spaces are still copied.
      size_t next = end;
      while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) ++next;
      const std::string_view word = text.substr(i, end - i);
      if (next < text.size() && text[next] == ':') {
        out += '"';
        out += word;
        out += '"';
      } else {
        out += word;
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

void RegisterExecPeriodKind(int execType, TExecPeriodFactory factory) {
  PeriodKinds& k = Kinds();
  std::lock_guard guard(k.lock);
  // Registering a kind again replaces its earlier factory.
  k.kinds[execType] = std::move(factory);
}

intf::IntfPtr<IExecPeriod> NewExecPeriod(int execType, const std::string& taskId) {
  TExecPeriodFactory factory;
  {
    PeriodKinds& k = Kinds();
    std::lock_guard guard(k.lock);
    const auto it = k.kinds.find(execType);
    if (it == k.kinds.end()) return {};
    // The factory is copied under the lock and called after it is released. The mutex is not
    // recursive, so a factory that itself used the registry would otherwise deadlock.
    factory = it->second;
  }
  return factory(taskId);
}

// ---- TExecPeriods ------------------------------------------------------------

int32_t TExecPeriods::IndexOfAreaCode(const std::string& areaCode) {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i]->SupportArea(areaCode)) return static_cast<int32_t>(i);
  return -1;
}

intf::IntfPtr<IExecPeriod> TExecPeriods::FindByArea(const std::string& areaCode) {
  const int32_t i = IndexOfAreaCode(areaCode);
  return i < 0 ? intf::IntfPtr<IExecPeriod>() : items_[static_cast<size_t>(i)];
}

// ---- TTask -------------------------------------------------------------------

TTask::TTask() : periods_(intf::MakeIntf<TExecPeriods>()) {
  // ClearTask calls periods_->Clear(), so the period list has to exist by now; the initializer
  // list sees to that. The factory is set separately because ClearTask leaves it alone.
  ClearTask();
  factory_ = [] { return intf::IntfPtr<IEnvUpdateTask>(new TQPEnvUpdateTask); };
}

TTask::~TTask() {
  StopExecute();
  periods_->Clear();
}

bool TTask::IsExecuting() { return activePeriod_ && activePeriod_->GetExecuting(); }

void TTask::ClearTask() {
  // Has to come first: SetActive does nothing once enabled_ is false, and it finds the period
  // through the area code and the list that are emptied below.
  SetActive(false);
  enabled_ = false;
  taskId_.clear();
  taskName_.clear();
  taskVersion_.clear();
  taskType_.clear();
  areaCode_.clear();
  paramNames_.clear();
  paramValues_.clear();
  periods_->Clear();
  hostFlag_ = false;
  onExecute_ = {};
  onExecuted_ = {};
  running_.reset();
}

// The request is dropped without an error when the task is disabled, already in that state, or has
// no period for its area code. GetActive tells whether it took effect.
void TTask::SetActive(bool value) {
  if (!enabled_ || value == active_) return;
  intf::IntfPtr<IExecPeriod> period = periods_->FindByArea(areaCode_);
  if (!period) return;
  activePeriod_ = period;
  active_ = value;
  period->Activate(value);
}

void TTask::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  if (!value && active_ && activePeriod_) activePeriod_->Activate(false);
}

bool TTask::SupportArea(const std::string& areaCode) {
  if (periods_->Count() == 0 || periods_->IndexOfAreaCode(areaCode) == -1) return false;
  WriteUpgradeLog("FExecPeriods.IndexOfAreaCode(AAreaCode) <> -1 : true");
  return true;
}

// The index fits the parameter values too, because ParseFromJson fills both lists in step.
int32_t TTask::IndexOfParam(const std::string& key) {
  for (size_t i = 0; i < paramNames_.size(); ++i)
    if (platform::SameText(paramNames_[i], key)) return static_cast<int32_t>(i);
  return -1;
}

void TTask::StopExecute() {
  if (activePeriod_) activePeriod_->SetExecuting(false);
  // Drops this object's reference without finalizing the update task. DoStartSubProcess holds a
  // reference of its own, so a run in progress keeps its object and still finalizes it.
  running_.reset();
}

namespace {

// The integer member execType of a period item; none when the item is not an
// object, or the member is missing, not an integer or beyond int.
std::optional<int> ExecTypeOf(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto it = item.find("execType");
  if (it == item.end() || !it->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned and negative ones as signed, so each is
  // compared in its own type before narrowing. 3000000000 is above 2147483647 and gives none,
  // where a plain get<int> would have wrapped it; 3.0 is a floating-point number and was turned
  // away above.
  if (it->is_number_unsigned())
    return it->get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX) ? std::optional<int>(it->get<int>()) : std::nullopt;
  const auto value = it->get<int64_t>();
  return value >= INT32_MIN && value <= INT32_MAX ? std::optional<int>(static_cast<int>(value)) : std::nullopt;
}

// The execType member as the item gives it, for the log.
std::string ExecTypeText(const nlohmann::json& item) {
  if (!item.is_object()) return item.dump();
  const auto it = item.find("execType");
  return it == item.end() ? std::string() : it->dump();
}

}  // namespace

// Returns false for a missing task id, malformed JSON or a wrong structure. Period items that
// cannot be used do not fail the call: it returns true with their messages collected in error, so
// a caller has to look at both.
bool TTask::ParseFromJson(const std::string& json, std::string& error) {
  try {
    WriteUpgradeLog("TTask.ParseFromJson");
    error.clear();
    const nlohmann::json data = nlohmann::json::parse(QuoteBareJsonNames(json));
    const std::string taskId = platform::Trim(TextOf(data, "taskID"));
    if (taskId.empty()) {
      error = "taskID不能为空！";
      WriteUpgradeLog(error);
      return false;
    }
    taskId_ = taskId;
    taskName_ = platform::Trim(TextOf(data, "taskName"));
    taskVersion_ = platform::Trim(TextOf(data, "taskVersion"));
    taskType_ = platform::Trim(TextOf(data, "taskType"));
    // A missing member gives an empty text and counts as enabled. The JSON literal false and the
    // string "false" both disable the task, since TextOf turns them into the same text.
    enabled_ = !platform::SameText("false", platform::Trim(TextOf(data, "enable")));

    // Both arrays are required, as at() throws for a missing member. They are checked before the
    // old parameters are cleared, so a description that fails here leaves those in place.
    const nlohmann::json& params = data.at("params");
    const nlohmann::json& periods = data.at("execPeriods");
    if (!params.is_array()) throw std::runtime_error("params is not an array");
    if (!periods.is_array()) throw std::runtime_error("execPeriods is not an array");
    paramNames_.clear();
    paramValues_.clear();
    for (const nlohmann::json& item : params) {
      paramNames_.push_back(platform::Trim(TextOf(item, "key")));
      paramValues_.push_back(platform::Trim(TextOf(item, "value")));
    }

    int number = 0;
    for (const nlohmann::json& item : periods) {
      // Counts skipped items as well, so the number in a message is the item's place in the array:
      // if the first is unsupported and the second fails to parse, the message names 2.
      ++number;
      // An item without an integer execType is skipped like a kind that is
      // not registered; the other periods still count.
      const std::optional<int> execType = ExecTypeOf(item);
      intf::IntfPtr<IExecPeriod> period = execType ? NewExecPeriod(*execType, taskId_) : nullptr;
      if (!period) {
        error += fmt::format("\r\n不支持的执行周期类型[{}]。", execType ? std::to_string(*execType) : ExecTypeText(item));
        continue;
      }
      period->SetTaskID(taskId_);
      std::string periodError;
      // The owner and the persisted data are set only on a period that parsed, and a rejected one
      // is released at the end of this pass.
      if (period->ParsePeriodFromJson(item.dump(), periodError)) {
        period->SetOwnerTask(this);
        period->LoadPersistDatas();
        periods_->Add(period);
      } else {
        error += fmt::format("\r\n解析第[{}]个执行周期类型出错：{}。", number, periodError);
      }
    }
    if (!error.empty()) WriteUpgradeLog(error);
    return true;
  } catch (const std::exception& e) {
    error = std::string("[TTask.ParseFromJson]") + e.what();
    return false;
  }
}

int32_t TTask::ExecuteTask() {
  try {
    // running_ is set inside DoStartSubProcess and cleared on both ways out below; a reference
    // left behind would make later calls answer 1.
    if (running_) return 1;
    if (onExecute_) {
      // A failing start handler is logged and does not keep the task from running.
      try {
        onExecute_.proc(onExecute_.context, taskId_.c_str());
      } catch (const std::exception& e) {
        WriteUpgradeLog(std::string("[DoOnExecucte]") + e.what());
      }
    }
    const bool ok = DoStartSubProcess();
    running_.reset();
    return ok ? 0 : -1;
  } catch (const std::exception& e) {
    running_.reset();
    WriteUpgradeLog(std::string("[TTask.ExecuteTask]") + e.what());
    return -1;
  }
}

// Returns true when the work succeeded, its export data, if there is any, was accepted, and
// finalizing and the end event did not throw. An exception before the inner try block, such as a
// factory that gives no task, skips both Finalize and the end event.
bool TTask::DoStartSubProcess() {
  std::vector<char> buffer;
  intf::IntfPtr<IEnvUpdateTask> task;
  bool ok = false;
  try {
    task = factory_();
    if (!task) throw std::runtime_error("no update task");
    running_ = task;
    const std::string names = Join(paramNames_);
    const std::string values = Join(paramValues_);
    task->SetLogCallback(&TaskLogCallback);
    task->SetHostCallback(&TaskHostCallback);
    task->SetHostCallbackEx(&TaskHostCallbackEx);

    std::string text;
    qpupdate::SetParamValueInPlace(text, "QPENVROOTPATH", qpupdate::getCurAppPath());
    qpupdate::SetParamValueInPlace(text, "TASKID", taskId_);
    qpupdate::SetParamValueInPlace(text, "TASKNAME", taskName_);
    qpupdate::SetParamValueInPlace(text, "AREACODE", areaCode_);
    qpupdate::SetParamValueInPlace(text, "TASKPARAMNAMES", names);
    qpupdate::SetParamValueInPlace(text, "TASKPARAMVALUES", values);
    qpupdate::SetParamValueInPlace(text, "EXECTIME", platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now()));

    buffer.assign(kTaskParamBufferSize, '\0');
    // Copies at most 10239 of the 10240 bytes, so the last one stays NUL; a longer parameter text
    // is cut there.
    std::memcpy(buffer.data(), text.data(), std::min(text.size(), buffer.size() - 1));
    try {
      // Initialize takes the address of this pointer, so it gets a local one that points at the
      // buffer.
      char* params = buffer.data();
      if (task->Initialize(nullptr, &params) != 0) {
        const TTaskErrorInfo* info = task->GetLastErrorInfo();
        WriteUpgradeLog(fmt::format("初始化任务组件失败：[{}]{}", info->Code, info->Msg != nullptr ? info->Msg : ""));
      } else {
        WriteUpgradeLog(fmt::format("{}[{}]任务正在设置数据组织接口...", taskName_, taskId_));
        task->SetDataBuilder(&NewExportDataBuilder);
        WriteUpgradeLog(fmt::format("{}[{}]任务开始执行...", taskName_, taskId_));
        // Wipes the parameter text, so Work receives an empty string in the same buffer.
        std::fill(buffer.begin(), buffer.end(), '\0');
        if (task->Work(buffer.data()) == -1) {
          const TTaskErrorInfo* info = task->GetLastErrorInfo();
          WriteUpgradeLog(fmt::format("{}[{}]任务执行失败：[{}]{}", taskName_, taskId_, info->Code,
                                      info->Msg != nullptr ? info->Msg : ""));
        } else {
          WriteUpgradeLog(fmt::format("{}[{}]任务执行成功，正在获取反馈数据...", taskName_, taskId_));
          char* none = nullptr;
          // The first call passes a null pointer and only asks for the size; the second copies
          // into the block. A size of 2048 takes a block of 2049 bytes, the extra one for the NUL,
          // and is logged as 2.0000 KB.
          const int32_t size = task->GetExportData(&none);
          // Work that leaves no export data is a success as well; from here on only a refused send
          // or an exception takes it back.
          ok = true;
          if (size > 0) {
            std::vector<char> block(static_cast<size_t>(size) + 1, '\0');
            char* data = block.data();
            task->GetExportData(&data);
            WriteUpgradeLog(fmt::format("{}[{}]任务成功获取到[{:.4f}]KB的反馈信息，正在向守护进程发送数据...", taskName_,
                                        taskId_, static_cast<double>(size) / 1024.0));
            if (SendData(block.data(), size, 4) != 0) {
              WriteUpgradeLog(fmt::format("{}[{}]任务向守护进程发送数据失败。", taskName_, taskId_));
              ok = false;
            }
          }
        }
      }
    } catch (const std::exception& e) {
      WriteUpgradeLog(std::string("[DoStartSubProcess]") + e.what());
      ok = false;
    }
    // After the buffer exists: finalize, free, report the end, whatever happened.
    try {
      // Also reached when Initialize or Work failed or threw. It has its own try block, so an
      // exception here still lets the end event fire.
      task->Finalize();
    } catch (const std::exception& e) {
      WriteUpgradeLog(std::string("[DoStartSubProcess]") + e.what());
      ok = false;
    }
    buffer.clear();
    // Fires for failed runs too. running_ is normally still set here, so a handler that calls
    // ExecuteTask gets 1 and starts no new run. If the handler throws, the run counts as failed.
    if (onExecuted_) onExecuted_.proc(onExecuted_.context, taskId_.c_str());
    WriteUpgradeLog("退出DoStartSubProcess。");
    return ok;
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[DoStartSubProcess]") + e.what());
    return false;
  }
}

int32_t TTask::SendData(const void* data, int32_t size, int32_t kind) { return DispatchData(data, size, kind); }

int32_t TTask::DispatchData(const void* /*data*/, int32_t /*size*/, int32_t /*kind*/) {
  // A message record goes to the running task's implementing object by its
  // identifier; no task class of the service handles any identifier, so the
  // answer stays the preset -1 (also when no task runs).
  return -1;
}

// ---- the runner's callbacks ----------------------------------------------------

extern "C" void TaskLogCallback(const char* text, int32_t /*len*/, int32_t /*level*/) {
  // Exceptions stop here because the caller may be in another module behind a C function. The
  // length is not used, so the text has to end with a NUL.
  try {
    WriteUpgradeLog(text != nullptr ? text : "");
  } catch (...) {
  }
}

extern "C" void NewExportDataBuilder(IEnvTaskExportDataBuilder** builder, const char* taskId) {
  if (builder == nullptr) return;
  *builder = nullptr;
  try {
    auto* created = new TEnvTaskExportDataBuilder(taskId != nullptr ? taskId : "");
    // The reference taken here belongs to the caller, who has to release it. The output was set to
    // null beforehand, so a failed creation is seen as null.
    created->AddRef();
    *builder = created;
  } catch (...) {
  }
}

extern "C" int32_t TaskHostCallback(int32_t, int32_t, int32_t) { return -1; }
extern "C" int32_t TaskHostCallbackEx(int32_t, int32_t, int32_t) { return -1; }

// ---- the process's task ----------------------------------------------------------

namespace {
intf::IntfPtr<ITask>& UpdateTaskVar() {
  static intf::IntfPtr<ITask>* const var = new intf::IntfPtr<ITask>;
  return *var;
}
}  // namespace

intf::IntfPtr<ITask> GetUpdateTask() {
  intf::IntfPtr<ITask>& var = UpdateTaskVar();
  // After ReleaseUpdateTask the next call makes a new, empty task, while callers still holding the
  // old one keep it alive.
  if (!var) var = intf::MakeIntf<TTask>();
  return var;
}

void ReleaseUpdateTask() {
  try {
    UpdateTaskVar().reset();
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("varUpdateTask := nil Error. ") + e.what());
  }
}

// ---- TTimedTask --------------------------------------------------------------------

TTimedTask::TTimedTask(intf::IntfPtr<ITask> task) : task_(std::move(task)) {}

TTimedTask::~TTimedTask() {
  // Several wrappers can share one task, and the last SetOnExecuted wins. The handler is therefore
  // removed only if it is this object's own; left in place, it would be called with a dangling
  // context.
  if (task_->GetOnExecuted().context == this) task_->SetOnExecuted(nullptr, nullptr);
}

void TTimedTask::SetOnExecuted(std::function<void()> handler) {
  onExecuted_ = std::move(handler);
  task_->SetOnExecuted(
      [](void* context, const char*) {
        auto* self = static_cast<TTimedTask*>(context);
        if (self->onExecuted_) self->onExecuted_();
      },
      this);
}

}  // namespace voreltabgup

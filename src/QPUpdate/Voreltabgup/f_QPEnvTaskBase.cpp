/*
 * Runs a task's host-facing calls and looks task classes up by name. Each of Initialize, Work,
 * Finalize and GetExportData clears the last error, hands over to the matching Do* method and
 * turns a std::exception into error code 1 plus a log line. Initialize also splits the host's
 * parameter text into the fields that the other methods read. Separately, a mutex-guarded map ties
 * normalized names to factories; a class must be registered before CreateEnvUpdateTask can build
 * it.
 */
#include "QPUpdate/Voreltabgup/f_QPEnvTaskBase.h"

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace voreltabgup {

namespace {

// Items of a comma list; blanks and tabs at the start of an item are
// skipped. An empty text has no items.
std::vector<std::string> SplitCommaList(std::string_view text) {
  // Empty items are kept so that positions stay aligned: "a, b," gives "a", "b" and "". Blanks at
  // the end of an item stay.
  std::vector<std::string> items;
  if (text.empty()) return items;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace

// ---- TEnvTaskBase ----------------------------------------------------------

void TEnvTaskBase::SetError(int32_t code, std::string message) {
  // The text is stored before its pointer is taken, because Msg points into errorText_. That
  // pointer holds only until the next SetError, and so until the next call that clears the error.
  errorText_ = std::move(message);
  error_.Code = code;
  error_.Msg = errorText_.c_str();
}

void TEnvTaskBase::Log(std::string_view text, int32_t level) const {
  if (log_ == nullptr) return;
  // A string_view need not end in a null character, so the callback gets a terminated copy.
  const std::string line(text);
  log_(line.c_str(), static_cast<int32_t>(line.size()), level);
}

std::string TEnvTaskBase::ParamValue(std::string_view name) const {
  for (const std::string& line : params_) {
    // A line without '=' is compared whole and yields "". The first matching line wins, and the
    // value may itself contain '='.
    const size_t eq = line.find('=');
    if (platform::SameText(std::string_view(line).substr(0, eq), name))
      return eq == std::string::npos ? std::string() : line.substr(eq + 1);
  }
  return {};
}

int32_t TEnvTaskBase::Initialize(void* appHandle, char** params) {
  try {
    ClearError();
    // Reset first, so a failed repeat call does not leave the task marked as initialized.
    initialized_ = false;
    appHandle_ = appHandle;
    std::string text = (params != nullptr && *params != nullptr) ? std::string(*params) : std::string();
    rootPath_ = qpupdate::GetParamValue(text, "QPENVROOTPATH");
    taskId_ = qpupdate::GetParamValue(text, "TASKID");
    taskName_ = qpupdate::GetParamValue(text, "TASKNAME");
    const std::string names = qpupdate::GetParamValue(text, "TASKPARAMNAMES");
    const std::string values = qpupdate::GetParamValue(text, "TASKPARAMVALUES");
    areaCode_ = qpupdate::GetParamValue(text, "AREACODE");

    params_.clear();
    const std::vector<std::string> nameItems = SplitCommaList(names);
    const std::vector<std::string> valueItems = SplitCommaList(values);
    // Names and values pair by position: names "A,B,C" with values "1,2" give "A=1", "B=2" and
    // "C=". Surplus values are dropped.
    for (size_t i = 0; i < nameItems.size(); ++i)
      params_.push_back(nameItems[i] + "=" + (i < valueItems.size() ? valueItems[i] : std::string()));

    // Runs after the fields and params_ are filled, so an override can read them. It may also
    // change text, which is then copied back to the host.
    const int32_t result = DoInitialize(appHandle, text);
    // The text goes back into the host's buffer, never past its size.
    if (params != nullptr && *params != nullptr) {
      // One byte is held back for the terminator; longer text is cut.
      const size_t n = std::min(text.size(), static_cast<size_t>(kTaskParamBufferSize - 1));
      std::memcpy(*params, text.data(), n);
      (*params)[n] = '\0';
    }
    initialized_ = (result == 0);
    return result;
  } catch (const std::exception& e) {
    SetError(1, std::string("[TEnvTaskBase.Initialize]") + e.what());
    Log(errorText_, 0);
    return -1;
  }
}

int32_t TEnvTaskBase::DoInitialize(void* /*appHandle*/, std::string& /*paramText*/) { return 0; }

int32_t TEnvTaskBase::DoGetExportData(char** /*data*/) { return 0; }

void TEnvTaskBase::Finalize() {
  try {
    ClearError();
    DoFinalize();
  } catch (const std::exception& e) {
    // With no return value, a failure here shows only in the error record and the log.
    SetError(1, std::string("[TEnvTaskBase.Finalize]") + e.what());
    Log(errorText_, 0);
  }
}

int32_t TEnvTaskBase::Work(const char* data) {
  try {
    ClearError();
    return DoWork(data != nullptr ? std::string(data) : std::string());
  } catch (const std::exception& e) {
    SetError(1, std::string("[TEnvTaskBase.Work]") + e.what());
    Log(errorText_, 0);
    return -1;
  }
}

int32_t TEnvTaskBase::GetExportData(char** data) {
  try {
    ClearError();
    return DoGetExportData(data);
  } catch (const std::exception& e) {
    SetError(1, std::string("[TEnvTaskBase.GetExportData]") + e.what());
    Log(errorText_, 0);
    return -1;
  }
}

// ---- Registry --------------------------------------------------------------

namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, TEnvTaskClass> classes;
};

Registry& TheRegistry() {
  // Never deleted, so the registry remains usable while other static objects are being destroyed.
  static Registry* const registry = new Registry;
  return *registry;
}

// Every registry access goes through this, so " abc " and "ABC" are the same key.
std::string RegistryName(std::string_view name) { return platform::UpperCase(platform::Trim(name)); }

}  // namespace

void RegisterEnvUpdateTask(std::string_view name, TEnvTaskClass cls) {
  const std::string key = RegistryName(name);
  if (key.empty()) throw std::runtime_error("任务名不能为空！");
  if (!cls.implementsTask || !cls.create)
    throw std::runtime_error(fmt::format("类[{}]未实现IEnvUpdateTask接口，所以不能注册！", cls.className));
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  r.classes[key] = std::move(cls);
}

void UnregisterEnvUpdateTask(std::string_view name) {
  const std::string key = RegistryName(name);
  if (key.empty()) return;
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  r.classes.erase(key);
}

bool IsEnvUpdateTaskRegistered(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  return r.classes.contains(RegistryName(name));
}

intf::IntfPtr<IEnvUpdateTask> CreateEnvUpdateTask(std::string_view taskName) {
  try {
    const std::string key = RegistryName(taskName);
    if (key.empty()) throw std::runtime_error("[NewEnvUpdateTask]任务名不能为空！");
    TEnvTaskClass cls;
    {
      Registry& r = TheRegistry();
      std::lock_guard guard(r.lock);
      const auto it = r.classes.find(key);
      if (it == r.classes.end())
        throw std::runtime_error(fmt::format("任务[{}]未找到，请检查该任务是否已注册。", key));
      // The entry is copied so that create runs after the lock is released. The mutex is not
      // recursive, so a constructor that used the registry would otherwise deadlock, and a
      // concurrent unregister cannot remove the factory in use.
      cls = it->second;
    }
    intf::IntfPtr<intf::IInterface> object = cls.create();
    intf::IntfPtr<IEnvUpdateTask> task = object.As<IEnvUpdateTask>();
    // implementsTask is only a flag supplied at registration, so the created object itself is
    // checked here.
    if (!task)
      throw std::runtime_error(fmt::format(
          "从类对象[{}]中获取IEnvUpdateTask接口失败，请检查该类是否实现了IEnvUpdateTask。", cls.className));
    return task;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("[NewEnvUpdateTask]") + e.what());
  }
}

}  // namespace voreltabgup

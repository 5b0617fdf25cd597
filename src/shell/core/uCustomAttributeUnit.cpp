/*
 * Turns names such as "msg.GetMessage" into calls of C++ methods, for pages and for other actions.
 * Declarations collect in Tables, and InitAllModules makes one reference for each namespace from
 * them; its action object is created on first use. AnswerPageCall wraps a page's call in a
 * TCallerContext, and CallActionFun either runs the method at once or moves the context to the
 * task worker, which calls the page back later. A second worker pulls messages and notifies page
 * functions. Both must end before the action objects go, since tasks hold bare pointers to them.
 */
#include "shell/core/uCustomAttributeUnit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "platform/Module.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"
#include "shell/core/uBusinessUnit.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

bool IsInitEnvironment(const std::string& name) { return platform::SameText(name, "InitEnvironment"); }

// Characters, not bytes, of a UTF-8 text.
size_t CharCount(const std::string& text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Holds classes and methods apart; they are joined by class name only when DeclaredActionClasses
// is asked.
struct DeclaredTables {
  std::mutex lock;
  std::vector<TActionClassInfo> classes;
  // Methods declared before their class (any order within a unit).
  std::vector<std::pair<std::string, TMethodInfo>> methods;
};

DeclaredTables& Tables() {
  // Built on first use, so declarations made during static initialisation find it ready whatever
  // the order of the units.
  static DeclaredTables tables;
  return tables;
}

}  // namespace

// ---------------------------------------------------------------- declarations

bool DeclareActionClass(const char* className, const char* nameSpace,
                        std::function<std::unique_ptr<TCefActionObject>()> create) {
  DeclaredTables& t = Tables();
  std::lock_guard guard(t.lock);
  t.classes.push_back({className, nameSpace, std::move(create), {}});
  return true;
}

bool DeclareActionMethod(const char* className, const char* exportName, const char* methodName,
                         TActionMethodType type, TActionInvoker invoke) {
  DeclaredTables& t = Tables();
  std::lock_guard guard(t.lock);
  TMethodInfo info;
  // Pages call the export name: EncryptStr answers to "Enc", while Status, declared with an empty
  // one, answers to "Status".
  info.sExportName = (exportName == nullptr || *exportName == '\0') ? methodName : exportName;
  info.sRealFunName = methodName;
  info.ExeType = type;
  info.invoke = std::move(invoke);
  t.methods.emplace_back(className, std::move(info));
  return true;
}

std::vector<TActionClassInfo> DeclaredActionClasses() {
  DeclaredTables& t = Tables();
  std::lock_guard guard(t.lock);
  // Methods are added to a copy. The table stays as declared, and a second call doesn't double
  // them.
  std::vector<TActionClassInfo> result = t.classes;
  for (TActionClassInfo& c : result) {
    for (const auto& [className, method] : t.methods) {
      if (className == c.className) c.methods.push_back(method);
    }
  }
  return result;
}

// ---------------------------------------------------------------- TCallerContext

TCallerContext::TCallerContext(intf::IntfPtr<IAppContext> aCallerParam) : FCallerParam(std::move(aCallerParam)) {
  if (!FCallerParam) throw std::invalid_argument("TCallerContext.Create 必须传aCallerParam");
  IJsCallerInf* caller = nullptr;
  FCallerParam->JsCaller(&caller);
  jsCaller_ = intf::IntfPtr<IJsCallerInf>::Adopt(caller);
  IControlParamsInf* params = nullptr;
  FCallerParam->ControlParams(&params);
  controlParams_ = intf::IntfPtr<IControlParamsInf>::Adopt(params);
}

// Without a caller interface the count is 0, which makes ParamText give "" and ParamInt its
// default with no further null test.
int32_t TCallerContext::ParamCount() const { return jsCaller_ ? jsCaller_->FunCount() : 0; }

std::string TCallerContext::ParamText(int32_t index) const {
  if (index < 0 || index >= ParamCount()) return {};
  const char* value = jsCaller_->GetFunParamValue(index);
  // A std::string must not be built from a null pointer, so null is turned into empty text.
  return value == nullptr ? std::string() : std::string(value);
}

int32_t TCallerContext::ParamInt(int32_t index, int32_t def) const {
  if (index < 0 || index >= ParamCount()) return def;
  return jsCaller_->GetFunParamAsInteger(index, def);
}

// ---------------------------------------------------------------- TCefActionReference

TCefActionReference::TCefActionReference(TCefActionDispatch& owner, const TActionClassInfo& info)
    : owner_(owner), FNamespace(info.nameSpace), className_(info.className), create_(info.create) {
  for (const TMethodInfo& method : info.methods) AddActionMethod(method);
}

void TCefActionReference::AddActionMethod(const TMethodInfo& aMethod) {
  // A second method with the same export name replaces and frees the first. Entries must therefore
  // be settled before calls begin, because queued tasks keep bare pointers to them.
  FlstMethods[aMethod.sExportName] = std::make_unique<TMethodInfo>(aMethod);
}

PMethodInfo TCefActionReference::GetMethodInfo(const std::string& aCallName) const {
  try {
    const auto it = FlstMethods.find(aCallName);
    return it == FlstMethods.end() ? nullptr : it->second.get();
  } catch (const std::exception& e) {
    owner_.ShowMessage(std::string("GetMethodInfo 异常:") + e.what());
    return nullptr;
  }
}

// Creates the object once and holds instanceLock_ until its InitEnvironment has returned, so
// another thread can't get a half-prepared object. InitEnvironment runs through CallActionFun,
// which enters here again on the same thread; the lock must allow that.
TCefActionObject* TCefActionReference::GetActInstance(bool bNeedCallInit) {
  std::lock_guard guard(instanceLock_);
  if (!FActInstance) {
    FActInstance = create_();
    // Set before InitEnvironment, which may already log or call other actions through the
    // dispatcher.
    FActInstance->dispatch_ = &owner_;
    if (bNeedCallInit) {
      std::unique_ptr<TCallerContext> none;
      CallActionFun("InitEnvironment", none);
    }
  }
  return FActInstance.get();
}

// Finds the method, makes sure the object exists and decides where it runs. CLSync means that
// FRetValue holds the answer, CLAsync that the worker now owns the context and `aContext` is
// empty.
TCurrentCallerType TCefActionReference::CallActionFun(const std::string& aFunName,
                                                      std::unique_ptr<TCallerContext>& aContext) {
  const PMethodInfo info = GetMethodInfo(aFunName);
  if (info == nullptr || info->sRealFunName.empty()) return CLError;
  const bool isInit = IsInitEnvironment(aFunName);
  // A direct call of InitEnvironment creates the object without the automatic one; otherwise the
  // first such call would run it twice.
  TCefActionObject* object = GetActInstance(!isInit);
  if (object == nullptr) return CLError;
  // Only a call with a caller number can be answered later. Without one, or without a context,
  // even an actASync method runs right here.
  if (info->ExeType == actASync && aContext && aContext->CallerParam()->CallerNO() != 0) {
    return owner_.AppendRunTask(object, info, aContext, className_) ? CLAsync : CLError;
  }
  std::string answer = info->invoke(*object, aContext.get());
  // Here CLError means only that there is no answer to deliver; the method has run.
  if (isInit || !aContext) return CLError;
  // An empty answer leaves alone what the method may have put into FRetValue itself.
  if (!answer.empty()) aContext->FRetValue = std::move(answer);
  return CLSync;
}

// ---------------------------------------------------------------- workers

TTaskStackThread::~TTaskStackThread() = default;

// Kept out of the constructor because the thread calls Execute of the derived class, which must be
// fully built by then.
void TTaskStackThread::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

// Lets the current task finish and joins the thread. Tasks still waiting are dropped unrun, so
// their pages get no answer. Calling it again, or before Start, does nothing.
void TTaskStackThread::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  {
    // Taking the lock for a moment lets a worker that has just tested its wait condition reach the
    // wait, so the wake-up below isn't lost.
    std::lock_guard guard(FLock);
  }
  wake_.notify_all();
  thread_.join();
}

size_t TTaskStackThread::Pending() const {
  std::lock_guard guard(FLock);
  return FStack.size();
}

void TTaskStackThread::Push(std::unique_ptr<TTaskInfo> task) {
  {
    std::lock_guard guard(FLock);
    FStack.push_back(std::move(task));
  }
  wake_.notify_all();
}

// Takes the newest task first: if A, B and C arrive while the worker is busy, they run as C, B, A.
// Gives null at once when nothing waits.
std::unique_ptr<TTaskInfo> TTaskStackThread::Pop() {
  std::lock_guard guard(FLock);
  if (FStack.empty()) return nullptr;
  std::unique_ptr<TTaskInfo> task = std::move(FStack.back());
  FStack.pop_back();
  return task;
}

// Pauses for up to `ms`; a stop request ends it early, and so does a waiting task if `wakeOnTask`
// is set. False tells the caller that the worker has to stop.
bool TTaskStackThread::Sleep(std::stop_token stop, int ms, bool wakeOnTask) {
  std::unique_lock lock(FLock);
  wake_.wait_for(lock, stop, std::chrono::milliseconds(ms), [&] { return wakeOnTask && !FStack.empty(); });
  return !stop.stop_requested();
}

bool TAsyRunTask::AppendTask(TCefActionObject* ActInstance, PMethodInfo mthInfo,
                             std::unique_ptr<TCallerContext> aContext, const std::string& MetaclassType) {
  owner_.Log(fmt::format("异步任务添加:{}[{}]{}", mthInfo->sExportName, mthInfo->sRealFunName, MetaclassType));
  auto task = std::make_unique<TTaskInfo>();
  // Object and method entry are borrowed from the reference; only the context belongs to the task.
  task->ActInstance = ActInstance;
  task->mthInfo = mthInfo;
  task->aContext = std::move(aContext);
  task->MetaclassType = MetaclassType;
  Push(std::move(task));
  return true;
}

void TAsyRunTask::Execute(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::unique_ptr<TTaskInfo> task = Pop();
    if (!task) {
      Sleep(stop, 100, true);
      continue;
    }
    // Stays valid for the log lines after the task is released, as the entry belongs to the method
    // table.
    const PMethodInfo info = task->mthInfo;
    try {
      owner_.Log(fmt::format("异步任务，获取到一个任务:{}[{}]", info->sExportName, info->sRealFunName));
      owner_.Log(fmt::format("异步任务执行:{}[{}]{}", info->sExportName, info->sRealFunName, task->MetaclassType));
      TCallerContext* context = task->aContext.get();
      // Here even an empty answer is stored and sent, so the page's callback still comes.
      context->FRetValue = info->invoke(*task->ActInstance, context);
      IAppContext* call = context->CallerParam();
      // The web view and caller number lead back to the waiting page callback. If the method or
      // this call throws, the page hears nothing and only the log shows it.
      owner_.Hostara().JsCaller().CallJsFunction(call->WebID(), call->CallerNO(), context->FRetValue);
    } catch (const std::exception& e) {
      owner_.Log(fmt::format("异步执行:{}[{}]时异常:{}", info->sExportName, info->sRealFunName, e.what()));
    } catch (...) {
      owner_.Log(fmt::format("异步执行:{}[{}]时异常:{}", info->sExportName, info->sRealFunName, "unknown"));
    }
    try {
      task.reset();
    } catch (const std::exception& e) {
      owner_.Log(fmt::format("异步释放:{}[{}]时异常:{}", info->sExportName, info->sRealFunName, e.what()));
    }
  }
  owner_.Log("异步任务线程已退出！");
}

bool TAsyGetMessage::AppendTask(std::unique_ptr<TCallerContext> aContext, TNotifyType aNotifyType) {
  owner_.Log("TAsyGetMessage 添加成功");
  auto task = std::make_unique<TTaskInfo>();
  task->notifyType = aNotifyType;
  task->aContext = std::move(aContext);
  Push(std::move(task));
  return true;
}

// Tries up to kNotifyTries times, one second apart, as the page may not have registered its
// function yet. An exception counts as a failed try. The worker is busy all that time, so other
// queued notices wait.
void TAsyGetMessage::Notify(std::stop_token stop, const std::string& function, const std::vector<TVarRec>& args,
                            const std::string& startLog, const std::string& doneLog, const std::string& retryLog) {
  for (int attempt = 0; attempt < kNotifyTries; ++attempt) {
    owner_.Log(startLog);
    bool sent = false;
    try {
      sent = owner_.Hostara().JsCaller().CallRegisterFun(function, args);
    } catch (const std::exception& e) {
      owner_.Log(fmt::format("{}异常:{}", function, e.what()));
    }
    if (sent) {
      owner_.Log(doneLog);
      return;
    }
    owner_.Log(retryLog);
    // New tasks don't shorten this pause; only a stop request does, and it ends the tries.
    if (!Sleep(stop, 1000, false)) return;
  }
}

void TAsyGetMessage::Execute(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::unique_ptr<TTaskInfo> task = Pop();
    if (task) {
      try {
        TCallerContext* context = task->aContext.get();
        if (task->notifyType == NTMsg) {
          owner_.Log("同步拉消息开始！");
          // SynFetchMsg is marked actALL, so it runs on this thread and the answer is in the
          // context when the call returns.
          owner_.CallActionFun("msg.SynFetchMsg", task->aContext);
          // Fetched again because CallActionFun takes the context by reference and may have moved
          // it away.
          context = task->aContext.get();
          const std::string answer = context != nullptr ? context->FRetValue : std::string();
          owner_.Log("同步拉消息结束！");
          // Short answers aren't worth a notice: "[]" has two characters and is dropped, as is
          // empty text.
          if (context != nullptr && CharCount(answer) > 5) {
            const std::string bizType = context->ParamText(0);
            Notify(stop, "MessageNotify", {TVarRec::Str(bizType), TVarRec::Str(answer)},
                   fmt::format("消息通知开始[{}]！", bizType), fmt::format("消息通知已送达[{}]！", bizType),
                   "未找到消息通知函数，稍候重试！");
          }
        } else if (context != nullptr && context->ParamCount() >= 1) {
          const std::string text = context->ParamText(0);
          Notify(stop, "UserLoginNotify", {TVarRec::Str(text)}, fmt::format("用户登录通知开始[len={}]！", CharCount(text)),
                 "用户登录通知已送达！", "未找到用户登录通知函数，稍候重试！");
        }
      } catch (const std::exception& e) {
        owner_.Log(fmt::format("TAsyGetMessage 异常:{}", e.what()));
      }
      // Releases the context before the pause rather than holding it through the half second.
      task.reset();
    }
    // Waits after a finished task too, so two queued tasks start at least half a second apart.
    Sleep(stop, 500, false);
  }
}

// ---------------------------------------------------------------- dispatcher

TCefActionDispatch::TCefActionDispatch(THostara& hostara, fs::path programDir)
    : hostara_(hostara), programDir_(std::move(programDir)) {}

TCefActionDispatch::~TCefActionDispatch() {
  // The workers use the action objects and the framework: they go first.
  StopWorkers();
}

void TCefActionDispatch::StopWorkers() {
  std::unique_ptr<TAsyRunTask> runTask;
  std::unique_ptr<TAsyGetMessage> getMessage;
  {
    std::lock_guard guard(workerLock_);
    // Set under the lock that the append methods take. A GetMessage still running on the task
    // worker then has its background pull refused instead of starting a new thread during
    // shutdown.
    stopped_ = true;
    runTask = std::move(runTask_);
    getMessage = std::move(getMessage_);
  }
  // Joined outside the lock: a worker may still be reaching for the other.
  getMessage.reset();
  runTask.reset();
}

// Starts the worker with the first task. Once stopped it returns false and leaves `aContext` with
// the caller; otherwise the context is moved into the task.
bool TCefActionDispatch::AppendRunTask(TCefActionObject* ActInstance, PMethodInfo mthInfo,
                                       std::unique_ptr<TCallerContext>& aContext, const std::string& MetaclassType) {
  std::lock_guard guard(workerLock_);
  if (stopped_) return false;
  if (!runTask_) {
    runTask_ = std::make_unique<TAsyRunTask>(*this);
    runTask_->Start();
  }
  return runTask_->AppendTask(ActInstance, mthInfo, std::move(aContext), MetaclassType);
}

bool TCefActionDispatch::AppendMessageTask(std::unique_ptr<TCallerContext> aContext, TNotifyType aNotifyType) {
  std::lock_guard guard(workerLock_);
  if (stopped_) return false;
  // The message worker is likewise created only when a first notice or pull is queued.
  if (!getMessage_) {
    getMessage_ = std::make_unique<TAsyGetMessage>(*this);
    getMessage_->Start();
  }
  return getMessage_->AppendTask(std::move(aContext), aNotifyType);
}

size_t TCefActionDispatch::PendingRunTasks() {
  std::lock_guard guard(workerLock_);
  // Counts waiting tasks only; the one being run has already left the stack.
  return runTask_ ? runTask_->Pending() : 0;
}

size_t TCefActionDispatch::PendingMessageTasks() {
  std::lock_guard guard(workerLock_);
  return getMessage_ ? getMessage_->Pending() : 0;
}

void TCefActionDispatch::InitAllModules() {
  // Pulls in the `sys` unit only. The `msg` and `app` actions must have been linked by
  // LinkShellActions before this point to be among the declared classes.
  LinkBusinessUnit();
  for (const TActionClassInfo& info : DeclaredActionClasses()) RegisterClass(info);
}

void TCefActionDispatch::RegisterClass(const TActionClassInfo& info) {
  std::lock_guard guard(registryLock_);
  // The first class of a namespace stays and later ones are ignored, so pointers given out by
  // GetActionReference aren't left dangling by a second registration.
  if (FlstActions.count(info.nameSpace) != 0) return;
  FlstActions.emplace(info.nameSpace, std::make_unique<TCefActionReference>(*this, info));
}

bool TCefActionDispatch::IsRegistered(const std::string& nameSpace) const {
  std::lock_guard guard(registryLock_);
  return FlstActions.count(nameSpace) != 0;
}

TCefActionReference* TCefActionDispatch::GetActionReference(const std::string& nameSpace) {
  try {
    std::lock_guard guard(registryLock_);
    const auto it = FlstActions.find(nameSpace);
    return it == FlstActions.end() ? nullptr : it->second.get();
  } catch (const std::exception& e) {
    ShowMessage(std::string("GetActionReference 异常：") + e.what());
    return nullptr;
  }
}

// These names are refused as page namespaces in any letter case, even if such a library lies in
// the program folder.
bool IsSystemLibraryName(const std::string& nameSpace) {
  for (const char* name : {"Hostara", "VLAccount", "VLNative", "VLWebLogin", "VLPNSApi", "QPGrant", "VLClassRegistry"}) {
    if (platform::SameText(nameSpace, name)) return true;
  }
  return false;
}

fs::path TCefActionDispatch::NamespaceLibrary(const std::string& nameSpace) const {
  // A page names the namespace: only a plain file name directly in the
  // program folder may answer, never a path of the page's choosing.
  if (nameSpace.empty() || nameSpace.find_first_of(std::string("/\\:\0", 4)) != std::string::npos ||
      nameSpace.find("..") != std::string::npos) {
    return {};
  }
  if (IsSystemLibraryName(nameSpace)) return {};
  const fs::path candidate = programDir_ / platform::PlatformModuleName(nameSpace + ".dll");
  // The overload with an error code gives false for an unreadable path instead of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return {};
  // Any other library of the program folder answers only when it says it
  // is one.
  platform::Module module = platform::Module::Load(candidate);
  // A library that doesn't load or lacks the marker gives an empty path, and the name is then
  // looked up among the registered namespaces.
  if (!module || module.FindSymbol(kNamespaceMarker) == nullptr) return {};
  return candidate;
}

TCurrentCallerType TCefActionDispatch::CallActionFun(const std::string& sAction,
                                                     std::unique_ptr<TCallerContext>& aContext) {
  // Splits at the first dot: "a.b.c" means method "b.c" of namespace "a". A name without a dot, or
  // with an empty half, is an error.
  const size_t dot = sAction.find('.');
  if (dot == std::string::npos) return CLError;
  const std::string nameSpace = platform::Trim(sAction.substr(0, dot), platform::TrimSet::Controls);
  const std::string method = platform::Trim(sAction.substr(dot + 1), platform::TrimSet::Controls);
  if (nameSpace.empty() || method.empty()) return CLError;

  // Asked before the registry, so a marked library takes the call ahead of a registered namespace
  // of the same name.
  const fs::path library = NamespaceLibrary(nameSpace);
  if (!library.empty()) {
    if (aContext && aContext->ControlParams() != nullptr) {
      // Library and function travel as control parameters, which leaves the page's own parameters
      // in their places for DllFun.
      aContext->ControlParams()->SetParamValue("path", library.string().c_str());
      aContext->ControlParams()->SetParamValue("funName", method.c_str());
    }
    TCefActionReference* app = GetActionReference("app");
    return app == nullptr ? CLError : app->CallActionFun("DllFun", aContext);
  }
  TCefActionReference* reference = GetActionReference(nameSpace);
  return reference == nullptr ? CLError : reference->CallActionFun(method, aContext);
}

// The way for the program's own code to call an action. Only an answer given at once comes back; a
// failure, an unknown name and a call moved to the worker all give "".
std::string TCefActionDispatch::CallActionFun(const std::string& sAction, const std::vector<TVarRec>& Args) {
  try {
    auto context = std::make_unique<TCallerContext>(hostara_.GetAppContext());
    TJsCaller::TranParamToJsCallerInf(Args, context->JsCaller());
    if (CallActionFun(sAction, context) == CLSync && context) return context->FRetValue;
    return {};
  } catch (const std::exception& e) {
    Log(fmt::format("CallActionFun 异常：{}", e.what()));
    return {};
  }
}

// Entry for calls from a page. It delivers only CLSync answers: for CLAsync the worker calls back
// later, and for CLError the page gets nothing.
TCurrentCallerType TCefActionDispatch::AnswerPageCall(const std::string& sEventName, IAppContext* aAppContext) {
  if (aAppContext == nullptr) return CLError;
  std::unique_ptr<TCallerContext> context;
  TCurrentCallerType result = CLError;
  try {
    context = std::make_unique<TCallerContext>(intf::IntfPtr<IAppContext>(aAppContext));
    result = CallActionFun(sEventName, context);
  } catch (const std::exception& e) {
    // An action's failure never reaches the framework's event callback; the
    // page gets no answer.
    Log(fmt::format("CallActionFun 异常：{}", e.what()));
    return CLError;
  } catch (...) {
    Log("CallActionFun 异常：unknown");
    return CLError;
  }
  if (result != CLSync || !context) return result;
  try {
    // With a caller number the page waits for a callback; without one the answer is set as the
    // return data of the call itself.
    if (aAppContext->CallerNO() != 0) {
      hostara_.JsCaller().CallJsFunction(aAppContext->WebID(), aAppContext->CallerNO(), context->FRetValue);
    } else if (context->JsCaller() != nullptr) {
      context->JsCaller()->SetRetData(context->FRetValue.c_str());
    }
  } catch (const std::exception& e) {
    // A failed delivery is only logged; the result still says CLSync because the action did run.
    Log(fmt::format("CallActionFun 异常：{}", e.what()));
  }
  return result;
}

// Wraps the arguments in a new context, as a page call would have them, for the message worker.
// False when the framework gives no usable context or the workers have been stopped.
bool TCefActionDispatch::QueueNotifyTask(const std::string& label, TNotifyType aNotifyType,
                                         const std::vector<TVarRec>& Args) {
  bool added = false;
  try {
    auto context = std::make_unique<TCallerContext>(hostara_.GetAppContext());
    TJsCaller::TranParamToJsCallerInf(Args, context->JsCaller());
    added = AppendMessageTask(std::move(context), aNotifyType);
  } catch (const std::exception&) {
    added = false;
  }
  Log(added ? fmt::format("添加异步执行[{}]成功", label) : fmt::format("添加异步执行[{}]失败！", label));
  return added;
}

void TCefActionDispatch::SetMessageBoxService(TMessageBoxService service) {
  std::lock_guard guard(serviceLock_);
  messageBox_ = std::move(service);
}

void TCefActionDispatch::ShowMessage(const std::string& text) {
  TMessageBoxService service;
  {
    std::lock_guard guard(serviceLock_);
    // Copied so that the service runs without the lock; a message box may stay open long, and the
    // service may be replaced meanwhile.
    service = messageBox_;
  }
  if (service) {
    service(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

// Swallows failures because it is called from catch blocks and worker loops, where another
// exception would break the error handling itself.
void TCefActionDispatch::Log(const std::string& text) {
  try {
    hostara_.WriteLog(text);
  } catch (const std::exception&) {
    // No framework, no log.
  }
}

}  // namespace shell

// Page actions: how a dotted page call ("msg.GetMessage") finds the code
// that answers it, runs it, and answers the page.
//
// An action class derives from TCefActionObject and declares its namespace
// and its page-callable methods in a static table, next to its definition:
//
//   CEF_ACTION(TSys, "sys");
//   CEF_ACTION_METHOD(TSys, EncryptStr, "Enc", actASync);
//   CEF_ACTION_METHOD(TSys, InitEnvironment, "", actALL);
//
// A method takes the call context (null when the shell itself prepares the
// object) and returns the answer text; InitEnvironment may return bool.
// Each namespace has one action object, default-constructed on its first
// call and prepared by its InitEnvironment first; the main thread and both
// workers share it, so each action class guards its own fields.
//
// TCefActionDispatch is the dispatcher the shell's context owns: the
// registry, both forms of CallActionFun, answering page calls, and the two
// workers (TAsyRunTask for queued asynchronous actions, TAsyGetMessage for
// message pulls and page notifications). Both workers are stopped and
// joined when the dispatcher goes, before the framework.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "shell/core/u_cefInterface.h"

namespace shell {

// A library beside the program answers for the namespace of its name only
// when it exports a symbol of this name (of any kind), for example
//   extern "C" VL_EXPORT const int VLPageNamespace = 1;
inline constexpr const char* kNamespaceMarker = "VLPageNamespace";
// The system's own libraries (framework, account module, plug-ins, push and
// upgrade clients, class registry), by namespace name without case: never
// namespace libraries, whatever they export.
bool IsSystemLibraryName(const std::string& nameSpace);


enum TActionMethodType : int { actSync = 0, actASync = 1, actALL = 2 };
enum TCurrentCallerType : int { CLError = 0, CLSync = 1, CLAsync = 2 };
enum TNotifyType : int { NTMsg = 0, NTUser = 1 };

// One page call: the framework's context and the answer.
class TCallerContext {
 public:
  // Raises std::invalid_argument "TCallerContext.Create 必须传aCallerParam"
  // without a context.
  explicit TCallerContext(intf::IntfPtr<IAppContext> aCallerParam);

  IAppContext* CallerParam() const { return FCallerParam.get(); }
  // The call's script caller and control parameters (never null).
  IJsCallerInf* JsCaller() const { return jsCaller_.get(); }
  IControlParamsInf* ControlParams() const { return controlParams_.get(); }

  // Parameters of the page call by position.
  int32_t ParamCount() const;
  std::string ParamText(int32_t index) const;
  int32_t ParamInt(int32_t index, int32_t def = 0) const;

  std::string FRetValue;

 private:
  intf::IntfPtr<IAppContext> FCallerParam;
  intf::IntfPtr<IJsCallerInf> jsCaller_;
  intf::IntfPtr<IControlParamsInf> controlParams_;
};

class TCefActionDispatch;

class TCefActionObject {
 public:
  virtual ~TCefActionObject() = default;
  // The dispatcher whose namespace made the object (null for an object
  // made elsewhere): actions reach the framework and other actions by it.
  TCefActionDispatch* Dispatch() const { return dispatch_; }

 private:
  friend class TCefActionReference;
  TCefActionDispatch* dispatch_ = nullptr;
};

using TActionInvoker = std::function<std::string(TCefActionObject&, TCallerContext*)>;

struct TMethodInfo {
  std::string sExportName;
  std::string sRealFunName;
  TActionMethodType ExeType = actSync;
  TActionInvoker invoke;
};
using PMethodInfo = const TMethodInfo*;

// What the static tables declare about one class.
struct TActionClassInfo {
  std::string className;
  std::string nameSpace;
  std::function<std::unique_ptr<TCefActionObject>()> create;
  std::vector<TMethodInfo> methods;  // in declaration order
};

// The classes declared so far, in declaration order.
std::vector<TActionClassInfo> DeclaredActionClasses();
bool DeclareActionClass(const char* className, const char* nameSpace,
                        std::function<std::unique_ptr<TCefActionObject>()> create);
bool DeclareActionMethod(const char* className, const char* exportName, const char* methodName,
                         TActionMethodType type, TActionInvoker invoke);

class TCefActionDispatch;

// One namespace: its class, its methods by export name (with case) and its
// action object.
class TCefActionReference {
 public:
  TCefActionReference(TCefActionDispatch& owner, const TActionClassInfo& info);
  const std::string& Namespace() const { return FNamespace; }
  const std::string& ClassName() const { return className_; }
  // A later method of the same export name replaces the earlier.
  void AddActionMethod(const TMethodInfo& aMethod);
  PMethodInfo GetMethodInfo(const std::string& aCallName) const;
  // The namespace's object, created (and prepared by InitEnvironment when
  // asked) on first use.
  TCefActionObject* GetActInstance(bool bNeedCallInit);
  TCurrentCallerType CallActionFun(const std::string& aFunName, std::unique_ptr<TCallerContext>& aContext);

 private:
  TCefActionDispatch& owner_;
  std::string FNamespace;
  std::string className_;
  std::function<std::unique_ptr<TCefActionObject>()> create_;
  std::map<std::string, std::unique_ptr<TMethodInfo>> FlstMethods;
  std::recursive_mutex instanceLock_;
  std::unique_ptr<TCefActionObject> FActInstance;
};

struct TTaskInfo {
  TCefActionObject* ActInstance = nullptr;
  PMethodInfo mthInfo = nullptr;
  TNotifyType notifyType = NTMsg;  // tasks of the message worker
  std::unique_ptr<TCallerContext> aContext;
  std::string MetaclassType;
};

// A worker thread with a last-in-first-out task stack under its own lock.
class TTaskStackThread {
 public:
  virtual ~TTaskStackThread();
  void Start();
  // Asks the thread to stop, wakes it and joins it.
  void Stop();
  size_t Pending() const;

 protected:
  void Push(std::unique_ptr<TTaskInfo> task);
  std::unique_ptr<TTaskInfo> Pop();
  // Sleeps `ms` or until a stop is requested (or, when `wakeOnTask`, a task
  // arrives); false when stopping.
  bool Sleep(std::stop_token stop, int ms, bool wakeOnTask);
  virtual void Execute(std::stop_token stop) = 0;

 private:
  mutable std::mutex FLock;
  std::condition_variable_any wake_;
  std::vector<std::unique_ptr<TTaskInfo>> FStack;
  std::jthread thread_;
};

class TAsyRunTask final : public TTaskStackThread {
 public:
  explicit TAsyRunTask(TCefActionDispatch& owner) : owner_(owner) {}
  ~TAsyRunTask() override { Stop(); }
  bool AppendTask(TCefActionObject* ActInstance, PMethodInfo mthInfo, std::unique_ptr<TCallerContext> aContext,
                  const std::string& MetaclassType);

 private:
  void Execute(std::stop_token stop) override;
  TCefActionDispatch& owner_;
};

class TAsyGetMessage final : public TTaskStackThread {
 public:
  explicit TAsyGetMessage(TCefActionDispatch& owner) : owner_(owner) {}
  ~TAsyGetMessage() override { Stop(); }
  bool AppendTask(std::unique_ptr<TCallerContext> aContext, TNotifyType aNotifyType);

  static constexpr int kNotifyTries = 20;

 private:
  void Execute(std::stop_token stop) override;
  void Notify(std::stop_token stop, const std::string& function, const std::vector<TVarRec>& args,
              const std::string& startLog, const std::string& doneLog, const std::string& retryLog);
  TCefActionDispatch& owner_;
};

// Message boxes of the look-ups; tests install their own.
using TMessageBoxService = std::function<void(const std::string& text)>;

class TCefActionDispatch {
 public:
  // `programDir` is where libraries named after a namespace are looked for.
  TCefActionDispatch(THostara& hostara, std::filesystem::path programDir);
  ~TCefActionDispatch();
  TCefActionDispatch(const TCefActionDispatch&) = delete;
  TCefActionDispatch& operator=(const TCefActionDispatch&) = delete;

  // Registers every declared action class (the first class of a namespace
  // wins).
  void InitAllModules();
  void RegisterClass(const TActionClassInfo& info);
  bool IsRegistered(const std::string& nameSpace) const;

  // The dispatcher: a page call by its dotted name.
  TCurrentCallerType CallActionFun(const std::string& sAction, std::unique_ptr<TCallerContext>& aContext);
  // The shell's own calls: a new framework context with `Args`; the answer
  // when the action ran at once, else "".
  std::string CallActionFun(const std::string& sAction, const std::vector<TVarRec>& Args);
  // Answers a page call of web event 9 or 10 (dispatch, then 2029 or
  // SetRetData). Never throws.
  TCurrentCallerType AnswerPageCall(const std::string& sEventName, IAppContext* aAppContext);

  // Queues a page notification (message pull + MessageNotify, or
  // UserLoginNotify) for the message worker.
  bool QueueNotifyTask(const std::string& label, TNotifyType aNotifyType, const std::vector<TVarRec>& Args);

  // Hand a task to a worker, starting it on first use; false once the
  // workers were stopped.
  bool AppendRunTask(TCefActionObject* ActInstance, PMethodInfo mthInfo, std::unique_ptr<TCallerContext>& aContext,
                     const std::string& MetaclassType);
  bool AppendMessageTask(std::unique_ptr<TCallerContext> aContext, TNotifyType aNotifyType);
  // Tasks waiting on each worker (0 for a worker not started).
  size_t PendingRunTasks();
  size_t PendingMessageTasks();
  // Stops and joins both workers for good (also done by the destructor).
  void StopWorkers();

  void SetMessageBoxService(TMessageBoxService service);
  void ShowMessage(const std::string& text);
  // Logs through the framework; a missing framework drops the line.
  void Log(const std::string& text);
  THostara& Hostara() { return hostara_; }
  const std::filesystem::path& ProgramDir() const { return programDir_; }

  // The library for a namespace: lib<namespace>.so directly in the program
  // folder, only for plain names, that declares itself a namespace library
  // (exports kNamespaceMarker) and is none of the system's own libraries;
  // empty when there is none.
  std::filesystem::path NamespaceLibrary(const std::string& nameSpace) const;

 private:
  TCefActionReference* GetActionReference(const std::string& nameSpace);

  THostara& hostara_;
  std::filesystem::path programDir_;
  std::map<std::string, std::unique_ptr<TCefActionReference>> FlstActions;
  mutable std::mutex registryLock_;
  std::mutex serviceLock_;
  TMessageBoxService messageBox_;
  std::mutex workerLock_;
  bool stopped_ = false;
  std::unique_ptr<TAsyRunTask> runTask_;
  std::unique_ptr<TAsyGetMessage> getMessage_;
};

namespace detail {
template <class C, auto Method>
std::string Invoke(TCefActionObject& object, TCallerContext* context) {
  auto& self = static_cast<C&>(object);
  using R = decltype((self.*Method)(context));
  if constexpr (std::is_same_v<R, bool>) {
    (self.*Method)(context);
    return {};
  } else {
    return std::string((self.*Method)(context));
  }
}
}  // namespace detail

}  // namespace shell

#define CEF_ACTION_CONCAT2(a, b) a##b
#define CEF_ACTION_CONCAT(a, b) CEF_ACTION_CONCAT2(a, b)

// Declares class `Class` as the action class of namespace `NameSpace`.
#define CEF_ACTION(Class, NameSpace)                                                       \
  static const bool CEF_ACTION_CONCAT(cef_action_class_, __LINE__) =                       \
      ::shell::DeclareActionClass(#Class, NameSpace, []() -> std::unique_ptr<::shell::TCefActionObject> { \
        return std::make_unique<Class>();                                                  \
      })

// Declares `Class::Method` page-callable as `ExportName` ("" = the method's
// own name) of type `Type` (actSync, actASync, actALL).
#define CEF_ACTION_METHOD(Class, Method, ExportName, Type)                                              \
  static const bool CEF_ACTION_CONCAT(cef_action_method_, __LINE__) = ::shell::DeclareActionMethod(     \
      #Class, ExportName, #Method, ::shell::Type, &::shell::detail::Invoke<Class, &Class::Method>)

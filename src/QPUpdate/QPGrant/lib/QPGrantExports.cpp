// libQPGrant.so: the upgrade client library's exports (see
// base/intf/QPGrantIntf.h for the buffer contract).
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "QPUpdate/QPGrant/f_SQSJDispatch.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_QPEnvPublic.h"
#include "QPUpdate/common/f_QPServiceConfig.h"
#include "QPUpdate/common/f_UpdateGather.h"
#include "QPUpdate/common/f_VoreltabgupDispatch.h"
#include "base/intf/QPGrantIntf.h"
#include "platform/Export.h"

using namespace qpupdate;

namespace {

// A plain pointer: the unload routine below frees it, and must find it
// still there (static destructors of the library may run before it).
std::mutex gLock;
// Null until the first Dispatch() call. Every read or change of the pointer in this file happens
// under gLock.
TSQSJ_Dispatch* gDispatch = nullptr;

// Creates the dispatch object on first use, under gLock, so two host threads entering together get
// the same one. The lock covers only the lookup and creation. The calls made on the returned
// reference run outside it, so a long upgrade does not block FinalizaAuthorize from reading the
// pointer and aborting.
TSQSJ_Dispatch& Dispatch() {
  std::lock_guard lock(gLock);
  if (!gDispatch) gDispatch = new TSQSJ_Dispatch();
  return *gDispatch;
}

// Turns a null argument into empty text, because building a std::string from a null pointer is
// undefined. The result is a copy that no longer depends on the host's memory.
std::string In(const char* text) { return text ? std::string(text) : std::string(); }
// For log lines only: null appears as "nil", so it can be told from an empty argument, which In
// would make look the same.
std::string Shown(const char* text) { return text ? std::string(text) : std::string("nil"); }
// Reads the text the host placed in an in/out buffer. Either level of pointer may be null and then
// counts as empty text.
std::string InOut(char** buffer) { return buffer && *buffer ? ReadFixedBuffer(*buffer) : std::string(); }
// Writes into the buffer the host already owns. Nothing is allocated here, and when either pointer
// is null the text is dropped silently.
void CopyBack(char** buffer, const std::string& text) {
  if (buffer && *buffer) CopyToFixedBuffer(text, *buffer);
}

// Success leaves no line in the log; a code of -1 gives "错误号: -1".
void LogCode(int code) {
  if (code != 0) WriteDebugLog("错误号: " + std::to_string(code));
}

// Runs while the library is being loaded, before the host can call an export. GetUpdateGather is
// called for its effect alone. A standard exception is handled here because no caller up the stack
// could catch it.
__attribute__((constructor)) void LibraryLoaded() {
  try {
    GetUpdateGather();
  } catch (const std::exception& e) {
    HandleAppException(e);
  }
}

__attribute__((destructor)) void LibraryUnloading() {
  TSQSJ_Dispatch* dispatch = nullptr;
  {
    std::lock_guard lock(gLock);
    // The swap takes the pointer out under the lock and leaves null behind, so the object is
    // deleted once and the slow delete runs without holding gLock.
    std::swap(dispatch, gDispatch);
  }
  if (!dispatch) return;
  // Abort has to come before the delete, whose farewell to the service could otherwise sit in a
  // wait while the library unloads.
  dispatch->Abort();  // no waiting while the host goes away
  try {
    delete dispatch;  // sends the unregister command to a service it started
  } catch (...) {
  }
}

}  // namespace

VL_EXPORT bool UnregisterVoreltabgupIntf(const char* exe) {
  try {
    // The export and the function it calls share a name. The qualifier picks the one in qpupdate,
    // which takes std::string, rather than this global one. An exception becomes false, since none
    // may cross into the host.
    return qpupdate::UnregisterVoreltabgupIntf(In(exe));
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("UnregisterVoreltabgupIntf 异常! ") + e.what());
    return false;
  }
}

VL_EXPORT bool RegisterVoreltabgupIntf(const char* exe, const char* productID) {
  try {
    return qpupdate::RegisterVoreltabgupIntf(In(exe), In(productID));
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("RegisterVoreltabgupIntf 异常! ") + e.what());
    return false;
  }
}

// Parameters travel both ways: the text in aFuncParams is read first, the dispatch changes it in
// place, and it is copied back whether the check succeeded or not. After an exception neither
// buffer is written and the result is -1.
VL_EXPORT int CheckUpdateInfo(const char* pNsrsbh, const char* pProductLst, char** pUpdateInfoLst,
                              char** aFuncParams) {
  try {
    std::string params = InOut(aFuncParams);
    WriteDebugLog(fmt::format("CheckUpdateInfo Params: pNsrsbh={}, pProductLst={}, aFuncParams= {}", Shown(pNsrsbh),
                              Shown(pProductLst), params));
    std::string json;
    const int code =
        MapResultCode(Dispatch().CheckUpdateInfo(In(pNsrsbh), NormalizeProductList(In(pProductLst)), params, json));
    // The list buffer keeps its former content on failure, so the host should look at it only
    // after a result of 0.
    if (code == 0) CopyBack(pUpdateInfoLst, json);
    CopyBack(aFuncParams, params);
    LogCode(code);
    return code;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("获取升级信息异常! ") + e.what());
    return -1;
  }
}

VL_EXPORT int GetUpdateUrlInfos(const char* pRegId, const char* pNsrsbh, const char* pProductLst,
                                const char* pSwjgdm, char** aFuncParams) {
  try {
    std::string params = InOut(aFuncParams);
    // Sets requestparams to "a=5002&s=07380100010000&t=b" before the lookup, replacing a value the
    // host may have passed under that key. The host sees it too, as params is copied back.
    SetParamValueInPlace(params, "requestparams", fmt::format("a={}&s={}&t={}", "5002", "07380100010000", "b"));
    const int code =
        Dispatch().UrlDispatch().RetrieveUpdateUrls(In(pNsrsbh), In(pProductLst), In(pRegId), params, In(pSwjgdm));
    CopyBack(aFuncParams, params);
    const std::string serverTime = GetParamValue(params, "serverTime");
    // The clean-up of stale registrations follows the server's clock, not the local one, so it is
    // skipped when the server time is missing or blank.
    if (code == 0 && serverTime.find_first_not_of(" \t") != std::string::npos) {
      // The inner try keeps a server time that cannot be parsed from spoiling a successful lookup:
      // it is logged and code stays 0.
      try {
        GetServiceCfg(ParseDateTime(serverTime)).RemoveStaleRegistrations();
      } catch (const std::exception& e) {
        WriteDebugLog(std::string("获取到的服务器时间异常! ") + e.what());
      }
    }
    LogCode(code);
    return code;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("在线升级异常! ") + e.what());
    return -1;
  }
}

VL_EXPORT int kvtUpgrade(const char* pNsrsbh, const char* pProductLst, char** aFuncParams) {
  try {
    std::string params = InOut(aFuncParams);
    WriteDebugLog(fmt::format("kvtUpgrade Params: pNsrsbh={}, pProductLst={}, aFuncParams={}", Shown(pNsrsbh),
                              Shown(pProductLst), params));
    // Goes the same way as UpgradeOnline but with empty entry names and without looking at
    // SilentMode.
    const int code =
        MapResultCode(Dispatch().UpgradeOnline(In(pNsrsbh), NormalizeProductList(In(pProductLst)), params, ""));
    CopyBack(aFuncParams, params);
    LogCode(code);
    return code;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("Oxbrindle在线升级异常! ") + e.what());
    return -1;
  }
}

VL_EXPORT int Established(char** aFuncParams) {
  WriteDebugLog("Established Params: aFuncParams=" + InOut(aFuncParams));
  ProcessId pid = 0;
  // Answers 0 when a process runs from the service's program path and -1 otherwise. The process id
  // found is not used, and the parameter buffer is only read.
  const int code = FindProcessByPath(Dispatch().GetVoreltabgupPath(), pid) ? 0 : -1;
  LogCode(code);
  return code;
}

VL_EXPORT int UpgradeOnline(const char* pNsrsbh, const char* pProductLst, const char* pEntryNames,
                            char** aFuncParams) {
  try {
    std::string params = InOut(aFuncParams);
    WriteDebugLog(fmt::format("upgradeOnline Params: pNsrsbh={}, pProductLst={}, pEntryNames={}, aFuncParams= {}",
                              Shown(pNsrsbh), Shown(pProductLst), Shown(pEntryNames), params));
    const std::string products = NormalizeProductList(In(pProductLst));
    TSQSJ_Dispatch& dispatch = Dispatch();
    // Only the exact value "1" selects the silent path. A missing SilentMode, or one such as
    // "true", takes the ordinary one.
    const int internal = GetParamValue(params, "SilentMode") == "1"
                             ? dispatch.UpgradeOnlineSilent(In(pNsrsbh), products, params, In(pEntryNames))
                             : dispatch.UpgradeOnline(In(pNsrsbh), products, params, In(pEntryNames));
    const int code = MapResultCode(internal);
    CopyBack(aFuncParams, params);
    LogCode(code);
    return code;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("在线升级异常! ") + e.what());
    return -1;
  }
}

VL_EXPORT int RegBackgroundUpdate(const char* pRunningPath, const char* pEntryNames, const char* pLibPath,
                                  char** aFuncParams) {
  try {
    std::string params = InOut(aFuncParams);
    WriteDebugLog(fmt::format("RegBackgroundUpdate Params: pRunningPath={}, pEntryNames={}, pLibPath={}, "
                              "aFuncParams= {}",
                              Shown(pRunningPath), Shown(pEntryNames), Shown(pLibPath), params));
    // params is passed by name into the dispatch and may come back changed. On failure it is
    // logged as the error text and also returned to the host through aFuncParams.
    const int internal = Dispatch().RegBackgroundUpdate(In(pRunningPath), In(pEntryNames), params, In(pLibPath));
    WriteDebugLog("SQSJDispatch.RegBackgroundUpdate = " + std::to_string(internal));
    WriteDebugLog("aFuncParams = " + params);
    const int code = MapResultCode(internal);
    CopyBack(aFuncParams, params);
    if (code != 0) {
      LogCode(code);
      WriteDebugLog("错误信息：" + params);
    }
    return code;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("后台升级注册异常! ") + e.what());
    return -1;
  }
}

// Reads the pointer instead of calling Dispatch(), so finalising a library that was never used
// creates nothing. The object itself stays alive, and LibraryUnloading deletes it later.
VL_EXPORT void FinalizaAuthorize() {
  TSQSJ_Dispatch* dispatch = nullptr;
  {
    std::lock_guard lock(gLock);
    dispatch = gDispatch;
  }
  if (!dispatch) return;
  // Ends waits still running in other threads first, so that the finalising call after it is not
  // held up by them.
  dispatch->Abort();
  dispatch->FinalizaAuthorize();
}

VL_EXPORT int InitializeAuthorize(char** aFuncParams) {
  try {
    // Held const because this export only reads the buffer; nothing is copied back.
    const std::string params = InOut(aFuncParams);
    WriteDebugLog("InitializeAuthorize Params: aFuncParams= " + params);
    const int code = Dispatch().InitializeAuthorize(params);
    LogCode(code);
    return code;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("授权升级初始化异常! ") + e.what());
    return -1;
  }
}

// The exports keep the shared function types.
static_assert(std::is_same_v<decltype(::InitializeAuthorize), intf::InitializeAuthorizeFn>);
// The leading :: makes decltype look at the exported function and not at one of the same name in
// qpupdate.
static_assert(std::is_same_v<decltype(::FinalizaAuthorize), intf::FinalizaAuthorizeFn>);
static_assert(std::is_same_v<decltype(::RegBackgroundUpdate), intf::RegBackgroundUpdateFn>);
static_assert(std::is_same_v<decltype(::UpgradeOnline), intf::UpgradeOnlineFn>);
static_assert(std::is_same_v<decltype(::kvtUpgrade), intf::KvtUpgradeFn>);
static_assert(std::is_same_v<decltype(::Established), intf::EstablishedFn>);
static_assert(std::is_same_v<decltype(::GetUpdateUrlInfos), intf::GetUpdateUrlInfosFn>);
static_assert(std::is_same_v<decltype(::CheckUpdateInfo), intf::CheckUpdateInfoFn>);
static_assert(std::is_same_v<decltype(::RegisterVoreltabgupIntf), intf::RegisterVoreltabgupIntfFn>);
static_assert(std::is_same_v<decltype(::UnregisterVoreltabgupIntf), intf::UnregisterVoreltabgupIntfFn>);

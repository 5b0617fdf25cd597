/*
 * Runs the upgrade of the program in the host folder: it registers the program in QPUpdate.ini,
 * fetches update addresses into the cache and hands the installation to the separate service
 * program behind service_. InitializeAuthorize comes first and tidies the registry file and swaps
 * in a staged service program. UpgradeOnline and UpgradeOnlineSilent share RunRoad, while
 * CheckUpdateInfo stops after the request and reports the addresses as JSON. The steps pass data
 * through QPUpdate.ini and the cache file, so ids and entries are read again after each step that
 * may change them.
 */
#include "QPUpdate/QPGrant/f_SQSJDispatch.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "QPUpdate/common/f_UpdateGather.h"
#include "QPUpdate/common/f_VoreltabgupDispatch.h"
#include "platform/DateTime.h"
#include "platform/FileOps.h"
#include "platform/IniFile.h"
#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace fs = std::filesystem;

namespace qpupdate {

namespace {

// A begin-update that no service window took: the run was lost, which the
// caller learns as a failure (-1) instead of a success.
int HandOverFailed() {
  WriteDebugLog("升级命令未送达Voreltabgup, 本次升级未进行.");
  return -1;
}

// The whole trimmed text must be a decimal number. "12a" returns false although value may already
// hold 12, so callers have to test the result before using value.
bool ParseInt64(std::string_view text, int64_t& value) {
  const std::string t = platform::Trim(text);
  if (t.empty()) return false;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), value);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// Empty pieces are dropped, so a CR LF pair counts as one break: "a\r\n\r\nb" gives "a" and "b".
TStringList SplitLines(std::string_view text) {
  TStringList lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

const char* BoolText(bool value) { return value ? "True" : "False"; }

}  // namespace

// Folds an internal code into the small public one. The tests go from the low byte upwards and the
// first match wins: 0x01000C gives 4 because its low byte is 12, although its third byte alone
// would give 3. Likewise 0x010600 gives 10.
int MapResultCode(int internal) {
  if (internal == 0) return 0;
  if ((internal & 0xFF) == 12 || internal == 0x30000) return 4;
  if ((internal & 0xFF) == 98) return 5;
  if ((internal & 0xFF00) == 0x600) return 10;
  // Only the third byte counts here, so 0x190005 gives 25. An internal -1 masks to 0xFF0000 and a
  // small code such as 5 to 0; both end in the default, -1.
  switch (internal & 0xFF0000) {
    case 0x010000: return 3;
    case 0x060000: return 7;
    case 0x080000: return 1;
    case 0x190000: return 25;
    case 0xF10000: return 2;
    case 0xF20000: return 6;
    case 0xF30000: return 8;
    case 0xF40000: return 9;
    default: return -1;
  }
}

// A null entry gives {"urls":[]}, so the caller gets a valid document even without updates. The
// ordered type keeps the keys in the order written, and "isSilent" carries the install kind held
// in `forced`.
std::string UpdateInfoJson(const TRegInfo* info) {
  nlohmann::ordered_json urls = nlohmann::ordered_json::array();
  if (info)
    for (const TProductInfo& product : info->productInfos)
      for (const TUrlInfo& url : product.urlInfos)
        urls.push_back({{"startVer", url.startVer},
                        {"endVer", url.endVer},
                        {"isSilent", url.forced},
                        {"md5", url.md5},
                        {"productId", product.code},
                        {"url", url.url},
                        {"size", url.size}});
  nlohmann::ordered_json root;
  root["urls"] = std::move(urls);
  // The replace handler puts a substitute character for bytes that are not valid UTF-8; the
  // default handler would throw.
  return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// hostFolder_ is kept with its trailing slash; the mutex name and the path comparison in the
// registry clean-up build on that form.
TSQSJ_Dispatch::TSQSJ_Dispatch(std::string hostFolder)
    : hostFolder_(IncludeTrailingSlash(hostFolder)),
      service_(fs::path(hostFolder_) / platform::PlatformModuleName("Voreltabgup.exe")) {}

// An exception leaving a destructor ends the process, so whatever unregistering throws is dropped.
TSQSJ_Dispatch::~TSQSJ_Dispatch() {
  try {
    service_.UnregisterClient();
  } catch (...) {
  }
}

fs::path TSQSJ_Dispatch::RegistryFile() const { return fs::path(hostFolder_) / "QPUpdate.ini"; }
fs::path TSQSJ_Dispatch::GetVoreltabgupPath() const { return service_.Program(); }

// Inside the class this hides the free function of the same name and reads the host folder's file
// instead of the one in getCurAppPath(). The file is loaded anew on each call, so an id registered
// a moment ago is found.
std::string TSQSJ_Dispatch::getRegIDByPath(std::string_view folder) {
  TQPEnvUpgradeRegMgr registry(RegistryFile());
  registry.LoadClientInfos();
  const TQPEnvClientInfo* entry = registry.FindByPath(folder);
  return entry ? entry->regId : std::string();
}

// The library path tells the two kinds of registration apart: RegForegroundUpdate stores an empty
// one, RegBackgroundUpdate the path of a library that exists.
bool TSQSJ_Dispatch::hasRegBackgroundUpdate(std::string_view folder) {
  TQPEnvUpgradeRegMgr registry(RegistryFile());
  registry.LoadClientInfos();
  const TQPEnvClientInfo* entry = registry.FindByPath(folder);
  const bool result = entry && !platform::Trim(entry->libPath).empty();
  WriteDebugLog(std::string("hasRegBackgroundUpdate: ") + (result ? "-1" : "0"));
  return result;
}

// ---- start-up ------------------------------------------------------------------

int TSQSJ_Dispatch::InitializeAuthorize(const std::string&) {
  service_.Resume();  // a host that finalised and starts over
  try {
    RemoveOldQPUpdateIni(RegistryFile());
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("删除旧版本的QPUpdate.ini 异常.") + e.what());
  }
  // Neither this clean-up nor the installation below can stop the start: their failures are logged
  // and the result stays 0.
  DeleteInvalidClientInfoFromQPUpdateIni();
  InstallNewVoreltabgup();
  // Comes last because the installation may just have parked a replaced item in this folder.
  RemoveFolder(fs::path(hostFolder_) / kDeleteFilesFolder);
  return 0;
}

void TSQSJ_Dispatch::DeleteInvalidClientInfoFromQPUpdateIni() {
  try {
    if (!fs::exists(RegistryFile())) return;
    platform::IniFile ini(RegistryFile());
    bool changed = false;
    for (const std::string& regId : ini.ReadSection(kClientInfoSection)) {
      const std::string entry = ini.ReadString(kClientInfoSection, regId, "");
      const std::string path = IncludeTrailingSlash(GetParamValue(entry, "path"));
      // Only entries for this very folder survive. If a program folder is copied along with its
      // QPUpdate.ini, the copied entries still name the old place and are removed together with
      // their status sections.
      if (platform::SameText(path, hostFolder_)) continue;
      ini.DeleteKey(kClientInfoSection, regId);
      ini.EraseSection(std::string(kUpgradeStatusPrefix) + regId);
      changed = true;
    }
    // The file is written only after a removal. The exception goes to the handler below, so a
    // failed save ends as a log line.
    if (changed && !ini.Save()) throw std::runtime_error(RegistryFile().string());
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("DeleteInvalidClientInfoFromQPUpdateIni 清理注册信息异常.") + e.what());
  }
}

namespace {

// What a rename cannot replace and that is no program file (a folder in
// the program's place): it is parked in the folder's _DeleteFiles, then the
// new program takes the name; a failure puts it back.
bool ParkAndSwap(const fs::path& oldFile, const fs::path& newFile) {
  std::error_code ec;
  const fs::path parking = oldFile.parent_path() / kDeleteFilesFolder;
  // The error code is not tested here because a missing parking folder makes the following rename
  // fail, and that is handled.
  fs::create_directories(parking, ec);
  // The time stamp down to milliseconds keeps repeated parkings of the same name apart.
  const fs::path parked = parking / (oldFile.filename().string() +
                                     platform::FormatDateTime(".yyyymmddhhnnsszzz", platform::Now()) + ".delete");
  fs::rename(oldFile, parked, ec);
  if (ec) {
    WriteDebugLog("Rename oldFile failed. oldFile:" + oldFile.string());
    return false;
  }
  WriteDebugLog("Rename oldFile ok. oldFile:" + oldFile.string());
  fs::rename(newFile, oldFile, ec);
  if (!ec) {
    WriteDebugLog("Rename newFile ok. newFile:" + newFile.string());
    return true;
  }
  WriteDebugLog("Rename newFile failed. newFile:" + newFile.string());
  // The result is false even when the old item is back in place, because the new program was not
  // installed.
  std::error_code back;
  fs::rename(parked, oldFile, back);
  WriteDebugLog(back ? "从 delete文件恢复到原文件失败." : "从 delete文件恢复到原文件成功.");
  return false;
}

}  // namespace

// Swaps a staged VoreltabgupNew program in for the service program, guarded by a named mutex.
// Having no staged program is the normal case and returns 0.
int TSQSJ_Dispatch::InstallNewVoreltabgup() {
  // The folder is part of the name, so only starts from the same folder exclude one another.
  std::string name = hostFolder_ + "InstallQPUpdate";
  // Windows reserves the backslash in mutex names for the namespace prefix, so a plain path would
  // not do as a name.
  std::replace(name.begin(), name.end(), '\\', '/');
  bool existed = false;
  std::unique_ptr<platform::NamedMutex> mutex;
  try {
    mutex = platform::NamedMutex::Create(name, true, &existed);
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("InstallQPUpdate 互斥量创建失败. ") + e.what());
    return -1;
  }
  // Another start is already at work on the same folder, so there is nothing left to do and this
  // counts as success.
  if (existed) {
    WriteDebugLog(fmt::format("已经在执行 InstallQPUpdate，退出. CreateMutex = {}", 1));
    return 0;
  }
  int result = 0;
  const fs::path oldFile = service_.Program();
  const fs::path newFile = fs::path(hostFolder_) / platform::PlatformModuleName("VoreltabgupNew.exe");
  std::error_code ec;
  if (fs::exists(newFile, ec)) {
    ProcessId running = 0;
    // Wait at most five seconds for the old service to end. The outcome is not tested; whether the
    // rename below succeeds decides.
    if (FindProcessByPath(oldFile, running)) TerminateProcessAndWait(running, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool missing = !fs::exists(oldFile, ec);
    WriteDebugLog(std::string("not FileExists(sOldFile): ") + (missing ? "-1" : "0") + ".");
    // The new program takes the permission bits of the one it replaces,
    // then its name in one rename: the name holds a program that runs, the
    // old or the new one, at every instant. A running old program keeps
    // its file; nothing is deleted or parked first.
    if (const std::optional<unsigned> mode = platform::fileop::ModeOfReplacedFile(oldFile)) {
      // The bits are set while the file still has its staged name. If that fails, the old program
      // stays in place and the result is -1.
      if (const uint32_t code = platform::fileop::SetPermissionBits(newFile, *mode); code != 0) {
        WriteDebugLog(fmt::format("设置文件权限失败[{}]. {}", code, newFile.string()));
        mutex->Unlock();
        return -1;
      }
    }
    // Parking is tried only when the rename failed and ModeOfReplacedFile finds no program file
    // under the old name. If parking then works, the result stays 0; `code` remains the error of
    // this first rename in the log below.
    if (const uint32_t code = platform::fileop::MoveFile(newFile, oldFile, true); code == 0) {
      WriteDebugLog("Rename newFile ok. newFile:" + newFile.string());
    } else if (platform::fileop::ModeOfReplacedFile(oldFile) || !ParkAndSwap(oldFile, newFile)) {
      // A program file that refuses the rename (another process holds it)
      // stays; the staged program waits for the next start.
      WriteDebugLog(fmt::format("RenameFile failed. [{}] {}", code, newFile.string()));
      result = -1;
    }
  }
  mutex->Unlock();
  return result;
}

// ---- registration -----------------------------------------------------------------

int TSQSJ_Dispatch::RegBackgroundUpdate(std::string_view clientFolder, std::string_view entryNames,
                                        std::string& params, std::string_view libPath) {
  // `params` brings the settings in and takes the registry's message out, so each setting has to
  // be read before the assignment near the end.
  try {
    TQPEnvUpgradeRegMgr registry(RegistryFile());
    registry.Initialize();
    auto entry = registry.NewClientInfo();
    const std::string kvtGuid = GetParamValue(params, "KVTGUID");
    const std::string doUpdate = GetParamValue(params, "doUpdate");
    entry->path = IncludeTrailingSlash(clientFolder);
    entry->libPath = libPath;
    entry->exeLst = SplitLines(entryNames);
    entry->productName = GetParamValue(params, "ProductName");
    entry->nsrsbhList = GetParamValue(params, "nsrsbhlist");
    entry->productList.clear();
    WriteDebugLog(fmt::format("pRunningPath={}, pLibPath={}, pEntryNames={}, pNsrsbh={}, pProdList={}.", clientFolder,
                              libPath, entryNames, entry->nsrsbhList, entry->productList));
    WriteDebugLog(fmt::format("aFuncParams: {}, KVTGUID: {}, doUpdate: {}.", params, kvtGuid, doUpdate));
    // A KVTGUID that is not blank replaces the id the new entry came with.
    if (!platform::Trim(kvtGuid).empty()) entry->regId = platform::Trim(kvtGuid);
    // Only the exact text "99" turns automatic installation off; an empty doUpdate leaves it on.
    // ShowUpdateUI works the same way with "0".
    entry->autoInstall = doUpdate != "99";
    entry->showUpdateUI = GetParamValue(params, "ShowUpdateUI") != "0";
    std::error_code ec;
    // Tested before the registry is asked to store anything, so a wrong library path leaves no
    // registration behind.
    if (!fs::exists(fs::path(std::string(libPath)), ec)) {
      WriteDebugLog("客户端软件动态库不存在." + std::string(libPath) + "," + entry->libPath);
      return -1;
    }
    int result = registry.RegBackgroundUpdate(std::move(entry), params, true);
    // Addresses cached under this id belong to the time before this registration. They are dropped
    // whenever the registry reports an id, even if its result was a failure.
    if (!registry.LastRegId().empty()) {
      TUpdateCacheMgr& cache = GetUpdateCacheMgr();
      cache.RemoveRegInfo(registry.LastRegId());
    }
    // The registry's 1 counts as success here, as it does in RegForegroundUpdate.
    if (result == 1) result = 0;
    params = registry.MessageText();
    WriteDebugLog("UpgradeRegMgr.LastError： " + params);
    return result;
  } catch (const std::exception& e) {
    WriteDebugLog(e.what());
    return -1;
  }
}

int TSQSJ_Dispatch::RegForegroundUpdate(std::string_view regId, std::string_view nsrsbh, const std::string& params,
                                        bool autoInstall, std::string_view entryNames,
                                        std::string_view productList) {
  WriteDebugLog("TSQSJ_Dispatch.RegForegroundUpdate");
  try {
    TQPEnvUpgradeRegMgr registry(RegistryFile());
    registry.Initialize();
    // A complete background registration takes precedence: with both an id and a library path
    // present, nothing is written and the call succeeds. Going on would store an entry with an
    // empty library path, and hasRegBackgroundUpdate would then answer false.
    if (const TQPEnvClientInfo* known = registry.FindByPath(hostFolder_))
      if (!platform::Trim(known->regId).empty() && !platform::Trim(known->libPath).empty()) return 0;
    auto entry = registry.NewClientInfo();
    if (!platform::Trim(regId).empty()) entry->regId = platform::Trim(regId);
    entry->path = hostFolder_;
    entry->libPath.clear();
    entry->exeLst = SplitLines(entryNames);
    entry->nsrsbh = nsrsbh;
    entry->productList = productList;
    entry->autoInstall = autoInstall;
    entry->productName = GetParamValue(params, "ProductName");
    entry->showUpdateUI = GetParamValue(params, "ShowUpdateUI") != "0";
    const int result = registry.RegBackgroundUpdate(std::move(entry), params, false);
    return result == 1 ? 0 : result;
  } catch (const std::exception& e) {
    WriteDebugLog(e.what());
    return -1;
  }
}

// ---- online upgrade -------------------------------------------------------------------

void TSQSJ_Dispatch::ReadCallParams(const std::string& params) {
  appCmdParams_ = GetParamValue(params, "AppCMDParams");
  int64_t handle = 0;
  // Text that is not entirely a number gives handle 0, never a partly read one.
  clientMsgHandle_ = ParseInt64(GetParamValue(params, "ClientMsgHandle"), handle) ? handle : 0;
}

void TSQSJ_Dispatch::CallClientCallback(const std::string& params) {
  int64_t address = 0;
  // The address is expected in decimal: "0x1000" is refused because parsing stops at the x.
  // Missing, malformed and zero addresses all mean that there is no callback.
  if (!ParseInt64(GetParamValue(params, "CallbackFunc"), address) || address == 0) return;
  try {
    // The client passes the address of one of its own routines taking one
    // integer; it answers for that.
    reinterpret_cast<void (*)(int)>(static_cast<uintptr_t>(address))(0);
  } catch (...) {
    WriteDebugLog("传入的回调函数地址有问题.");
  }
}

// The common path of both online upgrades: register, request addresses, register again, then hand
// over to the service. It returns 0 when the service took the command and also when there was
// nothing to update, so 0 alone does not prove that an upgrade started.
int TSQSJ_Dispatch::RunRoad(std::string_view nsrsbh, std::string_view productList, std::string& params,
                            std::string_view entryNames, bool silent) {
  const std::string swjgdm = GetParamValue(params, "SWJG_DM");
  std::string regId = getRegIDByPath(hostFolder_);
  const std::string kvtGuid = GetParamValue(params, "KVTGUID");
  if (!kvtGuid.empty()) regId = kvtGuid;
  // Has to precede the request: with an empty id, the dispatcher looks the id up in the registry
  // file and skips the cache if it finds none. A failure is only logged because the registration
  // is repeated below.
  if (RegForegroundUpdate(regId, nsrsbh, params, true, entryNames, productList) != 0)
    WriteDebugLog("前台注册失败.");

  int result = urlDispatch_.RetrieveUpdateUrls(nsrsbh, productList, "", params, swjgdm);
  if (result != 0) return result;

  const std::string mainProductId = platform::Trim(GetParamValue(params, "mainProductID"));
  // The main product is passed on only for a host with a background registration; otherwise its id
  // is merely logged.
  if (!mainProductId.empty() && hasRegBackgroundUpdate(hostFolder_))
    RegisterVoreltabgupIntf(GetVoreltabgupPath().string(), mainProductId);
  else
    WriteDebugLog("sMainProductID:" + mainProductId);

  // This time a failure ends the run, since the id for the cache lookup is read from the registry
  // next. With a background registration the call returns 0 without writing.
  result = RegForegroundUpdate(kvtGuid, nsrsbh, params, true, entryNames, productList);
  WriteDebugLog("RegForegroundUpdate: " + std::to_string(result));
  if (result != 0) return result;

  // Replaces the id chosen at the start, because the registry may hold another one by now and the
  // answer was saved under the registered id.
  regId = getRegIDByPath(hostFolder_);
  WriteDebugLog("getRegIDByPath(getCurAppPath): " + regId);
  TUpdateCacheMgr& cache = GetUpdateCacheMgr();
  cache.LoadFromFile();
  if (cache.UrlCount(regId) > 0) {
    CallClientCallback(params);
    // Read before `params` is emptied; afterwards the setting would look absent and the window
    // would be shown.
    const bool showUI = GetParamValue(params, "ShowUpdateUI") != "0";
    params.clear();
    TUpdateGather& gather = GetUpdateGather();
    gather.SetIsForeInstall(true);
    // Only tells the gatherer whether the packages are already there; the command is sent either
    // way.
    const bool ready = IsPackageReady(regId, productList);
    gather.SetIsBackDownloaded(ready);
    if (!silent) WriteDebugLog(std::string("UpdateGather.IsBackDownloaded:") + BoolText(ready));
    service_.WaitForVoreltabgupStarted();
    // A silent run hides the window whatever ShowUpdateUI says; otherwise only "0" hides it.
    if (silent || !showUI) service_.HideUI();
    if (service_.SendBeginUpdateMsg(WM_UPDATEONLINE, appCmdParams_, clientMsgHandle_, true, !silent) != 0)
      return HandOverFailed();
  }
  return 0;
}

int TSQSJ_Dispatch::UpgradeOnline(std::string_view nsrsbh, std::string_view productList, std::string& params,
                                  std::string_view entryNames) {
  WriteDebugLog(fmt::format("aFuncParams: {}, KVTGUID: {}, doUpdate: {}, CallbackFunc {}.", params,
                            GetParamValue(params, "KVTGUID"), GetParamValue(params, "doUpdate"),
                            GetParamValue(params, "CallbackFunc")));
  // Must come before RunRoad, which empties `params` yet still needs the command line and the
  // window handle for the final message.
  ReadCallParams(params);
  return RunRoad(nsrsbh, productList, params, entryNames, false);
}

int TSQSJ_Dispatch::UpgradeOnlineSilent(std::string_view nsrsbh, std::string_view productList, std::string& params,
                                        std::string_view entryNames) {
  WriteDebugLog(fmt::format("aFuncParams: {}, KVTGUID: {}, doUpdate: {}, CallbackFunc {}.", params,
                            GetParamValue(params, "KVTGUID"), GetParamValue(params, "doUpdate"), ""));
  ReadCallParams(params);
  std::string regId = getRegIDByPath(hostFolder_);
  const std::string kvtGuid = GetParamValue(params, "KVTGUID");
  if (!kvtGuid.empty()) regId = kvtGuid;
  if (RegForegroundUpdate(regId, nsrsbh, params, true, entryNames, productList) != 0)
    WriteDebugLog("前台注册失败.");
  // If verified packages are already on disk, the command goes out without asking the server.
  // Otherwise the full path runs, including its own registrations.
  if (IsPackageReady(regId, productList)) {
    service_.WaitForVoreltabgupStarted();
    WriteDebugLog("Voreltabgup PID1:" + std::to_string(service_.UIProcessID()));
    service_.HideUI();
    WriteDebugLog("Voreltabgup PID2:" + std::to_string(service_.UIProcessID()));
    if (service_.SendBeginUpdateMsg(WM_UPDATEONLINE, appCmdParams_, clientMsgHandle_, true, true) != 0)
      return HandOverFailed();
    return 0;
  }
  return RunRoad(nsrsbh, productList, params, entryNames, true);
}

// The destructor unregisters again, so UnregisterClient has to stand a second call. Resume() in
// InitializeAuthorize is the counterpart for a host that starts over.
void TSQSJ_Dispatch::FinalizaAuthorize() { service_.UnregisterClient(); }

// ---- update check ----------------------------------------------------------------------

int TSQSJ_Dispatch::CheckUpdateInfo(std::string_view nsrsbh, std::string_view productList, std::string& params,
                                    std::string& json) {
  // Registers and requests like an upgrade but sends the service no command. `json` is set only
  // when the request returned 0.
  WriteDebugLog("TSQSJ_Dispatch.CheckUpdateInfo");
  const std::string swjgdm = GetParamValue(params, "SWJG_DM");
  ReadCallParams(params);
  const std::string regId = getRegIDByPath(hostFolder_);
  if (RegForegroundUpdate(regId, nsrsbh, params, true, platform::ProgramPath().filename().string(), productList) != 0)
    WriteDebugLog("前台注册失败.");
  // The id is read again because the registration just before may have created the entry.
  const int result = urlDispatch_.RetrieveUpdateUrls(nsrsbh, productList, getRegIDByPath(hostFolder_), params, swjgdm);
  WriteDebugLog("FSQDispatch.RetrieveUpdateUrls:" + std::to_string(result));
  if (result != 0) return result;
  const std::string sRegId = getRegIDByPath(hostFolder_);
  WriteDebugLog("sRegID:" + sRegId);
  TUpdateCacheMgr& cache = GetUpdateCacheMgr();
  cache.LoadFromFile();
  for (const TRegInfo& info : cache.Items())
    WriteDebugLog(fmt::format("regId:{} urlCount:{}", info.regId, info.UrlCount()));
  const bool any = cache.UrlCount(sRegId) > 0;
  WriteDebugLog(std::string("UpdateCacheMgr.UrlCount[sRegID] > 0:") + BoolText(any));
  // Without addresses a null entry is passed on, which gives an empty list rather than an empty
  // text.
  json = UpdateInfoJson(any ? cache.FindRegInfo(sRegId) : nullptr);
  WriteDebugLog("pUpdateInfoLst:" + json);
  return 0;
}

// ---- ready packages ----------------------------------------------------------------------

bool TSQSJ_Dispatch::IsPackageReady(std::string_view regId, std::string_view productList) {
  // A separate manager reads the cache file afresh, so this check leaves the shared one as it is.
  TUpdateCacheMgr cache(UpdateCacheFile());
  if (!cache.LoadFromFile()) return false;
  const TRegInfo* info = cache.FindRegInfo(regId);
  if (!info || info->UrlCount() == 0) return false;
  const std::string folder = PackageFolder(regId);
  const fs::path sqInfos = fs::path(folder) / "SQInfos.ini";
  std::error_code ec;
  if (!fs::exists(sqInfos, ec)) return false;

  // Product codes and normalised versions of the caller's list.
  std::vector<std::pair<std::string, std::string>> products;
  const std::string normalised = NormalizeProductList(productList);
  size_t start = 0;
  // Splits "A=1.0;B" into A with version "1.0" and B with an empty version. The last round sets
  // start past the end, which stops the loop; an empty list takes one round and adds nothing.
  while (start <= normalised.size()) {
    size_t end = normalised.find(';', start);
    if (end == std::string::npos) end = normalised.size();
    const std::string item = platform::Trim(std::string_view(normalised).substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    const size_t sign = item.find('=');
    products.emplace_back(platform::Trim(item.substr(0, sign)), sign == std::string::npos ? "" : item.substr(sign + 1));
  }
  const auto inList = [&](std::string_view code) {
    return std::any_of(products.begin(), products.end(),
                       [&](const auto& p) { return platform::LowerCase(p.first) == platform::LowerCase(code); });
  };
  const auto versionOf = [&](std::string_view code) {
    for (const auto& p : products)
      if (platform::LowerCase(p.first) == platform::LowerCase(code)) return p.second;
    return std::string();
  };

  TStringList lines;
  ReadIniSectionValues(sqInfos, "file", lines);
  TStringList names;
  for (const std::string& line : lines) {
    const std::string name = line.substr(0, line.find('='));
    // A key is a product code plus a two-character suffix: "AB_0" is looked up as "AB". The length
    // test keeps the subtraction from wrapping around. One key for a product outside the caller's
    // list rejects the whole package.
    if (name.size() < 2 || !inList(name.substr(0, name.size() - 2))) return false;
    names.push_back(platform::LowerCase(name));
  }
  // One line is needed for each cached address: products with two addresses and one address
  // require three lines.
  if (lines.size() != info->UrlCount()) return false;
  for (const TProductInfo& product : info->productInfos) {
    if (std::find(names.begin(), names.end(), platform::LowerCase(product.code + "_0")) == names.end()) return false;
    for (size_t k = 0; k < product.urlInfos.size(); ++k) {
      const TUrlInfo& url = product.urlInfos[k];
      // The first address of AB from 1.0 to 1.5 gives "AB_1.0_1.5_0.dat". The folder text is
      // joined without a separator, so it has to end in one. The index k is the address's position
      // in the cache, so that order must not change between download and check.
      const fs::path file = fmt::format("{}{}_{}_{}_{}.dat", folder, product.code, url.startVer, url.endVer, k);
      // GetFileMd5 returns upper-case hex, so both sums are brought to lower case. One missing or
      // differing file makes the whole package not ready.
      if (!fs::exists(file, ec) || platform::LowerCase(GetFileMd5(file)) != platform::LowerCase(url.md5)) return false;
    }
  }
  for (const TProductInfo& product : info->productInfos) {
    if (product.urlInfos.empty()) continue;
    const std::string version = versionOf(product.code);
    // The installed version must lie between the start of the first address and the end of the
    // last, both included. With steps 1.0 to 1.5 and 1.5 to 2.0, version 1.2 passes and 2.1 does
    // not. This needs the addresses in ascending order, and versions compare as text, so both
    // sides must use the same normalised form.
    if (version < product.urlInfos.front().startVer || version > product.urlInfos.back().endVer) return false;
  }
  return true;
}

}  // namespace qpupdate

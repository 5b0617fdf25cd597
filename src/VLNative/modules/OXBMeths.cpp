/*
 * Serves the portable tax disk to pages: it asks the device library for versions, paths,
 * applications and taxpayers, and tells a page when a disk comes or goes. Apart from Inserted and
 * ID, the members go through Buffered, which sends a parameter list in a buffer and reads the
 * answer from the same buffer; ReadParamItem then picks items out of it. The monitor works on its
 * own: a named worker compares the removable drives with TMonitorState under its lock and has
 * MonitorFeedback call the page's stored function after a change. ReleaseOXBMonitor may run only
 * once that worker has ended.
 */
#include "VLNative/modules/OXBMeths.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <thread>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "QPUpdate/common/f_PubFunc.h"
#include "VLNative/core/BackWorker.h"
#include "VLNative/core/NativeTrace.h"
#include "VLNative/modules/OXBExtIntf.h"
#include "platform/Drives.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;

namespace vlnative {

using ojson = nlohmann::ordered_json;

namespace {
std::u16string W(const std::string& text) { return platform::Utf8ToUtf16(text); }
}  // namespace

std::string ReadParamItem(const std::string& list, const std::string& key) {
  // The "=" belongs to the compared head and only item starts are compared, so asking for "Path"
  // does not hit "AppPath=". With "Version=1.2;Path=E:;" and "Path", position 0 fails, the ";" at
  // 11 moves the search to 12, the value begins at 17 and ends before the ";" at 19: "E:". The
  // comparison is case-sensitive, and the first of two equal keys wins.
  const std::string head = key + "=";
  size_t at = 0;
  while (at < list.size()) {
    if (list.compare(at, head.size(), head) == 0) {
      const size_t begin = at + head.size();
      const size_t end = list.find(';', begin);
      // The raw value is cut out before it is unescaped; the other way round an escaped ";" inside
      // it would end the item early. A last item without ";" runs to the end of the list.
      return qpupdate::UnescapeParamValue(
          std::string_view(list).substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    }
    const size_t next = list.find(';', at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return {};
}

std::string ParamItems(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string list;
  // Keys are written as they are, so they must hold neither "=" nor ";". An empty value still
  // gives its item, as in "nsrsbh=;".
  for (const auto& [key, value] : items) list += key + "=" + qpupdate::EscapeParamValue(value) + ";";
  return list;
}

namespace {

// One buffered call: the answer list, or nothing after a failure (logged).
std::optional<std::string> Buffered(const char* member, const std::string& items,
                                    const std::function<int(char*)>& call) {
  std::vector<char> buffer(kOXBParamsBufferSize, '\0');
  // At most 1048575 bytes are copied, so the last byte stays zero and the list is terminated
  // whatever its length.
  std::memcpy(buffer.data(), items.data(), std::min(items.size(), kOXBParamsBufferSize - 1));
  const int result = call(buffer.data());
  // strnlen keeps the read inside the buffer even if the library filled it without a terminating
  // zero.
  const std::string answer(buffer.data(), strnlen(buffer.data(), kOXBParamsBufferSize));
  if (result != 0) {
    // The reason for a failure comes back in the same buffer, so it is read from the answer and
    // not from the result number.
    TraceInfo(std::string("[TOXBMethods.") + member + "]" + ReadParamItem(answer, "ResultMsgStr"));
    return std::nullopt;
  }
  return answer;
}

std::string Item(const char* member, const std::string& items, const char* key,
                 const std::function<int(char*)>& call) {
  const auto answer = Buffered(member, items, call);
  // An empty text has three possible causes: a failed call, a missing item or an item with an
  // empty value. Callers cannot tell them apart; only the failure leaves a trace line.
  return answer ? ReadParamItem(*answer, key) : std::string();
}

// The taxpayer items of a page's JSON object (strings as they are, other
// values as their JSON text, absent members empty).
std::string Member(const ojson& data, const char* name) {
  if (!data.is_object()) return {};
  const auto it = data.find(name);
  if (it == data.end() || it->is_null()) return {};
  // A text member is taken without its JSON quotes; dump() would add them. The number 30 becomes
  // "30" and true becomes "true".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

ojson ParseObject(const std::string& text) {
  // With exceptions switched off, bad JSON gives a discarded value, which becomes null here.
  // Member then answers empty for each name, so the library is still called, with empty items.
  ojson data = ojson::parse(text, nullptr, false);
  return data.is_discarded() ? ojson() : data;
}

TOXBExtInterface& Ext() { return OXBExtInterface(); }

}  // namespace

bool TOXBMethods::Inserted() const {
  try {
    // Only the answer 1 counts as inserted; another number or an exception gives false.
    return Ext().OXBIsInsert() == 1;
  } catch (const std::exception& e) {
    TraceError(std::string("[TOXBExtInterface.OXBIsInsert]") + e.what());
    return false;
  }
}

std::string TOXBMethods::ID() const { return ReadDeviceID(); }

std::string TOXBMethods::GetVersion() const {
  return Item("GetVersion", "", "Version", [](char* p) { return Ext().GetOXBVersion(p); });
}

std::string TOXBMethods::GetLocalMirrorPath() const {
  return Item("GetLocalMirrorPath", "", "LocalMirrorPath", [](char* p) { return Ext().GetOXBLocalMirrorPath(p); });
}

std::string TOXBMethods::GetDriver() const {
  // Asks the library afresh and does not look at the drive the monitor remembers, so it also works
  // when no monitor was started.
  return Item("GetDriver", "", "Path", [](char* p) { return Ext().OXBRemovableDisk(p); });
}

std::string TOXBMethods::UserDataPath(const std::string& productCode) const {
  // The product code travels as an argument of its own and not in the parameter list, so it is not
  // escaped. Capturing it by reference is fine because Buffered makes the call before it returns.
  return Item("UserDataPath", "", "UserDataPath",
              [&](char* p) { return Ext().GetOXBUserDataPath(productCode, p); });
}

std::string TOXBMethods::LocalAppPath(const std::string& productCode) const {
  return Item("LocalAppPath", "", "AppPath", [&](char* p) { return Ext().GetOXBLocalAppPath(productCode, p); });
}

std::string TOXBMethods::AppInstallPath(const std::string& appId) const {
  return Item("AppInstallPath", ParamItems({{"AppID", appId}}), "Path",
              [](char* p) { return Ext().OXBAppMirrorPath(p); });
}

std::string TOXBMethods::ExistApp(const std::string& appId, const std::string& oxbSoftId) const {
  // The library's own number is kept beside the answer because Buffered knows only success and
  // failure. An answer of 1 gives the object; 0 or 2 gives an empty text without a trace line; -3
  // is passed on as a failure and traced.
  int result = 0;
  const auto answer = Buffered("ExistApp", "", [&](char* p) {
    result = Ext().OXBExistApp(appId, oxbSoftId, p);
    // Only an answer below 0 is a failure here.
    return result < 0 ? result : 0;
  });
  if (!answer || result != 1) return {};
  ojson app = ojson::object();
  for (const auto& [name, key] : {std::pair{"appId", "AppId"}, {"appName", "AppName"}, {"appPath", "AppPath"},
                                  {"appVersion", "AppVersion"}, {"md5", "MD5"}, {"tag", "Tag"}}) {
    const std::string value = ReadParamItem(*answer, key);
    // Items the library left empty are absent from the object, so a page must treat each name as
    // optional; with none filled the result is "{}".
    if (!value.empty()) app[name] = value;
  }
  // The replace handler swaps bytes that are not valid UTF-8 for a substitute character; the
  // default handler would throw.
  return app.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

bool TOXBMethods::AddTaxpayer(const std::string& data) const {
  const ojson d = ParseObject(data);
  const std::string items = ParamItems({{"nsrsbh", Member(d, "nsrsbh")},
                                        {"nsrmc", Member(d, "nsrmc")},
                                        {"zcbm", Member(d, "zcbm")},
                                        {"zonecode", Member(d, "zonecode")},
                                        {"yxq", Member(d, "yxq")}});
  return Buffered("AddTaxpayer", items, [](char* p) { return Ext().OXBAddTaxpayer(p); }).has_value();
}

bool TOXBMethods::DelTaxpayer(const std::string& nsrsbh) const {
  return Buffered("DelTaxpayer", ParamItems({{"nsrsbh", nsrsbh}}), [](char* p) { return Ext().OXBDelTaxpayer(p); })
      .has_value();
}

bool TOXBMethods::ModifyTaxpayer(const std::string& sh, const std::string& data) const {
  // The number to be changed comes from `sh`, the new one from the data's own "nsrsbh". Both are
  // sent even when equal, and a member missing from the data is sent as an empty item.
  const ojson d = ParseObject(data);
  const std::string items = ParamItems({{"oldnsrsbh", sh},
                                        {"newnsrsbh", Member(d, "nsrsbh")},
                                        {"nsrmc", Member(d, "nsrmc")},
                                        {"zcbm", Member(d, "zcbm")},
                                        {"zonecode", Member(d, "zonecode")},
                                        {"yxq", Member(d, "yxq")}});
  return Buffered("ModifyTaxpayer", items, [](char* p) { return Ext().OXBModifyTaxpayer(p); }).has_value();
}

std::string TOXBMethods::GetTaxpayers(const std::string& nsrsbh) const {
  const auto answer =
      Buffered("GetTaxpayers", ParamItems({{"nsrsbh", nsrsbh}}), [](char* p) { return Ext().OXBGetTaxpayer(p); });
  if (!answer) return "[]";
  const std::string file = ReadParamItem(*answer, "taxpayerfile");
  std::error_code ec;
  // The error_code form makes an unreadable path count as a missing file and does not throw.
  if (file.empty() || !fs::is_regular_file(file, ec)) {
    TraceInfo("[TOXBMethods.GetTaxpayers][" + file + "]文件不存在，也许是无企业信息！");
    return "[]";
  }
  std::string list = "[]";
  try {
    const ojson top = ojson::parse(std::ifstream(file), nullptr, false);
    // contains() has to come first: operator[] on a const object must not be given a missing key.
    if (top.is_object() && top.contains("taxpayers")) {
      list = top["taxpayers"].dump(-1, ' ', false, ojson::error_handler_t::replace);
    }
  } catch (const std::exception& e) {
    TraceInfo(std::string("[TOXBMethods.GetTaxpayers]") + e.what());
  }
  // Reached after a good read, a file without "taxpayers" and a caught exception alike, so the
  // library's file does not stay behind. A failed removal is ignored and the list is still
  // returned.
  fs::remove(file, ec);
  return list;
}

bool TOXBMethods::ShowPanel() const {
  return Buffered("ShowPanel", "", [](char* p) { return Ext().OXBControlShowNew(p); }).has_value();
}

bool TOXBMethods::PullOut() const {
  return Buffered("PullOut", "", [](char* p) { return Ext().OXBPullOut(p); }).has_value();
}

// ---- the insert and pull-out monitor ----------------------------------------

namespace {

// What the monitor's worker and the page-facing calls share; `lock` guards all the other fields.
// `current` and `currentFolder` are set and cleared together, and an empty `current` means that no
// disk is seen.
struct TMonitorState {
  std::mutex lock;
  std::string current;        // "E:" while a disk is seen
  fs::path currentFolder;
  std::string last;           // the drive most recently pulled out
  TWebValue onPullIn;
  TWebValue onPullOut;
};

// Made on first use, freed by the unload after the monitor's worker ended
// (ReleaseOXBMonitor): that worker reads it until it is joined, also while
// the process ends.
std::mutex g_monitorLock;  // the pointer
TMonitorState* g_monitor = nullptr;

// g_monitorLock covers only the pointer; the fields need the state's own lock. The reference is
// good until ReleaseOXBMonitor.
TMonitorState& Monitor() {
  std::lock_guard guard(g_monitorLock);
  if (g_monitor == nullptr) g_monitor = new TMonitorState;
  return *g_monitor;
}

fs::path DeviceFile(const fs::path& driveFolder, const char* windowsName) {
  return platform::ResolveCaseInsensitive(driveFolder / "Oxbrindle") / platform::PlatformModuleName(windowsName);
}

bool IsRegularFile(const fs::path& file) {
  // A drive can vanish during the test; with the error_code form that reads as "no such file" and
  // not as an exception in the worker.
  std::error_code ec;
  return fs::is_regular_file(file, ec);
}

// The first ready removable drive (A: and B: aside) holding the disk's
// access library.
std::optional<platform::DriveInfo> FindDisk() {
  for (const platform::DriveInfo& drive : platform::ListDrives()) {
    const std::string root = drive.root();
    if (platform::SameText(root, "A:\\") || platform::SameText(root, "B:\\")) continue;
    // The type is tested first, so readiness is asked only of removable drives.
    if (platform::GetDriveType(root) != platform::DriveType::Removable || !platform::IsDriveReady(root)) continue;
    if (IsRegularFile(DeviceFile(drive.folder, "Sorbanik.dll"))) return drive;
  }
  return std::nullopt;
}

// The folder of the drive `letter` while it is in the drive table.
std::optional<fs::path> DriveFolder(char letter) {
  for (const platform::DriveInfo& drive : platform::ListDrives()) {
    if (drive.letter == letter) return drive.folder;
  }
  return std::nullopt;
}

// Waits `ms` in small steps; false when a cancel came meanwhile.
bool Pause(TBackgroundWorker& worker, int ms) {
  // Sleeping in steps of 50 ms lets a cancel be noticed soon: 1000 ms are 20 steps with a check
  // before each. The check after the loop catches a cancel that came during the last step. A wait
  // that is no multiple of 50 is rounded up, 120 to 150.
  for (int waited = 0; waited < ms; waited += 50) {
    if (worker.GetCancellationPending()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !worker.GetCancellationPending();
}

void MonitorWork(TBackgroundWorker& worker) {
  TMonitorState& m = Monitor();
  for (;;) {
    // The pause comes before the look, so the first look is about a second after the start.
    if (!Pause(worker, 1000)) {
      worker.AcceptCancellation();
      return;
    }
    bool changed = false;
    {
      std::lock_guard guard(m.lock);
      if (!m.current.empty()) {
        // The letter is looked up again: the drive may have left the table.
        const auto now = DriveFolder(m.current[0]);
        // Either a vanished drive or a vanished library file counts as pulled out. `current` moves
        // to `last`, since the event still has to name the drive after `current` is empty.
        if (!now || !IsRegularFile(DeviceFile(*now, "Sorbanik.dll"))) {
          m.last = std::exchange(m.current, std::string());
          m.currentFolder.clear();
          changed = true;
        }
      } else if (const auto disk = FindDisk()) {
        // Braces make a text of two characters, 'E' and ':' giving "E:"; parentheses would mean a
        // repeat count and a character.
        m.current = std::string{disk->letter, ':'};
        m.currentFolder = disk->folder;
        changed = true;
      }
    }
    // Reported after the lock is released, because MonitorFeedback takes the same mutex. One round
    // makes at most one change, so a move from one drive to another is a pull-out and, a round
    // later, a pull-in.
    if (changed) worker.ReportFeedbackWait(0, 0);
  }
}

void MonitorFeedback() {
  TMonitorState& m = Monitor();
  ojson event = ojson::object();
  TWebValue target;
  {
    std::lock_guard guard(m.lock);
    // The report carries no data of its own; whether `current` is filled decides between the two
    // events.
    if (!m.current.empty()) {
      const fs::path config = platform::ResolveCaseInsensitive(m.currentFolder / "Oxbrindle") / "OXBStatic.cfg";
      const platform::IniFile ini(config);
      event["driver"] = m.current;
      // The empty default keeps these three keys in the event when the configuration lacks the
      // entries, whereas "mainfile" appears only if the launcher exists.
      event["areacode"] = ini.ReadString("OXBInfo", "ZoneCode", "");
      event["productCode"] = ini.ReadString("OXBInfo", "Cpbm", "");
      event["mainProductCode"] = ini.ReadString("OXBInfo", "MainAppCpbm", "");
      const fs::path launcher = DeviceFile(m.currentFolder, "OXBLauncher.exe");
      if (IsRegularFile(launcher)) event["mainfile"] = launcher.string();
      target = m.onPullIn;
    } else {
      event["driver"] = m.last;
      target = m.onPullOut;
    }
  }
  // Called without the lock, so a page function that registers a new callback through OnPullIn or
  // OnPullOut can take it.
  CallFunction(target, {TWebValue(W(event.dump(-1, ' ', false, ojson::error_handler_t::replace)))});
}

void StartMonitor() {
  TBackgroundWorkerList& list = DefaultWorkerList();
  // Both registrations come here, and the worker's name keeps them to one shared monitor.
  if (list.FindByName(kPullInOutWorker)) return;
  IBackgroundWorker worker = list.Add(kPullInOutWorker);
  worker->ExecuteWith([](TBackgroundWorker& w, uint8_t kind, int32_t, int32_t, int32_t, int32_t) {
    // Kind 1 is the worker's run and kind 4 the delivery of a report; other kinds are ignored.
    if (kind == 1) {
      MonitorWork(w);
    } else if (kind == 4) {
      MonitorFeedback();
    }
  });
}

}  // namespace

bool TOXBMethods::OnPullIn(TWebValue callback) {
  {
    std::lock_guard guard(Monitor().lock);
    // Stored before the monitor starts, so its first report finds the callback. A disk already in
    // place when the monitor starts is reported as plugged in; one the running monitor has already
    // reported is not reported again to a callback stored later.
    Monitor().onPullIn = std::move(callback);
  }
  StartMonitor();
  return true;
}

bool TOXBMethods::OnPullOut(TWebValue callback) {
  {
    std::lock_guard guard(Monitor().lock);
    Monitor().onPullOut = std::move(callback);
  }
  StartMonitor();
  return true;
}

void ReleaseOXBMonitor() {
  TMonitorState* monitor = nullptr;
  {
    std::lock_guard guard(g_monitorLock);
    // The pointer is emptied under the lock and the state deleted after it; a second call deletes
    // null, which does nothing.
    monitor = std::exchange(g_monitor, nullptr);
  }
  delete monitor;
}

TOXBMethods& OXBMethods() {
  static TOXBMethods methods;
  return methods;
}

// ---- the verbs ----------------------------------------------------------------

namespace {

// The expression is pasted into the verb's body, which is why it can name `request`; the cast to
// void quiets the warning in verbs that read no parameter.
#define VL_OXB_TEXT_VERB(verb, expression)                                                        \
  void verb(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) { \
    (void)request;                                                                                 \
    AnswerText(response, W(expression));                                                           \
  }
#define VL_OXB_BOOL_VERB(verb, expression)                                                        \
  void verb(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) { \
    (void)request;                                                                                 \
    AnswerBool(response, expression);                                                              \
  }

VL_OXB_BOOL_VERB(OXBInserted, OXBMethods().Inserted())
VL_OXB_TEXT_VERB(OXBID, OXBMethods().ID())
VL_OXB_TEXT_VERB(OXBVersion, OXBMethods().GetVersion())
VL_OXB_TEXT_VERB(OXBLocalMirrorPath, OXBMethods().GetLocalMirrorPath())
VL_OXB_TEXT_VERB(OXBDriver, OXBMethods().GetDriver())
VL_OXB_TEXT_VERB(OXBUserDataPath, OXBMethods().UserDataPath(ReadUtf8(request, u"productCode")))
VL_OXB_TEXT_VERB(OXBLocalAppPath, OXBMethods().LocalAppPath(ReadUtf8(request, u"productCode")))
VL_OXB_TEXT_VERB(OXBAppInstallPath, OXBMethods().AppInstallPath(ReadUtf8(request, u"appId")))
VL_OXB_BOOL_VERB(OXBAddTaxpayer, OXBMethods().AddTaxpayer(ReadUtf8(request, u"data")))
VL_OXB_BOOL_VERB(OXBDelTaxpayer, OXBMethods().DelTaxpayer(ReadUtf8(request, u"nsrsbh")))
VL_OXB_BOOL_VERB(OXBModifyTaxpayer, OXBMethods().ModifyTaxpayer(ReadUtf8(request, u"sh"), ReadUtf8(request, u"data")))
VL_OXB_BOOL_VERB(OXBShowPanel, OXBMethods().ShowPanel())
VL_OXB_BOOL_VERB(OXBPullOut, OXBMethods().PullOut())
#undef VL_OXB_TEXT_VERB
#undef VL_OXB_BOOL_VERB

void OXBExistApp(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  // ExistApp's empty text is not JSON, hence the answer function that allows for no value.
  AnswerJsonOrNull(response, W(OXBMethods().ExistApp(ReadUtf8(request, u"appId"), ReadUtf8(request, u"oxbSoftId"))));
}

void OXBOnPullIn(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request, intf::IWebResponse* response) {
  AnswerBool(response, OXBMethods().OnPullIn(ReadCallback(context, request, u"callback", false, true)));
}

void OXBOnPullOut(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request, intf::IWebResponse* response) {
  AnswerBool(response, OXBMethods().OnPullOut(ReadCallback(context, request, u"callback", false, true)));
}

void OXBGetTaxpayers(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  // Needs no such care: GetTaxpayers gives JSON text even on failure, "[]".
  AnswerJson(response, W(OXBMethods().GetTaxpayers(ReadUtf8(request, u"nsrsbh"))));
}

}  // namespace

// The verb functions are local to this unit, so a new one can be reached by pages only after it is
// added here.
void AddOXBVerbs(const std::function<void(const char*, TWebVerb)>& add) {
  add("OXBInserted", &OXBInserted);
  add("OXBID", &OXBID);
  add("OXBVersion", &OXBVersion);
  add("OXBLocalMirrorPath", &OXBLocalMirrorPath);
  add("OXBDriver", &OXBDriver);
  add("OXBExistApp", &OXBExistApp);
  add("OXBUserDataPath", &OXBUserDataPath);
  add("OXBLocalAppPath", &OXBLocalAppPath);
  add("OXBAppInstallPath", &OXBAppInstallPath);
  add("OXBAddTaxpayer", &OXBAddTaxpayer);
  add("OXBDelTaxpayer", &OXBDelTaxpayer);
  add("OXBGetTaxpayers", &OXBGetTaxpayers);
  add("OXBModifyTaxpayer", &OXBModifyTaxpayer);
  add("OXBShowPanel", &OXBShowPanel);
  add("OXBPullOut", &OXBPullOut);
  add("OXBOnPullIn", &OXBOnPullIn);
  add("OXBOnPullOut", &OXBOnPullOut);
}

}  // namespace vlnative

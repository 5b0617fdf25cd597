/*
 * Builds the process-wide settings in layers: LoadSettings resets ControlParams to defaults, then
 * lets the ini, the command line and the manifest overwrite them in turn, and publishes the result
 * to the configuration store. Manifest texts pass through the macro table FlstMacro, and codes may
 * be looked up in the store, so macros load first, configurations second and ordinary keys last.
 * The store in turn calls back into SetMacroValue, which ties its expander to the life of the
 * TOrlath object. GetOrlath and ResetOrlath create or replace that object under one lock, but
 * neither loads the settings.
 */
#include "Hostara/core/f_orlath.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <mutex>

#include "Hostara/core/DialogService.h"
#include "Hostara/core/FrameLog.h"
#include "Hostara/core/MachineTextUtils.h"
#include "Hostara/core/ParamList.h"
#include "Hostara/core/SelfProcess.h"
#include "Hostara/core/ValueText.h"
#include "Hostara/core/uConfigsManage.h"
#include "platform/AtomicFile.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;
// Manifest keys apply in the order the file gives them.
using json = nlohmann::ordered_json;

namespace hostara {

namespace {

std::string Pid() { return std::to_string(platform::CurrentProcessId()); }

// A manifest value as text: a string's content, anything else as written.
std::string Text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Reads a flag from a JSON boolean, number or text. A number is true unless it is 0, so 0.5 counts
// as true. Null, an array or an object keeps `current`, as does a text that TextToBoolDef cannot
// read.
bool JsonBool(const json& value, bool current) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return TextToBoolDef(value.get<std::string>(), current);
  return current;
}

// Reads a whole number from a JSON number or text and keeps `current` for everything else. A
// fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2.
int32_t JsonInt(const json& value, int32_t current) {
  if (value.is_number()) {
    const double number = value.get<double>();
    // Tested before the cast, because converting a double outside the int32_t range is undefined
    // in C++. 3000000000 therefore leaves `current` in place.
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) return current;
    return static_cast<int32_t>(number);
  }
  if (value.is_string()) return TextToIntDef(value.get<std::string>(), current);
  return current;
}

// A window's width or height: a text that is no number, or a number of 0
// or below, is no size: the default stands.
int32_t WindowLength(const std::string& text, int32_t fallback) {
  const int32_t length = TextToIntDef(text, fallback);
  return length > 0 ? length : fallback;
}

// Replaces from left to right and never looks again at text it has just inserted, so replacing "a"
// by "aa" comes to an end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, so the loop below would never finish.
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// Parts of "a, b c" or "\"a b\",c": split at commas and blanks, double
// quotes grouping, parts trimmed, empty ones dropped.
std::vector<std::string> SplitDynamicParam(std::string_view text) {
  std::vector<std::string> parts;
  std::string current;
  bool quoted = false;
  // Ends the current part. Trimming happens here, after the quotes are gone, so blanks at the
  // edges of a quoted part are lost too, and a part of nothing but blanks, or "" in quotes, is not
  // added.
  auto flush = [&] {
    size_t b = current.find_first_not_of(" \t");
    size_t e = current.find_last_not_of(" \t");
    if (b != std::string::npos) parts.push_back(current.substr(b, e - b + 1));
    current.clear();
  };
  for (char c : text) {
    if (c == '"') {
      // The quote only switches the mode and is not copied, wherever it stands: a"b c"d becomes
      // the single part ab cd. Without a closing quote, the rest of the text stays in one part.
      quoted = !quoted;
    } else if (!quoted && (c == ',' || c == ' ' || c == '\t')) {
      flush();
    } else {
      current += c;
    }
  }
  // The last part has no separator after it and would be lost without this call.
  flush();
  return parts;
}

// Guards the creation and replacement of the instance, so both callers of Instance() hold it. It
// does not cover later use of the returned reference, which is valid only until the next
// ResetOrlath.
std::mutex orlathLock;
std::unique_ptr<TOrlath>& Instance() {
  // The store outlives TOrlath (whose destructor detaches from it): being
  // made first, it is destroyed last at exit or unload.
  GetConfigsManage();
  static std::unique_ptr<TOrlath> instance;
  return instance;
}

}  // namespace

// Replaces a value in place, so a name keeps its first position. That matters for macros, which
// expand in list order. Names stay unique, and since an empty value is never stored, an empty
// result from Get means the name is absent.
void TNameValueList::Set(const std::string& name, const std::string& value) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (platform::SameText(it->first, name)) {
      if (value.empty()) {
        // Erasing invalidates the iterator; the return below leaves the loop before it is used
        // again.
        items_.erase(it);
      } else {
        it->second = value;
      }
      return;
    }
  }
  if (!value.empty()) items_.emplace_back(name, value);
}

std::string TNameValueList::Get(std::string_view name) const {
  for (const auto& [n, v] : items_) {
    if (platform::SameText(n, name)) return v;
  }
  return {};
}

TOrlathEnv TOrlathEnv::FromProcess() {
  // Only its address counts: it lies inside this library, which lets ModuleDir find the library's
  // folder rather than the host program's.
  static const int marker = 0;
  TOrlathEnv env;
  env.libraryFolder = platform::ModuleDir(&marker);
  env.programPath = platform::ProgramPath();
  env.params = CommandLineParams();
  return env;
}

// Looks at the last parameter only. The test for an empty list must come first, because back() on
// an empty vector is undefined.
bool IsPrefetchProcess(const std::vector<std::string>& params) {
  return !params.empty() && params.back().find("prefetch:") != std::string::npos;
}

// engineSubProcess_ is computed from env_, not from the argument, which has already been moved
// from. This relies on env_ being declared ahead of it in the class.
TOrlath::TOrlath(TOrlathEnv env)
    : env_(std::move(env)),
      engineSubProcess_(IsPrefetchProcess(env_.params)),
      gVlShareMem(std::make_unique<TShareMem>(kVlWebBrowserShareMemKey, false)),
      gVlPreRunProcMem(std::make_unique<TShareMem>(kVlWebPreRunProcShareMemKey, false)) {
  // The lambda holds `this`, and the store lives longer than this object, so the destructor has to
  // take the expander away again.
  GetConfigsManage().SetMacroExpander([this](std::string_view text) { return SetMacroValue(text); });
}

TOrlath::~TOrlath() { GetConfigsManage().SetMacroExpander(nullptr); }

// Returns every setting to its default except the manifest text handed over by the host, which is
// moved out first because the assignment would erase it. The macro table, the off-line hosts and
// the registries are not touched.
void TOrlath::SetDefaults() {
  std::string manifest = std::move(ControlParams.sMainFestContent);
  ControlParams = TControlParams{};
  ControlParams.sMainFestContent = std::move(manifest);
}

void TOrlath::LoadSettings() {
  SetDefaults();
  TControlParams& p = ControlParams;
  // Two parameters mean browser core and start mode: {"IE", "PreRun"} selects IE and a pre-started
  // process. The core test is exact, so "ie" selects CEF.
  if (env_.params.size() == 2) {
    p.gIsUseCef = env_.params[0] != "IE";
    p.bIsPreRun = platform::SameText(env_.params[1], "PreRun");
  }
  // An engine process keeps the defaults and whatever the two parameters set. The manifest loaders
  // test this flag themselves, since TryLoadFromMainFest can also be called directly.
  if (engineSubProcess_) return;
  if (p.bIsPreRun) {
    // A pre-started process serves windows for another one and reads no
    // settings of its own.
    p.bInSubProc = true;
    return;
  }
  // The order sets the priority. An existing ini assigns all of its settings, the command-line
  // list only keys with a value, and the manifest only the keys it contains.
  LoadProgramIni();
  LoadCommandLine();
  LoadFromMainFest();
  // Runs before the fallbacks below, so the store receives the version and title as the sources
  // gave them, without the default texts.
  PublishOrlathConfig();
  if (p.gsFrameCode.empty()) p.gsFrameCode = kDefaultFrameCode;
  p.gUserVoreltaClassRoom = platform::SameText(p.sGroup, "VoreltaClassRoom");
  // Without the page control there are no tabs to open in, so a window set to open in a tab opens
  // in the same window instead.
  if (p.FormParam.bHidePageControl && p.aOpenMode == OSInTAB) p.aOpenMode = OSInSelf;
  p.gUseMutex = !p.VoreltaClassRoomMutex.empty();
  if (p.version.empty()) p.version = GetProducrVer();
  if (p.sGlobalTitle.empty()) p.sGlobalTitle = kDefaultTitle;
  if (p.FormParam.statusInfo.empty()) p.FormParam.statusInfo = kDefaultStatusInfo;
  p.bInSubProc = false;
}

// Takes the ini from the library's folder but names it after the host: host.exe reads host.ini. If
// there is no such file, all values stay. If there is one, a missing key is set to the default
// given here, which also overrides a core chosen by the two-parameter form.
void TOrlath::LoadProgramIni() {
  const fs::path path = env_.libraryFolder / fs::path(env_.programPath.filename()).replace_extension(".ini");
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return;
  const platform::IniFile ini(path);
  const char* s = "system";
  TControlParams& p = ControlParams;
  TFormParams& f = p.FormParam;
  // Here "0" means CEF and any other text IE; the manifest names the core in words instead.
  p.gIsUseCef = ini.ReadString(s, "Core", "0") == "0";
  p.surl = ini.ReadString(s, "url", "");
  f.bHidePageControl = ini.ReadBool(s, "HidePageControl", false);
  f.bHideToolBar = ini.ReadBool(s, "HideToolBar", false);
  f.bHideBoard = ini.ReadBool(s, "HideBoard", false);
  f.bHideActionButton = ini.ReadInteger(s, "HideActionButton", 0);
  f.gHideWebBoard = static_cast<uint8_t>(ini.ReadInteger(s, "HideWebBoard", 0));
  p.aOpenMode = static_cast<uint8_t>(ini.ReadInteger(s, "OpenMode", OSInTAB));
  p.bOpenAlony = ini.ReadBool(s, "OpenAlony", false);
  p.sGlobalTitle = ini.ReadString(s, "Title", "");
  p.gsFrameCode = ini.ReadString(s, "FrameCode", "");
  p.sGroup = ini.ReadString(s, "Group", "");
  p.VoreltaClassRoomMutex = ini.ReadString(s, "VoreltaClassRoomMutex", "");
  p.bNeedShow = ini.ReadBool(s, "NeedShow", true);
  f.bHideHeadBar = ini.ReadBool(s, "HideHeadBar", true);
  f.bHideStatusBar = ini.ReadBool(s, "HideStatusBar", true);
  p.ProductCode = ini.ReadString(s, "ProductCode", "");
  p.AreaCode = ini.ReadString(s, "AreaCode", "");
  p.ico = ini.ReadString(s, "ico", "");
  p.version = ini.ReadString(s, "version", "");
  f.statusInfo = ini.ReadString(s, "statusInfo", "");
  f.FullScreen = ini.ReadBool(s, "FullScreen", false);
}

// One parameter gives the core; three give the core, the start address and a list of named
// settings. With any other count the list is empty, so the calls of `apply` change nothing.
void TOrlath::LoadCommandLine() {
  const std::vector<std::string>& params = env_.params;
  TControlParams& p = ControlParams;
  TFormParams& f = p.FormParam;
  std::string whole = env_.programPath.string();
  for (const std::string& param : params) whole += " " + param;
  WriteLogText("进程创建  = " + Pid() + " ParamCount=" + std::to_string(params.size()));
  WriteLogText("进程创建 Params --: " + whole);
  if (params.size() == 1 || params.size() == 3) p.gIsUseCef = params[0] != "IE";
  if (params.size() == 3) {
    // Only this one escape is turned back; others stay in the address as they are.
    p.surl = ReplaceAll(params[1], "%20", " ");
    p.sparams = params[2];
    p.bOpenAlony = true;
  }
  if (!params.empty() && !p.gIsUseCef) WriteLogText("CurrentProcessId = " + Pid() + " 当前以IE浏览器模式运行！");

  // The head and status bars are hidden unless the list says otherwise;
  // the ini's values of these two never survive this step.
  f.bHideHeadBar = true;
  f.bHideStatusBar = true;
  const std::string& list = p.sparams;
  // Calls the setter only for a value that is not empty, so an absent or empty key keeps the
  // earlier setting. A value that is present but unreadable falls back to the default in the
  // setter, not to the ini's value.
  auto apply = [&](const char* key, auto&& set) {
    const std::string value = GetParamA(list, key);
    if (!value.empty()) set(value);
  };
  apply("Title", [&](const std::string& v) { p.sGlobalTitle = v; });
  apply("HidePageControl", [&](const std::string& v) { f.bHidePageControl = TextToBoolDef(v, false); });
  apply("HideToolBar", [&](const std::string& v) { f.bHideToolBar = TextToBoolDef(v, false); });
  apply("HideBoard", [&](const std::string& v) { f.bHideBoard = TextToBoolDef(v, false); });
  apply("HideActionButton", [&](const std::string& v) { f.bHideActionButton = TextToIntDef(v, 0); });
  apply("OpenMode", [&](const std::string& v) { p.aOpenMode = static_cast<uint8_t>(TextToIntDef(v, OSInTAB)); });
  // The list spells this key HideWebBoarder, while the ini uses HideWebBoard.
  apply("HideWebBoarder", [&](const std::string& v) { f.gHideWebBoard = static_cast<uint8_t>(TextToIntDef(v, 0)); });
  apply("HideHeadBar", [&](const std::string& v) { f.bHideHeadBar = TextToBoolDef(v, true); });
  apply("HideStatusBar", [&](const std::string& v) { f.bHideStatusBar = TextToBoolDef(v, true); });
  apply("productCode", [&](const std::string& v) { p.ProductCode = v; });
  apply("FullScreen", [&](const std::string& v) { f.FullScreen = TextToBoolDef(v, false); });
  apply("ICO", [&](const std::string& v) { p.ico = v; });
  apply("AreaCode", [&](const std::string& v) { p.AreaCode = v; });
  apply("Version", [&](const std::string& v) { p.version = v; });
  apply("statusInfo", [&](const std::string& v) { f.statusInfo = v; });
  apply("framecode", [&](const std::string& v) { p.gsFrameCode = v; });
  apply("group", [&](const std::string& v) { p.sGroup = v; });
  apply("VoreltaClassRoomMutex", [&](const std::string& v) { p.VoreltaClassRoomMutex = v; });
  // Only "false", in either case, hides the window; "0" still shows it.
  apply("NeedShow", [&](const std::string& v) { p.bNeedShow = !platform::SameText(v, "false"); });
}

void TOrlath::ManifestFailed() {
  GetDialogService()->ShowError(kManifestError, "错误");
  // The method is declared noreturn, so this call must not come back: returning from it would be
  // undefined behaviour.
  KillOwnProcess();
}

void TOrlath::LoadFromMainFest() {
  std::string error;
  if (TryLoadFromMainFest(error)) return;
  // A manifest that is no JSON object leaves no reason, so in that case only the error box tells
  // of it.
  if (!error.empty()) WriteLogText(std::string(kManifestError) + error);
  ManifestFailed();
}

// Text given by the host goes before both files, and MainFest.Dat before MainFest.cfg. Having none
// of them is a success that leaves the settings as they were.
bool TOrlath::TryLoadFromMainFest(std::string& error) {
  const fs::path folder = env_.libraryFolder;
  WriteLogText("LoadFromMainFest " + WithSlash(folder));
  error.clear();
  json manifest;
  try {
    std::error_code ignored;
    if (!ControlParams.sMainFestContent.empty()) {
      // With exceptions switched off, a syntax error yields a discarded value, which the
      // is_object() test below rejects.
      manifest = json::parse(ControlParams.sMainFestContent, nullptr, false);
    } else {
      fs::path file = folder / "MainFest.Dat";
      if (!fs::is_regular_file(file, ignored)) file = folder / "MainFest.cfg";
      if (!fs::is_regular_file(file, ignored)) return true;
      // Editors save it as UTF-8 or, with a byte-order mark, as UTF-16.
      std::string bytes;
      bool exists = false;
      if (!platform::ReadWholeFile(file, bytes, exists)) {
        error = "cannot read " + file.string();
        return false;
      }
      manifest = json::parse(DecodeByByteOrderMark(bytes), nullptr, false);
    }
    if (!manifest.is_object()) return false;
    // If this throws, the keys already applied stay applied; nothing is rolled back.
    ParseManifest(manifest);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

// Goes through the manifest three times so that the order of keys in the file does not matter
// between groups: configuration values may use macros, and ordinary keys may use both. An index
// page written above the macro table is still expanded.
void TOrlath::ParseManifest(const json& manifest) {
  for (const auto& [key, value] : manifest.items()) {
    if (platform::LowerCase(key) == "macro") LoadNameValues(value, FlstMacro, true);
  }
  for (const auto& [key, value] : manifest.items()) {
    if (platform::LowerCase(key) == "configs") LoadConfigs(value);
  }
  // Held back until all keys are read, because without an explicit version address it is derived
  // from the index page, which may come later.
  std::string verUrlCandidate;
  auto finish = [&] {
    TControlParams& p = ControlParams;
    // The area code is final only now. Any $(AreaCode) still standing in the index page or pop-up
    // form is resolved by the second expansion below; an empty code removes the macro and leaves
    // that text as it is.
    FlstMacro.Set("AreaCode", p.AreaCode);
    p.surl = SetMacroValue(p.surl);
    p.PopForm = SetMacroValue(p.PopForm);
    p.sVerUrl = verUrlCandidate.empty() ? DeriveVersionUrl() : verUrlCandidate;
    WriteLogText("版本地址：" + p.sVerUrl);
  };
  try {
    for (const auto& [key, value] : manifest.items()) ApplyManifestKey(platform::LowerCase(key), value, verUrlCandidate);
  } catch (...) {
    // Brings the dependent values in line with the keys applied so far, then passes the exception
    // on to TryLoadFromMainFest, which reports it.
    finish();
    throw;
  }
  finish();
}

// Applies one key, already in lower case. Unknown keys are ignored, and so are the macro and
// configuration keys, which the earlier passes have handled.
void TOrlath::ApplyManifestKey(const std::string& key, const json& value, std::string& verUrlCandidate) {
  TControlParams& p = ControlParams;
  const std::string text = Text(value);
  // A text without a comma is the code itself. "Shop,Area,Code" instead reads key Code in section
  // Area of configuration Shop; if that lookup fails, the result is empty and replaces the earlier
  // code.
  auto codeOrDynamic = [&] { return text.find(',') == std::string::npos ? text : GetDynamicParam(text, ""); };
  if (key == "browser") {
    LoadBrowserSet(value);
  } else if (key == "indexpage") {
    p.surl = SetMacroValue(text);
  } else if (key == "versionurl") {
    verUrlCandidate = SetMacroValue(text);
  } else if (key == "popform") {
    // Stored unexpanded; the final step of ParseManifest expands it.
    p.PopForm = text;
  } else if (key == "appid") {
    p.AppID = text;
  } else if (key == "core") {
    // Anything other than "CEF", compared without case, selects IE.
    p.gIsUseCef = platform::SameText(text, "CEF");
  } else if (key == "apptitle") {
    p.sGlobalTitle = SetMacroValue(text);
  } else if (key == "productcode") {
    p.ProductCode = codeOrDynamic();
  } else if (key == "areacode") {
    p.AreaCode = codeOrDynamic();
  } else if (key == "version") {
    p.version = text;
  } else if (key == "installtype") {
    p.installType = JsonInt(value, 0);
  } else if (key == "taskbaricomode") {
    p.iTaskbarICOMode = TextToIntDef(text, 1);
  } else if (key == "minformautohide") {
    // JSON true and the text "true" both arrive here as "true"; the number 1 counts as false.
    p.bMinFormAutoHide = platform::SameText(text, "true");
  } else if (key == "whencloseneedask") {
    p.bWhenCloseNeedAsk = platform::SameText(text, "true");
  } else if (key == "appicon") {
    p.ico = SetMacroValue(text);
  } else if (key == "form") {
    LoadFormSet(value);
  } else if (key == "offlineset") {
    LoadOfflineSet(value);
  }
}

// Rebuilds the list from scratch, so even a value that is no object empties it. The macro table
// starts with AppDir, which a manifest entry of the same name may replace.
void TOrlath::LoadNameValues(const json& object, TNameValueList& list, bool isMacroTable) {
  list.Clear();
  if (isMacroTable) list.Set("AppDir", WithSlash(env_.programPath.parent_path()));
  if (!object.is_object()) return;
  for (const auto& [name, value] : object.items()) {
    // Macro values are stored raw because the table is still being filled; references inside them
    // are resolved when a text is expanded.
    list.Set(name, isMacroTable ? Text(value) : SetMacroValue(Text(value)));
  }
}

void TOrlath::LoadConfigs(const json& object) {
  if (engineSubProcess_ || !object.is_object()) return;
  for (const auto& [name, value] : object.items()) {
    // A configuration that cannot be added is logged, and the others still load.
    if (!GetConfigsManage().AppendConfig(name, SetMacroValue(Text(value)))) {
      WriteLogText("配置项" + name + "加载失败！");
    }
  }
}

void TOrlath::LoadFormSet(const json& object) {
  if (engineSubProcess_ || !object.is_object()) return;
  TFormParams& f = ControlParams.FormParam;
  for (const auto& [rawKey, value] : object.items()) {
    const std::string key = platform::LowerCase(rawKey);
    const std::string text = Text(value);
    // Most flags here accept only true or "true"; 1 switches them off. The key "fixed" goes
    // through JsonBool and does accept 1.
    const bool isTrue = platform::SameText(text, "true");
    if (key == "hidepagecontrol") f.bHidePageControl = isTrue;
    else if (key == "hidetoolbar") f.bHideToolBar = isTrue;
    else if (key == "hideheadbar") f.bHideHeadBar = isTrue;
    else if (key == "hidestatusbar") f.bHideStatusBar = isTrue;
    else if (key == "fullscreen") f.FullScreen = isTrue;
    else if (key == "subformfullscreen") f.SubFormFullScreen = isTrue;
    else if (key == "hideborder") f.bHideBoard = isTrue;
    else if (key == "hideactionbutton") f.bHideActionButton = TextToIntDef(text, 0);
    else if (key == "openmode") ControlParams.aOpenMode = static_cast<uint8_t>(TextToIntDef(text, OSInTAB));
    else if (key == "statusinfo") f.statusInfo = SetMacroValue(text);
    else if (key == "form_width") f.iWidth = WindowLength(text, 800);
    else if (key == "form_height") f.iHeight = WindowLength(text, 600);
    else if (key == "fixed") f.bFixed = JsonBool(value, f.bFixed);
    else if (key == "min_width") f.iMinWidth = JsonInt(value, f.iMinWidth);
    else if (key == "min_height") f.iMinHeight = JsonInt(value, f.iMinHeight);
  }
}

void TOrlath::LoadBrowserSet(const json& object) {
  if (!object.is_object()) return;
  Tbrowser& b = ControlParams.Browser;
  for (const auto& [rawKey, value] : object.items()) {
    const std::string key = platform::LowerCase(rawKey);
    if (key == "enableprebuffer") {
      b.EnablePreBuffer = JsonBool(value, b.EnablePreBuffer);
    } else if (key == "cache_path") {
      b.cache_path = SetMacroValue(Text(value));
    } else if (key == "proxy_server") {
      b.proxy_server = SetMacroValue(Text(value));
    } else if (key == "enabledebuglog") {
      b.EnableDebugLog = JsonBool(value, b.EnableDebugLog);
      // Takes effect at once, so it also governs the log lines of the manifest keys that follow.
      SetLogEnabled(b.EnableDebugLog);
    } else if (key == "remote_debugging_port") {
      b.remote_debugging_port = JsonInt(value, b.remote_debugging_port);
    } else if (key == "autotestcnt") {
      b.AutoTestCnt = JsonInt(value, b.AutoTestCnt);
    } else if (key == "closedelay") {
      b.CloseDelay = JsonInt(value, b.CloseDelay);
    } else if (key == "popupmenus") {
      LoadPopupMenus(value);
    }
  }
}

void TOrlath::LoadPopupMenus(const json& value) {
  if (engineSubProcess_ || !value.is_array()) return;
  // The manifest's menu replaces the earlier one as a whole: an empty array clears it, while a
  // value that is no array returned above and changed nothing.
  ControlParams.lstPopupMenus.clear();
  for (const json& item : value) ControlParams.lstPopupMenus.push_back(Text(item));
}

void TOrlath::LoadOfflineSet(const json& object) {
  if (!object.is_object()) return;
  TControlParams& p = ControlParams;
  for (const auto& [key, value] : object.items()) {
    if (platform::SameText(key, "RequestTimeOut")) {
      p.iRequestTimeOut = static_cast<uint32_t>(JsonInt(value, static_cast<int32_t>(p.iRequestTimeOut)));
    } else if (platform::SameText(key, "LimitRequest")) {
      p.iLimitRequest = JsonInt(value, p.iLimitRequest);
    } else if (platform::SameText(key, "BufferDir")) {
      const std::string dir = SetMacroValue(Text(value));
      // An empty text selects DataBuffer below the library's folder. If the key is missing
      // altogether, BufferDir is left alone.
      p.BufferDir = dir.empty() ? WithSlash(env_.libraryFolder / "DataBuffer") : WithSlash(LocalPath(dir));
    } else if (platform::SameText(key, "HostSet")) {
      // Each entry maps a cache folder name to an address prefix, the form GetBufferDir searches.
      LoadNameValues(value, FlstOffLineHost, false);
    }
  }
}

// Puts version.txt next to the start page: "host/app/index.html" gives "host/app/version.txt".
// With no slash, or only a leading one, there is no folder to use and the result is empty.
std::string TOrlath::DeriveVersionUrl() const {
  const std::string& url = ControlParams.surl;
  const size_t slash = url.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string base = url.substr(0, slash + 1);
  // A route after "#" is not part of the folder. "host/app/index.html#/x" is first cut to
  // "host/app/index.html#/", then to "host/app/index.html", and ends as "host/app/version.txt".
  if (base.size() > 2 && base[base.size() - 2] == '#') {
    // ".../b/#/": drop "#/" and cut after the last "/" left.
    base.resize(base.size() - 2);
    const size_t last = base.rfind('/');
    base = last == std::string::npos ? std::string() : base.substr(0, last + 1);
  }
  return base + "version.txt";
}

// Copies the values as they are now. Later changes to ControlParams, including a manifest applied
// through TryLoadFromMainFest alone, do not reach the store until this runs again.
void TOrlath::PublishOrlathConfig() {
  TBaseConfigSection* config = GetConfigsManage().GetConfigEx("Orlath");
  const TControlParams& p = ControlParams;
  config->SetParamsValue("Net", "Mac", GetMachineID());
  config->SetParamsValue("System", "ver", p.version);
  config->SetParamsValue("System", "AppID", p.AppID);
  config->SetParamsValue("System", "Root", p.sEXERootPath);
  config->SetParamsValue("System", "Title", p.sGlobalTitle);
  config->SetParamsValue("System", "IndexPage", p.surl);
  config->SetParamsValue("System", "PopForm", p.PopForm);
  config->SetParamsValue("System", "Core", p.gIsUseCef ? "CEF" : "IE");
  config->SetParamsValue("System", "Debug", p.Browser.EnableDebugLog ? "1" : "0");
}

// Goes through the table once, in order, so a macro may refer only to one listed after it. With A
// = "$(B)/x" ahead of B = "c", "$(A)" becomes "c/x"; in the opposite order "$(B)/x" remains.
// Unknown names stay as written, and here, unlike in the table's own lookup, case matters.
std::string TOrlath::SetMacroValue(std::string_view text) const {
  std::string out(text);
  if (out.find("$(") == std::string::npos) return out;
  for (const auto& [name, value] : FlstMacro.Items()) out = ReplaceAll(out, "$(" + name + ")", value);
  return out;
}

// `def` serves only when the configuration exists; a wrong number of parts or an unknown
// configuration gives an empty text instead.
std::string TOrlath::GetDynamicParam(std::string_view text, std::string_view def) const {
  const std::vector<std::string> parts = SplitDynamicParam(text);
  if (parts.size() != 3) {
    WriteLogText("获取动态参数" + std::string(text) + "异常：参数必须是三项");
    return {};
  }
  TBaseConfigSection* config = GetConfigsManage().GetConfig(parts[0]);
  if (config == nullptr) {
    WriteLogText("获取动态参数" + std::string(text) + "异常：未找到配置项" + parts[0]);
    return {};
  }
  return config->GetParamsValue(parts[1], parts[2], def);
}

// The first match in list order wins, so a longer prefix must stand before a shorter one that also
// fits. `host` receives the prefix as configured and is left unchanged when nothing matches. No
// stored prefix is empty, as the list drops empty values; one would match every address.
std::string TOrlath::GetBufferDir(std::string_view address, std::string& host) const {
  for (const auto& [name, prefix] : FlstOffLineHost.Items()) {
    if (address.size() >= prefix.size() && platform::SameText(address.substr(0, prefix.size()), prefix)) {
      host = prefix;
      return name;
    }
  }
  return {};
}

int TOrlath::RegContext(const std::string& name, void* context) { return FLstContext.Insert(name, context); }

// Removes by name alone; the context passed in is not compared. Gives 1 if the name was
// registered, else 0.
int TOrlath::UnRegContext(const std::string& name, void*) { return FLstContext.Delete(name, false) ? 1 : 0; }

void* TOrlath::GetContext(const std::string& name) const {
  TStrOrderListNode* node = nullptr;
  return FLstContext.Search(name, node) ? node->Data : nullptr;
}

// Refuses an empty window name with 0, a test that RegContext does not make.
int TOrlath::AppendForm(const std::string& name, void* form) {
  return name.empty() ? 0 : FlstForms.Insert(name, form);
}

void* TOrlath::GetForm(const std::string& name) const {
  TStrOrderListNode* node = nullptr;
  return FlstForms.Search(name, node) ? node->Data : nullptr;
}

int TOrlath::DeleteFrom(const std::string& name) {
  return !name.empty() && FlstForms.Delete(name, false) ? 1 : 0;
}

// Creates the object but reads no settings: ControlParams holds the defaults until LoadSettings is
// called.
TOrlath& GetOrlath() {
  std::lock_guard guard(orlathLock);
  auto& instance = Instance();
  if (!instance) instance = std::make_unique<TOrlath>(TOrlathEnv::FromProcess());
  return *instance;
}

TOrlath& ResetOrlath(TOrlathEnv env) {
  std::lock_guard guard(orlathLock);
  auto& instance = Instance();
  // The old object must go before the new one is built. Its destructor clears the store's macro
  // expander, and in the opposite order that would remove the one the new object had just set.
  instance.reset();
  instance = std::make_unique<TOrlath>(std::move(env));
  return *instance;
}

}  // namespace hostara

/*
 * Keeps the registered client programs of an ini file in memory and writes changes back line by
 * line. Loading turns each key of the client section into a client and then fills that client's
 * queue from its own status section. Registering goes the other way: the client line is written
 * first, then a status line for each reported product whose version differs from the recorded one.
 * The loading, registering and saving calls return -1 or false on failure and leave details in the
 * message list or the debug log. One manager per process sits behind a mutex, and a separate check
 * deletes an outdated registry file.
 */
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_InstallJournal.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_QPEnvPublic.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace qpupdate {
namespace fs = std::filesystem;

namespace {

// Minutes are `nn`, since `mm` already stands for the month. Both regTime and lastUpdateTime are
// written in this form, and ReadTime has to be able to read it back.
constexpr const char* kTimeFormat = "yyyy-mm-dd hh:nn:ss";


// The error_code overload keeps a failing query from throwing; such a folder counts as absent.
bool IsFolder(const std::string& stored) {
  std::error_code ec;
  return !stored.empty() && fs::is_directory(LocalPath(stored), ec);
}

// Whether the library (or .ini) a registration names exists, in either
// spelling of a module name.
bool RequestSourceExists(const std::string& libPath) {
  if (libPath.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(LocalPath(libPath), ec) ||
         fs::is_regular_file(LocalPath(platform::PlatformModuleName(libPath)), ec);
}

// A time that cannot be parsed becomes the current time, so a bad date alone does not cost the
// whole registration or status line.
platform::TDateTime ReadTime(const std::string& text) {
  try {
    return ParseDateTime(text);
  } catch (const std::exception&) {
    return platform::Now();
  }
}

// Entry programs are written comma-separated (an item holding a blank, a
// comma or a quote in quotes); a list written with ";" by another writer
// reads as well.
TStringList ReadExeList(const std::string& text) {
  TStringList items, out;
  SplitTrimmed(text, items, ',');
  for (const std::string& item : items) {
    // Commas are split first, semicolons only inside the resulting items, which keeps the order:
    // `a.exe,b.exe;c.exe` gives a.exe, then b.exe and c.exe.
    if (item.find(';') == std::string::npos) {
      out.push_back(item);
      continue;
    }
    TStringList parts;
    SplitTrimmed(item, parts, ';');
    out.insert(out.end(), parts.begin(), parts.end());
  }
  return out;
}

// The `;` ends an item within the one-line value, so the value is escaped before it is put in; the
// key is written as it is.
std::string Item(std::string_view key, std::string_view value) {
  return fmt::format("{}={};", key, EscapeParamValue(value));
}

// Turns the ini layer's false into an exception, so the writing methods need no check after each
// write and their handlers return -1.
void WriteLine(const fs::path& file, std::string_view section, std::string_view key, std::string_view value) {
  if (!platform::ini::WriteString(file, section, key, value))
    throw std::runtime_error(fmt::format("写入[{}]失败", file.string()));
}

}  // namespace

// Only stores the path; nothing is read before Initialize or one of the load methods runs.
TQPEnvUpgradeRegMgr::TQPEnvUpgradeRegMgr(fs::path iniFile) : file_(std::move(iniFile)) {}

TQPEnvUpgradeRegMgr::~TQPEnvUpgradeRegMgr() = default;

// The clients of the old file go before the path changes, since later saves write to whatever
// `file_` names and would carry them into the new file.
void TQPEnvUpgradeRegMgr::SetFileName(fs::path iniFile) {
  Clear();
  file_ = std::move(iniFile);
}

// Frees the client objects, so pointers obtained from FindByPath, FindByRegId or Client are dead
// afterwards. The file itself is not touched.
void TQPEnvUpgradeRegMgr::Clear() {
  clients_.clear();
  messages_.clear();
  lastRegId_.clear();
  loaded_ = false;
}

bool TQPEnvUpgradeRegMgr::Initialize() {
  try {
    messages_.clear();
    // Lines that failed one by one do not count here: LoadClientInfos still returns 0 for them,
    // and the manager is loaded with messages pending.
    loaded_ = LoadClientInfos() == 0;
    return loaded_;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("[TQPEnvUpgradeRegMgr.Initialize]") + e.what());
    return false;
  }
}

std::string TQPEnvUpgradeRegMgr::MessageText() const {
  std::string text;
  // Every message ends in a line break, the last one too, which is why GetUpgradeRegMgr trims the
  // text before throwing it.
  for (const std::string& m : messages_) text += m + "\r\n";
  return text;
}

int TQPEnvUpgradeRegMgr::LoadClientInfos() {
  try {
    messages_.clear();
    clients_.clear();
    const platform::IniFile ini(file_);
    // The keys are copied out before the loop, so deleting a line from the file further down does
    // not disturb the iteration.
    const std::vector<std::string> keys = ini.ReadSection(kClientInfoSection);
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string& key = keys[i];
      try {
        auto client = std::make_unique<TQPEnvClientInfo>();
        client->regId = key;
        const std::string value = ini.ReadString(kClientInfoSection, key, "");
        // Folders are kept with their separator, as a registration stores them:
        // a line written by hand without it still names the folder's files.
        client->path = IncludeTrailingSlash(GetParamValue(value, "path"));
        client->libPath = GetParamValue(value, "libPath");
        client->exeLst = ReadExeList(GetParamValue(value, "exeLst"));
        // Anything but "1" reads as off for these three flags, while NewClientInfo starts with
        // autoUpdate and autoInstall on.
        client->autoUpdate = GetParamValue(value, "autoUpdate") == "1";
        client->autoInstall = GetParamValue(value, "autoInstall") == "1";
        client->preDeploy = GetParamValue(value, "preDeploy") == "1";
        // Only "0" hides the windows: registrations written without the
        // item (the daemon installer's) show them.
        client->showUpdateUI = GetParamValue(value, "ShowUpdateUI") != "0";
        client->regTime = ReadTime(GetParamValue(value, "regTime"));
        client->productName = GetParamValue(value, "ProductName");
        // The registration holds only the name of the list file; the list is that file's first
        // line. Without the file the list stays empty and the client still loads.
        const std::string listFile = GetParamValue(value, "nsrsbhlist");
        std::error_code ec;
        if (!listFile.empty() && fs::is_regular_file(LocalPath(listFile), ec)) {
          std::ifstream in(LocalPath(listFile), std::ios::binary);
          std::getline(in, client->nsrsbhList);
          // RegBackgroundUpdate ends the line with CR LF and the stream is binary, so getline
          // removes only the LF and the CR would otherwise become part of the list.
          if (!client->nsrsbhList.empty() && client->nsrsbhList.back() == '\r') client->nsrsbhList.pop_back();
        }
        // Only the line in the client section is deleted; the status section of this id stays in
        // the file.
        if (!IsFolder(client->path)) {
          // The client's folder is gone: so is its registration.
          platform::ini::DeleteKey(file_, kClientInfoSection, key);
          continue;
        }
        // The client is stored before its queue is read. The vector holds unique_ptrs, so the
        // object keeps its address as the vector grows and the owner pointers of the queue entries
        // stay valid. A queue that fails to load does not remove the client.
        TQPEnvClientInfo& kept = *clients_.emplace_back(std::move(client));
        LoadUpgradeQueue(kept);
      } catch (const std::exception& e) {
        messages_.push_back(fmt::format("[加载第[{}]条软件注册信息[{}]失败：{}", i, key, e.what()));
      }
    }
    // Skipped lines still end in 0; only a failure outside the per-line handling gives -1.
    return 0;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("[TQPEnvUpgradeRegMgr.LoadClientInfos]") + e.what());
    return -1;
  }
}

// Rebuilds the queue from the client's status section, where each key is a product code. The
// entries point back to `client`, so it must outlive them at the same address.
int TQPEnvUpgradeRegMgr::LoadUpgradeQueue(TQPEnvClientInfo& client) {
  try {
    // Messages of earlier lines stay: they describe failures the caller has
    // not seen yet.
    client.queue.Clear();
    const std::string section = kUpgradeStatusPrefix + client.regId;
    const platform::IniFile ini(file_);
    const std::vector<std::string> keys = ini.ReadSection(section);
    for (size_t i = 0; i < keys.size(); ++i) {
      try {
        auto status = std::make_unique<TQPEnvUpgradeStatusInfo>();
        status->regId = client.regId;
        status->owner = &client;
        status->productCode = keys[i];
        const std::string value = ini.ReadString(section, keys[i], "");
        status->curVer = GetParamValue(value, "curVer");
        status->upgradeVer = GetParamValue(value, "upgradeVer");
        status->path = GetParamValue(value, "path");
        status->filesize = GetParamValue(value, "filesize");
        const std::string statusText = GetParamValue(value, "status");
        try {
          // std::stoi stops at the first character that is no digit: "2x" gives 2 with `used` 1
          // against a length of 2, so the status becomes 0. Text without a number, or one too
          // large for int, throws and ends at 0 as well.
          size_t used = 0;
          status->status = std::stoi(statusText, &used);
          if (used != statusText.size()) status->status = 0;
        } catch (const std::exception&) {
          status->status = 0;
        }
        // Derived, not stored: SaveUpgradeStatus applies the same rule, and the two must agree. A
        // negative status is not pending.
        status->pending = status->status > 0;
        status->lastUpdateTime = ReadTime(GetParamValue(value, "lastUpdateTime"));
        status->md5 = GetParamValue(value, "md5");
        client.queue.Add(std::move(status));
      } catch (const std::exception& e) {
        messages_.push_back(
            fmt::format("[加载第[{}]条升级队列信息[{}:{}]失败：{}", i, client.regId, keys[i], e.what()));
      }
    }
    return 0;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("[TQPEnvUpgradeRegMgr.LoadUpgradeQueue]") + e.what());
    return -1;
  }
}

// The entry belongs to the caller and is neither in the list nor in the file until
// RegBackgroundUpdate takes it. The new id is provisional: that call replaces it when the folder
// is already registered.
std::unique_ptr<TQPEnvClientInfo> TQPEnvUpgradeRegMgr::NewClientInfo() const {
  auto client = std::make_unique<TQPEnvClientInfo>();
  client->regId = CreateRegistrationId();
  client->autoUpdate = true;
  client->autoInstall = true;
  return client;
}

std::unique_ptr<TQPEnvUpgradeStatusInfo> TQPEnvUpgradeRegMgr::NewUpgradeStatus(std::string_view regId,
                                                                             std::string_view productCode) {
  // The entry is only made here; the caller saves it and adds it to the queue.
  TQPEnvClientInfo* client = FindByRegId(regId);
  if (client == nullptr) return nullptr;
  auto status = std::make_unique<TQPEnvUpgradeStatusInfo>();
  // Takes the id as the registration spells it, not as the caller does: the lookup ignores case,
  // but the section name is built from this text.
  status->regId = client->regId;
  status->owner = client;
  status->productCode = productCode;
  status->lastUpdateTime = platform::Now();
  return status;
}

// Both sides get their trailing separator before the comparison, so `D:/App` finds a client stored
// as `d:/app/`. The first match wins, and null means the folder is not registered.
TQPEnvClientInfo* TQPEnvUpgradeRegMgr::FindByPath(std::string_view path) const {
  const std::string wanted = IncludeTrailingSlash(path);
  for (const auto& c : clients_)
    if (platform::SameText(IncludeTrailingSlash(c->path), wanted)) return c.get();
  return nullptr;
}

// The result still belongs to the manager and is valid until the next Clear or reload.
TQPEnvClientInfo* TQPEnvUpgradeRegMgr::FindByRegId(std::string_view regId) const {
  for (const auto& c : clients_)
    if (platform::SameText(c->regId, regId)) return c.get();
  return nullptr;
}

// Builds the complete value, so an item of the stored line that is not listed here is lost with
// the write. Throws when the write fails.
void TQPEnvUpgradeRegMgr::WriteClientLine(const TQPEnvClientInfo& entry) {
  std::string value;
  value += Item("path", entry.path);
  value += Item("exeLst", DelimitedText(entry.exeLst, ','));
  value += Item("libPath", entry.libPath);
  value += Item("regTime", platform::FormatDateTime(kTimeFormat, entry.regTime));
  value += Item("autoUpdate", entry.autoUpdate ? "1" : "0");
  value += Item("autoInstall", entry.autoInstall ? "1" : "0");
  value += Item("ProductName", entry.productName);
  // Names the file of the list, not the list itself. The path must already end in a separator,
  // which RegBackgroundUpdate sees to.
  value += Item("nsrsbhlist", entry.path + kNsrsbhFileName);
  value += Item("ShowUpdateUI", entry.showUpdateUI ? "1" : "0");
  WriteLine(file_, kClientInfoSection, entry.regId, value);
}

bool InstallUnderway(std::string_view regId, const std::vector<std::string>& packagePaths) {
  for (const std::string& paths : packagePaths) {
    TStringList packages;
    // One path may name several files: `a.zip,b.zip` is checked as two packages, and a single open
    // journal among them settles the answer without the folder search below.
    SplitTrimmed(paths, packages, ',');
    for (const std::string& package : packages)
      if (!package.empty() && InstallJournalOpen(InstallBackupFolder(LocalPath(package).string()))) return true;
  }
  // Any other id would name a folder outside the package folders ("../.."
  // the whole drive), whose journals are no install of the registration.
  return IsSafeRegId(regId) && OpenJournalBelow(PackageFolder(regId));
}

bool InstallUnderway(const TQPEnvClientInfo& client) {
  std::vector<std::string> packagePaths;
  // Takes the path of each queue entry whatever its status, so a line set back to 0 is still
  // checked.
  for (size_t k = 0; k < client.queue.Count(); ++k) packagePaths.push_back(client.queue[k].path);
  return InstallUnderway(client.regId, packagePaths);
}

// Takes ownership of `entry`. The folder is checked before anything is written; then come the
// question to the client library, the taxpayer-id file, the client line, the list in memory and at
// last the product lines. A product that is skipped or cannot be saved is only logged, and the
// result stays 0.
int TQPEnvUpgradeRegMgr::RegBackgroundUpdate(std::unique_ptr<TQPEnvClientInfo> entry, const std::string& funcParams,
                                             bool background) {
  try {
    messages_.clear();
    if (!entry) throw std::invalid_argument("no entry");
    // A folder that is already registered keeps its id, so its line is replaced instead of a
    // second one added, and its status section stays in use.
    if (const TQPEnvClientInfo* known = FindByPath(entry->path)) entry->regId = known->regId;
    if (!IsFolder(entry->path)) {
      messages_ = {fmt::format("该客户端[{}]路径不存在，请检查！", entry->path)};
      return -1;
    }
    // The file name is appended directly below: without the separator `C:/App` would give
    // `C:/App~nsrsbh.txt`, a file beside the folder instead of in it.
    entry->path = IncludeTrailingSlash(entry->path);
    entry->regTime = platform::Now();

    // Without a library to ask, the entry keeps the product list the caller put in.
    if (RequestSourceExists(entry->libPath)) {
      TUpdateRequestInfo info;
      if (entry->GetUpdateRequestInfo("KVTGUID=" + entry->regId + ";" + funcParams, info)) {
        entry->nsrsbh = info.nsrsbh;
        entry->productList = info.productInfo;
      } else {
        // The registration goes on without products. An empty product list also means that no
        // SaveUpgradeStatus call follows, which would clear this message.
        messages_ = {"获取企业产品信息失败！"};
        entry->nsrsbh.clear();
        entry->productList.clear();
      }
    }
    // The taxpayer-id file holds the entry's own list (the caller's
    // nsrsbhlist), not the taxpayer id the client library answered.
    const fs::path listFile = LocalPath(entry->path + kNsrsbhFileName);
    // An empty list removes the file only in a background call. Otherwise the file is written with
    // a bare line end, which LoadClientInfos reads back as an empty list.
    if (background && entry->nsrsbhList.empty()) {
      DeleteFileForce(listFile);
    } else {
      std::ofstream out(listFile, std::ios::binary | std::ios::trunc);
      out << entry->nsrsbhList << "\r\n";
    }

    // The file comes before the list in memory: a failed write throws here, and neither `clients_`
    // nor `lastRegId_` names a registration that was not written.
    WriteClientLine(*entry);
    lastRegId_ = entry->regId;

    // Copied out because `entry` may be moved into the list below and is null from then on; the
    // rest of the method works with `target`.
    const std::string products = entry->productList;
    TQPEnvClientInfo* target = FindByRegId(entry->regId);
    if (target != nullptr) {
      // The loaded object is updated, not replaced, so pointers to it stay valid, among them the
      // owner pointers of its queue entries.
      entry->Assign(*target);
      target->productName = entry->productName;
      target->nsrsbhList = entry->nsrsbhList;
    } else {
      target = clients_.emplace_back(std::move(entry)).get();
    }

    TStringList items;
    SplitTrimmed(products, items, ';');
    WriteDebugLog(fmt::format("更新注册环境的产品信息:{}", items.size()));
    // Asked once and before the loop, because the loop clears package paths that this check reads
    // from the queue.
    const bool underway = InstallUnderway(*target);
    for (const std::string& item : items) {
      // `P1=2.0` gives code P1 and version 2.0. Without a `=` the whole item is the code and the
      // version stays empty, so the item is logged and skipped.
      const size_t eq = item.find('=');
      const std::string code = platform::Trim(std::string_view(item).substr(0, eq));
      const std::string version =
          eq == std::string::npos ? std::string() : NormalizeVersion(platform::Trim(std::string_view(item).substr(eq + 1)));
      if (code.empty() || version.empty()) {
        WriteDebugLog(fmt::format("注册环境[{}]的产品ID[{}]或版本号[{}]为空！", target->regId, code, version));
        continue;
      }
      TQPEnvUpgradeStatusInfo* status = target->queue.Find(code);
      // A product reported at its recorded version keeps its line untouched, including an upgrade
      // still waiting to be installed.
      if (status != nullptr && platform::SameText(status->curVer, version)) continue;
      // The client may report a version the service is still installing
      // (or has cut off): the line stays, since the service's recovery
      // decides by it whether the install holds or is undone.
      if (status != nullptr && underway) {
        WriteDebugLog(fmt::format("产品[{}]的安装尚未结束，保留其升级状态[{}]。", code, status->status));
        continue;
      }
      // Owns a new entry until its line is written; if saving fails, the entry is dropped here and
      // the queue does not grow.
      std::unique_ptr<TQPEnvUpgradeStatusInfo> fresh;
      if (status == nullptr) {
        fresh = NewUpgradeStatus(target->regId, code);
        status = fresh.get();
      }
      // Another version than the recorded one makes the old upgrade data obsolete: both versions
      // become the reported one, the package and its checksum go, and status 0 leaves nothing
      // pending.
      status->curVer = version;
      status->upgradeVer = version;
      status->path.clear();
      status->md5.clear();
      if (SaveUpgradeStatus(*status, 0) != 0) {
        WriteDebugLog(MessageText());
      } else if (fresh) {
        target->queue.Add(std::move(fresh));
      }
    }
    return 0;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("[TQPEnvUpgradeRegMgr.RegBackgroundUpdate]") + e.what());
    return -1;
  }
}

// The line is written first, and `status` and `pending` change only after that, so a failed write
// leaves them as they were. The entry need not be in a queue, which lets RegBackgroundUpdate save
// a new one before adding it. Messages of earlier calls are cleared.
int TQPEnvUpgradeRegMgr::SaveUpgradeStatus(TQPEnvUpgradeStatusInfo& entry, int newStatus) {
  try {
    messages_.clear();
    WriteDebugLog(fmt::format("更新产品[{}]的状态从[{}]到[{}]", entry.productCode, entry.status, newStatus));
    std::string value;
    value += Item("curVer", entry.curVer);
    value += Item("upgradeVer", entry.upgradeVer);
    value += Item("path", entry.path);
    // Sizes only when known: the library never records them, the service
    // does, and neither drops the other's.
    if (!entry.filesize.empty()) value += Item("filesize", entry.filesize);
    value += Item("status", std::to_string(newStatus));
    value += Item("md5", entry.md5);
    value += Item("lastUpdateTime", platform::FormatDateTime(kTimeFormat, entry.lastUpdateTime));
    WriteLine(file_, kUpgradeStatusPrefix + entry.regId, entry.productCode, value);
    entry.status = newStatus;
    entry.pending = newStatus > 0;
    entry.lastUpdateTime = platform::Now();
    WriteDebugLog(fmt::format("成功修改产品[{}]的状态为[{}]", entry.productCode, newStatus));
    return 0;
  } catch (const std::exception& e) {
    messages_.push_back(e.what());
    WriteDebugLog(std::string("[TQPEnvUpgradeRegMgr.SaveUpgradeStatus]") + e.what());
    return -1;
  }
}

namespace {
// A function-local static is built on first use and thread-safely, so the lock is ready whatever
// the order in which static objects are initialised.
std::mutex& ManagerLock() {
  static std::mutex lock;
  return lock;
}
// To be touched only while ManagerLock is held.
std::unique_ptr<TQPEnvUpgradeRegMgr>& ManagerInstance() {
  static std::unique_ptr<TQPEnvUpgradeRegMgr> manager;
  return manager;
}
}  // namespace

void ReleaseUpgradeRegMgr() {
  // Declared before the guard and so destroyed after it: the manager is freed once the mutex is
  // open again.
  std::unique_ptr<TQPEnvUpgradeRegMgr> released;
  std::lock_guard guard(ManagerLock());
  released = std::move(ManagerInstance());
}

// The lock covers only the creation; callers use the returned manager without it.
TQPEnvUpgradeRegMgr& UpgradeRegMgrObject() {
  std::lock_guard guard(ManagerLock());
  std::unique_ptr<TQPEnvUpgradeRegMgr>& manager = ManagerInstance();
  if (!manager) {
    manager = std::make_unique<TQPEnvUpgradeRegMgr>(
        platform::ResolveCaseInsensitive(platform::ProgramDir() / platform::known::kQPUpdateIni));
  }
  return *manager;
}

TQPEnvUpgradeRegMgr& GetUpgradeRegMgr() {
  // Fetched before the lock is taken, because UpgradeRegMgrObject locks the same mutex, which is
  // not recursive.
  TQPEnvUpgradeRegMgr& manager = UpgradeRegMgrObject();
  std::lock_guard guard(ManagerLock());
  // Loading under the lock lets concurrent first callers share one load. After a failure the
  // manager stays unloaded, and the next call tries again.
  if (!manager.Loaded() && !manager.Initialize()) throw std::runtime_error(platform::Trim(manager.MessageText()));
  return manager;
}

bool RemoveOldQPUpdateIni(const fs::path& iniFile) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(iniFile, ec)) return false;
    // Folders compare without case, as the paths stored by the Windows-era
    // clients do: a path in another case never marks the file as old.
    const std::string libraryTemp = platform::LowerCase(GetTempUpdateFolder());  // created when missing
    const std::string serviceTemp =
        platform::LowerCase(IncludeTrailingSlash((platform::known::VoreltaRoot() / "Temp").string()));
    const platform::IniFile ini(iniFile);
    bool old = false;
    for (const std::string& regId : ini.ReadSection(kClientInfoSection)) {
      for (const auto& [product, value] : ini.ReadSectionValues(kUpgradeStatusPrefix + regId)) {
        const std::string path = GetParamValue(value, "path");
        const std::string folder = platform::Trim(LocalPath(path).parent_path().string());
        // A line without a package folder says nothing about the file's age.
        if (folder.empty()) continue;
        // The separator lets a package lying directly in a package folder match too: `.../temp`
        // alone would not contain `.../temp/`. The search accepts deeper folders as well, such as
        // `.../temp/<id>/`.
        const std::string withSlash = platform::LowerCase(IncludeTrailingSlash(folder));
        if (withSlash.find(libraryTemp) == std::string::npos && withSlash.find(serviceTemp) == std::string::npos)
          old = true;
      }
    }
    if (!old) return false;
    WriteDebugLog("存在旧版本的QPUpdate.ini，开始删除.");
    const bool deleted = DeleteFileForce(iniFile);
    WriteDebugLog(deleted ? "删除成功." : "删除失败.");
    // A file found old but not deleted gives false, the same answer as for a current or absent
    // file.
    return deleted;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("删除旧版本的QPUpdate.ini 异常.") + e.what());
    return false;
  }
}

}  // namespace qpupdate

/*
 * Downloads the packages of an environment on a background thread, checks them against their MD5
 * and records the progress in SQInfos.ini. DownLoad starts a THttpDownloadThread, whose Execute
 * calls Run, which calls DownloadPackage for one package after another. Notices go from Relay
 * through Notify, under the shared lock, to the manager's DoDownloadNotify and on to its handler.
 * The thread works directly on the manager's list, so the list must not change between DownLoad
 * and the final notice. That notice also clears the downloading flag, without which a new DownLoad
 * is refused.
 */
#include "QPUpdate/Voreltabgup/f_QPEnvDownloadMgr.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "QPUpdate/Voreltabgup/IdHttpObj.h"
#include "QPUpdate/Voreltabgup/f_VLUtils.h"
#include "QPUpdate/common/AES.h"
#include "QPUpdate/common/QPKeys.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "base/codecs/MD5.h"
#include "platform/FileOps.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/MainThread.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace voreltabgup {

namespace fs = std::filesystem;
using qpupdate::WriteUpgradeLog;

namespace {

constexpr const char* kProxySection = "PortalNetWork";

// The whole text as a decimal number (an optional sign, then digits).
bool Decimal(std::string_view text, int64_t& value) {
  const std::string t = platform::Trim(text);
  const char* first = t.data();
  if (!t.empty() && t[0] == '+') ++first;
  const auto [end, ec] = std::from_chars(first, t.data() + t.size(), value);
  // " 42 " and "+42" both give 42. "12MB" is refused because the parse stops before the end, but
  // value has been set to 12 by then, so callers must not use it after false.
  return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}


int64_t SizeOf(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  // -1 keeps a missing or unreadable file apart from an empty one, which gives 0.
  return ec ? -1 : static_cast<int64_t>(n);
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void Remove(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

uint32_t TickCount() {
  // Cut to 32 bits, so the count wraps after about 49.7 days. Unsigned subtraction still gives the
  // right duration across a wrap: from 4294967290 to 10 is 16 ms.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A value of SQInfos.ini as a path: only a plain name, taken in `folder`;
// "" for anything else.
fs::path NameInFolder(const fs::path& folder, const std::string& value) {
  const std::string name = platform::Trim(value);
  // "." is excluded by itself, as it would name the folder and not a file in it.
  if (name.empty() || !IsSafeNamePart(name) || name == ".") return {};
  return folder / name;
}

std::string FileMd5(const fs::path& path) {
  std::string digest;
  codecs::Md5OfFile(path, digest);
  return codecs::Md5Hex(digest, codecs::HexCase::Lower);
}

// The parameter list of the proxy settings of <drive>/Vorelta/common/proxy.ini;
// empty without the file. Throws when the stored password does not decrypt.
std::string BuildProxyText() {
  const fs::path path = platform::known::CommonFile(platform::known::kProxyIni);
  if (!Exists(path)) return {};
  const platform::IniFile ini(path);
  std::string text;
  qpupdate::SetParamValueInPlace(text, "ProxyEnable", ini.ReadString(kProxySection, "ProxyEnable", "0"));
  qpupdate::SetParamValueInPlace(text, "ProxyServer", ini.ReadString(kProxySection, "ProxyServer", ""));
  qpupdate::SetParamValueInPlace(text, "ProxyPort", ini.ReadString(kProxySection, "ProxyPort", "0"));
  // Mode and authentication switch go on too: without them a SOCKS proxy
  // would be spoken to as an HTTP proxy, and the fallback object would not
  // authenticate to an HTTP proxy that asks for it.
  qpupdate::SetParamValueInPlace(text, "ProxyMode", ini.ReadString(kProxySection, "ProxyMode", "0"));
  qpupdate::SetParamValueInPlace(text, "ProxyAuthor", ini.ReadString(kProxySection, "ProxyAuthor", "0"));
  qpupdate::SetParamValueInPlace(text, "ProxyUser", ini.ReadString(kProxySection, "ProxyUser", ""));
  const std::string stored = ini.ReadString(kProxySection, "ProxyPassword", "");
  std::string password;
  // Without a stored password nothing is decrypted and an empty one goes on.
  if (!stored.empty()) {
    try {
      password = qpupdate::DecryptHexText(stored, qpupdate::ProxyPasswordKey(), true, 0);
    } catch (const std::exception&) {
      // The message may quote the stored text: a fixed one goes on.
      throw std::runtime_error("proxy.ini: ProxyPassword cannot be decrypted");
    }
  }
  qpupdate::SetParamValueInPlace(text, "ProxyPassword", password);
  return text;
}

}  // namespace

// ---- Package list ----------------------------------------------------------

TSQInfoPackage& TSQInfo::AddPackage(const std::string& url, const std::string& md5, const std::string& size,
                                    const std::string& startVer, const std::string& endVer, const std::string& forced,
                                    const std::string& downloadType) {
  auto package = std::make_unique<TSQInfoPackage>();
  package->Url = url;
  package->MD5 = md5;
  // The reset is needed because Decimal may leave the leading digits behind: "12MB" would
  // otherwise count as 12 bytes.
  if (!Decimal(size, package->Size)) package->Size = 0;
  package->StartVer = startVer;
  package->EndVer = endVer;
  // The first package gives the product its start version, forced mark and download type, while
  // each further one moves the end version. Packages 1.0 to 1.1 and 1.1 to 1.2 make a product
  // going from 1.0 to 1.2, so they have to be added in version order.
  if (Packages.empty()) {
    StartVer = startVer;
    Forced = forced == "1";
    int64_t type = 0;
    DownloadType = Decimal(downloadType, type) ? static_cast<int>(type) : 0;
  }
  EndVer = endVer;
  Packages.push_back(std::move(package));
  // The reference survives later additions, since the vector holds pointers and growing it does
  // not move the packages.
  return *Packages.back();
}

TSQInfo& TSQInfos::Add(const std::string& regId, const std::string& productCode) {
  auto info = std::make_unique<TSQInfo>();
  info->RegId = regId;
  info->ProductCode = productCode;
  Items.push_back(std::move(info));
  return *Items.back();
}

// Destroys the products, so references from Add and pointers handed out in notices are dead
// afterwards. Not to be called while a download runs.
void TSQInfos::Clear() {
  Items.clear();
  ItemIndex = -1;
}

// Ignores case and returns the first match, or -1.
int TSQInfos::IndexOf(std::string_view productCode) const {
  const std::string code = platform::LowerCase(std::string(productCode));
  for (size_t i = 0; i < Items.size(); ++i)
    if (platform::LowerCase(Items[i]->ProductCode) == code) return static_cast<int>(i);
  return -1;
}

int TSQInfos::PackageCount() const {
  int count = 0;
  for (const auto& item : Items) count += item->PackageCount();
  return count;
}

// Counts the packages finished before the current one. With products of 3 and 2 packages,
// ItemIndex 1 and CurrentPackage 1 it gives 3 + 1 = 4. Gives 0 when no product is current, which
// is also the case after a run has gone through the list.
int TSQInfos::DoneCount() const {
  if (ItemIndex < 0 || ItemIndex >= Count()) return 0;
  int done = 0;
  for (int i = 0; i < ItemIndex; ++i) done += Items[static_cast<size_t>(i)]->PackageCount();
  return done + Items[static_cast<size_t>(ItemIndex)]->CurrentPackage;
}

// One forced product makes the whole list forced.
bool TSQInfos::Forced() const {
  for (const auto& item : Items)
    if (item->Forced) return true;
  return false;
}

// ---- Manager ---------------------------------------------------------------

TQPEnvDownloadManager::TQPEnvDownloadManager() {
  // StopThread runs this while it waits. A notice handler may have queued work for the main thread
  // and be waiting for it; if the main thread just blocked in a join, neither would go on. On
  // other threads it does nothing.
  FWaitPump = [] {
    if (platform::IsMainThread()) platform::ProcessMainThreadQueue();
  };
}

TQPEnvDownloadManager::~TQPEnvDownloadManager() {
  try {
    // The thread holds pointers to this object, its lock and its list, so it must be joined before
    // they go. An exception leaving a destructor would end the program, hence the catch.
    StopThread(false);
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TQPEnvDownloadManager.Destroy]") + e.what());
  }
}

void TQPEnvDownloadManager::SetDownLoading(bool value) {
  WriteUpgradeLog(std::string("SetDownLoading:") + TrueFalseText(value));
  FDownLoading = value;
}

// True means that the thread was started, not that the files have arrived; the result comes with
// the final notice.
bool TQPEnvDownloadManager::DownLoad(const std::string& regId) {
  FLastError.clear();
  if (FDownLoading) {
    FLastError = "当前正处在下载状态，请稍后再下载。";
    return false;
  }
  // Set before the thread starts: a short run could otherwise send its final notice first, and the
  // flag would then stay set.
  SetDownLoading(true);
  FDownloadFailed = false;
  if (FSQInfos.Count() == 0) {
    FLastError = "当前没有可下载的授权升级信息。";
    FDownloadFailed = true;
    SetDownLoading(false);
    return false;
  }
  try {
    // The thread of an earlier run may still be held here, even just finishing after its final
    // notice, so it is joined before it is replaced.
    StopThread(false);
    FThread = std::make_unique<THttpDownloadThread>(
        this, &FLock,
        [this](TSQInfo* info, uint8_t step, int32_t position, int32_t total, bool downloaded, int64_t size,
               uint32_t tick, const std::string& message) {
          DoDownloadNotify(info, step, position, total, downloaded, size, tick, message);
        },
        &FSQInfos, regId);
    FThread->Start();
    return true;
  } catch (const std::exception& e) {
    FLastError = std::string("[TQPEnvDownloadManager.DownLoad]") + e.what();
    WriteUpgradeLog(FLastError);
    // No run was started, so no final notice will clear the flag.
    FThread.reset();
    SetDownLoading(false);
    return false;
  }
}

// Blocks until the thread has ended. It must not be called from a notice handler on the download
// thread, which would wait for itself, nor with FLock held, because the thread needs that lock for
// its last notice.
void TQPEnvDownloadManager::StopThread(bool deletePartial) {
  if (!FThread) return;
  FThread->Stop(deletePartial);
  FThread->WaitFor(FWaitPump);
  FThread.reset();
}

void TQPEnvDownloadManager::DoDownloadNotify(TSQInfo* sqInfo, uint8_t step, int32_t position, int32_t fileTotal,
                                             bool downloaded, int64_t totalSize, uint32_t tick,
                                             const std::string& message) {
  if (FOnNotify) {
    try {
      // The handler runs before the flags below change. During the final notice the manager
      // therefore still counts as downloading, and a DownLoad from inside the handler is refused.
      FOnNotify(sqInfo, step, position, fileTotal, downloaded, totalSize, tick, message);
    } catch (const std::exception& e) {
      WriteUpgradeLog(std::string("TQPEnvDownloadManager.DoDownloadNotify") + e.what());
    } catch (...) {
      WriteUpgradeLog("TQPEnvDownloadManager.DoDownloadNotify");
    }
  }
  if (step == dsError) FDownloadFailed = true;
  if (downloaded) {
    // The final notice settles the run: a stage's error that a later stage
    // made good does not leave the run marked as failed.
    FDownloadFailed = step == dsError;
    WriteUpgradeLog("[TQPEnvDownloadManager.DoDownloadNotify]ADownloaded:True");
    SetDownLoading(false);
  }
}

std::string TQPEnvDownloadManager::SQInfosIniPath(const std::string& regId) {
  // An id that cannot name a folder gives an empty path, which the callers test for.
  if (!qpupdate::IsSafeRegId(regId)) return {};
  return qpupdate::PackageFolder(regId) + "SQInfos.ini";
}

std::string TQPEnvDownloadManager::PackageFileName(const TSQInfo& product, int n, bool nameOnly) {
  if (n < 0 || n >= product.PackageCount()) return {};
  const TSQInfoPackage& package = *product.Packages[static_cast<size_t>(n)];
  // The three parts come from the list and go into a file name, so one that is not a plain name
  // part makes the whole result empty.
  for (const std::string* part : {&product.ProductCode, &package.StartVer, &package.EndVer})
    if (!IsSafeNamePart(*part)) return {};
  // Product qp from 1.0 to 1.1 at index 0 gives qp_1.0_1.1_0.dat. The index keeps packages with
  // equal versions apart.
  const std::string name = fmt::format("{}_{}_{}_{}.dat", product.ProductCode, package.StartVer, package.EndVer, n);
  if (nameOnly) return name;
  if (!qpupdate::IsSafeRegId(product.RegId)) return {};
  return qpupdate::PackageFolder(product.RegId) + name;
}

std::string TQPEnvDownloadManager::ConfigFileName(const TSQInfo& product, int n, bool nameOnly) {
  std::string name = PackageFileName(product, n, nameOnly);
  // Without this test an invalid package would give the name ".cfg".
  if (name.empty()) return name;
  // Drops the four characters of ".dat", so both files of a package share their base name.
  return name.substr(0, name.size() - 4) + ".cfg";
}

void TQPEnvDownloadManager::DeletePackageFiles(const std::string& regId, const std::string& productCode, int n) {
  const std::string iniPath = SQInfosIniPath(regId);
  if (iniPath.empty() || !Exists(iniPath)) return;
  const fs::path folder = fs::path(iniPath).parent_path();
  const platform::IniFile ini(iniPath);
  const std::string key = productCode + "_" + std::to_string(n);
  // The names come from the ini and not from the list, so files of a product that has left the
  // list can be found too. The ini entries themselves stay; removing them is up to the caller.
  const fs::path file = NameInFolder(folder, ini.ReadString("file", key, ""));
  const fs::path config = NameInFolder(folder, ini.ReadString("config", key, ""));
  WriteUpgradeLog("sDownloadFile:" + file.string());
  WriteUpgradeLog("sDownloadConfig:" + config.string());
  if (!file.empty()) Remove(file);
  if (!config.empty()) Remove(config);
}

void TQPEnvDownloadManager::DeleteProductFiles(const std::string& regId, const std::string& productCode) {
  // The number of packages is taken from the current list, so nothing is deleted for a product
  // that is not in it.
  const int index = FSQInfos.IndexOf(productCode);
  if (index < 0) return;
  const int count = FSQInfos[index].PackageCount();
  for (int n = 0; n < count; ++n) DeletePackageFiles(regId, productCode, n);
}

bool TQPEnvDownloadManager::CheckBeforeDownload(const std::string& regId) {
  const std::string iniPath = SQInfosIniPath(regId);
  // Also false while another process holds the ini, since its content may still change.
  if (iniPath.empty() || !Exists(iniPath) || platform::IsFileHeld(iniPath)) return false;
  const fs::path folder = fs::path(iniPath).parent_path();
  platform::IniFile ini(iniPath);
  const auto configLines = ini.ReadSectionValues("config");
  const auto fileLines = ini.ReadSectionValues("file");
  auto fileValue = [&](const std::string& key) {
    for (const auto& line : fileLines)
      if (platform::LowerCase(line.first) == platform::LowerCase(key)) return line.second;
    // A missing entry gives an empty name, which NameInFolder turns into an empty path and the
    // check below into false.
    return std::string();
  };

  // Compares the ini with the list in both directions: entries of unknown products are dropped,
  // and a listed package without an entry means that a download is needed. With an empty list only
  // what the ini records is checked.
  if (FSQInfos.Count() > 0) {
    bool removed = false;
    for (const auto& [key, value] : configLines) {
      const size_t bar = key.find('_');
      const std::string code = key.substr(0, bar);
      int64_t n = 0;
      // "qp_2" gives code qp and index 2; an index that cannot be read counts as 0.
      if (bar == std::string::npos || !Decimal(key.substr(bar + 1), n)) n = 0;
      if (FSQInfos.IndexOf(code) >= 0) continue;
      DeletePackageFiles(regId, code, static_cast<int>(n));
      ini.DeleteKey("config", key);
      ini.DeleteKey("file", key);
      removed = true;
      WriteUpgradeLog(fmt::format("[{}]下载前检查中发现产品[{}]多余，删掉该产品下载文件。", regId, key));
    }
    if (removed && !ini.Save()) WriteUpgradeLog("[IniWriteValueStr]" + ini.LastError());
    for (const auto& product : FSQInfos.Items) {
      for (int n = 0; n < product->PackageCount(); ++n) {
        const std::string key = product->ProductCode + "_" + std::to_string(n);
        bool present = false;
        for (const auto& line : configLines)
          if (platform::LowerCase(line.first) == platform::LowerCase(key)) present = true;
        if (!present) {
          WriteUpgradeLog(
              fmt::format("[{}]下载前检查中发现产品[{}]未下载，所以重新下载。", regId, product->ProductCode));
          return false;
        }
      }
    }
  }

  for (const auto& [key, value] : configLines) {
    const fs::path config = NameInFolder(folder, value);
    const fs::path file = NameInFolder(folder, fileValue(key));
    // Both the package and its description must exist; the sizes below are compared between the
    // two.
    if (config.empty() || file.empty() || !Exists(config) || !Exists(file)) return false;
    const platform::IniFile description(config);
    int64_t recorded = 0, status = 0;
    if (!Decimal(description.ReadString("DownloadInfo", "FileSize", "-1"), recorded) ||
        !Decimal(description.ReadString("DownloadInfo", "Status", "0"), status)) {
      WriteUpgradeLog("[" + config.string() + "] is broken; the package is fetched again.");
      Remove(file);
      return false;
    }
    // A description without FileSize reads as -1: nothing can be compared, so the package is
    // removed.
    if (recorded < 0) {
      Remove(file);
      return false;
    }
    // With 1000 bytes recorded, a file of 1200 is removed, one of 800 is kept but not accepted,
    // and one of 1000 passes if Status is 2 as well. A size that cannot be read is -1 and counts
    // as too short.
    const int64_t size = SizeOf(file);
    if (size > recorded) {
      Remove(file);
      return false;
    }
    if (size < recorded) return false;
    if (status != 2) return false;
  }
  return true;
}

// ---- Download thread -------------------------------------------------------

THttpDownloadThread::THttpDownloadThread(TQPEnvDownloadManager* owner, std::mutex* lock, TDownloadNotifyEvent event,
                                         TSQInfos* sqInfos, std::string regId)
    : FOwner(owner), FLock(lock), FEvent(std::move(event)), FSQInfos(sqInfos), FRegId(std::move(regId)) {}

THttpDownloadThread::~THttpDownloadThread() {
  try {
    // Destroying a joinable std::thread ends the program, so a thread that is still there is
    // stopped and joined here, without a pump. If Start could not create the thread, there is
    // nothing to wait for, although FBusy is set.
    if (FThread.joinable()) {
      Stop(false);
      WaitFor(nullptr);
    }
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[THttpDownloadThread.Destroy]") + e.what());
  }
  FHttp = nullptr;
}

void THttpDownloadThread::Start() {
  FStopRequested = false;
  // Set before the thread exists, because Execute clears it at its end. In the other order a quick
  // run could leave it true, and WaitFor would not return.
  FBusy = true;
  FThread = std::thread([this] { Execute(); });
}

void THttpDownloadThread::Stop(bool deletePartial) {
  // Stored before the request, since Relay reads it as soon as it sees the request. This method
  // only leaves a message: the thread notices it at its next progress report or before its next
  // transfer.
  FDeletePartial = deletePartial;
  FStopRequested = true;
}

void THttpDownloadThread::WaitFor(const std::function<void()>& pump) {
  // Polls every 10 ms instead of joining at once, so the pump keeps running. When FBusy is false
  // the thread has just its return left, and the join is short.
  while (FBusy) {
    if (pump) pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (FThread.joinable()) FThread.join();
}

void THttpDownloadThread::Notify() { Notify(FCurrent); }

void THttpDownloadThread::Notify(TSQInfo* product) {
  // Held while the handler runs, so whoever takes this lock sees no notice in progress. The
  // handler must not take it again.
  std::lock_guard lock(*FLock);
  if (FEvent)
    FEvent(product, FStep, static_cast<int32_t>(FPosition), static_cast<int32_t>(FFileTotal), FDownloaded,
           FTotalSize, FTick, FMessage);
}

void THttpDownloadThread::Relay(uint8_t step, uint32_t position, uint32_t total, const std::string& message) {
  // Stored even if no notice follows: DownloadPackage may use the message as its failure text, and
  // Execute sends the last step with the final notice.
  FStep = step;
  FMessage = message;
  FPosition = position;
  FFileTotal = total;
  if (step == dsWorking && StopAsked()) {
    // Refused (thrown) while a fallback object transfers: that ends its
    // transfer too.
    if (FHttp) FHttp->Stop(FDeletePartial);
    return;
  }
  Notify();
}

// Failure is reported by throwing, which ends the run with dsError in Execute; the return value
// carries no news.
bool THttpDownloadThread::NewPrimary() {
  FHttp = httpobj::NewHttpClientObject();
  if (!FHttp->Init(FProxyText)) {
    const std::string error = FHttp->GetErrorText();
    WriteUpgradeLog("[THttpDownloadThread.Execute]" + error);
    throw std::runtime_error(error);
  }
  FHttp->SetResume(true);
  FHttp->SetOnWork([this](httpobj::IHttpClientObject*, httpobj::THttpWorkStep step, uint32_t position,
                          uint32_t total, const std::string& message) { Relay(step, position, total, message); });
  return true;
}

bool THttpDownloadThread::Verified(bool transferred, const std::string& path, const std::string& md5) const {
  // Without an MD5 there is nothing to compare, so the answer is false and DownloadPackage goes on
  // to its fallback objects.
  if (!transferred || md5.empty() || !Exists(path)) return false;
  return platform::LowerCase(FileMd5(path)) == platform::LowerCase(md5);
}

bool THttpDownloadThread::DownloadPackage(const std::string& url, const std::string& path, const std::string& md5) {
  bool transferred = false;
  std::string lastError;
  // Repeats failed transfers only. A file that arrived with a wrong MD5 is not tried again here
  // but handed to the fallback below.
  for (int attempt = 1; attempt <= 3 && !StopAsked(); ++attempt) {
    WriteUpgradeLog(fmt::format("[{}]Before FHttp.DownloadFile('{}')", attempt, url));
    transferred = FHttp->DownloadFile(url, path);
    WriteUpgradeLog(fmt::format("[{}]After FHttp.DownloadFile('{}'):{}", attempt, url, TrueFalseText(transferred)));
    if (transferred) break;
    lastError = FHttp->GetErrorText();
    WriteUpgradeLog(fmt::format("failed:FHttp.DownloadFile('{}'):{}", url, lastError));
  }
  bool verified = Verified(transferred, path, md5);

  // The first fallback round may continue a partial file, the second starts afresh, in case the
  // part already there was bad. With the three attempts above a package gets at most five
  // transfers.
  for (const bool resume : {true, false}) {
    if (verified || StopAsked()) break;
    const char* mark = resume ? "" : "[非断点续传]";
    auto fallback = idhttp::NewIdHttpObj();
    if (!fallback->Init(FProxyText)) {
      WriteUpgradeLog((resume ? "failed:[LHttpClient.Init]" : "failed:[THttpDownloadThread.Execute]") +
                      (resume ? fallback->GetErrorText() : FHttp->GetErrorText()));
      throw std::runtime_error(FHttp->GetErrorText());
    }
    fallback->SetResume(resume);
    fallback->SetOnWork([this](httpobj::IHttpClientObject*, httpobj::THttpWorkStep step, uint32_t position,
                               uint32_t total, const std::string& message) { Relay(step, position, total, message); });
    WriteUpgradeLog(fmt::format("{}Before LHttpClient.Get('{}')", mark, url));
    // Overwrites the earlier result: a file that arrived but failed its MD5 counts as not
    // transferred if the last round fails.
    transferred = fallback->DownloadFile(url, path);
    WriteUpgradeLog(fmt::format("{}After LHttpClient.Get('{}'):{}", mark, url, TrueFalseText(transferred)));
    if (!transferred) {
      lastError = fallback->GetErrorText();
      WriteUpgradeLog(fmt::format("failed:LHttpClient.Get('{}'):{}", url, lastError));
    }
    verified = Verified(transferred, path, md5);
  }

  std::string failure;
  if (!transferred) {
    // lastError is empty when a stop request came before any attempt; the last message from Relay
    // then serves as the text.
    failure = lastError.empty() ? FMessage : lastError;
  } else {
    // SizeOf gives -1 when there is no .tmp file, and the finished file is measured instead. The
    // test for less than 1 covers both an empty file and a failed size query.
    const int64_t partial = SizeOf(path + ".tmp");
    const int64_t size = partial >= 0 ? partial : SizeOf(path);
    if (!Exists(path)) {
      failure = fmt::format("下载文件[{}]不存在！", path);
    } else if (size < 1) {
      failure = fmt::format("下载文件[{}]大小为零！", path);
    } else if (!md5.empty()) {
      // Computed again to put the actual digest into the message.
      const std::string actual = FileMd5(path);
      if (platform::LowerCase(actual) != platform::LowerCase(md5)) failure = fmt::format("下载文件[{}]的MD5[{}]与[{}]不一致！", path, actual, md5);
    }
    if (!failure.empty()) WriteUpgradeLog(failure);
  }
  if (!transferred || !failure.empty()) {
    FStep = dsError;
    if (!failure.empty()) FMessage = failure;
    Notify();
    // Ends the whole run: Run returns at once and the remaining packages are not fetched.
    return false;
  }
  // The next package starts with a new primary object, free of this one's errors.
  NewPrimary();
  return true;
}

bool THttpDownloadThread::Run(uint32_t& tick, bool& throughList) {
  // Read first: an undecryptable password throws before the ini is touched.
  FProxyText = BuildProxyText();
  // The ini lies in the folder of FRegId, while package paths use the RegId of their product. They
  // must agree, because CheckBeforeDownload looks for the packages beside the ini.
  FIniPath = TQPEnvDownloadManager::SQInfosIniPath(FRegId);
  FDownloaded = false;
  WriteUpgradeLog(fmt::format("下载线程:{} [downloading:{}] [FSQInfos.Count:{}]", platform::CurrentThreadId(),
                              TrueFalseText(FOwner->DownLoading()), FSQInfos->Count()));

  // Every name is checked before the first one is built.
  if (FIniPath.empty()) throw std::runtime_error("failed:registration id [" + FRegId + "] cannot name a folder");
  for (const auto& product : FSQInfos->Items) {
    for (int n = 0; n < product->PackageCount(); ++n) {
      if (TQPEnvDownloadManager::PackageFileName(*product, n, false).empty()) {
        const TSQInfoPackage& p = *product->Packages[static_cast<size_t>(n)];
        // The prefix "failed:" makes Execute log the text as it is, without its own method name in
        // front.
        throw std::runtime_error(fmt::format("failed:package [{}] [{}] [{}] of [{}] cannot name a file",
                                             product->ProductCode, p.StartVer, p.EndVer, product->RegId));
      }
    }
  }

  FTotalSize = 0;
  platform::IniFile ini(FIniPath);
  for (const auto& product : FSQInfos->Items) {
    for (int n = 0; n < product->PackageCount(); ++n) {
      // A package whose size could not be read adds 0, so the total may be lower than what is
      // transferred.
      FTotalSize += product->Packages[static_cast<size_t>(n)]->Size;
      const std::string key = product->ProductCode + "_" + std::to_string(n);
      ini.WriteString("file", key, TQPEnvDownloadManager::PackageFileName(*product, n, true));
      ini.WriteString("config", key, TQPEnvDownloadManager::ConfigFileName(*product, n, true));
    }
  }
  // Written before the first transfer. A failed package leaves Run before the later write of 2, so
  // 1 remains in the file.
  ini.WriteString("DownloadInfo", "Status", "1");
  std::error_code ec;
  // The folder may not exist before the first download. An error is not examined here; it shows
  // when Save fails, which is logged without stopping the run.
  fs::create_directories(fs::path(FIniPath).parent_path(), ec);
  if (!ini.Save()) WriteUpgradeLog("[IniWriteValueStr]" + ini.LastError());

  NewPrimary();
  // Notices during the run carry this start tick; Execute replaces it with the duration for the
  // final one.
  FTick = TickCount();
  const uint32_t started = FTick;

  for (int i = 0; i < FSQInfos->Count() && !StopAsked(); ++i) {
    FSQInfos->ItemIndex = i;
    FCurrent = &(*FSQInfos)[i];
    for (int n = 0; n < FCurrent->PackageCount(); ++n) {
      // Zero-based, so it equals the number of finished packages of this product, which is how
      // DoneCount uses it.
      FCurrent->CurrentPackage = n;
      const TSQInfoPackage& package = *FCurrent->Packages[static_cast<size_t>(n)];
      if (!DownloadPackage(package.Url, TQPEnvDownloadManager::PackageFileName(*FCurrent, n, false), package.MD5))
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const bool whole = !StopAsked();
  if (!platform::ini::WriteString(FIniPath, "DownloadInfo", "Status", "2"))
    WriteUpgradeLog("[IniWriteValueStr]" + FIniPath);
  tick = TickCount() - started;
  // Tells Execute that the loop was not cut short by a failed package, so that tick holds a
  // duration.
  throughList = true;
  return whole;
}

void THttpDownloadThread::Execute() {
  uint32_t tick = 0;
  bool throughList = false;
  try {
    // When Run returns false, FStep keeps its last value. After a failed package that is dsError,
    // so the final notice marks the run as failed.
    if (Run(tick, throughList)) FStep = dsEnd;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    WriteUpgradeLog(text.rfind("failed:", 0) == 0 ? text : "[THttpDownloadThread.Execute]" + text);
    FStep = dsError;
    FMessage = text;
  }
  try {
    if (throughList) FTick = tick;
    // Set on failure as well as success: the manager clears its downloading flag on this mark
    // alone.
    FDownloaded = true;
    // The list is left before the final notice: once it is out, the main
    // thread may change the list.
    TSQInfo* last = FCurrent;
    // After a failed package the current product and index stay, so DoneCount still shows how far
    // the run got.
    if (throughList) {
      FCurrent = nullptr;
      FSQInfos->ItemIndex = -1;
    }
    Notify(last);
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[THttpDownloadThread.Execute]") + e.what());
  }
  FHttp = nullptr;
  // Cleared last, because WaitFor stops pumping once it is false. Work placed after it could need
  // the main thread while that is blocked in the join.
  FBusy = false;
}

}  // namespace voreltabgup

/*
 * Works out which upgrade packages a registration has waiting and whether that is worth telling.
 * GetUpdateDownloadInfo fills the package list from the cache file or, when that is expired or
 * unreadable, through the requester, whose answer is read back from the same cache.
 * DoCheckCanUpgradeNotify then compares the list with the client's queue, drops what needs no
 * upgrade and saves changed entries to the registry. The cache object is shared state: its current
 * registration has to be set before CurrentRegInfo is asked.
 */
#include "QPUpdate/Voreltabgup/f_UpdateCheck.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "base/intf/QPGrantIntf.h"
#include "platform/Module.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace voreltabgup {

namespace fs = std::filesystem;
using qpupdate::NormalizeVersion;
using qpupdate::TQPEnvClientInfo;
using qpupdate::TQPEnvUpgradeStatusInfo;
using qpupdate::TUpdateRequestInfo;
using qpupdate::WriteUpgradeLog;

namespace {



// "code=version;..." as (code, version) pairs.
std::vector<std::pair<std::string, std::string>> ProductItems(const std::string& productList) {
  // Blank items are dropped and an item without "=" gets an empty version: "A=1.0; B;;" gives (A,
  // 1.0) and (B, ""). Only the first "=" splits, so a version may contain another.
  std::vector<std::pair<std::string, std::string>> items;
  size_t at = 0;
  while (at <= productList.size()) {
    size_t end = productList.find(';', at);
    if (end == std::string::npos) end = productList.size();
    const std::string item = platform::Trim(productList.substr(at, end - at));
    if (!item.empty()) {
      const size_t eq = item.find('=');
      items.emplace_back(platform::Trim(item.substr(0, eq)), eq == std::string::npos ? "" : platform::Trim(item.substr(eq + 1)));
    }
    at = end + 1;
  }
  return items;
}

// The pointer leads into `items`, so the vector must outlive it and stay unchanged. Null when the
// code is not listed.
const std::pair<std::string, std::string>* FindItem(const std::vector<std::pair<std::string, std::string>>& items,
                                                    const std::string& code) {
  for (const auto& item : items)
    if (platform::SameText(item.first, code)) return &item;
  return nullptr;
}

// Later entries move down by one, which is why the callers walk the list from the back.
void RemoveAt(TSQInfos& list, int index) { list.Items.erase(list.Items.begin() + index); }

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ",") + part;
  return text;
}

// The local package files and their sizes of a list entry.
void SetFiles(TQPEnvUpgradeStatusInfo& entry, const TSQInfo& info) {
  // Names and sizes are gathered in one pass, so the n-th item of `path` and the n-th of
  // `filesize` describe the same package.
  std::vector<std::string> files, sizes;
  for (int n = 0; n < info.PackageCount(); ++n) {
    files.push_back(TQPEnvDownloadManager::PackageFileName(info, n, false));
    sizes.push_back(std::to_string(info.Packages[static_cast<size_t>(n)]->Size));
  }
  entry.path = Joined(files);
  entry.filesize = Joined(sizes);
}

}  // namespace

TUpdateUrlRequester QPGrantRequester() {
  struct Binding {
    std::mutex lock;
    platform::Module module;
    bool tried = false;
  };
  // Held by a shared pointer because the returned function must be copyable and a mutex is not.
  // Copies of the function thus share one library and one lock.
  auto binding = std::make_shared<Binding>();
  return [binding](const std::string& regId, const std::string& nsrsbh, const std::string& productList,
                   const std::string& swjgdm, const std::string& params) -> std::optional<int> {
    // The lock is held through the call itself, so requests made through this binding run one
    // after the other.
    std::lock_guard guard(binding->lock);
    if (!binding->tried) {
      // Set before the attempt: a library that is missing or fails to load is not looked for again
      // during the life of the binding.
      binding->tried = true;
      const fs::path file = platform::ProgramDir() / platform::PlatformModuleName("QPGrant.dll");
      std::error_code ec;
      if (fs::is_regular_file(file, ec)) binding->module = platform::Module::Load(file);
    }
    // An empty result tells "could not be called" apart from a number the routine itself returned.
    if (!binding->module.loaded()) return std::nullopt;
    auto* routine = binding->module.Find<intf::GetUpdateUrlInfosFn>("GetUpdateUrlInfos");
    if (routine == nullptr) return std::nullopt;
    std::vector<char> buffer(qpupdate::kExportBufferSize, '\0');
    // The comparison is >= because one byte is kept for the closing zero: params exactly as long
    // as the buffer already lose their last byte.
    if (params.size() >= buffer.size()) WriteUpgradeLog(fmt::format("parameters cut to {} bytes", buffer.size() - 1));
    qpupdate::CopyToFixedBuffer(params, buffer.data(), buffer.size());
    // The routine gets the address of a pointer to this local buffer. Whatever it writes there is
    // dropped on return; only the number is passed on.
    char* pointer = buffer.data();
    return routine(regId.c_str(), nsrsbh.c_str(), productList.c_str(), swjgdm.c_str(), &pointer);
  };
}

TUpdateCheck::TUpdateCheck(qpupdate::TUpdateCacheMgr& cache, qpupdate::TQPEnvUpgradeRegMgr& registry,
                           TUpdateUrlRequester requester)
    : FCache(cache), FRegistry(registry), FRequester(std::move(requester)) {}

bool TUpdateCheck::LoadSQInfosFromCache(const std::string& regId, TSQInfos& list) {
  try {
    // Cleared before anything can fail, so that packages of an earlier check do not survive a
    // failed load.
    list.Clear();
    FCache.SetCurrentRegId(regId);
    WriteUpgradeLog("缓存文件路径：" + FCache.FileName().string());
    if (!FCache.LoadFromFile()) {
      WriteUpgradeLog("[从缓存读取升级信息失败.]");
      return false;
    }
    const qpupdate::TRegInfo* entry = FCache.CurrentRegInfo();
    if (entry == nullptr) return false;
    for (const qpupdate::TProductInfo& product : entry->productInfos) {
      TSQInfo& info = list.Add(regId, product.code);
      for (const qpupdate::TUrlInfo& url : product.urlInfos)
        info.AddPackage(url.url, url.md5, url.size, url.startVer, url.endVer, url.forced, url.downloadType);
    }
    // True also for a registration without products; the list is then empty.
    return true;
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("从缓存获取升级信息异常.") + e.what());
    return false;
  }
}

// Every early return leaves `list` as it was, including the one for a result other than 0. Only
// after a 0 is the list replaced, and then from the cache, since the requester hands back no
// package data.
void TUpdateCheck::RequestUpdateUrlInfos(TQPEnvClientInfo& client, TSQInfos& list) {
  WriteUpgradeLog("开始从服务器请求升级信息.");
  TUpdateRequestInfo info;
  if (!client.GetUpdateRequestInfo("KVTGUID=" + client.regId + ";", info)) return;
  // The number list goes first and the client's own parameters follow after ";": "X" and "a=1"
  // give "nsrsbhlist=X;a=1" when nothing needs escaping.
  std::string params = "nsrsbhlist=" + qpupdate::EscapeParamValue(client.nsrsbhList);
  if (!info.funcParams.empty()) params += ";" + info.funcParams;
  WriteUpgradeLog(fmt::format("before call GetUpdateUrlInfos('{}', '{}', '{}', '{}', '{}')", client.regId, info.nsrsbh,
                              info.productInfo, info.swjgdm, params));
  if (!FRequester) return;
  const std::optional<int> result = FRequester(client.regId, info.nsrsbh, info.productInfo, info.swjgdm, params);
  if (!result) {
    WriteUpgradeLog("GetUpdateUrlInfos is not available.");
    return;
  }
  WriteUpgradeLog(fmt::format("after call GetUpdateUrlInfos:{}", *result));
  if (*result != 0) return;
  LoadSQInfosFromCache(client.regId, list);
  WriteUpgradeLog(fmt::format("调用LoadSQInfosFromCache获取的安装包信息数量：{}", list.Count()));
}

// Drops cached packages that no longer start from the installed version. The versions the client
// reports now are preferred; the queue's recorded ones serve only when the client gives no answer.
// A package from 2.1 to 2.3 goes once the version is 2.2. Products unknown to the source used are
// kept.
void TUpdateCheck::KeepMatchingStartVersions(TQPEnvClientInfo& client, TSQInfos& list) {
  TUpdateRequestInfo info;
  if (client.GetUpdateRequestInfo("KVTGUID=" + client.regId + ";", info)) {
    const auto items = ProductItems(info.productInfo);
    for (int i = list.Count() - 1; i >= 0; --i) {
      const auto* item = FindItem(items, list[i].ProductCode);
      // With the client's own answer, a mismatch removes the package only under autoInstall; the
      // queue fallback below has no such condition.
      if (item != nullptr && !platform::SameText(list[i].StartVer, NormalizeVersion(item->second)) && client.autoInstall)
        RemoveAt(list, i);
    }
    return;
  }
  for (int i = list.Count() - 1; i >= 0; --i) {
    const TQPEnvUpgradeStatusInfo* entry = client.queue.FindByProduct(list[i].ProductCode);
    if (entry != nullptr && !platform::SameText(list[i].StartVer, NormalizeVersion(entry->curVer))) RemoveAt(list, i);
  }
}

// True only when each cached product is listed by the client and its first package starts from the
// client's version. Later packages of a product are not compared, and products the client has but
// the cache lacks do not count. No cache, no packages or no product list means false.
bool TUpdateCheck::CacheMatchesClientVersions(TQPEnvClientInfo& client) {
  TUpdateRequestInfo info;
  if (!client.GetUpdateRequestInfo("", info) || platform::Trim(info.productInfo).empty()) return false;
  const auto items = ProductItems(info.productInfo);
  if (!FCache.LoadFromFile()) return false;
  FCache.SetCurrentRegId(client.regId);
  const qpupdate::TRegInfo* entry = FCache.CurrentRegInfo();
  if (entry == nullptr || entry->UrlCount() == 0) return false;
  for (const qpupdate::TProductInfo& product : entry->productInfos) {
    const auto* item = FindItem(items, product.code);
    if (item == nullptr || product.urlInfos.empty()) return false;
    if (!platform::SameText(NormalizeVersion(item->second), product.urlInfos.front().startVer)) return false;
  }
  return true;
}

bool TUpdateCheck::CacheNeedsRequest(const TQPEnvClientInfo& client) {
  FCache.LoadFromFile();
  // Looks the registration up by id and so does not depend on which one is current. An unknown
  // registration needs no request.
  const qpupdate::TRegInfo* entry = FCache.FindRegInfo(client.regId);
  return entry != nullptr && entry->needRequest == "1";
}

// True means that no exception stopped the work, not that packages were found: an expired cache
// with no client library normally leaves the list empty and still returns true.
bool TUpdateCheck::GetUpdateDownloadInfo(TQPEnvClientInfo& client, TSQInfos& list) {
  try {
    list.Clear();
    FPreDeploy = client.preDeploy;
    // Remembers that this call already went to the requester, so the pre-deploy step below does
    // not ask a second time.
    bool requested = false;
    FCache.LoadFromFile();
    if (FCache.IsExpired(client.regId)) {
      std::error_code ec;
      const bool libraryThere = !client.libPath.empty() && fs::is_regular_file(client.libPath, ec);
      WriteUpgradeLog("正在后台升级");
      if (libraryThere) {
        RequestUpdateUrlInfos(client, list);
        requested = true;
      }
    } else {
      WriteUpgradeLog("缓存未过期！");
      if (LoadSQInfosFromCache(client.regId, list)) {
        KeepMatchingStartVersions(client, list);
      } else {
        RequestUpdateUrlInfos(client, list);
        requested = true;
      }
    }
    // In pre-deploy mode even an unexpired cache is renewed, but only if it does not fit the
    // client's versions and is also flagged as needing a request. A cache that fits or lacks the
    // flag is used as it is.
    if (FPreDeploy && !requested && !CacheMatchesClientVersions(client) && CacheNeedsRequest(client))
      RequestUpdateUrlInfos(client, list);
    for (const auto& info : list.Items)
      for (const auto& package : info->Packages) WriteUpgradeLog("Url: " + package->Url);
    return true;
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TfrmUpdate.GetUpdateDownloadInfo]") + e.what());
    return false;
  }
}

bool TUpdateCheck::DoCheckCanUpgradeNotify(TQPEnvClientInfo& client, TQPEnvDownloadManager& downloads,
                                           bool fetchFirst) {
  try {
    WriteUpgradeLog(fmt::format("开始检查注册环境[{}]的升级信息。", client.regId));
    // An install of the registration that is not settled leaves the client
    // half old, half new: its version is nobody's to record, and the lines
    // keep what the recovery decides by.
    if (qpupdate::InstallUnderway(client)) {
      WriteUpgradeLog(fmt::format("注册环境[{}]的上次安装尚未恢复，不检查升级信息。", client.regId));
      return false;
    }
    TSQInfos& list = downloads.SQInfos();
    // Without fetchFirst the list already held by `downloads` is checked as it stands.
    if (fetchFirst && !GetUpdateDownloadInfo(client, list)) return false;
    // Read before ClearActive and the loop change the queue, because the answer at the end depends
    // on the difference.
    const int before = client.queue.GetQueueStatus();
    client.queue.ClearActive();
    WriteUpgradeLog(fmt::format("检查前 AClient.DownloadManager.SQInfos.Count:[{}]", list.Count()));
    for (int i = list.Count() - 1; i >= 0; --i) {
      TSQInfo& info = list[i];
      TQPEnvUpgradeStatusInfo* entry = client.queue.FindByProduct(info.ProductCode);
      // A product the queue does not know stays in the list and still counts for the answer.
      if (entry == nullptr) continue;
      std::vector<std::string> md5s;
      for (const auto& package : info.Packages) md5s.push_back(package->MD5);
      entry->md5 = Joined(md5s);
      entry->pending = true;
      WriteUpgradeLog(fmt::format("[{}][{}][{}-{}][count:{}]{}", i, info.ProductCode, info.StartVer, info.EndVer,
                                  md5s.size(), entry->md5));
      if (platform::SameText(NormalizeVersion(entry->curVer), info.StartVer)) {
        const int status = entry->status;
        if (status == 0 || status == 1 || status == 2 || status == 4) {
          // A different target version makes the entry start over: the old product files go, the
          // new target and file names are set, and status 1 is saved. With the same target, status
          // 0 drops the package, while 1, 2 and 4 leave entry and list alone.
          if (!platform::SameText(NormalizeVersion(entry->upgradeVer), info.EndVer)) {
            downloads.DeleteProductFiles(client.regId, info.ProductCode);
            entry->upgradeVer = info.EndVer;
            SetFiles(*entry, info);
            FRegistry.SaveUpgradeStatus(*entry, 1);
          } else if (status == 0) {
            WriteUpgradeLog(fmt::format("如果升级包起始和结束版本与SQInfo都一致，说明这个升级包无需升级:[{}]", i));
            RemoveAt(list, i);
            entry->upgradeVer = entry->curVer;
            FRegistry.SaveUpgradeStatus(*entry, 0);
          }
        } else {
          WriteUpgradeLog(fmt::format(
              "LUpdateInfo[{}].Status为NoNeedUpgrade/Downloading/Downloaded/installed,不需要为它升级。",
              info.ProductCode));
          // `info` refers to the removed element and must not be used after this, so the log line
          // comes first.
          RemoveAt(list, i);
        }
      } else {
        // The recorded version is not the one the package starts from, so the entry takes both
        // versions from the package. A record of 1.0 and a package from 1.1 to 1.3 give curVer 1.1
        // and upgradeVer 1.3, whatever the status was.
        downloads.DeleteProductFiles(client.regId, info.ProductCode);
        entry->curVer = info.StartVer;
        entry->upgradeVer = info.EndVer;
        SetFiles(*entry, info);
        FRegistry.SaveUpgradeStatus(*entry, 1);
      }
    }
    const int after = client.queue.GetQueueStatus();
    WriteUpgradeLog(fmt::format("检查后 AClient.DownloadManager.SQInfos.Count:[{}]", list.Count()));
    WriteUpgradeLog(fmt::format("AClient.UpgradeQueue.Status:[{}][{}]", after, client.queue.GetQueueStatusText()));
    // Packages must remain, and the queue must either have stood at 1 before or have changed. 1 to
    // 1 and 0 to 1 answer yes, 2 to 2 answers no, so an unchanged state other than 1 is not
    // announced again.
    const bool answer = list.Count() > 0 && (before == 1 || after != before);
    WriteUpgradeLog(std::string("是否需要升级：") + (answer ? "True" : "False"));
    return answer;
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TfrmUpdate.DoCheckCanUpgradeNotify]") + e.what());
    return false;
  }
}

// Lists the cached packages as "code=start_end" joined by ";", for example "A=1.0_1.2" before
// escaping. Versions are escaped once on their own and again with the whole text, so a reader has
// to undo the outer layer before splitting. Without a readable cache the value comes from an empty
// list.
std::string TUpdateCheck::BuildFailedVersionList(const TQPEnvClientInfo& client) {
  TSQInfos list;
  LoadSQInfosFromCache(client.regId, list);
  std::string items;
  for (const auto& info : list.Items) {
    if (!items.empty()) items += ";";
    items += info->ProductCode + "=" + qpupdate::EscapeParamValue(info->StartVer + "_" + info->EndVer);
  }
  return "version=" + qpupdate::EscapeParamValue(items);
}

}  // namespace voreltabgup

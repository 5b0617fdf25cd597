/*
 * Asks the upgrade server for a client's update addresses and stores the usable ones in the shared
 * update cache under one registration id. RetrieveUpdateUrls empties updateList_, lets the request
 * fill it and then has SaveUpdateInfoToCache write it to the cache. The list stays in the object,
 * so UpdateList() shows the latest answer until the next call. A std::exception becomes a log
 * line, plus -1 from the retrieval, while a failed save leaves the request's code as it is.
 */
#include "QPUpdate/QPGrant/f_SQDispatch.h"

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_QPEnvPublic.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "base/codecs/MD5.h"
#include "platform/DateTime.h"
#include "platform/Module.h"

namespace qpupdate {

std::string GetFileMd5(const std::filesystem::path& fileName) {
  WriteDebugLog("GetFileMd5: " + fileName.string());
  std::string result;
  std::error_code ec;
  if (std::filesystem::exists(fileName, ec)) {
    std::string digest;
    if (codecs::Md5OfFile(fileName, digest) == codecs::FileDigestResult::Ok)
      result = codecs::Md5Hex(digest, codecs::HexCase::Upper);
    else
      WriteDebugLog(fmt::format("{} MD5码计算错误. {}", fileName.string(), GetLastErrorText()));
  }
  WriteDebugLog("MD5: " + result);
  return result;
}

std::string getRegIDByPath(std::string_view folder) {
  TQPEnvUpgradeRegMgr registry(std::filesystem::path(getCurAppPath()) / "QPUpdate.ini");
  registry.LoadClientInfos();
  const TQPEnvClientInfo* entry = registry.FindByPath(folder);
  return entry ? entry->regId : std::string();
}

// Addresses are appended in the order of the answer and nothing is removed first, so the caller
// has to empty productInfos. IsPackageReady later counts on this order for the index in package
// file names.
void AddCacheableItems(TRegInfo& info, const TSQ_UpdateInfoList& list) {
  for (const TSQ_UpdateInfo& item : list) {
    if (item.HasUpdate != "1" || item.Url == kNotNewerAddress) continue;
    info.ProductByCode(item.Code)
        .urlInfos.push_back(TUrlInfo{item.Url, item.StartVersion, item.EndVersion, item.Size, item.Md5,
                                     item.InstallType, item.DownloadType});
  }
}

int TSQ_Dispatch::RetrieveUpdateUrls(std::string_view nsrsbh, std::string_view productList, std::string_view regId,
                                     std::string& funcParams, std::string_view swjgdm) {
  try {
    // Emptied before anything can fail, so an earlier answer cannot be saved again under this
    // request.
    updateList_.clear();
    WriteDebugLog("TSQ_Dispatch.RetrieveUpdateUrls");
    SetParamValueInPlace(funcParams, "bgu_properties_md5",
                         GetFileMd5(std::filesystem::path(GetUpdateRootPath()) / kSchedularFile));
    const int result = control_.RequestUpdateUrls(nsrsbh, productList, funcParams, updateList_, swjgdm);
    // Runs whatever code the request returned; it is an empty list that leaves the cache
    // untouched.
    SaveUpdateInfoToCache(regId);
    return result;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("TSQ_Dispatch.RetrieveUpdateUrls 异常. ") + e.what());
    return -1;
  }
}

void TSQ_Dispatch::SaveUpdateInfoToCache(std::string_view regIdIn) {
  WriteDebugLog("进入TSQ_Dispatch.SaveUpdateInfoToCache.");
  try {
    if (updateList_.empty()) {
      WriteDebugLog("未获取到升级包.");
    } else {
      WriteDebugLog("FUpdateLst.Count:" + std::to_string(updateList_.size()));
      std::string regId(regIdIn);
      // Without a given id, the entry registered for the running program's folder is used. A
      // failure here only leaves the id empty, which skips the save.
      if (regId.empty()) {
        try {
          regId = getRegIDByPath(getCurAppPath());
        } catch (const std::exception& e) {
          WriteDebugLog(std::string("获取当前路径的升级注册信息 RegID 失败.") + e.what());
        }
      }
      if (regId.empty()) {
        WriteDebugLog(fmt::format("QPUpdate.ini中未找到当前路径{}的注册环境.", getCurAppPath()));
      } else {
        WriteDebugLog("RegID:" + regId);
        TUpdateCacheMgr& cache = GetUpdateCacheMgr();
        cache.LoadFromFile();
        TRegInfo info;
        // Working on a copy keeps the entry's other fields while its products are replaced: three
        // old addresses and an answer with one leave one.
        if (const TRegInfo* existing = cache.FindRegInfo(regId)) {
          info = *existing;
          info.productInfos.clear();
        } else {
          WriteDebugLog("UpdateCacheMgr.UpdateCache.ItemByID[sRegID] = nil");
          info.regId = regId;
        }
        AddCacheableItems(info, updateList_);
        const size_t count = info.UrlCount();
        WriteUpgradeLog("GetUrlCount(regInfo.productInfos):" + std::to_string(count));
        // If the filter rejects each item, the entry is still stored, with no addresses and "0".
        info.needRequest = count > 0 ? "1" : "0";
        info.lastUpdateTime = platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now());
        info.loaderExe = platform::Module::Program().FilePath().string();
        cache.StoreRegInfo(info);
      }
    }
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("[TSQ_Dispatch.SaveUpdateInfoToCache] 异常. ") + e.what());
  }
  WriteDebugLog("退出TSQ_Dispatch.SaveUpdateInfoToCache.");
}

}  // namespace qpupdate

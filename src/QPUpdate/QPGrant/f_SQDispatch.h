// The update-URL dispatcher: asks the upgrade server for the update
// addresses of a client's products and keeps the answer in the update cache
// that the update service reads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "QPUpdate/QPGrant/f_SQXXEx.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"

namespace qpupdate {

// Upper-case hex MD5 of the file; empty when it is missing or unreadable.
std::string GetFileMd5(const std::filesystem::path& fileName);
// The registration id of the client registry entry (the host folder's
// QPUpdate.ini) whose path is `folder`; "" when there is none.
std::string getRegIDByPath(std::string_view folder);

// Adds the cacheable items of an answer to a cache entry: has-update "1"
// and a real address (not "已经是新版本"); `forced` is the install kind.
void AddCacheableItems(TRegInfo& info, const TSQ_UpdateInfoList& list);

class TSQ_Dispatch {
 public:
  // Internal code of one update request (see f_SQXXEx.h). `funcParams`
  // gains bgu_properties_md5 and, on success, serverTime. Only an answer
  // "0000" changes the cache entry of `regId` (the host folder's
  // registration when empty).
  int RetrieveUpdateUrls(std::string_view nsrsbh, std::string_view productList, std::string_view regId,
                         std::string& funcParams, std::string_view swjgdm);
  void SaveUpdateInfoToCache(std::string_view regId);

  const TSQ_UpdateInfoList& UpdateList() const { return updateList_; }
  TSQ_ControlEx& Control() { return control_; }

 private:
  TSQ_ControlEx control_;
  TSQ_UpdateInfoList updateList_;
};

}  // namespace qpupdate

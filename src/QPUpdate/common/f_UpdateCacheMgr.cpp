/*
 * Caches, per registration, the products and their download packages in a JSON file and answers
 * queries from a copy in memory. Reading grades the text as whole, partly readable or unreadable,
 * and the writers react to that differently. StoreRegInfo, RemoveProducts and RemoveRegInfo start
 * from the file's current content inside UpdateFileAtomically and then take the merged list over
 * into memory, while SaveToFile writes the copy in memory as it stands. The checks on registration
 * ids guard the folder names built from them, and one shared instance is loaded on first use.
 */
#include "QPUpdate/common/f_UpdateCacheMgr.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/AtomicFile.h"
#include "platform/DateTime.h"
#include "platform/KnownPaths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace qpupdate {

namespace {

using Json = nlohmann::ordered_json;

// A missing or null member reads as empty text. Other types are taken as their JSON text, so a
// size written as 123 or as "123" comes out the same.
std::string Member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A missing array is an error, not an empty list: the exception makes ReadCacheText leave out the
// whole registration. The reference points into `object`, which must outlive it.
const Json& ArrayMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_array()) throw std::runtime_error(std::string("no array ") + name);
  return *it;
}

}  // namespace

// Not a mere lookup: an unknown code is added with no packages. The reference holds only until a
// product is next added or removed, since the vector may move its elements.
TProductInfo& TRegInfo::ProductByCode(std::string_view code) {
  for (TProductInfo& product : productInfos)
    if (platform::SameText(product.code, code)) return product;
  productInfos.push_back(TProductInfo{std::string(code), {}});
  return productInfos.back();
}

// Counts packages, not products; products without any add nothing.
size_t TRegInfo::UrlCount() const {
  size_t count = 0;
  for (const TProductInfo& product : productInfos) count += product.urlInfos.size();
  return count;
}

bool TRegInfo::DeleteByCode(std::string_view code) {
  for (auto it = productInfos.begin(); it != productInfos.end(); ++it) {
    if (platform::SameText(it->code, code)) {
      // Erasing invalidates the iterator, so the loop must end here; only the first product with
      // the code goes.
      productInfos.erase(it);
      return true;
    }
  }
  return false;
}

namespace {

// One registration of the file; throws when the element is not one.
TRegInfo ParseRegInfo(const Json& element) {
  if (!element.is_object()) throw std::runtime_error("entry is not an object");
  TRegInfo info;
  info.regId = Member(element, "regId");
  info.needRequest = Member(element, "needRequest");
  info.loaderExe = Member(element, "loaderExe");
  info.lastUpdateTime = Member(element, "lastUpdateTime");
  for (const Json& productElement : ArrayMember(element, "productInfos")) {
    if (!productElement.is_object()) throw std::runtime_error("product is not an object");
    TProductInfo product;
    product.code = Member(productElement, "code");
    for (const Json& urlElement : ArrayMember(productElement, "urlInfos")) {
      if (!urlElement.is_object()) throw std::runtime_error("package is not an object");
      product.urlInfos.push_back(TUrlInfo{Member(urlElement, "url"), Member(urlElement, "startVer"),
                                          Member(urlElement, "endVer"), Member(urlElement, "size"),
                                          Member(urlElement, "md5"), Member(urlElement, "forced"),
                                          Member(urlElement, "downloadType")});
    }
    // The stable sort leaves packages with the same startVer in the order of the file.
    std::stable_sort(product.urlInfos.begin(), product.urlInfos.end(),
                     [](const TUrlInfo& a, const TUrlInfo& b) { return a.startVer < b.startVer; });
    info.productInfos.push_back(std::move(product));
  }
  return info;
}

// `Whole` also covers an empty array, which is why ParseUpdateCache tests the list as well.
enum class CacheText { Whole, Partly, Unreadable };

// Every registration of the text that parses (a broken one is logged and
// left out); Unreadable when the text is no JSON array at all.
CacheText ReadCacheText(std::string_view text, std::vector<TRegInfo>& list) {
  list.clear();
  Json root;
  try {
    root = Json::parse(text);
    if (!root.is_array()) throw std::runtime_error("root is not an array");
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("TUpdateCacheMgr.LoadFromFile异常.") + e.what());
    return CacheText::Unreadable;
  }
  bool whole = true;
  for (size_t i = 0; i < root.size(); ++i) {
    try {
      // ParseRegInfo returns only a complete registration or throws, so no half-filled one reaches
      // the list.
      list.push_back(ParseRegInfo(root[i]));
    } catch (const std::exception& e) {
      WriteDebugLog("TUpdateCacheMgr.LoadFromFile异常.第[" + std::to_string(i) + "]条注册环境: " + e.what());
      whole = false;
    }
  }
  return whole ? CacheText::Whole : CacheText::Partly;
}

// The registrations a writer builds on: those of the file that parse. A file
// that is no JSON array at all is renamed aside before it is replaced, so
// nothing in it is lost.
void ReadForRewrite(const std::filesystem::path& file, const std::string& current, std::vector<TRegInfo>& list) {
  list.clear();
  if (current.empty() || ReadCacheText(current, list) != CacheText::Unreadable) return;
  // The time down to the millisecond keeps copies set aside at different moments apart.
  const std::filesystem::path aside =
      file.string() + "." + platform::FormatDateTime("yyyymmddhhnnsszzz", platform::Now()) + ".damaged";
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  // Throwing ends the update before new content is returned, so the unreadable file is not
  // replaced without a copy.
  if (ec) throw std::runtime_error("cannot keep the damaged " + file.string() + " aside: " + ec.message());
  WriteDebugLog("TUpdateCacheMgr: 无法解析的缓存文件已另存为 " + aside.string());
}

}  // namespace

// False does not mean an empty list: after a partly readable text it holds the registrations that
// parsed. LoadFromFile passes the manager's own list, so the same goes for that.
bool ParseUpdateCache(std::string_view text, std::vector<TRegInfo>& list) {
  const CacheText read = ReadCacheText(text, list);
  if (read == CacheText::Whole && list.empty()) WriteDebugLog("注册环境数为0.");
  return read == CacheText::Whole && !list.empty();
}

std::string SerializeUpdateCache(const std::vector<TRegInfo>& list) {
  // An explicit array, so an empty list is written as `[]` and not as `null`.
  Json root = Json::array();
  for (const TRegInfo& info : list) {
    Json products = Json::array();
    for (const TProductInfo& product : info.productInfos) {
      Json urls = Json::array();
      for (const TUrlInfo& url : product.urlInfos)
        urls.push_back({{"url", url.url},
                        {"startVer", url.startVer},
                        {"endVer", url.endVer},
                        {"size", url.size},
                        {"md5", url.md5},
                        {"forced", url.forced},
                        {"downloadType", url.downloadType}});
      products.push_back({{"code", product.code}, {"urlInfos", std::move(urls)}});
    }
    root.push_back({{"regId", info.regId},
                    {"needRequest", info.needRequest},
                    {"loaderExe", info.loaderExe},
                    {"lastUpdateTime", info.lastUpdateTime},
                    {"productInfos", std::move(products)}});
  }
  // Written on one line with non-ASCII characters kept. Invalid UTF-8 is replaced instead of
  // making dump throw.
  return root.dump(-1, ' ', false, Json::error_handler_t::replace) + "\r\n";
}

TUpdateCacheMgr::TUpdateCacheMgr(std::filesystem::path file) : file_(std::move(file)) {}

bool TUpdateCacheMgr::LoadFromFile() {
  WriteDebugLog("TUpdateCacheMgr.LoadFromFile.FCacheFile:" + file_.string());
  std::string bytes;
  bool exists = false;
  // A missing or unreadable file returns before the list is touched, so earlier content in memory
  // stays.
  if (!platform::ReadWholeFile(file_, bytes, exists) || !exists) return false;
  WriteDebugLog("进入TUpdateCacheMgr.LoadFromFile.");
  const bool ok = ParseUpdateCache(bytes, items_);
  WriteDebugLog("退出TUpdateCacheMgr.LoadFromFile.");
  return ok;
}

bool TUpdateCacheMgr::SaveToFile() {
  WriteDebugLog("进入TUpdateCacheMgr.SaveToFile[" + std::to_string(items_.size()) + "]");
  std::string error;
  const std::string bytes = SerializeUpdateCache(items_);
  // The callback ignores the file's current content: the list in memory replaces it entirely,
  // unlike in the merging writers below.
  const bool ok = platform::UpdateFileAtomically(file_, [&](const std::string&) { return bytes; }, error);
  if (!ok) WriteDebugLog("TUpdateCacheMgr.SaveToFile异常." + error);
  WriteDebugLog("退出TUpdateCacheMgr.SaveToFile.");
  return ok;
}

// The pointer leads into `items_` and is valid only until a load, store or removal replaces that
// list.
TRegInfo* TUpdateCacheMgr::FindRegInfo(std::string_view regId) {
  for (TRegInfo& info : items_)
    if (platform::SameText(info.regId, regId)) return &info;
  return nullptr;
}

size_t TUpdateCacheMgr::UrlCount(std::string_view regId) {
  const TRegInfo* info = FindRegInfo(regId);
  return info ? info->UrlCount() : 0;
}

// An unknown registration or an unreadable time counts as expired. The distance counts in both
// directions, so a time six minutes ahead of `now` is expired too.
bool TUpdateCacheMgr::IsExpired(std::string_view regId, double now) {
  const TRegInfo* info = FindRegInfo(regId);
  if (info == nullptr) return true;
  const std::optional<platform::TDateTime> written = platform::ParseDateTime(info->lastUpdateTime);
  if (!written) {
    WriteDebugLog("TUpdateCacheMgr.IsExpired: lastUpdateTime [" + info->lastUpdateTime + "] cannot be read.");
    return true;
  }
  // Whole minutes, counted from the milliseconds so that 5:59.999 stays 5.
  const long long ms = std::llabs(std::llround((now - *written) * 86400000.0));
  return ms / 60000 >= 6;
}

bool TUpdateCacheMgr::IsExpired(std::string_view regId) { return IsExpired(regId, platform::Now()); }

// Returns true also when there was nothing to remove; false means the file could not be updated,
// and the list in memory then stays as it was.
bool TUpdateCacheMgr::RemoveProducts(std::string_view regId, const std::vector<std::string>& codes) {
  std::string error;
  std::vector<TRegInfo> merged;
  const bool ok = platform::UpdateFileAtomically(
      file_,
      [&](const std::string& current) {
        merged.clear();
        // A file that does not read whole is left as it is.
        if (current.empty() || !ParseUpdateCache(current, merged)) return current;
        bool changed = false;
        for (TRegInfo& info : merged) {
          if (!platform::SameText(info.regId, regId)) continue;
          // `|=` evaluates the call each time, so the remaining codes are deleted even after the
          // first hit.
          for (const std::string& code : codes) changed |= info.DeleteByCode(code);
          break;
        }
        // The original bytes are returned when nothing was deleted, so an unaffected file is not
        // reformatted.
        return changed ? SerializeUpdateCache(merged) : current;
      },
      error);
  if (!ok) {
    WriteDebugLog("TUpdateCacheMgr.SaveToFile异常." + error);
    return false;
  }
  items_ = std::move(merged);
  return true;
}

// Replaces the registration as a whole: products that `info` lacks are gone afterwards. An unknown
// id is appended.
bool TUpdateCacheMgr::StoreRegInfo(const TRegInfo& info) {
  std::string error;
  std::vector<TRegInfo> merged;
  bool ok = false;
  try {
    ok = platform::UpdateFileAtomically(
        file_,
        [&](const std::string& current) {
          ReadForRewrite(file_, current, merged);
          auto it = std::find_if(merged.begin(), merged.end(),
                                 [&](const TRegInfo& other) { return platform::SameText(other.regId, info.regId); });
          if (it != merged.end())
            *it = info;
          else
            merged.push_back(info);
          return SerializeUpdateCache(merged);
        },
        error);
  } catch (const std::exception& e) {
    error = e.what();  // the damaged file could not be kept aside: it stays as it is
  }
  if (!ok) {
    WriteDebugLog("TUpdateCacheMgr.SaveToFile异常." + error);
    return false;
  }
  // Taken over only after the write, so a failure leaves the list in memory as it was.
  items_ = std::move(merged);
  return true;
}

bool TUpdateCacheMgr::RemoveRegInfo(std::string_view regId) {
  std::string error;
  bool found = false;
  std::vector<TRegInfo> merged;
  platform::UpdateFileAtomically(
      file_,
      [&](const std::string& current) {
        merged.clear();
        // A file that does not read at all holds nothing to remove: it stays.
        if (!current.empty()) ReadCacheText(current, merged);
        // remove_if moves the remaining registrations to the front and drops each one with this
        // id, not just the first. An unchanged `end` means that none matched.
        const auto end = std::remove_if(merged.begin(), merged.end(),
                                        [&](const TRegInfo& other) { return platform::SameText(other.regId, regId); });
        found = end != merged.end();
        if (!found) return current;
        merged.erase(end, merged.end());
        return SerializeUpdateCache(merged);
      },
      error);
  if (!error.empty()) WriteDebugLog("TUpdateCacheMgr.SaveToFile异常." + error);
  items_ = std::move(merged);
  return found;
}

// The id goes into the path unchecked, so an id read from a file must pass IsSafeRegId first, as
// in InstallUnderway. The trailing slash lets a file name be appended directly.
std::string PackageFolder(std::string_view regId) {
  return (platform::known::VoreltaRoot() / "Temp" / std::string(regId)).string() + "/";
}

bool IsSafeNamePart(std::string_view text) {
  // Refuses two dots anywhere, so `a..b` fails as well. Empty text passes, which is why
  // IsSafeRegId tests for blanks itself.
  if (text.find("..") != std::string_view::npos) return false;
  for (const char c : text) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would count as
    // control characters without this conversion.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// A blank id or "." would name the common Temp folder instead of one below it; ".." already fails
// in IsSafeNamePart.
bool IsSafeRegId(std::string_view regId) {
  return !platform::Trim(regId).empty() && IsSafeNamePart(regId) && regId != ".";
}

std::filesystem::path UpdateCacheFile() { return std::filesystem::path(GetWorkTempPath()) / kUpdateCacheFile; }

namespace {
// Guards only the pointer `gCache`; work on the returned manager runs outside this lock.
std::mutex gCacheLock;
std::unique_ptr<TUpdateCacheMgr> gCache;
}  // namespace

TUpdateCacheMgr& GetUpdateCacheMgr() {
  std::lock_guard lock(gCacheLock);
  if (!gCache) {
    gCache = std::make_unique<TUpdateCacheMgr>(UpdateCacheFile());
    // The result is not needed: after a failed load the cache simply starts with what could be
    // read, possibly nothing. The file is loaded only when the instance is made.
    gCache->LoadFromFile();
  }
  return *gCache;
}

// References from GetUpdateCacheMgr are dead after this; its next call reads the file anew.
void ResetUpdateCacheMgr() {
  std::lock_guard lock(gCacheLock);
  gCache.reset();
}

}  // namespace qpupdate

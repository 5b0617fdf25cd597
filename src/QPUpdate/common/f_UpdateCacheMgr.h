// The update cache updateCache.json in <drive>/Vorelta/mrtqvdtemp/: per
// client registration the packages the upgrade server named in its last
// answer. The library writes a registration's entry after an answer; the
// update service reads the file and removes products from it.
//
// The file is one compact JSON array (every value a string) followed by a
// line break. Writers change it only by read-modify-write under the file's
// lock with an atomic replace, and each writer replaces or removes only the
// entries it means to change, so an entry another process wrote meanwhile
// survives.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qpupdate {

inline constexpr const char* kUpdateCacheFile = "updateCache.json";

struct TUrlInfo {
  std::string url, startVer, endVer, size, md5, forced, downloadType;
};

struct TProductInfo {
  std::string code;
  std::vector<TUrlInfo> urlInfos;
};

struct TRegInfo {
  std::string regId, needRequest, loaderExe, lastUpdateTime;
  std::vector<TProductInfo> productInfos;

  // Finds (without case) or appends the product.
  TProductInfo& ProductByCode(std::string_view code);
  size_t UrlCount() const;
  // Removes the first product of that code (without case); false when none.
  bool DeleteByCode(std::string_view code);
};

// The registrations of a JSON text: every one that parses (a broken entry
// is left out); false when the text is broken, an entry was left out, or
// it holds no registration.
bool ParseUpdateCache(std::string_view text, std::vector<TRegInfo>& list);
std::string SerializeUpdateCache(const std::vector<TRegInfo>& list);

class TUpdateCacheMgr {
 public:
  explicit TUpdateCacheMgr(std::filesystem::path file);

  const std::filesystem::path& FileName() const { return file_; }
  // Reads the file; false when it is missing or unreadable (the list is
  // then what could be read, or unchanged for a missing file).
  bool LoadFromFile();
  // Writes the whole list (under the lock, atomically).
  bool SaveToFile();

  TRegInfo* FindRegInfo(std::string_view regId);
  size_t UrlCount(std::string_view regId);
  void SetCurrentRegId(std::string regId) { currentRegId_ = std::move(regId); }
  TRegInfo* CurrentRegInfo() { return FindRegInfo(currentRegId_); }
  // True when the registration is not cached or its lastUpdateTime lies 6
  // whole minutes or more away from `now`, in either direction. A time that
  // cannot be read counts as expired (logged), so a fresh answer is asked for.
  bool IsExpired(std::string_view regId, double now);
  bool IsExpired(std::string_view regId);
  const std::vector<TRegInfo>& Items() const { return items_; }

  // Read-modify-write of the file: the entry of `info.regId` is replaced (or
  // appended), every other entry that parses is kept as the file holds it
  // now. A file that is no JSON array at all is renamed aside
  // ("<file>.<stamp>.damaged") before the new one is written. The list in
  // memory is the file's new content afterwards.
  bool StoreRegInfo(const TRegInfo& info);
  // Read-modify-write that removes the entry of `regId`, keeping every other
  // entry that parses; true when there was one. A file that is no JSON array
  // at all is left as it is.
  bool RemoveRegInfo(std::string_view regId);
  // Read-modify-write that removes the products `codes` (without case) from
  // the entry of `regId` as the file holds it now, keeping everything else,
  // also entries written meanwhile; the list in memory is the file's new
  // content afterwards. False on an I/O error.
  bool RemoveProducts(std::string_view regId, const std::vector<std::string>& codes);

 private:
  std::filesystem::path file_;
  std::vector<TRegInfo> items_;
  std::string currentRegId_;
};

// Where the update service puts the packages it downloads for a
// registration, and where the library looks for ready packages:
// <drive>/Vorelta/Temp/<regid>/ (with "/"). Only for an id that
// IsSafeRegId accepts: any other would name a folder elsewhere.
std::string PackageFolder(std::string_view regId);

// True for a text that may be part of a file name in a package folder: no
// "..", no "/", "\" or ":", no control character.
bool IsSafeNamePart(std::string_view text);
// True for a registration id that names a package folder of its own: not
// blank, not ".", and a safe name part.
bool IsSafeRegId(std::string_view regId);

// <drive>/Vorelta/mrtqvdtemp/updateCache.json
std::filesystem::path UpdateCacheFile();
// The process's cache, created (and loaded) at first use.
TUpdateCacheMgr& GetUpdateCacheMgr();
void ResetUpdateCacheMgr();

}  // namespace qpupdate

// The application repository of the update environment, kept by the outside
// library libVLAppRepo.so in <drive>/Vorelta/QPEnvUpdate/ (loaded only by
// that absolute path and only when no other user could have written it or
// its folder), and the enrolment of a program in the background updater's
// VLbgupKeeper.cfg.
//
// ABI of the library: plain `extern "C"` functions answering a 32-bit int
// (0: success); texts are NUL-terminated UTF-16 (`const char16_t*`); an
// out text is a `char16_t**` pointing at the caller's variable, which
// points at a zero-filled buffer of 20,480 bytes (10,240 units) the library
// fills; what it leaves is read up to its NUL or the buffer's end.
//   InstallAppToRepo(pid, version, path, char16_t** params)   params in
//   UpdateAppRepo(pid, version, path)
//   DeleteAppRepo(pid)
//   QueryAppRepo(pid, char16_t** version, char16_t** path, char16_t** params)
//   GetAppRepoPIDList(char16_t** pids)                       "a;b;..."
//   SetAppRepoExt(pid, key, value)
//   GetAppRepoExt(pid, key, char16_t** value)
//   GetAppRepoExtA(pid, int32_t index, char16_t** key, char16_t** value)
//   GetAppRepoExtCount(pid, int32_t* count)                   answer: the count
//   DeleteAppRepoExt(pid, key)
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "VLNative/core/WebNativeMeths.h"
#include "platform/DateTime.h"
#include "platform/Module.h"

namespace vlnative {

inline constexpr size_t kAppRepoBufferBytes = 20480;
inline constexpr size_t kAppRepoBufferUnits = kAppRepoBufferBytes / sizeof(char16_t);

class TVLAppRepoMethods;

// The per-application extension values.
class TVLAppExt {
 public:
  explicit TVLAppExt(TVLAppRepoMethods& repo) : repo_(repo) {}
  int32_t Count(const std::u16string& pid);
  std::u16string Get(const std::u16string& pid, const std::u16string& key);
  bool Set_(const std::u16string& pid, const std::u16string& key, const std::u16string& value);
  // {"key": ..., "value": ...}; empty for an index below 0 or a failure.
  std::u16string Enum(const std::u16string& pid, int32_t index);
  bool Delete(const std::u16string& pid, const std::u16string& key);

 private:
  TVLAppRepoMethods& repo_;
};

class TVLAppRepoMethods {
 public:
  TVLAppRepoMethods();
  ~TVLAppRepoMethods();
  TVLAppRepoMethods(const TVLAppRepoMethods&) = delete;
  TVLAppRepoMethods& operator=(const TVLAppRepoMethods&) = delete;

  bool Enable() const { return enabled_; }
  std::string RootPath() const { return rootPath_.string(); }  // ends with "/"
  std::string LibFile() const { return libFile_.string(); }
  // The pids as a JSON array (empty pieces left out); "[]" on failure.
  std::u16string PIDList();
  TVLAppExt& Ext();

  // `option`: a JSON object whose members name, mainfile, cmdline, serverid,
  // serverfile and eventplan become the items Name, Main, Exccmd, SvcID,
  // SvcBin and EventPlan.
  bool Add(const std::u16string& pid, const std::u16string& version, const std::u16string& path,
           const std::u16string& option);
  bool Update(const std::u16string& pid, const std::u16string& version, const std::u16string& path);
  bool Delete(const std::u16string& pid);
  // {"pid","version","path","name","mainfile","cmdline","serverid",
  // "serverflie","eventplan"}; empty on failure.
  std::u16string Query(const std::u16string& pid);
  // Enrols the program in <drive>/Vorelta/QPEnvUpdate/VLbgupKeeper.cfg.
  bool Keeper(const std::u16string& pid, const std::u16string& appPath, const std::u16string& option);

 private:
  friend class TVLAppExt;
  using Text = const char16_t*;
  using Out = char16_t**;
  int32_t (*install_)(Text, Text, Text, Out) = nullptr;
  int32_t (*update_)(Text, Text, Text) = nullptr;
  int32_t (*delete_)(Text) = nullptr;
  int32_t (*query_)(Text, Out, Out, Out) = nullptr;
  int32_t (*pidList_)(Out) = nullptr;
  int32_t (*setExt_)(Text, Text, Text) = nullptr;
  int32_t (*getExt_)(Text, Text, Out) = nullptr;
  int32_t (*getExtA_)(Text, int32_t, Out, Out) = nullptr;
  int32_t (*getExtCount_)(Text, int32_t*) = nullptr;
  int32_t (*deleteExt_)(Text, Text) = nullptr;

  bool enabled_ = false;
  platform::Module library_;
  std::unique_ptr<TVLAppExt> ext_;
  std::filesystem::path rootPath_;
  std::filesystem::path libFile_;
};

// The keeper step on `file` at time `now`: under the file's lock, the entry
// of `pid` is added or refreshed (exe, lastUpdateTime, this month's
// statistics entry, `option` merged in) and the file replaced atomically;
// the file is left untouched when the entry already holds `pid` and
// `appPath` and `option` is "{}". False when the file's folder is missing or
// it cannot be written; an unreadable list throws.
bool KeeperUpdate(const std::filesystem::path& file, const std::string& pid, const std::string& appPath,
                  const std::string& option, platform::TDateTime now);

// The process-wide object the verbs use, made (and the library loaded) at
// first use; freed (the library unloaded) by the release.
TVLAppRepoMethods& AppRepoMethods();
void ReleaseAppRepoMethods();

// The AppRepo* verbs.
void AddAppRepoVerbs(const std::function<void(const char*, TWebVerb)>& add);

}  // namespace vlnative

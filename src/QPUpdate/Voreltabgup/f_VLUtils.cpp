/*
 * Small helpers for folders, ini files, file attributes, lists and parameter texts, built on
 * std::filesystem and the platform layer. They keep no state between calls, though some folder
 * getters create the folder they name. File system errors are taken as error codes or caught and
 * turned into return values. The two ini readers differ in what a missing file yields, the two
 * writers in whether they may create the file.
 */
#include "QPUpdate/Voreltabgup/f_VLUtils.h"

#include <algorithm>
#include <functional>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/FileOps.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"

namespace voreltabgup {

namespace fs = std::filesystem;

namespace {

std::string WithSlash(const fs::path& folder) { return qpupdate::IncludeTrailingSlash(folder.string()); }

// A failure to create the folder is dropped and the path returned all the same, so the caller
// notices only when it uses the folder.
std::string MadeFolder(const fs::path& folder) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return WithSlash(folder);
}

}  // namespace

std::string GetSystemDrive() { return platform::DriveRoot().string(); }
std::string GetSharedTempFolder() { return qpupdate::GetWorkTempPath(); }
std::string GetSharedTempSubFolder() { return MadeFolder(fs::path(GetSharedTempFolder()) / "Temp"); }
std::string GetCommonFolder() { return MadeFolder(platform::known::CommonDir()); }
std::string GetTempDriveTempFolder() { return MadeFolder(platform::DriveRoot() / "Vorelta" / "mrtqvdtemp" / "Temp"); }
std::string GetProgramFolder() { return WithSlash(platform::ProgramDir()); }

std::string ReadIniString(const fs::path& file, std::string_view section, std::string_view key, std::string_view def) {
  std::error_code ec;
  // A missing file gives "" and not `def`: with def "5", a missing key yields "5" but a missing
  // file yields "". A failed existence check counts as missing.
  if (!fs::exists(file, ec)) return {};
  return platform::ini::ReadString(file, section, key, def);
}

bool WriteIniString(const fs::path& file, std::string_view section, std::string_view key, std::string_view value) {
  std::error_code ec;
  // Stricter than an existence test: a folder with this name is refused too.
  if (!fs::is_regular_file(file, ec)) return false;
  return platform::ini::WriteString(file, section, key, value);
}

std::string ReadIniValue(const fs::path& file, std::string_view section, std::string_view key, std::string_view def) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::string(def);
  return platform::ini::ReadString(file, section, key, def);
}

bool IniWriteValueStr(const fs::path& file, std::string_view section, std::string_view key, std::string_view value) {
  try {
    // A bare file name has no parent folder to create. This overload throws, so its error ends in
    // the same catch and log as a failed write.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    if (!platform::ini::WriteString(file, section, key, value))
      throw std::runtime_error("cannot write " + file.string());
    return true;
  } catch (const std::exception& e) {
    qpupdate::WriteUpgradeLog(std::string("[IniWriteValueStr]") + e.what());
    return false;
  }
}

void DeleteFolderContents(const fs::path& folder, bool recursive) {
  if (folder.empty()) return;
  std::error_code ec;
  // Steps with increment(ec) so that an error ends the loop instead of throwing; a folder that
  // can't be opened gives an empty loop.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // symlink_status looks at the link itself, so a link to a folder falls into the file branch
    // and only the link is removed.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      if (recursive) qpupdate::RemoveFolder(it->path());
    } else {
      // Kept apart from `ec`, which the loop condition tests; otherwise one file that can't be
      // deleted would end the whole pass.
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

bool CopyFileTo(const fs::path& source, const fs::path& target, bool failIfExists) {
  // A copy over a file replaces it whole and takes its permission bits.
  return platform::fileop::CopyFile(source, target, failIfExists) == 0;
}

bool SetFileAttr(const fs::path& file, uint32_t attributes) {
  std::error_code ec;
  // The read-only bit decides alone, so 0x81 counts as read-only and 0 as writable. The two
  // branches are not inverse: mode 664 becomes 444, and then 644, because only the owner gets
  // write permission back.
  if (attributes & kFileAttributeReadOnly)
    fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
  else
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, ec);
  return !ec;
}

int64_t FileSizeOf(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // On any error file_size returns the largest unsigned value, so `ec` decides and not the size.
  return ec ? -1 : static_cast<int64_t>(size);
}

bool IsFileInUse(const fs::path& file) { return platform::IsFileHeld(file); }

std::string NewGuidText() { return qpupdate::CreateRegistrationId(); }
std::string BoolText(bool value) { return value ? "1" : "0"; }
const char* TrueFalseText(bool value) { return value ? "True" : "False"; }

std::string IntListText(const std::vector<int>& items) {
  std::string text;
  // The comma goes before every item but the first: {3, 5, 8} gives "3,5,8" and an empty list
  // gives "".
  for (size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + std::to_string(items[i]);
  return text;
}

std::string WideListText(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + items[i];
  return text;
}

// The values must not be NaN, which would break the strict ordering std::sort relies on.
void SortDateTimes(std::vector<double>& items, bool descending) {
  if (descending)
    std::sort(items.begin(), items.end(), std::greater<double>());
  else
    std::sort(items.begin(), items.end());
}

void SortIntegers(std::vector<int>& items, bool descending) {
  if (descending)
    std::sort(items.begin(), items.end(), std::greater<int>());
  else
    std::sort(items.begin(), items.end());
}

std::string GetParam(std::string_view text, std::string_view key) { return qpupdate::GetParamValue(text, key); }
void SetParam(std::string& text, std::string_view key, std::string_view value) {
  // The whole text is replaced by the returned one, so views into the old text must not be used
  // afterwards.
  text = qpupdate::SetParamValue(text, key, value);
}

std::string GetProcessPath(platform::ProcessId processId) { return platform::ProcessExePath(processId).string(); }

}  // namespace voreltabgup

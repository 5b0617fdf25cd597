/*
 * Edits and reads parameter lists kept as plain text, makes and checks registration ids, builds
 * folder texts and deletes files and trees. Reading and writing a list share one escaping pair, so
 * a value may contain the list's own signs. The file functions pass error codes instead of
 * throwing and report through their result; tree deletion also logs each entry it could not remove
 * and carries on.
 */
#include "QPUpdate/common/f_PubFunc.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "QPUpdate/common/UpgradeLog.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"

namespace qpupdate {
namespace fs = std::filesystem;

namespace {

// One pass from left to right; inserted text is not searched again. `from` must not be empty, or
// the search position would never advance.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at)).append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// Key of an item: the text before its first sign; an item without a sign
// has no key (empty).
std::string_view ItemKey(std::string_view item, char sign) {
  const size_t eq = item.find(sign);
  return eq == std::string_view::npos ? std::string_view() : item.substr(0, eq);
}

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Neither replacement contains "=" or ";", so the second pass leaves the first one's output alone:
// "a=b;c" becomes "a&eq%b&lim%c".
std::string EscapeParamValue(std::string_view value) {
  return ReplaceAll(ReplaceAll(value, "=", "&eq%"), ";", "&lim%");
}

std::string UnescapeParamValue(std::string_view value) {
  return ReplaceAll(ReplaceAll(value, "&eq%", "="), "&lim%", ";");
}

std::string GetParamValue(std::string_view text, std::string_view key) { return GetParamValue(text, key, ';', '='); }

std::string GetParamValue(std::string_view text, std::string_view key, char separator, char sign) {
  std::string_view rest = text;
  while (true) {
    const size_t sep = rest.find(separator);
    const std::string_view piece = rest.substr(0, sep);
    // Only the first sign splits key from value, so a later unescaped sign stays in the value:
    // "k=a=b" gives "a=b".
    const size_t eq = piece.find(sign);
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) {
      const std::string_view value = piece.substr(eq + 1);
      // The last piece answers even when empty; earlier empty ones do not.
      if (!value.empty() || sep == std::string_view::npos) return UnescapeParamValue(value);
    }
    if (sep == std::string_view::npos) return {};
    rest.remove_prefix(sep + 1);
  }
}

std::string SetParamValue(std::string_view text, std::string_view key, std::string_view value) {
  const std::string escaped = EscapeParamValue(value);
  if (text.empty()) return fmt::format("{}={}", key, escaped);

  std::vector<std::string> items;
  for (size_t at = 0;;) {
    const size_t sep = text.find(';', at);
    items.emplace_back(text.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
    if (sep == std::string_view::npos) break;
    at = sep + 1;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    // ItemKey is empty both for "abc" and for "=abc"; the search for "=" keeps an item without a
    // sign from matching an empty key.
    if (items[i].find('=') == std::string::npos || ItemKey(items[i], '=') != key) continue;
    if (escaped.empty()) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      items[i] = fmt::format("{}={}", key, escaped);
    }
    // Only the first matching item is changed, and blank items are dropped on the way: "a=1;;b=2"
    // with a set to 3 gives "a=3;b=2;".
    std::string rebuilt;
    for (const std::string& item : items) {
      if (IsBlank(item)) continue;
      rebuilt += item;
      rebuilt += ';';
    }
    return rebuilt;
  }
  std::string out(text);
  if (!out.ends_with(';')) out += ';';
  out += fmt::format("{}={}", key, escaped);
  return out;
}

void SetParamValueInPlace(std::string& text, std::string_view key, std::string_view value) {
  text = SetParamValue(text, key, value);
}

std::string CreateRegistrationId() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 on success; otherwise the bytes are taken one by one from the system's
  // random device.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  // The low four bits stay random and the high digit becomes 4: A7 turns into 47. It is the 13th
  // digit of the id.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // GUID version 4
  // The top two bits become 10, so the 17th digit is 8, 9, A or B.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant
  std::string id;
  for (unsigned char b : bytes) id += fmt::format("{:02X}", b);
  return id;
}

bool IsRegistrationId(std::string_view id) {
  if (id.size() == 32) {
    for (char c : id)
      if (!IsHex(c)) return false;
    return true;
  }
  // {8-4-4-4-12}
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  // Position 0 is the opening brace and 37 the closing one. Groups of 8, 4, 4, 4 and 12 digits put
  // the dashes at 9, 14, 19 and 24.
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? id[i] != '-' : !IsHex(id[i])) return false;
  }
  return true;
}

std::string IncludeTrailingSlash(std::string_view folder) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  return out;
}

std::string getCurAppPath() { return IncludeTrailingSlash(platform::ProgramDir().string()); }

std::string GetModuleFileFullName() { return GetModuleFile().string(); }

std::string GetModulePath() { return IncludeTrailingSlash(GetModuleDir().string()); }

std::string GetTempUpdateFolder() {
  const fs::path folder = platform::known::VoreltaRoot() / platform::known::kUpdateCacheDir / "Temp";
  std::error_code ec;
  // A failure to create the folder is not reported; the caller gets the text either way.
  fs::create_directories(folder, ec);
  return IncludeTrailingSlash(folder.string());
}

void CreateModuleTempFolder() {
  std::error_code ec;
  fs::create_directories(fs::path(GetTempUpdateFolder()) / platform::ProgramPath().stem() / GetModuleBaseName(), ec);
}

bool AppendLineToFile(const fs::path& path, std::string_view text) {
  std::error_code ec;
  // Opening for append would create a missing file, so its existence is tested first.
  if (!fs::is_regular_file(path, ec)) return false;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text << "\r\n";
  return static_cast<bool>(out);
}

bool DeleteFileForce(const fs::path& path) {
  std::error_code ec;
  // The status of the link itself is asked, so a link whose target is gone still counts as present
  // and is removed.
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  fs::remove(path, ec);
  return !ec;
}

bool DeleteDir(const fs::path& folder) {
  std::error_code ec;
  // A link to a folder is not the folder: it is never walked into.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return true;
  bool ok = true;
  // The entries are collected before the first deletion, so the iterator does not run over a
  // folder that is changing.
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  for (const fs::directory_entry& entry : entries) {
    std::error_code sec;
    const fs::file_status st = entry.symlink_status(sec);
    // The status is that of the entry itself, so a link to a folder falls through to the plain
    // removal below.
    if (fs::is_directory(st)) {
      if (!DeleteDir(entry.path())) ok = false;
      continue;
    }
    std::error_code rec;
    // An entry that vanished in the meantime makes remove return false and counts as a failure
    // too.
    if (!fs::remove(entry.path(), rec) || rec) {
      WriteUpgradeLog("[DeleteDir]" + fmt::format("删除文件 {} 失败.", entry.path().string()));
      ok = false;
    }
  }
  std::error_code rec;
  if (!fs::remove(folder, rec) || rec) {
    WriteUpgradeLog("[DeleteDir]" + fmt::format("删除文件夹 {} 失败.", folder.string()));
    ok = false;
  }
  return ok;
}

bool RemoveFolder(const fs::path& folder) {
  // An empty path would pass DeleteDir as "not a folder", so it is refused here.
  if (folder.empty()) return false;
  if (!DeleteDir(folder)) return false;
  // DeleteDir removed it already; a second removal of a missing folder is
  // what the result reports, so a successful tree deletion counts as success.
  std::error_code ec;
  // For a plain file or a link DeleteDir does nothing and returns true; this call is then what
  // removes it.
  fs::remove(folder, ec);
  return !ec && !fs::exists(fs::symlink_status(folder, ec));
}

std::string GetLastErrorText() {
  // errno is copied first, because the formatting below may change it. Call this directly after
  // the failed call.
  const int code = errno;
  return fmt::format("[{}]{}", code, std::strerror(code));
}

}  // namespace qpupdate

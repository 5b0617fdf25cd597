/*
 * Gathers the installer's helpers for comparing version texts, resolving paths, reading ini
 * values, working on folder trees, ending processes and hashing files. The tree functions share
 * ReadFolder, which sorts a folder's entries and puts links among the files, so that no recursion
 * descends through a link. Deleting plans the whole tree first, then removes files and folders
 * from several threads and logs the failures at the end. Ending a program's processes alternates
 * between searching by path and terminating the hit until the search comes up empty or a limit is
 * reached.
 */
#include "Installer/common/InstallerUtils.h"

#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "Installer/common/DaemonLog.h"
#include "base/codecs/MD5.h"
#include "platform/FileOps.h"
#include "platform/FileVersion.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"
#include "platform/WinError.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

bool IsLink(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// A link to a folder is no real folder here, which keeps the deleting functions from emptying the
// link's target.
bool IsRealFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// The entries of a folder in name order, split into folders and the rest
// (files and links, links to folders included); with `regular`, whether
// each of the rest is a regular file.
void ReadFolder(const fs::path& folder, std::vector<fs::path>& files, std::vector<fs::path>& folders,
                std::vector<bool>* regular = nullptr) {
  std::vector<std::pair<fs::path, bool>> rest;
  std::error_code ec;
  // A missing or unreadable folder leaves the lists empty, and an error on the way ends the loop
  // with the entries read so far; the caller gets no sign of either.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The type the folder listing gave (the entry's own tests use it; its
    // status() and symlink_status() would stat each entry).
    std::error_code typeError;
    // The link test has to come first: is_directory follows a link, so a link to a folder would
    // otherwise land in `folders` and be walked into.
    if (it->is_symlink(typeError)) {
      rest.emplace_back(it->path(), false);
    } else if (it->is_directory(typeError)) {
      folders.push_back(it->path());
    } else {
      rest.emplace_back(it->path(), it->is_regular_file(typeError));
    }
  }
  std::sort(rest.begin(), rest.end());
  for (auto& [path, isRegular] : rest) {
    files.push_back(std::move(path));
    if (regular) regular->push_back(isRegular);
  }
  std::sort(folders.begin(), folders.end());
}

bool MatchesMask(std::string_view mask, const std::string& name) {
  std::string pattern(mask);
  // Both forms mean every name, including one without a dot, which fnmatch would not match against
  // "*.*".
  if (pattern.empty() || pattern == "*.*") pattern = "*";
  // FNM_PERIOD lets only a literal dot match a leading dot, so "*.txt" passes over ".a.txt"; the
  // second test makes the plain "*" take such names all the same.
  return ::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD | FNM_PERIOD) == 0 ||
         (pattern == "*" && !name.empty());
}

std::string WithSlash(const fs::path& folder) {
  std::string text = folder.string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

// A positive depth counts down and 0 ends the walk: with 2, the direct sub-folders get 1 and
// theirs get 0. A negative depth is passed on as -1 and never runs out.
void ListFilesInto(const fs::path& folder, std::string_view mask, int depth, std::vector<std::string>& out) {
  if (depth == 0) return;
  std::vector<fs::path> files, folders;
  std::vector<bool> regular;
  ReadFolder(folder, files, folders, &regular);
  for (size_t i = 0; i < files.size(); ++i) {
    if (regular[i] && MatchesMask(mask, files[i].filename().string())) out.push_back(files[i].string());
  }
  for (const fs::path& sub : folders) ListFilesInto(sub, mask, depth < 0 ? -1 : depth - 1, out);
}

void FoldersHoldingInto(const fs::path& folder, std::string_view fileName, int depth, std::vector<std::string>& out) {
  if (depth == 0) return;
  std::vector<fs::path> files, folders;
  ReadFolder(folder, files, folders);
  for (const fs::path& file : files) {
    // Unlike ListFilesInto, this accepts a link or a special file of that name too.
    if (platform::SameText(file.filename().string(), fileName)) {
      out.push_back(WithSlash(folder));
      break;
    }
  }
  for (const fs::path& sub : folders) FoldersHoldingInto(sub, fileName, depth < 0 ? -1 : depth - 1, out);
}

bool DeleteEntry(const fs::path& entry) {
  platform::fileop::MakeWritable(entry);
  if (platform::fileop::DeleteFile(entry) == 0) return true;
  DebugLog(fmt::format("删除文件 {} 失败.", entry.string()));
  return false;
}

// One step of deleting a tree, in the order one walk deletes it: a
// folder's files, then each sub-folder's tree, then the folder itself.
struct TreeStep {
  fs::path path;
  int depth;  // of a folder below the tree's top; -1 for a file
};

// Appends in post-order, so the tree's top folder is the last step; DeleteTree takes its result
// from there.
void PlanTreeDeletion(const fs::path& folder, int depth, std::vector<TreeStep>& steps) {
  std::vector<fs::path> files, folders;
  ReadFolder(folder, files, folders);
  for (fs::path& file : files) steps.push_back({std::move(file), -1});
  for (const fs::path& sub : folders) PlanTreeDeletion(sub, depth + 1, steps);
  steps.push_back({folder, depth});
}

// Freeing a file's or a folder's blocks can wait for the disk (some file
// systems discard them at once, one by one): the entries of a large tree
// are deleted by up to this many threads, one more for each this many
// entries.
constexpr size_t kMaxDeleters = 8;
constexpr size_t kEntriesPerDeleter = 16;

// Calls `remove` on each of `steps` (indexes into the plan) from a few
// threads, the calling one among them.
void DeleteInParallel(const std::vector<size_t>& steps, const std::function<void(size_t)>& remove) {
  // fetch_add hands out each position once, so no two threads get the same step, and a faster
  // thread simply takes more of them.
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < steps.size();) remove(steps[i]);
  };
  std::vector<std::thread> helpers;
  // 40 entries give 40 / 16 = 2 threads, the caller and one helper; below 32 the caller works
  // alone, and from 128 on the number stays at eight.
  const size_t threads = std::min(kMaxDeleters, steps.size() / kEntriesPerDeleter);
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads: the others share the work
    }
  }
  work();
  // The helpers hold references to `next`, `steps` and `remove`, so they have to end before this
  // returns. The join also completes one level before DeleteTree starts the next.
  for (std::thread& helper : helpers) helper.join();
}

bool DeleteTree(const fs::path& folder) {
  std::vector<TreeStep> steps;
  PlanTreeDeletion(folder, 0, steps);
  // The files first, then the folders level by level from the deepest: a
  // folder goes after everything in it, as in the walk.
  std::vector<std::vector<size_t>> levels(1);
  for (size_t i = 0; i < steps.size(); ++i) {
    // Files have depth -1 and land in level 0, the top folder with depth 0 in level 1, its
    // sub-folders in level 2.
    const size_t level = static_cast<size_t>(steps[i].depth + 1);
    if (level >= levels.size()) levels.resize(level + 1);
    levels[level].push_back(i);
  }
  // One char per step, because threads write neighbouring elements at the same time;
  // std::vector<bool> packs them into shared words, which would be a data race.
  std::vector<char> deleted(steps.size(), 0);
  DeleteInParallel(levels[0], [&](size_t i) {
    platform::fileop::MakeWritable(steps[i].path);
    deleted[i] = platform::fileop::DeleteFile(steps[i].path) == 0 ? 1 : 0;
  });
  for (size_t level = levels.size() - 1; level > 0; --level) {
    DeleteInParallel(levels[level], [&](size_t i) {
      std::error_code ec;
      // fs::remove takes only an empty folder, so one file that could not be deleted also fails
      // its folder and each folder above it, and each of them gets its own log line.
      deleted[i] = fs::remove(steps[i].path, ec) && !ec ? 1 : 0;
    });
  }
  // The failures are logged in the walk's order.
  for (size_t i = 0; i < steps.size(); ++i) {
    if (deleted[i] != 0) continue;
    const std::string path = steps[i].path.string();
    DebugLog(steps[i].depth < 0 ? fmt::format("删除文件 {} 失败.", path) : fmt::format("删除文件夹 {} 失败.", path));
  }
  return deleted.back() != 0;  // the last step is `folder` itself
}

// `skip` stays the top destination through the whole recursion, while `destination` moves down
// together with `source`.
void CopyTree(const fs::path& source, const fs::path& destination, const fs::path& skip) {
  ForceFolder(destination);
  std::vector<fs::path> files, folders;
  ReadFolder(source, files, folders);
  for (const fs::path& file : files) {
    if (IsLink(file)) {
      DebugLog(fmt::format("跳过链接 {}.", file.string()));
      continue;
    }
    platform::fileop::CopyFile(file, destination / file.filename());
  }
  for (const fs::path& sub : folders) {
    std::error_code ec;
    // Copying /a to /a/b meets b among the sub-folders of /a and leaves it out; otherwise the copy
    // would descend into what it has just made. The test compares file-system identity, so another
    // spelling of the path is recognised too.
    if (fs::equivalent(sub, skip, ec)) continue;  // the destination inside the source
    CopyTree(sub, destination / sub.filename(), skip);
  }
}

}  // namespace

// ---- Version texts ------------------------------------------------------------------

std::string NormalizeVersion(std::string_view text) {
  if (text.empty() || (text[0] != 'V' && text[0] != 'v')) return {};
  const std::string_view rest = text.substr(1);
  const size_t dot1 = rest.find('.');
  if (dot1 == std::string_view::npos) return {};
  std::string major(rest.substr(0, dot1));
  if (major.size() == 1) {
    major = "0" + major;
  } else if (major.size() != 2) {
    return {};
  }
  const size_t dot2 = rest.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return {};
  const std::string_view minor = rest.substr(dot1 + 1, dot2 - dot1 - 1);
  if (minor.size() != 1) return {};
  // Everything after the second dot is the build, further dots included. "V10.1.25" has build "25"
  // and becomes V10.1.025, while "V1.12.3" has already failed on its two-character minor.
  std::string build(rest.substr(dot2 + 1));
  if (build.size() == 2) {
    build = "0" + build;
  } else if (build.size() == 1) {
    build = "00" + build;
  } else if (build.size() != 3) {
    return {};
  }
  return "V" + major + "." + std::string(minor) + "." + build;
}

// Normalised texts all have nine characters, so for digits the ordinal order follows the numbers:
// V9.0.1 becomes V09.0.001 and sorts below V10.0.000. An unusable `installed` is "" and loses to
// any well-formed offer; an unusable `offered` is never newer.
bool IsNewer(std::string_view installed, std::string_view offered) {
  return NormalizeVersion(offered) > NormalizeVersion(installed);
}

bool IsSameVersion(std::string_view a, std::string_view b) {
  return platform::SameText(NormalizeVersion(a), NormalizeVersion(b));
}

std::string ReadVersionVer(const fs::path& file) {
  return platform::ini::ReadString(file, kVersionSection, "Ver", "");
}

std::string ReadVersionPID(const fs::path& file) {
  return platform::ini::ReadString(file, kVersionSection, "PID", kDefaultInstallerPID);
}

std::string GetFileVersionText(const fs::path& file) {
  const auto info = platform::ReadFileVersionInfo(file);
  if (!info) return "0.0.0.0";
  // Each 32-bit half holds two 16-bit numbers, the higher one first: a fileVersionMS of 0x00010002
  // prints as "1.2".
  return fmt::format("V{}.{}.{}.{}", info->fileVersionMS >> 16, info->fileVersionMS & 0xFFFF,
                     info->fileVersionLS >> 16, info->fileVersionLS & 0xFFFF);
}

// ---- Paths and ini ------------------------------------------------------------------------

std::string UpdateFolder() {
  return WithSlash(platform::known::VoreltaRoot() / platform::known::kQPEnvUpdateDir);
}

fs::path PlatformFile(const fs::path& folder, std::string_view windowsName) {
  return folder / platform::PlatformModuleName(windowsName);
}

bool IsProgramFile(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.size() > 4 && platform::SameText(std::string_view(name).substr(name.size() - 4), ".exe")) return true;
  if (path.has_extension()) return false;
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  // A file that cannot be opened or has fewer than four bytes fails the read and is no program.
  return in.read(magic, 4) && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

std::string CombinePath(std::string_view base, std::string_view path) {
  fs::path combined = fs::path(path).is_absolute() ? fs::path(path) : fs::path(base) / fs::path(path);
  // Works on the text alone, without asking the disk: "/a/b" with "../c" gives "/a/c" even where b
  // is a link.
  std::string text = combined.lexically_normal().string();
  if (text.size() >= kMaxPath) return {};
  return text;
}

std::string DataPathAgainst(std::string_view base, std::string_view value) {
  const bool drive = value.size() >= 2 && value[1] == ':' && std::isalpha(static_cast<unsigned char>(value[0]));
  // Has to come before CombinePath: `C:\x` is not absolute to this platform's fs::path and would
  // end up beneath `base`. The kMaxPath limit does not apply to this branch.
  if (drive) return platform::FromWindowsPath(value).lexically_normal().string();
  return CombinePath(base, platform::ToSlashes(value));
}

std::pair<std::string, bool> ReadIniString(const fs::path& file, std::string_view section, std::string_view key,
                                           std::string_view defaultValue) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {std::string(defaultValue), false};
  return {platform::ini::ReadString(file, section, key, defaultValue), true};
}

bool WriteIniString(const fs::path& file, std::string_view section, std::string_view key, std::string_view value) {
  try {
    return platform::ini::WriteString(file, section, key, value);
  } catch (const std::exception&) {
    return false;
  }
}

// ---- Folders --------------------------------------------------------------------------------

bool ForceFolder(const fs::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  fs::create_directories(path, ec);
  // Judged by the end state, since create_directories returns false for a folder that already
  // existed. A file in the way gives false.
  return fs::is_directory(path, ec);
}

void ClearFolder(const fs::path& path, bool subFolders) {
  if (path.empty() || !IsRealFolder(path)) return;
  std::vector<fs::path> files, folders;
  ReadFolder(path, files, folders);
  for (const fs::path& file : files) {
    platform::fileop::MakeWritable(file);
    platform::fileop::DeleteFile(file);
  }
  if (subFolders) {
    for (const fs::path& sub : folders) DeleteTree(sub);
  }
}

bool DeleteFolderTree(const fs::path& path) {
  if (path.empty()) return true;
  // Has to precede the folder test, which is false for a link and would report success with the
  // link still there.
  if (IsLink(path)) return DeleteEntry(path);
  if (!IsRealFolder(path)) return true;
  return DeleteTree(path);
}

void CopyFolderTree(std::string_view source, std::string_view destination) {
  const std::string from = platform::Trim(source), to = platform::Trim(destination);
  if (from.empty() || to.empty()) return;
  // A missing source is created empty, so the copy then just creates the destination instead of
  // failing.
  ForceFolder(from);
  ForceFolder(to);
  CopyTree(from, to, to);
}

std::vector<std::string> ListFiles(const fs::path& folder, std::string_view mask, int depth) {
  std::vector<std::string> out;
  ListFilesInto(folder, mask, depth, out);
  return out;
}

std::vector<std::string> ListFoldersHolding(const fs::path& folder, std::string_view fileName, int depth) {
  std::vector<std::string> out;
  FoldersHoldingInto(folder, fileName, depth, out);
  return out;
}

// ---- Processes --------------------------------------------------------------------------------

std::optional<platform::ProcessId> FindProcessByPath(const fs::path& path) {
  // `path` should be absolute: "." and ".." are resolved in the text alone, and the result is
  // compared with full program paths.
  const std::string want = platform::LowerCase(path.lexically_normal().string());
  for (const platform::ProcessInfo& process : platform::EnumProcesses()) {
    if (process.exePath.empty()) continue;
    if (platform::LowerCase(process.exePath.string()) == want) return process.pid;
  }
  return std::nullopt;
}

uint32_t TerminateAndWait(platform::ProcessId pid, int milliseconds) {
  const fs::path program = platform::ProcessExePath(pid);
  if (program.empty()) return 0;  // cannot be reached: counts as ended
  const auto result = platform::EndProcess(pid, program, std::chrono::milliseconds(std::max(milliseconds, 0)));
  // Every outcome other than StillRunning counts as ended, so 0 is no proof that the process is
  // gone; KillAllProcessByFileName searches again after each call.
  return result == platform::EndResult::StillRunning ? platform::winerror::ERROR_TIMEOUT : 0;
}

std::pair<bool, std::string> KillAllProcessByFileName(const fs::path& path) {
  try {
    if (!IsProgramFile(path)) return {true, {}};
    // The program test above needs the name as given, with its ".exe"; the search needs the name
    // under which the program runs here.
    const fs::path program = fs::path(platform::PlatformModuleName(path.string())).lexically_normal();
    // A process that survives its end three times, or processes that keep
    // coming back, end the loop with a failure.
    constexpr int kSurvivingRounds = 3;
    constexpr int kMaxRounds = 256;
    std::string text;
    int survived = 0, rounds = 0;
    while (const auto pid = FindProcessByPath(program)) {
      // Processes started anew under other ids do not count as survivors, so this bounds them: 256
      // rounds run and the 257th gives up.
      if (++rounds > kMaxRounds) {
        return {false, fmt::format("KillAllProcessbyFile failed[{}] GetLastErr {} ", path.string(),
                                   platform::winerror::ERROR_TIMEOUT)};
      }
      const uint32_t error = TerminateAndWait(*pid, 5000);
      if (error != 0) return {false, fmt::format("KillAllProcessbyFile failed[{}] GetLastErr {} ", path.string(), error)};
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Set only after a process was ended, so success with an empty text means that none was
      // found or that `path` is no program.
      text = "KillAllProcessByFileName[" + path.string() + "] success.";
      // A survivor is the same id found again although TerminateAndWait returned 0. The count is
      // never reset, so the three survivals need not follow one another.
      if (FindProcessByPath(program) == pid && ++survived >= kSurvivingRounds) {
        return {false, fmt::format("KillAllProcessbyFile failed[{}] GetLastErr {} ", path.string(),
                                   platform::winerror::ERROR_TIMEOUT)};
      }
    }
    return {true, text};
  } catch (const std::exception& e) {
    return {false, fmt::format("KillAllProcessByFileName Fail Exception[Path:{},Err:{}]", path.string(), e.what())};
  }
}

bool EnableDebugPrivilege() { return true; }

// ---- Digests ----------------------------------------------------------------------------------

std::string FileMD5(const fs::path& file) {
  std::error_code ec;
  // This test follows links, so a link to a file gives the digest of its target, while a folder
  // gives "".
  if (!fs::is_regular_file(file, ec)) return {};
  std::string digest;
  codecs::Md5OfFile(file, digest);
  return codecs::Md5Hex(digest, codecs::HexCase::Upper);
}

}  // namespace installer

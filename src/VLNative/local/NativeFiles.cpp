#include "VLNative/local/NativeFiles.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeMethod.h"
#include "VLNative/json/GJsonIntf.h"
#include "platform/AtomicFile.h"
#include "platform/DateTime.h"
#include "platform/Descriptor.h"
#include "platform/File.h"
#include "platform/FileOps.h"
#include "platform/FileVersion.h"
#include "platform/TextConv.h"
#include "platform/UniqueFd.h"

namespace fs = std::filesystem;

namespace vlnative {
namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

bool HasDrive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Index of the last separator or drive colon (npos when none); with `dot`
// a "." counts too.
size_t LastDelimiter(std::string_view name, bool dot) {
  for (size_t i = name.size(); i-- > 0;) {
    if (IsSep(name[i]) || (dot && name[i] == '.')) return i;
    if (i == 1 && HasDrive(name)) return i;
  }
  return std::string_view::npos;
}

bool IsDelimiterAt(std::string_view name, size_t i) { return IsSep(name[i]) || (i == 1 && HasDrive(name)); }

std::u16string W(const std::string& s) { return platform::Utf8ToUtf16(s); }

// Strict UTF-8 decoding: nothing when a byte sequence is invalid.
bool DecodeUtf8Strict(std::string_view bytes, std::u16string& out) {
  if (platform::SanitizeUtf8(bytes) != bytes) return false;
  out = platform::Utf8ToUtf16(bytes);
  return true;
}

// Milliseconds since 1970 counted in local wall-clock time.
int64_t LocalStamp(const platform::PathStatus& st) {
  return platform::ToLocalUnixMilliseconds(
      platform::FromUnixTime(st.mtime.seconds, static_cast<int>(st.mtime.nanoseconds / 1000000)));
}

// Not writable by this user according to the permission bits (root's
// override does not count, as the read-only attribute would not).
bool ReadOnly(const platform::PathStatus& st) { return !platform::ModeLetsUserWrite(st); }

bool Hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

bool LowerExtIsLib(const std::string& name) {
  const std::string ext = platform::LowerCase(ExtractFileExt(name));
  return ext == ".exe" || ext == ".dll" || ext == ".bpl" || ext == ".ocx";
}

// The entries of a folder ("." and ".." skipped); false when the folder
// cannot be opened or read to its end (`names` then holds what was read).
bool ReadEntries(const fs::path& dir, std::vector<std::string>& names) {
  names.clear();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return !ec;
}

// The entries of a folder; empty when it cannot be read.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  ReadEntries(dir, names);
  return names;
}

bool StatAs(const fs::path& p, platform::PathStatus& st, bool followLink) {
  const auto status = platform::StatPath(p, followLink);
  if (status) st = *status;
  return status.has_value();
}
bool LStat(const fs::path& p, platform::PathStatus& st) { return StatAs(p, st, false); }
bool Stat(const fs::path& p, platform::PathStatus& st) { return StatAs(p, st, true); }

// Whether the entry `name` of `dir` is the temporary of a copy still
// running or ended midway: no file of the folder yet.
bool IsUnfinishedCopy(const fs::path& dir, const std::string& name) {
  platform::PathStatus st;
  return platform::fileop::IsCopyTemporary(dir / name) && LStat(dir / name, st) &&
         st.type == platform::PathType::Regular;
}

// The source file of a copy, open for reading; -1 when it is held against
// reading or is no regular file (a FIFO, a device, a folder).
int OpenSource(const fs::path& from, platform::PathStatus& st) {
  if ((platform::FileHeldDenials(from) & platform::kDenyRead) != 0) return -1;
  platform::UniqueFd in(OpenRegularFile(platform::kWorkingFolder, from.c_str(), false, false));
  if (!in.ok()) return -1;
  const auto status = platform::StatOpenFile(in.get());
  if (!status) return -1;
  st = *status;
  return in.release();
}

// Whether the existing `name` of the open folder `toFolder` (whose path is
// `to`) refuses to be written, as the system's copy over it would find: a
// running program, a file held against writing or deleting, a read-only
// file, anything but a regular file or a link. The check opens it for
// writing without truncating it and writes nothing.
bool RefusesWriting(int toFolder, const std::string& name, const fs::path& to, const platform::PathStatus& dt) {
  if (dt.type == platform::PathType::Link) return false;  // replaced, never written through
  if (dt.type != platform::PathType::Regular) return true;
  if ((platform::FileHeldDenials(to) & (platform::kDenyWrite | platform::kDenyDelete)) != 0) return true;
  // A file under a lease is writable: its holder only asked to hear of
  // writers.
  return !platform::OpensForWritingAt(toFolder, name);
}

// Copies the open source file `in` (of status `st`) to a temporary beside
// `name` of the open folder `toFolder`. It gets the permission bits of the
// regular file at the name (an updated program stays runnable), else the
// source's, whatever the umask. Committing it gives it the name: a file
// already there is never written into, so a program that has it mapped (a
// library it loaded) keeps running on its bytes. A copy that fails (the answer is not
// ok()) leaves no temporary and the old file whole.
platform::fileop::FileReplacement CopyToTemporary(int in, const platform::PathStatus& st, int toFolder,
                                                  const std::string& name) {
  uint32_t error = 0;
  platform::fileop::FileReplacement out =
      platform::fileop::FileReplacement::Begin(toFolder, name, st.mode, error);
  if (!out.ok()) return out;
  if (!platform::CopyFileData(in, out.fd())) return {};
  if (!platform::SetModeOfOpen(out.fd(), st.mode) || out.TakeModeOfReplacedFile() != 0) return {};
  return out;
}

// A link like `from` at `name` of the open folder `toFolder`, replacing a
// file or link there (never a folder).
bool CopyLink(const fs::path& from, int toFolder, const std::string& name) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(from, ec);
  if (ec) return false;
  if (const auto st = platform::StatPathAt(toFolder, name)) {
    if (st->type == platform::PathType::Folder) return false;
    if (!platform::RemoveAt(toFolder, name)) return false;
  }
  return platform::MakeLinkAt(target, toFolder, name);
}

std::string TrashSuffix() {
  return platform::FormatDateTime(".hhnnsszzz", platform::Now());
}

// The sub-folder `name` of the open folder `folder`, made when missing and
// opened without following a link: whatever replaces it by a link later,
// the copy goes on in the folder it opened, never out of the target.
platform::UniqueFd OpenSubFolder(int folder, const std::string& name) { return platform::OpenSubFolder(folder, name); }

// Copies the folder `from` into the open folder `toFolder` (whose path is
// `to`, for messages and the held-file check only): the target is walked by
// descriptors, so a sub-folder swapped for a link while the copy runs is
// never followed. The links it makes are added to `links` (their paths in
// the target).
bool CopyDirInto(const fs::path& from, int toFolder, const fs::path& to, bool ignoreIfExists,
                 std::vector<fs::path>& links) {
  // A source folder the system refuses to read (no right, no descriptor
  // left) fails the copy: its files would be missing from the target.
  std::vector<std::string> names;
  if (!ReadEntries(from, names)) return false;
  // Temporaries of copies that were ended midway go; those of copies still
  // running stay.
  platform::fileop::RemoveCopyLeftovers(toFolder);
  platform::UniqueFd trash;
  for (const std::string& name : names) {
    // A copy's temporary in the source is no file of it yet; in the
    // target it would lose its mark and pass for one.
    if (IsUnfinishedCopy(from, name)) continue;
    const fs::path src = from / name;
    platform::PathStatus st;
    if (!LStat(src, st)) return false;
    const auto atTarget = platform::StatPathAt(toFolder, name);
    const bool exists = atTarget.has_value();
    const platform::PathStatus dt = atTarget.value_or(platform::PathStatus{});
    if (st.type == platform::PathType::Link) {
      if (ignoreIfExists && exists) continue;
      if (!CopyLink(src, toFolder, name)) return false;
      links.push_back(to / name);
    } else if (st.type == platform::PathType::Folder) {
      // A link in the target's place is not followed out of the target.
      const platform::UniqueFd sub = OpenSubFolder(toFolder, name);
      if (!sub.ok()) return false;
      if (!CopyDirInto(src, sub.get(), to / name, ignoreIfExists, links)) return false;
    } else {
      if (ignoreIfExists && exists) continue;
      platform::PathStatus in_st;
      const platform::UniqueFd in(OpenSource(src, in_st));
      if (!in.ok()) return false;
      // The copy is whole before anything at the name moves: a copy that
      // fails (a full disk, a kill) leaves the old file where it was.
      platform::fileop::FileReplacement copy = CopyToTemporary(in.get(), in_st, toFolder, name);
      if (!copy.ok()) return false;
      // A target that would refuse the system's copy over it (a running
      // program, a held file, a FIFO) goes into the trash folder right
      // before the copy takes its name, and comes back when that fails. A
      // link in the target's place is replaced by the file, never written
      // through (its own target may lie anywhere).
      std::string trashed;
      if (exists && RefusesWriting(toFolder, name, to / name, dt)) {
        if (!trash.ok()) trash = OpenSubFolder(toFolder, "__DeleteFiles");
        if (!trash.ok()) return false;
        trashed = name + TrashSuffix();
        if (!platform::RenameAt(toFolder, name, trash.get(), trashed, true)) return false;
      }
      if (copy.Commit() != 0) {
        if (!trashed.empty()) {
          platform::RenameAt(trash.get(), trashed, toFolder, name, false);
        }
        return false;
      }
      KeepHostProgramRunnable(to / name);
    }
  }
  return true;
}

bool CopyDirPaths(const fs::path& from, const fs::path& to, bool ignoreIfExists) {
  std::error_code ec;
  fs::create_directories(to, ec);
  // The target folder itself is the caller's choice (it may be a link);
  // below it no link is followed.
  const platform::UniqueFd root = platform::OpenFolder(to);
  if (!root.ok()) return false;
  std::vector<fs::path> links;
  const bool copied = CopyDirInto(from, root.get(), to, ignoreIfExists, links);
  // A link at the host program's name counts by the file it leads to,
  // which the folder may give after the link or in another sub-folder:
  // the rule looks at it once everything the copy brings is in place.
  for (const fs::path& link : links) KeepHostProgramRunnable(link);
  return copied;
}

// Whether `inner` is `outer` or lies inside it (both existing or not, by
// their canonical forms as far as they exist).
bool Inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(fs::absolute(inner, ec), ec);
  const fs::path b = fs::weakly_canonical(fs::absolute(outer, ec), ec);
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

struct TDirSum {
  int64_t files = 0;
  int64_t bytes = 0;
};

TDirSum SumTree(const fs::path& dir, int64_t* dirs) {
  TDirSum sum;
  for (const std::string& name : Entries(dir)) {
    if (IsUnfinishedCopy(dir, name)) continue;
    platform::PathStatus st;
    if (!LStat(dir / name, st)) continue;
    if (st.type == platform::PathType::Folder) {
      const TDirSum inner = SumTree(dir / name, nullptr);
      sum.files += inner.files;
      sum.bytes += inner.bytes;
      if (dirs != nullptr) ++*dirs;
    } else {
      // A link counts as one file of no size.
      sum.files += 1;
      if (st.type == platform::PathType::Regular) sum.bytes += st.size;
    }
  }
  return sum;
}

std::string StripTrailingSeparators(std::string_view name) {
  std::string s(name);
  while (s.size() > 1 && IsSep(s.back()) && !(s.size() == 3 && HasDrive(s))) s.pop_back();
  return s;
}

// The name a link at the last part of `p` leads to, link after link (a
// relative link counts from its own folder); `p` itself when it is no link.
fs::path FollowLinks(fs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

std::string IconvName(std::string_view encoding) {
  const std::string lower = platform::LowerCase(encoding.empty() ? std::string_view("utf-8") : encoding);
  if (lower == "utf-16" || lower == "unicode" || lower == "utf-16le" || lower == "ucs-2") return "UTF-16LE";
  if (lower == "unicodefffe" || lower == "utf-16be") return "UTF-16BE";
  if (lower == "utf-8" || lower == "utf8") return "UTF-8";
  if (lower == "utf-32" || lower == "utf-32le") return "UTF-32LE";
  // The Windows code pages behind the charset names pages use: "gb2312"
  // writes code page 936 (GBK), "big5" code page 950.
  if (lower == "gb2312" || lower == "gbk" || lower == "x-gbk") return "CP936";
  if (lower == "big5") return "CP950";
  return lower;
}

}  // namespace

// ---- path pieces ------------------------------------------------------------

std::string ChangeFileExt(std::string_view name, std::string_view ext) {
  size_t i = LastDelimiter(name, true);
  if (i == std::string_view::npos || name[i] != '.') i = name.size();
  return std::string(name.substr(0, i)) + std::string(ext);
}

std::string ExtractFilePath(std::string_view name) {
  const size_t i = LastDelimiter(name, false);
  return i == std::string_view::npos ? std::string() : std::string(name.substr(0, i + 1));
}

std::string ExtractFileDir(std::string_view name) {
  size_t i = LastDelimiter(name, false);
  if (i == std::string_view::npos) return {};
  // "C:\x" keeps "C:\", "\x" keeps "\", "a\\x" keeps "a\\".
  if (i > 0 && IsSep(name[i]) && !IsDelimiterAt(name, i - 1)) return std::string(name.substr(0, i));
  return std::string(name.substr(0, i + 1));
}

std::string ExtractFileDrive(std::string_view name) {
  if (HasDrive(name)) return std::string(name.substr(0, 2));
  if (name.size() >= 2 && IsSep(name[0]) && IsSep(name[1])) {
    // "\\server\share": up to the separator after the share name.
    int seps = 0;
    size_t i = 2;
    for (; i < name.size(); ++i) {
      if (IsSep(name[i]) && ++seps == 2) break;
    }
    return std::string(name.substr(0, i));
  }
  return {};
}

std::string ExtractFileName(std::string_view name) {
  const size_t i = LastDelimiter(name, false);
  return std::string(i == std::string_view::npos ? name : name.substr(i + 1));
}

std::string ExtractFileExt(std::string_view name) {
  const size_t i = LastDelimiter(name, true);
  if (i == std::string_view::npos || name[i] != '.') return {};
  return std::string(name.substr(i));
}

// ---- files and folders ----------------------------------------------------

bool ForceDir(std::string_view name) {
  if (name.empty()) return false;
  const fs::path p = HostPath(name);
  std::error_code ec;
  fs::create_directories(p, ec);
  return fs::is_directory(p, ec);
}

bool FileExists(std::string_view name) {
  if (name.empty()) return false;
  platform::PathStatus st;
  return LStat(HostPath(name), st);
}

bool DirExists(std::string_view name) {
  if (name.empty()) return false;
  platform::PathStatus st;
  return Stat(HostPath(name), st) && st.type == platform::PathType::Folder;
}

int64_t GetFileSize(std::string_view name) {
  if (name.empty()) return -1;
  platform::PathStatus st;
  if (!Stat(HostPath(name), st)) return -1;
  return st.type == platform::PathType::Regular ? static_cast<int64_t>(st.size) : 0;
}

std::u16string GetFileStr(std::string_view name, bool /*utf8*/) {
  if (name.empty()) return {};
  const fs::path p = HostPath(name);
  std::string bytes;
  bool exists = false;
  platform::PathStatus st;
  // Only a regular file is read: a FIFO or a device (which may never end)
  // is refused at once, as a folder is, with the error opening it gives.
  int error = 0;
  if (!Stat(p, st)) {
    error = errno;
  } else if (st.type == platform::PathType::Folder) {
    error = EISDIR;
  } else if (st.type != platform::PathType::Regular) {
    error = EINVAL;
  } else {
    errno = 0;
    if (!platform::ReadWholeFile(p, bytes, exists)) {
      error = errno != 0 ? errno : EIO;
    } else if (!exists) {
      error = ENOENT;
    }
  }
  if (error != 0) {
    throw std::runtime_error("Cannot open file \"" + p.string() + "\". " + std::strerror(error));
  }
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                    (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return text;
  }
  std::string_view body(bytes);
  if (bytes.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  std::u16string text;
  if (!DecodeUtf8Strict(body, text)) return {};
  return text;
}

bool SaveStrToFile(std::string_view name, const std::u16string& text, std::string_view encoding) {
  if (name.empty()) return false;
  try {
    const std::string bytes = platform::ConvertCodePage(platform::Utf16ToUtf8(text), "UTF-8", IconvName(encoding));
    const fs::path file = FollowLinks(HostPath(name));
    // What refuses writing refuses the save: a folder, a FIFO, a device, a
    // running program, a file this user may not write. Nothing is written.
    {
      const platform::UniqueFd probe(OpenRegularFile(platform::kWorkingFolder, file.c_str(), true, false));
      if (!probe.ok() && errno != ENOENT) return false;
    }
    // The text goes to a temporary beside the file, which then takes its
    // name (and its mode): a save that fails midway (a full disk) leaves the
    // old text whole.
    if (platform::fileop::ReplaceFileBytes(file, bytes, 0666) != 0) return false;
    KeepHostProgramRunnable(file);
    return true;
  } catch (const std::invalid_argument&) {
    return false;  // a charset iconv does not know
  } catch (const std::exception& e) {
    NativeMethods().Log(u"[TNativeMethod.SaveStrToFile]" + W(e.what()));
    return false;
  }
}

int OpenRegularFile(int folder, const char* name, bool write, bool noFollow) {
  return platform::OpenRegularFileAt(folder, name, write, noFollow).release();
}

bool CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
  if (from.empty() || to.empty()) return false;
  const fs::path target = LocalPath(to);
  if (platform::fileop::CopyFile(LocalPath(from), target, failIfExists) != 0) return false;
  KeepHostProgramRunnable(target);
  return true;
}

bool CopyDir(std::string_view from, std::string_view to, bool ignoreIfExists) {
  if (!DirExists(from) || to.empty()) return false;
  const fs::path src = LocalPath(from);
  const fs::path dst = LocalPath(to);
  if (Inside(dst, src)) return false;  // would copy into itself without end
  return CopyDirPaths(src, dst, ignoreIfExists);
}

bool DeleteFile(std::string_view name) {
  if (name.empty()) return false;
  return platform::fileop::DeleteFile(HostPath(name)) == 0;
}

bool RenameFile(std::string_view from, std::string_view to) {
  if (from.empty() || to.empty()) return false;
  const fs::path target = LocalPath(to);
  if (platform::fileop::MoveFile(LocalPath(from), target, false) != 0) return false;
  KeepHostProgramRunnable(target);
  return true;
}

void EmptyDirPath(const fs::path& dir, bool recursive) {
  for (const std::string& name : Entries(dir)) {
    const fs::path p = dir / name;
    platform::PathStatus st;
    if (!LStat(p, st)) continue;
    if (st.type == platform::PathType::Folder) {
      if (recursive) {
        EmptyDirPath(p, true);
        std::error_code ec;
        fs::remove(p, ec);
      }
    } else {
      platform::fileop::DeleteFile(p);  // a link goes, never its target
    }
  }
}

bool RemoveDir(std::string_view name) {
  if (name.empty()) return false;
  const fs::path p = HostPath(name);
  platform::PathStatus st;
  if (!LStat(p, st)) return false;
  if (st.type == platform::PathType::Link) {
    // A link to a folder is removed as the link.
    platform::PathStatus target;
    std::error_code ec;
    return Stat(p, target) && target.type == platform::PathType::Folder && fs::remove(p, ec);
  }
  if (st.type != platform::PathType::Folder) return false;
  EmptyDirPath(p, true);
  std::error_code ec;
  return fs::remove(p, ec);
}

void EmptyDir(std::string_view name, bool recursive) {
  if (name.empty()) return;
  EmptyDirPath(HostPath(name), recursive);
}

void EmptyDir(std::string_view name) {
  if (name.empty()) return;
  EmptyDirPath(LocalPath(name), true);
}

std::string GetFileVersion(std::string_view name) {
  if (name.empty()) return {};
  const auto info = platform::ReadFileVersionInfo(HostPath(name));
  if (!info || info->tables.empty()) return {};
  return info->Value(info->tables.front().block, "FileVersion");
}

double GetFileLastModified(std::string_view name) {
  if (name.empty()) return 0;
  platform::PathStatus st;
  if (!Stat(HostPath(name), st)) return 0;
  const double seconds = static_cast<double>(st.mtime.seconds) + static_cast<double>(st.mtime.nanoseconds) / 1e9;
  return seconds / 86400.0 + platform::kUnixDateDelta;
}

std::u16string GetFilesOfDir(std::string_view name) {
  if (name.empty() || !DirExists(name)) return u"[]";
  const fs::path dir = LocalPath(name);
  vljson::IJsonArrayPtr list = vljson::NewJsonArray();
  for (const std::string& entry : Entries(dir)) {
    if (IsUnfinishedCopy(dir, entry)) continue;
    const fs::path p = dir / entry;
    platform::PathStatus lst;
    if (!LStat(p, lst)) continue;
    const bool link = lst.type == platform::PathType::Link;
    platform::PathStatus st = lst;
    if (link && !Stat(p, st)) st = lst;  // a dangling link lists as a file
    vljson::IJsonObjectPtr rec = vljson::NewJsonObject();
    rec->PutString(u"name", W(entry));
    if (st.type == platform::PathType::Folder) {
      rec->PutString(u"type", u"dir");
    } else {
      const int64_t size = st.type == platform::PathType::Regular ? static_cast<int64_t>(st.size) : 0;
      rec->PutBoolean(u"lib", LowerExtIsLib(entry));
      rec->PutString(u"type", u"file");
      rec->PutInteger(u"time", LocalStamp(st));
      rec->PutInteger(u"size", size);
      rec->PutString(u"sizeStr", W(SizeText(size)));
    }
    if (ReadOnly(st)) rec->PutBoolean(u"readonly", true);
    if (Hidden(entry)) rec->PutBoolean(u"hidden", true);
    if (link) rec->PutBoolean(u"link", true);
    list->AddObject(rec);
  }
  return list->ToStrictJson();
}

std::u16string GetDirInfos(std::string_view name) {
  if (name.empty()) return {};
  const fs::path dir = LocalPath(StripTrailingSeparators(name));
  platform::PathStatus st;
  if (!Stat(dir, st) || st.type != platform::PathType::Folder) return {};
  int64_t dirs = 0;
  const TDirSum sum = SumTree(dir, &dirs);
  std::string entryName = dir.filename().string();
  if (entryName.empty()) entryName = dir.parent_path().filename().string();
  vljson::IJsonObjectPtr rec = vljson::NewJsonObject();
  rec->PutString(u"name", W(entryName));
  rec->PutBoolean(u"readonly", ReadOnly(st));
  rec->PutBoolean(u"hidden", Hidden(entryName));
  rec->PutBoolean(u"sysfile", false);
  rec->PutInteger(u"time", LocalStamp(st));
  rec->PutInteger(u"filesCount", sum.files);
  rec->PutInteger(u"filesSize", sum.bytes);
  rec->PutString(u"filesSizeStr", W(SizeText(sum.bytes)));
  rec->PutInteger(u"dirsCount", dirs);
  return rec->ToStrictJson();
}

}  // namespace vlnative

#include "VLNative/local/NativeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeMethod.h"
#include "VLNative/json/GJsonIntf.h"
#include "platform/AtomicFile.h"
#include "platform/DateTime.h"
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
int64_t LocalStamp(const struct stat& st) {
  const auto tp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return platform::ToLocalUnixMilliseconds(platform::FromTimePoint(tp));
}

// Not writable by this user according to the permission bits (root's
// override does not count, as the read-only attribute would not).
bool ReadOnly(const struct stat& st) {
  if (st.st_uid == ::geteuid()) return (st.st_mode & S_IWUSR) == 0;
  if (st.st_gid == ::getegid()) return (st.st_mode & S_IWGRP) == 0;
  return (st.st_mode & S_IWOTH) == 0;
}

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

bool LStat(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }
bool Stat(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

// Whether the entry `name` of `dir` is the temporary of a copy still
// running or ended midway: no file of the folder yet.
bool IsUnfinishedCopy(const fs::path& dir, const std::string& name) {
  struct stat st {};
  return platform::fileop::IsCopyTemporary(dir / name) && LStat(dir / name, st) && S_ISREG(st.st_mode);
}

// The source file of a copy, open for reading; -1 when it is held against
// reading or is no regular file (a FIFO, a device, a folder).
int OpenSource(const fs::path& from, struct stat& st) {
  if ((platform::FileHeldDenials(from) & platform::kDenyRead) != 0) return -1;
  platform::UniqueFd in(OpenRegularFile(AT_FDCWD, from.c_str(), false, false));
  if (!in.ok() || ::fstat(in.get(), &st) != 0) return -1;
  return in.release();
}

// Whether the existing `name` of the open folder `toFolder` (whose path is
// `to`) refuses to be written, as the system's copy over it would find: a
// running program, a file held against writing or deleting, a read-only
// file, anything but a regular file or a link. The check opens it for
// writing without truncating it and writes nothing.
bool RefusesWriting(int toFolder, const std::string& name, const fs::path& to, const struct stat& dt) {
  if (S_ISLNK(dt.st_mode)) return false;  // replaced, never written through
  if (!S_ISREG(dt.st_mode)) return true;
  if ((platform::FileHeldDenials(to) & (platform::kDenyWrite | platform::kDenyDelete)) != 0) return true;
  const platform::UniqueFd probe(::openat(toFolder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A file under a lease answers EWOULDBLOCK: it is writable, its holder
  // only asked to hear of writers.
  return !probe.ok() && errno != EWOULDBLOCK;
}

// Copies the open source file `in` (of status `st`) to a temporary beside
// `name` of the open folder `toFolder`. It gets the permission bits of the
// regular file at the name (an updated program stays runnable), else the
// source's, whatever the umask. Committing it gives it the name: a file
// already there is never written into, so a program that has it mapped (a
// library it loaded) keeps running on its bytes. A copy that fails (the answer is not
// ok()) leaves no temporary and the old file whole.
platform::fileop::FileReplacement CopyToTemporary(int in, const struct stat& st, int toFolder,
                                                  const std::string& name) {
  uint32_t error = 0;
  platform::fileop::FileReplacement out =
      platform::fileop::FileReplacement::Begin(toFolder, name, st.st_mode & 07777, error);
  if (!out.ok()) return out;
  bool copied = false;
  // The kernel copies (and shares extents where the file system can).
  while (true) {
    const ssize_t n = ::copy_file_range(in, nullptr, out.fd(), nullptr, 1 << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) copied = true;
    if (n <= 0) break;  // not offered here: copied by hand below
  }
  if (!copied) {
    if (::lseek(in, 0, SEEK_SET) != 0 || ::ftruncate(out.fd(), 0) != 0 || ::lseek(out.fd(), 0, SEEK_SET) != 0) {
      return {};
    }
    // A buffer of this call: the plug-in can be unloaded, so no thread-local
    // object with a destructor outlives its code.
    std::vector<char> buf(1 << 16);
    while (true) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {};
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd(), buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return {};
        done += w;
      }
    }
  }
  if (::fchmod(out.fd(), st.st_mode & 07777) != 0 || out.TakeModeOfReplacedFile() != 0) return {};
  return out;
}

// A link like `from` at `name` of the open folder `toFolder`, replacing a
// file or link there (never a folder).
bool CopyLink(const fs::path& from, int toFolder, const std::string& name) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(from, ec);
  if (ec) return false;
  struct stat st {};
  if (::fstatat(toFolder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    if (::unlinkat(toFolder, name.c_str(), 0) != 0) return false;
  }
  return ::symlinkat(target.c_str(), toFolder, name.c_str()) == 0;
}

std::string TrashSuffix() {
  return platform::FormatDateTime(".hhnnsszzz", platform::Now());
}

// The sub-folder `name` of the open folder `folder`, made when missing and
// opened without following a link: whatever replaces it by a link later,
// the copy goes on in the folder it opened, never out of the target.
platform::UniqueFd OpenSubFolder(int folder, const std::string& name) {
  if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) return {};
  return platform::UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Copies the folder `from` into the open folder `toFolder` (whose path is
// `to`, for messages and the held-file check only): the target is walked by
// descriptors, so a sub-folder swapped for a link while the copy runs is
// never followed.
bool CopyDirInto(const fs::path& from, int toFolder, const fs::path& to, bool ignoreIfExists) {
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
    struct stat st {};
    if (!LStat(src, st)) return false;
    struct stat dt {};
    const bool exists = ::fstatat(toFolder, name.c_str(), &dt, AT_SYMLINK_NOFOLLOW) == 0;
    if (S_ISLNK(st.st_mode)) {
      if (ignoreIfExists && exists) continue;
      if (!CopyLink(src, toFolder, name)) return false;
    } else if (S_ISDIR(st.st_mode)) {
      // A link in the target's place is not followed out of the target.
      const platform::UniqueFd sub = OpenSubFolder(toFolder, name);
      if (!sub.ok()) return false;
      if (!CopyDirInto(src, sub.get(), to / name, ignoreIfExists)) return false;
    } else {
      if (ignoreIfExists && exists) continue;
      struct stat in_st {};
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
        if (::renameat(toFolder, name.c_str(), trash.get(), trashed.c_str()) != 0) return false;
      }
      if (copy.Commit() != 0) {
        if (!trashed.empty()) {
          ::renameat2(trash.get(), trashed.c_str(), toFolder, name.c_str(), RENAME_NOREPLACE);
        }
        return false;
      }
    }
  }
  return true;
}

bool CopyDirPaths(const fs::path& from, const fs::path& to, bool ignoreIfExists) {
  std::error_code ec;
  fs::create_directories(to, ec);
  // The target folder itself is the caller's choice (it may be a link);
  // below it no link is followed.
  const platform::UniqueFd root(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return false;
  return CopyDirInto(from, root.get(), to, ignoreIfExists);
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
    struct stat st {};
    if (!LStat(dir / name, st)) continue;
    if (S_ISDIR(st.st_mode)) {
      const TDirSum inner = SumTree(dir / name, nullptr);
      sum.files += inner.files;
      sum.bytes += inner.bytes;
      if (dirs != nullptr) ++*dirs;
    } else {
      // A link counts as one file of no size.
      sum.files += 1;
      if (S_ISREG(st.st_mode)) sum.bytes += st.st_size;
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
  struct stat st {};
  return LStat(HostPath(name), st);
}

bool DirExists(std::string_view name) {
  if (name.empty()) return false;
  struct stat st {};
  return Stat(HostPath(name), st) && S_ISDIR(st.st_mode);
}

int64_t GetFileSize(std::string_view name) {
  if (name.empty()) return -1;
  struct stat st {};
  if (!Stat(HostPath(name), st)) return -1;
  return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

std::u16string GetFileStr(std::string_view name, bool /*utf8*/) {
  if (name.empty()) return {};
  const fs::path p = HostPath(name);
  std::string bytes;
  bool exists = false;
  struct stat st {};
  // Only a regular file is read: a FIFO or a device (which may never end)
  // is refused at once, as a folder is, with the error opening it gives.
  int error = 0;
  if (!Stat(p, st)) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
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
      const platform::UniqueFd probe(OpenRegularFile(AT_FDCWD, file.c_str(), true, false));
      if (!probe.ok() && errno != ENOENT) return false;
    }
    // The text goes to a temporary beside the file, which then takes its
    // name (and its mode): a save that fails midway (a full disk) leaves the
    // old text whole.
    return platform::fileop::ReplaceFileBytes(file, bytes, 0666) == 0;
  } catch (const std::invalid_argument&) {
    return false;  // a charset iconv does not know
  } catch (const std::exception& e) {
    NativeMethods().Log(u"[TNativeMethod.SaveStrToFile]" + W(e.what()));
    return false;
  }
}

int OpenRegularFile(int folder, const char* name, bool write, bool noFollow) {
  int flags = (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
  if (noFollow) flags |= O_NOFOLLOW;
  platform::UniqueFd fd(::openat(folder, name, flags | O_NONBLOCK));
  // A file under a lease refuses a non-blocking open: it is a regular file
  // whose holder is asked to let go, waited for as any open waits.
  if (!fd.ok() && errno == EWOULDBLOCK) fd.reset(::openat(folder, name, flags));
  if (!fd.ok()) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

bool CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
  if (from.empty() || to.empty()) return false;
  return platform::fileop::CopyFile(LocalPath(from), LocalPath(to), failIfExists) == 0;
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
  return platform::fileop::MoveFile(LocalPath(from), LocalPath(to), false) == 0;
}

void EmptyDirPath(const fs::path& dir, bool recursive) {
  for (const std::string& name : Entries(dir)) {
    const fs::path p = dir / name;
    struct stat st {};
    if (!LStat(p, st)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (recursive) {
        EmptyDirPath(p, true);
        ::rmdir(p.c_str());
      }
    } else {
      platform::fileop::DeleteFile(p);  // a link goes, never its target
    }
  }
}

bool RemoveDir(std::string_view name) {
  if (name.empty()) return false;
  const fs::path p = HostPath(name);
  struct stat st {};
  if (!LStat(p, st)) return false;
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder is removed as the link.
    struct stat target {};
    return Stat(p, target) && S_ISDIR(target.st_mode) && ::unlink(p.c_str()) == 0;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  EmptyDirPath(p, true);
  return ::rmdir(p.c_str()) == 0;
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
  struct stat st {};
  if (!Stat(HostPath(name), st)) return 0;
  const double seconds = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return seconds / 86400.0 + platform::kUnixDateDelta;
}

std::u16string GetFilesOfDir(std::string_view name) {
  if (name.empty() || !DirExists(name)) return u"[]";
  const fs::path dir = LocalPath(name);
  vljson::IJsonArrayPtr list = vljson::NewJsonArray();
  for (const std::string& entry : Entries(dir)) {
    if (IsUnfinishedCopy(dir, entry)) continue;
    const fs::path p = dir / entry;
    struct stat lst {};
    if (!LStat(p, lst)) continue;
    const bool link = S_ISLNK(lst.st_mode);
    struct stat st = lst;
    if (link && !Stat(p, st)) st = lst;  // a dangling link lists as a file
    vljson::IJsonObjectPtr rec = vljson::NewJsonObject();
    rec->PutString(u"name", W(entry));
    if (S_ISDIR(st.st_mode)) {
      rec->PutString(u"type", u"dir");
    } else {
      const int64_t size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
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
  struct stat st {};
  if (!Stat(dir, st) || !S_ISDIR(st.st_mode)) return {};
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

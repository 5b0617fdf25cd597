#include "VLNative/local/NativeArchives.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>

#include "VLNative/core/NativeHost.h"
#include "VLNative/local/NativeFiles.h"
#include "VLNative/local/NativeModules.h"
#include "platform/AtomicFile.h"
#include "platform/Descriptor.h"
#include "platform/File.h"
#include "platform/FileOps.h"
#include "platform/ModuleResource.h"
#include "platform/UniqueFd.h"

namespace fs = std::filesystem;

namespace vlnative {
namespace {

using TArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// The entry's path below the target folder; nothing for a name that is
// absolute, carries a drive letter or climbs out with "..".
std::optional<fs::path> SafeEntryPath(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.empty() || name[0] == '/') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  fs::path rel;
  size_t start = 0;
  while (start <= name.size()) {
    size_t stop = name.find('/', start);
    if (stop == std::string::npos) stop = name.size();
    const std::string part = name.substr(start, stop - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") rel /= part;
    start = stop + 1;
  }
  if (rel.empty()) return std::nullopt;
  return rel;
}

// The entry's name in UTF-8 (the reader runs under a UTF-8 thread locale).
std::string EntryName(struct archive_entry* entry) {
  if (const char* u = archive_entry_pathname_utf8(entry)) return u;
  if (const char* n = archive_entry_pathname(entry)) return n;
  return {};
}

// A UTF-8 character type for this thread while an archive is read, so that
// names stored as Unicode convert whatever the process's locale is; the
// process's locale itself never changes.
class TUtf8ThreadLocale {
 public:
  TUtf8ThreadLocale() {
    loc_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (loc_ != static_cast<locale_t>(nullptr)) old_ = ::uselocale(loc_);
  }
  ~TUtf8ThreadLocale() {
    if (loc_ == static_cast<locale_t>(nullptr)) return;
    ::uselocale(old_);
    ::freelocale(loc_);
  }
  TUtf8ThreadLocale(const TUtf8ThreadLocale&) = delete;
  TUtf8ThreadLocale& operator=(const TUtf8ThreadLocale&) = delete;

 private:
  locale_t loc_ = static_cast<locale_t>(nullptr);
  locale_t old_ = static_cast<locale_t>(nullptr);
};

// The folder `rel` below the open folder `root`, made where missing and
// opened one component at a time without following a link: a component that
// is a link (or no folder) gives an invalid descriptor, so nothing is ever
// written outside `root` through a link already inside it.
platform::UniqueFd OpenFolderBeneath(int root, const fs::path& rel) {
  platform::UniqueFd fd = platform::DuplicateDescriptor(root);
  for (const fs::path& part : rel) {
    if (!fd.ok()) break;
    fd = platform::OpenSubFolder(fd.get(), part.string());
  }
  return fd;
}

// Writes the entry's data as `name` of the open folder `folder`. The bytes
// go to a temporary beside the name, which then takes the name: a file
// already there is never written into, so a program that has it mapped (a
// library it loaded, the host's own plug-in) keeps running on its bytes. An
// entry that fails leaves no temporary and the old file whole. A new file
// gets `mode`; a file replaced hands its own mode on (an archive made
// elsewhere often stores no mode, or that of another system, and a program
// updated from it must still start).
bool WriteEntryData(struct archive* a, int folder, const fs::path& name, unsigned mode) {
  // Only over a regular file: a link, a FIFO, a device or a folder at the
  // entry's name is refused.
  if (const auto st = platform::StatPathAt(folder, name.string()); st && st->type != platform::PathType::Regular) {
    return false;
  }
  uint32_t error = 0;
  platform::fileop::FileReplacement out = platform::fileop::FileReplacement::Begin(folder, name.string(), mode, error);
  if (!out.ok() || out.TakeModeOfReplacedFile() != 0) return false;
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  while (true) {
    const int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return false;
    if (offset != written && !platform::SeekTo(out.fd(), offset)) return false;
    if (!platform::WriteAll(out.fd(), buf, size)) return false;
    written = offset + static_cast<la_int64_t>(size);
  }
  if (!platform::SetFileSize(out.fd(), written)) return false;
  return out.Commit() == 0;
}

bool Extract(TArchivePtr& a, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (!fs::is_directory(target, ec)) return false;
  // The target folder itself is the caller's choice (it may be a link);
  // below it no link is followed.
  const platform::UniqueFd root = platform::OpenFolder(target);
  if (!root.ok()) return false;
  bool all = true;
  bool first = true;
  // The folders whose leftovers of earlier copies are gone.
  std::set<fs::path> cleaned;
  while (true) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc == ARCHIVE_FATAL || rc == ARCHIVE_RETRY) {
      if (first) throw std::runtime_error(std::string("Not a valid ZIP file: ") + archive_error_string(a.get()));
      return false;
    }
    first = false;
    const auto rel = SafeEntryPath(EntryName(entry));
    const mode_t type = archive_entry_filetype(entry);
    if (!rel || archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
      // Refused: nothing of it is written.
      all = false;
      archive_read_data_skip(a.get());
      continue;
    }
    if (type == AE_IFDIR) {
      if (!OpenFolderBeneath(root.get(), *rel).ok()) all = false;
      continue;
    }
    const platform::UniqueFd folder = OpenFolderBeneath(root.get(), rel->parent_path());
    if (folder.ok() && cleaned.insert(rel->parent_path()).second) platform::fileop::RemoveCopyLeftovers(folder.get());
    mode_t mode = archive_entry_perm(entry) & 0777;
    if (mode == 0) mode = 0644;
    if (!folder.ok() || !WriteEntryData(a.get(), folder.get(), rel->filename(), mode | 0600)) {
      all = false;
      archive_read_data_skip(a.get());
      continue;
    }
    KeepHostProgramRunnable(target / *rel);
  }
  return all;
}

TArchivePtr NewReader() {
  TArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  archive_read_support_format_7zip(a.get());
  archive_read_support_filter_all(a.get());
  return a;
}

}  // namespace

bool ExtractZipFile(std::string_view zipFile, std::string_view targetDir) {
  if (zipFile.empty() || targetDir.empty()) return false;
  const TUtf8ThreadLocale utf8;
  const fs::path zip = LocalPath(zipFile);
  // Only a regular file is read: a FIFO or a device (which may never end)
  // is refused at once with the error opening it gives.
  const platform::UniqueFd fd(OpenRegularFile(platform::kWorkingFolder, zip.c_str(), false, false));
  if (!fd.ok()) throw std::runtime_error("Cannot open file \"" + zip.string() + "\". " + std::strerror(errno));
  TArchivePtr a = NewReader();
  if (archive_read_open_fd(a.get(), fd.get(), 1 << 16) != ARCHIVE_OK) {
    throw std::runtime_error("Cannot open file \"" + zip.string() + "\". " + archive_error_string(a.get()));
  }
  return Extract(a, LocalPath(targetDir));
}

bool ExtractZipBytes(const std::string& bytes, std::string_view targetDir) {
  if (targetDir.empty()) return false;
  const TUtf8ThreadLocale utf8;
  TArchivePtr a = NewReader();
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    throw std::runtime_error(std::string("Not a valid ZIP file: ") + archive_error_string(a.get()));
  }
  return Extract(a, LocalPath(targetDir));
}

bool DecompressGZip(std::string_view source, std::string_view target) {
  if (source.empty() || target.empty()) return false;
  std::string data;
  bool exists = false;
  if (!platform::ReadWholeFile(LocalPath(source), data, exists) || !exists) return false;
  std::string plain;
  switch (GunzipChecked(data, plain)) {
    case TGunzipResult::BadHeader:
      throw std::runtime_error("Error in gzip header!");
    case TGunzipResult::BadData:
      return false;
    case TGunzipResult::Ok:
      break;
  }
  std::string error;
  const fs::path file = LocalPath(target);
  if (!platform::ReplaceFileAtomically(file, plain, error)) return false;
  KeepHostProgramRunnable(file);
  return true;
}

bool ExtractZipRes(int64_t module, std::string_view name, std::string_view type, std::string_view targetDir) {
  const auto file = ModuleFileOf(module);
  if (!file) return false;
  const auto bytes = platform::ReadModuleResource(*file, type, name);
  if (!bytes) return false;
  return ExtractZipBytes(*bytes, targetDir);
}

}  // namespace vlnative

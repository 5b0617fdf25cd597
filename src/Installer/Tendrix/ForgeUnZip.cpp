/*
 * Unpacks a ZIP archive into a folder in one forward pass, with libarchive reading and a plain
 * output stream writing. Each entry's name is decoded, normalised and checked before the mask is
 * looked at, so one refused entry fails the unpack even when the mask would have skipped it. A
 * failure inside the pass is thrown and turned into the result's error text; files written before
 * it stay in the destination.
 */
#include "Installer/Tendrix/ForgeUnZip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fnmatch.h>
#include <locale.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Installer/common/InstallerUtils.h"
#include "platform/Paths.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

// Entry names reach us through the C library's character set: the thread
// reads them as UTF-8 while it unpacks, whatever the process locale.
class Utf8ThreadLocale {
 public:
  // When the locale cannot be made, the thread keeps the one it had and the destructor does
  // nothing.
  Utf8ThreadLocale() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (locale_ != static_cast<locale_t>(0)) previous_ = ::uselocale(locale_);
  }
  // The previous locale goes back first: freeing a locale that a thread still uses is undefined.
  ~Utf8ThreadLocale() {
    if (locale_ == static_cast<locale_t>(0)) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

bool MaskMatches(std::string_view mask, const std::string& name) {
  // The masks for everything are tested apart because fnmatch wants a literal dot for "*.*", which
  // would leave out a name such as "README".
  if (mask.empty() || mask == "*.*" || mask == "*") return true;
  return ::fnmatch(std::string(mask).c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

// The entry's relative path, or "" when it would leave the destination.
std::string SafeEntryName(std::string name) {
  // Slashes are unified first so that "..\x" is caught like "../x".
  name = platform::ToSlashes(name);
  if (name.empty() || name.front() == '/') return {};
  if (name.size() >= 2 && name[1] == ':') return {};
  // Only a whole component counts: "a/../b" is refused, "a..b/c" passes, and a trailing slash
  // leaves an empty last component that passes too.
  size_t start = 0;
  while (start <= name.size()) {
    size_t stop = name.find('/', start);
    if (stop == std::string::npos) stop = name.size();
    if (name.compare(start, stop - start, "..") == 0 && stop - start == 2) return {};
    start = stop + 1;
  }
  return name;
}

}  // namespace

UnZipResult ForgeUnZipFile(const fs::path& archivePath, const fs::path& destination, std::string_view mask) {
  UnZipResult result;
  std::error_code ec;
  if (!fs::is_regular_file(archivePath, ec)) {
    result.error = "压缩文件[" + archivePath.string() + "不存在。";
    return result;
  }
  try {
    Utf8ThreadLocale threadLocale;
    // Declared after the locale, so the archive is freed while the UTF-8 locale is still set.
    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    // Packages are ZIP archives: their entries carry their own compression.
    archive_read_support_format_zip(reader.get());
    // Names without the UTF-8 flag were written in the Chinese ANSI code page.
    archive_read_set_options(reader.get(), "zip:hdrcharset=CP936");
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 65536) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "open failed");
    }
    ForceFolder(destination);
    archive_entry* entry = nullptr;
    std::vector<char> buffer(1 << 16);
    fs::path made;  // the folder of the last file written
    while (true) {
      const int status = archive_read_next_header(reader.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      // ARCHIVE_WARN itself is let through, as the entry is still usable; only the codes below it,
      // ARCHIVE_FAILED and ARCHIVE_FATAL, end the unpack.
      if (status < ARCHIVE_WARN) {
        throw std::runtime_error(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "read failed");
      }
      const char* utf8 = archive_entry_pathname_utf8(entry);
      const char* raw = archive_entry_pathname(entry);
      const std::string name = platform::ToSlashes(utf8 ? utf8 : (raw ? raw : ""));
      const std::string relative = SafeEntryName(name);
      const auto type = archive_entry_filetype(entry);
      // A hard link may carry the regular file type, so its link name is tested as well.
      if (relative.empty() || type == AE_IFLNK || archive_entry_hardlink(entry) != nullptr ||
          (type != AE_IFREG && type != AE_IFDIR)) {
        throw std::runtime_error("refused entry [" + name + "]");
      }
      const fs::path target = destination / relative;
      if (type == AE_IFDIR) {
        ForceFolder(target);
        continue;
      }
      // Only the last component meets the mask: "lib/a.so" matches "*.so". Folder entries are made
      // whatever the mask.
      if (!MaskMatches(mask, fs::path(relative).filename().string())) continue;
      // Entries come folder by folder: a folder is made once.
      if (target.parent_path() != made) {
        ForceFolder(target.parent_path());
        made = target.parent_path();
      }
      // A link planted earlier in the destination is never written through.
      if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target, ec);
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot write [" + target.string() + "]");
      while (true) {
        const la_ssize_t read = archive_read_data(reader.get(), buffer.data(), buffer.size());
        if (read < 0) {
          throw std::runtime_error(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "read failed");
        }
        if (read == 0) break;
        out.write(buffer.data(), read);
      }
      out.close();
      // Closing flushes the last buffered bytes, so a full disk may show only here.
      if (!out) throw std::runtime_error("cannot write [" + target.string() + "]");
      // Any execute bit selects 0755: 0744 and 04755 both become 0755, while 0640 becomes 0644.
      const mode_t mode = archive_entry_perm(entry);
      fs::permissions(target, (mode & 0111) ? fs::perms(0755) : fs::perms(0644), ec);
    }
    result.ok = true;
  } catch (const std::exception& e) {
    result.error = std::string("解压文件出现异常: ") + e.what();
  }
  return result;
}

}  // namespace installer

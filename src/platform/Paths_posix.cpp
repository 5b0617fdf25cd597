#include "platform/Paths.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/TextConv.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

fs::path ReadLink(const char* link) {
  std::error_code ec;
  fs::path p = fs::read_symlink(link, ec);
  return ec ? fs::path() : p;
}

}  // namespace

fs::path DriveRoot() {
  const char* drive = std::getenv("VORELTA_DRIVE");
  if (drive != nullptr && *drive != '\0') return fs::path(drive);
  return fs::path("/var/lib/vorelta");
}

fs::path RuntimeDir() {
  fs::path dir;
  if (const char* d = std::getenv("VORELTA_RUNTIME_DIR"); d != nullptr && *d != '\0') {
    dir = d;
  } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0') {
    dir = fs::path(x) / "vorelta";
  } else {
    dir = fs::path("/tmp") / ("vorelta-" + std::to_string(::getuid()));
  }
  // An existing folder owned by someone else is not used: another user could
  // otherwise pre-create our kernel objects.
  MakePrivateFolder(dir);
  return dir;
}

namespace {

[[noreturn]] void Refuse(const fs::path& folder, const char* what) {
  throw std::system_error(EPERM, std::generic_category(), std::string(what) + folder.string());
}

// Makes `folder` (0700) and, first, its missing parents; those made are
// appended to `made`, outermost first.
void MakeFolders(const fs::path& folder, std::vector<fs::path>& made) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    made.push_back(folder);
    return;
  }
  if (errno == EEXIST) return;
  const fs::path parent = folder.parent_path();
  if (errno == ENOENT && !parent.empty() && parent != folder) {
    MakeFolders(parent, made);
    if (::mkdir(folder.c_str(), 0700) == 0) {
      made.push_back(folder);
      return;
    }
    if (errno == EEXIST) return;
  }
  throw std::system_error(errno, std::generic_category(), "cannot create folder " + folder.string());
}

// Refuses `folder` unless it is a folder of this user's (a link of the
// user's own is followed to one), and sets it to 0700. The mode is set on
// the folder that was opened and compared with what was checked, never by
// its name: another user who can write the parent could swap a link in at
// the name between the check and the change. The folder is opened as a path
// only (O_PATH), which needs no right on the folder itself (one of mode
// 0300 opens too), and changed through its descriptor's entry in /proc.
void CheckPrivateFolder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read folder " + folder.string());
  const bool link = S_ISLNK(st.st_mode);
  if (link) {
    if (st.st_uid != ::geteuid()) Refuse(folder, "a link of another user: ");
    if (::stat(folder.c_str(), &st) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot read folder " + folder.string());
  }
  if (!S_ISDIR(st.st_mode)) Refuse(folder, "not a folder: ");
  if (st.st_uid != ::geteuid()) Refuse(folder, "a folder of another user: ");
  if ((st.st_mode & 07777) == 0700) return;
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
  if (!fd) {
    // A link, a file or nothing at the name: changed since the check.
    // Otherwise (no descriptor left, say) nothing is changed either.
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) Refuse(folder, "replaced while checked: ");
    throw std::system_error(errno, std::generic_category(), "cannot make folder private " + folder.string());
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    Refuse(folder, "replaced while checked: ");
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(byDescriptor.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot make folder private " + folder.string());
}

}  // namespace

void MakePrivateFolder(const fs::path& folder) {
  std::vector<fs::path> made;
  MakeFolders(folder, made);
  for (const fs::path& each : made) CheckPrivateFolder(each);
  if (made.empty() || made.back() != folder) CheckPrivateFolder(folder);
}

std::string ToSlashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

fs::path FromWindowsPath(std::string_view path) {
  std::string p = ToSlashes(path);
  // "C:" or "c:/..." -> drive root.
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    p.erase(0, 2);
    if (p.empty()) return DriveRoot();
  } else if (p.rfind("//", 0) == 0) {
    return fs::path(p);  // UNC-like; left alone
  } else if (p.empty() || p[0] != '/') {
    return fs::path(p);  // relative
  }
  while (!p.empty() && p[0] == '/') p.erase(0, 1);
  return p.empty() ? DriveRoot() : DriveRoot() / p;
}

fs::path ResolveCaseInsensitive(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return path;

  fs::path current = path.is_absolute() ? path.root_path() : fs::path(".");
  fs::path built = path.is_absolute() ? path.root_path() : fs::path();
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    fs::path exact = current / part;
    if (fs::exists(exact, ec)) {
      current = exact;
      built /= part;
      continue;
    }
    bool found = false;
    for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string candidate = it->path().filename().string();
      if (SameText(candidate, name)) {
        current = it->path();
        built /= candidate;
        found = true;
        break;
      }
    }
    if (!found) return path;
  }
  return built;
}

fs::path ProgramPath() {
  const fs::path path = ReadLink("/proc/self/exe");
  // The kernel names a file that lost its name "<name> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string& text = path.native();
  struct stat st {};
  if (text.ends_with(kDeleted) && ::lstat(path.c_str(), &st) != 0) {
    return fs::path(text.substr(0, text.size() - kDeleted.size()));
  }
  return path;
}

fs::path ProgramDir() { return ProgramPath().parent_path(); }

fs::path ModulePath(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return ProgramPath();
  fs::path p(info.dli_fname);
  // The main program reports its name as given on the command line.
  if (!p.is_absolute() || p == ProgramPath()) {
    std::error_code ec;
    fs::path canonical = fs::canonical(p, ec);
    if (ec) return ProgramPath();
    return canonical;
  }
  return p;
}

fs::path ModuleDir(const void* address) { return ModulePath(address).parent_path(); }

std::string PlatformModuleName(std::string_view windowsName) {
  std::string name = ToSlashes(windowsName);
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  auto ends_with_nocase = [&](std::string_view ext) {
    return file.size() > ext.size() && SameText(std::string_view(file).substr(file.size() - ext.size()), ext);
  };
  if (ends_with_nocase(".dll")) {
    file = "lib" + file.substr(0, file.size() - 4) + ".so";
  } else if (ends_with_nocase(".exe")) {
    file = file.substr(0, file.size() - 4);
  }
  return folder + file;
}

}  // namespace platform

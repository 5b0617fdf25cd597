/*
 * Builds the table of drive letters and answers questions about single drives from it. ListDrives
 * takes its entries either from the drives file or from the system's mounts, adds a default C: and
 * leaves one entry per letter in order. The queries by root go through DriveOf, which takes the
 * letter and searches a fresh list. Nothing is cached, so a disk mounted between two calls is
 * seen, at the cost of reading the file or mount table each time.
 */
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/Drives.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::optional<char> LetterOf(std::string_view root) {
  // Only the first two characters count, so a whole path such as e:\x serves as a root as well.
  if (root.size() < 2 || root[1] != ':') return std::nullopt;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  if (c < 'A' || c > 'Z') return std::nullopt;
  return c;
}

std::optional<DriveType> TypeNamed(std::string_view name) {
  if (SameText(name, "fixed")) return DriveType::Fixed;
  if (SameText(name, "removable")) return DriveType::Removable;
  if (SameText(name, "cdrom")) return DriveType::CdRom;
  if (SameText(name, "remote")) return DriveType::Remote;
  if (SameText(name, "ramdisk")) return DriveType::RamDisk;
  return std::nullopt;
}

std::vector<DriveInfo> FromFile(const fs::path& file) {
  std::vector<DriveInfo> drives;
  IniFile ini(file);
  for (const std::string& section : ini.ReadSections()) {
    const auto letter = LetterOf(section);
    const std::string folder = ini.ReadString(section, "Path", "");
    const auto type = TypeNamed(ini.ReadString(section, "Type", "fixed"));
    if (!letter || folder.empty() || !type || section.size() > 3) continue;
    drives.push_back({*letter, folder, *type});
  }
  return drives;
}

// "\040" in mountinfo fields stands for a blank, and so on.
std::string Unoctal(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        // With the loop's own step this passes all four characters of the escape. A backslash
        // without three octal digits after it is kept as it stands.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool ReadFlag(const fs::path& file) {
  std::ifstream in(file);
  int value = 0;
  // A missing or unreadable file fails the extraction and counts as not set.
  return (in >> value) && value == 1;
}

DriveType KindOf(const std::string& device, const std::string& fsType) {
  const std::string name = fs::path(device).filename().string();
  if (fsType == "iso9660" || fsType == "udf" || name.rfind("sr", 0) == 0) return DriveType::CdRom;
  // A partition's own folder has no "removable"; its disk's has.
  const fs::path block = fs::path("/sys/class/block") / name;
  std::error_code ec;
  // The entry in /sys/class/block is a link; only its resolved path has the disk's folder as the
  // parent of a partition such as sdb1. When it cannot be resolved, the drive counts as fixed.
  const fs::path real = fs::canonical(block, ec);
  if (!ec && (ReadFlag(real / "removable") || ReadFlag(real.parent_path() / "removable"))) return DriveType::Removable;
  return DriveType::Fixed;
}

}  // namespace

std::vector<DriveInfo> DrivesFromMountInfo(std::string_view mountinfo) {
  std::vector<DriveInfo> drives;
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  char next = 'D';
  while (std::getline(in, line) && next <= 'Z') {
    // id parent major:minor root mountpoint options ... - fstype source superoptions
    std::istringstream fields(line);
    std::string id, parent, numbers, root, mountPoint;
    fields >> id >> parent >> numbers >> root >> mountPoint;
    // The number of optional fields before the dash varies, so the file system type and source are
    // found by the separator, not by position.
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fsType, source;
    tail >> fsType >> source;
    mountPoint = Unoctal(mountPoint);
    const bool underMediaFolder = mountPoint.rfind("/media/", 0) == 0 || mountPoint.rfind("/run/media/", 0) == 0 ||
                                  mountPoint.rfind("/mnt/", 0) == 0;
    if (!underMediaFolder || source.rfind("/dev/", 0) != 0) continue;
    // A letter is used up only by a mount that is listed; skipped lines leave no gap. The loop
    // stops after Z.
    drives.push_back({next++, mountPoint, KindOf(source, fsType)});
  }
  return drives;
}

namespace {

std::vector<DriveInfo> FromMounts() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return DrivesFromMountInfo(text.str());
}

}  // namespace

fs::path DrivesFilePath() { return DriveRoot() / ".drives.ini"; }

std::vector<DriveInfo> ListDrives() {
  std::error_code ec;
  const fs::path file = DrivesFilePath();
  // An existing file replaces the mounts altogether, even when it yields no drive.
  std::vector<DriveInfo> drives = fs::exists(file, ec) ? FromFile(file) : FromMounts();
  if (std::none_of(drives.begin(), drives.end(), [](const DriveInfo& d) { return d.letter == 'C'; })) {
    drives.push_back({'C', DriveRoot(), DriveType::Fixed});
  }
  // std::unique drops only neighbouring duplicates, so sorting must come first, and it must be
  // stable for the earlier entry of a letter to stay in front.
  std::stable_sort(drives.begin(), drives.end(), [](const DriveInfo& a, const DriveInfo& b) { return a.letter < b.letter; });
  // A letter listed twice keeps its first entry.
  drives.erase(std::unique(drives.begin(), drives.end(), [](const DriveInfo& a, const DriveInfo& b) { return a.letter == b.letter; }),
               drives.end());
  return drives;
}

std::vector<std::string> GetLogicalDriveStrings() {
  std::vector<std::string> roots;
  for (const DriveInfo& d : ListDrives()) roots.push_back(d.root());
  return roots;
}

namespace {
std::optional<DriveInfo> DriveOf(std::string_view root) {
  const auto letter = LetterOf(root);
  if (!letter) return std::nullopt;
  for (DriveInfo& d : ListDrives())
    if (d.letter == *letter) return std::move(d);
  return std::nullopt;
}
}  // namespace

DriveType GetDriveType(std::string_view root) {
  const auto drive = DriveOf(root);
  return drive ? drive->type : DriveType::NoRootDir;
}

bool IsDriveReady(std::string_view root) {
  const auto drive = DriveOf(root);
  std::error_code ec;
  // Listing a folder needs read permission and reaching what is in it needs execute permission, so
  // both are asked for.
  return drive && fs::is_directory(drive->folder, ec) && ::access(drive->folder.c_str(), R_OK | X_OK) == 0;
}

std::optional<fs::path> DrivePath(std::string_view windowsPath) {
  const auto drive = DriveOf(windowsPath);
  if (!drive) return std::nullopt;
  // DriveOf has succeeded, so at least two characters are there. The leading slashes must go,
  // because joining an absolute path with / would discard the drive's folder.
  std::string rest = ToSlashes(windowsPath.substr(2));
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  if (rest.empty()) return drive->folder;
  return ResolveCaseInsensitive(drive->folder / rest);
}

}  // namespace platform

// Drive letters, standing in for GetLogicalDriveStrings / GetDriveType and
// the volume check of the portable-disk code.
//
// The table maps letters to folders with a kind. `C:` is always the drive
// folder (Paths.h DriveRoot). The other letters come
//   - from the file <drive>/.drives.ini when it exists (for tests and for
//     machines whose mounts say too little): one section per letter,
//         [E:]
//         Path=/media/user/USBDISK
//         Type=removable        ; fixed | removable | cdrom | remote | ramdisk
//     a section without an existing-or-not Path is skipped; a section [C:]
//     replaces the default `C:`;
//   - otherwise from the system's mounts: block devices mounted under /media,
//     /run/media or /mnt get the letters from D: on, in mount order; the kind
//     is CD-ROM for sr devices and iso9660/udf file systems, removable when
//     the device (or its disk) is marked removable, fixed otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The numbers are those of GetDriveType.
enum class DriveType : uint32_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};

struct DriveInfo {
  char letter = 'C';  // upper case
  std::filesystem::path folder;
  DriveType type = DriveType::Fixed;
  // "E:\" as GetLogicalDriveStrings lists it.
  std::string root() const { return std::string{letter, ':', '\\'}; }
};

std::filesystem::path DrivesFilePath();

// The drives from D: on that the mount table `mountinfo` (the format of
// /proc/self/mountinfo) gives, as described above.
std::vector<DriveInfo> DrivesFromMountInfo(std::string_view mountinfo);

// The drives in letter order.
std::vector<DriveInfo> ListDrives();
// "C:\", "E:\", ... in letter order.
std::vector<std::string> GetLogicalDriveStrings();
// The kind of the drive of `root` ("E:\", "E:", "e:\x" all name E:);
// NoRootDir when no such drive exists.
DriveType GetDriveType(std::string_view root);
// Whether the drive's folder exists and can be read (a drive whose medium is
// missing is not ready).
bool IsDriveReady(std::string_view root);
// A path on a lettered drive mapped to this machine ("E:\Oxbrindle\x.cfg" ->
// <E: folder>/Oxbrindle/x.cfg, each component found without regard to
// case); nothing when the path names no existing drive.
std::optional<std::filesystem::path> DrivePath(std::string_view windowsPath);

}  // namespace platform

// Unpacking a package archive (a ZIP archive) into a folder.
//
// Entry names without the UTF-8 flag are GBK. No entry may leave the
// destination: an absolute name, a drive letter, a ".." component, a
// symbolic or hard link fails the whole unpack with the refused name in the
// error text. Files are written with plain permissions (no owner, no set-id
// bits).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace installer {

struct UnZipResult {
  bool ok = false;
  std::string error;
};

// Extracts every file whose name matches `mask` ("*.*": all) into `destination`.
UnZipResult ForgeUnZipFile(const std::filesystem::path& archive, const std::filesystem::path& destination,
                           std::string_view mask);

}  // namespace installer

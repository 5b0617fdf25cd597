// The version resource of a module file, and the one reader of file
// versions that every part of the system uses.
//
// Every program and shared library of the build carries the resource
// VERSION / 1 (cmake/Vorelta.cmake writes it from the project version; a
// test peer can be given any version). Its bytes, all numbers little-endian:
//
//   offset  0  uint32  signature 0xFEEF04BD
//   offset  4  uint32  structure version 0x00010000
//   offset  8  uint32  file version, most significant word  (major << 16 | minor)
//   offset 12  uint32  file version, least significant word (build << 16 | revision)
//   offset 16  UTF-8 text, to the end: string tables, one per language block,
//              each a line "[<8 hex digits: language and code page>]"
//              followed by lines "<Name>=<Value>"; lines end with "\n".
//
// Programs written for Windows read values as "StringFileInfo\<block>\<Name>";
// the block they read is 080403A8 (Chinese PRC, code page 936), which is the
// block the build writes. Block and value names are compared without regard
// to ASCII case. A block that breaks any of these rules is refused whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

inline constexpr uint32_t kVersionSignature = 0xFEEF04BD;
inline constexpr uint32_t kVersionStructVersion = 0x00010000;
inline constexpr std::string_view kVersionResourceType = "VERSION";
inline constexpr std::string_view kVersionResourceName = "1";
// The language block the system's programs read and the build writes.
inline constexpr std::string_view kVersionLanguageBlock = "080403A8";

struct FileVersionInfo {
  struct StringTable {
    std::string block;  // "080403A8"
    std::vector<std::pair<std::string, std::string>> values;
  };

  uint32_t fileVersionMS = 0;
  uint32_t fileVersionLS = 0;
  std::vector<StringTable> tables;

  // "major.minor.build.revision" of the two version words.
  std::string FileVersionNumber() const;
  // Value `name` of language block `block`; empty when either is missing.
  std::string Value(std::string_view block, std::string_view name) const;
  // A Windows-style query "StringFileInfo\<block>\<name>" (also with "/");
  // empty when it names nothing.
  std::string QueryValue(std::string_view query) const;
};

// The resource's bytes as described above; nullopt for a block that is too
// short, carries another signature or structure version, or whose text is
// not string tables.
std::optional<FileVersionInfo> ParseVersionResource(std::string_view bytes);
// The bytes of a version resource; throws std::invalid_argument for a block
// that is not 8 hex digits or a name or value that holds a line break, a NUL,
// or (a name) "=".
std::string BuildVersionResource(const FileVersionInfo& info);

// The version of a module file, or of the loaded module holding
// `addressInModule`; nullopt when it has no valid version resource.
std::optional<FileVersionInfo> ReadFileVersionInfo(const std::filesystem::path& modulePath);
std::optional<FileVersionInfo> ReadFileVersionInfo(const void* addressInModule);

}  // namespace platform

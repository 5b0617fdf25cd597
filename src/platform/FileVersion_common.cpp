/*
 * Turns the bytes of a version resource into a FileVersionInfo and back, and answers lookups on
 * the result. A read goes from a module path, or from an address resolved to one, through
 * ReadModuleResource into ParseVersionResource, which checks the fixed words before it walks the
 * text line by line. Parser and builder share the block check and the size of the words, so a
 * change to the format has to be made in both. Failed reads give nullopt and failed lookups an
 * empty string; only building throws.
 */
#include "platform/FileVersion.h"

#include <stdexcept>

#include "platform/ModuleResource.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace platform {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

bool IsBlock(std::string_view block) {
  if (block.size() != 8) return false;
  for (char c : block)
    if (!IsHex(c)) return false;
  return true;
}

// The caller guarantees that at + 4 bytes exist. Going through unsigned char stops a byte such as
// 0xEF from being sign-extended over the higher bits: BD 04 EF FE gives 0xFEEF04BD.
uint32_t Word(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

void PutWord(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

constexpr size_t kFixedSize = 16;

}  // namespace

std::string FileVersionInfo::FileVersionNumber() const {
  return std::to_string(fileVersionMS >> 16) + "." + std::to_string(fileVersionMS & 0xFFFF) + "." +
         std::to_string(fileVersionLS >> 16) + "." + std::to_string(fileVersionLS & 0xFFFF);
}

std::string FileVersionInfo::Value(std::string_view block, std::string_view name) const {
  for (const StringTable& table : tables) {
    // A block may occur in several tables: when the first lacks the name, the search goes on in
    // the next, and the first match wins.
    if (!SameText(table.block, block)) continue;
    for (const auto& [key, value] : table.values)
      if (SameText(key, name)) return value;
  }
  return {};
}

std::string FileVersionInfo::QueryValue(std::string_view query) const {
  // Takes the next part off the front of query. Runs of separators count as one, and a used-up
  // query keeps giving empty parts.
  auto next = [&query]() {
    while (!query.empty() && (query.front() == '\\' || query.front() == '/')) query.remove_prefix(1);
    const size_t end = query.find_first_of("\\/");
    const std::string_view part = query.substr(0, end);
    query.remove_prefix(end == std::string_view::npos ? query.size() : end);
    return part;
  };
  const std::string_view root = next();
  const std::string_view block = next();
  const std::string_view name = next();
  // The fourth call must find nothing, so a trailing separator is accepted but a fourth part is
  // refused.
  if (!SameText(root, "StringFileInfo") || block.empty() || name.empty() || !next().empty()) return {};
  return Value(block, name);
}

std::optional<FileVersionInfo> ParseVersionResource(std::string_view bytes) {
  if (bytes.size() < kFixedSize) return std::nullopt;
  if (Word(bytes, 0) != kVersionSignature || Word(bytes, 4) != kVersionStructVersion) return std::nullopt;
  FileVersionInfo info;
  info.fileVersionMS = Word(bytes, 8);
  info.fileVersionLS = Word(bytes, 12);
  std::string_view text = bytes.substr(kFixedSize);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // every line ends with a break
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.find('\0') != std::string_view::npos) return std::nullopt;
    // Blank lines are allowed anywhere, even before the first block.
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.size() != 10 || line.back() != ']' || !IsBlock(line.substr(1, 8))) return std::nullopt;
      info.tables.push_back({std::string(line.substr(1, 8)), {}});
      continue;
    }
    // The first "=" splits the line, so "Note=a=b" is the name "Note" with the value "a=b".
    const size_t eq = line.find('=');
    // Refuses a value line that comes before any block header, has an empty name or has no "=".
    if (info.tables.empty() || eq == 0 || eq == std::string_view::npos) return std::nullopt;
    info.tables.back().values.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return info;
}

std::string BuildVersionResource(const FileVersionInfo& info) {
  std::string out;
  PutWord(out, kVersionSignature);
  PutWord(out, kVersionStructVersion);
  PutWord(out, info.fileVersionMS);
  PutWord(out, info.fileVersionLS);
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  auto clean = [](std::string_view text) { return text.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos; };
  for (const auto& table : info.tables) {
    if (!IsBlock(table.block)) throw std::invalid_argument("bad language block: " + table.block);
    out += "[" + table.block + "]\n";
    for (const auto& [name, value] : table.values) {
      if (name.empty() || !clean(name) || name.find('=') != std::string::npos || !clean(value))
        throw std::invalid_argument("bad version value: " + name);
      out += name + "=" + value + "\n";
    }
  }
  return out;
}

std::optional<FileVersionInfo> ReadFileVersionInfo(const std::filesystem::path& modulePath) {
  const auto bytes = ReadModuleResource(modulePath, kVersionResourceType, kVersionResourceName);
  if (!bytes) return std::nullopt;
  return ParseVersionResource(*bytes);
}

std::optional<FileVersionInfo> ReadFileVersionInfo(const void* addressInModule) {
  return ReadFileVersionInfo(ModulePath(addressInModule));
}

}  // namespace platform

#include "push/Common/PubUtils.h"

#include "base/codecs/MD5.h"
#include "platform/Paths.h"

namespace push {

namespace {
// Any function of this library serves as the address of the module that
// links it.
void ModuleAnchor() {}
}  // namespace

std::string Md5Hex(std::string_view text) {
  return codecs::Md5Hex(codecs::Md5OfText(text), codecs::HexCase::Lower);
}

std::filesystem::path GetModuleDir() { return platform::ModuleDir(reinterpret_cast<const void*>(&ModuleAnchor)); }

std::filesystem::path GetDataDir() { return GetModuleDir() / "data"; }

std::string GetModuleName() {
  const std::filesystem::path file = platform::ModulePath(reinterpret_cast<const void*>(&ModuleAnchor)).filename();
  std::string name = file.stem().string();
  if (file.extension() == ".so" && name.starts_with("lib") && name.size() > 3) name.erase(0, 3);
  return name;
}

bool IsValidUniRegID(std::string_view id) {
  if (id.size() != 32) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string CapErrorText(std::string_view text) {
  if (text.size() <= kMaxErrorTextBytes) return std::string(text);
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  std::size_t keep = kMaxErrorTextBytes - kEllipsis.size();
  // Back to the first byte of a character: continuation bytes are 10xxxxxx.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text.substr(0, keep)) + std::string(kEllipsis);
}

}  // namespace push

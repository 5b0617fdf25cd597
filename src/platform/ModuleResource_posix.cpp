// Resources of ELF modules: the sections `.vlres.<TYPE>.<NAME>`, found
// through the section header table and its name table and read from the file
// with pread. Nothing of the file is trusted: every count, offset and size is
// checked against the file's length before it is used.
#include "platform/ModuleResource.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/Module.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".vlres.";
// Bounds that no real module comes near; a header claiming more is garbled.
constexpr uint64_t kMaxSections = 1u << 20;
constexpr uint64_t kMaxNameTable = 64u << 20;

bool IsTypeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void Set(ResourceError* error, ResourceError value) {
  if (error != nullptr) *error = value;
}

// The open module file and its length.
class ElfFile {
 public:
  bool Open(const fs::path& path) {
    // Opened without blocking, so a FIFO without a writer cannot hold the
    // caller; only a regular file is read. A file under a lease refuses a
    // non-blocking open: it is a regular file, waited for as any open waits.
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd_ && errno == EWOULDBLOCK) fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd_ || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
  }
  uint64_t size() const { return size_; }

  // Reads exactly `len` bytes at `offset`; false when they are not all in the file.
  bool Read(uint64_t offset, void* data, uint64_t len) const {
    if (offset > size_ || len > size_ - offset) return false;
    auto* out = static_cast<char*>(data);
    while (len > 0) {
      const ssize_t n = ::pread(fd_.get(), out, len, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      offset += static_cast<uint64_t>(n);
      len -= static_cast<uint64_t>(n);
    }
    return true;
  }

 private:
  UniqueFd fd_;
  uint64_t size_ = 0;
};

struct Section {
  std::string name;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The sections of an ELF file of class `Ehdr`/`Shdr`; false for a garbled file.
template <typename Ehdr, typename Shdr>
bool ReadSections(const ElfFile& file, std::vector<Section>& sections) {
  Ehdr header{};
  if (!file.Read(0, &header, sizeof header)) return false;
  if (header.e_shoff == 0) return true;  // no section table: no resources
  if (header.e_shentsize != sizeof(Shdr)) return false;
  Shdr first{};
  if (!file.Read(header.e_shoff, &first, sizeof first)) return false;
  // Counts that do not fit the header are kept in section 0.
  uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
  uint64_t names = header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
  if (count == 0 || count > kMaxSections || names >= count) return false;
  if (count > (file.size() - header.e_shoff) / sizeof(Shdr)) return false;
  std::vector<Shdr> table(count);
  if (!file.Read(header.e_shoff, table.data(), count * sizeof(Shdr))) return false;
  const Shdr& nameSection = table[names];
  if (nameSection.sh_type != SHT_STRTAB || nameSection.sh_size > kMaxNameTable ||
      nameSection.sh_size > file.size())
    return false;  // checked before anything is allocated for it
  std::string nameTable(nameSection.sh_size, '\0');
  if (!file.Read(nameSection.sh_offset, nameTable.data(), nameTable.size())) return false;
  sections.clear();
  sections.reserve(count);
  for (const Shdr& s : table) {
    Section section;
    if (s.sh_name >= nameTable.size()) return false;
    const size_t end = nameTable.find('\0', s.sh_name);
    if (end == std::string::npos) return false;
    section.name = nameTable.substr(s.sh_name, end - s.sh_name);
    section.type = s.sh_type;
    section.offset = s.sh_offset;
    section.size = s.sh_type == SHT_NOBITS ? 0 : s.sh_size;
    sections.push_back(std::move(section));
  }
  return true;
}

// The sections of the module file; `error` set when there are none to read.
bool LoadSections(const fs::path& path, ElfFile& file, std::vector<Section>& sections, ResourceError* error) {
  if (!file.Open(path)) {
    Set(error, ResourceError::NoFile);
    return false;
  }
  unsigned char ident[EI_NIDENT] = {};
  if (!file.Read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    Set(error, ResourceError::NotAModule);
    return false;
  }
  const unsigned char ownOrder = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  bool ok = false;
  if (ident[EI_DATA] == ownOrder && ident[EI_CLASS] == ELFCLASS64)
    ok = ReadSections<Elf64_Ehdr, Elf64_Shdr>(file, sections);
  else if (ident[EI_DATA] == ownOrder && ident[EI_CLASS] == ELFCLASS32)
    ok = ReadSections<Elf32_Ehdr, Elf32_Shdr>(file, sections);
  if (!ok) Set(error, ResourceError::NotAModule);
  return ok;
}

// Splits ".vlres.TYPE.NAME"; false for any other section name.
bool SplitSectionName(std::string_view section, ResourceId& id) {
  if (!section.starts_with(kPrefix)) return false;
  section.remove_prefix(kPrefix.size());
  const size_t dot = section.find('.');
  if (dot == std::string_view::npos) return false;
  id.type = std::string(section.substr(0, dot));
  id.name = std::string(section.substr(dot + 1));
  return IsValidResourceType(id.type) && IsValidResourceName(id.name);
}

}  // namespace

bool IsValidResourceType(std::string_view type) {
  if (type.empty() || type.size() > 64) return false;
  for (char c : type)
    if (!IsTypeChar(c)) return false;
  return true;
}

bool IsValidResourceName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name)
    if (!IsTypeChar(c) && c != '.') return false;
  return true;
}

std::string ResourceSectionName(std::string_view type, std::string_view name) {
  if (!IsValidResourceType(type) || !IsValidResourceName(name)) return {};
  return std::string(kPrefix) + std::string(type) + "." + std::string(name);
}

std::optional<std::string> ReadModuleResource(const fs::path& modulePath, std::string_view type,
                                              std::string_view name, ResourceError* error) {
  Set(error, ResourceError::NotFound);
  if (!IsValidResourceType(type) || !IsValidResourceName(name)) return std::nullopt;
  ElfFile file;
  std::vector<Section> sections;
  if (!LoadSections(modulePath, file, sections, error)) return std::nullopt;
  for (const Section& section : sections) {
    ResourceId id;
    if (!SplitSectionName(section.name, id) || !SameText(id.type, type) || !SameText(id.name, name))
      continue;
    std::string bytes;
    if (section.size > file.size()) {
      Set(error, ResourceError::NotAModule);
      return std::nullopt;
    }
    bytes.resize(section.size);
    if (!file.Read(section.offset, bytes.data(), bytes.size())) {
      Set(error, ResourceError::NotAModule);
      return std::nullopt;
    }
    Set(error, ResourceError::None);
    return bytes;
  }
  return std::nullopt;
}

std::optional<std::string> ReadModuleResource(const void* addressInModule, std::string_view type,
                                              std::string_view name, ResourceError* error) {
  return ReadModuleResource(ModulePath(addressInModule), type, name, error);
}

std::optional<std::string> ReadModuleResource(const Module& module, std::string_view type, std::string_view name,
                                              ResourceError* error) {
  if (!module.loaded()) {
    Set(error, ResourceError::NoFile);
    return std::nullopt;
  }
  return ReadModuleResource(module.FilePath(), type, name, error);
}

std::vector<ResourceId> ListModuleResources(const fs::path& modulePath, ResourceError* error) {
  Set(error, ResourceError::None);
  std::vector<ResourceId> ids;
  ElfFile file;
  std::vector<Section> sections;
  if (!LoadSections(modulePath, file, sections, error)) return ids;
  for (const Section& section : sections) {
    ResourceId id;
    if (SplitSectionName(section.name, id)) ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace platform

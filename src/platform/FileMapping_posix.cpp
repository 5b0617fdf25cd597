/*
 * Maps files into memory with mmap, either as shared memory found by name or as a read-only view
 * of an ordinary file. Both named entry points get an open file from KernelObjectFile and hand it
 * to one private constructor, which measures and maps it. Failed system calls leave as
 * std::system_error carrying errno, and the destructors undo the mappings.
 */
#include "platform/FileMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/KernelObjectFile.h"
#include "platform/UniqueFd.h"

namespace platform {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// Takes the size from the file, not from the caller: if Create asks for 8192 bytes but the
// existing file has 4096, size() is 4096. When this throws, the destructor does not run, but file_
// is already built and is destroyed.
FileMapping::FileMapping(std::unique_ptr<detail::KernelObjectFile> file, bool writable)
    : file_(std::move(file)), writable_(writable) {
  struct stat st {};
  if (::fstat(file_->fd(), &st) != 0) ThrowErrno("stat mapping");
  size_ = static_cast<size_t>(st.st_size);
  if (size_ == 0) throw std::system_error(EINVAL, std::generic_category(), "mapping is empty");
  const int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void* p = ::mmap(nullptr, size_, prot, MAP_SHARED, file_->fd(), 0);
  if (p == MAP_FAILED) ThrowErrno("map shared memory");
  data_ = static_cast<uint8_t*>(p);
}

// Unmaps first; file_ is destroyed only after this body.
FileMapping::~FileMapping() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

std::unique_ptr<FileMapping> FileMapping::Create(std::string_view name, size_t size, bool* alreadyExisted,
                                                 bool writable) {
  if (size == 0) throw std::invalid_argument("a named mapping needs a size");
  auto init = [size](detail::KernelObjectFile& file, bool fresh) {
    // An existing mapping may be in use, so its size and bytes stay untouched.
    if (!fresh) return;
    const int fd = file.fd();
    // Cutting to zero first drops whatever a former user left: a new
    // mapping is all zeros.
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      ThrowErrno("size shared memory");
    }
  };
  auto file = detail::KernelObjectFile::CreateOrOpen(detail::KernelObjectPath("map", name), init,
                                                     alreadyExisted);
  return std::unique_ptr<FileMapping>(new FileMapping(std::move(file), writable));
}

std::unique_ptr<FileMapping> FileMapping::Open(std::string_view name, bool writable) {
  auto file = detail::KernelObjectFile::OpenExisting(detail::KernelObjectPath("map", name), nullptr);
  if (!file) return nullptr;
  return std::unique_ptr<FileMapping>(new FileMapping(std::move(file), writable));
}

// Type and size are read from the descriptor that gets mapped, so a rename in between cannot mix
// two files.
std::unique_ptr<ReadOnlyFileMap> ReadOnlyFileMap::Open(const std::filesystem::path& path) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.get() < 0) ThrowErrno("open " + path.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowErrno("stat " + path.string());
  if (!S_ISREG(st.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + path.string());
  }
  std::unique_ptr<ReadOnlyFileMap> map(new ReadOnlyFileMap());
  map->size_ = static_cast<size_t>(st.st_size);
  if (map->size_ == 0) return map;  // mmap refuses length 0
  void* p = ::mmap(nullptr, map->size_, PROT_READ, MAP_SHARED, fd.get(), 0);
  // Throwing here destroys `map` with data_ still null, so its destructor skips munmap.
  if (p == MAP_FAILED) ThrowErrno("map " + path.string());
  map->data_ = static_cast<const uint8_t*>(p);
  return map;  // the mapping stays valid after the descriptor closes
}

ReadOnlyFileMap::~ReadOnlyFileMap() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace platform

// Shared memory between the processes of one user (named file mappings) and
// read-only mappings of ordinary files.
//
// A named mapping follows a Windows named file mapping: it lives while some
// handle is open, the creator gets it zero-filled, a second Create of the
// same name opens the existing one (and reports so) with its own size.
// POSIX: a file of mode 0600 in the runtime folder, mapped shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace platform {

namespace detail {
class KernelObjectFile;
}

class FileMapping {
 public:
  // Creates a zero-filled mapping of `size` bytes (> 0) or opens the existing
  // one, mapped read/write (read-only when `writable` is false). Throws
  // std::system_error or std::invalid_argument.
  static std::unique_ptr<FileMapping> Create(std::string_view name, size_t size,
                                             bool* alreadyExisted = nullptr, bool writable = true);
  // Opens an existing mapping, read/write or read-only; nullptr when none of
  // that name exists.
  static std::unique_ptr<FileMapping> Open(std::string_view name, bool writable = true);

  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool writable() const { return writable_; }

 private:
  FileMapping(std::unique_ptr<detail::KernelObjectFile> file, bool writable);

  std::unique_ptr<detail::KernelObjectFile> file_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool writable_ = false;
};

// An unnamed read-only mapping of a whole regular file, as it was when
// opened. An empty file gives size() 0 and data() nullptr.
//
// Only for files that do not shrink while mapped: touching a page beyond a
// shortened end raises SIGBUS and ends the process. Where another writer may
// truncate or rewrite the file, read it with pread (or plain reads) instead.
// Bytes appended after opening are not part of the mapping.
class ReadOnlyFileMap {
 public:
  // Throws std::system_error when the file cannot be opened, is not a
  // regular file or cannot be mapped.
  static std::unique_ptr<ReadOnlyFileMap> Open(const std::filesystem::path& path);

  ReadOnlyFileMap(const ReadOnlyFileMap&) = delete;
  ReadOnlyFileMap& operator=(const ReadOnlyFileMap&) = delete;
  ~ReadOnlyFileMap();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  ReadOnlyFileMap() = default;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace platform

// The one unit of the record-file database that talks to the file system
// beyond plain streams: positioned reads and writes, truncation, flushing to
// the disk, renames and the directory entry's flush. Keeping these here lets
// the unit move into the platform layer without touching the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace bigtable {

// An open file descriptor, closed by the destructor.
class TDbFile {
 public:
  TDbFile() = default;
  ~TDbFile();
  TDbFile(TDbFile&& other) noexcept;
  TDbFile& operator=(TDbFile&& other) noexcept;
  TDbFile(const TDbFile&) = delete;
  TDbFile& operator=(const TDbFile&) = delete;

  // Read-only; false when the file is missing or cannot be opened.
  bool OpenRead(const std::filesystem::path& path);
  // Read-write, created when missing (never truncated).
  bool OpenWrite(const std::filesystem::path& path);
  // Read-write, created or emptied.
  bool Create(const std::filesystem::path& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  int64_t Size() const;           // -1 on error
  uint64_t Inode() const;         // 0 on error
  // Size and modification time (ns): what changes when another process
  // writes the file. False on error.
  bool Stamp(int64_t& size, int64_t& mtimeNs) const;
  // Reads up to len bytes at offset; returns the count read (short at the end).
  int64_t ReadAt(int64_t offset, void* data, int64_t len) const;
  bool ReadAllAt(int64_t offset, void* data, int64_t len) const {
    return ReadAt(offset, data, len) == len;
  }
  // Writes all bytes at offset or throws.
  void WriteAt(int64_t offset, const void* data, int64_t len);
  void Truncate(int64_t size);
  void Sync();

 private:
  int fd_ = -1;
};

// Atomically replaces `to` with `from`; throws on failure.
void DbRename(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes the directory entries of the folder holding `file`.
void DbSyncDirOf(const std::filesystem::path& file);
// Removes a file; true when it is gone afterwards.
bool DbRemove(const std::filesystem::path& file);

}  // namespace bigtable

// Whole-file updates that several processes may make at once, and that a
// crash never leaves half done.
//
// A writer locks the companion file "<name>.lock" (flock, exclusive), reads
// the file, computes the new bytes and replaces the file atomically: a
// temporary file in the same folder is written, flushed to disk and renamed
// over the target. Readers need no lock: they see the old or the new file,
// never a part, and a writer killed mid-write leaves the old file (and at
// most a stray temporary file ".<name>.XXXXXX" beside it).
//
// The lock file is never removed: removing it would let two writers lock two
// different files of the same name.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// An exclusive lock on "<file>.lock", held while the object lives.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Waits for the lock; false with `error` set when the lock file cannot be
  // opened or locked (the folder must exist).
  bool Acquire(const std::filesystem::path& file, std::string& error);
  // Takes the lock only when nobody holds it: false with `busy` set when
  // another holder has it, false with `error` set on an I/O error.
  bool TryAcquire(const std::filesystem::path& file, bool& busy, std::string& error);
  bool held() const { return fd_ >= 0; }

 private:
  bool Take(const std::filesystem::path& file, bool wait, bool& busy, std::string& error);
  int fd_ = -1;
};

// Reads a whole file. A missing file is no error: true with `exists` false.
// Anything but a regular file (a FIFO, a device, a folder) is not read: false
// with `exists` true and errno EINVAL.
bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes, bool& exists);

// Locks `path`, reads it (empty when missing), lets `edit` turn the bytes
// into the new bytes and, when they differ (or the file is missing), replaces
// the file atomically. A symbolic link is followed. `edit` runs under the
// lock; when it throws, nothing is written and the exception goes on.
// False with `error` set on an I/O error.
bool UpdateFileAtomically(const std::filesystem::path& path,
                          const std::function<std::string(const std::string&)>& edit, std::string& error);

// Replaces `target` by `bytes` atomically (no lock taken: the caller holds
// one when other writers may run). The file keeps its permissions, or gets
// `mode` when one is given (a new file without `mode` gets 0644). On failure
// the target is unchanged and no temporary file is left behind.
bool ReplaceFileAtomically(const std::filesystem::path& target, std::string_view bytes, std::string& error,
                           std::optional<std::filesystem::perms> mode = std::nullopt);

// Removes the temporary files ".<name>.XXXXXX" (a point, the file's name, a
// point and six characters) that writers killed while replacing `file` left
// beside it. They are removed under the file's lock, which every writer
// holds while its temporary file exists; while another holder has it they
// stay: false with `busy` set. False with `error` set on an I/O error.
bool RemoveLeftoverTemporaries(const std::filesystem::path& file, bool& busy, std::string& error);

}  // namespace platform

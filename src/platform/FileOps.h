// File operations that answer Windows error codes (WinError.h), and files
// held open without sharing.
//
// Linux has no share modes; a program written for Windows counts on them
// (a file another program holds cannot be deleted, replaced or read). A
// FileHold stands in: it keeps the file open and holds open-file-description
// read locks on three bytes far beyond any real data, one per denied access
// (read, write, delete). The kernel drops them when the holder closes the
// file or ends. The operations below ask for those bytes first and answer
// 32 (sharing violation) while someone denies what they need:
//   copy from a file       - denied read
//   copy over a file       - denied write or delete (the copy replaces it)
//   delete, rename, move   - denied delete (of the file moved or replaced)
// Only these operations honour holds; other writers of the platform (atomic
// replace, ini and registry files) do not look at them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum FileDeny : unsigned {
  kDenyNone = 0,
  kDenyRead = 1,
  kDenyWrite = 2,
  kDenyDelete = 4,
  kDenyAll = kDenyRead | kDenyWrite | kDenyDelete,
};

class FileHold {
 public:
  FileHold() = default;
  FileHold(FileHold&& other) noexcept;
  FileHold& operator=(FileHold&& other) noexcept;
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;
  ~FileHold();  // releases the hold

  // Opens `path` and denies the accesses in `deny` to everyone else. `error`
  // is 0, or 32 when someone already holds a denial of its own on the file,
  // or the code of the failed open (2 for a missing file).
  static FileHold Hold(const std::filesystem::path& path, unsigned deny, uint32_t& error);
  bool held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

// The accesses that holds of other open files deny on `path` (kDenyNone for
// a missing file or one nobody holds).
unsigned FileHeldDenials(const std::filesystem::path& path);
// True while some hold denies anything on `path`.
bool IsFileHeld(const std::filesystem::path& path);

namespace fileop {

// Copies `from` over `to`. The copy goes to a temporary file beside the
// target, is synced and renamed over it, so a target is never half
// written. A copy over a regular file takes that file's permission bits
// (as ModeOfReplacedFile reads them: an updated program stays runnable); a
// copy to a new name takes the source's. 0; 32 (source denies
// read or target denies write or delete); 80 when failIfExists and `to` exists; 5
// when either is a folder or the source is no regular file (a FIFO, a
// device); else the mapped errno. Without `sync` the copy
// is not flushed: the rename still replaces the target whole, and a batch
// of copies is made durable at once with one SyncFileSystem after the last.
uint32_t CopyFile(const std::filesystem::path& from, const std::filesystem::path& to, bool failIfExists = false,
                  bool sync = true);
// CopyFile that gives the copy the source's permission bits also over an
// existing file: for a file that moves (MoveFile across file systems) or a
// backup put back in place, which keep their own mode.
uint32_t CopyFileKeepingMode(const std::filesystem::path& from, const std::filesystem::path& to,
                             bool failIfExists = false, bool sync = true);
// CopyFile whose copy gets the permission bits `mode` (0777 of it, no
// set-id, whatever the umask) before it takes the name; without a mode, as
// CopyFile. For a file that takes the place of one its writer has deleted
// or moved aside already, or a staged copy that replaces it later: `mode`
// is what ModeOfReplacedFile read of that file before.
uint32_t CopyFileWithMode(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::optional<unsigned> mode, bool failIfExists = false, bool sync = true);
// Gives the regular file `from` the second name `to` (a hard link; no data
// is copied). 0; 183 when `to` exists; 32 when a holder denies anything on
// `from`; 5 when `from` is not a regular file; 17 across file systems;
// else the mapped errno.
uint32_t LinkFile(const std::filesystem::path& from, const std::filesystem::path& to);
// LinkFile for a file that has no second name yet: one that has answers 1
// and gets no further name. A caller that gives each of its files one more
// name at most never makes two of its names share bytes unawares.
uint32_t LinkSoleFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes everything written to the file system that holds `path` (a file
// or folder there). 0, or the mapped errno.
uint32_t SyncFileSystem(const std::filesystem::path& path);
// Whether `path` names one of CopyFile's temporary files (".<name>.copy-XXXXXX"
// beside the target), which a process killed while copying leaves behind:
// named so and carrying the mark its writer sets on it before it has a
// name. A file merely named like one (a user's ".notes.copy-2024v1") is
// none; only where the file system keeps no marks does the name alone tell.
bool IsCopyTemporary(const std::filesystem::path& path);
// Removes the temporaries of copies that ended before they were done from
// the open folder `folder` (its own entries only; as IsCopyTemporary tells
// them). Every writer holds a lock
// on its temporary from the moment it has its name until it is renamed or
// removed: a temporary that another copy is still writing stays. The number
// removed.
int RemoveCopyLeftovers(int folder);

// The rule of every writer that puts a file in the place of another: the
// file that takes the name of an existing regular file gets that file's
// permission bits (read, write and execute of all; no set-id or sticky
// bit), a file at a new name keeps its own (the source's or the archive
// entry's). ModeOfReplacedFile reads the bits that a file taking the name
// `path` must get: those of the regular file there now (a link at the name
// is not followed), or nothing when no regular file has the name. A writer
// that deletes, parks or moves the old file aside first reads them before
// that, and hands them to the new file with SetPermissionBits once it is
// in place (or to a staged copy that will replace the file later).
std::optional<unsigned> ModeOfReplacedFile(const std::filesystem::path& path);
// Gives the file `path` the permission bits `mode` (0777 of it) whatever
// the umask. A link at the name is not followed (nothing is changed, 0). 0,
// or the mapped errno.
uint32_t SetPermissionBits(const std::filesystem::path& path, unsigned mode);

// When a regular file has the name `replaced` (a link there is not
// followed), gives the file `replacement` its permission bits (read, write
// and execute of all; no set-id or sticky bit) whatever the umask: a new
// file that is renamed over an old one keeps the old one's mode. 0 also
// when nothing or something else has the name; else the mapped errno.
uint32_t TakeModeOfReplacedFile(const std::filesystem::path& replaced, const std::filesystem::path& replacement);

// Lets the owner run the program file `path` (adds the owner's execute bit,
// that one only) when it is a regular file of this user that lacks the bit
// and begins as a program does: with an ELF header or "#!". True when the
// bit was added; anything else is left as it is. A link is followed.
bool LetOwnerRunProgramFile(const std::filesystem::path& path);

// A new file that takes the place of `name` in the open folder `folder` (a
// descriptor) whole. Its bytes go to a temporary beside the name, named and
// marked as CopyFile's temporaries are (IsCopyTemporary knows a leftover;
// the mark goes once the temporary has the name); Commit
// renames it over the name. Whatever had the name is never opened, let alone
// written into: a program that has that file mapped (a loaded library, the
// running program itself) keeps its bytes, and the name gets the new ones.
// A link at the name is replaced, never followed. A replacement not
// committed removes its temporary when it goes away. `folder` must stay open
// until then. The temporary is locked from the moment it has its name until
// it is renamed or removed, so RemoveCopyLeftovers leaves it alone.
class FileReplacement {
 public:
  FileReplacement() = default;
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();  // removes the temporary unless committed

  // Makes the temporary (permission bits `mode`, less the umask) for
  // `name`, a single component. `error` is 0 or the mapped errno.
  static FileReplacement Begin(int folder, const std::string& name, unsigned mode, uint32_t& error);
  bool ok() const { return fd_ >= 0; }
  // The temporary, open for writing (and reading) at its start.
  int fd() const { return fd_; }
  // When a regular file has the name now, gives the temporary its
  // permission bits (0777, no set-id) whatever the umask; nothing
  // otherwise. 0, or the mapped errno.
  uint32_t TakeModeOfReplacedFile();
  // Closes the temporary and renames it over the name: 0, or the mapped
  // errno (the temporary is then gone, the name untouched). Without
  // `replace` a name that exists meanwhile stays, and the answer is 80.
  uint32_t Commit(bool replace = true);

 private:
  void Discard();
  int folder_ = -1;
  int fd_ = -1;
  std::string name_;
  std::string temp_;
};

// Gives the name `path` the bytes `bytes` whole, through a FileReplacement
// in its folder: the regular file there hands on its mode (a new file gets
// `mode` less the umask). A link at the name is replaced, not followed. 0,
// or the mapped errno: the name then holds what it held, and no temporary
// is left. Only where the folder refuses the temporary or the rename over
// the file (a folder of another user, a sticky folder holding another
// user's file) and the file itself accepts writing are the bytes written
// into the file, which then keeps its owner and mode but may be left cut
// off by a failure midway.
uint32_t ReplaceFileBytes(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Makes an empty file at `path` only when nothing is there (a link there,
// even a dangling one, counts), in one step of the file system: of several
// threads or processes making the same name at once, exactly one gets 0;
// the others get 183 (the name is taken), any other failure its mapped
// errno.
uint32_t CreateNewFile(const std::filesystem::path& path);
// Deletes a file (not a folder: 5). 0; 2 missing; 32 denied delete.
uint32_t DeleteFile(const std::filesystem::path& path);
// Renames or moves a file or folder; across file systems a file is copied,
// then deleted. An existing target is replaced only with replaceExisting
// (else 183). 0; 32 when the source or a replaced target denies delete.
uint32_t MoveFile(const std::filesystem::path& from, const std::filesystem::path& to, bool replaceExisting);
// Lets the owner write the file (the stand-in of clearing read-only and
// other attributes). A symbolic link is left as it is.
uint32_t MakeWritable(const std::filesystem::path& path);

}  // namespace fileop

}  // namespace platform

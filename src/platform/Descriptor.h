// Open descriptors of files and folders, for the writers that keep a file
// open while they write it piece by piece, and for walks below an open
// folder: a walk that opened its folders without following links works on
// the folders it opened, whatever replaces a name by a link meanwhile.
// Descriptors are owned by UniqueFd and never reach a started program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/UniqueFd.h"

namespace platform {

// The folder that relative names are taken in (the process's working
// folder), where a call asks for an open folder.
inline constexpr int kWorkingFolder = -100;

// How OpenDescriptor opens a file; flags to combine.
enum OpenHow : unsigned {
  kOpenRead = 0,       // reading only
  kOpenWrite = 1,      // writing only
  kOpenCreate = 2,     // made when missing, with `mode` less the umask
  kOpenTruncate = 4,   // emptied
  kOpenAppend = 8,     // every write goes to the end
  kOpenNoFollow = 16,  // a link at the last part of the path is refused
};

// Opens `path` as `how` asks. Invalid (errno set) when refused.
UniqueFd OpenDescriptor(const std::filesystem::path& path, unsigned how, unsigned mode = 0644);
// Opens the folder `folder` (a link there is followed) to work below it.
UniqueFd OpenFolder(const std::filesystem::path& folder);
// A second descriptor of the open file or folder `fd`.
UniqueFd DuplicateDescriptor(int fd);
// The sub-folder `name` of the open folder `folder`, made when missing
// (0777 less the umask) and opened without following a link: a link, or
// anything but a folder, at the name gives an invalid descriptor.
UniqueFd OpenSubFolder(int folder, const std::string& name);
// `name` of the open folder `folder` (or a path, with kWorkingFolder), open
// for reading or, with `write`, for writing (never emptied), when it is a
// regular file; with `noFollow` a link at the name is refused. A FIFO never
// holds the caller up; a file under a lease is waited for as any open
// waits. Invalid otherwise (errno EINVAL for anything but a regular file).
UniqueFd OpenRegularFileAt(int folder, const std::string& name, bool write, bool noFollow);
// Whether `name` of the open folder `folder` opens for writing, as a copy
// over it would find: a link there is not followed and nothing waits. A
// file under a lease counts as writable (its holder only asked to hear of
// writers). Nothing is written.
bool OpensForWritingAt(int folder, const std::string& name);
// Renames `from` of the open folder `fromFolder` to `to` of `toFolder`.
// Without `replace` a name that exists stays and the rename fails (EEXIST).
bool RenameAt(int fromFolder, const std::string& from, int toFolder, const std::string& to, bool replace);
// Removes the file or link `name` of the open folder `folder` (never a
// folder).
bool RemoveAt(int folder, const std::string& name);
// Makes `name` of the open folder `folder` a symbolic link to `target`.
bool MakeLinkAt(const std::filesystem::path& target, int folder, const std::string& name);

// Reads up to `size` bytes at the file position: the count (0 at the end),
// -1 (errno set) on an error. An interrupted read is asked again.
int64_t ReadSome(int fd, void* data, size_t size);
// Writes all `size` bytes at the file position (at the end for a file
// opened to append), going on after short writes. False (errno set; EIO
// when the file takes nothing) when a write fails.
bool WriteAll(int fd, const void* data, size_t size);
// WriteAll at the offset `offset`; the file position stays.
bool WriteAllAt(int fd, const void* data, size_t size, int64_t offset);
// Sets the file position to `offset` from the start.
bool SeekTo(int fd, int64_t offset);
// Cuts the open file to `size` bytes, or extends it with zeros.
bool SetFileSize(int fd, int64_t size);
// Flushes the open file's data and status to the disk.
bool SyncDescriptor(int fd);
// Gives the open file the permission bits `mode` (07777 of it) whatever
// the umask.
bool SetModeOfOpen(int fd, unsigned mode);
// Copies the open file `in`, from its start (where its position must be),
// into the empty open file `out`: the kernel copies (sharing extents where
// the file system can), else the bytes are copied here. False (errno set)
// when a read or write fails.
bool CopyFileData(int in, int out);

}  // namespace platform

// Memory of another process of the same user, standing in for OpenProcess
// with the memory rights, VirtualAllocEx, WriteProcessMemory,
// ReadProcessMemory and VirtualFreeEx.
//
// A process cannot reach into another's address space here. Instead a target
// process that wants to be reached publishes that it accepts memory blocks
// (ProcessMemoryAcceptor); a caller then reserves blocks for it, which are
// 0600 files in the per-user runtime folder, writes and reads them, and frees
// them. A remote address is a 32-bit value: the block number in the high 16
// bits, the offset inside the block in the low 16 bits (a block holds at most
// 64 KiB). The target resolves the addresses it is handed (ReadOwnMemory,
// WriteOwnMemory); every access is checked against its block's size, on both
// sides.
//
// Opening fails when the target does not accept blocks (never did, stopped,
// or has ended) or belongs to another user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Process.h"

namespace platform {

using RemoteAddress = uint32_t;
inline constexpr size_t kMaxRemoteBlock = 0x10000;

// While it lives, the process accepts memory blocks from other processes.
class ProcessMemoryAcceptor {
 public:
  // Throws std::system_error when the acceptance cannot be published.
  static std::unique_ptr<ProcessMemoryAcceptor> Accept();
  ProcessMemoryAcceptor(const ProcessMemoryAcceptor&) = delete;
  ProcessMemoryAcceptor& operator=(const ProcessMemoryAcceptor&) = delete;
  ~ProcessMemoryAcceptor();

  struct Impl;

 private:
  explicit ProcessMemoryAcceptor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An open process with memory rights (the handle of OpenProcess).
class RemoteProcess {
 public:
  ProcessId pid() const { return pid_; }

 private:
  friend std::unique_ptr<RemoteProcess> OpenProcessMemory(ProcessId pid);
  explicit RemoteProcess(ProcessId pid) : pid_(pid) {}
  ProcessId pid_;
};

// nullptr when the process does not accept memory blocks.
std::unique_ptr<RemoteProcess> OpenProcessMemory(ProcessId pid);

// Reserves a zero-filled block of `size` bytes (1 to kMaxRemoteBlock) for the
// process; 0 on failure (the process stopped accepting, no free number).
RemoteAddress VirtualAllocEx(const RemoteProcess& process, size_t size);
// False when the range leaves the block or the block does not exist.
bool WriteProcessMemory(const RemoteProcess& process, RemoteAddress address, const void* data, size_t size);
bool ReadProcessMemory(const RemoteProcess& process, RemoteAddress address, void* data, size_t size);
// Frees the block that `address` starts; false when there is none.
bool VirtualFreeEx(const RemoteProcess& process, RemoteAddress address);

// The target's side: the bytes at an address handed to this process, read
// or written only within the block. nullopt / false when the address names
// no block of this process or the range leaves it.
std::optional<std::string> ReadOwnMemory(RemoteAddress address, size_t size);
bool WriteOwnMemory(RemoteAddress address, std::string_view bytes);
// The size of the block an address lies in, minus the address's offset
// (what may be read or written from there); 0 when none.
size_t OwnMemoryRoom(RemoteAddress address);

// How many blocks are reserved for the process (what a caller left behind).
size_t CountMemoryBlocks(ProcessId pid);

}  // namespace platform

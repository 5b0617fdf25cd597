// The system information a 32-bit Windows program asks to learn what it runs
// on (IsWow64Process, GetNativeSystemInfo).
//
// The programs of this system were built as 32-bit programs, which on a
// 64-bit system run under the 64-bit layer; so by default a process here is
// a 32-bit program on an x64 system. The environment variable
// VORELTA_NATIVE_SYSTEM=x86 answers a 32-bit system instead (no 64-bit
// layer, processor architecture 0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Process.h"

namespace platform {

inline constexpr uint16_t PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_AMD64 = 9;

struct NativeSystemInfo {
  uint16_t processorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
};

// True when the answer is known; `wow64` tells whether the process is a
// 32-bit program on a 64-bit system.
bool IsWow64Process(ProcessId pid, bool* wow64);
void GetNativeSystemInfo(NativeSystemInfo* info);

// The release of the running kernel ("6.1.0-18-amd64"); empty when unknown.
std::string KernelRelease();
// The name of this process's user in the user database; empty when the
// database names none.
std::string CurrentUserName();
// The machine's network name; empty when unknown.
std::string HostName();
// The first IPv4 address the resolver gives for `host` ("a.b.c.d"); empty
// when it gives none.
std::string FirstIpv4Address(const std::string& host);

// The machine's memory as the kernel counts it, in bytes.
struct MemoryCounts {
  uint64_t totalRam = 0;
  uint64_t freeRam = 0;
  uint64_t bufferRam = 0;
  uint64_t totalSwap = 0;
  uint64_t freeSwap = 0;
};
// Zeros when the kernel does not answer.
MemoryCounts GetMemoryCounts();
// The most address space this process may map, in bytes; nothing when no
// limit is set.
std::optional<uint64_t> AddressSpaceLimit();

// Fills `size` bytes at `data` with random bytes from the system's source
// for keys, waiting until it has them.
void FillRandomBytes(void* data, size_t size);

}  // namespace platform

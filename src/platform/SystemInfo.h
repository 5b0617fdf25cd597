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

}  // namespace platform

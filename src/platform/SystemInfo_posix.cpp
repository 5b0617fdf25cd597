#include "platform/SystemInfo.h"

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

bool SystemIs32Bit() {
  const char* value = std::getenv("VORELTA_NATIVE_SYSTEM");
  return value != nullptr && std::strcmp(value, "x86") == 0;
}

}  // namespace

bool IsWow64Process(ProcessId pid, bool* wow64) {
  if (wow64 == nullptr || !IsProcessRunning(pid)) return false;
  *wow64 = !SystemIs32Bit();
  return true;
}

void GetNativeSystemInfo(NativeSystemInfo* info) {
  if (info == nullptr) return;
  info->processorArchitecture = SystemIs32Bit() ? PROCESSOR_ARCHITECTURE_INTEL : PROCESSOR_ARCHITECTURE_AMD64;
}

}  // namespace platform

#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/MainThread.h"

namespace platform {

// The process's first thread has the process id as its thread id.
bool IsInitialThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

namespace {
// "<pid>:<address>" of the host's pump; entries of another process id
// (inherited by a child) are ignored.
constexpr const char* kHostPumpVar = "VL_HOST_EVENT_PUMP";
}  // namespace

void PublishHostEventPump(void (*pump)()) {
  if (pump == nullptr) {
    ::unsetenv(kHostPumpVar);
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%d:%" PRIxPTR, static_cast<int>(::getpid()), reinterpret_cast<uintptr_t>(pump));
  ::setenv(kHostPumpVar, text, 1);
}

bool PumpHostEvents() {
  if (!IsMainThread()) return false;
  const char* value = std::getenv(kHostPumpVar);
  if (value == nullptr) return false;
  int pid = 0;
  uintptr_t address = 0;
  if (std::sscanf(value, "%d:%" SCNxPTR, &pid, &address) != 2 || pid != ::getpid() || address == 0) return false;
  reinterpret_cast<void (*)()>(address)();
  return true;
}

}  // namespace platform

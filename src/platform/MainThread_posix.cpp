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
// (inherited by a child) are ignored, and so is an empty value.
constexpr const char* kHostPumpVar = "VL_HOST_EVENT_PUMP";

// The variable is in the environment from the load of the first copy of
// this unit, before the engine's threads read the environment: a later
// publication only replaces its value, and never grows (moves) the
// environment under a thread that reads it.
__attribute__((constructor)) void ReserveHostPumpVar() { ::setenv(kHostPumpVar, "", 0); }
}  // namespace

void PublishHostEventPump(void (*pump)()) {
  if (pump == nullptr) {
    ::setenv(kHostPumpVar, "", 1);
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

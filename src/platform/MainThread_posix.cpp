#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

// The process's first thread has the process id as its thread id.
bool IsInitialThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

}  // namespace platform

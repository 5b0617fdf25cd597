#include "platform/ProcessRestart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

int PidFdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether `file` is a regular file this process may execute; otherwise the
// reason. The helper ends this process before it executes the program, so a
// program that cannot run must be found here, while this process can still
// keep running.
std::error_code CheckRunnable(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::error_code(errno, std::system_category());
  if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::permission_denied);
  if (::access(file.c_str(), X_OK) != 0) return std::error_code(errno, std::system_category());
  return {};
}

}  // namespace

bool RestartThisProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                        std::error_code& error) {
  error.clear();
  const std::string file = program.string();
  error = CheckRunnable(file);
  if (error) return false;
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(file);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t host = ::getpid();
  const int pidfd = PidFdOpen(host);
  if (pidfd < 0) {
    error = std::error_code(errno, std::system_category());
    return false;
  }
  const pid_t helper = ::fork();
  if (helper < 0) {
    error = std::error_code(errno, std::system_category());
    ::close(pidfd);
    return false;
  }
  if (helper == 0) {
    // The helper: system calls only from here on.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    }
    ::kill(host, SIGKILL);
    pollfd wait{pidfd, POLLIN, 0};
    while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
    }
    ::syscall(SYS_close_range, 3U, ~0U, 0x4U /* CLOSE_RANGE_CLOEXEC */);
    ::execv(file.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pidfd);
  return true;
}

}  // namespace platform

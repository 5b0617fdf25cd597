#include "Hostara/core/SelfProcess.h"

#include <chrono>

#include "platform/DateTime.h"
#include "platform/Process.h"

namespace hostara {

std::vector<std::string> CommandLineParams() {
  std::vector<std::string> line = platform::CurrentCommandLine();
  if (!line.empty()) line.erase(line.begin());  // the program name
  return line;
}

std::optional<int64_t> ProcessStartLocalMilliseconds() {
  const auto start = platform::ProcessStartTime(platform::CurrentProcessId());
  if (!start) return std::nullopt;
  const auto utcMs = std::chrono::duration_cast<std::chrono::milliseconds>(start->time_since_epoch()).count();
  // Shift from the UTC count to the local-clock count the log uses.
  const auto utcNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return utcMs + (platform::NowLocalUnixMilliseconds() - utcNow);
}

int ParentProcessId() { return platform::ParentProcessId(platform::CurrentProcessId()); }

}  // namespace hostara

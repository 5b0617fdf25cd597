#include "Hostara/core/SelfProcess.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/DateTime.h"

namespace hostara {

namespace {

std::string ReadProcFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<size_t>(in.gcount()));
  return text;
}

// The fields of /proc/self/stat after the command name, which may itself
// hold blanks and parentheses (it ends at the last ')').
std::vector<std::string> StatFieldsAfterName() {
  const std::string stat = ReadProcFile("/proc/self/stat");
  const size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

}  // namespace

std::vector<std::string> CommandLineParams() {
  const std::string all = ReadProcFile("/proc/self/cmdline");
  std::vector<std::string> params;
  size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) params.emplace_back(all.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return params;
}

std::optional<int64_t> ProcessStartLocalMilliseconds() try {
  // Field 22 of stat (index 19 after state) is the start in clock ticks
  // since boot; "btime" of /proc/stat is the boot in seconds since 1970.
  const std::vector<std::string> fields = StatFieldsAfterName();
  if (fields.size() < 20) return std::nullopt;
  std::istringstream stat(ReadProcFile("/proc/stat"));
  std::string line;
  long long bootSeconds = -1;
  while (std::getline(stat, line)) {
    if (line.rfind("btime ", 0) == 0) bootSeconds = std::stoll(line.substr(6));
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (bootSeconds < 0 || ticks <= 0) return std::nullopt;
  const long long startTicks = std::stoll(fields[19]);
  const long long utcMs = bootSeconds * 1000 + startTicks * 1000 / ticks;
  // Shift from the UTC count to the local-clock count the log uses.
  const auto utcNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return utcMs + (platform::NowLocalUnixMilliseconds() - utcNow);
} catch (const std::exception&) {
  return std::nullopt;  // an unreadable number in /proc
}

int ParentProcessId() try {
  const std::vector<std::string> fields = StatFieldsAfterName();
  return fields.size() < 2 ? 0 : std::stoi(fields[1]);
} catch (const std::exception&) {
  return 0;
}

}  // namespace hostara

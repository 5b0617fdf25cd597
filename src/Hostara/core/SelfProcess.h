// Facts about the running process that the framework reads once: its
// command-line parameters, its start time and its parent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostara {

// The parameters after the program name, as the process was started.
std::vector<std::string> CommandLineParams();

// The process's start as local-clock milliseconds since 1970 (the form
// platform::NowLocalUnixMilliseconds gives); nothing when it cannot be read.
std::optional<int64_t> ProcessStartLocalMilliseconds();

// The parent's process id; 0 when it cannot be read.
int ParentProcessId();

}  // namespace hostara

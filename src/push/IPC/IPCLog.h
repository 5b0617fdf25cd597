// Where the pipe layer's log lines go.
//
// The pipe server and the command table write a few diagnostic lines (levels
// as in the service's log: 1 error, 3 information). The service sets the
// sink once at start; until then, and when none is set, lines are dropped.
#pragma once

#include <functional>
#include <string>

namespace push::ipc {

using TLogSink = std::function<void(int level, const std::string& line)>;

inline constexpr int kLogError = 1;
inline constexpr int kLogInfo = 3;

// Replaces the sink; safe from any thread.
void SetLogSink(TLogSink sink);

// Hands one line to the sink. A sink that throws loses that line only.
void Log(int level, const std::string& line);

}  // namespace push::ipc

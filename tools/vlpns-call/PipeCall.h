// A one-request client of the push service's pipe: what the client library
// does for each command, for the main-road script and the service's tests.
// Text members travel as 8-bit texts in the ANSI code page (GBK).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "push/IPC/MessageData.h"

namespace pipecall {

using Members = std::vector<std::pair<std::string, std::string>>;

// Connects to `pipe`, sends `Command` = `command` with the text members
// (UTF-8 here), reads the answer and closes. Nothing when the pipe does not
// open within `openWait` (nobody serves it) or the exchange fails or takes
// longer than `answerWait` at any step.
std::optional<push::ipc::TMessageData> Call(const std::string& pipe, const std::string& command,
                                            const Members& members, std::chrono::milliseconds openWait,
                                            std::chrono::milliseconds answerWait);
// The same with one bound for both.
inline std::optional<push::ipc::TMessageData> Call(const std::string& pipe, const std::string& command,
                                                   const Members& members, std::chrono::milliseconds timeout) {
  return Call(pipe, command, members, timeout, timeout);
}

// A text member of an answer, as UTF-8.
std::string Text(push::ipc::TMessageData& answer, const std::string& name);

// Every member of an answer as "name=value" lines (Success as true/false).
std::string Describe(push::ipc::TMessageData& answer);

}  // namespace pipecall

// What every export of the client library shares: texts across the export
// boundary, the library's folders, and one command to the service over the
// pipe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "push/IPC/IPCClient.h"
#include "push/IPC/MessageData.h"

namespace vlpnsapi {

// Pipe budgets: SetConfig waits 1 s (and then starts the service), every
// other command 5 s.
inline constexpr uint32_t kSetConfigConnectTimeout = 1000;
inline constexpr uint32_t kCommandConnectTimeout = 5000;
// How long the reading exports wait for the answer to their heartbeat.
inline constexpr uint32_t kSignalAnswerTimeout = 500;

// A text in (NUL-terminated UTF-16) as UTF-8; a null pointer is empty.
std::string FromApi(const char16_t* text);

// Copies `utf8` as UTF-16 with a NUL into the caller's buffer *target, at
// most `maxChars` units in all; a longer text is cut before a character that
// does not fit whole. Nothing when target or *target is null.
void CopyOut(char16_t** target, std::string_view utf8, size_t maxChars);
// The same with the size every error text is bounded by.
void CopyText(char16_t** target, std::string_view utf8);

// The folder of a consumer: <library folder>/data/<id>.
std::filesystem::path ConsumerDir(const std::string& uniRegID);

// The message of the exception being handled (call inside a catch block).
std::string CurrentExceptionText();

// A client of the service's pipe "ParlwickV2", connected when the service
// answered within `connectTimeout` ms (test IsConnected()).
std::unique_ptr<push::ipc::TIPCClient> NewIPCClient(uint32_t connectTimeout);
std::unique_ptr<push::ipc::TMessageData> NewMessageData();

using TCommandValues = std::vector<std::pair<std::string, std::string>>;

// Sends `command` with its text values on a connected client and returns
// the answer: null when the request could not be written, possibly
// incomplete when the answer could not be read (client.AnswerValid()).
std::unique_ptr<push::ipc::TMessageData> RunCommand(push::ipc::TIPCClient& client, std::string_view command,
                                                    const TCommandValues& values);

// "ErrorCode=<code>;ErrorMsg=<message>" of a refused answer; when no whole
// answer came, the client's own code and text stand in for the service's.
std::string ServiceErrorText(push::ipc::TIPCClient& client, push::ipc::TMessageData* answer);

}  // namespace vlpnsapi

namespace vlpnsapi {

// Runs an export's body so that nothing escapes into the host, not even a
// failure while reporting a failure: `onFailure` is the result then.
template <class F, class R>
R Guarded(F&& body, R onFailure) noexcept {
  try {
    return body();
  } catch (...) {
    return onFailure;
  }
}

}  // namespace vlpnsapi

/*
 * Carries out one request and one answer over a fresh pipe connection, then lets callers read the
 * answer. Call gives up with nullopt at the first failed step, and the connection object is
 * released on every way out. Text and Describe work on the answer it returns, after the pipe is
 * gone.
 */
#include "PipeCall.h"

#include "platform/LocalPipe.h"
#include "platform/TextConv.h"
#include "push/IPC/Frame.h"

namespace pipecall {

std::optional<push::ipc::TMessageData> Call(const std::string& pipe, const std::string& command,
                                            const Members& members, std::chrono::milliseconds openWait,
                                            std::chrono::milliseconds answerWait) {
  const std::unique_ptr<platform::LocalPipe> connection = platform::LocalPipe::Connect(pipe, openWait);
  if (!connection) return std::nullopt;
  push::ipc::TMessageData request;
  request.Data().WriteUTF8String("Command", command);
  for (const auto& [name, value] : members) request.Data().WriteUTF8String(name, value);
  if (!push::ipc::WriteFrame(push::ipc::PipeWriter(*connection), request, answerWait).ok()) return std::nullopt;
  push::ipc::TFrameLimits limits;
  // Both limits bound waits within the read, and the write has its own, so a whole call can last
  // longer than answerWait.
  limits.IdleTimeout = answerWait;
  limits.StallTimeout = answerWait;
  push::ipc::TMessageData answer;
  if (!push::ipc::ReadFrame(push::ipc::PipeReader(*connection), limits, answer).ok()) return std::nullopt;
  // The result is ignored because the answer is already complete.
  push::ipc::WriteCloseMarker(push::ipc::PipeWriter(*connection), answerWait);
  return answer;
}

std::string Text(push::ipc::TMessageData& answer, const std::string& name) {
  return answer.Data().ReadUTF8String(name);
}

std::string Describe(push::ipc::TMessageData& answer) {
  std::string text;
  auto names = answer.Data().GetEnumerator();
  // Success is read as a boolean and gives a line such as "Success=true"; the other members are
  // read as text.
  while (names.MoveNext()) {
    const std::string name = names.Current();
    const std::string value =
        name == "Success" ? (answer.Data().ReadBoolean(name) ? "true" : "false") : Text(answer, name);
    text += name + "=" + value + "\n";
  }
  return text;
}

}  // namespace pipecall

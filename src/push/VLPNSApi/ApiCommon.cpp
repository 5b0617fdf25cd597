/*
 * Carries a call from the host to the service and back. Incoming UTF-16 becomes UTF-8, a command
 * and its values are packed into one message and sent, and result texts return to the host's
 * buffer as UTF-16 cut to its size. A caller makes the client, tests that it is connected, runs
 * the command and only then asks for the error text, because that text depends on the state the
 * run left in the client.
 */
#include "push/VLPNSApi/ApiCommon.h"

#include <exception>

#include "platform/TextConv.h"
#include "push/Common/PubUtils.h"
#include "push/IPC/MessageIPC.h"
#include "push/VLPNSApi/VLPNSApi.h"

namespace vlpnsapi {

std::string FromApi(const char16_t* text) {
  if (text == nullptr) return {};
  return platform::Utf16ToUtf8(std::u16string_view(text));
}

void CopyOut(char16_t** target, std::string_view utf8, size_t maxChars) {
  if (target == nullptr || *target == nullptr || maxChars == 0) return;
  const std::u16string text = platform::Utf8ToUtf16(utf8);
  // One unit is kept back for the NUL: with maxChars 4 and a text of five units, length starts at
  // 3, and drops to 2 when the third unit opens a surrogate pair.
  size_t length = std::min(text.size(), maxChars - 1);
  // Never leave the first half of a surrogate pair at the end.
  if (length > 0 && length < text.size() && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) --length;
  char16_t* out = *target;
  text.copy(out, length);
  out[length] = u'\0';
}

void CopyText(char16_t** target, std::string_view utf8) { CopyOut(target, utf8, kTextBufferChars); }

std::filesystem::path ConsumerDir(const std::string& uniRegID) { return push::GetDataDir() / uniRegID; }

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception in flight to sort it by type; with none in flight this would end the
    // process through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::unique_ptr<push::ipc::TIPCClient> NewIPCClient(uint32_t connectTimeout) {
  auto client = std::make_unique<push::ipc::TIPCClient>();
  client->SetServerName(push::ipc::kServiceServerName);
  client->ConnectClient(connectTimeout);
  return client;
}

std::unique_ptr<push::ipc::TMessageData> NewMessageData() { return std::make_unique<push::ipc::TMessageData>(); }

std::unique_ptr<push::ipc::TMessageData> RunCommand(push::ipc::TIPCClient& client, std::string_view command,
                                                    const TCommandValues& values) {
  auto request = NewMessageData();
  // Texts go as 8-bit text in the ANSI code page, which is UTF-8 here, as
  // the service reads them.
  request->Data().WriteUTF8String("Command", command);
  for (const auto& [name, value] : values) request->Data().WriteUTF8String(name, value);
  std::unique_ptr<push::ipc::TMessageData> answer;
  client.ExecuteConnectedRequest(*request, answer);
  return answer;
}

std::string ServiceErrorText(push::ipc::TIPCClient& client, push::ipc::TMessageData* answer) {
  // The null test has to come first, since the return below reads from answer.
  if (answer == nullptr || !client.AnswerValid())
    return "ErrorCode=" + std::to_string(client.LastError()) + ";ErrorMsg=" + client.ErrorDesc();
  return "ErrorCode=" + answer->Data().ReadUTF8String("ErrorCode") +
         ";ErrorMsg=" + answer->Data().ReadUTF8String("ErrorMsg");
}

}  // namespace vlpnsapi

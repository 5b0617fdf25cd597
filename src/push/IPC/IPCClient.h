// The client side of the service's pipe: one request and one answer per
// connection.
//
// ConnectClient waits for the server within a time budget (a server that is
// not there yet, or busy, is waited for); ExecuteConnectedRequest writes one
// request frame and reads one answer frame; DisconnectClient sends the close
// marker and closes. Pipe failures never raise: they are reported through
// IsConnected(), ErrorDesc() and LastError(), which keeps the Windows error
// codes the callers' texts were written for (258 for a connect that ran out
// of time).
//
// One client serves one thread for one exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/LocalPipe.h"
#include "push/IPC/MessageData.h"

namespace push::ipc {

// Windows error codes kept in LastError().
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorReadFault = 30;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorSemTimeout = 121;
inline constexpr uint32_t kErrorPipeBusy = 231;
inline constexpr uint32_t kErrorWaitTimeout = 258;

// The system's text for one of the codes above (for error texts shown to a
// user); "Unknown error <code>" for others.
std::string SysErrorMessage(uint32_t code);

class TIPCClient {
 public:
  TIPCClient();
  ~TIPCClient();  // disconnects first
  TIPCClient(const TIPCClient&) = delete;
  TIPCClient& operator=(const TIPCClient&) = delete;

  // The pipe's name and the machine; setting either rebuilds PipeName().
  // Only the local machine exists here: the computer name is kept for the
  // name only.
  void SetServerName(const std::string& name);
  void SetComputerName(const std::string& name);  // empty: "."
  const std::string& ServerName() const { return FServerName; }
  const std::string& ComputerName() const { return FComputerName; }
  const std::string& PipeName() const { return FPipeName; }

  // 0: reads and writes wait without limit; otherwise their limit in ms.
  void SetExecuteTimeout(uint32_t ms) { FExecuteTimeout = ms; }
  uint32_t ExecuteTimeout() const { return FExecuteTimeout; }

  // Opens the pipe, waiting for the server at most `connectTimeout` ms.
  void ConnectClient(uint32_t connectTimeout);
  // Sends the close marker when open, then closes.
  void DisconnectClient();
  void ReconnectClient(uint32_t connectTimeout);

  // One request on the open connection. `answer` is always a new message,
  // possibly incomplete after a failure (AnswerValid() false).
  void ExecuteConnectedRequest(const TMessageData& request, std::unique_ptr<TMessageData>& answer);
  // Connect, execute when connected, disconnect.
  void ExecuteRequest(const TMessageData& request, uint32_t connectTimeout, std::unique_ptr<TMessageData>& answer);

  bool IsConnected() const { return FIsConnected; }
  bool AnswerValid() const { return FAnswerValid; }
  // Whether the last request found the connection broken before an answer
  // began: the server closed it (or was gone) while the request was written
  // or before the answer's first field (its id length) had come. A
  // time-out, a refused frame or an answer cut short later is not such a
  // break.
  bool BrokeBeforeAnswer() const { return FBrokeBeforeAnswer; }
  const std::string& ErrorDesc() const { return FErrorDesc; }
  uint32_t LastError() const { return FLastError; }

 private:
  void RebuildPipeName();
  void Fail(const char* text, uint32_t code);

  std::string FPipeName;
  std::string FErrorDesc;
  uint32_t FLastError = 0;
  std::string FServerName;
  std::unique_ptr<platform::LocalPipe> FPipeHandle;
  bool FAnswerValid = false;
  bool FBrokeBeforeAnswer = false;
  bool FIsConnected = false;
  std::string FComputerName = ".";
  uint32_t FExecuteTimeout = 0;
};

}  // namespace push::ipc

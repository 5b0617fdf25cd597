/*
 * Carries one request and its answer over a named pipe and turns each failure into a text and a
 * Windows error code. ConnectClient opens the handle, ExecuteConnectedRequest writes a frame and
 * reads one back, and DisconnectClient says goodbye and closes; ExecuteRequest runs the three in
 * that order. They share the pipe handle and the error and answer flags without a lock, so one
 * object must not be used by two threads at once.
 */
#include "push/IPC/IPCClient.h"

#include <exception>

#include "push/IPC/Frame.h"

namespace push::ipc {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The Windows code a failed frame step stands for: a peer that went away is a
// broken pipe, a read or write time-out the semaphore time-out.
uint32_t CodeOf(platform::PipeStatus status, uint32_t otherwise) {
  // Callers pass the fallback that fits their direction: 29 for a write, 30 for a read.
  switch (status) {
    case platform::PipeStatus::Closed: return kErrorBrokenPipe;
    case platform::PipeStatus::TimedOut: return kErrorSemTimeout;
    default: return otherwise;
  }
}

}  // namespace

std::string SysErrorMessage(uint32_t code) {
  switch (code) {
    case 0: return "The operation completed successfully.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorWriteFault: return "The system cannot write to the specified device.";
    case kErrorReadFault: return "The system cannot read from the specified device.";
    case kErrorBrokenPipe: return "The pipe has been ended.";
    case kErrorSemTimeout: return "The semaphore timeout period has expired.";
    case kErrorPipeBusy: return "All pipe instances are busy.";
    case kErrorWaitTimeout: return "The wait operation timed out.";
    default: return "Unknown error " + std::to_string(code);
  }
}

// Builds the name at once, so PipeName() has its prefix before a setter runs.
TIPCClient::TIPCClient() { RebuildPipeName(); }

// May block for up to the marker's one-second limit if the connection is still open.
TIPCClient::~TIPCClient() { DisconnectClient(); }

void TIPCClient::SetServerName(const std::string& name) {
  FServerName = name;
  RebuildPipeName();
}

void TIPCClient::SetComputerName(const std::string& name) {
  FComputerName = name.empty() ? "." : name;
  RebuildPipeName();
}

// Server name demo on the default computer gives \\.\pipe\demo. An open connection is not touched;
// the new name counts from the next ConnectClient.
void TIPCClient::RebuildPipeName() { FPipeName = "\\\\" + FComputerName + "\\pipe\\" + FServerName; }

void TIPCClient::Fail(const char* text, uint32_t code) {
  FErrorDesc = text;
  FLastError = code;
}

// An old handle is dropped here without a close marker; ReconnectClient disconnects first so that
// the server gets one.
void TIPCClient::ConnectClient(uint32_t connectTimeout) {
  FPipeHandle.reset();
  FIsConnected = false;
  FErrorDesc.clear();
  FLastError = 0;
  // The elapsed time tells the two kinds of failure apart. With a budget of 5000 ms, no pipe after
  // 20 ms is reported as 5, and no pipe after the full 5000 ms as 258. A budget of 0 cannot end
  // early, so it gives 258.
  const auto start = Clock::now();
  const milliseconds budget(connectTimeout);
  try {
    // The platform's connect already waits for a missing or busy server
    // until the budget ends.
    FPipeHandle = platform::LocalPipe::Connect(FPipeName, budget);
  } catch (const std::exception&) {
    // An exception is reported as access denied whatever its cause.
    Fail("CreateFile failed while creating new pipe handle", kErrorAccessDenied);
    return;
  }
  if (FPipeHandle) {
    FIsConnected = true;
    return;
  }
  // Anything else than a missing or busy server (a socket of another kind,
  // no right to it) ends the wait early.
  if (Clock::now() - start < budget)
    Fail("CreateFile failed while creating new pipe handle", kErrorAccessDenied);
  else
    Fail("IPC client failed with WAIT timeout", kErrorWaitTimeout);
}

void TIPCClient::DisconnectClient() {
  if (FPipeHandle && FPipeHandle->IsOpen()) {
    // The server may already be gone; the marker is only a courtesy then.
    WriteCloseMarker(PipeWriter(*FPipeHandle), milliseconds(1000));
    FPipeHandle->Close();
  }
  FPipeHandle.reset();
  FIsConnected = false;
}

void TIPCClient::ReconnectClient(uint32_t connectTimeout) {
  DisconnectClient();
  ConnectClient(connectTimeout);
}

// The connection stays open afterwards, whatever the outcome. The flags are cleared first, so they
// describe this request alone.
void TIPCClient::ExecuteConnectedRequest(const TMessageData& request, std::unique_ptr<TMessageData>& answer) {
  FAnswerValid = false;
  FBrokeBeforeAnswer = false;
  FLastError = 0;
  answer.reset();
  if (!FPipeHandle || !FPipeHandle->IsOpen()) {
    Fail("WriteFile failed while writing message ID", kErrorBrokenPipe);
    FBrokeBeforeAnswer = true;
    return;
  }
  // The limit applies to each stage, not to the exchange: with 5000 ms, writing, waiting for the
  // answer to begin and reading its rest may take 5 seconds each, 15 in all.
  const milliseconds timeout = FExecuteTimeout == 0 ? platform::LocalPipe::kInfinite : milliseconds(FExecuteTimeout);

  const TFrameResult written = WriteFrame(PipeWriter(*FPipeHandle), request, timeout);
  if (!written.ok()) {
    // Only a closed pipe counts as a break; a write that timed out may have met a server that is
    // still alive.
    FBrokeBeforeAnswer = written.Pipe == platform::PipeStatus::Closed;
    switch (written.Part) {
      case TFramePart::IdLength:
      case TFramePart::Id: Fail("WriteFile failed while writing message ID", CodeOf(written.Pipe, kErrorWriteFault)); break;
      case TFramePart::DataLength:
        Fail("WriteFile failed while writing message data size", CodeOf(written.Pipe, kErrorWriteFault));
        break;
      case TFramePart::Data:
        Fail("WriteFile failed while writing message chunk", CodeOf(written.Pipe, kErrorWriteFault));
        break;
    }
    return;
  }

  // Created only once the request is fully written, so earlier failures leave the answer null. A
  // failed read leaves it holding whatever had arrived.
  answer = std::make_unique<TMessageData>();
  TFrameLimits limits;
  limits.IdleTimeout = timeout;  // a whole fetch may run before the answer comes
  // With no execute timeout the stall limit keeps its default: the answer may take any time to
  // begin, but must then be complete within 10 seconds.
  if (FExecuteTimeout != 0) limits.StallTimeout = timeout;
  const TFrameResult read = ReadFrame(PipeReader(*FPipeHandle), limits, *answer);
  if (!read.ok()) {
    // Covers a close before or within the eight bytes of the id length. From the id onward the
    // answer has begun, so a later close does not count.
    FBrokeBeforeAnswer = read.Part == TFramePart::IdLength &&
                         (read.Status == TFrameStatus::CloseMarker ||
                          (read.Status == TFrameStatus::Failed && read.Pipe == platform::PipeStatus::Closed));
    // A close marker or a refused length is no answer either.
    const uint32_t code = read.Status == TFrameStatus::Failed ? CodeOf(read.Pipe, kErrorReadFault) : kErrorReadFault;
    // A close marker arrives as IdLength, a refused id length as Id.
    switch (read.Part) {
      case TFramePart::IdLength: Fail("ReadFile failed while reading message ID length", code); break;
      case TFramePart::Id: Fail("ReadFile failed while reading message ID", code); break;
      case TFramePart::DataLength: Fail("ReadFile failed while reading message data size", code); break;
      case TFramePart::Data: Fail("ReadFile failed while reading message data", code); break;
    }
    return;
  }
  FAnswerValid = true;
}

// Disconnecting leaves the error text and code alone, so they can be read after the call, while
// IsConnected() is false by then.
void TIPCClient::ExecuteRequest(const TMessageData& request, uint32_t connectTimeout,
                                std::unique_ptr<TMessageData>& answer) {
  answer.reset();
  ConnectClient(connectTimeout);
  if (FIsConnected) ExecuteConnectedRequest(request, answer);
  DisconnectClient();
}

}  // namespace push::ipc

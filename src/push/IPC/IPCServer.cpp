/*
 * Listens on a named pipe and serves each connection on a pool worker, reading a request frame,
 * calling the request handler and writing the response until the connection ends. One listening
 * thread accepts connections and queues those that find no free worker. FMutex guards the pipe,
 * the pool and the set of open connections, so that Stop can abort them from another thread. Start
 * needs a request handler first; Stop ends the listening thread before it gives up the pool.
 */
#include "push/IPC/IPCServer.h"

#include <cerrno>
#include <deque>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/LocalPipe.h"
#include "push/IPC/IPCLog.h"
#include "push/IPC/TaskPool.h"

namespace push::ipc {
namespace {

using namespace std::chrono_literals;
using platform::LocalPipe;
using platform::LocalPipeServer;
using platform::PipeStatus;
using platform::PipeWait;

constexpr auto kStartupWait = 3000ms;
// The window runs from its first abnormal end, not from the latest: five ends within 30 seconds
// each lead to a restart, a sixth gives up.
constexpr auto kRestartWindow = 30s;
constexpr int kMaxRestarts = 5;
constexpr auto kFirstPause = 100ms;
constexpr auto kLongestPause = 1000ms;
constexpr auto kCreateReportInterval = 60s;
constexpr auto kWaitingPoll = 10ms;

std::string ThreadIdText() {
  std::ostringstream text;
  text << std::this_thread::get_id();
  return text.str();
}

// These are errno values, unlike the client's Windows codes. An errno of 0 becomes EIO, so a
// failure never carries the code for success.
uint32_t CodeOf(PipeStatus status, int error) {
  switch (status) {
    case PipeStatus::Closed: return EPIPE;
    case PipeStatus::TimedOut: return ETIMEDOUT;
    default: return static_cast<uint32_t>(error != 0 ? error : EIO);
  }
}

const char* ReadFailureText(TFramePart part) {
  switch (part) {
    case TFramePart::IdLength: return "ReadFile failed while reading message ID Length";
    case TFramePart::Id: return "ReadFile failed while reading message ID";
    case TFramePart::DataLength: return "ReadFile failed while reading message size";
    case TFramePart::Data: return "ReadFile failed while reading message data";
  }
  return "ReadFile failed";
}

const char* WriteFailureText(TFramePart part) {
  switch (part) {
    case TFramePart::IdLength:
    case TFramePart::Id: return "WriteFile failed while writing message ID and data";
    case TFramePart::DataLength: return "WriteFile failed while writing message size";
    case TFramePart::Data: return "WriteFile failed while writing message data";
  }
  return "WriteFile failed";
}

// Only the two lengths can be refused, so anything but Id means the data length.
std::string RefusedText(const TFrameResult& result) {
  return (result.Part == TFramePart::Id ? "Invalid message ID length: " : "Invalid message size: ") +
         std::to_string(result.Length);
}

}  // namespace

TIPCServer::TIPCServer() = default;

TIPCServer::~TIPCServer() { Stop(); }

// There is no pool before the first Start or after Stop, hence the 0.
size_t TIPCServer::WorkerCount() const {
  const std::lock_guard lock(FMutex);
  return FPool ? FPool->WorkerCount() : 0;
}

// ---- start and stop ----

void TIPCServer::Start() {
  if (!FOnExecuteRequest) throw std::logic_error("OnExecuteRequest not assigned");
  if (FListening) return;
  // A thread that gave up has ended but is still joinable, and assigning a new thread over a
  // joinable one would terminate the process.
  if (FListeningThread.joinable()) FListeningThread.join();  // one that gave up
  FStopping = false;
  FListening = true;
  FNumOfErrors = 0;
  FFirstErrorTime.reset();
  {
    const std::lock_guard lock(FMutex);
    FPipeCreated = false;
    FListeningEnded = false;
    FPool = std::make_unique<TTaskPool>(FMinPoolSize, FMaxPoolSize, FDynamicPool);
  }
  Log(kLogInfo, "TListeningThread.Create:" + ThreadIdText());
  FListeningThread = std::thread([this] { ListeningMain(); });
  // Waits until the pipe exists or the thread has ended, for 3 seconds at most. Running out of
  // time is not an error here: the thread goes on trying to create the pipe.
  std::unique_lock lock(FMutex);
  FChanged.wait_for(lock, kStartupWait, [this] { return FPipeCreated || FListeningEnded; });
}

void TIPCServer::Stop() {
  FListening = false;
  {
    const std::lock_guard lock(FMutex);
    // Set under the lock together with the aborts: a connection is either in the set already and
    // aborted here, or finds the flag when TrackConnection adds it.
    FStopping = true;
    if (FPipe) FPipe->Abort();
    if (FPool) FPool->Abort();
    for (LocalPipe* connection : FConnections) connection->Abort();
  }
  FChanged.notify_all();
  // Must come before the pool is taken away, because the listening thread uses FPool without the
  // lock.
  if (FListeningThread.joinable()) FListeningThread.join();
  // The pool is moved out and destroyed without the lock, since workers need FMutex in
  // UntrackConnection to finish; holding it while waiting for them would deadlock.
  std::unique_ptr<TTaskPool> pool;
  {
    const std::lock_guard lock(FMutex);
    pool = std::move(FPool);
  }
  // Waits for the workers: a connection between frames sees FStopping and
  // ends; a request in progress is answered first.
  pool.reset();
  FContextList.Clear();
}

// Returns true if the full pause went by and false if Stop cut it short. Other notifications on
// FChanged do not end it, as the predicate is tested again.
bool TIPCServer::Pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(FMutex);
  return !FChanged.wait_for(lock, pause, [this] { return FStopping.load(); });
}

void TIPCServer::BackOff() {
  // Successive failures wait 100, 200, 400, 800 and then 1000 ms each; a created pipe or an
  // accepted connection sets the pause back to 0.
  FCreatePause = FCreatePause == 0ms ? std::chrono::milliseconds(kFirstPause)
                                     : std::min(FCreatePause * 2, std::chrono::milliseconds(kLongestPause));
  Pause(FCreatePause);
}

// ---- listening thread ----

void TIPCServer::ListeningMain() {
  Log(kLogInfo, "TListeningThread.Execute线程编号" + ThreadIdText());
  for (;;) {
    bool abnormal = false;
    // RunListening handles standard exceptions in its own loop. What arrives here is an exception
    // of another type, or one thrown by the error handler while a failure was being reported.
    try {
      RunListening();
    } catch (...) {
      abnormal = true;
    }
    if (!abnormal || Stopping()) break;
    if (!RestartAfterAbnormalEnd()) {
      FListening = false;
      break;
    }
    Log(kLogInfo, "TListeningThread.Create:" + ThreadIdText());
    Log(kLogInfo, "TListeningThread.Execute线程编号" + ThreadIdText());
  }
  {
    // Stop may be calling Abort on the same pipe, so it is released under the lock. The ended flag
    // also frees a Start that is still waiting.
    const std::lock_guard lock(FMutex);
    FPipe.reset();
    FListeningEnded = true;
  }
  FChanged.notify_all();
}

void TIPCServer::RunListening() {
  // Only this thread replaces FPipe and, while it runs, FPool stays; both
  // are used here without the lock.
  // Connections that found every worker busy, oldest first, with the time
  // they came; closed unserved when the loop ends.
  std::deque<std::pair<std::shared_ptr<LocalPipe>, std::chrono::steady_clock::time_point>> waiting;
  // The job holds its own share of the pipe, so the connection lives until the worker is done with
  // it. A false result means no worker took it.
  auto serve = [this](const std::shared_ptr<LocalPipe>& pipe) {
    return FPool->TryRun([this, pipe] { ServeConnection(*pipe); });
  };
  while (!Stopping()) {
    try {
      // On failure EnsurePipe has already paused or a stop is under way, so going round again does
      // not spin.
      if (!EnsurePipe()) continue;
      while (!waiting.empty() && serve(waiting.front().first)) waiting.pop_front();
      const auto now = std::chrono::steady_clock::now();
      // Entries are in order of arrival, so the check can end at the first one that has not waited
      // too long.
      while (!waiting.empty() && now - waiting.front().second >= FWorkerWait) {
        waiting.pop_front();  // its client stops waiting now
        Report(nullptr, EBUSY, "All pipe instances are busy.");
      }
      // While connections wait, look for a free worker every few ms.
      std::shared_ptr<LocalPipe> pipe = FPipe->Accept(waiting.empty() ? LocalPipe::kInfinite : kWaitingPoll);
      // No connection came, through the short poll or an abort; the loop condition then looks for
      // a stop.
      if (!pipe) continue;
      FCreatePause = 0ms;
      // A newcomer goes straight to a worker only when nobody is waiting; otherwise it would
      // overtake older connections.
      if (waiting.empty() && serve(pipe)) continue;
      waiting.emplace_back(std::move(pipe), std::chrono::steady_clock::now());
    } catch (const std::system_error& e) {
      Report(nullptr, static_cast<uint32_t>(e.code().value()), e.what());
      BackOff();
    } catch (const std::exception& e) {
      Report(nullptr, 0, e.what());
      BackOff();
    }
  }
}

bool TIPCServer::EnsurePipe() {
  if (FPipe) return true;
  std::unique_ptr<LocalPipeServer> pipe;
  try {
    pipe = LocalPipeServer::Listen(FServerName);
  } catch (const std::system_error& e) {
    // Retried with a growing pause, reported once a minute at most, so a
    // name held by someone else neither spins nor floods the log.
    const auto now = std::chrono::steady_clock::now();
    if (!FLastCreateReport || now - *FLastCreateReport >= kCreateReportInterval) {
      FLastCreateReport = now;
      Report(nullptr, static_cast<uint32_t>(e.code().value()), "Could not create new pipe instance.");
    }
    BackOff();
    return false;
  }
  {
    const std::lock_guard lock(FMutex);
    // Stop may have run while the pipe was being made and found none to abort. Keeping the new
    // pipe would leave Accept waiting with nobody to wake it.
    if (FStopping) return false;
    FPipe = std::move(pipe);
    FPipeCreated = true;
  }
  FChanged.notify_all();
  FCreatePause = 0ms;
  // The next failure after a success is reported at once, without waiting out the minute.
  FLastCreateReport.reset();
  return true;
}

bool TIPCServer::RestartAfterAbnormalEnd() {
  ReportQuietly(nullptr, 0, "Listening thread was terminated abnormally!");
  const auto now = std::chrono::steady_clock::now();
  if (!FFirstErrorTime || now - *FFirstErrorTime > kRestartWindow) {
    FFirstErrorTime = now;
    FNumOfErrors = 0;
  }
  if (FNumOfErrors >= kMaxRestarts) {
    ReportQuietly(nullptr, 0, "Tried to restart listening thread to many times!");
    return false;
  }
  ++FNumOfErrors;
  // A fresh start: the pipe is made anew, with a fresh pause and report.
  FCreatePause = std::chrono::milliseconds(0);
  FLastCreateReport.reset();
  const std::lock_guard lock(FMutex);
  // With the pipe gone, EnsurePipe listens anew on the next pass.
  FPipe.reset();
  return true;
}

// ---- connections ----

void TIPCServer::TrackConnection(LocalPipe& pipe) {
  const std::lock_guard lock(FMutex);
  FConnections.insert(&pipe);
  // Catches a connection that was accepted before Stop but reached its worker only afterwards.
  if (FStopping) pipe.Abort();
}

void TIPCServer::UntrackConnection(LocalPipe& pipe) {
  const std::lock_guard lock(FMutex);
  FConnections.erase(&pipe);
}

void TIPCServer::ServeConnection(LocalPipe& pipe) {
  // Lives on this worker's stack while the registry holds a bare pointer to it, so it must be
  // removed before the function returns. The two flags let the cleanup undo just the steps that
  // succeeded.
  TCommContext context;
  bool registered = false;
  bool tracked = false;
  std::optional<std::string> failure;
  try {
    TrackConnection(pipe);
    tracked = true;
    FContextList.AddContext(context);
    registered = true;
    if (FOnClientConnect) FOnClientConnect(context);
    ServeFrames(pipe, context);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Copied before the cleanup calls below can change it.
  const int error = errno;
  // The peer still reads what was written before the end of our side.
  pipe.ShutdownWrite();
  if (registered) {
    // Runs even if the connect handler threw, with the context still registered. An exception from
    // the handler is dropped so that the removal and closing below still happen.
    try {
      if (FOnClientDisconnect) FOnClientDisconnect(context);
    } catch (...) {
    }
    FContextList.RemoveContext(context);
  }
  // Stop aborts whatever is in the set, so the pointer has to leave it before the pipe is closed
  // and released.
  if (tracked) UntrackConnection(pipe);
  pipe.Close();
  if (failure) ReportQuietly(&context, static_cast<uint32_t>(error), "Error in OnExecuteTask: " + *failure);
}

void TIPCServer::ServeFrames(LocalPipe& pipe, TCommContext& context) {
  const TReadExact read = PipeReader(pipe);
  const TWriteExact write = PipeWriter(pipe);
  for (;;) {
    // Between frames the connection costs nothing: the worker sleeps until
    // the client sends or goes away, the idle limit passes, or Stop wakes it.
    errno = 0;
    switch (pipe.WaitReadable(FLimits.IdleTimeout)) {
      case PipeWait::Readable: break;
      // An abort is how Stop ends an idle connection, so it is not reported as an error.
      case PipeWait::Aborted: return;
      case PipeWait::TimedOut:
        Report(&context, CodeOf(PipeStatus::TimedOut, 0), ReadFailureText(TFramePart::IdLength));
        return;
      case PipeWait::Failed:
        Report(&context, CodeOf(PipeStatus::Failed, errno), ReadFailureText(TFramePart::IdLength));
        return;
    }
    TMessageData request;
    // Cleared so that a failure which sets no errno is reported as EIO rather than with a leftover
    // value.
    errno = 0;
    const TFrameResult got = ReadFrame(read, FLimits, request);
    switch (got.Status) {
      case TFrameStatus::Ok: break;
      case TFrameStatus::CloseMarker:
      case TFrameStatus::Stopped: return;
      // Once a length is refused, the start of the next frame is unknown, so the connection ends.
      case TFrameStatus::Refused: Report(&context, EPROTO, RefusedText(got)); return;
      case TFrameStatus::Failed: Report(&context, CodeOf(got.Pipe, errno), ReadFailureText(got.Part)); return;
    }
    TMessageData response;
    // An exception from the handler goes up to ServeConnection, which closes the connection
    // without a response and reports it.
    FOnExecuteRequest(context, request, response);
    errno = 0;
    // The stall limit covers the whole response, so a client that stops reading cannot hold the
    // worker for longer.
    const TFrameResult sent = WriteFrame(write, response, FLimits.StallTimeout);
    if (!sent.ok()) {
      Report(&context, CodeOf(sent.Pipe, errno), WriteFailureText(sent.Part));
      return;
    }
  }
}

// Without an error handler the report is dropped. An exception from the handler passes to the
// caller; within ServeFrames it ends the connection.
void TIPCServer::Report(TCommContext* context, uint32_t code, const std::string& text) {
  if (FOnServerError) FOnServerError(context, TServerError{code, text});
}

// For the places where an exception from the handler would escape the worker's job or the
// listening thread.
void TIPCServer::ReportQuietly(TCommContext* context, uint32_t code, const std::string& text) noexcept {
  try {
    Report(context, code, text);
  } catch (...) {
  }
}

}  // namespace push::ipc

// The pipe server of the push service.
//
// `TIPCServer` listens on the local pipe named ServerName (the service uses
// "ParlwickV2"; its socket lies in the per-user runtime folder and only
// processes of the same user get through). A listening thread accepts
// connections and hands each to a worker of a pool (MinPoolSize workers at
// once, more while all are busy, at most MaxPoolSize). The worker serves its
// connection to the end: any number of request/answer frames, one at a time,
// each request raised as OnExecuteRequest with an empty answer to fill.
//
// A connection that finds every worker busy at the ceiling waits, in order,
// for a free one; one that waited WorkerWait (5 s, the clients' connect
// budget) is closed unserved, so its client stops waiting for an answer, as
// a client of a pipe whose instances are all busy gives up after its budget.
//
// Connections that stay silent between frames for Limits.IdleTimeout, or
// stall inside a frame for Limits.StallTimeout, are closed, as is one whose
// frame breaks the size limits. Every failure goes to OnServerError with an
// error code (errno values: EPIPE for a peer that went away, ETIMEDOUT,
// EPROTO for a refused frame) and a fixed text.
//
// A listening thread that ends abnormally (an exception escaping its loop)
// is restarted, at most five times within 30 seconds. A pipe that cannot be
// created is retried with a growing pause (100 ms doubling to 1 s).
//
// Threads: Start, Stop and the setters belong to one controlling thread;
// set events and settings before Start. Events run on the listening thread
// (OnServerError with no context) or on a worker (all others).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "push/IPC/CommContext.h"
#include "push/IPC/Frame.h"
#include "push/IPC/MessageData.h"

namespace platform {
class LocalPipe;
class LocalPipeServer;
}  // namespace platform

namespace push::ipc {

class TTaskPool;

struct TServerError {
  uint32_t Code = 0;  // errno value current when the error was reported
  std::string Desc;
};

using TOnExecuteRequest = std::function<void(TCommContext& context, TMessageData& request, TMessageData& response)>;
// `context` is null for errors of the listening thread.
using TOnServerError = std::function<void(TCommContext* context, const TServerError& error)>;
using TOnClientEvent = std::function<void(TCommContext& context)>;

class TIPCServer {
 public:
  TIPCServer();
  TIPCServer(const TIPCServer&) = delete;
  TIPCServer& operator=(const TIPCServer&) = delete;
  ~TIPCServer();  // Stop

  const std::string& ServerName() const { return FServerName; }
  void SetServerName(std::string name) { FServerName = std::move(name); }

  size_t MinPoolSize() const { return FMinPoolSize; }
  void SetMinPoolSize(size_t size) { FMinPoolSize = size; }
  bool DynamicPool() const { return FDynamicPool; }
  void SetDynamicPool(bool dynamic) { FDynamicPool = dynamic; }
  size_t MaxPoolSize() const { return FMaxPoolSize; }
  void SetMaxPoolSize(size_t size) { FMaxPoolSize = size; }
  std::chrono::milliseconds WorkerWait() const { return FWorkerWait; }
  void SetWorkerWait(std::chrono::milliseconds wait) { FWorkerWait = wait; }

  const TFrameLimits& Limits() const { return FLimits; }
  void SetLimits(const TFrameLimits& limits) { FLimits = limits; }

  void SetOnExecuteRequest(TOnExecuteRequest handler) { FOnExecuteRequest = std::move(handler); }
  void SetOnServerError(TOnServerError handler) { FOnServerError = std::move(handler); }
  void SetOnClientConnect(TOnClientEvent handler) { FOnClientConnect = std::move(handler); }
  void SetOnClientDisconnect(TOnClientEvent handler) { FOnClientDisconnect = std::move(handler); }

  // Starts the listening thread and waits up to 3 s for the pipe to exist.
  // Throws std::logic_error "OnExecuteRequest not assigned" without a handler.
  void Start();
  // Ends the listening thread; connections between frames are closed, a
  // request in progress is answered first.
  void Stop();
  void Restart() {
    Stop();
    Start();
  }

  bool Listening() const { return FListening; }
  // Live connections, and workers of the pool (0 while stopped).
  size_t ConnectionCount() const { return FContextList.Count(); }
  size_t WorkerCount() const;

 private:
  void ListeningMain();
  // One run of the accept loop; returns when stopped, throws when it fails.
  void RunListening();
  // False when the pipe could not be made (after the pause) or on stop.
  bool EnsurePipe();
  // Decides on a restart after an abnormal end; false: give up.
  bool RestartAfterAbnormalEnd();
  void ServeConnection(platform::LocalPipe& pipe);
  // Adds / removes a connection that Stop must wake; one added after Stop
  // is woken at once.
  void TrackConnection(platform::LocalPipe& pipe);
  void UntrackConnection(platform::LocalPipe& pipe);
  void ServeFrames(platform::LocalPipe& pipe, TCommContext& context);
  void Report(TCommContext* context, uint32_t code, const std::string& text);
  // The same, for places where an exception of the handler must not escape.
  void ReportQuietly(TCommContext* context, uint32_t code, const std::string& text) noexcept;
  // Sleeps up to `pause` unless Stop comes first; false on stop.
  bool Pause(std::chrono::milliseconds pause);
  // Pauses after a failed cycle: 100 ms, doubling up to 1 s.
  void BackOff();
  bool Stopping() const { return FStopping.load(); }

  std::string FServerName;
  size_t FMinPoolSize = 5;
  bool FDynamicPool = true;
  size_t FMaxPoolSize = 32;
  std::chrono::milliseconds FWorkerWait{5000};
  TFrameLimits FLimits;
  TOnExecuteRequest FOnExecuteRequest;
  TOnServerError FOnServerError;
  TOnClientEvent FOnClientConnect;
  TOnClientEvent FOnClientDisconnect;

  TCommContextList FContextList;
  std::atomic<bool> FListening{false};
  std::atomic<bool> FStopping{false};

  // Shared between the controlling and the listening thread.
  mutable std::mutex FMutex;
  std::condition_variable FChanged;  // pipe created, listening ended, stop
  std::unique_ptr<platform::LocalPipeServer> FPipe;
  std::unique_ptr<TTaskPool> FPool;
  // Connections being served; Stop wakes those that wait for a request.
  std::set<platform::LocalPipe*> FConnections;
  bool FPipeCreated = false;
  bool FListeningEnded = false;

  // Restart window, used by the listening thread only.
  int FNumOfErrors = 0;
  std::optional<std::chrono::steady_clock::time_point> FFirstErrorTime;
  // Pause before the next try to create the pipe, and report throttling.
  std::chrono::milliseconds FCreatePause{0};
  std::optional<std::chrono::steady_clock::time_point> FLastCreateReport;

  std::thread FListeningThread;
};

}  // namespace push::ipc

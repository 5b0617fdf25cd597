// The core of the push-message service VLPNS.
//
// `TCore` keeps the consumers the service knows (TConsumerProvider), gives
// each a lock and a scheduled event whose firings queue the consumer for a
// fetch, and runs the queued fetches one at a time on its own thread, the
// core thread. It also owns the pipe command table through which the client
// library configures consumers, triggers fetches, sends receipts and sends
// heartbeats (the handlers live in Core/IPC.cpp).
//
// Threads: the core thread (fetches), one schedule thread per consumer plus a
// short-lived thread per firing (PushObtainMessageTask), the pipe workers
// (the command handlers). Per-consumer serialisation comes from the
// consumer's lock: held around every fetch, receipt, heartbeat and the
// save-and-reload of a configuration. The fetch queue, the lock table and the
// event table have locks of their own and are never held across a fetch.
//
// Sound behaviour beyond the plain design:
//  - an error inside one consumer's fetch is logged and recorded as that
//    consumer's last error; the core thread goes on with the others;
//  - a consumer already waiting in the queue is not queued again;
//  - a configuration whose file cannot be written is refused.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/intf/Interface.h"
#include "push/Core/Consumer.Provider.h"
#include "push/Core/FileDownloader.h"
#include "push/Core/IPC.h"
#include "push/Core/MessageClient.h"
#include "push/Core/Protocol.h"
#include "push/Core/Scheduler.h"

namespace push {

// The named mutex that keeps the service to one instance per user.
inline constexpr const char* kServiceMutexName = "{42C67654-904C-446E-9FFB-38467BAD67D8}";
// The lock that keeps the service to one instance per program folder: an
// flock on data/VLPNS.lock (platform::FileLock on data/VLPNS), held while
// the service runs; the first-start clearing of data/ keeps the file.
inline constexpr const char* kInstanceLockName = "VLPNS";
inline constexpr const char* kInstanceLockFile = "VLPNS.lock";

// config.ini beside the program, section [system].
struct TCoreConfig {
  bool isInit = true;
  int RetryCount = 3;
  int TimeInc = 300;
  std::string host;
  std::string filehost;
  // Largest file downloaded for a message, in bytes (MaxDownloadSize).
  std::uint64_t MaxDownloadSize = 256u << 20;
  // Largest answer of the message server taken, in bytes (MaxAnswerSize):
  // a fetch whose answer is longer fails with kAnswerTooLargeCode.
  std::uint64_t MaxAnswerSize = 16u << 20;
};

// Reads config.ini in `moduleDir`. When `isInit` is true (also for a missing
// file) the folders data and Files beside it are removed with their content
// and `isInit` is written back as false.
TCoreConfig LoadCoreConfig(const std::filesystem::path& moduleDir);

// Removes a folder with everything in it; symbolic links are removed as
// links, never followed. Failures are ignored.
void RemoveFolderTree(const std::filesystem::path& folder);

// A consumer is alive while the whole seconds between its last heartbeat and
// `now` (either way) are at most its time-out.
bool IsConsumerAlive(IConsumer& consumer, platform::TDateTime now);

class TCore {
 public:
  // Everything the service needs before its thread runs: settings, the
  // message client, the stored consumers with their locks and scheduled
  // events, and the pipe command table (which starts the pipe server).
  explicit TCore(std::filesystem::path moduleDir = GetModuleDir(), std::string pipeName = ipc::kServiceServerName);
  TCore(const TCore&) = delete;
  TCore& operator=(const TCore&) = delete;
  // Ends the core thread, the scheduled events and the pipe server.
  ~TCore();

  // Starts the core thread.
  void Run();
  // Asks the core thread to end; WaitFor waits until it has.
  void Terminate();
  void WaitFor();
  bool Finished() const { return FFinished.load(); }

  // Whether the consumer is alive (or `force`); creates its scheduled event
  // or updates its plan.
  bool CheckConsumer(const ConsumerPtr& consumer, bool force);
  // The handler of every scheduled event: queues the consumer when alive.
  void PushObtainMessageTask(TScheduledEvent& event);
  // Applies a configuration: lock, optional save (raising when the file
  // cannot be written), reload into the registry, forced check.
  void DoSetConfig(const ConsumerPtr& consumer, bool isSave);
  // A heartbeat: the registered consumer's LastFetchTime becomes now.
  void SaveSignal(const std::string& consumerId);

  // The pipe commands (Core/IPC.cpp).
  void OnHttpFetch(ipc::TCommContext& context, ipc::TMessageData& request, ipc::TMessageData& response);
  void OnSetConfig(ipc::TCommContext& context, ipc::TMessageData& request, ipc::TMessageData& response);
  void OnFeedback(ipc::TCommContext& context, ipc::TMessageData& request, ipc::TMessageData& response);
  void OnGetLastNetError(ipc::TCommContext& context, ipc::TMessageData& request, ipc::TMessageData& response);
  void OnSignal(ipc::TCommContext& context, ipc::TMessageData& request, ipc::TMessageData& response);

  const TCoreConfig& Config() const { return FConfig; }
  TConsumerProvider& ConsumerProvider() { return *FConsumerProvider; }
  // Consumers waiting in the fetch queue.
  size_t QueuedCount();

 private:
  using ConsumerLock = std::shared_ptr<std::mutex>;

  void Execute();
  // The lock of a consumer, or nullptr when it has none.
  ConsumerLock FindLock(const std::string& consumerId);
  ConsumerLock FindOrCreateLock(const std::string& consumerId);
  // One fetch for a consumer whose lock the caller holds. An error is
  // recorded as the consumer's last error and logged, never passed on.
  void FetchLocked(const ConsumerPtr& consumer);
  // Adds the consumer to the queue unless it is waiting there already.
  void Enqueue(const ConsumerPtr& consumer);

  const std::filesystem::path FModuleDir;
  TCoreConfig FConfig;

  std::mutex FCriticalSection;  // the whole of CheckConsumer
  // Released in this order's reverse: the client, the protocol it uses, then
  // the download thread the protocol hands work to.
  std::unique_ptr<TFileDownloader> FFileDownloader;
  std::unique_ptr<TProtocol> FProtocol;
  std::unique_ptr<TMessageClient> FMessageClient;
  std::unique_ptr<TConsumerProvider> FConsumerProvider;
  intf::IntfPtr<ipc::IMessageIPC> FMessageIPC;

  std::mutex FEventLock;  // FSchEventList
  std::map<std::string, std::shared_ptr<TScheduledEvent>> FSchEventList;

  std::mutex FTaskLock;  // FTaskList
  std::deque<ConsumerPtr> FTaskList;

  std::mutex FLockTableLock;  // FCriticalSectionList
  std::map<std::string, ConsumerLock> FCriticalSectionList;

  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::mutex FWakeLock;
  std::condition_variable FWake;
  std::thread FThread;
};

}  // namespace push

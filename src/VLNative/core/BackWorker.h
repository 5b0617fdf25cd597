// Background workers: named, shared job objects, each running its work on a
// thread of its own and reporting start, progress, feedback and completion
// back to the plug-in's main thread (AnonymousFunction.h: OnMainThread,
// PostToMainThread), in the order the worker thread reported them.
//
// Event kinds of a handler (worker, kind, param1, param2, progress, result):
//   0 start     on the thread calling Execute   UserData, UserData2
//   1 work      on the worker thread            0, 0
//   2 progress  on the main thread              UserData, UserData2, value
//   3 complete  on the main thread              UserData, UserData2, 0, 1 when cancelled
//   4 feedback  on the main thread              the two feedback values
//
// A worker is never ended by force: releasing the last reference of a
// working worker requests a cancel, logs it and leaves the thread its own
// reference; ShutdownWorkers (library unload) cancels and joins every run.
// Every wait of a worker (the waiting variants, WaitFor off the main thread)
// wakes on that shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vlnative {

class EBackgroundWorker : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TBackgroundWorker;
using IBackgroundWorker = std::shared_ptr<TBackgroundWorker>;
using TWorkEvent = std::function<void(TBackgroundWorker& worker, uint8_t kind, int32_t param1, int32_t param2,
                                      int32_t progress, int32_t result)>;

class TBackgroundWorker : public std::enable_shared_from_this<TBackgroundWorker> {
 public:
  // A new worker, named "Background Worker"; hand out only the result.
  static IBackgroundWorker Create();
  ~TBackgroundWorker();

  std::string GetName() const;
  void SetName(const std::string& name);
  std::string GetGroupName() const;
  void SetGroupName(const std::string& name);
  bool GetDone() const { return done_; }
  void SetDone(bool v) { done_ = v; }
  bool GetCancellationPending() const { return cancellationPending_; }
  bool GetCancelled() const { return cancelled_; }
  bool GetIsWorking() const { return working_; }
  std::thread::id GetThreadID() const;
  int32_t GetUserData() const { return userData_; }
  void SetUserData(int32_t v) { userData_ = v; }
  int32_t GetUserData2() const { return userData2_; }
  void SetUserData2(int32_t v) { userData2_ = v; }
  std::shared_ptr<void> GetUserIntf() const { return userIntf_; }
  void SetUserIntf(std::shared_ptr<void> v) { userIntf_ = std::move(v); }
  void SetOnWork(TWorkEvent e) { onWork_ = std::move(e); }
  void SetOnWorkProc(TWorkEvent e) { onWorkProc_ = std::move(e); }
  bool HasOnWork() const { return static_cast<bool>(onWork_); }

  void Execute();
  void ExecuteWith(TWorkEvent onWork);
  void ExecuteProc(TWorkEvent onWorkProc);
  // Requests a cancel; whether the worker was working.
  bool Cancel();
  // Returns when the run has completed (its complete event has run). On the
  // main thread it serves the main thread's events meanwhile.
  void WaitFor();

  // Only from the worker thread, inside the work event.
  void ReportProgress(int32_t value);
  void ReportProgressWait(int32_t value);
  void ReportFeedback(int32_t a, int32_t b);
  void ReportFeedbackWait(int32_t a, int32_t b);
  void Synchronize(const std::function<void(void*)>& method, void* param);
  void AcceptCancellation();
  // Waits `time` in short steps; false as soon as a cancel is pending (the
  // wait then ends early).
  bool Pause(std::chrono::milliseconds time);

 private:
  struct Run;
  TBackgroundWorker() = default;
  void CheckWorkerThread(const char* operation) const;
  void Fire(const char* where, uint8_t kind, int32_t p1, int32_t p2, int32_t progress, int32_t result);
  // Posts `fn` to the main thread; with `wait`, returns once it has run
  // (or the workers are shut down).
  void ToMain(std::function<void()> fn, bool wait);
  void Completed(bool cancelled);
  void OwnerReleased();
  friend void ShutdownWorkers(bool release);

  mutable std::mutex lock_;
  std::string name_ = "Background Worker";
  std::string group_;
  std::atomic<bool> done_{false};
  std::atomic<bool> working_{false};
  std::atomic<bool> cancellationPending_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> released_{false};
  int32_t userData_ = 0;
  int32_t userData2_ = 0;
  std::shared_ptr<void> userIntf_;
  TWorkEvent onWork_;
  TWorkEvent onWorkProc_;
  std::thread thread_;
  std::thread::id threadId_;
  std::weak_ptr<TBackgroundWorker> self_;
  std::condition_variable completedCv_;
  uint64_t runs_ = 0;      // runs started
  uint64_t finished_ = 0;  // runs completed
};

// A list of named workers, swept of finished ones by a timer. Names are
// compared with their letter case (a name often holds a URL or a file
// name, and those differ by case here); group names without it.
class TBackgroundWorkerList {
 public:
  explicit TBackgroundWorkerList(std::chrono::milliseconds sweepInterval = std::chrono::milliseconds(10000));
  ~TBackgroundWorkerList();
  TBackgroundWorkerList(const TBackgroundWorkerList&) = delete;
  TBackgroundWorkerList& operator=(const TBackgroundWorkerList&) = delete;

  int GetCount();
  IBackgroundWorker GetItem(int index);
  IBackgroundWorker FindByName(const std::string& name);
  void SetItem(int index, IBackgroundWorker worker);
  void SetItemByName(const std::string& name, IBackgroundWorker worker);
  void Sweep();
  int AddWorker(IBackgroundWorker worker);
  IBackgroundWorker Add(const std::string& name, const std::string& groupName = "");
  void ClearGroup(const std::string& groupName);
  void CancelAll(const std::string& groupName, bool wait);
  void Delete(int index);
  void Insert(int index, IBackgroundWorker worker);
  int IndexOf(const IBackgroundWorker& worker);
  int IndexOfName(const std::string& name, const std::string& groupName = "");
  int Remove(const IBackgroundWorker& worker);
  IBackgroundWorker First();
  IBackgroundWorker Last();
  // Whether the sweep timer runs now (exactly while the list has entries).
  bool TimerEnabled();

 private:
  void Changed();
  std::recursive_mutex lock_;
  std::vector<IBackgroundWorker> items_;
  std::string defaultGroup_;
  bool sweeping_ = false;
  bool destroying_ = false;
  struct Timer;
  std::unique_ptr<Timer> timer_;
};

// A message for the factory's handler chain.
struct TWorkerMessage {
  uint32_t Msg = 0;
  intptr_t WParam = 0;
  intptr_t LParam = 0;
  intptr_t Result = 0;
};
using TMessageHandler = std::function<void(TWorkerMessage& message, bool& handled)>;

class TWorkerFactory {
 public:
  TWorkerFactory();
  ~TWorkerFactory();
  TBackgroundWorkerList& WorkerList();
  IBackgroundWorker CreateWorker(const std::string& name, const std::string& groupName, TWorkEvent onWork);
  IBackgroundWorker CreateWorkerProc(TWorkEvent onWorkProc, const std::string& name, const std::string& groupName);
  std::unique_ptr<TBackgroundWorkerList> CreateWorkerList();
  void RestartWorker(const IBackgroundWorker& worker);
  void RunWorker(const IBackgroundWorker& worker, TWorkEvent onWork);
  void RunWorkerProc(const IBackgroundWorker& worker, TWorkEvent onWorkProc);
  void CancelWorker(const IBackgroundWorker& worker);
  void FreeWorker(IBackgroundWorker& worker);

  // Handlers are offered a message from the last added to the first, then
  // OnMessage; the first that sets `handled` ends it.
  int AddMessageHandler(TMessageHandler handler);
  void DeleteMessageHandler(int index);
  void ClearMessageHandlers();
  void SetOnMessage(TMessageHandler handler);
  // Handled on the main thread; SendMessage waits and answers the result.
  intptr_t SendMessage(uint32_t msg, intptr_t wParam, intptr_t lParam);
  void PostMessage(uint32_t msg, intptr_t wParam, intptr_t lParam);

 private:
  void Dispatch(TWorkerMessage& message);
  std::mutex lock_;
  std::unique_ptr<TBackgroundWorkerList> list_;
  std::vector<TMessageHandler> handlers_;
  TMessageHandler onMessage_;
};

// The process-wide factory (made on first use) and its default list.
TWorkerFactory& WorkerFactory();
TBackgroundWorkerList& DefaultWorkerList();
// The default list when the factory exists, else nullptr (never makes one).
TBackgroundWorkerList* ExistingDefaultWorkerList();
// Library unload: cancels every running worker and joins its thread.
// With `release` the process-wide state goes too (the library's last step).
void ShutdownWorkers(bool release = false);
// Number of worker threads not yet joined (for tests).
size_t LiveWorkerThreads();

}  // namespace vlnative

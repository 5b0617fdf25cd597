// The worker pool of the pipe server.
//
// Starts `minSize` workers at once. A task goes to an idle worker, or to a
// new one while fewer than `maxSize` exist; WaitForRoom lets the caller wait
// until that is possible, so the number of threads has a ceiling. With
// `dynamic`, a worker that finishes a task while more than `minSize` exist is
// retired. Destruction tells every worker to end once its task is done and
// waits for all of them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace push::ipc {

class TTaskPool {
 public:
  using TTask = std::function<void()>;

  TTaskPool(size_t minSize, size_t maxSize, bool dynamic);
  TTaskPool(const TTaskPool&) = delete;
  TTaskPool& operator=(const TTaskPool&) = delete;
  ~TTaskPool();

  // Waits until Run can start a task at once; false once Abort ran.
  bool WaitForRoom();
  // Makes every waiting and later WaitForRoom return false.
  void Abort();
  // Starts `task` on an idle or a new worker (the caller made room first).
  // An exception escaping a task is swallowed: the task reports its own.
  void Run(TTask task);
  // Starts `task` when a worker can take it at once; false (and `task`
  // dropped) when every worker is busy at the ceiling or after Abort.
  bool TryRun(TTask task);

  size_t WorkerCount() const;

 private:
  bool HasRoom() const;  // under mutex_
  void StartWorker();    // under mutex_
  void WorkerMain(uint64_t key);
  void JoinRetired();

  const size_t minSize_;
  const size_t maxSize_;
  const bool dynamic_;

  mutable std::mutex mutex_;
  std::condition_variable taskReady_;
  std::condition_variable roomFreed_;
  std::deque<TTask> tasks_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<std::thread> retired_;  // ended; joined by the next Run or the destructor
  uint64_t nextKey_ = 0;
  size_t live_ = 0;  // workers not retired
  size_t idle_ = 0;  // workers waiting for a task
  bool ending_ = false;
  bool aborted_ = false;
};

}  // namespace push::ipc

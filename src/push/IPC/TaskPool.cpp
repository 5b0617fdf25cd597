#include "push/IPC/TaskPool.h"

#include <algorithm>

namespace push::ipc {

TTaskPool::TTaskPool(size_t minSize, size_t maxSize, bool dynamic)
    : minSize_(minSize),
      // A fixed pool never grows past its first workers.
      maxSize_(std::max<size_t>(dynamic ? std::max(minSize, maxSize) : minSize, 1)),
      dynamic_(dynamic) {
  const std::lock_guard lock(mutex_);
  for (size_t i = 0; i < minSize_; ++i) StartWorker();
}

TTaskPool::~TTaskPool() {
  std::map<uint64_t, std::thread> threads;
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
    aborted_ = true;
    // From here on no worker retires, so threads_ is no longer touched.
    threads.swap(threads_);
  }
  taskReady_.notify_all();
  roomFreed_.notify_all();
  for (auto& [key, thread] : threads) thread.join();
  JoinRetired();
}

bool TTaskPool::HasRoom() const {
  return idle_ > tasks_.size() || live_ < maxSize_;
}

void TTaskPool::StartWorker() {
  const uint64_t key = nextKey_++;
  // The new worker waits for mutex_, which the caller holds, before it
  // looks at the counts; a thread that cannot be made changes nothing.
  std::thread thread([this, key] { WorkerMain(key); });
  ++live_;
  threads_.emplace(key, std::move(thread));
}

bool TTaskPool::WaitForRoom() {
  std::unique_lock lock(mutex_);
  roomFreed_.wait(lock, [this] { return aborted_ || HasRoom(); });
  return !aborted_;
}

void TTaskPool::Abort() {
  {
    const std::lock_guard lock(mutex_);
    aborted_ = true;
  }
  roomFreed_.notify_all();
}

void TTaskPool::Run(TTask task) {
  JoinRetired();
  {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ < tasks_.size() && live_ < maxSize_) StartWorker();
  }
  taskReady_.notify_one();
}

bool TTaskPool::TryRun(TTask task) {
  JoinRetired();
  {
    const std::lock_guard lock(mutex_);
    if (aborted_ || !HasRoom()) return false;
    tasks_.push_back(std::move(task));
    if (idle_ < tasks_.size() && live_ < maxSize_) StartWorker();
  }
  taskReady_.notify_one();
  return true;
}

size_t TTaskPool::WorkerCount() const {
  const std::lock_guard lock(mutex_);
  return live_;
}

void TTaskPool::JoinRetired() {
  std::vector<std::thread> retired;
  {
    const std::lock_guard lock(mutex_);
    retired.swap(retired_);
  }
  for (auto& thread : retired) thread.join();
}

void TTaskPool::WorkerMain(uint64_t key) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    roomFreed_.notify_all();
    taskReady_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) break;  // ending, nothing left to do
    TTask task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // release what the task holds before the next wait
    lock.lock();
    if (ending_) break;
    if (dynamic_ && live_ > minSize_) {
      // Retire: hand our own thread object over to be joined by someone else.
      --live_;
      if (auto it = threads_.find(key); it != threads_.end()) {
        retired_.push_back(std::move(it->second));
        threads_.erase(it);
      }
      roomFreed_.notify_all();
      return;
    }
  }
  --live_;
  roomFreed_.notify_all();
}

}  // namespace push::ipc

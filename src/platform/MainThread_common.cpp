/*
 * Holds one process-wide task queue that any thread may fill and the main thread empties. The main
 * loop alternates between running a batch, asking its condition and sleeping until work, a wake-up
 * or the end of the step. The worker variant is the same loop with the worker's end as its
 * condition.
 */
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/MainThread.h"

namespace platform {

// Defined per platform: whether the calling thread is the process's first.
bool IsInitialThread();

namespace {

// `mutex` guards the fields below `wake`; notifications are sent after it is released.
struct Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  // Remembers a wake-up that arrives while the main thread is busy, so its next wait returns at
  // once.
  bool woken = false;
  std::optional<std::thread::id> mainThread;  // empty: the initial thread
  std::function<void(std::exception_ptr)> onException;
};

Queue& TheQueue() {
  // Never destroyed: worker threads may still queue while the program ends.
  static Queue* queue = new Queue;
  return *queue;
}

void ReportException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unhandled exception in a main-thread task: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "unhandled exception in a main-thread task\n");
  }
}

// Waits until work arrives, WakeMainThread is called or `step` passes.
void WaitForWork(std::chrono::milliseconds step) {
  Queue& q = TheQueue();
  std::unique_lock lock(q.mutex);
  q.wake.wait_for(lock, step, [&] { return !q.tasks.empty() || q.woken; });
  q.woken = false;
}

}  // namespace

bool IsMainThread() {
  Queue& q = TheQueue();
  std::lock_guard lock(q.mutex);
  return q.mainThread ? *q.mainThread == std::this_thread::get_id() : IsInitialThread();
}

void MakeMainThread() {
  Queue& q = TheQueue();
  std::lock_guard lock(q.mutex);
  q.mainThread = std::this_thread::get_id();
}

void QueueOnMainThread(std::function<void()> task) {
  Queue& q = TheQueue();
  {
    std::lock_guard lock(q.mutex);
    q.tasks.push_back(std::move(task));
  }
  q.wake.notify_all();
}

void SetMainThreadExceptionHandler(std::function<void(std::exception_ptr)> handler) {
  Queue& q = TheQueue();
  std::lock_guard lock(q.mutex);
  q.onException = std::move(handler);
}

void WakeMainThread() {
  Queue& q = TheQueue();
  {
    std::lock_guard lock(q.mutex);
    q.woken = true;
  }
  q.wake.notify_all();
}

bool ProcessMainThreadQueue() {
  Queue& q = TheQueue();
  std::deque<std::function<void()>> batch;
  std::function<void(std::exception_ptr)> onException;
  {
    std::lock_guard lock(q.mutex);
    // Taking the whole batch lets tasks run without the lock, so a task may queue more. If the
    // first of two tasks queues a third, this call runs two and the third waits for the next call.
    batch.swap(q.tasks);
    onException = q.onException;
  }
  for (auto& task : batch) {
    try {
      task();
    } catch (...) {
      if (onException)
        onException(std::current_exception());
      else
        ReportException(std::current_exception());
    }
  }
  return !batch.empty();
}

void RunMainLoop(const std::function<bool()>& done, std::chrono::milliseconds step) {
  for (;;) {
    // Runs before the condition is asked, so `done` sees the effects of the tasks, and work
    // already queued runs even if it holds from the start.
    ProcessMainThreadQueue();
    if (done()) return;
    WaitForWork(step);
  }
}

void RunMainLoopWithWorker(std::function<void()> worker, std::chrono::milliseconds step) {
  std::atomic<bool> finished{false};
  std::exception_ptr error;
  std::thread thread([&] {
    try {
      worker();
    } catch (...) {
      error = std::current_exception();
    }
    // The flag must be set before the wake-up; otherwise the loop could ask too early and sleep
    // another step.
    finished = true;
    WakeMainThread();
  });
  RunMainLoop([&] { return finished.load(); }, step);
  // The thread uses this frame's locals by reference, so it must end before they go; joining also
  // makes `error` safe to read.
  thread.join();
  // Work the worker queued just before it ended still runs here.
  ProcessMainThreadQueue();
  if (error) std::rethrow_exception(error);
}

}  // namespace platform

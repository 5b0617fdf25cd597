// Work queue of the main thread, for programs without windows.
//
// Some work must run on the main thread (the one that owns the program's
// objects); worker threads hand it over and either wait for the result
// (RunOnMainThread) or go on (QueueOnMainThread). The main thread drains the
// queue in its main loop, which waits in short steps for a worker thread or a
// condition and runs the queued work in between.
//
// The main thread is the process's initial thread until MakeMainThread names
// another one. Called on the main thread itself, RunOnMainThread runs the task
// at once, so it never deadlocks on itself.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace platform {

bool IsMainThread();
// Makes the calling thread the main thread (for a library driven from a
// thread other than the process's first one).
void MakeMainThread();

// Queues `task` for the main thread and returns at once. When a queued task
// throws, the exception goes to the handler below; the queue goes on.
void QueueOnMainThread(std::function<void()> task);

// What happens to an exception of a queued task (default: a line on
// stderr). Called on the main thread; the handler itself must not throw.
void SetMainThreadExceptionHandler(std::function<void(std::exception_ptr)> handler);

// Runs `task` on the main thread and waits for it; returns its result or
// rethrows its exception in the caller. The main thread must be draining the
// queue (RunMainLoop...), else the caller waits until it does.
template <class F>
std::invoke_result_t<F&> RunOnMainThread(F&& task) {
  using Result = std::invoke_result_t<F&>;
  if (IsMainThread()) return task();
  auto job = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(task));
  std::future<Result> done = job->get_future();
  QueueOnMainThread([job] { (*job)(); });
  return done.get();
}

// Runs the tasks queued so far; on the main thread only. Returns whether it
// ran any.
bool ProcessMainThreadQueue();

// The main loop: drains the queue until `done()` holds, waking at least
// every `step` to ask it (and at once when work arrives).
void RunMainLoop(const std::function<bool()>& done, std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Runs `worker` on a new thread and keeps draining the main-thread queue
// until it ends; rethrows what the worker threw.
void RunMainLoopWithWorker(std::function<void()> worker, std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Wakes a waiting main loop so that it asks its condition again now.
void WakeMainThread();

// A host whose main thread runs an event loop of its own (Qt's) names the
// routine that serves that loop once; a library with its own copy of this
// layer, waiting on the host's main thread (a server exchange), then keeps
// the host's windows and timers served through PumpHostEvents. The routine
// stays published for the process (nullptr takes it back).
void PublishHostEventPump(void (*pump)());
// On the main thread: runs the published pump once; false when there is
// none (or not on the main thread).
bool PumpHostEvents();

}  // namespace platform

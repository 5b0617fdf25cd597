/*
 * Exercises a worker pool through WaitForRoom, Run, WorkerCount and Abort: growth from its minimum
 * to its cap, blocking at the cap, release by Abort and recovery from a throwing task. Each test
 * asks for room before each Run. In the first two tests promises hold the tasks, so the pool is
 * known to be busy when it is checked.
 */
#include "push/IPC/TaskPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using push::ipc::TTaskPool;

TEST(TaskPool, GrowsWhileBusyUpToItsCapThenShrinksToItsMinimum) {
  TTaskPool pool(2, 4, true);
  EXPECT_EQ(pool.WorkerCount(), 2u);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.WaitForRoom());
    // Each task copies the shared_future, so the four waits go through separate objects and one
    // set_value frees them all.
    pool.Run([&, released] {
      ++running;
      released.wait();
    });
  }
  ASSERT_TRUE(vltest::WaitUntil([&] { return running == 4; }));
  EXPECT_EQ(pool.WorkerCount(), 4u);

  // At the cap: WaitForRoom blocks until a task ends.
  std::atomic<bool> gotRoom{false};
  std::thread waiter([&] { gotRoom = pool.WaitForRoom(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(gotRoom);
  release.set_value();
  waiter.join();
  EXPECT_TRUE(gotRoom);
  EXPECT_TRUE(vltest::WaitUntil([&] { return pool.WorkerCount() == 2; }));
}

TEST(TaskPool, AbortReleasesAWaiterAndTheDestructorWaitsForRunningTasks) {
  // Declared outside the block so that it outlives the pool, whose destructor may still be waiting
  // for the task that writes it.
  std::atomic<bool> finished{false};
  {
    TTaskPool pool(1, 1, false);
    // The task runs until after Abort (the waiter never gets its room), and
    // on into the destructor.
    std::promise<void> aborted;
    std::shared_future<void> abortedSeen = aborted.get_future().share();
    ASSERT_TRUE(pool.WaitForRoom());
    pool.Run([&, abortedSeen] {
      abortedSeen.wait();
      std::this_thread::sleep_for(200ms);
      finished = true;
    });
    std::thread waiter([&] { EXPECT_FALSE(pool.WaitForRoom()); });
    std::this_thread::sleep_for(20ms);
    pool.Abort();
    waiter.join();
    aborted.set_value();
  }
  EXPECT_TRUE(finished);
}

TEST(TaskPool, ATaskThatThrowsDoesNotCostAWorker) {
  TTaskPool pool(1, 1, false);
  ASSERT_TRUE(pool.WaitForRoom());
  pool.Run([] { throw std::runtime_error("task failed"); });
  std::promise<int> done;
  ASSERT_TRUE(pool.WaitForRoom());
  pool.Run([&] { done.set_value(7); });
  // With a cap of one, this 7 shows that a worker is still there after the throw.
  EXPECT_EQ(done.get_future().get(), 7);
  EXPECT_EQ(pool.WorkerCount(), 1u);
}

}  // namespace

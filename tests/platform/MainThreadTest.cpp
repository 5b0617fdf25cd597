#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainThread.h"
#include "support/TestSupport.h"

namespace {
using namespace std::chrono_literals;

TEST(MainThread, WorkersRunTasksOnTheMainThreadAndGetResults) {
  ASSERT_TRUE(platform::IsMainThread());
  const auto mainId = std::this_thread::get_id();
  constexpr int kWorkers = 4, kCalls = 200;
  int onMain = 0;  // touched on the main thread only: no lock needed
  std::atomic<int> finished{0}, wrong{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      if (platform::IsMainThread()) ++wrong;
      for (int i = 0; i < kCalls; ++i) {
        const int result = platform::RunOnMainThread([&, i] {
          if (std::this_thread::get_id() != mainId) ++wrong;
          ++onMain;
          return w * 1000 + i;
        });
        if (result != w * 1000 + i) ++wrong;
      }
      ++finished;
    });
  platform::RunMainLoop([&] { return finished == kWorkers; });
  for (auto& t : workers) t.join();
  EXPECT_EQ(onMain, kWorkers * kCalls);
  EXPECT_EQ(wrong, 0);
}

TEST(MainThread, ExceptionsReachTheWaitingWorker) {
  std::atomic<bool> done{false};
  std::string caught;
  std::thread worker([&] {
    try {
      platform::RunOnMainThread([]() -> int { throw std::runtime_error("no such consumer"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    // The queue keeps working after a failed task.
    if (platform::RunOnMainThread([] { return 7; }) != 7) caught += " and then wrong";
    done = true;
  });
  platform::RunMainLoop([&] { return done.load(); });
  worker.join();
  EXPECT_EQ(caught, "no such consumer");
}

TEST(MainThread, CalledOnTheMainThreadItRunsAtOnce) {
  // No loop runs here: waiting on the queue would hang.
  EXPECT_EQ(platform::RunOnMainThread([] { return std::string("direct"); }), "direct");
  EXPECT_THROW(platform::RunOnMainThread([] { throw std::logic_error("x"); }), std::logic_error);
  EXPECT_FALSE(platform::ProcessMainThreadQueue());
}

TEST(MainThread, QueuedTasksRunInOrderAndAFailureDoesNotStopTheRest) {
  std::vector<int> order;
  std::vector<std::string> errors;
  platform::SetMainThreadExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      errors.push_back(x.what());
    }
  });
  std::thread worker([&] {
    for (int i = 0; i < 5; ++i) {
      platform::QueueOnMainThread([&order, i] { order.push_back(i); });
      if (i == 2) platform::QueueOnMainThread([] { throw std::runtime_error("queued failure"); });
    }
  });
  worker.join();
  EXPECT_TRUE(order.empty());  // nothing runs before the main thread drains the queue
  EXPECT_TRUE(platform::ProcessMainThreadQueue());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(errors, std::vector<std::string>{"queued failure"});
}

TEST(MainThread, LoopWithWorkerDrainsUntilTheWorkerEndsAndRethrows) {
  int ran = 0;
  platform::RunMainLoopWithWorker([&] {
    for (int i = 0; i < 10; ++i) platform::RunOnMainThread([&] { ++ran; });
    platform::QueueOnMainThread([&] { ran += 100; });  // queued just before the end
  });
  EXPECT_EQ(ran, 110);

  EXPECT_THROW(platform::RunMainLoopWithWorker([] {
    std::this_thread::sleep_for(30ms);
    throw std::runtime_error("worker failed");
  }),
               std::runtime_error);
}

TEST(MainThread, AnotherThreadCanBecomeTheMainThread) {
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    platform::MakeMainThread();
    platform::RunMainLoop([&] { return stop.load(); }, 5ms);
  });
  ASSERT_TRUE(vltest::WaitUntil([&] { return !platform::IsMainThread(); }));
  // The test's thread is now a worker of the new main thread.
  EXPECT_EQ(platform::RunOnMainThread([&] { return platform::IsMainThread() ? 42 : 0; }), 42);
  stop = true;
  platform::WakeMainThread();
  loop.join();
}

void NoPump() {}

// Publishing the host's pump, taking it back and publishing it again only
// replaces a value in the environment: the environment never moves under
// another thread (the engine's) that reads it meanwhile.
TEST(MainThread, PublishingTheHostPumpNeverMovesTheEnvironment) {
  // Both process-wide variables of the platform layer have their place
  // from the program's load on, before anything is published.
  ASSERT_NE(std::getenv("VL_HOST_EVENT_PUMP"), nullptr);
  ASSERT_NE(std::getenv("VL_MSGWIN_DIRECT"), nullptr);
  char** const before = environ;
  for (int round = 0; round < 2; ++round) {
    platform::PublishHostEventPump(&NoPump);
    EXPECT_NE(std::string(std::getenv("VL_HOST_EVENT_PUMP")), "");
    platform::PublishHostEventPump(nullptr);
    EXPECT_EQ(std::string(std::getenv("VL_HOST_EVENT_PUMP")), "");
  }
  EXPECT_EQ(environ, before);
}

}  // namespace

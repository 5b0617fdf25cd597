// Background workers on real threads: event order and threads, cancel,
// waiting variants, the list's rules and sweep, exception texts, a worker
// released while working, the unload's shutdown; under the platform's main
// thread queue and under a Qt application's event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <mutex>
#include <thread>

#include "VLNative/core/AnonymousFunction.h"
#include "VLNative/core/BackWorker.h"
#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeTrace.h"
#include "platform/MainThread.h"
#include "support/TestSupport.h"

using namespace vlnative;

namespace {

// One call of the event handler. The kinds used in these tests are 0 start, 1 work, 2 progress, 3
// complete and 4 feedback; the two flags tell on which thread the call arrived.
struct Event {
  int kind;
  int p1, p2, progress, result;
  bool onMain;
  bool onCaller;
};

class Recorder {
 public:
  // Remembers the thread that calls Handler, so it has to be called on the thread that starts the
  // worker for onCaller to mean anything. The returned handler points back to this recorder, which
  // must outlive the worker's events.
  TWorkEvent Handler(std::function<void(TBackgroundWorker&)> work) {
    const std::thread::id caller = std::this_thread::get_id();
    return [this, work, caller](TBackgroundWorker& w, uint8_t kind, int32_t p1, int32_t p2, int32_t progress,
                                int32_t result) {
      {
        // Events come from the worker thread and from the main thread. The lock is given up before
        // the work runs, because the work may wait for an event that needs the same lock on the
        // main thread.
        std::lock_guard guard(lock);
        events.push_back({kind, p1, p2, progress, result, OnMainThread(), std::this_thread::get_id() == caller});
      }
      if (kind == 1 && work) work(w);
    };
  }
  // Returns a copy, so the caller can go through it while further events arrive.
  std::vector<Event> Events() {
    std::lock_guard guard(lock);
    return events;
  }
  std::mutex lock;
  std::vector<Event> events;
};

// Joins all log files of the folder, so a test needs no file name. The folder must exist, which
// SetUp takes care of.
std::string LogText() {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(vltest::TempDir() / "app")) {
    if (e.path().extension() == ".log") all += vltest::ReadFile(e.path());
  }
  return all;
}

class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(vltest::TempDir() / "app");
    // The log is written beside the host program, so this path leads it into the folder LogText
    // reads. No program has to exist there.
    SetHostProgram(vltest::TempDir() / "app" / "host");
  }
  // Ends worker threads that a failed test left running, so that none reaches into the next test.
  void TearDown() override { ShutdownWorkers(); }
};

TEST_F(Workers, StartProgressCompleteInOrderThenSwept) {
  // The short interval keeps the wait for the sweep brief. The timer runs while the list has
  // entries: off when empty, on after Add, off again after the sweep.
  TBackgroundWorkerList list(std::chrono::milliseconds(50));
  EXPECT_FALSE(list.TimerEnabled());
  IBackgroundWorker w = list.Add("job");
  EXPECT_TRUE(list.TimerEnabled());
  w->SetUserData(7);
  w->SetUserData2(8);
  Recorder rec;
  w->ExecuteWith(rec.Handler([](TBackgroundWorker& worker) { worker.ReportProgress(50); }));
  EXPECT_TRUE(w->GetIsWorking());
  // Progress and complete events run on the main thread, which is this one. WaitFor has to serve
  // them while it waits, or the worker would never be done.
  w->WaitFor();
  EXPECT_FALSE(w->GetIsWorking());
  EXPECT_TRUE(w->GetDone());
  const auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].kind, 0);
  // The start event runs inside ExecuteWith, on the thread that called it, before the work begins.
  EXPECT_TRUE(ev[0].onCaller);
  EXPECT_EQ(ev[0].p1, 7);
  EXPECT_EQ(ev[1].kind, 1);
  EXPECT_FALSE(ev[1].onMain);
  EXPECT_EQ(ev[2].kind, 2);
  EXPECT_EQ(ev[2].progress, 50);
  EXPECT_TRUE(ev[2].onMain);
  EXPECT_EQ(ev[2].p2, 8);
  EXPECT_EQ(ev[3].kind, 3);
  EXPECT_EQ(ev[3].result, 0);
  EXPECT_TRUE(ev[3].onMain);

  // The sweep drops the finished worker; the last reference then goes.
  std::weak_ptr<TBackgroundWorker> weak = w;
  // From here on the list holds the last reference, so the expired weak pointer proves that
  // neither the thread nor the handler keeps a finished worker alive.
  w.reset();
  platform::RunMainLoop([&] { return list.GetCount() == 0; });
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(list.TimerEnabled());
}

TEST_F(Workers, CancelGivesResultOne) {
  IBackgroundWorker w = WorkerFactory().CreateWorker("cancel me", "", nullptr);
  Recorder rec;
  std::atomic<bool> started{false};
  w->ExecuteWith(rec.Handler([&](TBackgroundWorker& worker) {
    started = true;
    while (!worker.GetCancellationPending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Cancel merely asks; the work has to accept. Accepting turns the pending request into the
    // cancelled state, which is why pending is false at the end and the complete event carries 1.
    worker.AcceptCancellation();
  }));
  while (!started) std::this_thread::yield();
  EXPECT_TRUE(w->Cancel());
  w->WaitFor();
  EXPECT_TRUE(w->GetCancelled());
  EXPECT_FALSE(w->GetCancellationPending());
  EXPECT_EQ(rec.Events().back().kind, 3);
  EXPECT_EQ(rec.Events().back().result, 1);
  EXPECT_FALSE(w->Cancel());  // not working any more
}

TEST_F(Workers, WorkerThreadOnlyCallsAndSecondExecute) {
  IBackgroundWorker w = TBackgroundWorker::Create();
  // None of these calls may come from outside the work. Here they are made on the main thread
  // before the worker was started, and each has to raise an error that names the method called.
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"ReportProgress", [&] { w->ReportProgress(1); }},
      {"ReportProgressWait", [&] { w->ReportProgressWait(1); }},
      {"ReportFeedback", [&] { w->ReportFeedback(1, 2); }},
      {"ReportFeedbackWait", [&] { w->ReportFeedbackWait(1, 2); }},
      {"Synchronize", [&] { w->Synchronize(nullptr, nullptr); }},
      {"AcceptCancellation", [&] { w->AcceptCancellation(); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name << " did not raise";
    } catch (const EBackgroundWorker& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("您必须在OnWork或OnWorkProc事件函数中调用【Background Worker.") + name + "】");
    }
  }
  // Holds the work until it is set, so the second Execute surely meets a busy worker. It must be
  // set before WaitFor, which would otherwise never return.
  std::atomic<bool> release{false};
  w->SetName("busy");
  w->ExecuteProc([&](TBackgroundWorker&, uint8_t kind, int32_t, int32_t, int32_t, int32_t) {
    if (kind == 1) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  try {
    w->Execute();
    ADD_FAILURE() << "second Execute did not raise";
  } catch (const EBackgroundWorker& e) {
    EXPECT_STREQ(e.what(), "【busy】已经在执行了");
  }
  release = true;
  w->WaitFor();
  // A finished worker runs again.
  release = true;
  w->Execute();
  w->WaitFor();
  EXPECT_TRUE(w->GetDone());
}

TEST_F(Workers, WaitingVariantsAndSynchronize) {
  IBackgroundWorker w = TBackgroundWorker::Create();
  std::atomic<int> progressSeen{0};
  std::atomic<int> feedbackSeen{0};
  std::vector<std::string> order;
  std::mutex orderLock;
  auto note = [&](const std::string& s) {
    std::lock_guard guard(orderLock);
    order.push_back(s);
  };
  w->ExecuteWith([&](TBackgroundWorker& worker, uint8_t kind, int32_t p1, int32_t p2, int32_t progress, int32_t) {
    if (kind == 1) {
      // Returns after the handler on the main thread has finished. The handler stores the value
      // after a 20 ms sleep, so a return that came too early would note 0 instead of 30.
      worker.ReportProgressWait(30);
      note("after progress " + std::to_string(progressSeen.load()));
      worker.ReportFeedbackWait(4, 5);
      note("after feedback " + std::to_string(feedbackSeen.load()));
      int param = 20;
      bool onMain = false;
      // The work stands still until the main thread has run this function, so pointers to its
      // local variables stay valid. The parameter shows that it ran: 20 becomes 21.
      worker.Synchronize([&onMain](void* p) { *static_cast<int*>(p) += 1; onMain = OnMainThread(); }, &param);
      note("synchronized " + std::to_string(param) + (onMain ? " on main" : " elsewhere"));
    } else if (kind == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker must still wait
      progressSeen = progress;
    } else if (kind == 4) {
      // Puts both values into one number: 4 and 5 give 45, while swapped values would give 54.
      feedbackSeen = p1 * 10 + p2;
    }
  });
  // The main thread has to serve events here, since the work waits for it three times.
  w->WaitFor();
  EXPECT_EQ(order, (std::vector<std::string>{"after progress 30", "after feedback 45", "synchronized 21 on main"}));
}

TEST_F(Workers, WaitForFromAnotherThread) {
  IBackgroundWorker w = TBackgroundWorker::Create();
  Recorder rec;
  w->ExecuteWith(rec.Handler([](TBackgroundWorker& worker) { worker.ReportProgress(10); }));
  // A second thread waits; the main thread serves the events meanwhile.
  platform::RunMainLoopWithWorker([&] { w->WaitFor(); });
  EXPECT_TRUE(w->GetDone());
  EXPECT_EQ(rec.Events().back().kind, 3);
}

TEST_F(Workers, ExceptionsOfEventsAreLogged) {
  IBackgroundWorker w = TBackgroundWorker::Create();
  w->ExecuteWith([](TBackgroundWorker& worker, uint8_t kind, int32_t, int32_t, int32_t, int32_t) {
    if (kind == 1) {
      // Reported before the throw, so the progress handler gets its turn to fail as well. Each
      // failure is logged under the method that called the handler, and none of them keeps the
      // worker from finishing.
      worker.ReportProgress(1);
      throw std::runtime_error("work failed");
    }
    if (kind == 2) throw std::runtime_error("progress failed");
    if (kind == 3) throw std::runtime_error("complete failed");
  });
  w->WaitFor();
  EXPECT_TRUE(w->GetDone());  // also when the complete event failed
  // Work that fails does not count as cancelled.
  EXPECT_FALSE(w->GetCancelled());
  const std::string log = LogText();
  for (const char* line : {"【异常】[TBackgroundWorker.DoWork]work failed\n",
                           "【异常】[TBackgroundWorker.DoWorkProgress]progress failed\n",
                           "【异常】[TBackgroundWorker.DoWorkComplete]complete failed\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
}

TEST_F(Workers, ListNameRules) {
  TBackgroundWorkerList list;
  EXPECT_THROW(list.Add(""), std::invalid_argument);
  IBackgroundWorker a = list.Add("Download", "Jobs");
  IBackgroundWorker b = list.Add("other");
  EXPECT_EQ(list.IndexOfName("Download", "Jobs"), 0);
  EXPECT_EQ(list.IndexOfName("Download", "jobs"), -1);  // the group is compared exactly
  EXPECT_EQ(list.IndexOfName("other"), 1);
  EXPECT_EQ(list.FindByName("Download"), a);  // the group does not matter
  // Names keep their letter case: "Download" and "DOWNLOAD" are two workers.
  EXPECT_EQ(list.IndexOfName("DOWNLOAD", "Jobs"), -1);
  EXPECT_EQ(list.IndexOfName("Other"), -1);
  EXPECT_EQ(list.FindByName("download"), nullptr);
  // Remove returns the place the worker had, or -1 when it is not in the list.
  EXPECT_EQ(list.Remove(b), 1);
  EXPECT_EQ(list.Remove(b), -1);
  list.AddWorker(nullptr);
  // Unlike IndexOfName, this ignores the group's letter case: "JOBS" removes the worker of "Jobs",
  // and the null entry added above goes with it.
  list.ClearGroup("JOBS");  // the group (any case) and empty entries
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_FALSE(list.TimerEnabled());
}

TEST_F(Workers, CancelAllOfAGroupAndWait) {
  TBackgroundWorkerList list;
  // The vector holds references of its own, so the workers can still be checked after the list's
  // sweep has dropped them.
  std::vector<IBackgroundWorker> workers = {list.Add("a", "g1"), list.Add("b", "G2"), list.Add("c", "g2")};
  for (auto& w : workers) {
    w->ExecuteWith([](TBackgroundWorker& worker, uint8_t kind, int32_t, int32_t, int32_t, int32_t) {
      if (kind != 1) return;
      while (!worker.GetCancellationPending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      worker.AcceptCancellation();
    });
  }
  // "g2" also matches "G2", so two of the three workers are cancelled. The second argument makes
  // the call wait until they are done, while the one in "g1" goes on working.
  list.CancelAll("g2", true);
  EXPECT_TRUE(workers[0]->GetIsWorking());
  EXPECT_TRUE(workers[1]->GetDone());
  EXPECT_TRUE(workers[2]->GetDone());
  // Cancels and waits as well: the worker is already cancelled when the call returns.
  WorkerFactory().CancelWorker(workers[0]);
  EXPECT_TRUE(workers[0]->GetCancelled());
}

TEST_F(Workers, ReleasedWhileWorkingIsCancelledNotKilled) {
  IBackgroundWorker w = TBackgroundWorker::Create();
  w->SetName("orphan");
  std::atomic<bool> started{false}, sawCancel{false};
  Recorder rec;
  w->ExecuteWith(rec.Handler([&](TBackgroundWorker& worker) {
    started = true;
    while (!worker.GetCancellationPending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sawCancel = true;
  }));
  while (!started) std::this_thread::yield();
  // Drops the last reference outside the thread. The work sees this as a cancel request and ends
  // by itself; the thread is not stopped by force.
  w.reset();
  // The thread still uses the local variables above, so the test must not return before it has
  // ended.
  platform::RunMainLoop([] { return LiveWorkerThreads() == 0; });
  EXPECT_TRUE(sawCancel);
  EXPECT_NE(LogText().find("【异常】[TBackgroundWorker.Destroy]在关闭应用程序之前, 必须先关闭【orphan】\n"),
            std::string::npos);
  // The owner is gone: no complete event reached it.
  EXPECT_EQ(rec.Events().back().kind, 1);
}

TEST_F(Workers, ShutdownWakesWaitsAndJoins) {
  IBackgroundWorker w = TBackgroundWorker::Create();
  std::atomic<bool> waiting{false}, returned{false};
  w->ExecuteWith([&](TBackgroundWorker& worker, uint8_t kind, int32_t, int32_t, int32_t, int32_t) {
    if (kind != 1) return;
    waiting = true;
    // The main thread spins below and then goes straight into the shutdown, so this wait can end
    // only through the shutdown.
    worker.ReportProgressWait(1);  // the main thread does not serve it
    returned = true;
  });
  while (!waiting) std::this_thread::yield();
  // Waiting calls have to be woken before the threads are joined, or both sides would wait for
  // each other. Once it returns, the work has run to its end and the flag can be checked.
  ShutdownWorkers();
  EXPECT_TRUE(returned);
  EXPECT_EQ(LiveWorkerThreads(), 0u);
}

TEST_F(Workers, FactoryMessageHandlers) {
  TWorkerFactory& f = WorkerFactory();
  std::vector<std::string> seen;
  f.AddMessageHandler([&](TWorkerMessage& m, bool& handled) {
    seen.push_back("first " + std::to_string(m.Msg));
    m.Result = 1;
    handled = true;
  });
  f.AddMessageHandler([&](TWorkerMessage& m, bool& handled) {
    seen.push_back("second " + std::to_string(m.Msg));
    // Declines message 1 but has set a result of 2 for it by then; the handler asked next
    // overwrites that with 1. Message 2 stops here, so "first 2" never appears in the list.
    handled = m.Msg == 2;
    m.Result = 2;
  });
  f.SetOnMessage([&](TWorkerMessage&, bool& handled) {
    seen.push_back("onMessage");
    handled = true;
  });
  EXPECT_EQ(f.SendMessage(1, 0, 0), 1);  // the last added first, down to the one that handles it
  EXPECT_EQ(f.SendMessage(2, 0, 0), 2);
  intptr_t fromThread = 0;
  // Sent from a second thread while the main loop runs; the handler's result still comes back to
  // the sender.
  platform::RunMainLoopWithWorker([&] { fromThread = f.SendMessage(2, 0, 0); });
  EXPECT_EQ(fromThread, 2);
  // Posting just queues the message. The handlers are gone when the loop delivers it, so it falls
  // to OnMessage.
  f.PostMessage(3, 0, 0);
  f.ClearMessageHandlers();
  // The posted message is handled after the handlers were cleared.
  platform::RunMainLoop([&] { return seen.size() == 5; });
  EXPECT_EQ(seen, (std::vector<std::string>{"second 1", "first 1", "second 2", "second 2", "onMessage"}));
  // The handler refers to the local list and the factory outlives this test, so it has to be taken
  // out.
  f.SetOnMessage(nullptr);
}

TEST_F(Workers, UnderAQtEventLoop) {
  // Qt keeps references to argc and argv, so they must live as long as the application object.
  int argc = 1;
  char arg0[] = "test";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  IBackgroundWorker w = TBackgroundWorker::Create();
  Recorder rec;
  w->ExecuteWith(rec.Handler([](TBackgroundWorker& worker) {
    for (int i = 1; i <= 5; ++i) worker.ReportProgress(i * 10);
  }));
  w->WaitFor();  // serves Qt's events meanwhile
  const auto ev = rec.Events();
  // Start, work, five progress events and complete make eight. The progress events take places 2
  // to 6 with 10 to 50, so none is merged, lost or out of order.
  ASSERT_EQ(ev.size(), 8u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ev[2 + i].kind, 2);
    EXPECT_EQ(ev[2 + i].progress, (i + 1) * 10);
    EXPECT_TRUE(ev[2 + i].onMain);
  }
  EXPECT_EQ(ev[7].kind, 3);
}

}  // namespace

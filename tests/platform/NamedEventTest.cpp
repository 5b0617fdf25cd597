/*
 * Checks events that handles, threads and processes share by name: manual and auto reset,
 * time-outs, and what is left of an event when a process that holds it is killed. The tests start
 * child programs that wait on, create or set an event. A waiter or creator writes a marker file
 * once it has its event, and the parent polls for that file before going on; waiters and setters
 * answer with their exit code. A wait of 0ms reads the state without blocking, though on an
 * auto-reset event a successful one also consumes the set.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/NamedEvent.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::EventReset;
using platform::NamedEvent;

// Parent and child both build this path from the tag alone, so children that run at the same time
// need different tags.
fs::path Marker(const std::string& tag) { return vltest::TempDir() / ("marker-" + tag); }

// Opens the event args[0], leaves the marker args[1], waits up to args[2] ms:
// exit 0 when set, 1 on time-out, 2 when the event does not exist.
// A waiter's bound: it waits for a set that comes, so only a hang reaches it.
std::string HangBoundMs() {
  // Child arguments are strings, so the bound travels as a plain millisecond count that
  // event_waiter reads back with stoi.
  return std::to_string(std::chrono::milliseconds(vltest::kHangBound).count());
}

VLTEST_CHILD_MAIN(event_waiter) {
  // Open, not Create: a missing event must end as exit code 2 rather than become a fresh event
  // that nobody sets.
  auto event = NamedEvent::Open(args[0]);
  if (!event) return 2;
  // Written before the wait starts, so the marker proves only that the event is open. Tests that
  // need the child asleep add a short sleep.
  vltest::WriteFile(Marker(args[1]), "waiting");
  return event->Wait(std::chrono::milliseconds(std::stoi(args[2]))) ? 0 : 1;
}

// Creates the event args[0] (args[1] "manual"/"auto", args[2] "set"/"unset"),
// leaves a marker and waits to be killed.
VLTEST_CHILD_MAIN(event_creator) {
  // The local variable keeps the handle open for as long as the loop below runs, which is until
  // the parent kills the process.
  auto event = NamedEvent::Create(args[0], args[1] == "manual" ? EventReset::Manual : EventReset::Auto,
                                  args[2] == "set");
  vltest::WriteFile(Marker(args[0]), "created");
  for (;;) ::pause();
}

// Opens the event args[0] and sets it.
VLTEST_CHILD_MAIN(event_setter) {
  auto event = NamedEvent::Open(args[0]);
  if (!event) return 2;
  event->Set();
  return 0;
}

TEST(NamedEvent, ManualAndAutoResetInOneProcess) {
  // Starts with the opposite of the expected value, so the check also shows that Create wrote it.
  bool existed = true;
  auto manual = NamedEvent::Create("EVT_manual", EventReset::Manual, false, &existed);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(manual->Wait(0ms));
  manual->Set();
  EXPECT_TRUE(manual->Wait(0ms));
  EXPECT_TRUE(manual->Wait(0ms)) << "manual reset stays set";
  manual->Reset();
  EXPECT_FALSE(manual->Wait(0ms));

  // Creating it again opens it: reset mode and state of the first creator stay.
  auto again = NamedEvent::Create("EVT_manual", EventReset::Auto, true, &existed);
  // The second Create asked for auto reset and an initial set, both contrary to the existing
  // event, so either one taking effect would show here.
  EXPECT_TRUE(existed);
  EXPECT_EQ(again->reset(), EventReset::Manual);
  EXPECT_FALSE(again->Wait(0ms));

  auto autoreset = NamedEvent::Create("EVT_auto", EventReset::Auto, true);
  EXPECT_TRUE(autoreset->Wait(0ms)) << "initially set";
  EXPECT_FALSE(autoreset->Wait(0ms)) << "a successful wait resets it";
  autoreset->Set();
  autoreset->Set();
  EXPECT_TRUE(autoreset->Wait(0ms));
  EXPECT_FALSE(autoreset->Wait(0ms)) << "sets do not count up";

  EXPECT_EQ(NamedEvent::Open("EVT_none"), nullptr);
}

TEST(NamedEvent, WaitEndsAtItsTimeOut) {
  auto event = NamedEvent::Create("EVT_timeout", EventReset::Auto, false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event->Wait(80ms));
  // Only the lower bound is checked, as a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
}

TEST(NamedEvent, SetWakesAWaiterInAnotherThread) {
  auto event = NamedEvent::Create("EVT_thread", EventReset::Auto, false);
  // A plain bool is enough: the waiter writes it and this thread reads it only after join.
  bool woke = false;
  std::thread waiter([&] { woke = event->Wait(vltest::kHangBound); });
  // Gives the waiter time to block. Should it start later, the auto-reset event is still set and
  // its wait succeeds anyway.
  std::this_thread::sleep_for(50ms);
  event->Set();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(event->Wait(0ms)) << "the waiter consumed the set";
}

TEST(NamedEvent, ManualResetSetInOneProcessWakesWaitersInOthers) {
  // This handle must come before the children, which only open the event, and keeps it alive after
  // the setter exits.
  auto event = NamedEvent::Create("Global\\SIGNAL_STARTED", EventReset::Manual, false);
  auto a = vltest::SpawnChild("event_waiter", {"Global\\SIGNAL_STARTED", "a", HangBoundMs()});
  auto b = vltest::SpawnChild("event_waiter", {"Global\\SIGNAL_STARTED", "b", HangBoundMs()});
  ASSERT_TRUE(vltest::WaitUntil([] { return fs::exists(Marker("a")) && fs::exists(Marker("b")); }));
  std::this_thread::sleep_for(50ms);  // let both fall asleep
  // Wait on a child returns -1 while it still runs.
  EXPECT_EQ(a.Wait(0ms), -1) << "nobody set it yet";
  auto setter = vltest::SpawnChild("event_setter", {"Global\\SIGNAL_STARTED"});
  EXPECT_EQ(setter.Wait(), 0);
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_TRUE(event->Wait(0ms)) << "still set";
}

TEST(NamedEvent, AutoResetLetsExactlyOneWaiterThroughPerSet) {
  auto event = NamedEvent::Create("EVT_auto_many", EventReset::Auto, false);
  std::vector<vltest::Child> waiters;
  for (const char* tag : {"w1", "w2", "w3"}) {
    waiters.push_back(vltest::SpawnChild("event_waiter", {"EVT_auto_many", tag, HangBoundMs()}));
  }
  ASSERT_TRUE(vltest::WaitUntil([] {
    return fs::exists(Marker("w1")) && fs::exists(Marker("w2")) && fs::exists(Marker("w3"));
  }));
  std::this_thread::sleep_for(50ms);

  size_t done = 0;
  // Remembers which children have ended, so that each exit is counted once over all rounds.
  std::vector<bool> finished(waiters.size(), false);
  for (int round = 1; round <= 3; ++round) {
    // In round 2, for example, one child has already ended; this set lets a second through, done
    // goes from 1 to 2 and the polling stops.
    event->Set();
    // Exactly one more waiter ends, with success.
    ASSERT_TRUE(vltest::WaitUntil([&] {
      for (size_t i = 0; i < waiters.size(); ++i) {
        if (!finished[i]) {
          const int rc = waiters[i].Wait(0ms);
          if (rc != -1) {
            EXPECT_EQ(rc, 0);
            finished[i] = true;
            ++done;
          }
        }
      }
      return done >= static_cast<size_t>(round);
    }));
    std::this_thread::sleep_for(100ms);  // time for a wrongly woken second one
    for (size_t i = 0; i < waiters.size(); ++i) {
      if (!finished[i]) {
        EXPECT_EQ(waiters[i].Wait(0ms), -1) << "round " << round;
      }
    }
    EXPECT_EQ(done, static_cast<size_t>(round));
  }
  EXPECT_FALSE(event->Wait(0ms)) << "each set was consumed";
}

TEST(NamedEvent, WaiterWhoseSetterDiedEndsAtItsTimeOut) {
  auto creator = vltest::SpawnChild("event_creator", {"EVT_orphan", "auto", "unset"});
  ASSERT_TRUE(vltest::WaitUntil([] { return fs::exists(Marker("EVT_orphan")); }));
  // Opened while the creator still lives, so that a handle remains after the kill.
  auto event = NamedEvent::Open("EVT_orphan");
  ASSERT_NE(event, nullptr);

  bool woke = true;
  // The 400ms outlast the sleep below, so the kill falls inside the wait.
  std::thread waiter([&] { woke = event->Wait(400ms); });
  std::this_thread::sleep_for(50ms);
  creator.Kill(SIGKILL);
  waiter.join();
  EXPECT_FALSE(woke);

  // The surviving handle keeps the object usable.
  event->Set();
  EXPECT_TRUE(event->Wait(0ms));
}

TEST(NamedEvent, ObjectLeftByDeadProcessesStartsAfresh) {
  auto creator = vltest::SpawnChild("event_creator", {"EVT_stale", "manual", "set"});
  ASSERT_TRUE(vltest::WaitUntil([] { return fs::exists(Marker("EVT_stale")); }));
  creator.Kill(SIGKILL);
  // Unlike in the test above, this process opened no handle of its own before the kill.
  EXPECT_EQ(NamedEvent::Open("EVT_stale"), nullptr) << "no handle is left";

  bool existed = true;
  auto event = NamedEvent::Create("EVT_stale", EventReset::Auto, false, &existed);
  EXPECT_FALSE(existed);
  // The dead creator's event was manual and set; the new one is auto and unset, so anything
  // carried over would fail one of these checks.
  EXPECT_EQ(event->reset(), EventReset::Auto);
  EXPECT_FALSE(event->Wait(0ms)) << "the old set state is gone";
}

}  // namespace

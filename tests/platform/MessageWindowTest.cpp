#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/LocalPipe.h"
#include "platform/MainThread.h"
#include "platform/MessageWindow.h"
#include "platform/Module.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::MessageWindow;
using platform::SendStatus;
using platform::WindowMessage;

constexpr uint32_t kQuit = platform::WM_USER + 99;   // ends a child's loop
constexpr uint32_t kBusy = platform::WM_USER + 1;    // keeps the owner busy for lParam ms
constexpr uint32_t kPing = platform::WM_USER + 2;    // answers wParam * 2
constexpr uint32_t kMark = platform::WM_USER + 3;    // posted: leaves a marker file

fs::path Marker(const std::string& tag) { return vltest::TempDir() / ("marker-" + tag); }

// The content of a marker once a child has written it (not merely created it).
std::string AwaitMarker(const std::string& tag) {
  std::string content;
  vltest::WaitUntil([&] { return fs::exists(Marker(tag)) && !(content = vltest::ReadFile(Marker(tag))).empty(); });
  return content;
}

// A window served from the main-thread queue of a windowless program, as
// the update service serves its command window.
//   args: class, title, tag
// WM_COPYDATA answers dwData * 1000 + the number of bytes received, and -7
// when the block is not the expected pattern of its length.
VLTEST_CHILD_MAIN(window_server) {
  std::atomic<bool> quit{false};
  const std::string tag = args[2];
  auto window = MessageWindow::Create(
      args[0], args[1],
      [&](const WindowMessage& m) -> int64_t {
        switch (m.message) {
          case platform::WM_COPYDATA: {
            for (size_t i = 0; i < m.data.size(); ++i)
              if (m.data[i] != static_cast<char>('a' + i % 26)) return -7;
            return static_cast<int64_t>(m.dwData) * 1000 + static_cast<int64_t>(m.data.size());
          }
          case kBusy:
            std::this_thread::sleep_for(std::chrono::milliseconds(m.lParam));
            return 0;
          case kPing:
            return static_cast<int64_t>(m.wParam) * 2;
          case kMark:
            vltest::WriteFile(Marker(tag + "-posted"), std::to_string(m.lParam) + " from " + std::to_string(m.senderPid));
            return 0;
          case kQuit:
            quit = true;
            return 0;
        }
        return 0;
      },
      platform::MainThreadPoster());
  vltest::WriteFile(Marker(tag), std::to_string(window->handle()));
  platform::RunMainLoop([&] { return quit.load(); });
  return 0;
}

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(MessageWindow, FoundByClassAndProcessAndAnswersCopyData) {
  auto server = vltest::SpawnChild("window_server", {"TVoreltaWindow", "", "svc"});
  platform::WindowHandle window = 0;
  ASSERT_TRUE(vltest::WaitUntil([&] { return (window = platform::FindProcessWindow("TVoreltaWindow", server.pid())) != 0; }));

  // The listing names the owner; the class compares without case.
  bool listed = false;
  for (const auto& w : platform::EnumWindows()) listed |= w.handle == window && w.pid == server.pid();
  EXPECT_TRUE(listed);
  EXPECT_EQ(platform::GetWindowProcessId(window), server.pid());
  EXPECT_EQ(platform::FindWindow("tvoreltawindow"), window);
  EXPECT_EQ(platform::FindProcessWindow("TVoreltaWindow", platform::CurrentProcessId()), 0u);
  EXPECT_EQ(platform::FindWindow("TOtherWindow"), 0u);

  struct Case {
    uint64_t dwData;
    size_t size;
  };
  for (const Case& c : std::vector<Case>{{1229, 0}, {1127, 15}, {3024, 70000}, {7, 3u << 20}}) {
    const auto r = platform::SendCopyData(window, c.dwData, Pattern(c.size), vltest::kHangBound);
    ASSERT_EQ(r.status, SendStatus::Ok) << c.dwData;
    EXPECT_EQ(r.result, static_cast<int64_t>(c.dwData * 1000 + c.size)) << c.dwData;
  }
  EXPECT_EQ(platform::SendMessageTimeout(window, kPing, 21, 0, vltest::kHangBound).result, 42);

  ASSERT_TRUE(platform::PostMessage(window, kMark, 0, 555));
  EXPECT_EQ(AwaitMarker("svc-posted"), "555 from " + std::to_string(platform::CurrentProcessId()));

  EXPECT_TRUE(platform::SendMessageTimeout(window, kQuit, 0, 0, vltest::kHangBound).ok());
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_FALSE(platform::IsWindow(window));
}

TEST(MessageWindow, SendToABusyOwnerTimesOutAndLaterSucceeds) {
  auto server = vltest::SpawnChild("window_server", {"TBusy", "title", "busy"});
  ASSERT_FALSE(AwaitMarker("busy").empty());
  const platform::WindowHandle window = platform::FindWindow("TBusy", "TITLE");
  ASSERT_NE(window, 0u);

  ASSERT_TRUE(platform::PostMessage(window, kBusy, 0, 2000));  // returns at once
  const auto start = std::chrono::steady_clock::now();
  const auto r = platform::SendMessageTimeout(window, kPing, 1, 0, 300ms);  // the send's own time-out
  EXPECT_EQ(r.status, SendStatus::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);

  // Once the owner is free again, it answers.
  const auto later = platform::SendMessageTimeout(window, kPing, 5, 0, vltest::kHangBound);
  EXPECT_EQ(later.status, SendStatus::Ok);
  EXPECT_EQ(later.result, 10);
  platform::PostMessage(window, kQuit, 0, 0);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(MessageWindow, ASendToAWindowOfAnotherCopyOnThisThreadIsAPlainCall) {
  // A library with its own hidden copy of this layer serves a window on this
  // thread; nothing drains its queue while this thread waits, so only a
  // direct call can answer.
  // Kept loaded for the process, as hosts keep their libraries.
  static auto* kept = new platform::Module(platform::Module::Load(vltest::BinDir() / "libVLWindowCopy.so"));
  platform::Module& copy = *kept;
  ASSERT_TRUE(copy) << copy.error();
  auto make = reinterpret_cast<uint32_t (*)()>(copy.FindSymbol("MakeWindowHere"));
  auto destroy = reinterpret_cast<void (*)()>(copy.FindSymbol("DestroyWindowHere"));
  ASSERT_NE(make, nullptr);
  ASSERT_NE(destroy, nullptr);
  const platform::WindowHandle window = make();
  const auto same = platform::SendMessageTimeout(window, platform::WM_USER + 1, 21, 0, vltest::kHangBound);
  EXPECT_EQ(same.status, SendStatus::Ok);
  EXPECT_EQ(same.result, 42);
  // Another thread is no owner: its send waits for the owner's loop and
  // times out here.
  platform::SendResult other;
  // The send's own time-out, asserted as such.
  std::thread([&] { other = platform::SendMessageTimeout(window, platform::WM_USER + 1, 5, 0, 300ms); }).join();
  EXPECT_EQ(other.status, SendStatus::TimedOut);
  // A child process inherits the environment but never calls into this
  // process's copies.
  vltest::Child child = vltest::SpawnChild("copy_sender", {std::to_string(window)});
  EXPECT_EQ(child.Wait(), 0);
  destroy();
}

VLTEST_CHILD_MAIN(copy_sender) {
  // The window's owner is busy in Wait: the send times out (its own
  // time-out, asserted as such) instead of calling an address of the
  // parent's copy.
  const auto r = platform::SendMessageTimeout(static_cast<platform::WindowHandle>(std::stoul(args.at(0))),
                                              platform::WM_USER + 1, 1, 0, 300ms);
  return r.status == SendStatus::TimedOut ? 0 : 1;
}

TEST(MessageWindow, WindowOfADeadProcessIsGone) {
  auto server = vltest::SpawnChild("window_server", {"TDoomed", "", "doomed"});
  const std::string marker = AwaitMarker("doomed");
  ASSERT_FALSE(marker.empty());
  const auto window = static_cast<platform::WindowHandle>(std::stoul(marker));
  ASSERT_TRUE(platform::IsWindow(window));
  server.Kill(SIGKILL);
  server.Wait();

  EXPECT_FALSE(platform::IsWindow(window));
  EXPECT_EQ(platform::FindWindow("TDoomed"), 0u);
  EXPECT_EQ(platform::GetWindowProcessId(window), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::SendCopyData(window, 1229, "PROCESSID=1;", vltest::kHangBound).status, SendStatus::NoWindow);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "no wait for a window that is gone";
  EXPECT_FALSE(platform::PostMessage(window, kPing, 0, 0));
}

// Registers the message args[0] and serves a window that records it.
VLTEST_CHILD_MAIN(broadcast_listener) {
  const uint32_t message = platform::RegisterWindowMessage(args[0]);
  const std::string tag = args[1];
  std::atomic<bool> quit{false};
  auto window = MessageWindow::Create("TListener", tag, [&](const WindowMessage& m) -> int64_t {
    if (m.message == message) vltest::WriteFile(Marker(tag + "-got"), std::to_string(m.wParam) + ":" + std::to_string(m.lParam));
    if (m.message == kQuit) quit = true;
    return 0;
  });  // served on its own thread
  vltest::WriteFile(Marker(tag), std::to_string(message));
  while (!quit) std::this_thread::sleep_for(10ms);
  return 0;
}

TEST(MessageWindow, RegisteredMessageIsBroadcastToEveryProcess) {
  auto first = vltest::SpawnChild("broadcast_listener", {"VLHostara", "one"});
  auto second = vltest::SpawnChild("broadcast_listener", {"vlhostara", "two"});
  const std::string one = AwaitMarker("one"), two = AwaitMarker("two");

  const uint32_t message = platform::RegisterWindowMessage("VLHOSTARA");
  EXPECT_GE(message, 0xC000u);
  EXPECT_LE(message, 0xFFFFu);
  EXPECT_EQ(one, std::to_string(message));
  EXPECT_EQ(two, std::to_string(message));
  EXPECT_NE(platform::RegisterWindowMessage("AnotherApp"), message);

  // A window of our own is skipped when asked.
  std::atomic<int> ownCalls{0};
  auto own = MessageWindow::Create("TSelf", "", [&](const WindowMessage& m) -> int64_t {
    if (m.message == message) ++ownCalls;
    return 0;
  });
  EXPECT_EQ(platform::BroadcastMessage(message, 2, 12345, /*skipOwnProcess=*/true), 2u);
  EXPECT_EQ(AwaitMarker("one-got"), "2:12345");
  EXPECT_EQ(AwaitMarker("two-got"), "2:12345");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ownCalls.load(), 0);

  platform::BroadcastMessage(kQuit, 0, 0);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
}

// A window whose handler, while it handles a command, sends a reply to the
// client window named in the command (as the update service replies 3025
// to a client that waits in its one-hour send).
VLTEST_CHILD_MAIN(replying_server) {
  std::atomic<bool> quit{false};
  auto window = MessageWindow::Create("TReplying", "", [&](const WindowMessage& m) -> int64_t {
    if (m.message == kQuit) quit = true;
    if (m.message != platform::WM_COPYDATA) return 0;
    const auto client = static_cast<platform::WindowHandle>(std::stoul(m.data));
    const auto reply = platform::SendCopyData(client, 3025, "", vltest::kHangBound);
    return reply.ok() ? reply.result + 1 : -1;
  }, platform::MainThreadPoster());
  vltest::WriteFile(Marker("replying"), "up");
  platform::RunMainLoop([&] { return quit.load(); });
  return 0;
}

TEST(MessageWindow, ASenderServesItsOwnWindowWhileItWaits) {
  auto server = vltest::SpawnChild("replying_server");
  ASSERT_FALSE(AwaitMarker("replying").empty());
  const platform::WindowHandle target = platform::FindWindow("TReplying");
  ASSERT_NE(target, 0u);

  // This (main) thread owns the client window and is blocked in the send
  // while the reply arrives.
  std::vector<uint64_t> received;
  auto client = MessageWindow::Create("TClient", "", [&](const WindowMessage& m) -> int64_t {
    received.push_back(m.dwData);
    return 41;
  }, platform::MainThreadPoster());
  const auto r = platform::SendCopyData(target, 1127, std::to_string(client->handle()), vltest::kHangBound);
  ASSERT_EQ(r.status, SendStatus::Ok);
  EXPECT_EQ(r.result, 42);
  EXPECT_EQ(received, std::vector<uint64_t>{3025});

  // A send to a window of the calling thread is a direct call.
  EXPECT_EQ(platform::SendCopyData(client->handle(), 3026, "", vltest::kHangBound).result, 41);

  platform::PostMessage(target, kQuit, 0, 0);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(MessageWindow, DestroyedWindowLeavesLookUpsAndPendingSendersGetNoAnswer) {
  std::atomic<bool> entered{false};
  auto window = MessageWindow::Create("TShortLived", "", [&](const WindowMessage&) -> int64_t {
    entered = true;
    return 1;
  }, platform::MainThreadPoster());
  const platform::WindowHandle handle = window->handle();
  EXPECT_EQ(platform::FindWindow("TShortLived"), handle);

  // Another thread sends; the main thread never serves it before the window goes.
  std::thread sender([&] {
    const auto r = platform::SendMessageTimeout(handle, kPing, 0, 0, vltest::kHangBound);
    EXPECT_EQ(r.status, SendStatus::NoWindow);
  });
  std::this_thread::sleep_for(200ms);
  window.reset();
  sender.join();
  EXPECT_FALSE(entered.load());
  EXPECT_EQ(platform::FindWindow("TShortLived"), 0u);
  platform::ProcessMainThreadQueue();  // the stale job does nothing
  EXPECT_FALSE(entered.load());
}

TEST(MessageWindow, AThrowingHandlerAnswersZeroAndTheWindowGoesOn) {
  auto handler = [](const WindowMessage& m) -> int64_t {
    if (m.wParam == 0) throw std::runtime_error("bad command");
    return static_cast<int64_t>(m.wParam);
  };
  // Served on its own thread.
  auto own = MessageWindow::Create("TThrowing", "own", handler);
  EXPECT_EQ(platform::SendMessageTimeout(own->handle(), kPing, 0, 0, vltest::kHangBound).status, SendStatus::Ok);
  EXPECT_EQ(platform::SendMessageTimeout(own->handle(), kPing, 0, 0, vltest::kHangBound).result, 0);
  EXPECT_EQ(platform::SendMessageTimeout(own->handle(), kPing, 7, 0, vltest::kHangBound).result, 7);

  // Served from the main-thread queue: the exception reaches its handler.
  std::vector<std::string> errors;
  platform::SetMainThreadExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      errors.push_back(x.what());
    }
  });
  auto queued = MessageWindow::Create("TThrowing", "queued", handler, platform::MainThreadPoster());
  std::atomic<bool> sent{false};
  platform::SendResult first, second;
  std::thread sender([&] {
    first = platform::SendMessageTimeout(queued->handle(), kPing, 0, 0, vltest::kHangBound);
    second = platform::SendMessageTimeout(queued->handle(), kPing, 9, 0, vltest::kHangBound);
    sent = true;
  });
  platform::RunMainLoop([&] { return sent.load(); });
  sender.join();
  EXPECT_EQ(first.status, SendStatus::Ok);
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(second.result, 9);
  EXPECT_EQ(errors, std::vector<std::string>{"bad command"});
}

// Runs as the user "nobody" and tries to reach the window args[0], first
// through the inherited runtime folder (not its own: refused), then through
// a runtime folder of its own (args[1]). Exit 0 when it can neither see nor
// reach the window either way.
VLTEST_CHILD_MAIN(window_foreign_sender) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
      ::setuid(nobody->pw_uid) != 0) {
    return 20;
  }
  const auto window = static_cast<platform::WindowHandle>(std::stoul(args[0]));
  if (!platform::EnumWindows().empty() || platform::IsWindow(window)) return 9;
  // Short looks: no send must get through.
  if (platform::SendMessageTimeout(window, kPing, 1, 0, 500ms).ok()) return 8;
  ::setenv("VORELTA_RUNTIME_DIR", args[1].c_str(), 1);
  if (platform::FindWindow("TPrivate") != 0) return 10;
  if (platform::SendMessageTimeout(window, kPing, 1, 0, 500ms).ok()) return 11;
  if (platform::PostMessage(window, kPing, 1, 0)) return 12;
  return 0;
}

TEST(MessageWindow, AnotherUsersProcessCannotReachAWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  std::atomic<int> calls{0};
  auto window = MessageWindow::Create("TPrivate", "", [&](const WindowMessage&) -> int64_t {
    ++calls;
    return 1;
  });
  const fs::path foreignRun = fs::temp_directory_path() / ("vltest-nobody-" + std::to_string(::getpid()));
  EXPECT_EQ(vltest::SpawnChild("window_foreign_sender", {std::to_string(window->handle()), foreignRun.string()}).Wait(), 0);
  fs::remove_all(foreignRun);
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace

// A sender that is told to stop gives up on a long copy-data send, while the
// window still works on it, and later sends go through.
TEST(MessageWindow, AbortableCopyDataSendGivesUpWhenAsked) {
  std::atomic<bool> release{false}, stop{false};
  std::atomic<int> received{0};
  auto window = platform::MessageWindow::Create("TAbortable", "", [&](const platform::WindowMessage& m) -> int64_t {
    ++received;
    if (m.dwData == 1) {
      const auto until = std::chrono::steady_clock::now() + vltest::kHangBound;
      while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    }
    return static_cast<int64_t>(m.data.size());
  });
  std::thread stopper([&] {
    vltest::WaitUntil([&] { return received.load() == 1; });
    stop = true;
  });
  const auto r = platform::SendCopyDataAbortable(window->handle(), 1, "long", vltest::kHangBound, [&] { return stop.load(); });
  stopper.join();
  EXPECT_EQ(r.status, SendStatus::Aborted);
  release = true;
  const auto again = platform::SendCopyDataAbortable(window->handle(), 2, "abc", vltest::kHangBound, [] { return false; });
  EXPECT_EQ(again.status, SendStatus::Ok);
  EXPECT_EQ(again.result, 3);
  // Already told to stop: nothing is sent at all.
  const int before = received.load();
  EXPECT_EQ(platform::SendCopyDataAbortable(window->handle(), 2, "x", vltest::kHangBound, [] { return true; }).status,
            SendStatus::Aborted);
  EXPECT_EQ(received.load(), before);
}

// Connections that never send their request hold nobody else: each is read
// on its own, so a send meanwhile is answered within its time-out.
TEST(MessageWindow, StalledConnectionsHoldNoOtherSender) {
  std::atomic<int> pings{0};
  auto window = platform::MessageWindow::Create("TStalled", "", [&](const platform::WindowMessage& m) -> int64_t {
    ++pings;
    return static_cast<int64_t>(m.wParam) * 2;
  });
  std::vector<std::unique_ptr<platform::LocalPipe>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(platform::LocalPipe::Connect("VLWindow\\" + std::to_string(window->handle()), vltest::kHangBound));
    ASSERT_NE(stalled.back(), nullptr);
  }
  // Half a header on one of them.
  const char partial[8] = {};
  ASSERT_EQ(stalled[0]->WriteExact(partial, sizeof partial, vltest::kHangBound), platform::PipeStatus::Ok);
  // Not the hang bound: a sender held by the stalled connections would wait
  // for their reads' own limit (5 s), so the bound stays below it.
  const auto r = platform::SendMessageTimeout(window->handle(), kPing, 21, 0, 4s);
  EXPECT_EQ(r.status, SendStatus::Ok);
  EXPECT_EQ(r.result, 42);
  EXPECT_EQ(pings.load(), 1);
}

// A sent message whose sender gave up (timed out) before the owner got to
// it is not handled later; the next one is.
TEST(MessageWindow, ASendWhoseSenderGaveUpIsNotHandledLater) {
  std::vector<uint64_t> handled;
  auto window = MessageWindow::Create("TGaveUp", "", [&](const WindowMessage& m) -> int64_t {
    handled.push_back(m.wParam);
    return 1;
  }, platform::MainThreadPoster());
  const platform::WindowHandle handle = window->handle();
  std::thread early([&] {
    // The send's own time-out: the owner serves nothing meanwhile.
    EXPECT_EQ(platform::SendMessageTimeout(handle, kPing, 1, 0, 200ms).status, SendStatus::TimedOut);
  });
  early.join();  // the main thread served nothing meanwhile
  std::atomic<bool> answered{false};
  std::thread later([&] {
    const auto r = platform::SendMessageTimeout(handle, kPing, 2, 0, vltest::kHangBound);
    EXPECT_EQ(r.status, SendStatus::Ok);
    answered = true;
  });
  platform::RunMainLoop([&] { return answered.load(); });
  later.join();
  EXPECT_EQ(handled, (std::vector<uint64_t>{2}));
}

// Messages one sender posts reach the handler in the order they were posted,
// though every connection is read on a thread of its own.
TEST(MessageWindow, PostsOfOneSenderKeepTheirOrder) {
  std::mutex mutex;
  std::vector<int64_t> seen;
  auto window = platform::MessageWindow::Create("TOrdered", "", [&](const platform::WindowMessage& m) -> int64_t {
    std::lock_guard lock(mutex);
    seen.push_back(m.lParam);
    return 0;
  });
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(platform::PostMessage(window->handle(), kMark, 0, i));
  ASSERT_TRUE(vltest::WaitUntil([&] {
    std::lock_guard lock(mutex);
    return seen.size() == kCount;
  }));
  std::vector<int64_t> expected(kCount);
  for (int i = 0; i < kCount; ++i) expected[i] = i;
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, expected);
}

// A time-out as long as the type holds (as an unbounded limit read from a
// setting) is a long wait, not a deadline gone by: the sender waits for a
// busy owner's answer.
TEST(MessageWindow, ATimeOutBeyondTheClocksRangeWaitsForTheAnswer) {
  auto server = vltest::SpawnChild("window_server", {"TLongWait", "", "long"});
  ASSERT_FALSE(AwaitMarker("long").empty());
  const platform::WindowHandle window = platform::FindWindow("TLongWait");
  ASSERT_NE(window, 0u);
  for (const std::chrono::milliseconds timeout :
       {std::chrono::milliseconds::max(), std::chrono::milliseconds(std::chrono::hours(24 * 365 * 300))}) {
    SCOPED_TRACE(timeout.count());
    // The owner is busy first: the answer comes only after a wait.
    ASSERT_TRUE(platform::PostMessage(window, kBusy, 0, 300));
    const auto r = platform::SendMessageTimeout(window, kPing, 4, 0, timeout);
    EXPECT_EQ(r.status, SendStatus::Ok);
    EXPECT_EQ(r.result, 8);
    ASSERT_TRUE(platform::PostMessage(window, kBusy, 0, 300));
    const auto copied = platform::SendCopyData(window, 5, Pattern(10), timeout);
    EXPECT_EQ(copied.status, SendStatus::Ok);
    EXPECT_EQ(copied.result, 5010);
  }
  platform::PostMessage(window, kQuit, 0, 0);
  EXPECT_EQ(server.Wait(), 0);
}

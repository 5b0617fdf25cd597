/*
 * Checks a mutex that handles, threads and processes share by name: who owns it, how long the
 * object lives, and that the death of its owner frees it. Within one process, second handles and
 * other threads act as rivals. Across processes, one child holds the mutex until it is killed,
 * while others update a shared file under it and report by exit code. Further tests cover the
 * names: how they are encoded, which spellings mean the same object, and that their files stay in
 * the runtime folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/KernelObjectFile.h"
#include "platform/NamedMutex.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::NamedMutex;

// The name goes in unencoded. A backslash, as in the holder test's name, is an ordinary file name
// character on Linux.
fs::path Marker(const std::string& name) { return vltest::TempDir() / ("marker-" + name); }

// Owns the mutex args[0], leaves a marker and waits to be killed.
VLTEST_CHILD_MAIN(mutex_holder) {
  bool existed = true;
  auto mutex = NamedMutex::Create(args[0], true, &existed);
  // Leaving before the marker is written makes the parent's wait for it run out, so a failed start
  // shows up there.
  if (existed || !mutex->OwnedByThisThread()) return 1;
  vltest::WriteFile(Marker(args[0]), "owned");
  for (;;) ::pause();
}

// Adds 1 to the number in the file args[1] args[2] times, each time under the
// mutex args[0], with a pause between read and write that invites a lost
// update when the mutex does not exclude.
VLTEST_CHILD_MAIN(mutex_counter) {
  // Whichever child comes first creates the object and the others open it; none asks to own it
  // from the start.
  auto mutex = NamedMutex::Create(args[0], false);
  const fs::path counter = args[1];
  const int rounds = std::stoi(args[2]);
  for (int i = 0; i < rounds; ++i) {
    // The exit codes tell the failures apart: 2 for a lock that timed out, 3 for an unlock that
    // was refused.
    if (!mutex->Lock(vltest::kHangBound)) return 2;
    const int value = std::stoi(vltest::ReadFile(counter));
    std::this_thread::sleep_for(300us);
    // Still under the lock: if two children both read 7, both would write 8 and one step would be
    // lost.
    vltest::WriteFile(counter, std::to_string(value + 1));
    if (!mutex->Unlock()) return 3;
  }
  return 0;
}

TEST(NamedMutex, CreateTellsWhetherAnotherHandleExists) {
  bool existed = true;
  auto first = NamedMutex::Create("Single.Instance{A1}", true, &existed);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(first->OwnedByThisThread());

  // A second handle in the same process sees the object and is excluded.
  auto second = NamedMutex::Create("Single.Instance{A1}", true, &existed);
  EXPECT_TRUE(existed);
  // Asking for ownership of a mutex that is taken still yields a usable handle; Create neither
  // fails nor waits for the owner.
  EXPECT_FALSE(second->OwnedByThisThread());
  EXPECT_FALSE(second->TryLock());
  EXPECT_TRUE(first->Unlock());
  EXPECT_TRUE(second->TryLock());
  // The same thread makes all these calls, so ownership belongs to the handle as well as the
  // thread.
  EXPECT_FALSE(first->TryLock());
  // This third handle is a temporary that closes at the end of the statement, so it does not keep
  // the object alive for the check below.
  ASSERT_NE(NamedMutex::Open("Single.Instance{A1}"), nullptr);

  // With every handle gone the object is gone, though its file stays.
  first.reset();
  second.reset();
  EXPECT_EQ(NamedMutex::Open("Single.Instance{A1}"), nullptr);
  auto again = NamedMutex::Create("Single.Instance{A1}", true, &existed);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(again->OwnedByThisThread());
  EXPECT_EQ(NamedMutex::Open("never created"), nullptr);
}

TEST(NamedMutex, AnyNameStaysInsideTheRuntimeFolder) {
  const fs::path run = vltest::RuntimeDir();
  // With the "y" variant this gives names of 600 and 601 characters that differ only at the end,
  // so simply cutting them to length would make them collide.
  const std::string long_name(600, 'x');
  // "a/b" and "a%2Fb" form a pair too: a slash is encoded as %2F, so the percent sign itself must
  // be encoded to keep them apart. The length 8 keeps the zero byte inside its string.
  const std::vector<std::string> names = {
      "..", "../../escape", R"(..\..\escape)", "a/b", "a%2Fb", "/etc/passwd", std::string("nul\0byte", 8),
      "\xe5\x90\x8d\xe5\xad\x97", long_name, long_name + "y", "C:\\Program Files\\Vorelta\\", "~x"};
  // Every handle stays open through the loop; otherwise a name that maps to an earlier one's file
  // would find no live object and the collision would go unseen.
  std::vector<std::unique_ptr<NamedMutex>> held;
  for (const auto& name : names) {
    bool existed = true;
    held.push_back(NamedMutex::Create(name, true, &existed));
    EXPECT_FALSE(existed) << "names must not collide: " << name;
  }
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(run)) {
    // The walk is recursive, so a separator that slipped through and made a subfolder would be
    // noticed.
    EXPECT_EQ(entry.path().parent_path(), run);
    EXPECT_TRUE(entry.is_regular_file());
    EXPECT_LE(entry.path().filename().string().size(), 200u);
    ++files;
  }
  // One file for each name, 12 in all.
  EXPECT_EQ(files, names.size());
  for (const auto& entry : fs::directory_iterator(vltest::TempDir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "drive" || name == "run" || name == "config" || name == "user-config")
        << "nothing beside the test's own folders: " << name;
  }
  EXPECT_THROW(NamedMutex::Create("", false), std::invalid_argument);
}

TEST(NamedMutex, SessionPrefixesNameTheSameObject) {
  auto global = NamedMutex::Create("Global\\{0F1E2D3C}", true);
  bool existed = false;
  auto bare = NamedMutex::Create("{0F1E2D3C}", false, &existed);
  auto local = NamedMutex::Create("Local\\{0F1E2D3C}", false);
  EXPECT_TRUE(existed);
  // The first handle owns the mutex, so a failed TryLock shows that this name leads to the same
  // object.
  EXPECT_FALSE(bare->TryLock());
  EXPECT_FALSE(local->TryLock());
}

TEST(NamedMutex, OwnerThreadMayRelockOtherThreadsWait) {
  auto mutex = NamedMutex::Create("recursive", false);
  ASSERT_TRUE(mutex->Lock());
  ASSERT_TRUE(mutex->Lock(0ms));  // again, same thread

  // Results: 0 neither locked nor unlocked, 1 locked and unlocked, 2 unlocked without owning, 3
  // locked but could not unlock.
  std::atomic<int> other_result{-1};
  auto try_other = [&](std::chrono::milliseconds timeout) {
    std::thread t([&] {
      const bool got = mutex->Lock(timeout);
      // Not the owner: Unlock must refuse unless this thread got it.
      other_result = got ? (mutex->Unlock() ? 1 : 3) : (mutex->Unlock() ? 2 : 0);
    });
    t.join();
    return other_result.load();
  };
  // Two locks are held here. Each Unlock takes back one, so the other thread gets in only after
  // the second.
  EXPECT_EQ(try_other(30ms), 0);
  EXPECT_TRUE(mutex->Unlock());
  EXPECT_EQ(try_other(30ms), 0) << "one Lock is still outstanding";
  EXPECT_TRUE(mutex->Unlock());
  EXPECT_FALSE(mutex->Unlock()) << "no longer owned";
  EXPECT_EQ(try_other(vltest::kHangBound), 1);
}

TEST(NamedMutex, LockTimesOutWhileAnotherProcessOwnsItAndSucceedsWhenTheOwnerIsKilled) {
  const std::string name = "Global\\{7B6D3F2A-holder}";
  auto holder = vltest::SpawnChild("mutex_holder", {name});
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(Marker(name)); })) << "child did not take the mutex";

  // Starts false because true is expected, the reverse of the tests that create a new object.
  bool existed = false;
  auto mutex = NamedMutex::Create(name, true, &existed);
  EXPECT_TRUE(existed) << "a second instance must see the first";
  EXPECT_FALSE(mutex->OwnedByThisThread());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mutex->Lock(100ms));
  // A lower bound shows that Lock really waited rather than giving up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  holder.Kill(SIGKILL);
  // The handle opened before the kill is used again, so a waiting instance need not reopen the
  // mutex to take over.
  EXPECT_TRUE(mutex->Lock(vltest::kHangBound)) << "the kernel releases the mutex of a dead owner";
  EXPECT_TRUE(mutex->Unlock());
}

TEST(NamedMutex, ExcludesAcrossProcesses) {
  const fs::path counter = vltest::TempDir() / "counter";
  vltest::WriteFile(counter, "0");
  const std::string rounds = "60";
  auto a = vltest::SpawnChild("mutex_counter", {"counter-lock", counter.string(), rounds});
  auto b = vltest::SpawnChild("mutex_counter", {"counter-lock", counter.string(), rounds});
  auto c = vltest::SpawnChild("mutex_counter", {"counter-lock", counter.string(), rounds});
  EXPECT_EQ(a.Wait(vltest::kHangBound), 0);
  EXPECT_EQ(b.Wait(vltest::kHangBound), 0);
  EXPECT_EQ(c.Wait(vltest::kHangBound), 0);
  // Three children times 60 rounds, starting from 0; a lost update would leave a smaller number.
  EXPECT_EQ(vltest::ReadFile(counter), "180");
}

TEST(NamedMutex, ObjectNamesEncodeSafely) {
  using platform::detail::EncodeObjectName;
  EXPECT_EQ(EncodeObjectName("Abc_1-2", 200), "Abc_1-2");
  // Dots are encoded as well as slashes, so no name can come out as a parent folder reference.
  EXPECT_EQ(EncodeObjectName("../a", 200), "%2E%2E%2Fa");
  EXPECT_EQ(EncodeObjectName("Global\\x", 200), "x");
  // The session prefix is matched without regard to case and dropped; the backslash after it
  // belongs to the name and is encoded.
  EXPECT_EQ(EncodeObjectName("GLOBAL\\x\\y", 200), "x%5Cy");
  // Both names have 301 characters and share the first 300. Cut to 80 they must still differ, so
  // the shortened form has to depend on the part cut off.
  const std::string a = EncodeObjectName(std::string(300, 'a') + "1", 80);
  const std::string b = EncodeObjectName(std::string(300, 'a') + "2", 80);
  EXPECT_EQ(a.size(), 80u);
  EXPECT_NE(a, b);
}

}  // namespace

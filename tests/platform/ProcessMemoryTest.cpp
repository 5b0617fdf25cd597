/*
 * Tests reading, writing and reserving memory in another process, plus the bitness the system
 * reports. A child process accepts memory blocks and opens a message window. The tests allocate
 * and fill blocks from outside, then send window messages so that the child resolves the same
 * addresses itself, which checks both ends of each transfer. Finding the child's window comes
 * first, because it shows that the child is already accepting. The fixture ends the child by
 * message after each of its tests.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/MessageWindow.h"
#include "platform/ProcessMemory.h"
#include "platform/SystemInfo.h"
#include "support/TestSupport.h"

namespace {
using namespace std::chrono_literals;
using platform::RemoteAddress;

constexpr uint32_t kRead = platform::WM_USER + 1;    // answers the byte sum of (wParam, lParam bytes), -1 when refused
constexpr uint32_t kWrite = platform::WM_USER + 2;   // writes "answer" at wParam; 1 on success
constexpr uint32_t kRefuse = platform::WM_USER + 3;  // stops accepting blocks
constexpr uint32_t kQuit = platform::WM_USER + 4;
constexpr char kClass[] = "VLTestMemoryTarget";

// A target process that accepts blocks and resolves the addresses it gets.
VLTEST_CHILD_MAIN(memory_target) {
  // Declared before the window, so it is destroyed after it, as are the acceptor and the quit flag
  // that the handler captures by reference.
  std::mutex mutex;
  // Must come before the window is created: the tests take a visible window as the sign that this
  // process can be opened.
  auto acceptor = platform::ProcessMemoryAcceptor::Accept();
  std::atomic<bool> quit{false};
  // The main loop below only sleeps, so the handler runs on another thread. The lock keeps a reset
  // of the acceptor from overlapping a read or write.
  auto window = platform::MessageWindow::Create(kClass, "", [&](const platform::WindowMessage& m) -> int64_t {
    std::lock_guard lock(mutex);
    const auto address = static_cast<RemoteAddress>(m.wParam);
    switch (m.message) {
      case kRead: {
        auto bytes = platform::ReadOwnMemory(address, static_cast<size_t>(m.lParam));
        // No sum of unsigned bytes is negative, so -1 cannot be mistaken for a result.
        if (!bytes) return -1;
        int64_t sum = 0;
        for (unsigned char c : *bytes) sum += c;
        return sum;
      }
      case kWrite:
        return platform::WriteOwnMemory(address, "answer") ? 1 : 0;
      case kRefuse:
        acceptor.reset();
        return 1;
      case kQuit:
        quit = true;
        return 1;
    }
    return 0;
  });
  while (!quit) std::this_thread::sleep_for(10ms);
  return 0;
}

class ProcessMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = vltest::SpawnChild("memory_target");
    // The pid narrows the search to this test's own child, since all targets share one class name.
    // The condition also stores the handle that Send and TearDown use.
    ASSERT_TRUE(vltest::WaitUntil([&] { return (window_ = platform::FindProcessWindow(kClass, child_.pid())) != 0; }));
  }
  void TearDown() override {
    platform::SendMessageTimeout(window_, kQuit, 0, 0, vltest::kHangBound);
    child_.Wait();
  }
  int64_t Send(uint32_t message, uint64_t wParam = 0, int64_t lParam = 0) {
    auto result = platform::SendMessageTimeout(window_, message, wParam, lParam, vltest::kHangBound);
    // Not an ASSERT, which needs a function returning void; a failed send is recorded and the test
    // goes on.
    EXPECT_TRUE(result.ok());
    return result.result;
  }

  vltest::Child child_;
  platform::WindowHandle window_ = 0;
};

TEST_F(ProcessMemoryTest, BlocksCarryBytesBothWaysWithinTheirBounds) {
  auto process = platform::OpenProcessMemory(child_.pid());
  ASSERT_NE(process, nullptr);
  const RemoteAddress block = platform::VirtualAllocEx(*process, 1064);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(platform::CountMemoryBlocks(child_.pid()), 1u);

  // The sum 1+2+3+250 = 256 needs unsigned bytes; as signed chars 250 would count as -6 and give
  // 0. The full-block read gives 256 too, so the rest of the new block is zero.
  const unsigned char bytes[4] = {1, 2, 3, 250};
  ASSERT_TRUE(platform::WriteProcessMemory(*process, block + 40, bytes, sizeof bytes));
  EXPECT_EQ(Send(kRead, block + 40, 4), 256);
  // The whole block is readable, nothing past it; the target checks as well.
  EXPECT_EQ(Send(kRead, block, 1064), 256);
  // 1000 + 65 = 1065, one byte more than the block holds.
  EXPECT_EQ(Send(kRead, block + 1000, 65), -1);
  EXPECT_EQ(Send(kRead, block + 0x2000, 1), -1);
  EXPECT_EQ(Send(kRead, 0x12340000u, 1), -1);

  // The target writes where it was told; the caller reads it back.
  ASSERT_EQ(Send(kWrite, block + 555), 1);
  // The seventh byte stays zero and ends the string for EXPECT_STREQ.
  char answer[7] = {};
  ASSERT_TRUE(platform::ReadProcessMemory(*process, block + 555, answer, 6));
  EXPECT_STREQ(answer, "answer");
  EXPECT_EQ(Send(kWrite, block + 1060), 0);  // 6 bytes would leave the block

  char out[16];
  // The caller's side has the same limit: 1060 + 5 = 1065 is refused, and so is a single byte at
  // offset 1064.
  EXPECT_FALSE(platform::ReadProcessMemory(*process, block + 1060, out, 5));
  EXPECT_FALSE(platform::WriteProcessMemory(*process, block + 1064, out, 1));

  // Only the address that the allocation returned frees a block, not one inside it.
  EXPECT_FALSE(platform::VirtualFreeEx(*process, block + 40));
  EXPECT_TRUE(platform::VirtualFreeEx(*process, block));
  EXPECT_EQ(platform::CountMemoryBlocks(child_.pid()), 0u);
  EXPECT_FALSE(platform::ReadProcessMemory(*process, block, out, 1));
  EXPECT_EQ(Send(kRead, block, 1), -1);
}

TEST_F(ProcessMemoryTest, BlockSizesAreBounded) {
  auto process = platform::OpenProcessMemory(child_.pid());
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(platform::VirtualAllocEx(*process, 0), 0u);
  EXPECT_EQ(platform::VirtualAllocEx(*process, platform::kMaxRemoteBlock + 1), 0u);
  // The limit itself is allowed, one byte more is not. Both blocks are live together, so their
  // addresses must differ.
  const RemoteAddress a = platform::VirtualAllocEx(*process, platform::kMaxRemoteBlock);
  const RemoteAddress b = platform::VirtualAllocEx(*process, 16);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(platform::CountMemoryBlocks(child_.pid()), 2u);
  EXPECT_TRUE(platform::VirtualFreeEx(*process, a));
  EXPECT_TRUE(platform::VirtualFreeEx(*process, b));
}

TEST_F(ProcessMemoryTest, ARefusingOrEndedProcessCannotBeOpened) {
  auto process = platform::OpenProcessMemory(child_.pid());
  ASSERT_NE(process, nullptr);
  const RemoteAddress block = platform::VirtualAllocEx(*process, 64);
  ASSERT_NE(block, 0u);
  // The child runs on and still answers messages, so the failures below come from the dropped
  // acceptor, not from an ended process.
  ASSERT_EQ(Send(kRefuse), 1);
  EXPECT_EQ(platform::OpenProcessMemory(child_.pid()), nullptr);
  EXPECT_EQ(platform::VirtualAllocEx(*process, 64), 0u);
  // Its blocks went with the acceptance.
  EXPECT_EQ(platform::CountMemoryBlocks(child_.pid()), 0u);

  EXPECT_EQ(platform::OpenProcessMemory(platform::CurrentProcessId()), nullptr);  // never accepted
  EXPECT_EQ(platform::OpenProcessMemory(0), nullptr);
}

// Does without the fixture, whose TearDown sends kQuit to a window that a killed child no longer
// serves.
TEST(ProcessMemoryEnd, AnEndedProcessCannotBeOpened) {
  auto child = vltest::SpawnChild("memory_target");
  platform::WindowHandle window = 0;
  ASSERT_TRUE(vltest::WaitUntil([&] { return (window = platform::FindProcessWindow(kClass, child.pid())) != 0; }));
  // Opening works while the child lives, so the null after the kill is due to its end.
  ASSERT_NE(platform::OpenProcessMemory(child.pid()), nullptr);
  child.Kill(SIGKILL);
  child.Wait();
  EXPECT_EQ(platform::OpenProcessMemory(child.pid()), nullptr);
}

TEST(SystemInfo, A32BitProgramOnX64UnlessTheSettingSays32BitSystem) {
  bool wow64 = false;
  platform::NativeSystemInfo info;
  ::unsetenv("VORELTA_NATIVE_SYSTEM");
  ASSERT_TRUE(platform::IsWow64Process(platform::CurrentProcessId(), &wow64));
  EXPECT_TRUE(wow64);
  platform::GetNativeSystemInfo(&info);
  EXPECT_EQ(info.processorArchitecture, platform::PROCESSOR_ARCHITECTURE_AMD64);

  ::setenv("VORELTA_NATIVE_SYSTEM", "x86", 1);
  // wow64 is still true from the first half, so false here shows that the call wrote it anew.
  ASSERT_TRUE(platform::IsWow64Process(platform::CurrentProcessId(), &wow64));
  EXPECT_FALSE(wow64);
  platform::GetNativeSystemInfo(&info);
  EXPECT_EQ(info.processorArchitecture, platform::PROCESSOR_ARCHITECTURE_INTEL);
  ::unsetenv("VORELTA_NATIVE_SYSTEM");
}

}  // namespace

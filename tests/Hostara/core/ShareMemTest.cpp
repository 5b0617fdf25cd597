/*
 * Exercises the shared memory block of TShareMem within one process and between two. The tests
 * open a block by name, and child programs open or create the same name to play the other side.
 * OpenMap has to succeed before any copy. Copies take the block's lock, so a lock held elsewhere
 * delays or refuses them. Small flag files put the steps of both processes in order, and children
 * report which step failed through distinct exit codes.
 */
#include "Hostara/core/u_shareMem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace hostara {
namespace {

// Travels through the block as raw bytes, so it must stay trivially copyable and have the same
// layout on both sides. The name must keep its terminating zero, because the reader turns it into
// a string.
struct WebEvent {
  int32_t id;
  char name[TShareMem::kEventNameSize];
};

// A flag is raised by the mere existence of its file; the content is not read. Parent and child
// must use the same name.
fs::path Flag(const std::string& name) { return vltest::TempDir() / name; }
void Raise(const std::string& name) { vltest::WriteFile(Flag(name), "1"); }
// Returns false once the time bound has passed, so a partner that died makes the test fail rather
// than hang.
bool WaitFor(const fs::path& flag) {
  return vltest::WaitUntil([&] { return fs::exists(flag); }, vltest::kHangBound);
}

// Opens the block, reads the web event the parent wrote, answers at 205
// and sets the event.
VLTEST_CHILD_MAIN(sharemem_answer) {
  TShareMem mem(args.at(0), false);
  // The parent has created the block already, so being its creator here would mean that the two
  // sides do not share one.
  if (!mem.OpenMap() || mem.IsCreater()) return 2;
  WebEvent event{};
  if (mem.Read(&event, sizeof event) != 1) return 3;
  // The text has to be complete before the event is set: the parent reads it as soon as the event
  // wakes it.
  mem.PutText(TShareMem::kEventTextOffset, "answer to " + std::string(event.name) + " #" + std::to_string(event.id));
  mem.SetVlEvent();
  return 0;
}

TEST(ShareMem, TwoProcessesExchangeAWebEvent) {
  TShareMem mem("vlTestBlock", false);
  ASSERT_TRUE(mem.OpenMap());
  EXPECT_TRUE(mem.IsCreater());
  EXPECT_TRUE(mem.OpenMap());  // already mapped
  const uint8_t* data = mem.pData();
  ASSERT_NE(data, nullptr);
  // A new block reads as zero at both ends.
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[TShareMem::kBlockSize - 1], 0);
  EXPECT_EQ(mem.getBaseInfo(), data + 5243030);

  ASSERT_TRUE(mem.LockMap(3000));
  // The reset comes before the child starts. Done later, it could wipe out the child's signal and
  // leave WaitEvent to run into its timeout.
  ASSERT_TRUE(mem.ReSetVlEvent());
  WebEvent event{};
  event.id = 9;
  std::strcpy(event.name, "OnCallFun");
  // Write takes the lock itself, so its success here shows that the holder can take it again.
  ASSERT_EQ(mem.Write(&event, sizeof event), 1);
  vltest::Child child = vltest::SpawnChild("sharemem_answer", {"vlTestBlock"});
  // The child's Read waits for the lock we hold; release it so it can go on.
  mem.unLockMap();
  EXPECT_TRUE(mem.WaitEvent(20000));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(mem.GetText(TShareMem::kEventTextOffset), "answer to OnCallFun #9");
}

TEST(ShareMem, CopyLimitAndTextBounds) {
  TShareMem mem("vlLimits", false);
  EXPECT_EQ(mem.Write("x", 1), 0);  // not mapped yet
  ASSERT_TRUE(mem.OpenMap());
  std::vector<uint8_t> big(TShareMem::kCopyLimit + 1, 0xAB);
  // One byte over the limit refuses the whole copy; nothing is written in part.
  EXPECT_EQ(mem.Write(big.data(), big.size()), 0);
  EXPECT_EQ(mem.pData()[0], 0);  // untouched
  EXPECT_EQ(mem.Write(big.data(), TShareMem::kCopyLimit), 1);
  EXPECT_EQ(mem.pData()[TShareMem::kCopyLimit - 1], 0xAB);
  // The byte behind a copy of exactly the limit is still zero, so the copy stopped where it
  // should.
  EXPECT_EQ(mem.pData()[TShareMem::kCopyLimit], 0);
  std::vector<uint8_t> back(TShareMem::kCopyLimit);
  EXPECT_EQ(mem.Read(back.data(), back.size()), 1);
  EXPECT_EQ(back, std::vector<uint8_t>(TShareMem::kCopyLimit, 0xAB));

  // A text written near the end is cut to the block; reading stops there.
  const std::string text(100, 'z');
  // Ten bytes remain at this offset: nine letters and the terminating zero.
  EXPECT_TRUE(mem.PutText(TShareMem::kBlockSize - 10, text));
  EXPECT_EQ(mem.GetText(TShareMem::kBlockSize - 10), std::string(9, 'z'));
  EXPECT_TRUE(mem.PutText(TShareMem::kEventNameOffset, text, TShareMem::kEventNameSize));
  EXPECT_EQ(mem.GetText(TShareMem::kEventNameOffset).size(), 100u);
  // Offsets count from zero, so the block size itself already lies one past the last byte.
  EXPECT_FALSE(mem.PutText(TShareMem::kBlockSize, "x"));
  EXPECT_EQ(mem.GetText(TShareMem::kBlockSize), "");
}

// Holds the block's lock until the parent raises "release".
VLTEST_CHILD_MAIN(sharemem_holder) {
  TShareMem mem(args.at(0), false);
  if (!mem.OpenMap() || !mem.LockMap(0)) return 2;
  // Raised only once the lock is held, so the parent cannot get ahead and take it first.
  Raise("locked");
  if (!WaitFor(Flag("release"))) return 3;
  mem.unLockMap();
  return 0;
}

TEST(ShareMem, LockHeldByAnotherProcessRefusesCopies) {
  TShareMem mem("vlLocked", false);
  ASSERT_TRUE(mem.OpenMap());
  vltest::Child child = vltest::SpawnChild("sharemem_holder", {"vlLocked"});
  ASSERT_TRUE(WaitFor(Flag("locked")));
  EXPECT_FALSE(mem.LockMap(0));
  char byte = 'x';
  EXPECT_EQ(mem.Write(&byte, 1), 0);  // gives up after the 3000 ms lock wait
  // Looking through pData needs no lock, so the refused write can be checked while the child still
  // holds it.
  EXPECT_EQ(mem.pData()[0], 0);
  Raise("release");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(mem.LockMap(0));
  mem.unLockMap();
  EXPECT_EQ(mem.Write(&byte, 1), 1);
}

// Creates the block, writes a greeting and stays until "go".
VLTEST_CHILD_MAIN(sharemem_creator) {
  TShareMem mem(args.at(0), false);
  if (!mem.OpenMap() || !mem.IsCreater()) return 2;
  const char hello[] = "hello";
  if (mem.Write(hello, sizeof hello) != 1) return 3;
  Raise("created");
  // Staying alive until "go" makes sure that the parent opens the block while its creator still
  // has it.
  return WaitFor(Flag("go")) ? 0 : 4;
}

TEST(ShareMem, BlockOutlivesItsCreatorWhileOpened) {
  vltest::Child child = vltest::SpawnChild("sharemem_creator", {"vlCreator"});
  ASSERT_TRUE(WaitFor(Flag("created")));
  TShareMem mem("vlCreator", false);
  ASSERT_TRUE(mem.OpenMap());
  EXPECT_FALSE(mem.IsCreater());
  Raise("go");
  ASSERT_EQ(child.Wait(), 0);
  // Five letters and the terminating zero.
  char text[6] = {};
  EXPECT_EQ(mem.Read(text, sizeof text), 1);
  EXPECT_STREQ(text, "hello");
}

TEST(ShareMem, LockObjectsBelongToTheUser) {
  TShareMem mem("vlPrivate", false);
  ASSERT_TRUE(mem.OpenMap());
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(vltest::RuntimeDir())) {
    if (!entry.is_regular_file()) continue;
    const auto perms = entry.status().permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << entry.path();
    // Counting keeps the test from passing on a folder with no files, where the loop would check
    // nothing.
    ++checked;
  }
  EXPECT_GE(checked, 3);  // the block, its mutex and its event
}

}  // namespace
}  // namespace hostara

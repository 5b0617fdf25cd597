/*
 * Tests memory that processes share under a name, and files mapped for reading. Child processes
 * started from this same test program open a mapping by name, fill it with a byte pattern or
 * compare it, and report by exit code; the parent waits for the child before it looks at the
 * bytes, since nothing else orders the two. The later tests follow a mapping's lifetime through
 * its handles and check how empty, missing and unsuitable files are answered.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/FileMapping.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using platform::FileMapping;
using platform::ReadOnlyFileMap;

// Gives byte i of a pattern, cut to 8 bits: for i = 2 and seed 7 it is 262 + 7 = 269, which leaves
// 13. Seeds 7 and 42 differ at every index, so bytes left over from the other pattern are noticed
// at once.
uint8_t Pattern(size_t i, unsigned seed) { return static_cast<uint8_t>((i * 131 + seed) & 0xFF); }

// Opens the mapping args[0] and writes the pattern of seed args[1] over it.
VLTEST_CHILD_MAIN(map_writer) {
  // Only the name is passed in; the size comes from the mapping itself. Exit code 2 means that it
  // couldn't be opened.
  auto map = FileMapping::Open(args[0]);
  if (!map) return 2;
  const unsigned seed = static_cast<unsigned>(std::stoul(args[1]));
  for (size_t i = 0; i < map->size(); ++i) map->data()[i] = Pattern(i, seed);
  return 0;
}

// Opens the mapping args[0] read-only and checks the pattern of seed args[1]:
// exit 0 when every byte matches.
VLTEST_CHILD_MAIN(map_reader) {
  auto map = FileMapping::Open(args[0], false);
  if (!map) return 2;
  const unsigned seed = static_cast<unsigned>(std::stoul(args[1]));
  for (size_t i = 0; i < map->size(); ++i) {
    if (map->data()[i] != Pattern(i, seed)) return 1;
  }
  // The size is compared as well, because a mapping that is too short could still match in each
  // byte it has. Code 3 tells that case from a wrong byte, which is 1.
  return map->size() == std::stoul(args[2]) ? 0 : 3;
}

TEST(FileMapping, WrittenByOneProcessReadByAnother) {
  // With pages of 4096 bytes this is 1281 pages and 1104 bytes, so a size rounded to whole pages
  // would fail the check below.
  constexpr size_t kSize = 5248080;  // not a multiple of the page size
  // It starts as true so that the false expected below must have been written by Create.
  bool existed = true;
  auto map = FileMapping::Create("vlWebBrowserShareMemKey", kSize, &existed);
  EXPECT_FALSE(existed);
  ASSERT_EQ(map->size(), kSize);
  for (size_t i = 0; i < kSize; ++i) ASSERT_EQ(map->data()[i], 0) << "zero-filled at " << i;

  auto writer = vltest::SpawnChild("map_writer", {"vlWebBrowserShareMemKey", "7"});
  ASSERT_EQ(writer.Wait(), 0);
  // A step of 4099 samples a different offset in each following page of 4096 bytes. It doesn't
  // land on the last byte, which is why that one is checked by itself.
  for (size_t i = 0; i < kSize; i += 4099) ASSERT_EQ(map->data()[i], Pattern(i, 7)) << i;
  EXPECT_EQ(map->data()[kSize - 1], Pattern(kSize - 1, 7));

  // Now the other direction: the parent writes with a new seed, so the child can't pass on the
  // bytes its predecessor left.
  for (size_t i = 0; i < kSize; ++i) map->data()[i] = Pattern(i, 42);
  auto reader = vltest::SpawnChild("map_reader", {"vlWebBrowserShareMemKey", "42", std::to_string(kSize)});
  EXPECT_EQ(reader.Wait(), 0);
}

TEST(FileMapping, BackingFileIsPrivateAndExistenceFollowsTheHandles) {
  bool existed = true;
  auto first = FileMapping::Create("MF_DM_PROGRESS", 4096, &existed);
  EXPECT_FALSE(existed);
  std::memcpy(first->data(), "progress", 8);

  size_t files = 0;
  // The permissions must be exactly 0600. The count afterwards shows that one mapping puts one
  // file into the runtime folder.
  for (const auto& entry : fs::directory_iterator(vltest::RuntimeDir())) {
    EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ++files;
  }
  EXPECT_EQ(files, 1u);

  // A second Create opens the same memory at its own size.
  auto second = FileMapping::Create("MF_DM_PROGRESS", 100, &existed);
  EXPECT_TRUE(existed);
  // The 100 bytes asked for have no effect on a mapping that exists; a caller has to go by size()
  // and not by what it requested.
  EXPECT_EQ(second->size(), 4096u);
  EXPECT_EQ(std::memcmp(second->data(), "progress", 8), 0);
  // A write through one handle shows through the other, so both see the same memory and not a
  // copy.
  second->data()[0] = 'P';
  EXPECT_EQ(first->data()[0], 'P');

  auto read_only = FileMapping::Open("MF_DM_PROGRESS", false);
  ASSERT_NE(read_only, nullptr);
  EXPECT_FALSE(read_only->writable());
  EXPECT_EQ(read_only->data()[0], 'P');

  // With every handle closed the contents are gone, as with the kernel object.
  first.reset();
  // All three handles have to go, the read-only one included, before the name counts as free
  // again.
  second.reset();
  read_only.reset();
  EXPECT_EQ(FileMapping::Open("MF_DM_PROGRESS"), nullptr);
  // The new size of 64 is taken and the bytes are zero, so nothing of the old 4096-byte mapping is
  // left under the name.
  auto fresh = FileMapping::Create("MF_DM_PROGRESS", 64, &existed);
  EXPECT_FALSE(existed);
  ASSERT_EQ(fresh->size(), 64u);
  for (size_t i = 0; i < fresh->size(); ++i) EXPECT_EQ(fresh->data()[i], 0);

  EXPECT_THROW(FileMapping::Create("zero", 0), std::invalid_argument);
}

TEST(ReadOnlyFileMap, MapsAWholeRegularFile) {
  const fs::path file = vltest::TempDir() / "data.db";
  // 70000 bytes are 17 pages of 4096 and 368 bytes more, so the end of the file lies inside a
  // page.
  std::string bytes(70000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(Pattern(i, 3));
  vltest::WriteFile(file, bytes);

  auto map = ReadOnlyFileMap::Open(file);
  ASSERT_EQ(map->size(), bytes.size());
  EXPECT_EQ(std::memcmp(map->data(), bytes.data(), bytes.size()), 0);

  vltest::WriteFile(vltest::TempDir() / "empty", "");
  // mmap refuses a length of 0, so an empty file can't have a real mapping. It opens without an
  // error, with a null pointer and size 0.
  auto empty = ReadOnlyFileMap::Open(vltest::TempDir() / "empty");
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->data(), nullptr);

  // Failures are thrown here, whereas FileMapping::Open answers a name that doesn't exist with a
  // null pointer.
  EXPECT_THROW(ReadOnlyFileMap::Open(vltest::TempDir() / "missing"), std::system_error);
  EXPECT_THROW(ReadOnlyFileMap::Open(vltest::TempDir()), std::system_error) << "a folder is refused";
}

}  // namespace

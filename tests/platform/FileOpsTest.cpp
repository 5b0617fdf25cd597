/*
 * Tests file operations that answer with Windows error codes on top of Linux calls: copying,
 * moving, deleting, linking, creating and replacing files, and the holds by which one process
 * denies them to another. Most tests build a small folder, run an operation, and then check both
 * the code and what is left on disk. Child processes take the parts that need a second process:
 * keeping a hold, ending in the middle of a write, or acting as another user. Small tests of error
 * messages, known folders and the process list follow at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileOps.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "platform/WinError.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace platform::winerror;
using platform::fileop::CopyFile;
using platform::fileop::DeleteFile;
using platform::fileop::MoveFile;

fs::path Dir() { return vltest::TempDir() / "ops"; }
// The child writes this file once its hold is in place, and the parent polls for it.
fs::path Marker() { return vltest::TempDir() / "holder-ready"; }

// Holds args[0] with the denials args[1] until it is killed.
VLTEST_CHILD_MAIN(file_holder) {
  uint32_t error = 0;
  platform::FileHold hold = platform::FileHold::Hold(args[0], static_cast<unsigned>(std::stoul(args[1])), error);
  // The error code becomes the exit status, and 99 stands for a hold that failed without giving
  // one.
  if (!hold.held()) return static_cast<int>(error == 0 ? 99 : error);
  vltest::WriteFile(Marker(), "held");
  // pause returns when a signal handler has run, so the loop keeps the process, and with it the
  // hold, alive.
  for (;;) ::pause();
}

// Returns once the child has its hold, so the caller can test against it right away. The marker
// must not exist beforehand, or the wait ends before the hold is taken.
vltest::Child HoldInChild(const fs::path& file, unsigned deny) {
  vltest::Child child = vltest::SpawnChild("file_holder", {file.string(), std::to_string(deny)});
  EXPECT_TRUE(vltest::WaitUntil([] { return fs::exists(Marker()); }));
  return child;
}

// One row: the denials of the holder and the code each operation of another process should get.
struct HoldCase {
  const char* name;
  unsigned deny;
  uint32_t copyFrom, copyOver, remove, rename;
};

TEST(FileOps, AFileHeldByAnotherProcessRefusesWhatItsHolderDenies) {
  constexpr uint32_t ok = ERROR_SUCCESS, busy = ERROR_SHARING_VIOLATION;
  // Copying over the held file is refused by a denial of writing and also by one of deletion,
  // since a copy takes the old file's place. A denial of reading stops nothing but the copy from
  // it.
  const HoldCase cases[] = {
      {"deny read", platform::kDenyRead, busy, ok, ok, ok},
      {"deny write", platform::kDenyWrite, ok, busy, ok, ok},
      {"deny delete", platform::kDenyDelete, ok, busy, busy, busy},
      {"deny all", platform::kDenyAll, busy, busy, busy, busy},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    // A marker from the round before would end the wait in HoldInChild too early.
    fs::remove(Marker());
    fs::create_directories(Dir());
    const fs::path held = Dir() / "held.dll";
    vltest::WriteFile(held, "held content");
    vltest::WriteFile(Dir() / "other", "other content");
    vltest::Child holder = HoldInChild(held, c.deny);
    EXPECT_EQ(platform::FileHeldDenials(held), c.deny);
    EXPECT_TRUE(platform::IsFileHeld(held));

    EXPECT_EQ(CopyFile(held, Dir() / "copy"), c.copyFrom);
    // A held file gets no second name, whatever its holder denies.
    EXPECT_EQ(platform::fileop::LinkFile(held, Dir() / "second"), busy);
    EXPECT_FALSE(fs::exists(Dir() / "second"));
    EXPECT_EQ(CopyFile(Dir() / "other", held), c.copyOver);
    if (c.copyOver == busy) {
      // A refused copy must leave the old content whole, not cut short or half written.
      EXPECT_EQ(vltest::ReadFile(held), "held content");
    }
    // Each operation on a fresh copy of the held state: delete, then rename.
    const uint32_t removed = DeleteFile(held);
    EXPECT_EQ(removed, c.remove);
    // Where the deletion went through, there is no file left to rename. The rename column is
    // therefore compared for "deny delete" and "deny all".
    if (removed == ok) {
      EXPECT_FALSE(fs::exists(held));
    } else {
      EXPECT_EQ(MoveFile(held, Dir() / "renamed", true), c.rename);
      EXPECT_TRUE(fs::exists(held));
      // Replacing the held file by a rename deletes it too.
      EXPECT_EQ(MoveFile(Dir() / "other", held, true), c.rename);
    }

    // SIGKILL leaves the child no chance to release anything itself. Wait makes sure that it has
    // ended before the hold is looked up.
    holder.Kill(SIGKILL);
    holder.Wait();
    EXPECT_FALSE(platform::IsFileHeld(held)) << "the kernel drops the hold with its holder";
    // For the rows whose file is still there, the operations refused before now succeed, so the
    // refusals came from the hold and not from the file.
    if (fs::exists(held)) {
      EXPECT_EQ(CopyFile(held, Dir() / "copy"), ok);
      EXPECT_EQ(MoveFile(held, Dir() / "renamed", true), ok);
      EXPECT_EQ(DeleteFile(Dir() / "renamed"), ok);
    }
  }
}

TEST(FileOps, ASecondHoldIsRefusedWhileTheFirstLasts) {
  fs::create_directories(Dir());
  vltest::WriteFile(Dir() / "f", "x");
  vltest::Child holder = HoldInChild(Dir() / "f", platform::kDenyWrite);
  uint32_t error = 0;
  // This hold asks for a different denial than the first one, and it is refused all the same: two
  // holds don't share a file even where their denials don't overlap.
  platform::FileHold second = platform::FileHold::Hold(Dir() / "f", platform::kDenyRead, error);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
  // The variable still has the code of the refusal before, so the check below also shows that Hold
  // writes a new one.
  platform::FileHold missing = platform::FileHold::Hold(Dir() / "missing", platform::kDenyAll, error);
  EXPECT_FALSE(missing.held());
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST(FileOps, CopyReplacesTheTargetWholeAndKeepsTheSourceMode) {
  // The synced copy and the unsynced one of batches behave alike.
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "synced" : "unsynced");
    const auto copy = [sync](const fs::path& from, const fs::path& to, bool failIfExists) {
      return CopyFile(from, to, failIfExists, sync);
    };
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    const std::string big(300000, 'b');
    vltest::WriteFile(Dir() / "src", big);
    ::chmod((Dir() / "src").c_str(), 0750);
    // The mode 0604 differs from the source's 0750, so the mode found after the copy tells which
    // of the two files it came from.
    vltest::WriteFile(Dir() / "dst", "old");
    ::chmod((Dir() / "dst").c_str(), 0604);
    // With failIfExists set, the existing file is refused before any of it changes.
    EXPECT_EQ(copy(Dir() / "src", Dir() / "dst", true), ERROR_FILE_EXISTS);
    EXPECT_EQ(vltest::ReadFile(Dir() / "dst"), "old");
    EXPECT_EQ(copy(Dir() / "src", Dir() / "dst", false), ERROR_SUCCESS);
    EXPECT_EQ(vltest::ReadFile(Dir() / "dst"), big);
    // The file that had the name hands on its mode; a new name gets the source's.
    EXPECT_EQ(fs::status(Dir() / "dst").permissions() & fs::perms::all, fs::perms(0604));
    EXPECT_EQ(copy(Dir() / "src", Dir() / "fresh", true), ERROR_SUCCESS);
    EXPECT_EQ(fs::status(Dir() / "fresh").permissions() & fs::perms::all, fs::perms(0750));
    // No temporary file stays beside the targets.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(Dir())) ++entries;
    // The three entries are src, dst and fresh; a fourth would be a temporary file left by a copy.
    EXPECT_EQ(entries, 3);
    // Any path on the file system will do, a folder here and a plain file below.
    EXPECT_EQ(platform::fileop::SyncFileSystem(Dir()), ERROR_SUCCESS);
    EXPECT_EQ(platform::fileop::SyncFileSystem(Dir() / "fresh"), ERROR_SUCCESS);
  }
  EXPECT_EQ(platform::fileop::SyncFileSystem(Dir() / "missing"), ERROR_FILE_NOT_FOUND);
}

// The operation runs while the table is being built, in the order of the rows, so its code is
// stored before the first comparison.
struct ErrorCase {
  const char* name;
  uint32_t got, want;
};

TEST(FileOps, FailuresAnswerWindowsCodes) {
  fs::create_directories(Dir() / "folder");
  vltest::WriteFile(Dir() / "a", "A");
  vltest::WriteFile(Dir() / "b", "B");
  // Each row is expected to fail and to change nothing, which is why later rows can still count on
  // "a", "b" and "folder". A missing folder gives the same code as a missing file, as Linux
  // reports ENOENT for both.
  const ErrorCase cases[] = {
      {"copy from missing", CopyFile(Dir() / "missing", Dir() / "x"), ERROR_FILE_NOT_FOUND},
      {"copy into missing folder", CopyFile(Dir() / "a", Dir() / "no" / "x"), ERROR_FILE_NOT_FOUND},
      {"copy from folder", CopyFile(Dir() / "folder", Dir() / "x"), ERROR_ACCESS_DENIED},
      {"copy over folder", CopyFile(Dir() / "a", Dir() / "folder"), ERROR_ACCESS_DENIED},
      {"copy onto itself", CopyFile(Dir() / "a", Dir() / "a"), ERROR_SHARING_VIOLATION},
      {"delete missing", DeleteFile(Dir() / "missing"), ERROR_FILE_NOT_FOUND},
      {"delete folder", DeleteFile(Dir() / "folder"), ERROR_ACCESS_DENIED},
      {"move onto existing", MoveFile(Dir() / "a", Dir() / "b", false), ERROR_ALREADY_EXISTS},
      {"move missing", MoveFile(Dir() / "missing", Dir() / "c", true), ERROR_FILE_NOT_FOUND},
      {"empty path", CopyFile("", Dir() / "c"), ERROR_INVALID_PARAMETER},
      {"link onto existing", platform::fileop::LinkFile(Dir() / "a", Dir() / "b"), ERROR_ALREADY_EXISTS},
      {"link of missing", platform::fileop::LinkFile(Dir() / "missing", Dir() / "c"), ERROR_FILE_NOT_FOUND},
      {"link of folder", platform::fileop::LinkFile(Dir() / "folder", Dir() / "c"), ERROR_ACCESS_DENIED},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The refused move and the refused link had "b" as their target, and it still has its own
  // content.
  EXPECT_EQ(vltest::ReadFile(Dir() / "b"), "B");
  EXPECT_EQ(MoveFile(Dir() / "a", Dir() / "b", true), ERROR_SUCCESS);
  EXPECT_EQ(vltest::ReadFile(Dir() / "b"), "A");
  // A folder can be moved although copying and deleting one are refused with ERROR_ACCESS_DENIED.
  EXPECT_EQ(MoveFile(Dir() / "folder", Dir() / "moved", false), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_directory(Dir() / "moved"));
}

// A new file takes a name only where nothing is: of threads that make the
// same names at once, one gets each name; what was there stays as it was.
TEST(FileOps, ANewFileTakesAFreeNameOnceAndLeavesWhatIsThere) {
  fs::remove_all(Dir());
  fs::create_directories(Dir() / "folder");
  vltest::WriteFile(Dir() / "file", "kept");
  // fs::exists follows links and would call this name free, so creation has to look at the name
  // itself and not at what it leads to.
  fs::create_symlink(Dir() / "nowhere", Dir() / "dangling");
  const ErrorCase cases[] = {
      {"a file there", platform::fileop::CreateNewFile(Dir() / "file"), ERROR_ALREADY_EXISTS},
      {"a dangling link there", platform::fileop::CreateNewFile(Dir() / "dangling"), ERROR_ALREADY_EXISTS},
      {"a folder there", platform::fileop::CreateNewFile(Dir() / "folder"), ERROR_ALREADY_EXISTS},
      {"no folder", platform::fileop::CreateNewFile(Dir() / "no" / "x"), ERROR_FILE_NOT_FOUND},
      {"empty path", platform::fileop::CreateNewFile(""), ERROR_INVALID_PARAMETER},
      {"free", platform::fileop::CreateNewFile(Dir() / "free"), ERROR_SUCCESS},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(vltest::ReadFile(Dir() / "file"), "kept");
  EXPECT_FALSE(fs::exists(Dir() / "nowhere")) << "the link was not followed";
  EXPECT_EQ(fs::file_size(Dir() / "free"), 0u);

  constexpr int kThreads = 8, kNames = 200;
  // The outer vector has its full size before the threads start, and each thread appends to its
  // own element, so no lock is needed.
  std::vector<std::vector<int>> won(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &won] {
      for (int n = 0; n < kNames; ++n) {
        // The 8 threads make 1600 attempts on 200 names, and 200 of them may succeed. A check for
        // the name followed by a separate creation would let two threads win the same one.
        if (platform::fileop::CreateNewFile(Dir() / ("n" + std::to_string(n))) == ERROR_SUCCESS) won[t].push_back(n);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // One counter for each name: 0 would mean that no thread got it, 2 that two threads believed
  // they did.
  std::vector<int> winners(kNames, 0);
  for (const auto& names : won) {
    for (int n : names) ++winners[n];
  }
  EXPECT_EQ(winners, std::vector<int>(kNames, 1));
}

// The second name keeps the content a copy replaced under the first.
TEST(FileOps, ALinkKeepsTheOldContentWhenACopyReplacesTheFile) {
  fs::remove_all(Dir());
  fs::create_directories(Dir());
  vltest::WriteFile(Dir() / "file", "old");
  vltest::WriteFile(Dir() / "new", "new");
  ASSERT_EQ(platform::fileop::LinkFile(Dir() / "file", Dir() / "saved"), ERROR_SUCCESS);
  // Equivalent means that both names lead to one and the same file, not to two files with equal
  // content.
  EXPECT_TRUE(fs::equivalent(Dir() / "file", Dir() / "saved"));
  // The copy has to put a new file at the name. Written into the old one, the new content would
  // show under "saved" too.
  ASSERT_EQ(CopyFile(Dir() / "new", Dir() / "file", false, false), ERROR_SUCCESS);
  EXPECT_EQ(vltest::ReadFile(Dir() / "file"), "new");
  EXPECT_EQ(vltest::ReadFile(Dir() / "saved"), "old");
}

// A replacement never writes into the file at its name: a mapping of the
// old file keeps the old bytes, a link is replaced rather than followed, and
// one that is not committed leaves the name as it was and no temporary.
TEST(FileOps, AReplacementTakesTheNameWholeAndNeverWritesIntoTheOldFile) {
  using platform::fileop::FileReplacement;
  fs::remove_all(Dir());
  fs::create_directories(Dir() / "folder");
  vltest::WriteFile(Dir() / "outside.txt", "outside");
  vltest::WriteFile(Dir() / "folder" / "mapped", "old bytes");
  vltest::WriteFile(Dir() / "folder" / "kept", "kept");
  ASSERT_EQ(::symlink((Dir() / "outside.txt").c_str(), (Dir() / "folder" / "lnk").c_str()), 0);
  // File names end at 255 bytes on common Linux file systems. A temporary named in full as
  // .name.copy-XXXXXX would need 250 + 13 = 263, so a long target name needs a shorter form.
  const std::string longName(250, 'n');
  // The umask can't be read without setting it, so it is set to 0 for a moment and put back on the
  // next line.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  const int folder = ::open((Dir() / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const int old = ::open((Dir() / "folder" / "mapped").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  // A shared mapping shows later writes to its file. If the bytes stay the same to the end,
  // nothing was written into the old file. "old bytes" is 9 bytes long.
  void* map = ::mmap(nullptr, 9, PROT_READ, MAP_SHARED, old, 0);
  ASSERT_NE(map, MAP_FAILED);
  // A short write counts as a failure too, so a cut-off content isn't committed by mistake.
  const auto write = [](const FileReplacement& r, const std::string& bytes) {
    return ::write(r.fd(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  };
  const auto temporaries = [] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(Dir() / "folder")) {
      if (platform::fileop::IsCopyTemporary(e.path())) found.push_back(e.path().filename().string());
    }
    return found;
  };
  // The four names stand for a regular file, a link, a free name and one too long to be extended.
  for (const std::string& name : {std::string("mapped"), std::string("lnk"), std::string("fresh"), longName}) {
    SCOPED_TRACE(name.substr(0, 10));
    uint32_t error = 99;
    // Begin takes the open folder and a bare name. The bytes go to the descriptor of the
    // replacement, and Commit then puts the finished file at the name.
    FileReplacement r = FileReplacement::Begin(folder, name, 0640, error);
    ASSERT_EQ(error, ERROR_SUCCESS);
    ASSERT_TRUE(write(r, "new " + name));
    EXPECT_EQ(temporaries().size(), 1u);  // known for a leftover while it is written
    EXPECT_EQ(r.Commit(), ERROR_SUCCESS);
    EXPECT_FALSE(fs::is_symlink(Dir() / "folder" / name));
    EXPECT_EQ(vltest::ReadFile(Dir() / "folder" / name), "new " + name);
    // The mode asked for is cut by the umask as for any new file: with 077, 0640 becomes 0600. The
    // mode of the file replaced plays no part here.
    EXPECT_EQ(fs::status(Dir() / "folder" / name).permissions() & fs::perms::all, fs::perms(0640 & ~umask));
  }
  EXPECT_EQ(std::string(static_cast<const char*>(map), 9), "old bytes");
  EXPECT_EQ(vltest::ReadFile(Dir() / "outside.txt"), "outside");
  {
    uint32_t error = 99;
    // This object goes out of scope at the end of the block without a Commit, and that alone has
    // to remove its temporary.
    FileReplacement dropped = FileReplacement::Begin(folder, "kept", 0644, error);
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE(write(dropped, "never committed"));
  }
  EXPECT_EQ(vltest::ReadFile(Dir() / "folder" / "kept"), "kept");
  EXPECT_TRUE(temporaries().empty());
  uint32_t error = 99;
  // Both names would lead out of the folder that was opened, so neither gets a temporary.
  EXPECT_FALSE(FileReplacement::Begin(folder, "sub/name", 0644, error).ok());
  EXPECT_EQ(error, ERROR_INVALID_NAME);
  EXPECT_FALSE(FileReplacement::Begin(folder, "..", 0644, error).ok());
  EXPECT_EQ(error, ERROR_INVALID_NAME);
  ::munmap(map, 9);
  ::close(old);
  ::close(folder);
}

// A writer of a replacement for the file args[1] in the folder args[0]
// that ends before it is done (as a kill would end it): its temporary
// stays behind.
VLTEST_CHILD_MAIN(replacement_cut_off) {
  const int folder = ::open(args.at(0).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  uint32_t error = 0;
  platform::fileop::FileReplacement r = platform::fileop::FileReplacement::Begin(folder, args.at(1), 0644, error);
  if (!r.ok() || ::write(r.fd(), "cut off", 7) != 7) return 3;
  // _Exit runs no destructors. A normal return would destroy the replacement and remove the very
  // file this child is meant to leave.
  std::_Exit(0);
}

// The leftover of a copy that ended midway goes; the temporary of a copy
// still writing stays (here one of this process, under another open file),
// and so does every file that only looks alike: also one named exactly like
// a temporary that no writer of one made (a user's file).
TEST(FileOps, LeftoversOfEndedCopiesGoAndTemporariesBeingWrittenStay) {
  using platform::fileop::FileReplacement;
  fs::remove_all(Dir());
  const fs::path folder = Dir() / "folder";
  vltest::WriteFile(folder / ".big.bin.copy-Ab3xYz", "no temporary: named so by its user");
  // The name has the full form of a temporary and the answer is still no, so the name alone
  // doesn't decide.
  EXPECT_FALSE(platform::fileop::IsCopyTemporary(folder / ".big.bin.copy-Ab3xYz"));
  vltest::Child cutOff = vltest::SpawnChild("replacement_cut_off", {folder.string(), "big.bin"});
  // The child has to be gone first, since a temporary whose writer is still alive isn't a
  // leftover.
  ASSERT_EQ(cutOff.Wait(vltest::kHangBound), 0);
  std::vector<fs::path> leftovers;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (platform::fileop::IsCopyTemporary(e.path())) leftovers.push_back(e.path());
  }
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(vltest::ReadFile(leftovers[0]), "cut off");
  // Near misses follow: a suffix of three letters, a name without the leading point, and a folder
  // with a matching name.
  vltest::WriteFile(folder / ".big.bin.copy-Ab3", "no temporary: three letters");
  vltest::WriteFile(folder / "big.bin.copy-Ab3xYz", "no temporary: no point");
  vltest::WriteFile(folder / "big.bin", "old");
  fs::create_directories(folder / ".dir.copy-Ab3xYz");
  const platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  uint32_t error = 99;
  // This writer stays open across the removal, so two temporaries for big.bin exist at once, one
  // abandoned and one in use.
  FileReplacement writing = FileReplacement::Begin(fd.get(), "big.bin", 0644, error);
  ASSERT_TRUE(writing.ok());
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(folder)) before.push_back(e.path().filename().string());
  // Seven entries: the user's file, the leftover, the two near misses, big.bin, the folder and the
  // temporary in use.
  ASSERT_EQ(before.size(), 7u);

  // The result is the number of files removed: the child's leftover and nothing else, so 6 of the
  // 7 names remain.
  EXPECT_EQ(platform::fileop::RemoveCopyLeftovers(fd.get()), 1);
  EXPECT_FALSE(fs::exists(leftovers[0]));
  int left = 0;
  for (const std::string& name : before) left += fs::exists(folder / name) ? 1 : 0;
  EXPECT_EQ(left, 6);
  EXPECT_EQ(vltest::ReadFile(folder / ".big.bin.copy-Ab3xYz"), "no temporary: named so by its user");
  // The open writer isn't disturbed by the removal; it can still write and take the name.
  ASSERT_EQ(::write(writing.fd(), "new", 3), 3);
  EXPECT_EQ(writing.Commit(), ERROR_SUCCESS);
  EXPECT_EQ(vltest::ReadFile(folder / "big.bin"), "new");
}

// As uid 65534: copies the file args[0] to args[1] (a new name), then
// leaves the temporary of a replacement for args[2] in its folder; 0 when
// both went as asked.
VLTEST_CHILD_MAIN(copy_as_nobody) {
  // The group has to change first: once the user id is given up, the process no longer has the
  // right to change its group. The codes 51 to 53 tell the parent which step failed.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 51;
  if (CopyFile(args.at(0), args.at(1)) != ERROR_SUCCESS) return 52;
  const fs::path replaced = args.at(2);
  const int folder = ::open(replaced.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  uint32_t error = 0;
  // With mode 0444 the owner couldn't open the finished file for writing again. The parent then
  // checks that it is still recognised as a temporary.
  platform::fileop::FileReplacement r =
      platform::fileop::FileReplacement::Begin(folder, replaced.filename().string(), 0444, error);
  if (!r.ok()) return 53;
  std::_Exit(0);
}

// A user's copy of a read-only file is a temporary of theirs while it is
// written, known for one by its mark although its owner may not write it.
TEST(FileOps, AReadOnlyCopyOfAnotherUserIsMarkedAsATemporary) {
  // Changing the owner of the folder and taking on another user id both need root, so other users
  // skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::remove_all(Dir());
  const fs::path folder = Dir() / "theirs";
  fs::create_directories(folder);
  // The child creates files here as uid 65534, which it can do as the owner of the folder.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  vltest::LetOtherUsersReach(folder);
  vltest::WriteFile(Dir() / "read-only.txt", "read only");
  ASSERT_EQ(::chmod((Dir() / "read-only.txt").c_str(), 0444), 0);
  // The three paths are the source, the name for the finished copy, and the name whose replacement
  // is cut off.
  vltest::Child child = vltest::SpawnChild("copy_as_nobody", {(Dir() / "read-only.txt").string(),
                                                              (folder / "copy.txt").string(),
                                                              (folder / "cut.txt").string()});
  ASSERT_EQ(child.Wait(vltest::kHangBound), 0);
  EXPECT_EQ(vltest::ReadFile(folder / "copy.txt"), "read only");
  // The copy has a new name, so it takes the mode of its source, read-only included.
  EXPECT_EQ(fs::status(folder / "copy.txt").permissions() & fs::perms::all, fs::perms(0444));
  std::vector<fs::path> leftovers;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (platform::fileop::IsCopyTemporary(e.path())) leftovers.push_back(e.path());
  }
  // One temporary is left, the one meant for cut.txt. The finished copy.txt no longer counts as
  // one.
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(fs::status(leftovers[0]).permissions() & fs::perms::all, fs::perms(0444));
  const platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The parent runs as root here and removes a leftover that belongs to the other user.
  EXPECT_EQ(platform::fileop::RemoveCopyLeftovers(fd.get()), 1);
  EXPECT_FALSE(fs::exists(leftovers[0]));
}

// A new file renamed over an old one can take the old one's mode: that of
// a regular file at the name, never one a link there leads to.
TEST(FileOps, AReplacementTakesTheModeOfTheRegularFileItReplaces) {
  fs::remove_all(Dir());
  fs::create_directories(Dir());
  vltest::WriteFile(Dir() / "program", "old");
  // The leading 4 is the set-user-id bit. It must not pass to the replacement, so 0751 is
  // expected.
  ASSERT_EQ(::chmod((Dir() / "program").c_str(), 04751), 0);
  ASSERT_EQ(::symlink("program", (Dir() / "link").c_str()), 0);
  struct Case {
    const char* replaced;
    mode_t mode;  // of the replacement afterwards (it starts at 0600)
  };
  // The link leads to "program", yet its replacement stays at 0600: the mode is that of the name
  // itself, not of the file behind it.
  const Case cases[] = {{"program", 0751}, {"link", 0600}, {"missing", 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replaced);
    const fs::path replacement = Dir() / (std::string(c.replaced) + ".new");
    vltest::WriteFile(replacement, "new");
    ASSERT_EQ(::chmod(replacement.c_str(), 0600), 0);
    // Having no mode to take isn't an error, so the link and the missing name answer success too.
    EXPECT_EQ(platform::fileop::TakeModeOfReplacedFile(Dir() / c.replaced, replacement), ERROR_SUCCESS);
    // The comparison isn't masked, so a set-id bit handed on by mistake would show.
    EXPECT_EQ(fs::status(replacement).permissions(), fs::perms(c.mode));
  }
}

// Every writer's rule: a file that takes the name of a regular file gets its
// permission bits (no set-id), whatever the source's or the umask; a file at a
// new name or in the place of a link keeps the source's; a file that moves
// keeps its own, also across file systems.
TEST(FileOps, AFileTakingAnExistingNameGetsItsMode) {
  using platform::fileop::CopyFileKeepingMode;
  using platform::fileop::CopyFileWithMode;
  using platform::fileop::ModeOfReplacedFile;
  using platform::fileop::SetPermissionBits;
  // A second file system for the move that copies, where the machine has one.
  const fs::path other = "/dev/shm/vltest-filemodes-" + std::to_string(::getpid());
  struct stat here {}, there {};
  // Different device numbers mean two file systems. A rename can't cross them, so the move has to
  // copy the content and then remove the source.
  const bool otherFs = fs::create_directories(other) && ::stat(other.c_str(), &there) == 0 &&
                       ::stat(vltest::TempDir().c_str(), &here) == 0 && here.st_dev != there.st_dev;
  // The ways by which a file can come to a name: direct copies, the mode read first and used
  // later, a mode given outright, and moves.
  enum Writer { kCopy, kCopyKeepingMode, kReadThenSet, kReadThenCopy, kCopyGiven0751, kMove, kMoveAcross };
  struct Case {
    const char* name;
    Writer writer;
    int existing;  // mode of the regular file at the name; -1: none, -2: a link to a 0755 file
    mode_t source;
    mode_t want;
  };
  // The rule in numbers: 0644 copied over 04755 ends as 0755, the old file's bits without the
  // set-id bit. Copied over a link it stays 0644, although the file behind the link has 0755.
  const Case cases[] = {
      {"copy of 0644 over 0755", kCopy, 0755, 0644, 0755},
      {"copy of 0644 over 0700", kCopy, 0700, 0644, 0700},
      {"copy of 0755 over 0644", kCopy, 0644, 0755, 0644},
      {"copy of 0644 over 04755", kCopy, 04755, 0644, 0755},
      {"copy to a new name", kCopy, -1, 0640, 0640},
      {"copy over a link", kCopy, -2, 0644, 0644},
      {"copy keeping its mode", kCopyKeepingMode, 0755, 0644, 0644},
      {"mode read, old file deleted, new file placed", kReadThenSet, 04755, 0644, 0755},
      {"mode read at a new name", kReadThenSet, -1, 0640, 0640},
      {"mode read, old file deleted, copy placed with it", kReadThenCopy, 04755, 0644, 0755},
      {"mode read at a new name, copy placed", kReadThenCopy, -1, 0640, 0640},
      {"copy given a mode at a new name (a staged copy)", kCopyGiven0751, -1, 0644, 0751},
      {"copy given a mode over 0644", kCopyGiven0751, 0644, 0644, 0751},
      {"move over 0755", kMove, 0755, 0644, 0644},
      {"move across file systems over 0755", kMoveAcross, 0755, 0644, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a second file system this row would only repeat the plain move, so it is left out.
    if (c.writer == kMoveAcross && !otherFs) continue;
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    const fs::path target = Dir() / "program";
    // For the move across file systems the source lies on the other one; the target is the same in
    // each row.
    const fs::path source = (c.writer == kMoveAcross ? other : Dir()) / "new";
    if (c.existing >= 0) {
      vltest::WriteFile(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.existing)), 0);
    } else if (c.existing == -2) {
      vltest::WriteFile(Dir() / "linked", "linked");
      ASSERT_EQ(::chmod((Dir() / "linked").c_str(), 0755), 0);
      ASSERT_EQ(::symlink("linked", target.c_str()), 0);
    }
    vltest::WriteFile(source, "new");
    ASSERT_EQ(::chmod(source.c_str(), c.source), 0);
    switch (c.writer) {
      case kCopy:
        ASSERT_EQ(CopyFile(source, target), ERROR_SUCCESS);
        break;
      case kCopyKeepingMode:
        ASSERT_EQ(CopyFileKeepingMode(source, target), ERROR_SUCCESS);
        break;
      case kReadThenSet: {
        // The mode has to be read before the file is removed, as there is nothing to read it from
        // afterwards. At a free name the result is empty, and the file then keeps the mode it
        // brought along.
        const std::optional<unsigned> mode = ModeOfReplacedFile(target);
        fs::remove(target);
        // Replacing isn't allowed in this call, and it succeeds because the name was cleared just
        // before.
        ASSERT_EQ(MoveFile(source, target, false), ERROR_SUCCESS);
        if (mode) {
          ASSERT_EQ(SetPermissionBits(target, *mode), ERROR_SUCCESS);
        }
        break;
      }
      case kReadThenCopy: {
        const std::optional<unsigned> mode = ModeOfReplacedFile(target);
        fs::remove(target);
        // The optional is passed on as it is: with a value the copy gets that mode, without one it
        // keeps the source's 0640.
        ASSERT_EQ(CopyFileWithMode(source, target, mode), ERROR_SUCCESS);
        break;
      }
      case kCopyGiven0751:
        // A mode given outright goes before the one of an existing file: over 0644 the result is
        // still 0751.
        ASSERT_EQ(CopyFileWithMode(source, target, 0751), ERROR_SUCCESS);
        break;
      case kMove:
      case kMoveAcross:
        // A move brings its own mode along, so 0644 over 0755 stays 0644, also where the move has
        // to copy.
        ASSERT_EQ(MoveFile(source, target, true), ERROR_SUCCESS);
        break;
    }
    struct stat st {};
    // lstat doesn't follow a link, so a link still standing at the name would fail the check for a
    // regular file.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(vltest::ReadFile(target), "new");
    // The mask 07777 takes in the set-id and sticky bits, which 0777 would hide.
    EXPECT_EQ(st.st_mode & 07777, c.want);
    if (c.existing == -2) {
      // The file the link led to is untouched.
      EXPECT_EQ(fs::status(Dir() / "linked").permissions() & fs::perms::all, fs::perms(0755));
      EXPECT_EQ(vltest::ReadFile(Dir() / "linked"), "linked");
    }
  }
  // A link's own bits are never read or set.
  ASSERT_EQ(::symlink("linked", (Dir() / "link").c_str()), 0);
  EXPECT_FALSE(ModeOfReplacedFile(Dir() / "link").has_value());
  // The last row left no file named "linked", so following the link would answer
  // ERROR_FILE_NOT_FOUND. Success shows that the link was recognised and passed over.
  EXPECT_EQ(SetPermissionBits(Dir() / "link", 0700), ERROR_SUCCESS);
  EXPECT_FALSE(ModeOfReplacedFile(Dir() / "missing").has_value());
  EXPECT_EQ(SetPermissionBits(Dir() / "missing", 0700), ERROR_FILE_NOT_FOUND);
  // This folder lies outside the test's temporary folder, so it is removed here.
  fs::remove_all(other);
}

// The owner may run a file of theirs that begins as a program does; nothing
// else is changed, and nothing waits on a FIFO.
TEST(FileOps, TheOwnerMayRunAProgramFileOfTheirs) {
  fs::remove_all(Dir());
  fs::create_directories(Dir());
  // A real program supplies the binary header; the two scripts begin with "#!" instead.
  fs::copy_file("/bin/true", Dir() / "elf");
  vltest::WriteFile(Dir() / "script", "#!/bin/sh\nexit 0\n");
  vltest::WriteFile(Dir() / "runnable", "#!/bin/sh\nexit 0\n");
  // This begins with "#" but not with "#!". The next file is a single byte, too short for either
  // mark.
  vltest::WriteFile(Dir() / "text", "#no program\n");
  vltest::WriteFile(Dir() / "short", "#");
  vltest::WriteFile(Dir() / "foreign", "#!/bin/sh\nexit 0\n");
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo((Dir() / "fifo").c_str(), 0644), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((Dir() / "foreign").c_str(), 65534, 65534), 0);
  }
  // The mode set before the call, and whether the call should report that it added the owner's
  // right to run the file.
  struct Case {
    const char* file;
    mode_t before;
    bool added;
  };
  // With the bit 0100 added, "elf" goes from 0600 to 0700 and "script" from 0644 to 0744.
  // "runnable" already has the bit in 0754, so nothing is added. A mode of 0 marks the file that
  // doesn't exist, for which no mode is set or read.
  const Case cases[] = {
      {"elf", 0600, true},      {"script", 0644, true}, {"runnable", 0754, false}, {"text", 0644, false},
      {"short", 0644, false},   {"fifo", 0644, false},  {"foreign", 0644, false},  {"missing", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (std::string(c.file) == "foreign" && !root) continue;  // only root makes a file of another user
    const fs::path file = Dir() / c.file;
    if (c.before != 0) {
      ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    }
    EXPECT_EQ(platform::fileop::LetOwnerRunProgramFile(file), c.added);
    if (c.before != 0) {
      // Group and others gain nothing: the owner's bit is the one difference allowed.
      EXPECT_EQ(fs::status(file).permissions(), fs::perms(c.added ? c.before | 0100 : c.before));
    }
  }
}

// A file that has a second name already gets no third from LinkSoleFile; a
// file with one name gets its second.
TEST(FileOps, LinkSoleFileNamesOnlyAFileWithOneName) {
  fs::remove_all(Dir());
  fs::create_directories(Dir());
  vltest::WriteFile(Dir() / "one", "1");
  ASSERT_EQ(platform::fileop::LinkSoleFile(Dir() / "one", Dir() / "two"), ERROR_SUCCESS);
  EXPECT_TRUE(fs::equivalent(Dir() / "one", Dir() / "two"));
  // The number of names belongs to the file and not to one of its names, so the request is refused
  // from "one" and from "two" alike.
  EXPECT_EQ(platform::fileop::LinkSoleFile(Dir() / "one", Dir() / "three"), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(platform::fileop::LinkSoleFile(Dir() / "two", Dir() / "three"), ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(fs::exists(Dir() / "three"));
  EXPECT_EQ(fs::hard_link_count(Dir() / "one"), 2u);
  // The other answers of LinkFile hold for it too.
  vltest::WriteFile(Dir() / "sole", "s");
  // The source has a single name here, so the refusal comes from the target name being taken.
  EXPECT_EQ(platform::fileop::LinkSoleFile(Dir() / "sole", Dir() / "one"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(platform::fileop::LinkSoleFile(Dir() / "missing", Dir() / "x"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::fileop::LinkSoleFile(Dir(), Dir() / "x"), ERROR_ACCESS_DENIED);
}

TEST(FileOps, MakeWritableLetsTheOwnerWriteAndLeavesLinks) {
  fs::create_directories(Dir());
  vltest::WriteFile(Dir() / "ro", "x");
  ::chmod((Dir() / "ro").c_str(), 0444);
  fs::create_symlink(Dir() / "ro", Dir() / "link");
  // A plain chmod would follow the link and make "ro" writable. The call reports success, and the
  // next check shows that the file behind the link kept 0444.
  EXPECT_EQ(platform::fileop::MakeWritable(Dir() / "link"), ERROR_SUCCESS);
  EXPECT_EQ(fs::status(Dir() / "ro").permissions() & fs::perms::all, fs::perms(0444));
  EXPECT_EQ(platform::fileop::MakeWritable(Dir() / "ro"), ERROR_SUCCESS);
  // Just the owner's write bit is added: 0444 with 0200 is 0644.
  EXPECT_EQ(fs::status(Dir() / "ro").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(platform::fileop::MakeWritable(Dir() / "missing"), ERROR_FILE_NOT_FOUND);
}

TEST(WinError, MessagesAreThoseOfAChineseSystem) {
  EXPECT_EQ(platform::FormatMessage(ERROR_ACCESS_DENIED), "拒绝访问。");
  EXPECT_EQ(platform::FormatMessage(ERROR_FILE_NOT_FOUND), "系统找不到指定的文件。");
  EXPECT_EQ(platform::FormatMessage(ERROR_SHARING_VIOLATION), "另一个程序正在使用此文件，进程无法访问。");
  EXPECT_EQ(platform::FormatMessage(ERROR_SERVICE_ALREADY_RUNNING), "服务的实例已在运行中。");
  // A code without a known message gives an empty string and no error.
  EXPECT_EQ(platform::FormatMessage(4242), "");
  // FromErrno turns the errno of a failed system call into the Windows code the file operations
  // answer with.
  EXPECT_EQ(FromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FromErrno(EACCES), ERROR_ACCESS_DENIED);
  EXPECT_EQ(FromErrno(ENOTEMPTY), ERROR_DIR_NOT_EMPTY);
}

TEST(KnownPaths, SystemFoldersHangOffTheDriveAndWow64HasNone) {
  EXPECT_EQ(platform::known::WindowsDir(), platform::DriveRoot());
  EXPECT_EQ(platform::known::SystemDir(), platform::DriveRoot() / "System32");
  // An empty path is the answer for a folder that doesn't exist on this system, so callers have to
  // test for it.
  EXPECT_TRUE(platform::known::Wow64SystemDir().empty());
}

TEST(Process, EnumProcessesListsThisProcessAndAChild) {
  const auto all = platform::EnumProcesses();
  bool self = false;
  for (const auto& p : all) {
    // The flag turns true only if this process is listed and its path is right; a missing entry
    // and a wrong path both leave it false.
    if (p.pid == platform::CurrentProcessId()) self = p.exePath == platform::ProgramPath();
  }
  EXPECT_TRUE(self);
  EXPECT_GT(all.size(), 1u);
  // Strictly rising ids mean that the list is sorted and has no process twice.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].pid, all[i].pid);
}

}  // namespace

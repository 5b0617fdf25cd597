#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/File.h"
#include "platform/UniqueFd.h"
#include "support/TestSupport.h"

namespace platform {
void PrintTo(const FileTime& time, std::ostream* out) { *out << time.seconds << " s " << time.nanoseconds << " ns"; }
}  // namespace platform

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAt(const platform::File& file, int64_t offset, int64_t len) {
  std::string out(static_cast<size_t>(len), '\0');
  const int64_t got = file.ReadAt(offset, out.data(), len);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

TEST(File, PositionalWritesReadsAndSize) {
  const fs::path path = vltest::TempDir() / "data.bin";
  platform::File file;
  ASSERT_TRUE(file.Create(path));
  file.WriteAt(0, "hello world", 11);
  file.WriteAt(6, "WORLD", 5);
  file.WriteAt(20, "tail", 4);  // past the end: the gap reads as zeros
  EXPECT_EQ(file.Size(), 24);
  EXPECT_EQ(ReadAt(file, 0, 11), "hello WORLD");
  EXPECT_EQ(ReadAt(file, 11, 9), std::string(9, '\0'));
  EXPECT_EQ(ReadAt(file, 20, 100), "tail") << "short at the end";
  EXPECT_EQ(ReadAt(file, 24, 4), "");
  char four[4] = {};
  EXPECT_EQ(file.ReadAt(-1, four, 1), -1);
  EXPECT_FALSE(file.ReadAllAt(22, four, 4));
  EXPECT_TRUE(file.ReadAllAt(20, four, 4));

  file.Truncate(5);
  EXPECT_EQ(file.Size(), 5);
  file.Truncate(8);
  EXPECT_EQ(ReadAt(file, 0, 8), std::string("hello\0\0\0", 8));
  file.Sync();
  file.Close();
  EXPECT_EQ(vltest::ReadFile(path), std::string("hello\0\0\0", 8));

  // OpenWrite keeps the content, Create empties the file, OpenRead cannot write.
  ASSERT_TRUE(file.OpenWrite(path));
  EXPECT_EQ(file.Size(), 8);
  ASSERT_TRUE(file.OpenRead(path));
  EXPECT_THROW(file.WriteAt(0, "x", 1), std::system_error);
  ASSERT_TRUE(file.Create(path));
  EXPECT_EQ(file.Size(), 0);
}

TEST(File, MissingFilesAndClosedHandles) {
  platform::File file;
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(file.OpenRead(vltest::TempDir() / "missing"));
  EXPECT_FALSE(file.OpenWrite(vltest::TempDir() / "no-folder" / "file"));
  EXPECT_FALSE(file.IsOpen());
  platform::FileStat stat{7, {8, 0}, 9};
  EXPECT_FALSE(file.Stat(stat));
  EXPECT_EQ(stat.size, 7) << "unchanged on failure";
  EXPECT_EQ(file.Size(), -1);
  EXPECT_EQ(file.Inode(), 0u);
  char byte = 0;
  EXPECT_EQ(file.ReadAt(0, &byte, 1), -1);
  EXPECT_THROW(file.WriteAt(0, "x", 1), std::system_error);
  EXPECT_THROW(file.Truncate(0), std::system_error);
  EXPECT_THROW(file.Sync(), std::system_error);
}

TEST(File, MovedHandleStaysOpenOnce) {
  const fs::path path = vltest::TempDir() / "moved";
  platform::File a;
  ASSERT_TRUE(a.Create(path));
  a.WriteAt(0, "abc", 3);
  platform::File b(std::move(a));
  EXPECT_FALSE(a.IsOpen());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(ReadAt(b, 0, 3), "abc");
  platform::File c;
  ASSERT_TRUE(c.Create(vltest::TempDir() / "other"));
  c = std::move(b);
  EXPECT_EQ(ReadAt(c, 0, 3), "abc");
}

// What a reader compares to notice another writer: the size and time change
// with a write, the inode with a replace by rename.
TEST(File, StatTellsChangesAndReplacements) {
  const fs::path path = vltest::TempDir() / "watched";
  platform::File writer;
  ASSERT_TRUE(writer.Create(path));
  writer.WriteAt(0, "one", 3);
  platform::File reader;
  ASSERT_TRUE(reader.OpenRead(path));
  platform::FileStat before;
  ASSERT_TRUE(reader.Stat(before));
  EXPECT_EQ(before.size, 3);
  EXPECT_GT(before.mtime.seconds, 0);
  EXPECT_NE(before.inode, 0u);
  EXPECT_EQ(reader.Inode(), writer.Inode()) << "one file, two handles";

  // The same size again, later: only the time tells. It is kept finer than
  // seconds, so a rewrite a few milliseconds later already shows.
  platform::FileStat after = before;
  for (int i = 0; i < 40 && after.mtime == before.mtime; ++i) {
    std::this_thread::sleep_for(5ms);
    writer.WriteAt(0, "two", 3);
    ASSERT_TRUE(reader.Stat(after));
  }
  EXPECT_EQ(after.size, before.size);
  EXPECT_NE(after.mtime, before.mtime);

  const fs::path fresh = vltest::TempDir() / "watched.new";
  vltest::WriteFile(fresh, "three");
  platform::RenameFile(fresh, path);
  platform::File reopened;
  ASSERT_TRUE(reopened.OpenRead(path));
  EXPECT_NE(reopened.Inode(), before.inode);
  EXPECT_EQ(reader.Inode(), before.inode) << "an open handle keeps the old file";
  EXPECT_EQ(ReadAt(reader, 0, 3), "two");
  platform::SyncFolderOf(path);
}

TEST(File, RenameAndRemove) {
  const fs::path dir = vltest::TempDir();
  EXPECT_THROW(platform::RenameFile(dir / "absent", dir / "target"), std::system_error);
  vltest::WriteFile(dir / "a", "A");
  vltest::WriteFile(dir / "b", "B");
  platform::RenameFile(dir / "a", dir / "b");
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(vltest::ReadFile(dir / "b"), "A");

  EXPECT_TRUE(platform::RemoveFile(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_TRUE(platform::RemoveFile(dir / "b")) << "already gone";
  fs::create_directories(dir / "full" / "inside");
  EXPECT_FALSE(platform::RemoveFile(dir / "full")) << "a folder with content stays";
  // A folder that cannot be flushed is no error (best effort).
  platform::SyncFolderOf(dir / "no-such-folder" / "file");
}

// A mode given to OpenWrite or Create is the file's exact mode, whatever the
// umask, also for a file that existed with another; without one a new file
// gets 0644 less the umask and an existing file keeps its mode.
TEST(File, OpenWithAModeSetsItExactly) {
  const mode_t previous = ::umask(0);
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  const struct {
    const char* name;
    bool create;  // Create rather than OpenWrite
    bool existed;
    std::optional<fs::perms> mode;
    mode_t umask;
    unsigned expected;
  } cases[] = {
      {"new, private", false, false, owner, 0, 0600},
      {"new, private, umask 077", false, false, owner, 077, 0600},
      {"existing, tightened", false, true, owner, 0, 0600},
      {"created anew, private", true, true, owner, 0, 0600},
      {"new, default", false, false, std::nullopt, 0, 0644},
      {"new, default, umask 022", true, false, std::nullopt, 022, 0644},
      {"new, default, umask 077", false, false, std::nullopt, 077, 0600},
      {"existing, kept", false, true, std::nullopt, 0, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = vltest::TempDir() / "mode.bin";
    fs::remove(path);
    if (c.existed) {
      vltest::WriteFile(path, "x");
      fs::permissions(path, fs::perms(0666));
    }
    ::umask(c.umask);
    platform::File file;
    ASSERT_TRUE(c.create ? file.Create(path, c.mode) : file.OpenWrite(path, c.mode));
    ::umask(0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
  ::umask(previous);
}

}  // namespace

namespace {

// What an open of an own file meets at its path, and how it is refused.
// Every open never blocks and never writes through what it refused.
TEST(File, AnOwnFileOpenTakesOnlyARegularFileOfTheUsers) {
  const fs::path dir = vltest::TempDir() / "own";
  fs::create_directories(dir);
  const fs::path target = dir / "target";
  vltest::WriteFile(target, "kept");
  fs::permissions(target, fs::perms(0644));
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> place;
    int error;  // 0: opened
  } cases[] = {
      {"a regular file of the user's", [](const fs::path& p) { vltest::WriteFile(p, "x"); }, 0},
      {"a link to a file of the user's", [&](const fs::path& p) { fs::create_symlink(target, p); }, ELOOP},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, EISDIR},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, ENXIO},
      {"a file of another user",
       [](const fs::path& p) {
         vltest::WriteFile(p, "x");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       EPERM},
  };
  for (const auto& c : cases) {
    if (c.error == EPERM && !root) continue;  // only root gives a file away
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "data.db";
    fs::remove_all(path);
    c.place(path);
    platform::File file;
    std::string error;
    for (const char* how : {"read", "write", "create", "append"}) {
      SCOPED_TRACE(how);
      errno = 0;
      const std::string_view h = how;
      const bool opened = h == "read"    ? file.OpenRead(path, platform::FileAccess::OwnFile)
                          : h == "write" ? file.OpenWrite(path, fs::perms(0600), platform::FileAccess::OwnFile)
                          : h == "create"
                              ? file.Create(path, fs::perms(0600), platform::FileAccess::OwnFile)
                              : platform::AppendToFile(path, "", error, fs::perms(0600), platform::FileAccess::OwnFile);
      EXPECT_EQ(opened, c.error == 0);
      if (!opened) {
        EXPECT_EQ(errno, c.error) << std::generic_category().message(errno);
      }
      file.Close();
    }
    EXPECT_EQ(vltest::ReadFile(target), "kept");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));
    if (c.error == EPERM) {
      EXPECT_EQ(vltest::ReadFile(path), "x") << "another user's file is not emptied";
    }
  }
}

// An append that moves aside what is not the user's file starts a new file
// of its own, private, and leaves what it found as it was.
TEST(File, AnAppendMovesAsideWhatIsNotTheUsersFile) {
  const fs::path dir = vltest::TempDir() / "log";
  fs::create_directories(dir);
  const fs::path target = dir / "elsewhere";
  vltest::WriteFile(target, "kept");
  const fs::path log = dir / "day.log";
  fs::create_symlink(target, log);
  ASSERT_EQ(::mkfifo((dir / "day.log.aside-1").c_str(), 0666), 0);  // a name taken already
  std::string error;
  ASSERT_TRUE(platform::AppendToFile(log, "line\n", error, fs::perms(0600),
                                     platform::FileAccess::OwnFileMovingOtherAside))
      << error;
  EXPECT_EQ(vltest::ReadFile(log), "line\n");
  EXPECT_FALSE(fs::is_symlink(log));
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::read_symlink(dir / "day.log.aside-2"), target);
  EXPECT_EQ(vltest::ReadFile(target), "kept");
  // The user's own file is appended to where it is.
  ASSERT_TRUE(platform::AppendToFile(log, "more\n", error, fs::perms(0600),
                                     platform::FileAccess::OwnFileMovingOtherAside));
  EXPECT_EQ(vltest::ReadFile(log), "line\nmore\n");
  EXPECT_FALSE(fs::exists(dir / "day.log.aside-3"));
}

// What a name leads to, with and without following a link there, by name in
// a folder and by an open descriptor.
TEST(PathStatus, TypeSizeModeOwnerAndTimeOfWhatANameLeadsTo) {
  const fs::path dir = vltest::TempDir() / "status";
  fs::create_directories(dir / "folder");
  vltest::WriteFile(dir / "file", "twelve bytes");
  ASSERT_EQ(::chmod((dir / "file").c_str(), 04751), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);
  fs::create_symlink("file", dir / "link");
  fs::create_symlink("gone", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  using platform::PathType;
  struct Case {
    const char* name;
    bool followLink;
    std::optional<PathType> type;  // nothing: the name leads nowhere
  };
  const Case cases[] = {
      {"file", false, PathType::Regular},   {"file", true, PathType::Regular},
      {"link", false, PathType::Link},      {"link", true, PathType::Regular},
      {"dangling", false, PathType::Link},  {"dangling", true, std::nullopt},
      {"folder", true, PathType::Folder},   {"fifo", true, PathType::Other},
      {"missing", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.followLink ? " followed" : " not followed"));
    const auto status = platform::StatPath(dir / c.name, c.followLink);
    ASSERT_EQ(status.has_value(), c.type.has_value());
    if (!status) {
      EXPECT_EQ(errno, ENOENT);
      continue;
    }
    EXPECT_EQ(status->type, *c.type);
    // By name in the open folder no link is followed.
    if (!c.followLink) {
      const platform::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
      const auto at = platform::StatPathAt(folder.get(), c.name);
      ASSERT_TRUE(at.has_value());
      EXPECT_EQ(at->type, *c.type);
    }
  }

  const auto file = platform::StatPath(dir / "link", true);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size, 12);
  EXPECT_EQ(file->mode, 04751u) << "the set-id bit is kept";
  EXPECT_EQ(file->mtime, (platform::FileTime{1700000000, 123456789}));
  EXPECT_EQ(file->owner, ::geteuid());
  EXPECT_EQ(file->group, ::getegid());
  const platform::UniqueFd open(::open((dir / "file").c_str(), O_RDONLY));
  const auto opened = platform::StatOpenFile(open.get());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->size, 12);
  EXPECT_EQ(opened->mtime, file->mtime);
  EXPECT_FALSE(platform::StatOpenFile(-1).has_value());
  EXPECT_FALSE(platform::StatPathAt(-1, "file").has_value());
}

// A file's time comes back as the file system keeps it, seconds and
// nanoseconds, by name and by an open handle: before 1970 too, and past
// 2262, where a count of nanoseconds since 1970 no longer fits 64 bits.
TEST(PathStatus, TheTimeOfAFileIsKeptToTheNanosecondFarFrom1970) {
  const fs::path path = vltest::TempDir() / "dated";
  vltest::WriteFile(path, "x");
  const platform::FileTime rows[] = {
      {1700000000, 123456789},
      {-2, 750000000},                   // 1969-12-31 23:59:58.75
      {10413792000, 0},                  // 2300-01-01
      {10413792000 + 86399, 999999999},  // the last nanosecond of that day
  };
  for (const platform::FileTime& written : rows) {
    SCOPED_TRACE(::testing::PrintToString(written));
    const struct timespec times[2] = {{0, UTIME_OMIT}, {written.seconds, written.nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const auto status = platform::StatPath(path, true);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->mtime, written);
    platform::File file;
    ASSERT_TRUE(file.OpenRead(path));
    platform::FileStat stat;
    ASSERT_TRUE(file.Stat(stat));
    EXPECT_EQ(stat.mtime, written);
  }
}

// The permission bits of the one class the user falls in decide, whatever
// the other classes allow.
TEST(PathStatus, ModeLetsUserWriteByTheUsersOwnClass) {
  const uint32_t me = ::geteuid();
  const uint32_t myGroup = ::getegid();
  const uint32_t other = me + 1000;
  const uint32_t otherGroup = myGroup + 1000;
  struct Case {
    const char* what;
    uint32_t owner;
    uint32_t group;
    unsigned mode;
    bool writable;
  };
  const Case cases[] = {
      {"own, owner may write", me, otherGroup, 0600, true},
      {"own, only group and others may", me, myGroup, 0466, false},
      {"group's, group may write", other, myGroup, 0460, true},
      {"group's, only owner and others may", other, myGroup, 0646, false},
      {"another's, others may write", other, otherGroup, 0442, true},
      {"another's, only owner and group may", other, otherGroup, 0664, false},
  };
  for (const Case& c : cases) {
    platform::PathStatus status;
    status.type = platform::PathType::Regular;
    status.owner = c.owner;
    status.group = c.group;
    status.mode = c.mode;
    EXPECT_EQ(platform::ModeLetsUserWrite(status), c.writable) << c.what;
  }
}

// A file nobody but its owner - this user or the administrator - can have
// changed: the file a loader may trust.
TEST(PathStatus, OnlyOwnerOrAdminMayChange) {
  const fs::path dir = vltest::TempDir() / "owners";
  fs::create_directories(dir);
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    unsigned mode;
    bool otherOwner;  // given to another user (only the administrator can)
    bool trusted;
  };
  const Case cases[] = {
      {"mine.so", 0644, false, true},          {"mine-private.so", 0700, false, true},
      {"group-writable.so", 0664, false, false}, {"world-writable.so", 0646, false, false},
      {"theirs.so", 0644, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    vltest::WriteFile(file, "library");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.otherOwner) {
      if (!root) continue;  // only the administrator gives a file away
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(platform::OnlyOwnerOrAdminMayChange(file), c.trusted);
    // A link is judged by the file it leads to.
    const fs::path link = dir / (std::string("link-to-") + c.name);
    fs::create_symlink(file, link);
    EXPECT_EQ(platform::OnlyOwnerOrAdminMayChange(link), c.trusted);
  }
  EXPECT_FALSE(platform::OnlyOwnerOrAdminMayChange(dir / "missing.so"));
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_TRUE(platform::OnlyOwnerOrAdminMayChange(dir)) << "a folder as a file";
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_FALSE(platform::OnlyOwnerOrAdminMayChange(dir));
}

// The system's own permission check for writing and running.
TEST(PathStatus, UserMayWriteOrRunAsTheSystemChecks) {
  const fs::path dir = vltest::TempDir() / "access";
  fs::create_directories(dir);
  // The administrator may write any file, but runs only what someone may run.
  const bool root = ::geteuid() == 0;
  using platform::PathAccess;
  struct Case {
    const char* name;
    unsigned mode;
    PathAccess access;
    bool allowed;
  };
  const Case cases[] = {
      {"rw", 0644, PathAccess::Write, true},       {"ro", 0444, PathAccess::Write, root},
      {"plain", 0644, PathAccess::Run, false},     {"program", 0755, PathAccess::Run, true},
      {"owner-runs", 0744, PathAccess::Run, true}, {"others-run", 0601, PathAccess::Run, root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    vltest::WriteFile(file, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    EXPECT_EQ(platform::UserMay(file, c.access), c.allowed);
  }
  EXPECT_FALSE(platform::UserMay(dir / "missing", PathAccess::Write));
  EXPECT_FALSE(platform::UserMay(dir / "missing", PathAccess::Run));
  EXPECT_TRUE(platform::UserMay(dir, PathAccess::Write));
}

TEST(File, MakeUniqueFolderTakesAFreeName) {
  const fs::path dir = vltest::TempDir() / "unique";
  fs::create_directories(dir);
  const std::string pattern = (dir / "work.aside-XXXXXX").string();
  std::string first = pattern;
  std::string second = pattern;
  ASSERT_TRUE(platform::MakeUniqueFolder(first));
  ASSERT_TRUE(platform::MakeUniqueFolder(second));
  EXPECT_NE(first, second);
  for (const std::string& made : {first, second}) {
    EXPECT_EQ(made.size(), pattern.size());
    EXPECT_EQ(made.substr(0, made.size() - 6), pattern.substr(0, pattern.size() - 6));
    EXPECT_TRUE(fs::is_directory(made)) << made;
    EXPECT_TRUE(fs::is_empty(made));
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  struct Case {
    std::string pattern;
    int error;
  };
  const Case refused[] = {
      {(dir / "no-pattern").string(), EINVAL},
      {(dir / "XXXXXX-not-last").string(), EINVAL},
      {(dir / "missing" / "work-XXXXXX").string(), ENOENT},
  };
  for (const Case& c : refused) {
    std::string name = c.pattern;
    EXPECT_FALSE(platform::MakeUniqueFolder(name)) << c.pattern;
    EXPECT_EQ(errno, c.error) << c.pattern;
  }
  EXPECT_FALSE(fs::exists(dir / "no-pattern"));
}

TEST(File, SyncFolderTellsWhetherTheFolderWasFlushed) {
  const fs::path dir = vltest::TempDir() / "synced";
  fs::create_directories(dir);
  vltest::WriteFile(dir / "file", "x");
  EXPECT_TRUE(platform::SyncFolder(dir));
  EXPECT_FALSE(platform::SyncFolder(dir / "missing"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(platform::SyncFolder(dir / "file")) << "a file is no folder";
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace

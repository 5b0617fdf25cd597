/*
 * Runs the descriptor functions against real files, links, FIFOs and folders made under a
 * temporary folder. Checks look both at what a call answers, often with errno after a failure, and
 * at what the file system then holds, mostly read back by path and not through the descriptor
 * under test. errno is compared right after the failing call, before another call can change it.
 * Tests that compare the modes of files they make fix the umask first, since the result would
 * otherwise depend on the environment.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/Descriptor.h"
#include "platform/File.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;

// Returns the permission, set-id and sticky bits without the file type. lstat does not follow a
// link, so a link would report its own mode. If it fails, the failure is recorded and the zeroed
// struct gives 0.
unsigned DescriptorModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reads from the current position to the end and leaves the descriptor there. An error ends the
// loop just as the end of the file does, so a failed read shows up only as missing bytes.
std::string ReadAllOf(int fd) {
  std::string bytes;
  char buffer[7];  // small: a read returns part of the file
  for (int64_t n; (n = platform::ReadSome(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
  return bytes;
}

// Sets the umask for one scope. The destructor puts the old one back even when an ASSERT leaves
// the test early, which matters because the umask belongs to the whole process.
class DescriptorUmask {
 public:
  explicit DescriptorUmask(mode_t mask) : old_(::umask(mask)) {}
  ~DescriptorUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Descriptor, OpenAsAskedCreatingEmptyingAppending) {
  const DescriptorUmask mask(022);
  const fs::path dir = vltest::TempDir() / "open";
  fs::create_directories(dir);
  const fs::path file = dir / "file";
  using namespace platform;
  struct Step {
    const char* what;
    unsigned how;
    unsigned mode;
    const char* write;     // written through the descriptor (nothing: none)
    bool opens;
    const char* contents;  // of the file afterwards
  };
  // The order counts, since each step works on the file that the one before it left: "F" turns
  // "first" into "First", and the append then extends that.
  const Step steps[] = {
      {"a missing file is not made without asking", kOpenWrite, 0644, nullptr, false, nullptr},
      {"made with the mode less the umask", kOpenWrite | kOpenCreate, 0666, "first", true, "first"},
      {"written from the start, never emptied", kOpenWrite, 0, "F", true, "First"},
      {"appended", kOpenWrite | kOpenAppend, 0, "+end", true, "First+end"},
      {"emptied", kOpenWrite | kOpenTruncate, 0, "new", true, "new"},
      {"read only", kOpenRead, 0, nullptr, true, "new"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const UniqueFd fd = OpenDescriptor(file, step.how, step.mode);
    ASSERT_EQ(fd.ok(), step.opens);
    if (!fd.ok()) {
      EXPECT_EQ(errno, ENOENT);
      continue;
    }
    if (step.write != nullptr) {
      ASSERT_TRUE(WriteAll(fd.get(), step.write, std::string(step.write).size()));
    }
    // Compares the whole set of flags, so only the reading step comes in here. The check after
    // this block then also shows that the refused write changed nothing.
    if (step.how == kOpenRead) {
      EXPECT_EQ(ReadAllOf(fd.get()), step.contents);
      EXPECT_FALSE(WriteAll(fd.get(), "x", 1)) << "opened for reading only";
    }
    EXPECT_EQ(vltest::ReadFile(file), step.contents);
  }
  // 0666 less the umask 022 leaves 0644. The later steps pass mode 0 without effect because the
  // file already exists.
  EXPECT_EQ(DescriptorModeOf(file), 0644u);
  // The temporary descriptor lives until the end of the full expression, so it is still open when
  // fcntl asks about it.
  EXPECT_EQ(::fcntl(OpenDescriptor(file, kOpenRead).get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC)
      << "no started program inherits it";

  // A link at the last part is followed unless refused.
  fs::create_symlink(file, dir / "link");
  EXPECT_TRUE(OpenDescriptor(dir / "link", kOpenRead).ok());
  EXPECT_FALSE(OpenDescriptor(dir / "link", kOpenWrite | kOpenNoFollow).ok());
  // ELOOP shows that the link itself was refused, not that its target was missing.
  EXPECT_EQ(errno, ELOOP);
}

TEST(Descriptor, FoldersOpenedAndMadeWithoutFollowingLinks) {
  const fs::path dir = vltest::TempDir() / "folders";
  fs::create_directories(dir / "outside");
  vltest::WriteFile(dir / "a-file", "x");
  const platform::UniqueFd folder = platform::OpenFolder(dir);
  ASSERT_TRUE(folder.ok());
  EXPECT_FALSE(platform::OpenFolder(dir / "a-file").ok());
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(platform::OpenFolder(dir / "missing").ok());

  fs::create_symlink(dir / "outside", dir / "link");
  struct Case {
    const char* name;
    bool opens;
  };
  // The two "new" entries must stay in this order: the first finds no folder and makes it, the
  // second opens the one just made.
  const Case cases[] = {
      {"new", true},       // made
      {"new", true},       // there already
      {"link", false},     // a link to a folder is not followed
      {"a-file", false},   // no folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::UniqueFd sub = platform::OpenSubFolder(folder.get(), c.name);
    EXPECT_EQ(sub.ok(), c.opens);
    if (!sub.ok()) continue;
    // The descriptor is the folder of that name.
    vltest::WriteFile(dir / c.name / "inside", "in");
    EXPECT_TRUE(platform::StatPathAt(sub.get(), "inside").has_value());
  }
  // Had the link been followed, the file "inside" would have landed here.
  EXPECT_TRUE(fs::is_empty(dir / "outside"));

  // A second descriptor of the same folder, kept when the first closes.
  platform::UniqueFd first = platform::OpenFolder(dir);
  const platform::UniqueFd second = platform::DuplicateDescriptor(first.get());
  // The first closes before the second is used, so a copy that merely shared the number would fail
  // below.
  first.reset();
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(platform::StatPathAt(second.get(), "a-file").has_value());
  EXPECT_FALSE(platform::DuplicateDescriptor(-1).ok());
}

TEST(Descriptor, OnlyARegularFileOpensAndNothingWaitsForAFifo) {
  const fs::path dir = vltest::TempDir() / "regular";
  fs::create_directories(dir / "folder");
  vltest::WriteFile(dir / "file", "data");
  fs::create_symlink("file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait for ever
  const platform::UniqueFd folder = platform::OpenFolder(dir);
  struct Case {
    const char* name;
    bool write;
    bool noFollow;
    // Anything that exists but is no regular file gives EINVAL, while a refused link gives ELOOP
    // and a missing name ENOENT.
    int error;  // 0: opens
  };
  const Case cases[] = {
      {"file", false, false, 0},        {"file", true, true, 0},          {"link", false, false, 0},
      {"link", false, true, ELOOP},     {"folder", false, false, EINVAL}, {"fifo", false, false, EINVAL},
      {"missing", false, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.write ? " write" : " read") + (c.noFollow ? " no-follow" : ""));
    const platform::UniqueFd fd = platform::OpenRegularFileAt(folder.get(), c.name, c.write, c.noFollow);
    EXPECT_EQ(fd.ok(), c.error == 0);
    if (!fd.ok()) {
      EXPECT_EQ(errno, c.error);
      continue;
    }
    // Even if O_NONBLOCK helped the open past a FIFO, it must not remain set on the descriptor
    // handed out.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "reads and writes wait as usual";
    // The access mode is a field and not a single flag: O_RDONLY is 0 on Linux, so the field is
    // masked out and compared as a whole.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_ACCMODE, c.write ? O_WRONLY : O_RDONLY);
  }
  // A path, taken in the working folder.
  EXPECT_TRUE(platform::OpenRegularFileAt(platform::kWorkingFolder, (dir / "file").string(), false, false).ok());
  EXPECT_EQ(vltest::ReadFile(dir / "file"), "data") << "opened for writing, never emptied";
}

TEST(Descriptor, OpensForWritingAsACopyOverTheNameWouldFind) {
  const fs::path dir = vltest::TempDir() / "writable";
  fs::create_directories(dir / "folder");
  vltest::WriteFile(dir / "file", "data");
  fs::create_symlink("file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no reader: refused at once
  const platform::UniqueFd folder = platform::OpenFolder(dir);
  struct Case {
    const char* name;
    bool writable;
  };
  // The link is refused although its target can be written, because the question is about the name
  // itself and not what it leads to.
  const Case cases[] = {
      {"file", true}, {"link", false}, {"folder", false}, {"fifo", false}, {"missing", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::OpensForWritingAt(folder.get(), c.name), c.writable) << c.name;
  // Asking whether the file opens for writing must not empty it.
  EXPECT_EQ(vltest::ReadFile(dir / "file"), "data");
}

TEST(Descriptor, RenameRemoveAndLinkInOpenFolders) {
  const fs::path dir = vltest::TempDir() / "names";
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "a" / "sub");
  vltest::WriteFile(dir / "a" / "one", "1");
  vltest::WriteFile(dir / "b" / "two", "2");
  const platform::UniqueFd a = platform::OpenFolder(dir / "a");
  const platform::UniqueFd b = platform::OpenFolder(dir / "b");

  // Without replacing, a name that exists stays.
  EXPECT_FALSE(platform::RenameAt(a.get(), "one", b.get(), "two", false));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(vltest::ReadFile(dir / "b" / "two"), "2");
  // Replacing moves the content "1" over the "2" in the other folder, and the old name disappears.
  EXPECT_TRUE(platform::RenameAt(a.get(), "one", b.get(), "two", true));
  EXPECT_EQ(vltest::ReadFile(dir / "b" / "two"), "1");
  EXPECT_FALSE(fs::exists(dir / "a" / "one"));
  // The name "back" is free, so the rename succeeds without permission to replace.
  EXPECT_TRUE(platform::RenameAt(b.get(), "two", a.get(), "back", false));
  EXPECT_EQ(vltest::ReadFile(dir / "a" / "back"), "1");
  EXPECT_FALSE(platform::RenameAt(a.get(), "missing", b.get(), "x", true));

  ASSERT_TRUE(platform::MakeLinkAt("back", a.get(), "link"));
  // read_symlink returns the text stored in the link, so this shows that the relative target was
  // kept as given.
  EXPECT_EQ(fs::read_symlink(dir / "a" / "link"), "back");
  EXPECT_FALSE(platform::MakeLinkAt("other", a.get(), "link")) << "the name is taken";
  EXPECT_TRUE(platform::RemoveAt(a.get(), "link"));
  EXPECT_TRUE(fs::exists(dir / "a" / "back")) << "the link went, not its target";
  // The folder is empty, so it stays because it is a folder and not because of its contents.
  EXPECT_FALSE(platform::RemoveAt(a.get(), "sub")) << "a folder stays";
  EXPECT_TRUE(fs::is_directory(dir / "a" / "sub"));
  EXPECT_TRUE(platform::RemoveAt(a.get(), "back"));
  EXPECT_FALSE(platform::RemoveAt(a.get(), "back"));
  EXPECT_EQ(errno, ENOENT);
}

TEST(Descriptor, WritesReadsPositionsSizesSyncAndMode) {
  const DescriptorUmask mask(077);
  const fs::path file = vltest::TempDir() / "data";
  const platform::UniqueFd fd = platform::OpenDescriptor(file, platform::kOpenWrite | platform::kOpenCreate, 0600);
  ASSERT_TRUE(fd.ok());
  // Larger than a pipe or socket would take at once; a file takes it all.
  const std::string big(3 << 20, 'b');
  ASSERT_TRUE(platform::WriteAll(fd.get(), big.data(), big.size()));
  ASSERT_TRUE(platform::WriteAllAt(fd.get(), "HEAD", 4, 0));
  ASSERT_TRUE(platform::WriteAll(fd.get(), "tail", 4)) << "the position stayed after the positioned write";
  // The big write left the position at 3145728. "HEAD" replaced the first four bytes without
  // moving it, so "tail" landed at the very end.
  EXPECT_EQ(vltest::ReadFile(file), "HEAD" + big.substr(4) + "tail");
  // From position 2, "ad" overwrites the "AD" of "HEAD", and the cut to 6 bytes leaves "HEadbb".
  ASSERT_TRUE(platform::SeekTo(fd.get(), 2));
  ASSERT_TRUE(platform::WriteAll(fd.get(), "ad", 2));
  ASSERT_TRUE(platform::SetFileSize(fd.get(), 6));
  EXPECT_EQ(vltest::ReadFile(file), "HEadbb");
  ASSERT_TRUE(platform::SetFileSize(fd.get(), 8));
  // Growing the file fills it with zero bytes. The explicit length of 8 is needed because a string
  // built from the literal alone would stop at the first zero.
  EXPECT_EQ(vltest::ReadFile(file), std::string("HEadbb\0\0", 8));
  EXPECT_TRUE(platform::SyncDescriptor(fd.get()));
  // Under the umask 077 a masked 0755 would come out as 0700, so the full mode proves that the
  // umask plays no part.
  ASSERT_TRUE(platform::SetModeOfOpen(fd.get(), 0755)) << "whatever the umask";
  EXPECT_EQ(DescriptorModeOf(file), 0755u);

  const platform::UniqueFd in = platform::OpenDescriptor(file, platform::kOpenRead);
  EXPECT_EQ(ReadAllOf(in.get()), std::string("HEadbb\0\0", 8));
  char byte = 0;
  // The end of the file gives 0, distinct from the -1 of a failed read further down.
  EXPECT_EQ(platform::ReadSome(in.get(), &byte, 1), 0) << "at the end";
  // The file has 8 bytes, so position 7 leaves exactly one to read.
  EXPECT_TRUE(platform::SeekTo(in.get(), 7));
  EXPECT_EQ(platform::ReadSome(in.get(), &byte, 1), 1);

  // Failures answer false with the reason.
  EXPECT_FALSE(platform::WriteAllAt(in.get(), "x", 1, 0));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(platform::ReadSome(-1, &byte, 1), -1);
  EXPECT_FALSE(platform::SeekTo(-1, 0));
  EXPECT_FALSE(platform::SetFileSize(in.get(), 0));
  EXPECT_FALSE(platform::SyncDescriptor(-1));
  EXPECT_FALSE(platform::SetModeOfOpen(-1, 0600));
  EXPECT_TRUE(platform::WriteAll(fd.get(), "", 0)) << "nothing to write";
}

// A write to a full file system fails with its reason.
TEST(Descriptor, AWriteToAFullFileSystemFails) {
  // On Linux this device opens normally and then fails writes as a full disk would, so no real
  // disk has to be filled.
  const platform::UniqueFd full = platform::OpenDescriptor("/dev/full", platform::kOpenWrite);
  if (!full.ok()) GTEST_SKIP() << "no /dev/full here";
  EXPECT_FALSE(platform::WriteAll(full.get(), "data", 4));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(platform::WriteAllAt(full.get(), "data", 4, 0));
}

// The copy is whole both where the kernel copies and where it refuses to
// (a target opened to append).
TEST(Descriptor, CopyFileDataCopiesTheWholeFile) {
  const fs::path dir = vltest::TempDir() / "copy";
  fs::create_directories(dir);
  std::string bytes;
  // The pattern repeats every 251 bytes. As 251 is prime, a block of a power-of-two size that was
  // lost, repeated or moved would not line up with it and the comparison would fail.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7 % 251);
  vltest::WriteFile(dir / "from", bytes);
  struct Case {
    const char* what;
    unsigned how;
  };
  const Case cases[] = {
      {"kernel copy", platform::kOpenWrite | platform::kOpenTruncate},
      // The kernel copies into no file opened to append.
      {"copied by hand", platform::kOpenWrite | platform::kOpenTruncate | platform::kOpenAppend},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path to = dir / (std::string(c.what) + ".out");
    // Both cases open with truncation, so none of these bytes may survive. In the append case they
    // would otherwise stay in front of the copy.
    vltest::WriteFile(to, "stale bytes");
    const platform::UniqueFd in = platform::OpenDescriptor(dir / "from", platform::kOpenRead);
    const platform::UniqueFd out = platform::OpenDescriptor(to, c.how);
    ASSERT_TRUE(in.ok() && out.ok());
    ASSERT_TRUE(platform::CopyFileData(in.get(), out.get()));
    EXPECT_EQ(vltest::ReadFile(to), bytes);
  }
  const platform::UniqueFd in = platform::OpenDescriptor(dir / "from", platform::kOpenRead);
  // The source is open for reading only, so it cannot serve as the target, and the copy has to
  // report that.
  EXPECT_FALSE(platform::CopyFileData(in.get(), in.get())) << "no file to copy into";
}

}  // namespace

// File and folder operations over temporary folders: path pieces, the
// host-relative rule, text files in their encodings, copying over a running
// program, deleting without following links, and the listings.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VLNative/core/NativeHost.h"
#include "VLNative/host/VLNativeTestHost.h"
#include "VLNative/local/LocalTestUtil.h"
#include "VLNative/local/NativeArchives.h"
#include "VLNative/local/NativeFiles.h"
#include "VLNative/local/NativeShell.h"
#include "platform/FileOps.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using vllocal::Q;
using vllocal::Sh;

namespace {

std::string U8(const std::u16string& s) { return vltest::U8(s); }

fs::path Fresh(const std::string& name) {
  const fs::path p = vltest::TempDir() / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The bytes of a file; "<missing>" when there is none.
std::string BytesOf(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec) ? vltest::ReadFile(file) : "<missing>";
}

// A copy of /bin/sleep at `file`, running until the object goes away.
class RunningProgram {
 public:
  explicit RunningProgram(const fs::path& file) {
    fs::copy_file("/bin/sleep", file, fs::copy_options::overwrite_existing);
    fs::permissions(file, fs::perms::owner_all);
    std::error_code ec;
    child_ = platform::ChildProcess::Start({file, {"60"}, {}, {}}, ec);
    const fs::path exe = "/proc/" + std::to_string(child_.pid()) + "/exe";
    started_ = child_.valid() && vltest::WaitUntil([&] { return fs::read_symlink(exe, ec) == file; });
  }
  ~RunningProgram() { child_.Kill(); }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  bool started() const { return started_; }
  bool running() const { return platform::IsProcessRunning(child_.pid()); }

 private:
  platform::ChildProcess child_;
  bool started_ = false;
};

TEST(LocalFiles, PathPiecesWithWindowsAndPosixNames) {
  struct Case {
    const char* name;
    const char* path;
    const char* dir;
    const char* drive;
    const char* file;
    const char* ext;
    const char* changed;  // ChangeFileExt(name, ".new")
  };
  const Case cases[] = {
      {"C:\\Dir\\Sub\\file.txt", "C:\\Dir\\Sub\\", "C:\\Dir\\Sub", "C:", "file.txt", ".txt", "C:\\Dir\\Sub\\file.new"},
      {"C:\\file.txt", "C:\\", "C:\\", "C:", "file.txt", ".txt", "C:\\file.new"},
      {"C:file.txt", "C:", "C:", "C:", "file.txt", ".txt", "C:file.new"},
      {"/a/b", "/a/", "/a", "", "b", "", "/a/b.new"},
      {"/a/b.tar.gz", "/a/", "/a", "", "b.tar.gz", ".gz", "/a/b.tar.new"},
      {"d:/mixed\\sep/x.ini", "d:/mixed\\sep/", "d:/mixed\\sep", "d:", "x.ini", ".ini", "d:/mixed\\sep/x.new"},
      {"dir.d\\noext", "dir.d\\", "dir.d", "", "noext", "", "dir.d\\noext.new"},
      {"\\\\server\\share\\f.doc", "\\\\server\\share\\", "\\\\server\\share", "\\\\server\\share", "f.doc", ".doc",
       "\\\\server\\share\\f.new"},
      {"//server/share", "//server/", "//server", "//server/share", "share", "", "//server/share.new"},
      {"name.", "", "", "", "name.", ".", "name.new"},
      {".bashrc", "", "", "", ".bashrc", ".bashrc", ".new"},
      {"", "", "", "", "", "", ".new"},
      {"a\\\\b", "a\\\\", "a\\\\", "", "b", "", "a\\\\b.new"},
      {"/", "/", "/", "", "", "", "/.new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vlnative::ExtractFilePath(c.name), c.path);
    EXPECT_EQ(vlnative::ExtractFileDir(c.name), c.dir);
    EXPECT_EQ(vlnative::ExtractFileDrive(c.name), c.drive);
    EXPECT_EQ(vlnative::ExtractFileName(c.name), c.file);
    EXPECT_EQ(vlnative::ExtractFileExt(c.name), c.ext);
    EXPECT_EQ(vlnative::ChangeFileExt(c.name, ".new"), c.changed);
  }
}

TEST(LocalFiles, HostRelativeNamesAndExistence) {
  const fs::path host = Fresh("app");
  vlnative::SetHostProgram(host / "Host.exe");
  const fs::path d = Fresh("drive-d");
  vltest::WriteFile(vltest::DriveDir() / ".drives.ini", "[D:]\nPath=" + d.string() + "\nType=fixed\n");
  vltest::WriteFile(host / "Config" / "x.ini", "[a]\n");
  vltest::WriteFile(d / "x.ini", "1234567");
  fs::create_directories(host / "sub");
  ::symlink("nowhere", (host / "dangling").c_str());
  struct Case {
    std::string name;
    bool fileExists;
    bool dirExists;
    int64_t size;
  };
  const Case cases[] = {
      {"Config\\x.ini", true, false, 4},
      {"Config/x.ini", true, false, 4},
      {"D:\\x.ini", true, false, 7},
      {"d:x.ini", true, false, 7},
      {(host / "Config/x.ini").string(), true, false, 4},
      {"sub", true, true, 0},
      {"sub\\", true, true, 0},
      {"missing.txt", false, false, -1},
      {"dangling", true, false, -1},  // its attributes are readable; its target is not
      {"", false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vlnative::FileExists(c.name), c.fileExists);
    EXPECT_EQ(vlnative::DirExists(c.name), c.dirExists);
    EXPECT_EQ(vlnative::GetFileSize(c.name), c.size);
  }
  // ForceDir is host-relative and makes the parents.
  EXPECT_TRUE(vlnative::ForceDir("made\\a\\b"));
  EXPECT_TRUE(fs::is_directory(host / "made/a/b"));
  EXPECT_FALSE(vlnative::ForceDir("Config\\x.ini"));
  // DeleteFile is host-relative; RenameFile and CopyFile take names unchanged.
  vltest::WriteFile(host / "del.txt", "x");
  EXPECT_TRUE(vlnative::DeleteFile("del.txt"));
  EXPECT_FALSE(fs::exists(host / "del.txt"));
  EXPECT_FALSE(vlnative::DeleteFile("sub"));
}

TEST(LocalFiles, SizeOfASparseFileBeyondFourGiB) {
  const fs::path f = Fresh("sparse") / "big.bin";
  {
    std::ofstream out(f, std::ios::binary);
  }
  fs::resize_file(f, 3LL << 30);
  EXPECT_EQ(vlnative::GetFileSize(f.string()), 3LL << 30);
  fs::resize_file(f, (5LL << 30) + 7);
  EXPECT_EQ(vlnative::GetFileSize(f.string()), (5LL << 30) + 7);
}

TEST(LocalFiles, GetFileStrDecodesByByteOrderMark) {
  const fs::path dir = Fresh("text");
  const std::string utf8 = "h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87";  // "héllo 中文"
  const std::u16string text = u"h\u00e9llo \u4e2d\u6587";
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : text) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  struct Case {
    const char* file;
    std::string bytes;
    std::u16string expected;
  };
  const Case cases[] = {
      {"plain.txt", utf8, text},
      {"bom8.txt", "\xEF\xBB\xBF" + utf8, text},
      {"bom16.txt", utf16, text},
      {"bom16odd.txt", utf16 + "A", text},  // a trailing odd byte is ignored
      {"bom16only.txt", "\xFF\xFE", u""},  // two bytes are no mark: not UTF-8 either
      {"gbk.txt", "\xD6\xD0\xCE\xC4", u""},  // GBK bytes do not decode as UTF-8
      {"empty.txt", "", u""},
      {"ab.txt", "ab", u"ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    vltest::WriteFile(dir / c.file, c.bytes);
    EXPECT_EQ(vlnative::GetFileStr((dir / c.file).string(), true), c.expected);
    EXPECT_EQ(vlnative::GetFileStr((dir / c.file).string(), false), c.expected);
  }
  EXPECT_EQ(vlnative::GetFileStr(""), u"");
  EXPECT_THROW(vlnative::GetFileStr((dir / "missing.txt").string()), std::runtime_error);
  EXPECT_THROW(vlnative::GetFileStr(dir.string()), std::runtime_error);
}

// A FIFO without a writer and an endless device would hold the host's main
// thread: anything but a regular file answers the open error at once.
TEST(LocalFiles, GetFileStrRefusesWhatIsNoRegularFile) {
  const fs::path dir = Fresh("special");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Case {
    fs::path file;
    const char* error;
  };
  const Case cases[] = {
      {dir / "fifo", "Invalid argument"},
      {"/dev/zero", "Invalid argument"},
      {dir, "Is a directory"},
      {dir / "missing.txt", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    try {
      vlnative::GetFileStr(c.file.string());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + c.file.string() + "\". " + c.error);
    }
  }
}

// One file verb in a process of its own (a verb that blocks is ended from
// outside): 10 when it answers true (or a text), 11 when false (or an empty
// text), 12 when it raises an error for the page.
VLTEST_CHILD_MAIN(file_verb) {
  std::string verb = args.at(0);
  const std::string nobody = "AsNobody";
  if (verb.size() > nobody.size() && verb.ends_with(nobody)) {
    // A user without rights of its own (uid and gid 65534).
    verb.resize(verb.size() - nobody.size());
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      return 3;
    }
  }
  const std::string limited = "WithSmallFileLimit";
  if (verb.size() > limited.size() && verb.ends_with(limited)) {
    // No file of this process may grow past 64 KiB: a longer write fails
    // (instead of ending the process).
    verb.resize(verb.size() - limited.size());
    const rlimit limit{1 << 16, 1 << 16};
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  }
  bool ok = false;
  try {
    if (verb == "CopyDir") {
      ok = vlnative::CopyDir(args.at(1), args.at(2), false);
    } else if (verb == "CopyDirWithFewDescriptors") {
      // A descriptor limit below the tree's depth.
      const rlimit limit{64, 64};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
      ok = vlnative::CopyDir(args.at(1), args.at(2), false);
    } else if (verb == "CopyFile") {
      ok = vlnative::CopyFile(args.at(1), args.at(2), false);
    } else if (verb == "SaveStrToFile") {
      // "text", or as many "x" as args[2] asks for.
      const std::u16string text = args.size() > 2 ? std::u16string(std::stoul(args.at(2)), u'x') : u"text";
      ok = vlnative::SaveStrToFile(args.at(1), text, "utf-8");
    } else if (verb == "ExtractZipFile") {
      ok = vlnative::ExtractZipFile(args.at(1), args.at(2));
    } else if (verb == "GetFileVersion") {
      ok = !vlnative::GetFileVersion(args.at(1)).empty();
    } else if (verb == "GetPathFromLink") {
      ok = !vlnative::GetPathFromLink(args.at(1)).empty();
    } else if (verb == "GetWorkPathFromLink") {
      ok = !vlnative::GetWorkPathFromLink(args.at(1)).empty();
    } else if (verb == "SetPathOfLink") {
      ok = vlnative::SetPathOfLink(args.at(1), "/bin/true");
    } else {
      return 2;
    }
  } catch (const std::exception&) {
    return 12;
  }
  return ok ? 10 : 11;
}

// A FIFO where a file verb reads or writes never holds it: what is not a
// regular file is refused at once (a FIFO at a copy's target name is moved
// aside like any target that cannot be written).
TEST(LocalFiles, FileVerbsNeverWaitOnAFifo) {
  const fs::path dir = Fresh("fifos");
  vltest::WriteFile(dir / "src-pipe" / "a.txt", "a");
  ASSERT_EQ(::mkfifo((dir / "src-pipe" / "pipe").c_str(), 0644), 0);
  vltest::WriteFile(dir / "src-plain" / "a.txt", "new");
  fs::create_directories(dir / "dst-pipe");
  ASSERT_EQ(::mkfifo((dir / "dst-pipe" / "a.txt").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir / "save-pipe").c_str(), 0644), 0);
  vltest::WriteFile(dir / "zipped" / "a.txt", "zipped");
  vltest::WriteFile(dir / "zipped" / "b.txt", "b");
  ASSERT_EQ(Sh("cd " + Q((dir / "zipped").string()) + " && zip -qr ../z.zip .").status, 0);
  fs::create_directories(dir / "unzipped");
  ASSERT_EQ(::mkfifo((dir / "unzipped" / "a.txt").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.lnk").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.so").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir / "copy-pipe").c_str(), 0644), 0);
  fs::create_directories(dir / "copies");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {"a FIFO in a copy's source", {"CopyDir", (dir / "src-pipe").string(), (dir / "dst-new").string()}, 11},
      {"a FIFO at a copy's target name", {"CopyDir", (dir / "src-plain").string(), (dir / "dst-pipe").string()}, 10},
      {"saving to a FIFO", {"SaveStrToFile", (dir / "save-pipe").string()}, 11},
      {"a FIFO at an entry's name", {"ExtractZipFile", (dir / "z.zip").string(), (dir / "unzipped").string()}, 11},
      {"a FIFO as the archive", {"ExtractZipFile", (dir / "pipe.zip").string(), (dir / "unzipped").string()}, 12},
      {"a FIFO's version", {"GetFileVersion", (dir / "pipe.so").string()}, 11},
      {"a FIFO as a link's path", {"GetPathFromLink", (dir / "pipe.lnk").string()}, 11},
      {"a FIFO as a link's folder", {"GetWorkPathFromLink", (dir / "pipe.lnk").string()}, 11},
      {"a FIFO as the link to retarget", {"SetPathOfLink", (dir / "pipe.lnk").string()}, 11},
      {"copying a FIFO", {"CopyFile", (dir / "copy-pipe").string(), (dir / "copies" / "out.txt").string()}, 11},
      {"copying a device", {"CopyFile", "/dev/null", (dir / "copies" / "null.txt").string()}, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vltest::Child child = vltest::SpawnChild("file_verb", c.args);
    // A verb stuck on the FIFO never ends: the hang bound ends the wait.
    const int code = child.Wait(vltest::kHangBound);
    if (code == -1) child.Kill(9);
    EXPECT_EQ(code, c.code);
  }
  EXPECT_FALSE(fs::exists(dir / "dst-new" / "pipe"));
  EXPECT_TRUE(fs::is_regular_file(dir / "dst-pipe" / "a.txt"));
  EXPECT_EQ(vltest::ReadFile(dir / "dst-pipe" / "a.txt"), "new");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "save-pipe")));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "unzipped" / "a.txt")));
  EXPECT_EQ(vltest::ReadFile(dir / "unzipped" / "b.txt"), "b");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "pipe.lnk")));
  // Neither copy left a file, nor a temporary one beside the target.
  EXPECT_TRUE(fs::is_empty(dir / "copies"));
}

// A folder the copy cannot read is a failure, not an empty folder: here
// the descriptors run out deep in the tree, and (for a user the permission
// bits bind) a sub-folder refuses reading.
TEST(LocalFiles, CopyDirFailsWhereItCannotReadASourceFolder) {
  const fs::path dir = Fresh("unreadable");
  fs::path deep = dir / "deep";
  for (int i = 0; i < 100; ++i) deep /= "d";
  vltest::WriteFile(deep / "leaf.txt", "leaf");
  vltest::WriteFile(dir / "locked" / "a.txt", "a");
  vltest::WriteFile(dir / "locked" / "closed" / "b.txt", "b");
  ASSERT_EQ(::chmod((dir / "locked" / "closed").c_str(), 0), 0);
  const bool bitsBind = ::access((dir / "locked" / "closed").c_str(), R_OK) != 0;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    fs::path missing;  // what the failed copy could not bring
  };
  const Case cases[] = {
      {"a tree deeper than the descriptor limit",
       {"CopyDirWithFewDescriptors", (dir / "deep").string(), (dir / "deep-copy").string()},
       dir / "deep-copy" / fs::relative(deep / "leaf.txt", dir / "deep")},
      {"an unreadable sub-folder", {"CopyDir", (dir / "locked").string(), (dir / "locked-copy").string()},
       dir / "locked-copy" / "closed" / "b.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.args.front() == "CopyDir" && !bitsBind) continue;  // the permission bits do not bind this user
    vltest::Child child = vltest::SpawnChild("file_verb", c.args);
    const int code = child.Wait(vltest::kHangBound);
    if (code == -1) child.Kill(9);
    EXPECT_EQ(code, 11);
    EXPECT_FALSE(fs::exists(c.missing));
  }
  ::chmod((dir / "locked" / "closed").c_str(), 0755);
}

// Someone who can write into the target folder exchanges a sub-folder the
// copy has begun with a link to a folder outside. The copy is held at a
// known point, reading its first file of that sub-folder (the test holds a
// lease on it and sees the copy's open break it): the exchange happens
// exactly there, and the copy's files still land in the folder it opened.
TEST(LocalFiles, CopyDirNeverFollowsATargetFolderSwappedForALink) {
  const fs::path dir = Fresh("swap");
  const fs::path src = dir / "src", dst = dir / "dst", outside = dir / "outside";
  vltest::WriteFile(src / "d" / "f.txt", "payload");
  fs::create_directories(dst / "d");
  fs::create_directories(outside);
  ASSERT_EQ(::symlink(outside.c_str(), (dst / "lnk").c_str()), 0);
  // The lease's break notice is not wanted here.
  const auto previous = std::signal(SIGIO, SIG_IGN);
  const int fd = ::open((src / "d" / "f.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
    ::close(fd);
    std::signal(SIGIO, previous);
    GTEST_SKIP() << "no file leases on this file system: " << std::strerror(errno);
  }
  vltest::Child child = vltest::SpawnChild("file_verb", {"CopyDir", src.string(), dst.string()});
  const bool held = vltest::WaitUntil([&] { return ::fcntl(fd, F_GETLEASE) != F_WRLCK; }, vltest::kHangBound);
  const int exchanged = held ? ::renameat2(AT_FDCWD, (dst / "d").c_str(), AT_FDCWD, (dst / "lnk").c_str(),
                                           RENAME_EXCHANGE)
                             : -1;
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  std::signal(SIGIO, previous);
  ASSERT_TRUE(held);
  ASSERT_EQ(exchanged, 0) << std::strerror(errno);
  const int code = child.Wait(vltest::kHangBound);
  if (code == -1) child.Kill(9);
  EXPECT_EQ(code, 10);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_symlink(dst / "d"));
  EXPECT_EQ(vltest::ReadFile(dst / "lnk" / "f.txt"), "payload");  // the folder the copy opened
}

TEST(LocalFiles, SaveStrToFileInNamedCharsets) {
  const fs::path dir = Fresh("save");
  const std::u16string text = u"\u4e2d\u6587 abc";  // "中文 abc"
  ASSERT_TRUE(vlnative::SaveStrToFile((dir / "u8.txt").string(), text, "utf-8"));
  EXPECT_EQ(vltest::ReadFile(dir / "u8.txt"), "\xE4\xB8\xAD\xE6\x96\x87 abc");  // no mark
  ASSERT_TRUE(vlnative::SaveStrToFile((dir / "gb.txt").string(), text, "gb2312"));
  // iconv reads the bytes back as GB2312 to the same text.
  const auto back = Sh("iconv -f GB2312 -t UTF-8 " + Q((dir / "gb.txt").string()));
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.out, "\xE4\xB8\xAD\xE6\x96\x87 abc");
  EXPECT_EQ(vltest::ReadFile(dir / "gb.txt"), "\xD6\xD0\xCE\xC4 abc");
  // "gb2312" is code page 936: characters beyond GB2312 itself are written too.
  ASSERT_TRUE(vlnative::SaveStrToFile((dir / "gbk.txt").string(), u"\u9555", "GB2312"));
  EXPECT_EQ(vltest::ReadFile(dir / "gbk.txt"), "\xE9\x46");
  EXPECT_EQ(Sh("iconv -f GBK -t UTF-8 " + Q((dir / "gbk.txt").string())).out, "\xE9\x95\x95");
  ASSERT_TRUE(vlnative::SaveStrToFile((dir / "u32.txt").string(), u"A", "utf-32"));
  EXPECT_EQ(vltest::ReadFile(dir / "u32.txt"), std::string("A\0\0\0", 4));
  ASSERT_TRUE(vlnative::SaveStrToFile((dir / "u16.txt").string(), u"A\u4e2d", "utf-16"));
  EXPECT_EQ(vltest::ReadFile(dir / "u16.txt"), std::string("A\0\x2d\x4e", 4));  // little-endian, no mark
  ASSERT_TRUE(vlnative::SaveStrToFile((dir / "big5.txt").string(), u"\u4e2d", "BIG5"));
  EXPECT_EQ(vltest::ReadFile(dir / "big5.txt"), "\xA4\xA4");
  // An existing file gets the new text whole and keeps its mode.
  ASSERT_EQ(::chmod((dir / "u8.txt").c_str(), 0640), 0);
  ASSERT_TRUE(vlnative::SaveStrToFile((dir / "u8.txt").string(), u"z"));
  EXPECT_EQ(vltest::ReadFile(dir / "u8.txt"), "z");
  EXPECT_EQ(fs::status(dir / "u8.txt").permissions(), fs::perms(0640));
  // A link is followed: the file it leads to gets the text (a relative link
  // from the link's folder), also one that is missing yet.
  fs::create_directories(dir / "sub");
  ASSERT_EQ(::symlink("../u8.txt", (dir / "sub" / "rel.lnk").c_str()), 0);
  ASSERT_TRUE(vlnative::SaveStrToFile((dir / "sub" / "rel.lnk").string(), u"via link"));
  EXPECT_TRUE(fs::is_symlink(dir / "sub" / "rel.lnk"));
  EXPECT_EQ(vltest::ReadFile(dir / "u8.txt"), "via link");
  EXPECT_EQ(fs::status(dir / "u8.txt").permissions(), fs::perms(0640));
  ASSERT_EQ(::symlink("made.txt", (dir / "dangling.lnk").c_str()), 0);
  ASSERT_TRUE(vlnative::SaveStrToFile((dir / "dangling.lnk").string(), u"made"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.lnk"));
  EXPECT_EQ(vltest::ReadFile(dir / "made.txt"), "made");
  // What refuses writing refuses the save: a running program, a folder.
  {
    const RunningProgram program(dir / "prog");
    ASSERT_TRUE(program.started());
    EXPECT_FALSE(vlnative::SaveStrToFile((dir / "prog").string(), u"text"));
    EXPECT_TRUE(vltest::ReadFile(dir / "prog") == vltest::ReadFile("/bin/sleep"));
  }
  EXPECT_FALSE(vlnative::SaveStrToFile((dir / "sub").string(), u"text"));
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  // An unknown charset answers false and leaves no file; so does an empty name.
  EXPECT_FALSE(vlnative::SaveStrToFile((dir / "x.txt").string(), text, "no-such-charset"));
  EXPECT_FALSE(fs::exists(dir / "x.txt"));
  EXPECT_FALSE(vlnative::SaveStrToFile("", text, "utf-8"));

  // A user (uid 65534) saving a file they may write in a folder that
  // refuses them a replacement: root's folder, closed to their new entries,
  // or a sticky folder holding a file of root's that all may write. The
  // file gets the text in place and keeps its owner and mode; a file they
  // may not write keeps its text. (Needs root to set the owners up.)
  if (::geteuid() != 0) return;
  const fs::path ro = dir / "ro";
  const fs::path sticky = dir / "sticky";
  fs::create_directories(ro);
  fs::create_directories(sticky);
  ASSERT_EQ(::chmod(ro.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  vltest::LetOtherUsersReach(dir);
  ASSERT_EQ(::symlink("settings.txt", (ro / "settings.lnk").c_str()), 0);
  struct Case {
    const char* what;
    fs::path name;   // the name saved to
    fs::path file;   // the file that gets the text
    uid_t owner;
    mode_t mode;
    bool saved;
  };
  const Case cases[] = {
      {"the user's file in root's folder", ro / "settings.txt", ro / "settings.txt", 65534, 0640, true},
      {"a link to it", ro / "settings.lnk", ro / "settings.txt", 65534, 0640, true},
      {"root's file in a sticky folder", sticky / "s.txt", sticky / "s.txt", 0, 0666, true},
      {"root's file the user may not write", ro / "root.txt", ro / "root.txt", 0, 0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vltest::WriteFile(c.file, "old text");
    ASSERT_EQ(::chown(c.file.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(c.file.c_str(), c.mode), 0);
    vltest::Child child = vltest::SpawnChild("file_verb", {"SaveStrToFileAsNobody", c.name.string()});
    const int code = child.Wait(vltest::kHangBound);
    if (code == -1) child.Kill(9);
    EXPECT_EQ(code, c.saved ? 10 : 11);
    EXPECT_EQ(vltest::ReadFile(c.file), c.saved ? "text" : "old text");
    struct stat st {};
    ASSERT_EQ(::lstat(c.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.owner);
    // Nothing else is left beside it.
    for (const auto& e : fs::directory_iterator(c.file.parent_path())) {
      EXPECT_EQ(e.path().filename().string().find(".copy-"), std::string::npos) << e.path();
    }
  }
}

TEST(LocalFiles, CopyDirMovesARunningProgramAsideAndCopiesTheNewOne) {
  const fs::path src = Fresh("copy-src");
  const fs::path dst = Fresh("copy-dst");
  vltest::WriteFile(src / "sleep", "new program bytes");
  vltest::WriteFile(src / "sub" / "a.txt", "A");
  vltest::WriteFile(dst / "keep.txt", "old");
  vltest::WriteFile(src / "keep.txt", "new");
  fs::copy_file("/bin/sleep", dst / "sleep");
  fs::permissions(dst / "sleep", fs::perms::owner_all);
  std::error_code ec;
  platform::ChildProcess running = platform::ChildProcess::Start({dst / "sleep", {"60"}, {}, {}}, ec);
  ASSERT_FALSE(ec);
  // Its file refuses writing while it runs.
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists("/proc/" + std::to_string(running.pid()) + "/exe") &&
                                             fs::read_symlink("/proc/" + std::to_string(running.pid()) + "/exe") ==
                                                 dst / "sleep"; }));

  // With ignore-if-exists the existing files stay.
  ASSERT_TRUE(vlnative::CopyDir(src.string(), dst.string(), true));
  EXPECT_EQ(vltest::ReadFile(dst / "keep.txt"), "old");
  EXPECT_EQ(vltest::ReadFile(dst / "sub/a.txt"), "A");
  EXPECT_FALSE(fs::exists(dst / "__DeleteFiles"));

  ASSERT_TRUE(vlnative::CopyDir(src.string(), dst.string(), false));
  EXPECT_EQ(vltest::ReadFile(dst / "keep.txt"), "new");
  EXPECT_EQ(vltest::ReadFile(dst / "sleep"), "new program bytes");
  // The running file went into the trash with a time suffix, whole.
  std::vector<fs::path> trashed;
  for (const auto& e : fs::directory_iterator(dst / "__DeleteFiles")) trashed.push_back(e.path());
  ASSERT_EQ(trashed.size(), 1u);
  const std::string name = trashed[0].filename().string();
  EXPECT_EQ(name.rfind("sleep.", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("sleep.hhnnsszzz").size()) << name;
  EXPECT_EQ(vltest::ReadFile(trashed[0]), vltest::ReadFile("/bin/sleep"));
  EXPECT_TRUE(platform::IsProcessRunning(running.pid()));
  running.Kill();
  running.Wait();

  // A missing source, and a target inside the source, answer false.
  EXPECT_FALSE(vlnative::CopyDir((src / "none").string(), (dst / "x").string(), false));
  EXPECT_FALSE(vlnative::CopyDir(src.string(), (src / "sub" / "inner").string(), false));
  EXPECT_FALSE(fs::exists(src / "sub" / "inner"));
}

// A running program that has loaded a library and calls it every few ms,
// writing each answer (a digit) into a pipe; it ends, exiting with 0, when
// the test closes its end of a second pipe.
VLTEST_CHILD_MAIN(loaded_lib) {
  void* lib = ::dlopen(args.at(0).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return 3;
  const auto foo = reinterpret_cast<int (*)()>(::dlsym(lib, "foo"));
  if (foo == nullptr) return 4;
  const int answers = std::stoi(args.at(1));
  const int stop = std::stoi(args.at(2));
  while (true) {
    const char answer = static_cast<char>('0' + foo());
    if (::write(answers, &answer, 1) != 1) return 5;
    pollfd told{stop, POLLIN, 0};
    const int r = ::poll(&told, 1, 3);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return 6;
  }
  ::dlclose(lib);
  return 0;
}

// One verb through the real plug-in in the framework folder args[0], loaded
// from there by the test host: 10 when it answers true and the host ends
// normally, 11 for another answer.
VLTEST_CHILD_MAIN(host_verb) {
  vltest::Headers headers;
  for (size_t i = 2; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    headers.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
  }
  int code = 11;
  {
    vltest::VLNativeHost host(vltest::VLNativeHost::InFolder{args.at(0)});
    const auto answer = host.Call(args.at(1), headers);
    std::fprintf(stderr, "%s: %d %s\n", args.at(1).c_str(), answer.status, answer.body.c_str());
    if (answer.status == 200 && answer.body == "true") code = 10;
  }
  return code;
}

// The test's side of a loaded_lib child.
class LoadedLibProgram {
 public:
  explicit LoadedLibProgram(const fs::path& library) {
    int answers[2] = {-1, -1};
    int stop[2] = {-1, -1};
    if (::pipe2(answers, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    answers_.reset(answers[0]);
    stop_.reset(stop[1]);
    // Only the child's ends are inherited.
    ::fcntl(answers[1], F_SETFD, 0);
    ::fcntl(stop[0], F_SETFD, 0);
    child_ = vltest::SpawnChild("loaded_lib", {library.string(), std::to_string(answers[1]), std::to_string(stop[0])});
    ::close(answers[1]);
    ::close(stop[0]);
  }

  // The next answer; 'X' when the program ended (or gave none within the
  // hang bound).
  char Next() {
    pollfd ready{answers_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(vltest::kHangBound).count())) != 1) return 'X';
    char answer = 'X';
    return ::read(answers_.get(), &answer, 1) == 1 ? answer : 'X';
  }

  // The answers given so far and not yet read.
  std::string Given() {
    std::string given;
    pollfd ready{answers_.get(), POLLIN, 0};
    char buf[4096];
    while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
      const ssize_t n = ::read(answers_.get(), buf, sizeof buf);
      if (n <= 0) break;
      given.append(buf, static_cast<size_t>(n));
    }
    return given;
  }

  // Tells the program to end; its exit code (128+n when a signal n ended it).
  int Stop() {
    stop_.reset();
    const int code = child_.Wait(vltest::kHangBound);
    if (code == -1) child_.Kill(9);
    return code;
  }

 private:
  vltest::Child child_;
  platform::UniqueFd answers_;
  platform::UniqueFd stop_;
};

// Every entry of a folder with its bytes (a folder or other entry marked as
// such).
std::map<std::string, std::string> Contents(const fs::path& dir) {
  std::map<std::string, std::string> contents;
  for (const auto& e : fs::directory_iterator(dir)) {
    const fs::path p = e.path();
    contents[p.filename().string()] = fs::is_regular_file(fs::symlink_status(p)) ? vltest::ReadFile(p) : "<not a file>";
  }
  return contents;
}

std::vector<std::string> Names(const std::map<std::string, std::string>& contents) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : contents) names.push_back(name);
  return names;
}

// A folder copy or an archive extraction over a folder whose file a running
// program has loaded: a library another program calls, or the very plug-in
// that runs the verb. The program keeps the file it loaded and ends
// normally; the name gets the new bytes, which the next start loads.
TEST(LocalFiles, CopyDirAndExtractionLeaveALoadedFileToTheProgramThatRunsIt) {
  const fs::path bin = vltest::BinDir();
  const std::string plugin = vltest::ReadFile(bin / "libVLNative.so");
  struct Case {
    const char* what;
    const char* verb;
    bool hostFolder;  // the target is the host's own plug-in folder
  };
  const Case cases[] = {
      {"CopyDir over a library a program runs", "CopyDir", false},
      {"ExtractZipFile over a library a program runs", "ExtractZipFile", false},
      {"CopyDir over the host's own plug-in", "CopyDir", true},
      {"ExtractZipFile over the host's own plug-in", "ExtractZipFile", true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = Fresh("loaded-" + std::to_string(++row));
    const fs::path target = dir / "target", source = dir / "source";
    const fs::path hostFolder = c.hostFolder ? target : dir / "host";
    fs::create_directories(target);
    fs::create_directories(source);
    fs::create_directories(hostFolder);
    ASSERT_EQ(platform::fileop::CopyFile(bin / "libVLNative.so", hostFolder / "libVLNative.so"), 0u);
    std::optional<LoadedLibProgram> program;
    if (c.hostFolder) {
      ASSERT_EQ(platform::fileop::CopyFile(bin / "libVLNative.so", source / "libVLNative.so"), 0u);
      vltest::WriteFile(source / "new.txt", "a new file\n");
    } else {
      ASSERT_EQ(platform::fileop::CopyFile(bin / "libVLLoadedLibV1.so", target / "libloaded.so"), 0u);
      ASSERT_EQ(platform::fileop::CopyFile(bin / "libVLLoadedLibV2.so", source / "libloaded.so"), 0u);
      program.emplace(target / "libloaded.so");
      ASSERT_EQ(program->Next(), '1');  // loaded and running
    }
    const auto expected = Contents(source);
    std::vector<std::string> args{hostFolder.string(), c.verb};
    if (std::string(c.verb) == "CopyDir") {
      args.insert(args.end(), {"srcDir=" + source.string(), "desDir=" + target.string(), "ignoreIfExists=false"});
    } else {
      const fs::path zip = dir / "update.zip";
      ASSERT_EQ(Sh("cd " + Q(source.string()) + " && zip -qr " + Q(zip.string()) + " .").status, 0);
      args.insert(args.end(), {"zipFile=" + zip.string(), "desDir=" + target.string()});
    }
    vltest::Child host = vltest::SpawnChild("host_verb", args);
    const int code = host.Wait(vltest::kHangBound);
    if (code == -1) host.Kill(9);
    // 10: answered true and ended normally (128+n: ended by signal n).
    EXPECT_EQ(code, 10);

    if (program) {
      // Still running on the first version: whatever it answered meanwhile,
      // and five answers of calls made after the verb.
      std::string answers = program->Given();
      for (int i = 0; i < 5; ++i) answers += program->Next();
      EXPECT_EQ(answers, std::string(answers.size(), '1'));
      EXPECT_EQ(program->Stop(), 0);
    }
    // The names hold the new bytes, and no temporary (nor anything else)
    // is left beside them.
    const auto after = Contents(target);
    EXPECT_EQ(Names(after), Names(expected));
    for (const auto& [name, bytes] : expected) {
      const auto found = after.find(name);
      EXPECT_TRUE(found != after.end() && found->second == bytes) << name << " differs from its source";
    }
    for (const auto& [name, bytes] : after) EXPECT_FALSE(platform::fileop::IsCopyTemporary(target / name)) << name;

    // The next start loads the new file.
    if (c.hostFolder) {
      vltest::Child next =
          vltest::SpawnChild("host_verb", {target.string(), "FileExists", "filename=" + (target / "new.txt").string()});
      const int nextCode = next.Wait(vltest::kHangBound);
      if (nextCode == -1) next.Kill(9);
      EXPECT_EQ(nextCode, 10);
    } else {
      LoadedLibProgram fresh(target / "libloaded.so");
      EXPECT_EQ(fresh.Next(), '2');
      EXPECT_EQ(fresh.Stop(), 0);
    }
  }
}

// An extraction over a program leaves it a program whatever mode the
// archive stores for it: that of the program itself, of a copy without the
// execute bits, MS-DOS attributes only (zip -k) or none at all. The file at
// the name hands its mode on; a file the archive brings new takes the
// entry's mode (less the umask, and always readable and writable by its
// owner). Folder and file copies follow the same rule.
TEST(LocalFiles, ExtractionOverAProgramKeepsItsMode) {
  const mode_t umask = ::umask(0);
  ::umask(umask);
  const std::string python = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name in ("APP", "NEWFILE"):
        info = zipfile.ZipInfo(name)
        with open(name, "rb") as f:
            z.writestr(info, f.read())
        # The writer gives an entry without attributes 0600: cleared again
        # before the directory is written.
        info.external_attr = 0
)";
  struct Case {
    const char* what;
    std::string zip;  // a command run in the folder of the new files, making ../update.zip
    mode_t oldMode;   // of the program at the name
    mode_t newMode;   // the entry's mode, as the extraction takes it for a new file
  };
  const Case cases[] = {
      {"zip of a 0755 program", "chmod 0755 APP NEWFILE && zip -q ../update.zip APP NEWFILE", 0755, 0755},
      {"zip of a 0644 copy", "chmod 0644 APP NEWFILE && zip -q ../update.zip APP NEWFILE", 0755, 0644},
      {"zip -k", "zip -qk ../update.zip APP NEWFILE", 0755, 0664},
      {"entries without attributes", "python3 ../make.py ../update.zip", 0755, 0644},
      {"zip of a 0755 program over a 0700 one", "chmod 0755 APP NEWFILE && zip -q ../update.zip APP NEWFILE", 0700,
       0755},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = Fresh("modes-" + std::to_string(++row));
    vltest::WriteFile(dir / "make.py", python);
    vltest::WriteFile(dir / "new" / "APP", "#!/bin/sh\necho new\n");
    vltest::WriteFile(dir / "new" / "NEWFILE", "#!/bin/sh\necho added\n");
    ASSERT_EQ(Sh("cd " + Q((dir / "new").string()) + " && " + c.zip).status, 0);
    const fs::path app = dir / "app" / "APP";
    vltest::WriteFile(app, "#!/bin/sh\necho old\n");
    ASSERT_EQ(::chmod(app.c_str(), c.oldMode), 0);

    EXPECT_TRUE(vlnative::ExtractZipFile((dir / "update.zip").string(), (dir / "app").string()));
    EXPECT_EQ(vltest::ReadFile(app), "#!/bin/sh\necho new\n");
    struct stat st {};
    ASSERT_EQ(::stat(app.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.oldMode);
    const vllocal::ShellResult ran = Sh(Q(app.string()));
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "new\n");
    ASSERT_EQ(::stat((dir / "app" / "NEWFILE").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, (c.newMode | S_IRUSR | S_IWUSR) & ~umask);
  }

  // A folder copy or a file copy over a program leaves it a program: the
  // file at the name hands its mode on (no set-id bit). To a new name the
  // copy takes its source's mode.
  struct CopyCase {
    const char* what;
    const char* verb;
    mode_t sourceMode;
    mode_t oldMode;  // of the program at the name; 0: no file there
    mode_t want;
  };
  const CopyCase copies[] = {
      {"CopyDir of a 0644 file over a 0755 program", "CopyDir", 0644, 0755, 0755},
      {"CopyFile of a 0644 file over a 0755 program", "CopyFile", 0644, 0755, 0755},
      {"CopyDir of a 0644 file over a 04750 program", "CopyDir", 0644, 04750, 0750},
      {"CopyDir of a 0755 file over a 0644 text", "CopyDir", 0755, 0644, 0644},
      {"CopyDir to a new name", "CopyDir", 0604, 0, 0604},
      {"CopyFile to a new name", "CopyFile", 0604, 0, 0604},
  };
  for (const CopyCase& c : copies) {
    SCOPED_TRACE(c.what);
    const fs::path dir = Fresh("copy-modes-" + std::to_string(++row));
    vltest::WriteFile(dir / "new" / "APP", "#!/bin/sh\necho new\n");
    ASSERT_EQ(::chmod((dir / "new" / "APP").c_str(), c.sourceMode), 0);
    const fs::path app = dir / "app" / "APP";
    fs::create_directories(app.parent_path());
    if (c.oldMode != 0) {
      vltest::WriteFile(app, "#!/bin/sh\necho old\n");
      ASSERT_EQ(::chmod(app.c_str(), c.oldMode), 0);
    }
    if (std::string(c.verb) == "CopyDir") {
      EXPECT_TRUE(vlnative::CopyDir((dir / "new").string(), app.parent_path().string(), false));
    } else {
      EXPECT_TRUE(vlnative::CopyFile((dir / "new" / "APP").string(), app.string(), false));
    }
    EXPECT_EQ(vltest::ReadFile(app), "#!/bin/sh\necho new\n");
    struct stat st {};
    ASSERT_EQ(::stat(app.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    if ((c.want & S_IXUSR) != 0) {
      const vllocal::ShellResult ran = Sh(Q(app.string()));
      EXPECT_EQ(ran.status, 0);
      EXPECT_EQ(ran.out, "new\n");
    }
  }
}

// Puts into `folder` the file `name`-n holding `content` (0644) and a link
// `name` -> `name`-n, choosing n so that the folder read a copy makes
// (directory order, the file system's choice) gives the link before its
// target; checks that order on the folder as it is. The target's name, or
// empty when none of the names tried comes after the link.
std::string ShipAsLinkReadFirst(const fs::path& folder, const std::string& name, const std::string& content) {
  for (int n = 2; n < 66; ++n) {
    const std::string target = name + "-" + std::to_string(n);
    vltest::WriteFile(folder / target, content);
    if (::chmod((folder / target).c_str(), 0644) != 0) return {};
    fs::create_symlink(target, folder / name);
    std::vector<std::string> order;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) order.push_back(e.path().filename().string());
    const auto at = [&](const std::string& entry) { return std::find(order.begin(), order.end(), entry); };
    if (at(name) < at(target)) return target;
    fs::remove(folder / name);
    fs::remove(folder / target);
  }
  return {};
}

// A program put at the host program's own name, the name the next start of
// the application runs, may be run by its owner whichever verb put it
// there and whether the host's path or the verb's target passes through a
// folder link: the verb adds the owner's execute bit, that one only. The
// same program put at another name of the folder by the same verb keeps
// the mode it came with. A folder that ships the program as a link to a
// file beside it makes that file runnable, also when the link is copied
// before the file it leads to.
TEST(LocalFiles, AProgramPutAtTheHostProgramsNameMayBeRunByItsOwner) {
  struct Case {
    const char* verb;
    const char* hostFolder;   // of the host's path: "app", or "link" (a link to app)
    const char* givenFolder;  // of the target the verb is given
    // CopyDir only: the folder ships the program as a link HOST -> HOST-n
    // beside its target, and the folder read gives the link first.
    bool shippedAsLink = false;
  };
  const Case cases[] = {
      {"RenameFile", "app", "app"},     {"CopyFile", "app", "app"},       {"CopyDir", "app", "app"},
      {"ExtractZipFile", "app", "app"}, {"DecompressGZip", "app", "app"}, {"SaveStrToFile", "app", "app"},
      {"RenameFile", "app", "link"},    {"CopyFile", "link", "app"},      {"CopyDir", "app", "app", true},
  };
  const std::string script = "#!/bin/sh\necho new\n";
  int row = 0;
  for (const Case& c : cases) {
    const std::string verb = c.verb;
    SCOPED_TRACE(verb + ", host in " + c.hostFolder + ", target in " + c.givenFolder +
                 (c.shippedAsLink ? ", shipped as a link" : ""));
    const fs::path dir = Fresh("host-name-" + std::to_string(++row));
    fs::create_directories(dir / "app");
    fs::create_directory_symlink("app", dir / "link");
    // Upper-case names, as an archive of MS-DOS attributes (zip -k) keeps
    // them.
    vlnative::SetHostProgram(dir / c.hostFolder / "HOST");
    const fs::path given = dir / c.givenFolder;
    if (c.shippedAsLink) {
      vltest::WriteFile(dir / "new" / "OTHER", script);
      ASSERT_EQ(::chmod((dir / "new" / "OTHER").c_str(), 0644), 0);
      const std::string target = ShipAsLinkReadFirst(dir / "new", "HOST", script);
      ASSERT_FALSE(target.empty()) << "no name of the link's target is read after the link";
    } else {
      for (const char* name : {"OTHER", "HOST"}) {
        vltest::WriteFile(dir / "new" / name, script);
        ASSERT_EQ(::chmod((dir / "new" / name).c_str(), 0644), 0);
      }
    }
    if (verb == "CopyDir") {
      EXPECT_TRUE(vlnative::CopyDir((dir / "new").string(), given.string(), false));
    } else if (verb == "ExtractZipFile") {
      ASSERT_EQ(Sh("cd " + Q((dir / "new").string()) + " && zip -qk ../update.zip OTHER HOST").status, 0);
      EXPECT_TRUE(vlnative::ExtractZipFile((dir / "update.zip").string(), given.string()));
    } else {
      for (const char* name : {"OTHER", "HOST"}) {
        const fs::path from = dir / "new" / name;
        const std::string to = (given / name).string();
        if (verb == "RenameFile") {
          EXPECT_TRUE(vlnative::RenameFile(from.string(), to));
        } else if (verb == "CopyFile") {
          EXPECT_TRUE(vlnative::CopyFile(from.string(), to, false));
        } else if (verb == "DecompressGZip") {
          ASSERT_EQ(Sh("gzip -c " + Q(from.string()) + " > " + Q(from.string() + ".gz")).status, 0);
          EXPECT_TRUE(vlnative::DecompressGZip(from.string() + ".gz", to));
        } else {
          EXPECT_TRUE(vlnative::SaveStrToFile(to, u"#!/bin/sh\necho new\n", "utf-8"));
        }
      }
    }
    if (c.shippedAsLink) {
      struct stat link {};
      ASSERT_EQ(::lstat((dir / "app" / "HOST").c_str(), &link), 0);
      EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the copy keeps the link";
    }
    struct stat other {};
    struct stat host {};
    ASSERT_EQ(::stat((dir / "app" / "OTHER").c_str(), &other), 0);
    ASSERT_EQ(::stat((dir / "app" / "HOST").c_str(), &host), 0);
    EXPECT_EQ(other.st_mode & 0111, 0u) << "a program put elsewhere keeps its mode";
    EXPECT_EQ(host.st_mode & 07777, (other.st_mode & 07777) | S_IXUSR);
    const vllocal::ShellResult ran = Sh(Q((dir / "app" / "HOST").string()));
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "new\n");
  }
}

// Whether `file` is a copy's temporary.
bool IsTemporary(const fs::path& file) { return platform::fileop::IsCopyTemporary(file); }

// The entries of `dir` (none when it is missing).
std::vector<std::string> EntriesOf(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  return Names(Contents(dir));
}

// A copy, an extraction or a save whose write fails midway (here past the
// process's file size limit) answers false, leaves the old file at the name
// whole, and removes its temporary: also a copy over a running program,
// which stays at its name until the new copy is whole. The same verb
// without the limit then succeeds.
TEST(LocalFiles, CopyDirAndExtractionThatFailMidwayLeaveTheOldFileWhole) {
  const fs::path dir = Fresh("fails-midway");
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += std::to_string(i) + ' ';
  vltest::WriteFile(dir / "source" / "big.bin", big);
  ASSERT_EQ(Sh("cd " + Q((dir / "source").string()) + " && zip -q0 ../big.zip big.bin").status, 0);
  vltest::WriteFile(dir / "program-source" / "prog", big);
  const std::string sleepBytes = vltest::ReadFile("/bin/sleep");
  fs::create_directories(dir / "dst");
  const std::string longText(100000, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> args;  // the verb and its arguments
    fs::path file;                  // the name that must keep its old bytes
    std::string old;                // its old bytes
    std::string fresh;              // what it holds once the verb succeeds
    bool running;                   // the old file is a running program
  };
  const Case cases[] = {
      {"CopyDir", {"CopyDir", (dir / "source").string(), (dir / "copy").string()}, dir / "copy" / "big.bin",
       "the old file", big, false},
      {"ExtractZipFile", {"ExtractZipFile", (dir / "big.zip").string(), (dir / "unzip").string()},
       dir / "unzip" / "big.bin", "the old file", big, false},
      {"CopyDir over a running program", {"CopyDir", (dir / "program-source").string(), (dir / "dst").string()},
       dir / "dst" / "prog", sleepBytes, big, true},
      {"SaveStrToFile", {"SaveStrToFile", (dir / "save" / "text.txt").string(), std::to_string(longText.size())},
       dir / "save" / "text.txt", "old text", longText, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = c.file.parent_path();
    std::optional<RunningProgram> running;
    if (c.running) {
      running.emplace(c.file);
      ASSERT_TRUE(running->started());
    } else {
      vltest::WriteFile(c.file, c.old);
    }
    std::vector<std::string> limited = c.args;
    limited[0] += "WithSmallFileLimit";
    vltest::Child child = vltest::SpawnChild("file_verb", limited);
    const int code = child.Wait(vltest::kHangBound);
    if (code == -1) child.Kill(9);
    EXPECT_EQ(code, 11);
    const std::string left = BytesOf(c.file);
    EXPECT_TRUE(left == c.old) << c.file.filename() << " holds " << left.size() << " other bytes: " << left.substr(0, 9);
    // Nothing beside it: no temporary, nothing moved into the trash.
    EXPECT_EQ(EntriesOf(folder), std::vector<std::string>{c.file.filename().string()});

    vltest::Child retry = vltest::SpawnChild("file_verb", c.args);
    const int retried = retry.Wait(vltest::kHangBound);
    if (retried == -1) retry.Kill(9);
    EXPECT_EQ(retried, 10);
    EXPECT_TRUE(BytesOf(c.file) == c.fresh) << c.file.filename() << " does not hold the new bytes";
    if (c.args[0] == "SaveStrToFile") {
      EXPECT_EQ(U8(vlnative::GetFileStr(c.file.string())), c.fresh);
    }
    if (c.running) {
      // The program went into the trash, whole, right before the new bytes
      // took its name.
      const std::vector<std::string> trashed = EntriesOf(folder / "__DeleteFiles");
      ASSERT_EQ(trashed.size(), 1u);
      EXPECT_TRUE(BytesOf(folder / "__DeleteFiles" / trashed[0]) == c.old);
      EXPECT_TRUE(running->running());
    }
    for (const std::string& name : EntriesOf(folder)) EXPECT_FALSE(IsTemporary(folder / name)) << name;
  }
}

// A copy held right after its temporary got its name: the child stops or
// is killed there (a signal of the folder's creation notice, whose handler
// raises SIGSTOP or SIGKILL). args: the signal's name ("stop" or "kill"),
// the source and the target folder. 10 when CopyDir answers true.
int g_heldBy = SIGSTOP;
void HoldAtNewEntry(int) { ::raise(g_heldBy); }

VLTEST_CHILD_MAIN(copy_held_at_its_temporary) {
  g_heldBy = args.at(0) == "kill" ? SIGKILL : SIGSTOP;
  struct sigaction action {};
  action.sa_handler = HoldAtNewEntry;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGIO, &action, nullptr) != 0) return 3;
  const int target = ::open(args.at(2).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (target < 0 || ::fcntl(target, F_NOTIFY, DN_CREATE) != 0) return 4;
  return vlnative::CopyDir(args.at(1), args.at(2), false) ? 10 : 11;
}

// The state letter of a process ('T' while stopped).
char ProcessState(int pid) {
  const std::string stat = vltest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

std::vector<std::string> Temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const std::string& name : EntriesOf(dir)) {
    if (IsTemporary(dir / name)) found.push_back(name);
  }
  return found;
}

// A copy killed midway leaves its temporary; the next copy into the folder
// removes it, but never the temporary of a copy that still runs (here one
// stopped), nor a file of the user's merely named like a temporary. The
// listing and the folder summary show neither temporary: they are no files
// of the folder yet; the user's file they show.
TEST(LocalFiles, TheNextCopyRemovesTheTemporaryOfAKilledCopyOnly) {
  const fs::path dir = Fresh("leftovers");
  const fs::path dst = dir / "dst";
  std::string big;
  for (int i = 0; big.size() < (4u << 20); ++i) big += std::to_string(i) + ' ';
  vltest::WriteFile(dir / "stopped-src" / "kept.bin", big);
  vltest::WriteFile(dir / "killed-src" / "cut.bin", big);
  vltest::WriteFile(dir / "next-src" / "next.txt", "next");
  vltest::WriteFile(dst / "old.txt", "old");
  const std::string notes = ".notes.copy-2024v1";
  vltest::WriteFile(dst / notes, "the user's notes");

  vltest::Child stopped =
      vltest::SpawnChild("copy_held_at_its_temporary", {"stop", (dir / "stopped-src").string(), dst.string()});
  ASSERT_TRUE(vltest::WaitUntil([&] { return ProcessState(stopped.pid()) == 'T'; }));
  const std::vector<std::string> running = Temporaries(dst);
  ASSERT_EQ(running.size(), 1u);
  vltest::Child killed =
      vltest::SpawnChild("copy_held_at_its_temporary", {"kill", (dir / "killed-src").string(), dst.string()});
  ASSERT_EQ(killed.Wait(vltest::kHangBound), 128 + SIGKILL);
  std::vector<std::string> left = Temporaries(dst);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0] == running[0] || left[1] == running[0]);
  const std::string leftover = left[0] == running[0] ? left[1] : left[0];

  // Neither is listed nor counted; the user's file is.
  const auto list = nlohmann::json::parse(U8(vlnative::GetFilesOfDir(dst.string())));
  std::set<std::string> listed;
  for (const auto& entry : list) listed.insert(entry["name"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{"old.txt", notes})) << list.dump();
  const auto info = nlohmann::json::parse(U8(vlnative::GetDirInfos(dst.string())));
  EXPECT_EQ(info["filesCount"], 2) << info.dump();
  EXPECT_EQ(info["filesSize"], 3 + 16);

  // The next copy removes the killed copy's temporary only.
  ASSERT_TRUE(vlnative::CopyDir((dir / "next-src").string(), dst.string(), false));
  EXPECT_EQ(Temporaries(dst), running);
  EXPECT_FALSE(fs::exists(dst / leftover));
  EXPECT_EQ(BytesOf(dst / notes), "the user's notes");

  // The stopped copy goes on and ends whole.
  stopped.Kill(SIGCONT);
  EXPECT_EQ(stopped.Wait(vltest::kHangBound), 10);
  EXPECT_TRUE(vltest::ReadFile(dst / "kept.bin") == big);
  EXPECT_EQ(EntriesOf(dst), (std::vector<std::string>{notes, "kept.bin", "next.txt", "old.txt"}));
}

// A folder holding the temporary of a copy still running into it (here one
// stopped) and that of a killed copy is copied without them: in the target
// they would lose their mark and pass for files of the folder. The user's
// file merely named like one goes along; the stopped copy's file, once it
// is whole, goes with the next copy.
TEST(LocalFiles, CopyDirLeavesOutTheTemporariesOfCopiesIntoTheSource) {
  const fs::path dir = Fresh("copy-of-temporaries");
  const fs::path src = dir / "src";
  const fs::path dst = dir / "dst";
  std::string big;
  for (int i = 0; big.size() < (4u << 20); ++i) big += std::to_string(i) + ' ';
  vltest::WriteFile(dir / "stopped-src" / "kept.bin", big);
  vltest::WriteFile(dir / "killed-src" / "cut.bin", big);
  vltest::WriteFile(src / "plain.txt", "plain");
  const std::string notes = ".notes.copy-2024v1";
  vltest::WriteFile(src / notes, "the user's notes");

  vltest::Child stopped =
      vltest::SpawnChild("copy_held_at_its_temporary", {"stop", (dir / "stopped-src").string(), src.string()});
  ASSERT_TRUE(vltest::WaitUntil([&] { return ProcessState(stopped.pid()) == 'T'; }));
  vltest::Child killed =
      vltest::SpawnChild("copy_held_at_its_temporary", {"kill", (dir / "killed-src").string(), src.string()});
  ASSERT_EQ(killed.Wait(vltest::kHangBound), 128 + SIGKILL);
  ASSERT_EQ(Temporaries(src).size(), 2u);

  ASSERT_TRUE(vlnative::CopyDir(src.string(), dst.string(), false));
  EXPECT_EQ(EntriesOf(dst), (std::vector<std::string>{notes, "plain.txt"}));
  EXPECT_EQ(BytesOf(dst / notes), "the user's notes");
  EXPECT_EQ(Temporaries(src).size(), 2u) << "the source is only read";

  stopped.Kill(SIGCONT);
  EXPECT_EQ(stopped.Wait(vltest::kHangBound), 10);
  ASSERT_TRUE(vlnative::CopyDir(src.string(), dst.string(), false));
  EXPECT_EQ(EntriesOf(dst), (std::vector<std::string>{notes, "kept.bin", "plain.txt"}));
  EXPECT_TRUE(BytesOf(dst / "kept.bin") == big);
}

TEST(LocalFiles, CopyDirCopiesLinksAsLinks) {
  const fs::path outside = Fresh("copy-outside");
  vltest::WriteFile(outside / "secret.txt", "s");
  const fs::path src = Fresh("copy-links");
  vltest::WriteFile(src / "f.txt", "f");
  ::symlink(outside.c_str(), (src / "out").c_str());
  ::symlink("..", (src / "loop").c_str());
  const fs::path dst = vltest::TempDir() / "copy-links-dst";
  ASSERT_TRUE(vlnative::CopyDir(src.string(), dst.string(), false));
  EXPECT_TRUE(fs::is_symlink(dst / "out"));
  EXPECT_EQ(fs::read_symlink(dst / "out"), outside);
  EXPECT_TRUE(fs::is_symlink(dst / "loop"));
  EXPECT_EQ(vltest::ReadFile(dst / "f.txt"), "f");

  // A link in the target where the source has a folder is not followed.
  vltest::WriteFile(src / "sub" / "new.txt", "n");
  const fs::path dst2 = Fresh("copy-links-dst2");
  ::symlink(outside.c_str(), (dst2 / "sub").c_str());
  EXPECT_FALSE(vlnative::CopyDir(src.string(), dst2.string(), false));
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

// A link in the target where the source has a file is replaced by the
// file; what it pointed to is never written.
TEST(LocalFiles, CopyDirReplacesALinkInTheTargetInsteadOfWritingThroughIt) {
  for (const bool ignoreIfExists : {false, true}) {
    SCOPED_TRACE(ignoreIfExists ? "ignore if exists" : "overwrite");
    const fs::path outside = Fresh("victim-outside");
    vltest::WriteFile(outside / "victim.txt", "VICTIM");
    const fs::path src = Fresh("victim-src");
    vltest::WriteFile(src / "a.txt", "NEW");
    vltest::WriteFile(src / "sub" / "b.txt", "NEW B");
    const fs::path dst = Fresh("victim-dst");
    fs::create_directories(dst / "sub");
    ASSERT_EQ(::symlink((outside / "victim.txt").c_str(), (dst / "a.txt").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "victim.txt").c_str(), (dst / "sub" / "b.txt").c_str()), 0);
    EXPECT_TRUE(vlnative::CopyDir(src.string(), dst.string(), ignoreIfExists));
    EXPECT_EQ(vltest::ReadFile(outside / "victim.txt"), "VICTIM");
    if (ignoreIfExists) {
      // The entry exists (as a link) and is left as it is.
      EXPECT_TRUE(fs::is_symlink(dst / "a.txt"));
    } else {
      EXPECT_FALSE(fs::is_symlink(dst / "a.txt"));
      EXPECT_EQ(vltest::ReadFile(dst / "a.txt"), "NEW");
      EXPECT_FALSE(fs::is_symlink(dst / "sub" / "b.txt"));
      EXPECT_EQ(vltest::ReadFile(dst / "sub" / "b.txt"), "NEW B");
    }
  }
}

TEST(LocalFiles, EmptyAndRemoveNeverFollowLinks) {
  const fs::path outside = Fresh("outside");
  vltest::WriteFile(outside / "precious.txt", "keep me");
  fs::create_directories(outside / "inner");
  const fs::path dir = Fresh("tree");
  vltest::WriteFile(dir / "a.txt", "a");
  vltest::WriteFile(dir / "sub" / "b.txt", "b");
  vltest::WriteFile(dir / "sub" / "deep" / "c.txt", "c");
  ::symlink(outside.c_str(), (dir / "sub" / "to-outside").c_str());
  ::symlink((outside / "precious.txt").c_str(), (dir / "file-link").c_str());
  ::symlink(dir.c_str(), (dir / "sub" / "loop").c_str());  // a loop back to the top

  // Without recursion: files and links go, folders stay with their content.
  vlnative::EmptyDir(dir.string(), false);
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  EXPECT_FALSE(fs::is_symlink(dir / "file-link"));
  EXPECT_EQ(vltest::ReadFile(dir / "sub/b.txt"), "b");
  EXPECT_TRUE(fs::is_symlink(dir / "sub/loop"));

  // With recursion: everything inside goes, the folder stays.
  vlnative::EmptyDir(dir.string(), true);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(vltest::ReadFile(outside / "precious.txt"), "keep me");
  EXPECT_TRUE(fs::is_directory(outside / "inner"));

  // RemoveDir removes the folder itself; a link to a folder as the link.
  vltest::WriteFile(dir / "x" / "y.txt", "y");
  ::symlink(outside.c_str(), (dir / "x" / "link").c_str());
  EXPECT_TRUE(vlnative::RemoveDir(dir.string()));
  EXPECT_FALSE(fs::exists(dir));
  const fs::path link = vltest::TempDir() / "dir-link";
  ::symlink(outside.c_str(), link.c_str());
  EXPECT_TRUE(vlnative::RemoveDir(link.string()));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(vltest::ReadFile(outside / "precious.txt"), "keep me");
  EXPECT_FALSE(vlnative::RemoveDir((vltest::TempDir() / "no-such").string()));
}

TEST(LocalFiles, ListingRecords) {
  const fs::path dir = Fresh("listing");
  vltest::WriteFile(dir / "App.EXE", std::string(1536, 'x'));
  vltest::WriteFile(dir / ".hidden", "h");
  vltest::WriteFile(dir / "ro.txt", "r");
  fs::permissions(dir / "ro.txt", fs::perms::owner_read);
  fs::create_directories(dir / "folder");
  vltest::WriteFile(dir / "folder" / "in.bin", std::string(100, 'y'));
  vltest::WriteFile(dir / "folder" / "deeper" / "z.bin", std::string(10, 'z'));
  ::symlink((dir / "App.EXE").c_str(), (dir / "link.dll").c_str());
  const fs::path outside = Fresh("listing-outside");
  vltest::WriteFile(outside / "big.bin", std::string(5000, 'o'));
  ::symlink(outside.c_str(), (dir / "folder" / "outlink").c_str());
  ::symlink(dir.c_str(), (dir / "folder" / "loop").c_str());
  const struct timespec stamp[2] = {{1700000000, 0}, {1700000000, 250000000}};
  ::utimensat(AT_FDCWD, (dir / "App.EXE").c_str(), stamp, 0);

  const auto list = nlohmann::json::parse(U8(vlnative::GetFilesOfDir(dir.string())));
  std::map<std::string, nlohmann::json> byName;
  for (const auto& e : list) byName[e["name"]] = e;
  ASSERT_EQ(byName.size(), 5u) << list.dump();
  // Keys in their order; the time is the local-clock stamp of the last write.
  std::tm local{};
  const time_t t = 1700000000;
  ::localtime_r(&t, &local);
  const int64_t localMs = (static_cast<int64_t>(t) + local.tm_gmtoff) * 1000 + 250;
  const std::string raw = U8(vlnative::GetFilesOfDir(dir.string()));
  EXPECT_NE(raw.find(R"({"name":"App.EXE","lib":true,"type":"file","time":)" + std::to_string(localMs) +
                     R"(,"size":1536,"sizeStr":"1.50KB"})"),
            std::string::npos)
      << raw;
  EXPECT_EQ(byName[".hidden"]["hidden"], true);
  EXPECT_EQ(byName[".hidden"]["lib"], false);
  EXPECT_EQ(byName["ro.txt"]["readonly"], true);
  EXPECT_FALSE(byName["App.EXE"].contains("readonly"));
  EXPECT_EQ(byName["folder"].dump(), R"({"name":"folder","type":"dir"})");
  EXPECT_EQ(byName["link.dll"]["link"], true);
  EXPECT_EQ(byName["link.dll"]["lib"], true);
  EXPECT_EQ(byName["link.dll"]["size"], 1536);

  // The folder record counts the whole tree but not what links lead to.
  const auto info = nlohmann::json::parse(U8(vlnative::GetDirInfos((dir / "folder").string() + "/")));
  EXPECT_EQ(info["name"], "folder");
  EXPECT_EQ(info["readonly"], false);
  EXPECT_EQ(info["hidden"], false);
  EXPECT_EQ(info["sysfile"], false);
  EXPECT_EQ(info["filesCount"], 4);  // in.bin, z.bin and the two links
  EXPECT_EQ(info["filesSize"], 110);
  EXPECT_EQ(info["filesSizeStr"], "110.00B");
  EXPECT_EQ(info["dirsCount"], 1);
  const std::string infoText = U8(vlnative::GetDirInfos((dir / "folder").string()));
  EXPECT_EQ(infoText.find(R"({"name":"folder","readonly":false,"hidden":false,"sysfile":false,"time":)"), 0u)
      << infoText;

  EXPECT_EQ(vlnative::GetFilesOfDir((dir / "none").string()), u"[]");
  EXPECT_EQ(vlnative::GetFilesOfDir(""), u"[]");
  EXPECT_EQ(vlnative::GetDirInfos((dir / "none").string()), u"");
  EXPECT_EQ(vlnative::GetDirInfos((dir / "App.EXE").string()), u"");
  EXPECT_EQ(vlnative::GetDirInfos(""), u"");
}

// The last write as the UTC day count, and as the listing's local-clock
// stamp in milliseconds, for times on either side of 1970 and past 2262
// (beyond a count of nanoseconds since 1970), fractions of a second kept.
TEST(LocalFiles, LastModifiedIsTheUtcDayCount) {
  const fs::path dir = Fresh("mtime");
  const fs::path f = dir / "f.txt";
  vltest::WriteFile(f, "x");
  constexpr int64_t k2300 = 10413792000;  // 2300-01-01 00:00 UTC
  struct Row {
    const char* name;
    struct timespec written;
    double days;  // since 1899-12-30 00:00 UTC
  };
  const Row rows[] = {
      {"2000-01-01 12:00", {946684800 + 43200, 0}, 36526.5},
      {"2300-01-01 00:00", {k2300, 0}, 146099.0},
      {"2300-01-01 12:00:00.5", {k2300 + 43200, 500000000}, 146099.5 + 0.5 / 86400},
      {"1969-12-31 23:59:58.75", {-2, 750000000}, 25569.0 - 1.25 / 86400},
      {"1969-07-20 20:17:40", {-14182940, 0}, 25569.0 - 14182940.0 / 86400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const struct timespec stamp[2] = {{0, UTIME_OMIT}, row.written};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), stamp, 0), 0);
    EXPECT_DOUBLE_EQ(vlnative::GetFileLastModified(f.string()), row.days);
    // The listing: the local date and time read as if UTC, to the millisecond.
    std::tm local{};
    const time_t t = row.written.tv_sec;
    ASSERT_NE(::localtime_r(&t, &local), nullptr);
    const int64_t localMs = (static_cast<int64_t>(t) + local.tm_gmtoff) * 1000 + row.written.tv_nsec / 1000000;
    const auto list = nlohmann::json::parse(U8(vlnative::GetFilesOfDir(dir.string())));
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["time"], localMs) << list.dump();
  }
  EXPECT_EQ(vlnative::GetFileLastModified((dir / "none").string()), 0);
}

TEST(LocalFiles, FileVersionOfOurOwnDeliverables) {
  const std::string version = vlnative::GetFileVersion((vltest::BinDir() / "libVLNative.so").string());
  EXPECT_EQ(version, VORELTA_PROJECT_VERSION_FOUR);
  EXPECT_EQ(vlnative::GetFileVersion((vltest::TempDir() / "none").string()), "");
  vltest::WriteFile(vltest::TempDir() / "plain.txt", "no module");
  EXPECT_EQ(vlnative::GetFileVersion((vltest::TempDir() / "plain.txt").string()), "");
}

}  // namespace

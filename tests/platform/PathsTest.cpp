#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/KnownPaths.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;

TEST(Paths, WindowsPathsMapUnderTheDriveRoot) {
  const fs::path drive = platform::DriveRoot();
  EXPECT_EQ(drive, vltest::DriveDir());
  struct Case {
    const char* in;
    fs::path out;
  } cases[] = {
      {R"(\Vorelta\Common\QPConfig.ini)", drive / "Vorelta/Common/QPConfig.ini"},
      {R"(C:\Vorelta\VLPNS\)", drive / "Vorelta/VLPNS/"},
      {R"(c:/x/y.txt)", drive / "x/y.txt"},
      {"C:", drive},
      {R"(data\ab\data.db)", fs::path("data/ab/data.db")},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::FromWindowsPath(c.in), c.out) << c.in;
}

TEST(Paths, DriveRootDefaultsWhenUnset) {
  ::unsetenv("VORELTA_DRIVE");
  EXPECT_EQ(platform::DriveRoot(), fs::path("/var/lib/vorelta"));
}

TEST(Paths, RuntimeDirIsPrivate) {
  const fs::path dir = platform::RuntimeDir();
  EXPECT_EQ(dir, vltest::RuntimeDir());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // A folder given by the environment is created when missing.
  const fs::path fresh = vltest::TempDir() / "nested/run2";
  ::setenv("VORELTA_RUNTIME_DIR", fresh.c_str(), 1);
  EXPECT_EQ(platform::RuntimeDir(), fresh);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Paths, CaseInsensitiveResolutionFindsTheOtherSpelling) {
  const fs::path base = vltest::DriveDir() / "Vorelta";
  vltest::WriteFile(base / "common/QpUpdate.ini", "x");
  EXPECT_EQ(platform::ResolveCaseInsensitive(base / "Common/QPUpdate.ini"), base / "common/QpUpdate.ini");
  EXPECT_EQ(platform::known::CommonFile(platform::known::kQPUpdateIni), base / "common/QpUpdate.ini");
  // Nothing matches: the path comes back as asked.
  EXPECT_EQ(platform::ResolveCaseInsensitive(base / "Common/none.ini"), base / "Common/none.ini");
}

TEST(Paths, ModuleNamesMapToThisPlatform) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"VLPNSApi.dll", "libVLPNSApi.so"}, {"Juniver.exe", "Juniver"},
      {"Hostara.DLL", "libHostara.so"},   {R"(sub\VLNative.dll)", "sub/libVLNative.so"},
      {"libX.so", "libX.so"},             {".dll", ".dll"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::PlatformModuleName(c.in), c.out) << c.in;
}

TEST(Paths, ProgramAndModuleFolders) {
  const fs::path exe = platform::ProgramPath();
  EXPECT_EQ(exe.filename(), "platform_tests");
  EXPECT_EQ(platform::ModulePath(reinterpret_cast<const void*>(&platform::DriveRoot)), exe);
  EXPECT_EQ(platform::ModuleDir(reinterpret_cast<const void*>(&platform::DriveRoot)), exe.parent_path());
}

// A copy of this program renames args[0] over its own file, as an update
// does, and writes the path it then has for itself into args[1].
VLTEST_CHILD_MAIN(replaced_program) {
  fs::rename(args.at(0), platform::ProgramPath());
  vltest::WriteFile(args.at(1), platform::ProgramPath().string());
  return 0;
}

// A program whose file another took the place of keeps its name: the name a
// restart starts, which holds the new program.
TEST(Paths, AProgramWhoseFileWasReplacedKeepsItsName) {
  const fs::path dir = vltest::TempDir() / "replaced";
  fs::create_directories(dir);
  const fs::path program = dir / "program";
  fs::copy_file(platform::ProgramPath(), program);
  fs::copy_file(platform::ProgramPath(), dir / "update");
  vltest::Child child =
      vltest::SpawnChildFrom(program, "replaced_program", {(dir / "update").string(), (dir / "answer").string()});
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(vltest::ReadFile(dir / "answer"), program.string());
}

}  // namespace

namespace {

// Private folders: made 0700 with their missing parents whatever the umask,
// the user's own kept and tightened, a link of the user's own followed;
// another user's folder or link, or what is not a folder, refused naming it.
TEST(Paths, PrivateFoldersAreTheUsersOnly) {
  const mode_t previous = ::umask(0);
  const fs::path base = vltest::TempDir() / "private";
  fs::create_directories(base);
  const bool root = ::geteuid() == 0;
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::all);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> place;
    bool refused;
    bool needsRoot;
  } cases[] = {
      {"missing, with missing parents", [](const fs::path&) {}, false, false},
      {"the user's, left open to all", [](const fs::path& p) {
         fs::create_directories(p);
         fs::permissions(p, fs::perms::all);
       }, false, false},
      {"the user's, not readable to the user", [](const fs::path& p) {
         fs::create_directories(p);
         ASSERT_EQ(::chmod(p.c_str(), 0300), 0);
       }, false, false},
      {"a link of the user's to a folder of the user's",
       [&](const fs::path& p) {
         fs::create_directories(p.parent_path());
         fs::create_directory_symlink(elsewhere, p);
       },
       false, false},
      {"a file", [](const fs::path& p) { vltest::WriteFile(p, "x"); }, true, false},
      {"another user's folder", [](const fs::path& p) {
         fs::create_directories(p);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }, true, true},
      {"another user's link to a folder of the user's",
       [&](const fs::path& p) {
         fs::create_directories(p.parent_path());
         fs::create_directory_symlink(elsewhere, p);
         ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
       },
       true, true},
      {"a link of the user's to another user's folder",
       [&](const fs::path& p) {
         fs::create_directories(p.parent_path());
         const fs::path theirs = base / "theirs";
         fs::create_directory(theirs);
         ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
         fs::create_directory_symlink(theirs, p);
       },
       true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.needsRoot && !root) continue;
    SCOPED_TRACE(c.name);
    const fs::path folder = base / std::to_string(++n) / "a" / "b";
    c.place(folder);
    if (c.refused) {
      try {
        platform::MakePrivateFolder(folder);
        ADD_FAILURE() << "not refused";
      } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
      }
      continue;
    }
    ASSERT_NO_THROW(platform::MakePrivateFolder(folder));
    // Folders made are private too; existing ones above are left alone.
    std::vector<fs::path> checked{folder};
    if (std::string_view(c.name).starts_with("missing"))
      checked.insert(checked.end(), {folder.parent_path(), folder.parent_path().parent_path()});
    for (const fs::path& made : checked) {
      struct stat st {};
      ASSERT_EQ(::stat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
      EXPECT_EQ(st.st_uid, ::geteuid()) << made;
    }
  }
  ::umask(previous);
}

// Another user who can write the parent swaps a link of theirs in at the
// name, and back, while the folder is checked: the check either sets the
// folder it checked or refuses; the folder the link leads to (one of the
// user's own) keeps its mode. The swap rarely falls between the check and
// the change, so the rounds are many.
TEST(Paths, PrivateFolderSwappedForALinkWhileCheckedIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user needs root to make";
  const fs::path base = vltest::TempDir() / "swapped";
  const fs::path folder = base / "logs", spare = base / "spare", target = base / "shared";
  fs::create_directories(folder);
  fs::create_directory(target);
  fs::create_directory_symlink(target, spare);
  ASSERT_EQ(::lchown(spare.c_str(), 65534, 65534), 0);
  // The real folder, wherever the swaps have put it.
  const int real = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(real, 0);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  constexpr int kRounds = 30000;
  int set = 0, refused = 0, targetChanged = 0;
  for (int round = 0; round < kRounds && targetChanged == 0; ++round) {
    ASSERT_EQ(::fchmod(real, 0755), 0);
    try {
      platform::MakePrivateFolder(folder);
      ++set;
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
      ++refused;
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    if ((st.st_mode & 07777) != 0755) ++targetChanged;
  }
  stop = true;
  swapper.join();
  ::close(real);
  EXPECT_EQ(targetChanged, 0) << "the link's folder was made private after " << set + refused << " rounds";
  // Both sides of the race were met.
  EXPECT_GT(set, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(swaps.load(), 0);
}

}  // namespace

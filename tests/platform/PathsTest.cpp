#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "platform/Module.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;

fs::path TestLibrary() { return vltest::BinDir() / "libVLTestModule.so"; }

TEST(Module, LoadsByWindowsNameAndCallsExports) {
  // Callers name the library as on Windows; it is found under its own name.
  platform::Module module = platform::Module::LoadWindowsName((vltest::BinDir() / "VLTestModule.dll").string());
  ASSERT_TRUE(module) << module.error();
  EXPECT_EQ(module.path(), TestLibrary());

  auto* add = module.Find<int(int, int)>("VLTestAdd");
  ASSERT_NE(add, nullptr) << module.error();
  EXPECT_EQ(add(20, 22), 42);
  EXPECT_TRUE(module.error().empty());
}

TEST(Module, MissingExportsAndLibrariesReportTheLoaderText) {
  platform::Module module = platform::Module::Load(TestLibrary());
  ASSERT_TRUE(module) << module.error();

  // Unknown, and present in the file but not exported.
  for (const char* name : {"VLTestNoSuchExport", "VLTestHidden", "_Z12VLTestHiddenv"}) {
    EXPECT_EQ(module.FindSymbol(name), nullptr) << name;
    EXPECT_NE(module.error().find(name), std::string::npos) << module.error();
  }
  // A later success clears the error.
  EXPECT_NE(module.FindSymbol("VLTestAdd"), nullptr);
  EXPECT_TRUE(module.error().empty());

  const fs::path missing = vltest::TempDir() / "libNotThere.so";
  platform::Module none = platform::Module::Load(missing);
  EXPECT_FALSE(none);
  EXPECT_NE(none.error().find(missing.string()), std::string::npos) << none.error();
  EXPECT_EQ(none.Find<int(int, int)>("VLTestAdd"), nullptr);
  EXPECT_FALSE(none.error().empty());

  // A file that is no library.
  const fs::path garbage = vltest::TempDir() / "libGarbage.so";
  vltest::WriteFile(garbage, "not an ELF file");
  platform::Module bad = platform::Module::Load(garbage);
  EXPECT_FALSE(bad);
  EXPECT_NE(bad.error().find(garbage.string()), std::string::npos) << bad.error();
}

TEST(Module, UnresolvedSymbolsFailTheLoad) {
  // Bound lazily, this library would load and crash at its first call.
  platform::Module module = platform::Module::Load(vltest::BinDir() / "libVLTestBroken.so");
  EXPECT_FALSE(module);
  EXPECT_NE(module.error().find("VLTestNowhere"), std::string::npos) << module.error();
}

TEST(Module, UnloadReleasesTheLibrary) {
  auto nextCall = [](platform::Module& m) { return m.Find<int()>("VLTestNextCall")(); };
  platform::Module module = platform::Module::Load(TestLibrary());
  ASSERT_TRUE(module) << module.error();
  EXPECT_EQ(nextCall(module), 1);
  EXPECT_EQ(nextCall(module), 2);

  // Moving keeps the one handle; the source no longer owns it.
  platform::Module moved = std::move(module);
  EXPECT_FALSE(module);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(nextCall(moved), 3);

  moved.Unload();
  EXPECT_FALSE(moved);
  EXPECT_EQ(moved.FindSymbol("VLTestNextCall"), nullptr);

  // Loaded again, the library starts from fresh state.
  platform::Module again = platform::Module::Load(TestLibrary());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(nextCall(again), 1);
}

}  // namespace

// A program file cannot be loaded by path; the program's own module can be
// bound, and answers only what the program exports.
TEST(Module, ProgramsOwnModule) {
  platform::Module self = platform::Module::Program();
  ASSERT_TRUE(self.loaded()) << self.error();
  EXPECT_EQ(self.path(), platform::ProgramPath());
  EXPECT_EQ(self.FindSymbol("NativeLoadResource"), nullptr);
  EXPECT_FALSE(self.error().empty());
  EXPECT_NE(self.FindSymbol("malloc"), nullptr);  // the program's global scope
}

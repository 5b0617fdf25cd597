// Module resources: a test library given VERSION and ZIP resources by the
// CMake helpers, read through the plug-in's module table.
#include <gtest/gtest.h>

#include "VLNative/local/NativeArchives.h"
#include "VLNative/local/NativeFiles.h"
#include "VLNative/local/NativeModules.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(LocalResources, VersionAndZipResourcesOfALoadedModule) {
  const fs::path lib = vltest::BinDir() / "libVLResourcePeer.so";
  EXPECT_EQ(vlnative::GetFileVersion(lib.string()), "7.8.9.10");

  const int64_t handle = vlnative::AddModule(platform::Module::Load(lib));
  ASSERT_GT(handle, 32);
  const fs::path out = vltest::TempDir() / "res-out";
  EXPECT_TRUE(vlnative::ExtractZipRes(handle, "PAGES", "ZIP", out.string()));
  EXPECT_EQ(vltest::ReadFile(out / "hello.txt"), "hello from a resource\n");
  EXPECT_EQ(vltest::ReadFile(out / "sub" / "inner.txt"), "inner\n");
  // Names without case, as resources are found.
  EXPECT_TRUE(vlnative::ExtractZipRes(handle, "pages", "zip", (vltest::TempDir() / "res-out2").string()));
  // A resource that is not there, a handle the table does not hold, handles
  // up to 32.
  EXPECT_FALSE(vlnative::ExtractZipRes(handle, "NONE", "ZIP", out.string()));
  EXPECT_FALSE(vlnative::ExtractZipRes(handle + 1, "PAGES", "ZIP", out.string()));
  for (int64_t h : {0, 1, 32}) EXPECT_FALSE(vlnative::ExtractZipRes(h, "PAGES", "ZIP", out.string()));
  // A resource that is not a ZIP raises as a file that is not one does.
  EXPECT_THROW(vlnative::ExtractZipRes(handle, "NOTZIP", "ZIP", out.string()), std::runtime_error);

  EXPECT_TRUE(vlnative::FreeModule(handle));
  EXPECT_FALSE(vlnative::FreeModule(handle));
  EXPECT_FALSE(vlnative::ExtractZipRes(handle, "PAGES", "ZIP", out.string()));
  EXPECT_EQ(vlnative::AddModule(platform::Module()), 0);
}

}  // namespace

// The support routines the shell shares with the framework.
#include <gtest/gtest.h>

#include "shell/core/uSupport.h"
#include "support/TestSupport.h"

VLTEST_CHILD_MAIN(terminate_self) {
  shell::TerminateSelf();
}

TEST(Support, TerminateSelfEndsTheProcessAtOnceWithStatus255) {
  vltest::Child child = vltest::SpawnChild("terminate_self");
  EXPECT_EQ(child.Wait(), 255);
}

TEST(Support, ModulePathIsTheFolderOfTheModuleWithASlash) {
  // The shell's units are linked into this test program.
  EXPECT_EQ(shell::GetModulePath(), vltest::BinDir().string() + "/");
}

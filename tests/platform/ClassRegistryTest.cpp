// The class registry's rules inside one process: a module's own class comes
// before a global one, names compare without case, a second registration is
// refused, and only the registering module removes its class.
#include <gtest/gtest.h>

#include "platform/ClassRegistry.h"

namespace {

TEST(ClassRegistry, OwnAndGlobalClasses) {
  int a = 0, b = 0, c = 0;  // three "modules", named by addresses
  const void* modA = &a;
  const void* modB = &b;
  const void* modC = &c;
  int tableA = 1, tableB = 2;
  ASSERT_TRUE(platform::RegisterClass("Test.Global.Class", &tableA, modA, true));
  EXPECT_FALSE(platform::RegisterClass("TEST.GLOBAL.CLASS", &tableB, modB, true));  // one global class per name
  ASSERT_TRUE(platform::RegisterClass("test.global.class", &tableB, modB, false));  // B's own class
  EXPECT_FALSE(platform::RegisterClass("test.global.class", &tableB, modB, false));  // twice for B

  struct Case {
    const void* module;
    void* value;  // nullptr: not found
  };
  for (const Case& k : {Case{modA, &tableA}, Case{modB, &tableB}, Case{modC, &tableA}}) {
    void* value = nullptr;
    EXPECT_EQ(platform::FindClass("Test.GLOBAL.class", k.module, &value), k.value != nullptr);
    EXPECT_EQ(value, k.value);
  }
  EXPECT_FALSE(platform::UnregisterClass("test.global.class", modC));  // not C's
  EXPECT_TRUE(platform::UnregisterClass("test.global.class", modA));
  EXPECT_FALSE(platform::FindClass("test.global.class", modC));
  void* value = nullptr;
  EXPECT_TRUE(platform::FindClass("test.global.class", modB, &value));
  EXPECT_EQ(value, &tableB);
  EXPECT_TRUE(platform::UnregisterClass("test.global.class", modB));
  EXPECT_FALSE(platform::FindClass("test.global.class", modB));
  EXPECT_FALSE(platform::RegisterClass("", &tableA, modA, true));
  EXPECT_NE(platform::ModuleOf(reinterpret_cast<const void*>(&platform::FindClass)), nullptr);
}

}  // namespace

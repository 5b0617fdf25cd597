// The environment overlay: reads, changes that leave the C library's
// environment alone, concurrent readers and writers, and started programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/Environment.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace {

// Set writes to the overlay and leaves the C library's value alone, so after the change Get
// answers "changed" while getenv still answers "base". A name the overlay lacks is looked up in
// the process environment.
TEST(Environment, OverlayOverTheProcessEnvironment) {
  ::setenv("VL_ENV_BASE", "base", 1);
  EXPECT_EQ(platform::env::Get("VL_ENV_BASE"), "base");
  EXPECT_FALSE(platform::env::Get("VL_ENV_NONE"));
  EXPECT_FALSE(platform::env::Exists("VL_ENV_NONE"));
  ASSERT_TRUE(platform::env::Set("VL_ENV_BASE", "changed"));
  // An empty value is a value: the variable exists afterwards and Get answers "", unlike the empty
  // result for a name that isn't set.
  ASSERT_TRUE(platform::env::Set("VL_ENV_NEW", ""));
  EXPECT_EQ(platform::env::Get("VL_ENV_BASE"), "changed");
  EXPECT_EQ(platform::env::Get("VL_ENV_NEW"), "");
  EXPECT_TRUE(platform::env::Exists("VL_ENV_NEW"));
  EXPECT_STREQ(std::getenv("VL_ENV_BASE"), "base");
  EXPECT_EQ(std::getenv("VL_ENV_NEW"), nullptr);
  struct Bad {
    std::string name;
    std::string value;
  };
  // The length 3 keeps the NUL inside the string. Built from the literal alone, the name would end
  // after "A" and be a valid one.
  for (const Bad& b : {Bad{"", "x"}, Bad{"A=B", "x"}, Bad{std::string("A\0B", 3), "x"}, Bad{"OK", std::string("a\0b", 3)}}) {
    EXPECT_FALSE(platform::env::Set(b.name, b.value));
  }
  // The snapshot holds each name once, with the overlay's value.
  int base = 0;
  int added = 0;
  for (const std::string& e : platform::env::Snapshot()) {
    // With position 0, rfind matches at the start of the entry and nowhere else, so this is a
    // prefix test.
    if (e.rfind("VL_ENV_BASE=", 0) == 0) {
      ++base;
      EXPECT_EQ(e, "VL_ENV_BASE=changed");
    }
    if (e == "VL_ENV_NEW=") ++added;
  }
  EXPECT_EQ(base, 1);
  EXPECT_EQ(added, 1);

  // Started programs inherit the merged environment; their own entries win.
  const auto out = vltest::TempDir() / "env.txt";
  // The form ${VL_ENV_NEW-unset}, without a colon, gives "unset" for a missing variable but not
  // for an empty one. The empty middle field of "changed||own" therefore shows that the empty
  // value was handed on.
  const auto r = platform::RunAndWait(
      {"/bin/sh", {"-c", "printf '%s|%s|%s' \"$VL_ENV_BASE\" \"${VL_ENV_NEW-unset}\" \"$VL_ENV_OWN\" > " + out.string()},
       {}, {"VL_ENV_OWN=own"}});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(vltest::ReadFile(out), "changed||own");
}

TEST(Environment, ReadersAndWritersOfSeveralThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread has a name of its own, so it must read back exactly what it just wrote,
        // whatever the others do.
        const std::string name = "VL_ENV_T" + std::to_string(t);
        platform::env::Set(name, std::to_string(i));
        EXPECT_EQ(platform::env::Get(name), std::to_string(i));
        if (i % 100 == 0) platform::env::Snapshot();
        // If Set went through setenv, this read would race with the writers of the other threads.
        std::getenv("PATH");
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace

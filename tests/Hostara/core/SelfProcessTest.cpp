/*
 * Checks what a process can find out about itself: its parameters, whether they mark it as an
 * engine sub-process, and when it started. Parameters are tested in a child program that writes
 * what it received to a file, which the parent compares after Wait.
 */
#include "Hostara/core/SelfProcess.h"

#include <gtest/gtest.h>

#include "Hostara/core/f_orlath.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"

namespace hostara {
namespace {

// Writes its parameters, one a line, and whether it counts as an engine
// sub-process.
VLTEST_CHILD_MAIN(own_params) {
  std::string text;
  for (const std::string& param : CommandLineParams()) text += param + "\n";
  text += IsPrefetchProcess(CommandLineParams()) ? "prefetch" : "main";
  vltest::WriteFile(args.at(0), text);
  return 0;
}

TEST(SelfProcess, CommandLineParametersAsStarted) {
  const auto out = vltest::TempDir() / "params.txt";
  ASSERT_EQ(vltest::SpawnChild("own_params", {out.string(), "a b", "", "中文"}).Wait(), 0);
  // The program's own path is not in the list; the switch that selects the child comes first. The
  // empty parameter is kept and shows as an empty line.
  EXPECT_EQ(vltest::ReadFile(out), "--vltest-child=own_params\n" + out.string() + "\na b\n\n中文\nmain");
  ASSERT_EQ(vltest::SpawnChild("own_params", {out.string(), "--type=gpu", "/prefetch:2"}).Wait(), 0);
  EXPECT_TRUE(vltest::ReadFile(out).ends_with("/prefetch:2\nprefetch"));
}

TEST(SelfProcess, StartTimeLiesBeforeNow) {
  const auto start = ProcessStartLocalMilliseconds();
  // The start time is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(start.has_value());
  const int64_t age = platform::NowLocalUnixMilliseconds() - *start;
  EXPECT_GE(age, 0);
  EXPECT_LT(age, 10 * 60 * 1000);  // this test process started moments ago
}

}  // namespace
}  // namespace hostara

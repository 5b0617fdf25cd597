// The suite's hang bound, as the tests and the stand-in programs read it:
// the scale taken from VLTEST_HANG_SCALE when it is a number that keeps the
// bound between a second and a day, the unscaled bound otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/HangBound.h"

namespace {

TEST(HangBound, TheScaleIsTakenOnlyWhenItKeepsTheBoundBetweenASecondAndADay) {
  const std::chrono::seconds base = vltest::HangBoundScaledBy(nullptr);
  ASSERT_GT(base.count(), 0);
  const double day = vltest::kLongestHangBoundSeconds;
  struct Row {
    std::string scale;
    std::chrono::seconds bound;
  };
  // A day exactly is the longest bound a scale may give; a longer one is
  // refused (far longer ones would overflow the conversion to seconds).
  const double dayScale = day / static_cast<double>(base.count());
  // A bound under a second is refused too: every wait would fail at once
  // (rounded to whole seconds, it may be none at all).
  const double secondScale = 1 / static_cast<double>(base.count());
  const Row rows[] = {
      {std::to_string(dayScale), std::chrono::seconds(86400)},
      {std::to_string(dayScale * 1.01), base},
      {"1e300", base},
      {"inf", base},
      {"INF", base},
      {std::to_string(secondScale * 2), std::chrono::seconds(2)},
      {std::to_string(secondScale * 0.9), base},
      {std::to_string(secondScale / 240), base},
      {"1e-300", base},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(vltest::HangBoundScaledBy(row.scale.c_str()), row.bound) << "scale \"" << row.scale << "\"";
  }
}

}  // namespace

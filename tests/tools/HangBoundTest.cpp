// The suite's hang bound, as the tests and the stand-in programs read it:
// the scale taken from VLTEST_HANG_SCALE when it is a positive number that
// keeps the bound within a day, the unscaled bound otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/HangBound.h"

namespace {

TEST(HangBound, TheScaleIsTakenOnlyWhenItKeepsTheBoundWithinADay) {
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
  const Row rows[] = {
      {std::to_string(dayScale), std::chrono::seconds(86400)},
      {std::to_string(dayScale * 1.01), base},
      {"1e300", base},
      {"inf", base},
      {"INF", base},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(vltest::HangBoundScaledBy(row.scale.c_str()), row.bound) << "scale \"" << row.scale << "\"";
  }
}

}  // namespace

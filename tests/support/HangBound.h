// The suite's one bound of a wait for something a process or a peer does
// (its start, an answer, its exit). The wait ends on that event; the bound
// only keeps a hung test from waiting forever, so it is far beyond what a
// busy machine needs (a quiet machine starts a test program in well under a
// second): 120 s, twice that in the sanitizer tree, and that times
// VLTEST_HANG_SCALE when the environment sets it (a positive number, for a
// machine loaded far beyond its cores; a scale that makes the bound shorter
// than a second, which would fail every wait at once, or longer than a day
// is refused, as are "inf" and "nan", and the bound stays unscaled). A wait
// that checks that nothing happens picks its own, short, bound.
//
// Header only: the stand-in programs and libraries the tests start, which
// do not link the test support, wait by it too.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace vltest {

// The shortest and the longest bound a scale may give.
inline constexpr double kShortestHangBoundSeconds = 1;
inline constexpr double kLongestHangBoundSeconds = 24 * 60 * 60;

// The bound for `scaleText` (VLTEST_HANG_SCALE's value, or none).
inline std::chrono::seconds HangBoundScaledBy(const char* scaleText) {
#ifdef VORELTA_SANITIZE
  double seconds = 240;
#else
  double seconds = 120;
#endif
  if (scaleText != nullptr) {
    double scale = 0;
    const char* end = scaleText + std::strlen(scaleText);
    const auto [stop, error] = std::from_chars(scaleText, end, scale);
    // Written so that "nan" fails too.
    if (error == std::errc() && stop == end && seconds * scale >= kShortestHangBoundSeconds &&
        seconds * scale <= kLongestHangBoundSeconds) {
      seconds *= scale;
    }
  }
  return std::chrono::seconds(static_cast<long long>(seconds + 0.5));
}

inline std::chrono::seconds HangBound() { return HangBoundScaledBy(std::getenv("VLTEST_HANG_SCALE")); }

inline const std::chrono::seconds kHangBound = HangBound();

}  // namespace vltest

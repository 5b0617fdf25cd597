/*
 * Checks the conversions between calendar parts, a day count held in a double, text, time points
 * and Unix milliseconds. The whole part of the count is days from 1899-12-30 and the fraction is
 * the time of day, so 2000-01-01 is 36526.0 and noon adds 0.5. Expected values are literals or
 * sums written out by hand, and round trips run a function against its inverse. Tests whose
 * results depend on the local zone set it first, and it stays set for later tests in the same
 * process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/DateTime.h"

namespace {
using platform::DecodeDateTime;
using platform::EncodeDateTime;

// Changing TZ alone is not enough: tzset makes the C library read it again. The old zone is not
// restored.
void UseTimeZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

TEST(DateTime, KnownValues) {
  struct Case {
    int y, mo, d, h, mi, s, ms;
    // Before day zero the fraction still counts forwards: 1899-12-29 06:00 is day -1 and a
    // quarter, written -1.25 and not -0.75.
    double value;
  } cases[] = {
      {1899, 12, 30, 0, 0, 0, 0, 0.0},       {2000, 1, 1, 0, 0, 0, 0, 36526.0},
      {1970, 1, 1, 0, 0, 0, 0, 25569.0},     {2024, 2, 29, 12, 0, 0, 0, 45351.5},
      {1900, 3, 1, 18, 0, 0, 0, 61.75},      {1899, 12, 29, 6, 0, 0, 0, -1.25},
      {1, 1, 1, 0, 0, 0, 0, -693593.0},      {9999, 12, 31, 0, 0, 0, 0, 2958465.0},
      {1600, 2, 29, 0, 0, 0, 0, -109512.0},
  };
  for (const auto& c : cases) {
    const auto value = EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
    ASSERT_TRUE(value) << c.y << "-" << c.mo << "-" << c.d;
    EXPECT_DOUBLE_EQ(*value, c.value) << c.y << "-" << c.mo << "-" << c.d;
    // Decodes the literal, not the value just encoded, so that an error made alike in both
    // directions cannot cancel out.
    const auto p = DecodeDateTime(c.value);
    EXPECT_EQ(std::tie(p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond),
              std::tie(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms))
        << c.value;
  }
}

TEST(DateTime, RoundTripsEveryMillisecondPartAndRejectsBadParts) {
  // Times of day that do not fall on a binary fraction must come back exactly.
  for (int ms : {0, 1, 45, 499, 500, 998, 999})
    for (int s : {0, 1, 59})
      for (int h : {0, 11, 23}) {
        // With the minute fixed at 59 the loops reach 23:59:59.999, the last millisecond of the
        // day, which must not round up into the 14th.
        const auto v = EncodeDateTime(2026, 12, 13, h, 59, s, ms);
        ASSERT_TRUE(v);
        const auto p = DecodeDateTime(*v);
        EXPECT_EQ(std::tie(p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond),
                  std::make_tuple(2026, 12, 13, h, 59, s, ms));
      }
  // A value a hair below midnight rounds into the next day, not to 24:00.
  const auto p = DecodeDateTime(*EncodeDateTime(2024, 12, 31) + 1.0 - 1e-10);
  // The missing 1e-10 of a day is under 0.01 milliseconds, and the carry has to run through day,
  // month and year.
  EXPECT_EQ(std::tie(p.year, p.month, p.day, p.hour), std::make_tuple(2025, 1, 1, 0));

  // Impossible parts give an empty result instead of carrying over: 29 February 2023 does not
  // become 1 March. Each call breaks one part only.
  EXPECT_FALSE(EncodeDateTime(2023, 2, 29));
  EXPECT_FALSE(EncodeDateTime(1900, 2, 29));  // not a leap year
  EXPECT_FALSE(EncodeDateTime(2024, 13, 1));
  EXPECT_FALSE(EncodeDateTime(2024, 4, 31));
  EXPECT_FALSE(EncodeDateTime(2024, 1, 1, 24));
  EXPECT_FALSE(EncodeDateTime(2024, 1, 1, 0, 60));
  EXPECT_FALSE(EncodeDateTime(2024, 1, 1, 0, 0, 0, 1000));
  EXPECT_FALSE(EncodeDateTime(0, 1, 1));
}

TEST(DateTime, FormatsThePatternsInUse) {
  // One-digit parts and a two-digit millisecond make padding visible: z gives 45 where zzz gives
  // 045.
  const double t = *EncodeDateTime(2024, 3, 5, 7, 8, 9, 45);
  struct Case {
    // Text in single or double quotes is copied without them, and two quoted runs side by side
    // simply join, so 'o''clock' gives oclock.
    const char* pattern;
    const char* text;
  } cases[] = {
      {"yyyy-mm-dd hh:nn:ss", "2024-03-05 07:08:09"},
      {"hh:nn:ss zzz", "07:08:09 045"},
      {"yyyymmdd", "20240305"},
      {"YYYY-MM-DD", "2024-03-05"},
      {"yyyy-MM-dd hh:mm:ss", "2024-03-05 07:08:09"},  // mm after hh: minutes
      {"YYYY-MM-DD HH:MM:SS.zzz", "2024-03-05 07:08:09.045"},
      {"yyyymmddhhnnsszzz", "20240305070809045"},
      {"yyyymmddHHnnsszzz", "20240305070809045"},
      {"yyyy/mm/dd hh:nn:ss", "2024/03/05 07:08:09"},
      {"d.m.yy h:n:s z", "5.3.24 7:8:9 45"},
      {"\xE6\x97\xA5\xE5\xBF\x97_YYYYMM", "\xE6\x97\xA5\xE5\xBF\x97_202403"},  // Chinese text stays
      {"'yyyy' \"mm\" yyyy", "yyyy mm 2024"},
      {"[YYYY-MM-DD].log", "[2024-03-05].log"},
      {"hh 'o''clock'", "07 oclock"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::FormatDateTime(c.pattern, t), c.text) << c.pattern;
  // Hours after noon stay on the 24-hour clock.
  EXPECT_EQ(platform::FormatDateTime("hh:nn", *EncodeDateTime(2024, 3, 5, 23, 59)), "23:59");
}

TEST(DateTime, ParsesTheStoredForm) {
  struct Case {
    const char* text;
    // Empty where the text is refused. One-digit parts and either date separator are accepted, but
    // not mixed separators, a two-digit year, a T before the time or a trailing space.
    std::optional<double> value;
  } cases[] = {
      {"2024-03-05 07:08:09", EncodeDateTime(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05 07:08:09.045", EncodeDateTime(2024, 3, 5, 7, 8, 9, 45)},
      {"2024/3/5 7:08", EncodeDateTime(2024, 3, 5, 7, 8)},
      {"2000-01-01", 36526.0},
      {"2024-02-30 00:00:00", std::nullopt},
      {"2024-03-05 24:00:00", std::nullopt},
      {"2024-03-05T07:08:09", std::nullopt},
      {"2024-03/05", std::nullopt},
      {"2024-03-05 07:08:09 ", std::nullopt},
      {"24-03-05", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ParseDateTime(c.text), c.value) << c.text;
  // Formatting and parsing agree.
  const double t = *EncodeDateTime(2031, 7, 14, 22, 1, 2);
  // The pattern drops milliseconds, so exact equality needs a time of whole seconds, as here.
  EXPECT_EQ(platform::ParseDateTime(platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", t)), t);
}

TEST(DateTime, LocalTimeConversions) {
  // A POSIX zone string counts hours west of UTC, hence the minus for a zone that is ahead.
  UseTimeZone("CST-8");  // UTC+8 without daylight saving
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_DOUBLE_EQ(platform::FromTimePoint(epoch), 25569.0 + 8.0 / 24);
  const double t = *EncodeDateTime(2024, 3, 5, 7, 8, 9, 45);
  const auto tp = platform::ToTimePoint(t);
  // Day 45356 is 2024-03-05 and day 25569 is 1970-01-01. The 7 - 8 moves local 07:00 back to UTC,
  // which is 23:00 on the day before.
  EXPECT_EQ(duration_cast<milliseconds>(tp.time_since_epoch()).count(),
            (45356LL - 25569) * 86400000 + (7 - 8) * 3600000LL + 8 * 60000 +
                9000 + 45);
  EXPECT_EQ(platform::FromTimePoint(tp), t);

  // A tm counts years from 1900, and months and days of the year from 0, so 5 March of a leap year
  // is day 31 + 29 + 4 = 64.
  std::tm tm = platform::ToTm(t);
  EXPECT_EQ(tm.tm_year, 124);
  EXPECT_EQ(tm.tm_mon, 2);
  EXPECT_EQ(tm.tm_wday, 2);  // a Tuesday
  EXPECT_EQ(tm.tm_yday, 31 + 29 + 4);
  tm.tm_mday += 27;  // carries into April, as with mktime
  // A tm has no field for milliseconds, so the 45 in t are gone from the expected value.
  EXPECT_EQ(platform::FromTm(tm), *EncodeDateTime(2024, 4, 1, 7, 8, 9));

  // Now() is the local time: eight hours ahead of the UTC count.
  const auto before = system_clock::now();
  // Taken between two clock readings, so it must lie between them. The slack of 1e-9 of a day,
  // about 0.09 milliseconds, allows for rounding in the double.
  const double now = platform::Now();
  const auto after = system_clock::now();
  EXPECT_GE(now, platform::FromTimePoint(before) - 1e-9);
  EXPECT_LE(now, platform::FromTimePoint(after) + 1e-9);
  const std::int64_t localMs = platform::NowLocalUnixMilliseconds();
  const std::int64_t utcMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // The minute of tolerance covers the time between the two readings and is still far too small to
  // hide a wrong hour.
  EXPECT_NEAR(static_cast<double>(localMs - utcMs), 8 * 3600000.0, 60000.0);
}

// A moment's seconds since 1970 and its milliseconds read back as the
// local date-time of that moment, on both sides of 1899-12-30, where the
// value's fraction counts the time of day forwards from a whole part that
// counts days backwards.
TEST(DateTime, UnixTimeWithMillisecondsOnEitherSideOfTheDayZero) {
  UseTimeZone("UTC0");
  struct Case {
    int y, mo, d, h, mi, s, ms;
  } cases[] = {
      {1600, 1, 1, 0, 0, 0, 500},      {1899, 12, 29, 0, 0, 0, 1},   {1899, 12, 29, 23, 59, 59, 999},
      {1899, 12, 29, 12, 0, 0, 250},   {1899, 12, 30, 0, 0, 0, 1},   {1899, 12, 30, 12, 0, 0, 500},
      {1969, 12, 31, 23, 59, 59, 999}, {1970, 1, 1, 0, 0, 0, 500},   {2024, 2, 29, 12, 34, 56, 789},
      {1, 1, 1, 0, 0, 0, 999},
  };
  for (const auto& c : cases) {
    const double value = *EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
    // In UTC the local count is the moment's count.
    const std::int64_t ms = platform::ToLocalUnixMilliseconds(value);
    // Division truncates towards zero, so a negative count is shifted to round down. A count of -1
    // becomes second -1 and millisecond 999, where plain division would give second 0 and
    // millisecond -1.
    const std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const double read = platform::FromUnixTime(seconds, static_cast<int>(ms - seconds * 1000));
    EXPECT_EQ(platform::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", read),
              platform::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value))
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s << "." << c.ms;
    // The tolerance is under a tenth of a millisecond, so a result one millisecond off would still
    // fail.
    EXPECT_NEAR(read, value, 1e-9);
  }
  // The count itself, not through the library: 1600-01-01 00:00 UTC.
  EXPECT_EQ(platform::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", platform::FromUnixTime(-11676096000, 500)),
            "1600-01-01 00:00:00.500");
}

TEST(DateTime, LocalUnixMilliseconds) {
  struct Case {
    // The count is the distance from 25569.0 in milliseconds as the local clock reads it, so this
    // test sets no zone.
    double value;
    std::int64_t ms;
  } cases[] = {
      {25569.0, 0},
      {*EncodeDateTime(1970, 1, 2, 0, 0, 0, 5), 86400005},
      {*EncodeDateTime(2024, 3, 5, 7, 8, 9, 45), (45356LL - 25569) * 86400000 + 7 * 3600000 + 8 * 60000 + 9045},
      {*EncodeDateTime(1969, 12, 31, 23, 59, 59, 999), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ToLocalUnixMilliseconds(c.value), c.ms) << c.value;
    EXPECT_EQ(platform::ToLocalUnixMilliseconds(platform::FromLocalUnixMilliseconds(c.ms)), c.ms);
  }
}

TEST(DateTime, DaylightSavingFollowsTheZoneRules) {
  // Summer time runs from the last Sunday of March to the last Sunday of October; the 5 in each
  // rule means the last such weekday of the month.
  UseTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");  // Central Europe, spelled out: no zone database needed
  // 2024-07-01 12:00 local is 10:00 UTC in summer, 2024-01-01 12:00 is 11:00 UTC.
  using namespace std::chrono;
  const auto summer = platform::ToTimePoint(*EncodeDateTime(2024, 7, 1, 12));
  const auto winter = platform::ToTimePoint(*EncodeDateTime(2024, 1, 1, 12));
  // The remainder is the second within the UTC day; both moments lie after 1970, so it cannot be
  // negative.
  EXPECT_EQ(duration_cast<seconds>(summer.time_since_epoch()).count() % 86400, 10 * 3600);
  EXPECT_EQ(duration_cast<seconds>(winter.time_since_epoch()).count() % 86400, 11 * 3600);
  EXPECT_EQ(platform::FromTimePoint(summer), *EncodeDateTime(2024, 7, 1, 12));
}

}  // namespace

// The date-time value the system stores and exchanges: days since
// 1899-12-30 as a double, the fraction being the time of day (0.5 = noon).
// 0 is 1899-12-30 00:00, 36526 is 2000-01-01. Before 1899-12-30 the whole
// part counts days backwards and the fraction still counts the time forwards
// (-1.25 is 1899-12-29 06:00).
//
// The value always means local wall-clock time, as the programs show and log
// it. Conversions to and from std::chrono go through the local time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using TDateTime = double;

// The days between 1899-12-30 and 1970-01-01.
inline constexpr TDateTime kUnixDateDelta = 25569.0;

struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The current local date and time.
TDateTime Now();

// From/to calendar parts (proleptic Gregorian calendar, years 1..9999).
// EncodeDateTime returns std::nullopt when a part is out of range
// (month 13, 31 April, hour 24, ...).
std::optional<TDateTime> EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                                        int second = 0, int millisecond = 0);
// The parts rounded to the nearest millisecond.
DateTimeParts DecodeDateTime(TDateTime value);

// Local time: struct tm (tm_year since 1900, tm_mon 0-based) and time points.
TDateTime FromTm(const std::tm& local);
std::tm ToTm(TDateTime value);
TDateTime FromTimePoint(std::chrono::system_clock::time_point when);
std::chrono::system_clock::time_point ToTimePoint(TDateTime value);
// The local date-time of a moment given as whole seconds since 1970-01-01
// 00:00 UTC and the milliseconds past them (0..999): as FromTimePoint, for
// any year a date-time holds (a time point holds years 1678 to 2261 only).
TDateTime FromUnixTime(std::int64_t seconds, int milliseconds = 0);

// Milliseconds since 1970-01-01 00:00 counted in local wall-clock time (the
// local date and time read as if they were UTC), which is what some peers
// expect as a time stamp; not the same as the UTC epoch count.
std::int64_t ToLocalUnixMilliseconds(TDateTime value);
TDateTime FromLocalUnixMilliseconds(std::int64_t milliseconds);
std::int64_t NowLocalUnixMilliseconds();

// Formats with the tokens of the date-time patterns the system uses, letters
// in any case:
//   yyyy (4-digit year), yy or y (2-digit year), mm / m (month with/without a
//   leading zero; minutes when it follows an h token), dd / d (day),
//   hh / h (hour, 24-hour clock), nn / n (minutes), ss / s (seconds),
//   zzz / z (milliseconds with/without leading zeros).
// Text in single or double quotes is copied without the quotes; every other
// character stands for itself. Longer runs of a letter (mmm, dddd) print the
// two-digit form.
std::string FormatDateTime(std::string_view pattern, TDateTime value);

// Reads "yyyy-mm-dd hh:nn:ss" (also with '/' between the date parts,
// without the seconds, without the time, or with ".zzz" milliseconds).
// Returns std::nullopt for anything else or an invalid date.
std::optional<TDateTime> ParseDateTime(std::string_view text);

}  // namespace platform

/*
 * Converts between a TDateTime, a double counting days from 1899-12-30 with the time of day as its
 * fraction, and calendar fields, std::tm, local Unix milliseconds and text. Dates pass through a
 * count of days since 1970: DaysFromCivil and CivilFromDays map it to the calendar, while Compose
 * and Split join it to and part it from the milliseconds of the day. The special form of values
 * before 1899-12-30 is handled in that second pair, so the public functions build on it instead of
 * doing arithmetic on the double.
 */
#include <cmath>

#include "platform/DateTime.h"

namespace platform {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Rounds the quotient down where / rounds towards zero: FloorDiv(-1, 7) is 0 - 1 = -1. For a
// positive b the remainder a - b * FloorDiv(a, b) is then never negative, which dates before 1970
// rely on.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm); the month may lie outside 1..12 and the day outside the month.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Month 14 of 2023 becomes February 2024, and month 0 becomes December of the year before. y
  // must be moved first, since the next line overwrites m.
  y += FloorDiv(m - 1, 12);
  m = m - 12 * FloorDiv(m - 1, 12);
  // Years are counted from March here, so the leap day falls at the end of a year and shifts no
  // later month.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March = 0, so 10 and 11 are January and February, which belong to the
  // next calendar year.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, as it indexes the table; EncodeDateTime tests the month before it calls this.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The value of a day (days since 1970) and a time of day in milliseconds.
// Before 1899-12-30 the time is subtracted, so that the fraction still
// reads forwards.
TDateTime Compose(std::int64_t unixDays, std::int64_t msOfDay) {
  const double date = static_cast<double>(unixDays) + kUnixDateDelta;
  const double time = static_cast<double>(msOfDay) / kMsPerDay;
  // 1899-12-29 06:00 has date -1 and time 0.25 and so gives -1.25, not -0.75.
  return date < 0 ? date - time : date + time;
}

// The inverse of Compose, rounded to the millisecond.
void Split(TDateTime value, std::int64_t& unixDays, std::int64_t& msOfDay) {
  std::int64_t days;
  if (value >= 0) {
    // Rounding the whole value lets a time a fraction of a millisecond before midnight carry into
    // the next day.
    const auto total = static_cast<std::int64_t>(std::llround(value * kMsPerDay));
    days = total / kMsPerDay;
    msOfDay = total % kMsPerDay;
  } else {
    const double whole = std::trunc(value);
    days = static_cast<std::int64_t>(whole);
    // Rounding may reach a full day; the cap holds it at 23:59:59.999, so that msOfDay stays below
    // kMsPerDay. For -1.25, whole is -1 and the rest 0.25, which is 06:00.
    msOfDay = std::min<std::int64_t>(std::llround(std::fabs(value - whole) * kMsPerDay), kMsPerDay - 1);
  }
  unixDays = days - static_cast<std::int64_t>(kUnixDateDelta);
}

void AppendNumber(std::string& out, int value, int digits) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < digits) out.append(static_cast<size_t>(digits) - text.size(), '0');
  out += text;
}

}  // namespace

std::optional<TDateTime> EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                                        int millisecond) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999)
    return std::nullopt;
  return Compose(DaysFromCivil(year, month, day),
                 ((hour * 60 + minute) * 60 + second) * std::int64_t{1000} + millisecond);
}

DateTimeParts DecodeDateTime(TDateTime value) {
  std::int64_t days, ms;
  Split(value, days, ms);
  DateTimeParts p;
  CivilFromDays(days, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3'600'000);
  p.minute = static_cast<int>(ms / 60'000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  return p;
}

TDateTime FromTm(const std::tm& local) {
  // Fields may be out of their ranges (as mktime allows); they carry over.
  const std::int64_t seconds = (std::int64_t{local.tm_hour} * 60 + local.tm_min) * 60 + local.tm_sec;
  // A total of -1 seconds floors to day -1 and leaves 86399 seconds, 23:59:59 of the day before.
  const std::int64_t days = DaysFromCivil(std::int64_t{local.tm_year} + 1900, local.tm_mon + 1, local.tm_mday) +
                            FloorDiv(seconds, 86400);
  return Compose(days, (seconds - FloorDiv(seconds, 86400) * 86400) * 1000);
}

std::tm ToTm(TDateTime value) {
  std::int64_t days, ms;
  Split(value, days, ms);
  const DateTimeParts p = DecodeDateTime(value);
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  // Flooring keeps the weekday in 0..6 before 1970 too: days = -5 gives -1 + 7 = 6, a Saturday.
  tm.tm_wday = static_cast<int>(days + 4 - FloorDiv(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - DaysFromCivil(p.year, 1, 1));
  tm.tm_isdst = -1;
  return tm;
}

std::int64_t ToLocalUnixMilliseconds(TDateTime value) {
  std::int64_t days, ms;
  Split(value, days, ms);
  return days * kMsPerDay + ms;
}

TDateTime FromLocalUnixMilliseconds(std::int64_t milliseconds) {
  const std::int64_t days = FloorDiv(milliseconds, kMsPerDay);
  return Compose(days, milliseconds - days * kMsPerDay);
}

std::int64_t NowLocalUnixMilliseconds() { return ToLocalUnixMilliseconds(Now()); }

std::string FormatDateTime(std::string_view pattern, TDateTime value) {
  const DateTimeParts p = DecodeDateTime(value);
  std::string out;
  char lastToken = 0;
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '\'' || c == '"') {
      const size_t close = pattern.find(c, i + 1);
      // An unclosed quote takes the rest of the pattern as literal text.
      const size_t end = close == std::string_view::npos ? pattern.size() : close;
      out.append(pattern.substr(i + 1, end - i - 1));
      i = end == pattern.size() ? end : end + 1;
      continue;
    }
    size_t count = 1;
    while (i + count < pattern.size() && pattern[i + count] == c) ++count;
    char token = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    if (token >= 'A' && token <= 'Z') {
      // "hh:mm" means hours and minutes: an m right after an h token (other
      // characters between them do not count) stands for minutes.
      if (token == 'M' && lastToken == 'H') token = 'N';
      // The token is stored after the change to N, so in hh:mm:mm the second mm is the month
      // again.
      lastToken = token;
    }
    // A longer run still gives two digits: dddd prints the day's number, not its name.
    const int digits = count == 1 ? 1 : 2;
    switch (token) {
      case 'Y':
        if (count <= 2)
          AppendNumber(out, p.year % 100, 2);
        else
          AppendNumber(out, p.year, 4);
        break;
      case 'M': AppendNumber(out, p.month, digits); break;
      case 'D': AppendNumber(out, p.day, digits); break;
      case 'H': AppendNumber(out, p.hour, digits); break;
      case 'N': AppendNumber(out, p.minute, digits); break;
      case 'S': AppendNumber(out, p.second, digits); break;
      // 7 ms prints as 7 for z or zz and as 007 for zzz.
      case 'Z': AppendNumber(out, p.millisecond, count >= 3 ? 3 : 1); break;
      default: out.append(pattern.substr(i, count)); break;
    }
    i += count;
  }
  return out;
}

// Takes a date, optionally followed by a blank and h:m, h:m:s or h:m:s with a fraction. pos only
// moves forward, and values such as month 13 or February 30 are left for EncodeDateTime to refuse.
std::optional<TDateTime> ParseDateTime(std::string_view text) {
  size_t pos = 0;
  // Reads exactly `min`..`max` digits.
  const auto number = [&](size_t min, size_t max, int& out) {
    size_t n = 0;
    out = 0;
    while (pos < text.size() && n < max && text[pos] >= '0' && text[pos] <= '9') {
      out = out * 10 + (text[pos++] - '0');
      ++n;
    }
    return n >= min;
  };
  const auto literal = [&](char ch) {
    if (pos < text.size() && text[pos] == ch) return ++pos, true;
    return false;
  };
  int y, mo, d, h = 0, mi = 0, s = 0, ms = 0;
  if (!number(4, 4, y)) return std::nullopt;
  const char sep = pos < text.size() ? text[pos] : '\0';
  if (sep != '-' && sep != '/') return std::nullopt;
  ++pos;
  // The separator found after the year must come again: 2024-01/02 is refused.
  if (!number(1, 2, mo) || !literal(sep) || !number(1, 2, d)) return std::nullopt;
  if (pos < text.size()) {
    if (!literal(' ') || !number(1, 2, h) || !literal(':') || !number(1, 2, mi)) return std::nullopt;
    if (literal(':')) {
      if (!number(1, 2, s)) return std::nullopt;
      if (literal('.') && !number(1, 3, ms)) return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
  }
  return EncodeDateTime(y, mo, d, h, mi, s, ms);
}

}  // namespace platform

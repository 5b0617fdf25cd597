// TDateTime routines of SysUtils and DateUtils.
#include <chrono>
#include <cmath>
#include <ctime>

#include "Hostara/script/Engine.h"
#include "Hostara/script/Libraries.h"

namespace pascalscript {
namespace {

using Args = std::vector<Value>;

constexpr std::int64_t kUnixEpochDay = 25569;  // 1970-01-01 as a TDateTime day number
constexpr double kMsPerDay = 86400000.0;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the very end of the year, so the day-of-year
  // formula below needs no leap test. January and February therefore belong to the previous year:
  // 1970-01-01 is computed with y = 1969.
  y -= m <= 2;
  // Integer division rounds toward zero, so negative years are first lowered by 399 to get a
  // floor. That keeps yoe within 0..399, which its unsigned type relies on.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months are numbered from March = 0, and (153 * mp + 2) / 5 gives the days before month mp. For
  // 1 January mp is 10, so doy is 1532 / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01, era 4 gives 584388 and doe is 135080, which add up to 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverts DaysFromCivil by the same March-based reckoning: it splits off the 400-year era, then
// the year, then the month, and turns back to January-based years only at the end.
void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The three corrections take out the leap days counted in doe, so that dividing by 365 does not
  // step into the next year too early, even on the last day of a leap year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous March-based year, so they get one year
  // added back.
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table has no bounds check, so m must be 1..12. Callers test the month, or derive it from a
  // remainder, before coming here.
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// A TDateTime as whole milliseconds since 1899-12-30. Negative values hold
// the date in the integer part and a positive time fraction, as TDateTime
// does.
std::int64_t ToMs(double v) {
  // Rejects NaN and infinities, which have no integer value to convert to. The limit of 3e6 days
  // lies just above 9999-12-31 (day 2958465) and keeps the millisecond product far inside 64 bits.
  if (!std::isfinite(v) || std::fabs(v) > 3e6) throw ScriptError("Invalid date/time value");
  double day = std::trunc(v);
  double frac = std::fabs(v - day);
  // Rounding to the nearest millisecond absorbs the binary error of the fraction. If a positive
  // value rounds up to a full 86400000, the sum below carries into the next day.
  std::int64_t ms = static_cast<std::int64_t>(std::llround(frac * kMsPerDay));
  std::int64_t d = static_cast<std::int64_t>(day);
  // The fraction takes the sign of the value: -1.25 gives -86400000 - 21600000 = -108000000.
  // FromMs and DecodeDateTimeValue rely on this form when they split the number again.
  return d * 86400000 + (v < 0 ? -ms : ms);
}

// Reverses ToMs. Quotient and remainder both truncate toward zero, so -108000000 splits into day
// -1 and 21600000 ms, giving -1.25. The sign is tested on ms because day is 0 for values between
// -1 and 0.
double FromMs(std::int64_t ms) {
  std::int64_t day = ms / 86400000;
  std::int64_t rest = ms % 86400000;
  double frac = static_cast<double>(std::llabs(rest)) / kMsPerDay;
  return ms < 0 ? static_cast<double>(day) - frac : static_cast<double>(day) + frac;
}

double NowValue() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r fills the caller's own buffer, so the result does not depend on the static one
  // that localtime shares.
  localtime_r(&t, &local);
  // std::tm stops at whole seconds, so the milliseconds come from the clock reading itself.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return EncodeDateValue(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
         EncodeTimeValue(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
}

// Indexed with month - 1.
const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
// Indexed with dayOfWeek - 1, so the week has to start on Sunday here and in kLongDays.
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Pads to at least two digits and never cuts: 5 gives "05". A caller that wants a two-digit year
// takes the remainder by 100 first.
std::string Two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

// Reports a bad date as NaN instead of throwing, which leaves the error to the caller. The month
// is tested before DaysInMonth is reached, since that call indexes a table with it. 1970-01-01
// gives 25569.
double EncodeDateValue(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
    return std::nan("");
  }
  return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                             kUnixEpochDay);
}

// Gives the fraction of a day, at least 0 and below 1, or NaN when a part is out of range. 06:00
// gives 21600000 / 86400000 = 0.25.
double EncodeTimeValue(int hour, int minute, int second, int ms) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || ms < 0 || ms > 999) {
    return std::nan("");
  }
  return (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + ms) / kMsPerDay;
}

// Works on whole milliseconds from ToMs, so the time parts cannot disagree through separate
// roundings. Throws ScriptError for values ToMs rejects.
DateTimeParts DecodeDateTimeValue(double value) {
  std::int64_t ms = ToMs(value);
  std::int64_t day = ms / 86400000;
  std::int64_t rest = ms % 86400000;
  // The time of day counts forward even for negative values, so -1.25 is 06:00 on day -1, which is
  // 1899-12-29.
  if (rest < 0) rest = -rest;
  DateTimeParts p{};
  CivilFromDays(day - kUnixEpochDay, p.year, p.month, p.day);
  p.hour = static_cast<int>(rest / 3600000);
  p.minute = static_cast<int>(rest / 60000 % 60);
  p.second = static_cast<int>(rest / 1000 % 60);
  p.ms = static_cast<int>(rest % 1000);
  // Day 1 gives 0 and thus dayOfWeek 1 for Sunday. Day 25569 gives 25568 % 7 = 4, so 5, a
  // Thursday. The remainder is negative for days before 1, hence the correction that follows.
  std::int64_t dow = (day - 1) % 7;  // 1899-12-31 was a Sunday
  if (dow < 0) dow += 7;
  p.dayOfWeek = static_cast<int>(dow) + 1;
  return p;
}

// Walks the format by runs of one letter, ignoring case; the length of a run chooses the form of
// the output. Letters without a meaning and punctuation are copied as they stand.
std::string FormatDateTimeValue(const std::string& f, double value) {
  DateTimeParts p = DecodeDateTimeValue(value);
  std::string out;
  auto count = [&](size_t i, char c) {
    size_t n = 0;
    while (i + n < f.size() && std::tolower(static_cast<unsigned char>(f[i + n])) == c) ++n;
    return n;
  };
  // Tells whether an hour was the last field written, which decides between month and minute for
  // "m".
  bool lastWasHour = false;
  for (size_t i = 0; i < f.size();) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(f[i])));
    if (f[i] == '\'' || f[i] == '"') {
      // Quoted text is copied until the same quote character returns, so the other kind may stand
      // inside it. Without a closing quote the rest of the format is literal. The hour flag is
      // left as it was.
      char q = f[i++];
      while (i < f.size() && f[i] != q) out += f[i++];
      ++i;
      continue;
    }
    size_t n = count(i, c);
    switch (c) {
      case 'y':
        out += n <= 2 ? Two(p.year % 100) : std::to_string(p.year);
        break;
      case 'm':
        if (lastWasHour && n <= 2) {  // "hh:mm" means minutes
          out += n == 1 ? std::to_string(p.minute) : Two(p.minute);
        } else if (n == 1) {
          out += std::to_string(p.month);
        } else if (n == 2) {
          out += Two(p.month);
        } else if (n == 3) {
          out += kShortMonths[p.month - 1];
        } else {
          out += kLongMonths[p.month - 1];
        }
        break;
      case 'd':
        if (n == 1) out += std::to_string(p.day);
        else if (n == 2) out += Two(p.day);
        else if (n == 3) out += kShortDays[p.dayOfWeek - 1];
        else if (n == 4) out += kLongDays[p.dayOfWeek - 1];
        else out += FormatDateTimeValue(n == 5 ? "yyyy/m/d" : "yyyy'年'm'月'd'日'", value);
        break;
      case 'h': out += n == 1 ? std::to_string(p.hour) : Two(p.hour); break;
      case 'n': out += n == 1 ? std::to_string(p.minute) : Two(p.minute); break;
      case 's': out += n == 1 ? std::to_string(p.second) : Two(p.second); break;
      case 'z': {
        std::string z = std::to_string(p.ms);
        // p.ms is at most 999, so z has one to three digits and the padding length cannot go below
        // zero. For 7 ms "zzz" gives "007" and "z" gives "7".
        out += n >= 3 ? std::string(3 - z.size(), '0') + z : z;
        break;
      }
      case 'c': out += FormatDateTimeValue("yyyy/m/d hh:nn:ss", value); break;
      case 't': out += FormatDateTimeValue(n == 1 ? "hh:nn" : "hh:nn:ss", value); break;
      default:
        // Where char is signed, a byte above 127 is negative in c while tolower returns it as
        // positive, so count finds nothing. Copying one byte and setting n to 1 passes UTF-8 text
        // through and keeps the loop moving.
        out.append(f, i, n == 0 ? 1 : n);
        if (n == 0) n = 1;
        break;
    }
    // Spaces and colons keep the flag, so "hh:mm" and "h m" mean minutes. Another separator clears
    // it, and the "mm" in "hh-mm" is the month.
    if (c != ' ' && c != ':') lastWasHour = c == 'h';
    i += n;
  }
  return out;
}

void AddDateUtils(Engine& e) {
  // These types must exist before the headings below are parsed, because a heading that names an
  // unknown type is refused.
  e.AddType("TDateTime", "Double");
  e.AddType("TDate", "Double");
  e.AddType("TTime", "Double");
  // Turns the NaN of the encode functions into a script error, so that it does not travel on as a
  // date.
  auto checked = [](double v) {
    if (std::isnan(v)) throw ScriptError("Invalid argument to date encode");
    return Value::Float(v);
  };
  e.AddFunction("function Now: TDateTime", [](Args&) { return Value::Float(NowValue()); });
  e.AddFunction("function Date: TDateTime", [](Args&) { return Value::Float(std::trunc(NowValue())); });
  e.AddFunction("function Time: TDateTime", [](Args&) {
    double n = NowValue();
    return Value::Float(n - std::trunc(n));
  });
  e.AddFunction("function EncodeDate(Year, Month, Day: Word): TDateTime", [checked](Args& a) {
    return checked(EncodeDateValue(static_cast<int>(a[0].i), static_cast<int>(a[1].i), static_cast<int>(a[2].i)));
  });
  e.AddFunction("function EncodeTime(Hour, Min, Sec, MSec: Word): TDateTime", [checked](Args& a) {
    return checked(EncodeTimeValue(static_cast<int>(a[0].i), static_cast<int>(a[1].i), static_cast<int>(a[2].i),
                                   static_cast<int>(a[3].i)));
  });
  e.AddFunction("function EncodeDateTime(Year, Month, Day, Hour, Minute, Second, MilliSecond: Word): TDateTime",
                [checked](Args& a) {
                  double d = EncodeDateValue(static_cast<int>(a[0].i), static_cast<int>(a[1].i), static_cast<int>(a[2].i));
                  double t = EncodeTimeValue(static_cast<int>(a[3].i), static_cast<int>(a[4].i),
                                             static_cast<int>(a[5].i), static_cast<int>(a[6].i));
                  // NaN survives addition, so one check covers both the date and the time.
                  return checked(d + t);
                });
  e.AddFunction("procedure DecodeDate(Date: TDateTime; var Year, Month, Day: Word)", [](Args& a) {
    // Writing to the argument slots is how `var` parameters return their values; slot 0 holds the
    // input.
    DateTimeParts p = DecodeDateTimeValue(a[0].d);
    a[1] = Value::Int(p.year);
    a[2] = Value::Int(p.month);
    a[3] = Value::Int(p.day);
    return Value();
  });
  e.AddFunction("procedure DecodeTime(Time: TDateTime; var Hour, Min, Sec, MSec: Word)", [](Args& a) {
    DateTimeParts p = DecodeDateTimeValue(a[0].d);
    a[1] = Value::Int(p.hour);
    a[2] = Value::Int(p.minute);
    a[3] = Value::Int(p.second);
    a[4] = Value::Int(p.ms);
    return Value();
  });
  e.AddFunction("function FormatDateTime(Format: String; DateTime: TDateTime): String",
                [](Args& a) { return Value::Str(FormatDateTimeValue(a[0].s, a[1].d)); });
  e.AddFunction("function DateToStr(Date: TDateTime): String",
                [](Args& a) { return Value::Str(FormatDateTimeValue("yyyy/m/d", a[0].d)); });
  e.AddFunction("function TimeToStr(Time: TDateTime): String",
                [](Args& a) { return Value::Str(FormatDateTimeValue("hh:nn:ss", a[0].d)); });
  e.AddFunction("function DateTimeToStr(DateTime: TDateTime): String",
                [](Args& a) { return Value::Str(FormatDateTimeValue("yyyy/m/d hh:nn:ss", a[0].d)); });
  e.AddFunction("function DayOfWeek(Date: TDateTime): Integer",
                [](Args& a) { return Value::Int(DecodeDateTimeValue(a[0].d).dayOfWeek); });
  e.AddFunction("function DayOfTheWeek(Date: TDateTime): Integer", [](Args& a) {
    int d = DecodeDateTimeValue(a[0].d).dayOfWeek;
    // Renumbers from Sunday = 1 to Monday = 1 and Sunday = 7.
    return Value::Int(d == 1 ? 7 : d - 1);
  });
  e.AddFunction("function IsLeapYear(Year: Word): Boolean",
                [](Args& a) { return Value::Bool(IsLeap(static_cast<int>(a[0].i))); });
  e.AddFunction("function DaysInAMonth(Year, Month: Word): Integer", [](Args& a) {
    if (a[1].i < 1 || a[1].i > 12) throw ScriptError("Invalid month");
    return Value::Int(DaysInMonth(static_cast<int>(a[0].i), static_cast<int>(a[1].i)));
  });

  // The inner lambda copies the member pointer, since it outlives this call; the engine reference
  // is used only while registering.
  auto part = [&e](const char* heading, int DateTimeParts::*field) {
    e.AddFunction(heading, [field](Args& a) { return Value::Int(DecodeDateTimeValue(a[0].d).*field); });
  };
  part("function YearOf(AValue: TDateTime): Word", &DateTimeParts::year);
  part("function MonthOf(AValue: TDateTime): Word", &DateTimeParts::month);
  part("function DayOf(AValue: TDateTime): Word", &DateTimeParts::day);
  part("function HourOf(AValue: TDateTime): Word", &DateTimeParts::hour);
  part("function MinuteOf(AValue: TDateTime): Word", &DateTimeParts::minute);
  part("function SecondOf(AValue: TDateTime): Word", &DateTimeParts::second);
  part("function MilliSecondOf(AValue: TDateTime): Word", &DateTimeParts::ms);
  e.AddFunction("function DateOf(AValue: TDateTime): TDateTime", [](Args& a) { return Value::Float(std::trunc(a[0].d)); });
  // Dropping the sign gives the time of day for negative values too: -1.25 gives 0.25.
  e.AddFunction("function TimeOf(AValue: TDateTime): TDateTime",
                [](Args& a) { return Value::Float(std::fabs(a[0].d - std::trunc(a[0].d))); });

  auto add = [&e](const char* heading, std::int64_t msPerUnit) {
    e.AddFunction(heading, [msPerUnit](Args& a) {
      // Dividing the limit instead of multiplying the argument tests the size before the product
      // could overflow. For IncDay it allows 46296 days in either direction.
      if (std::llabs(a[1].i) > 4'000'000'000'000LL / msPerUnit) throw ScriptError("Invalid date/time value");
      return Value::Float(FromMs(ToMs(a[0].d) + a[1].i * msPerUnit));
    });
  };
  add("function IncDay(AValue: TDateTime; ANumberOfDays: Int64): TDateTime", 86400000);
  add("function IncHour(AValue: TDateTime; ANumberOfHours: Int64): TDateTime", 3600000);
  add("function IncMinute(AValue: TDateTime; ANumberOfMinutes: Int64): TDateTime", 60000);
  add("function IncSecond(AValue: TDateTime; ANumberOfSeconds: Int64): TDateTime", 1000);
  add("function IncMilliSecond(AValue: TDateTime; ANumberOfMilliSeconds: Int64): TDateTime", 1);
  e.AddFunction("function IncMonth(AValue: TDateTime; NumberOfMonths: Integer): TDateTime", [](Args& a) {
    DateTimeParts p = DecodeDateTimeValue(a[0].d);
    // Counts months from year 0 so that carrying over years is plain division. 2024-01-31 plus one
    // month is 24289, which gives year 2024 and month 2.
    std::int64_t months = static_cast<std::int64_t>(p.year) * 12 + (p.month - 1) + a[1].i;
    int y = static_cast<int>(months / 12);
    int m = static_cast<int>(months % 12) + 1;
    // The day is cut to the length of the target month, so 2024-01-31 becomes 2024-02-29. Outside
    // years 1..9999 m may be zero or negative, so DaysInMonth is skipped and EncodeDateValue
    // answers NaN.
    double d = EncodeDateValue(y, m, std::min(p.day, y >= 1 && y <= 9999 ? DaysInMonth(y, m) : 1));
    if (std::isnan(d)) throw ScriptError("Invalid date/time value");
    return Value::Float(d + EncodeTimeValue(p.hour, p.minute, p.second, p.ms));
  });
  auto between = [&e](const char* heading, std::int64_t msPerUnit) {
    e.AddFunction(heading, [msPerUnit](Args& a) {
      // The order of the two dates does not matter, and only complete units count: 3.5 and 1.75
      // are 1 day or 42 hours apart.
      return Value::Int(std::llabs(ToMs(a[0].d) - ToMs(a[1].d)) / msPerUnit);
    });
  };
  between("function DaysBetween(ANow, AThen: TDateTime): Integer", 86400000);
  between("function HoursBetween(ANow, AThen: TDateTime): Int64", 3600000);
  between("function MinutesBetween(ANow, AThen: TDateTime): Int64", 60000);
  between("function SecondsBetween(ANow, AThen: TDateTime): Int64", 1000);
  between("function MilliSecondsBetween(ANow, AThen: TDateTime): Int64", 1);
}

}  // namespace pascalscript

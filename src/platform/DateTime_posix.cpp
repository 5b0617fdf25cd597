#include <time.h>

#include "platform/DateTime.h"

namespace platform {

TDateTime FromTimePoint(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(when).time_since_epoch().count();
  const auto secondsPart = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  return FromUnixTime(secondsPart, static_cast<int>(ms - secondsPart * 1000));
}

TDateTime FromUnixTime(std::int64_t seconds, int milliseconds) {
  const time_t whole = static_cast<time_t>(seconds);
  std::tm local{};
  localtime_r(&whole, &local);
  // Before 1899-12-30 the value's whole part counts days backwards and its
  // fraction still counts the time of day forwards: the milliseconds go
  // away from zero there.
  const TDateTime day = FromTm(local);
  const double fraction = static_cast<double>(milliseconds) / 86'400'000.0;
  return day < 0 ? day - fraction : day + fraction;
}

std::chrono::system_clock::time_point ToTimePoint(TDateTime value) {
  std::tm local = ToTm(value);
  local.tm_isdst = -1;  // let the time zone rules decide
  const time_t seconds = mktime(&local);
  return std::chrono::system_clock::from_time_t(seconds) +
         std::chrono::milliseconds(DecodeDateTime(value).millisecond);
}

TDateTime Now() { return FromTimePoint(std::chrono::system_clock::now()); }

}  // namespace platform


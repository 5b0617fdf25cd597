/*
 * Decides by calendar whether a task is due, in a year, a month and a date step. Years must be
 * listed in the JSON; months and dates are listed too, or drawn at random when the configuration
 * leaves them out, as the exec level records. A draw is kept and saved to the INI file, so that
 * later checks and a restart see the same value, until the year or month step finds that the
 * calendar has moved on since the last detection. The steps therefore belong in the order year,
 * month, date.
 */
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod1.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "QPUpdate/Voreltabgup/f_QPEnvTaskMgrImpl.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/TextEdit.h"

namespace voreltabgup {

namespace {

// The whole trimmed text must be one decimal number that fits an int. "12a", "+5", an empty text
// and an overflowing number all give nullopt, so callers never see a partly read value.
std::optional<int> ToInt(std::string_view text) {
  const std::string t = platform::Trim(text);
  int value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

// The numbers of a list member; "a..b" is inclusive. Items that are not a
// number of 0 or more, and ranges that are reversed, unreadable or reach
// beyond `most` (what the calendar field can hold), are left out.
std::vector<std::string> ReadList(const nlohmann::json& period, const char* name, int width, int most) {
  std::vector<std::string> out;
  const auto it = period.find(name);
  // A missing member and one that is not an array both give an empty list, which the parser treats
  // as not configured and which therefore affects the exec level.
  if (it == period.end() || !it->is_array()) return out;
  auto add = [&](int n) {
    std::string text = std::to_string(n);
    if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<size_t>(width) - text.size(), '0');
    out.push_back(text);
  };
  for (const nlohmann::json& item : *it) {
    // Strings and JSON numbers are both accepted: 5 is dumped as "5" and then read like the string
    // "5".
    const std::string text = platform::Trim(item.is_string() ? item.get<std::string>() : item.dump());
    if (const size_t dots = text.find(".."); dots != std::string::npos) {
      const auto first = ToInt(text.substr(0, dots));
      const auto last = ToInt(text.substr(dots + 2));
      // Both ends are checked before the loop, so a huge range cannot fill memory and n cannot
      // overflow. A bad range is dropped as a whole, not cut to fit.
      if (!first || !last || *first < 0 || *last > most || *last < *first) continue;
      for (int n = *first; n <= *last; ++n) add(n);
    } else if (const auto n = ToInt(text); n && *n >= 0) {
      add(*n);
    }
  }
  // Listed() searches by halves and needs this order; unique() also drops only neighbouring
  // duplicates. With width 2, the items "3", "03" and "2..4" end as "02", "03", "04".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Must pad just as ReadList does, since the lists are compared as text: day 3 is found only as
// "03".
std::string Padded(int n, int width) {
  std::string text = std::to_string(n);
  if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<size_t>(width) - text.size(), '0');
  return text;
}

bool Listed(const std::vector<std::string>& list, const std::string& value) {
  return std::binary_search(list.begin(), list.end(), value);
}

// lower + a random value below (upper - lower); lower when they are equal.
int DrawBetween(int lower, int upper) {
  if (upper <= lower) return lower;
  return lower + PeriodEnvironment().random(upper - lower);
}

std::string JoinInts(const std::vector<int>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ",") + std::to_string(values[i]);
  return text;
}

// Stored drawn values: unreadable items and values outside [0, most] read as
// -1; a list longer than a period can draw reads as missing (empty).
std::vector<int> ReadInts(const std::string& text, int most) {
  std::vector<int> values;
  // Without this test an empty text would read as one unreadable item, and the list {-1} would
  // keep a new value from being drawn.
  if (platform::Trim(text).empty()) return values;
  size_t start = 0;
  while (true) {
    if (values.size() >= static_cast<size_t>(kMaxExecCount)) return {};
    const size_t comma = text.find(',', start);
    const int value =
        ToInt(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)).value_or(-1);
    // The -1 keeps the item's place but matches no day or month: "5,x,12" becomes 5, -1, 12.
    values.push_back(value >= 0 && value <= most ? value : -1);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return values;
}

}  // namespace

// Tries the days from 31 downwards and takes the first that forms a date, so leap years need no
// rule here: February 2024 gives 29, February 2023 gives 28.
int DaysInMonthOf(platform::TDateTime when) {
  const platform::DateTimeParts p = platform::DecodeDateTime(when);
  for (int d = 31; d >= 28; --d)
    if (platform::EncodeDateTime(p.year, p.month, d)) return d;
  return 28;
}

bool TExecPeriod1::DoParsePeriodFromJson(const std::string& json, std::string& error) {
  try {
    const nlohmann::json data = nlohmann::json::parse(json);
    const auto period = data.find("period");
    if (period == data.end() || !period->is_object()) {
      error = fmt::format("未找到周期类型为[{}]的周期信息。", GetExecType());
      return false;
    }
    years_ = ReadList(*period, "years", 4, kMaxListedYear);
    months_ = ReadList(*period, "months", 2, kMaxListedMonth);
    dates_ = ReadList(*period, "dates", 2, kMaxListedDate);
    // Also reached when every year item was left out as unreadable. The three lists have been
    // replaced by now, but the exec level keeps its former value.
    if (years_.empty()) {
      error = fmt::format("周期类型为[{}]的周期信息配置不正确，请检查。", GetExecType());
      return false;
    }
    // Years with dates: 0; years and months without dates: 1; only years: 2.
    SetExecLevel(!dates_.empty() ? 0 : (!months_.empty() ? 1 : 2));
    return true;
  } catch (const std::exception& e) {
    error = std::string("[TExecPeriod1.DoParsePeriodFromJson]") + e.what();
    qpupdate::WriteUpgradeLog(error);
    return false;
  }
}

bool TExecPeriod1::DoArrivalExecYear() {
  try {
    ApplyClockBackRule();
    const platform::DateTimeParts now = platform::DecodeDateTime(PeriodEnvironment().now());
    // Draws belong to one year. Clearing them here, before the month and date steps, makes those
    // steps draw afresh.
    if (now.year > platform::DecodeDateTime(LastDetectTime()).year) {
      drawnDates_.clear();
      drawnMonths_.clear();
    }
    return Listed(years_, Padded(now.year, 4));
  } catch (const std::exception& e) {
    qpupdate::WriteUpgradeLog(std::string("[TExecPeriod1.DoArrivalExecYear]") + e.what());
    return false;
  }
}

bool TExecPeriod1::DoArrivalExecMonth() {
  try {
    ApplyClockBackRule();
    const platform::DateTimeParts now = platform::DecodeDateTime(PeriodEnvironment().now());
    // From December to January 1 > 12 is false, so this test does not see the change; the year
    // step has to clear the draws then.
    if (now.month > platform::DecodeDateTime(LastDetectTime()).month) drawnDates_.clear();
    if (ExecLevel() <= 1) return Listed(months_, Padded(now.month, 2));
    DrawMonths();
    return std::find(drawnMonths_.begin(), drawnMonths_.end(), now.month) != drawnMonths_.end();
  } catch (const std::exception& e) {
    qpupdate::WriteUpgradeLog(std::string("[TExecPeriod1.DoArrivalExecMonth]") + e.what());
    return false;
  }
}

bool TExecPeriod1::DoArrivalExecDate() {
  try {
    ApplyClockBackRule();
    const platform::DateTimeParts now = platform::DecodeDateTime(PeriodEnvironment().now());
    if (ExecLevel() == 0) return Listed(dates_, Padded(now.day, 2));
    DrawDates();
    // The number of times today occurs among the draws becomes the number of runs for the day: a
    // stored "5,5" gives 2 on the 5th and no run on other days.
    const auto n = static_cast<int32_t>(std::count(drawnDates_.begin(), drawnDates_.end(), now.day));
    if (n > 0) CurrentTimePeriod()->SetExecTimeCount(n);
    return n > 0;
  } catch (const std::exception& e) {
    qpupdate::WriteUpgradeLog(std::string("[TExecPeriod1.DoArrivalExecDate]") + e.what());
    return false;
  }
}

// Draws only when the list is empty. A new draw at every check would move the date each time, so
// the day would no longer be fixed within its month.
void TExecPeriod1::DrawDates() {
  if (!drawnDates_.empty()) return;
  drawnDates_.push_back(DrawBetween(1, DaysInMonthOf(PeriodEnvironment().now())));
}

void TExecPeriod1::DrawMonths() {
  if (!drawnMonths_.empty()) return;
  drawnMonths_.push_back(DrawBetween(1, 12));
}

// Saves the drawn values, not the configured lists. An empty list is written as an empty text and
// loads as empty, so the next check that needs a value draws it.
void TExecPeriod1::DoSavePersist(platform::IniFile& ini) {
  ini.WriteString(Section(), KeyPrefix() + "Year", JoinInts(drawnYears_));
  ini.WriteString(Section(), KeyPrefix() + "Month", JoinInts(drawnMonths_));
  ini.WriteString(Section(), KeyPrefix() + "Date", JoinInts(drawnDates_));
}

void TExecPeriod1::DoLoadPersist(const platform::IniFile& ini) {
  // With no keys in the section the values in memory stay as they are, instead of being emptied by
  // the defaults below.
  if (!SectionHasKeys(ini)) return;
  drawnYears_ = ReadInts(ini.ReadString(Section(), KeyPrefix() + "Year", ""), kMaxListedYear);
  drawnMonths_ = ReadInts(ini.ReadString(Section(), KeyPrefix() + "Month", ""), kMaxListedMonth);
  drawnDates_ = ReadInts(ini.ReadString(Section(), KeyPrefix() + "Date", ""), kMaxListedDate);
}

// Registers the factory for kind 1; each call of it creates a separate object, with its own lists
// and draws, for the given id.
void RegisterExecPeriod1() {
  RegisterExecPeriodKind(1, [](const std::string& id) { return intf::IntfPtr<IExecPeriod>(new TExecPeriod1(id)); });
}

}  // namespace voreltabgup

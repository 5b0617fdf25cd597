/*
 * Decides whether today belongs to a period that draws a set number of runs from listed years,
 * months and dates. The year, month and date checks build on each other within one tick: the first
 * two drop draws left from an earlier year or month, and each check then makes its own draw where
 * the exec level calls for one and looks for the current value in it. Draw does the picking for
 * the three fields, evenly spread or at random. The date check also tells the time windows how
 * many runs today gets.
 */
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod2.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "QPUpdate/Voreltabgup/f_QPEnvTaskMgrImpl.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "platform/TextConv.h"

namespace voreltabgup {

namespace {

// Takes the text only as a whole: "05" gives 5, while "5x", " 5", an empty text or a value beyond
// int gives nothing.
std::optional<int> ToInt(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool Contains(const std::vector<int>& values, int v) { return std::find(values.begin(), values.end(), v) != values.end(); }

}  // namespace

bool TExecPeriod2::DoParsePeriodFromJson(const std::string& json, std::string& error) {
  try {
    // Kind 1 fills the lists first. The count and the flag are then read with at(), so a missing
    // one throws and ends in the catch below as a failed parse.
    if (!TExecPeriod1::DoParsePeriodFromJson(json, error)) return false;
    const nlohmann::json period = nlohmann::json::parse(json).at("period");
    const int64_t execCount = period.at("execCount").get<int64_t>();
    if (execCount > kMaxExecCount) {
      error = fmt::format("周期类型为[{}]的周期信息配置不正确，请检查。", GetExecType());
      return false;
    }
    // Counts under -1 are stored as -1; the draw methods leave at once for a count of 0 or less.
    execCount_ = static_cast<int32_t>(std::max<int64_t>(execCount, -1));
    randExec_ = period.at("randExec").get<int64_t>() != 0;
    CurrentTimePeriod()->SetRandExec(randExec_);
    return true;
  } catch (const std::exception& e) {
    error = std::string("[TExecPeriod2.DoParsePeriodFromJson]") + e.what();
    qpupdate::WriteUpgradeLog(error);
    return false;
  }
}

bool TExecPeriod2::DoArrivalExecYear() {
  try {
    ApplyClockBackRule();
    const platform::DateTimeParts now = platform::DecodeDateTime(PeriodEnvironment().now());
    // LastDetectTime still holds the previous tick here, since the base class updates it after the
    // arrival check.
    if (now.year > platform::DecodeDateTime(LastDetectTime()).year) {
      drawnDates_.clear();
      drawnMonths_.clear();
    }
    if (ExecLevel() <= 1) return std::binary_search(years_.begin(), years_.end(), fmt::format("{:04}", now.year));
    DrawYears();
    return Contains(drawnYears_, now.year);
  } catch (const std::exception& e) {
    qpupdate::WriteUpgradeLog(std::string("[TExecPeriod2.DoArrivalExecYear]") + e.what());
    return false;
  }
}

bool TExecPeriod2::DoArrivalExecMonth() {
  try {
    ApplyClockBackRule();
    const platform::DateTimeParts now = platform::DecodeDateTime(PeriodEnvironment().now());
    // From December to January the month number falls and this test does not fire; the year check,
    // which ran before, has then cleared the dates.
    if (now.month > platform::DecodeDateTime(LastDetectTime()).month) drawnDates_.clear();
    // March is looked up as "03", so months_ must be sorted and padded to two digits.
    if (ExecLevel() == 0) return std::binary_search(months_.begin(), months_.end(), fmt::format("{:02}", now.month));
    DrawMonths();
    return Contains(drawnMonths_, now.month);
  } catch (const std::exception& e) {
    qpupdate::WriteUpgradeLog(std::string("[TExecPeriod2.DoArrivalExecMonth]") + e.what());
    return false;
  }
}

bool TExecPeriod2::DoArrivalExecDate() {
  try {
    // Fewer listed dates than runs means no arrival: 3 dates with a count of 4 stop here.
    if (static_cast<int64_t>(dates_.size()) < execCount_) return false;
    ApplyClockBackRule();
    const platform::DateTimeParts now = platform::DecodeDateTime(PeriodEnvironment().now());
    DrawDates();
    // A date can be drawn more than once, and each time is one run: with 5, 5 and 12 drawn, the
    // 5th gets two run times.
    const auto n = static_cast<int32_t>(std::count(drawnDates_.begin(), drawnDates_.end(), now.day));
    if (n > 0) CurrentTimePeriod()->SetExecTimeCount(n);
    return n > 0;
  } catch (const std::exception& e) {
    qpupdate::WriteUpgradeLog(std::string("[TExecPeriod2.DoArrivalExecDate]") + e.what());
    return false;
  }
}

void TExecPeriod2::DrawDates() {
  // A complete draw is kept, so later checks do not change the dates already chosen; a short one
  // is thrown away and drawn afresh.
  if ((!drawnDates_.empty() && static_cast<int32_t>(drawnDates_.size()) == execCount_) || execCount_ <= 0) return;
  drawnDates_.clear();
  Draw(Field::Dates, drawnDates_);
}

void TExecPeriod2::DrawMonths() {
  // Unlike the dates, months already drawn are kept even when they are fewer than the count.
  if (!drawnMonths_.empty() || execCount_ <= 0) return;
  Draw(Field::Months, drawnMonths_);
}

void TExecPeriod2::DrawYears() {
  if (!drawnYears_.empty() || ExecLevel() != 2 || years_.size() < 2 || execCount_ <= 0) return;
  Draw(Field::Years, drawnYears_);
}

void TExecPeriod2::Draw(Field field, std::vector<int>& drawn) {
  const TPeriodEnvironment& env = PeriodEnvironment();
  const platform::DateTimeParts now = platform::DecodeDateTime(env.now());
  const std::vector<std::string>& list = field == Field::Dates ? dates_ : field == Field::Months ? months_ : years_;
  const int current = field == Field::Dates ? now.day : field == Field::Months ? now.month : now.year;
  // Needs a positive count, which the three callers check; a negative one would turn into a huge
  // size.
  const auto count = static_cast<size_t>(execCount_);

  if (!randExec_) {
    const double step = static_cast<double>(list.size()) / static_cast<double>(execCount_);
    for (size_t k = 0; k < count; ++k) {
      // Ten entries and four runs give a step of 2.5 and the indexes 0, 2, 5 and 8, as halves
      // round to the even number. One entry and three runs give 0, 0 and 1; the last lies past the
      // list and becomes the current value.
      const auto index = static_cast<size_t>(std::nearbyint(static_cast<double>(k) * step));
      drawn.push_back(index < list.size() ? ToInt(list[index]).value_or(current) : current);
    }
    return;
  }

  std::optional<int> first = list.empty() ? std::nullopt : ToInt(list.front());
  std::optional<int> last = list.empty() ? std::nullopt : ToInt(list.back());
  int lower = 0, upper = 0;
  switch (field) {
    case Field::Dates:
      lower = first.value_or(1);
      upper = DaysInMonthOf(env.now());
      break;
    case Field::Months:
      lower = first.value_or(1);
      upper = 12;
      if (lower > 12) return;
      break;
    case Field::Years:
      lower = first.value_or(now.year);
      upper = last.value_or(-1);
      break;
  }
  if (upper < lower) return;
  const bool listedOnly = (field == Field::Dates && ExecLevel() == 0) || (field == Field::Months && ExecLevel() == 1) ||
                          field == Field::Years;
  // Repeats are refused once the list is at least twice as long as the count: with 3 runs, 6
  // entries must give different values, 5 entries may repeat.
  const bool distinct = list.size() / 2 >= count;
  std::set<int> listed;
  for (const std::string& item : list)
    if (const auto v = ToInt(item)) listed.insert(*v);
  // The values a draw can give: [lower, upper), or lower alone when equal.
  std::vector<int> reachable;
  for (int v = lower; v < std::max(upper, lower + 1); ++v)
    if (!listedOnly || listed.contains(v)) reachable.push_back(v);

  env.reseed();
  while (drawn.size() < count) {
    // Ends when no value the draw can give would still be accepted.
    const bool anyLeft = std::any_of(reachable.begin(), reachable.end(),
                                     [&](int v) { return !distinct || !Contains(drawn, v); });
    // Without this stop the loop would not end once the reachable values are used up or when there
    // are none.
    if (!anyLeft) break;
    env.pause(2);
    const int v = upper <= lower ? lower : lower + env.random(upper - lower);
    if (listedOnly && !listed.contains(v)) continue;
    if (!distinct || !Contains(drawn, v)) drawn.push_back(v);
  }
  std::sort(drawn.begin(), drawn.end());
}

void TExecPeriod2::DoSavePersist(platform::IniFile& ini) {
  TExecPeriod1::DoSavePersist(ini);
  ini.WriteInteger(Section(), "Period2_ExecCount", execCount_);
  ini.WriteString(Section(), "Period2_RandExec", randExec_ ? "1" : "0");
}

void TExecPeriod2::DoLoadPersist(const platform::IniFile& ini) {
  // With no stored keys the present values stay as they are.
  if (!SectionHasKeys(ini)) return;
  TExecPeriod1::DoLoadPersist(ini);
  // A count beyond what one period can draw reads as missing.
  execCount_ = ini.ReadInteger(Section(), "Period2_ExecCount", 1);
  if (execCount_ < -1 || execCount_ > kMaxExecCount) execCount_ = 1;
  const std::string rand = ini.ReadString(Section(), "Period2_RandExec", "1");
  randExec_ = !(rand == "0" || platform::SameText(rand, "false"));
}

void RegisterExecPeriod2() {
  RegisterExecPeriodKind(2, [](const std::string& id) { return intf::IntfPtr<IExecPeriod>(new TExecPeriod2(id)); });
}

}  // namespace voreltabgup

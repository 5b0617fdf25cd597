/*
 * Turns a list of dates into day entries, each with a number of runs and a time window set, and
 * checks the current day of the month against them. The date check and GetTimePeriod both look up
 * today's entry: the first opens the day, the second hands the base class that day's windows with
 * the run count set. The entries are not part of the saved data, so they have to be parsed again
 * after a restart.
 */
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod4.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriod1.h"
#include "QPUpdate/Voreltabgup/f_QPEnvTaskMgrImpl.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace voreltabgup {

namespace {

// Blanks around the number are allowed; other text after it, or a value beyond int, gives nothing.
std::optional<int> ToInt(std::string_view text) {
  const std::string t = platform::Trim(text);
  int value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

// A number becomes its JSON text, so 5 and "5" read alike.
std::string TextOf(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A Boolean text: true/false in any case or a number (non-zero = true).
bool BoolText(std::string_view text, bool fallback) {
  const std::string t = platform::Trim(text);
  if (platform::SameText(t, "true")) return true;
  if (platform::SameText(t, "false")) return false;
  if (const auto n = ToInt(t)) return *n != 0;
  return fallback;
}

}  // namespace

bool TExecPeriod4::DoParsePeriodFromJson(const std::string& json, std::string& error) {
  try {
    const nlohmann::json data = nlohmann::json::parse(json);
    const auto period = data.find("period");
    if (period == data.end() || !period->is_object()) {
      error = fmt::format("未找到周期类型为[{}]的周期信息。", GetExecType());
      return false;
    }
    days_.clear();
    const int monthDays = DaysInMonthOf(PeriodEnvironment().now());
    if (const auto levy = period->find("taxLevy"); levy != period->end() && levy->is_array()) {
      for (const nlohmann::json& item : *levy) {
        // A missing or unreadable freq becomes 0, which the check below refuses.
        const int freq = item.contains("freq") ? ToInt(TextOf(item.at("freq"))).value_or(0) : 0;
        const std::string dateText = item.contains("date") ? platform::Trim(TextOf(item.at("date"))) : std::string();
        std::vector<int> daysOfItem;
        if (const size_t dots = dateText.find(".."); dots != std::string::npos) {
          const auto first = ToInt(dateText.substr(0, dots));
          const auto last = ToInt(dateText.substr(dots + 2));
          // A range reaching beyond the days a month can have adds nothing.
          if (first && last && *first <= *last && *last <= kMaxListedDate)
            for (int d = *first; d <= *last; ++d) daysOfItem.push_back(d);
        } else {
          // A missing or unreadable date becomes -1 and fails the parse below, whereas a range
          // with unreadable or reversed bounds just yields no days.
          daysOfItem.push_back(ToInt(dateText).value_or(-1));
        }
        const std::string timeCode = item.contains("timeCode") ? platform::Trim(TextOf(item.at("timeCode"))) : std::string();
        for (const int d : daysOfItem) {
          if (freq <= 0 || freq > kMaxExecTimesPerDay || d <= 0) {
            error = "taxLevy的频率或日期配置不正确。";
            return false;
          }
          // Without a timeCode the day uses the current set; a code that is given must name one of
          // the parsed sets, or the parse fails.
          intf::IntfPtr<ITimePeriod> set = CurrentTimePeriod();
          if (!timeCode.empty()) {
            set = nullptr;
            for (const auto& named : TimePeriods())
              if (platform::SameText(named->GetCode(), timeCode)) {
                set = named;
                break;
              }
            if (!set) {
              error = fmt::format("未找到代码为[{}]的时间策略信息。", timeCode);
              return false;
            }
          }
          // A day the month at parse time does not have is left out.
          if (d > monthDays) continue;
          // A later item for the same day replaces the earlier one: "1..5" with freq 1 and then
          // "5" with freq 3 leaves day 5 with three runs.
          std::erase_if(days_, [d](const DayEntry& e) { return e.day == d; });
          days_.push_back({d, freq, set});
        }
      }
    }
    randExec_ = period->contains("randExec") ? BoolText(TextOf(period->at("randExec")), true) : true;
    CurrentTimePeriod()->SetRandExec(randExec_);
    return true;
  } catch (const std::exception& e) {
    error = std::string("[TExecPeriod2.DoParsePeriodFromJson]") + e.what();
    qpupdate::WriteUpgradeLog(error);
    return false;
  }
}

// The pointer leads into days_ and is good until the next parse changes that list.
const TExecPeriod4::DayEntry* TExecPeriod4::Today() const {
  const int today = platform::DecodeDateTime(PeriodEnvironment().now()).day;
  for (const DayEntry& e : days_)
    if (e.day == today) return &e;
  return nullptr;
}

bool TExecPeriod4::DoArrivalExecDate() {
  const DayEntry* entry = Today();
  const int freq = entry != nullptr ? entry->freq : 0;
  // On a day without an entry the count is 0, which TTimePeriod ignores, so its earlier count
  // stays.
  CurrentTimePeriod()->SetExecTimeCount(freq);
  return entry != nullptr && freq > 0;
}

intf::IntfPtr<ITimePeriod> TExecPeriod4::GetTimePeriod() {
  const DayEntry* entry = Today();
  if (entry == nullptr) return CurrentTimePeriod();
  // Days can share one set with different counts, so today's count is put in before the base class
  // asks the set for arrival. An equal count changes nothing and keeps the times already drawn.
  entry->set->SetExecTimeCount(entry->freq);
  return entry->set;
}

void TExecPeriod4::DoSavePersist(platform::IniFile& ini) {
  ini.WriteString(Section(), "Period4_RandExec", randExec_ ? "1" : "0");
}

void TExecPeriod4::DoLoadPersist(const platform::IniFile& ini) {
  if (!SectionHasKeys(ini)) return;
  randExec_ = BoolText(ini.ReadString(Section(), "Period4_RandExec", "1"), true);
}

void RegisterExecPeriod4() {
  RegisterExecPeriodKind(4, [](const std::string& id) { return intf::IntfPtr<IExecPeriod>(new TExecPeriod4(id)); });
}

}  // namespace voreltabgup

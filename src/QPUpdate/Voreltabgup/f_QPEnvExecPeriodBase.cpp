/*
 * Drives the scheduled runs of a task: a timer tick asks whether the moment is due, runs the task
 * through a callback and saves the state to an INI file. The question passes through year, month,
 * date and time checks, whose hooks the period kinds override, and the time check asks a window
 * set. That set draws the day's run times from its windows, at random or evenly spread, and
 * redraws them when the day changes. Clock, random numbers and pauses come from one replaceable
 * environment. Stored times are read back after a restart, so a day's draw can go on.
 */
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriodBase.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

#include "QPUpdate/Voreltabgup/ServiceInterfaces.h"
#include "QPUpdate/Voreltabgup/f_QPEnvUpdateTask.h"
#include "QPUpdate/common/TessalyLog.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/IniFile.h"
#include "platform/TextEdit.h"

namespace voreltabgup {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDayMs = 86400000;
constexpr const char* kStampPattern = "yyyy-mm-dd hh:nn:ss";

// Guards the shared environment below; a function-local static is built on first use, so the order
// of static initialisation does not matter.
std::mutex& EnvLock() {
  static std::mutex lock;
  return lock;
}

TPeriodEnvironment RealEnvironment() {
  // The two closures share the engine, so reseed acts on what random returns, and copies of the
  // environment go on using the same engine.
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  TPeriodEnvironment env;
  env.now = [] { return platform::Now(); };
  env.reseed = [engine] { engine->seed(std::random_device{}()); };
  // Gives 0 to upper - 1; upper must be at least 1, or the bounds of the distribution cross.
  env.random = [engine](int upper) { return std::uniform_int_distribution<int>(0, upper - 1)(*engine); };
  env.pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return env;
}

TPeriodEnvironment& EnvSetting() {
  static TPeriodEnvironment env = RealEnvironment();
  return env;
}

// Milliseconds of the time of day of a date-time.
int64_t DayMs(platform::TDateTime value) {
  const double fraction = value - std::floor(value);
  // Rounds to the nearest millisecond, because a fraction such as that of 08:30:15 is not exact in
  // a double and plain truncation could lose one.
  return std::clamp<int64_t>(std::llround(fraction * kDayMs), 0, kDayMs);
}

platform::TDateTime FromDayMs(int64_t ms) { return static_cast<double>(ms) / kDayMs; }

// Items separated by "," or blanks; an item may be quoted.
std::vector<std::string> SplitItems(std::string_view text) {
  std::vector<std::string> items;
  std::string current;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') {
      // Quotes are dropped and merely switch the separators off, so "a b" in quotes stays one
      // item.
      quoted = !quoted;
    } else if (!quoted && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      items.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  items.push_back(current);
  std::vector<std::string> kept;
  for (const std::string& item : items) {
    std::string t = platform::Trim(item);
    if (!t.empty()) kept.push_back(std::move(t));
  }
  return kept;
}

// A window that has a length, in milliseconds of the day, so that run times can be placed in it.
struct Counted {
  int64_t s, e;
};

}  // namespace

const TPeriodEnvironment& PeriodEnvironment() {
  std::lock_guard guard(EnvLock());
  return EnvSetting();
}

void SetPeriodEnvironment(TPeriodEnvironment environment) {
  std::lock_guard guard(EnvLock());
  // Functions left empty are filled with the real ones, so a caller can replace the clock alone.
  TPeriodEnvironment real = RealEnvironment();
  if (!environment.now) environment.now = real.now;
  if (!environment.reseed) environment.reseed = real.reseed;
  if (!environment.random) environment.random = real.random;
  if (!environment.pause) environment.pause = real.pause;
  EnvSetting() = std::move(environment);
}

std::optional<platform::TDateTime> ParseTimeOfDay(std::string_view text) {
  int parts[3] = {0, 0, 0};
  size_t index = 0;
  size_t digits = 0;
  for (const char c : text) {
    if (c == ':') {
      // Refuses a field without digits and a third colon.
      if (digits == 0 || ++index > 2) return std::nullopt;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 2) {
      parts[index] = parts[index] * 10 + (c - '0');
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  if (index != 2 || digits == 0) return std::nullopt;
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  // 08:30:15 is 28800 + 1800 + 15 = 30615 seconds, so 30615000 ms.
  return FromDayMs((parts[0] * 3600LL + parts[1] * 60LL + parts[2]) * 1000LL);
}

// ---- TTimePeriod -------------------------------------------------------------

void TTimePeriod::Clear() {
  // times_ is kept, but a date of 0 lies before today, so the next IsArrival draws anew.
  genDate_ = 0;
  windows_.clear();
  execTimeCount_ = 1;
  randExec_ = true;
  genInterval_ = 60000;
}

void TTimePeriod::SetExecTimeCount(int32_t value) {
  if (value == execTimeCount_ || value <= 0 || value > kMaxExecTimesPerDay) return;
  execTimeCount_ = value;
  // Redraws at once only when times exist; before the first draw, IsArrival generates them with
  // the new count.
  if (!times_.empty()) Generate();
}

void TTimePeriod::Generate() {
  // Stamped before drawing, since RandomDraw cuts the windows at this moment.
  genDate_ = PeriodEnvironment().now();
  times_.clear();
  if (windows_.empty()) return;
  if (randExec_) {
    RandomDraw();
  } else {
    EvenSpread();
  }
}

void TTimePeriod::RandomDraw() {
  const TPeriodEnvironment& env = PeriodEnvironment();
  const int64_t genNow = DayMs(genDate_);
  const auto count = static_cast<size_t>(execTimeCount_);
  std::vector<Counted> counted;
  int64_t total = 0;
  for (const Window& w : windows_) {
    int64_t s = DayMs(w.first);
    const int64_t e = DayMs(w.second);
    // The part of a window already past is cut off, and a window that has ended is skipped below,
    // so a draw made late in the day uses what is left of it.
    if (s < genNow) s = genNow;
    if (s <= e && genNow <= e) {
      if (s == e) {
        // A window without length names an exact time and uses up one of the runs.
        times_.push_back(FromDayMs(e));
      } else {
        total += e - s;
        counted.push_back({s, e});
      }
    }
  }
  // With more exact times than runs, the first ones in window order are kept.
  if (times_.size() > count) {
    times_.resize(count);
    return;
  }
  const int64_t slots = total / genInterval_;
  if (slots >= 1) {
    env.reseed();
    int64_t budget = std::min<int64_t>(static_cast<int64_t>(count - times_.size()), slots);
    // Ends when the count is reached, when the budget is spent with fewer
    // times than slots, and also when zero-length windows already gave the
    // count or a draw can no longer place a time.
    while (times_.size() < count) {
      env.pause(2);
      const int64_t upper = slots - 1;
      // Picks a distance along the windows laid end to end. With 08:00 to 09:00, 14:00 to 15:00
      // and a 15 minute interval there are 8 slots, so the draw gives 1 to 6 steps. Five steps are
      // 75 minutes; the first window takes 60 of them and the time is 14:15.
      int64_t c = (upper <= 1 ? 1 : 1 + env.random(static_cast<int>(upper - 1))) * genInterval_;
      bool found = false;
      for (const Counted& w : counted) {
        env.pause(2);
        if (c <= w.e - w.s) {
          times_.push_back(FromDayMs(w.s + c));
          found = true;
          break;
        }
        c -= w.e - w.s;
      }
      --budget;
      if (times_.size() >= count) break;
      if (budget <= 0 && (static_cast<int64_t>(times_.size()) < slots || !found)) break;
    }
  }
  std::sort(times_.begin(), times_.end());
}

// Unlike the random draw, this uses the whole windows whatever the time is, so the same windows,
// count and interval give the same times on each call.
void TTimePeriod::EvenSpread() {
  const auto count = static_cast<size_t>(execTimeCount_);
  std::vector<Counted> counted;
  int64_t total = 0;
  bool firstRecorded = false;  // a first start of 00:00:00 counts as recorded
  for (const Window& w : windows_) {
    const int64_t s = DayMs(w.first);
    const int64_t e = DayMs(w.second);
    if (s > e) continue;
    if (s == e) {
      times_.push_back(FromDayMs(e));
    } else {
      total += e - s;
      counted.push_back({s, e});
      firstRecorded = true;
    }
  }
  // With exact times alone there is nothing to spread, and they stand without being cut to the
  // count.
  if (!firstRecorded) return;
  if (times_.size() >= count) {
    times_.resize(count);
    return;
  }
  const int64_t slots = total / genInterval_;
  if (slots <= 0) return;
  const size_t need = count - times_.size();
  const double step = static_cast<double>(slots) / static_cast<double>(need);
  for (size_t k = 0; k < need; ++k) {
    // A window from 08:00 to 12:00 with a 15 minute interval has 16 slots. Three runs give a step
    // of 5.33, rounded to slots 0, 5 and 11, so the times are 08:00, 09:15 and 10:45.
    int64_t c = static_cast<int64_t>(std::nearbyint(static_cast<double>(k) * step)) * genInterval_;
    for (const Counted& w : counted) {
      // A distance equal to the window length lands on its end; the next window is entered only
      // with what is left over.
      if (w.e - w.s >= c) {
        const int64_t t = w.s + c;
        if (t != 0) times_.push_back(FromDayMs(t));
        break;
      }
      c -= w.e - w.s;
    }
  }
}

bool TTimePeriod::IsArrival(int32_t intervalMs) {
  const platform::TDateTime now = PeriodEnvironment().now();
  const double today = std::floor(now);
  const double genDay = std::floor(genDate_);
  if (genDay > today) {  // the clock moved back
    // Taking today as the drawing day keeps the existing times; without it each check would stop
    // here until the clock had caught up.
    genDate_ = now;
    return false;
  }
  // A new day needs new times, and a list whose length differs from the count is generated again
  // at each check.
  if (genDay < today || times_.size() != static_cast<size_t>(execTimeCount_)) Generate();
  const int64_t nowMs = DayMs(now);
  for (const platform::TDateTime t : times_) {
    const int64_t tm = DayMs(t);
    // Both ends count: for 09:15:00 and 60000 ms, a check from 09:15:00 to 09:16:00 arrives.
    // Checks further apart than the interval could miss a time.
    if (nowMs >= tm && nowMs - tm <= intervalMs) return true;
  }
  return false;
}

bool TTimePeriod::ParsePeriodFromText(const std::string& text, std::string& error) {
  error.clear();
  Clear();
  try {
    for (const std::string& item : SplitItems(text)) {
      // An item looks like 08:00:00--09:30:00, with no blanks around the dashes, since an unquoted
      // blank ends the item.
      const size_t dash = item.find("--");
      if (dash == std::string::npos) throw std::runtime_error("时间段[" + item + "]缺少\"--\"");
      const std::string start = item.substr(0, dash);
      const std::string end = item.substr(dash + 2);
      if (start.compare(end) <= 0) {
        const auto s = ParseTimeOfDay(start);
        const auto e = ParseTimeOfDay(end);
        if (!s || !e) throw std::runtime_error("时间段[" + item + "]不是有效的时间");
        windows_.emplace_back(*s, *e);
      } else {
        windows_.emplace_back(0.0, 0.0);
      }
    }
    return true;
  } catch (const std::exception& e) {
    error = std::string("[TTimePeriod.ParsePeriodFromText]") + e.what();
    return false;
  }
}

void TTimePeriod::SavePersist(const fs::path& file, const std::string& section) {
  std::error_code ec;
  // Nothing is written when the file does not exist; the period constructor tries to create it.
  if (file.empty() || !fs::is_regular_file(file, ec)) return;
  platform::IniFile ini(file);
  ini.Load();
  std::string joined;
  for (size_t i = 0; i < times_.size(); ++i)
    joined += (i == 0 ? "" : ",") + platform::FormatDateTime("hh:nn:ss", times_[i]);
  ini.WriteInteger(section, "ExecTimeCount", execTimeCount_);
  ini.WriteString(section, "ExecTimeCode", code_);
  ini.WriteString(section, "ExecTimes", joined);
  ini.WriteString(section, "ExecTimeToday", platform::FormatDateTime(kStampPattern, genDate_));
  ini.WriteString(section, "TimeRandExec", randExec_ ? "1" : "0");
  ini.Save();
  qpupdate::WriteUpgradeLog("保存任务持久化数据：ExecTimeToday[" + platform::FormatDateTime(kStampPattern, genDate_) + "]");
}

void TTimePeriod::LoadPersist(const fs::path& file, const std::string& section) {
  std::error_code ec;
  if (file.empty() || !fs::is_regular_file(file, ec)) return;
  platform::IniFile ini(file);
  ini.Load();
  if (ini.ReadSection(section).empty()) return;
  // A count or a list a day cannot hold reads as missing.
  execTimeCount_ = ini.ReadInteger(section, "ExecTimeCount", 1);
  if (execTimeCount_ < 1 || execTimeCount_ > kMaxExecTimesPerDay) execTimeCount_ = 1;
  times_.clear();
  const std::vector<std::string> items = SplitItems(ini.ReadString(section, "ExecTimes", ""));
  // An unreadable item becomes 00:00:00 and does not vanish, so the list keeps the length that
  // IsArrival compares with the count.
  if (items.size() <= static_cast<size_t>(kMaxExecTimesPerDay))
    for (const std::string& item : items) times_.push_back(ParseTimeOfDay(item).value_or(0.0));
  // When the stored date is today, IsArrival goes on with the stored times; an unreadable date
  // becomes 0 and forces a new draw.
  genDate_ = platform::ParseDateTime(ini.ReadString(section, "ExecTimeToday", "")).value_or(0.0);
  qpupdate::WriteUpgradeLog("保存任务持久化数据：ExecTimeToday[" + platform::FormatDateTime(kStampPattern, genDate_) + "]");
}

// ---- Execution periods ---------------------------------------------------------

namespace {

std::atomic<IServiceLoop*>& TimerLoop() {
  static std::atomic<IServiceLoop*> loop{nullptr};
  return loop;
}

// An integer member given as text or number; `fallback` when missing, not a
// number or outside the range of int.
int IntegerOf(const nlohmann::json& object, const char* name, int fallback) {
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  // Unsigned comes first: is_number_integer also accepts unsigned values, and one beyond the int64
  // range would turn negative in the next branch.
  if (it->is_number_unsigned()) {
    const auto value = it->get<uint64_t>();
    return value <= static_cast<uint64_t>(INT32_MAX) ? static_cast<int>(value) : fallback;
  }
  if (it->is_number_integer()) {
    const auto value = it->get<int64_t>();
    return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int>(value) : fallback;
  }
  if (it->is_number()) {
    // Cuts toward zero, so 2.9 gives 2, and tests the range before the cast, which is undefined
    // for a value that does not fit.
    const double value = std::trunc(it->get<double>());
    return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int>(value) : fallback;
  }
  if (it->is_string()) {
    const std::string text = platform::Trim(it->get<std::string>());
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
  }
  return fallback;
}

// A member in minutes as milliseconds; 15 minutes when missing, not a number
// or too large for a 32-bit count of milliseconds.
int32_t MinutesOf(const nlohmann::json& object, const char* name) {
  // Multiplied in 64 bits so that the range can be tested: 35791 minutes fit, while 35792 would
  // pass INT32_MAX and become 15 minutes.
  const int64_t ms = static_cast<int64_t>(IntegerOf(object, name, 15)) * 60000;
  return ms >= INT32_MIN && ms <= INT32_MAX ? static_cast<int32_t>(ms) : 15 * 60000;
}

std::string StringOf(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  // A null reads like a missing member, and a number becomes its text, so callers can compare 1
  // and "1" alike.
  if (it == object.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ",") + items[i];
  return text;
}

}  // namespace

// The loop is not owned and must outlive its use here. With null, SetTimerEnabled arms nothing; a
// loop set later takes effect when a period next arms its timer.
void SetPeriodTimerLoop(IServiceLoop* loop) { TimerLoop() = loop; }

// A repeating timer on the service loop built from single shots; a shot
// that belongs to an older arming, or comes after the period is gone, does
// nothing.
struct TExecPeriodBase::Timer {
  // Cleared by the period's destructor; a shot tests it before calling.
  TExecPeriodBase* owner = nullptr;
  bool enabled = false;
  uint64_t generation = 0;
};

void TExecPeriodBase::SetTimerEnabled(bool enabled) {
  timer_->enabled = enabled;
  // Raised on each call, also when switching off, so a shot still pending from before carries an
  // old number and is ignored.
  const uint64_t generation = ++timer_->generation;
  IServiceLoop* loop = TimerLoop();
  if (!enabled || loop == nullptr) return;
  // The closure holds a weak pointer, so a pending shot does not keep the timer state alive after
  // the period.
  std::weak_ptr<Timer> weak = timer_;
  loop->RunAfter(std::chrono::milliseconds(detectInterval_), [weak, generation] {
    if (auto timer = weak.lock(); timer && timer->owner != nullptr && timer->enabled && timer->generation == generation)
      timer->owner->DoPeroidTimerHandle();
  });
}

TExecPeriodBase::TExecPeriodBase(int execType, std::string taskId)
    : execType_(execType),
      taskId_(std::move(taskId)),
      current_(intf::MakeIntf<TTimePeriod>()),
      persistFile_(UpdateTaskFolder() / kUpdateTaskPersistFile),
      section_("period" + std::to_string(execType)),
      timer_(std::make_shared<Timer>()) {
  timer_->owner = this;
  ResetPeriod();
  std::error_code ec;
  fs::create_directories(persistFile_.parent_path(), ec);
  // Creates the file empty, since saving and loading skip a file that does not exist; append mode
  // leaves existing content alone.
  if (!fs::exists(persistFile_, ec)) std::ofstream(persistFile_, std::ios::app);
}

TExecPeriodBase::~TExecPeriodBase() {
  timer_->enabled = false;
  // A shot still waiting on the loop finds no owner and does nothing.
  timer_->owner = nullptr;
  owner_ = nullptr;
}

void TExecPeriodBase::ResetPeriod() {
  taskId_.clear();
  Activate(false);
  runOnceOnActive_ = false;
  executing_ = false;
  execLevel_ = 0;
  SetTimerEnabled(false);
  areaCodes_.clear();
  current_->Clear();
  timePeriods_.clear();
  lastExecTime_ = 0;
  // Drops the callback, so SetOwnerTask has to be called again before a tick can run the task.
  onArrival_ = nullptr;
  detectInterval_ = 60000;
}

std::string TExecPeriodBase::Describe() const {
  return "[" + taskId_ + "][" + JoinComma(areaCodes_) + "][" + std::to_string(execType_) + "]";
}

void TExecPeriodBase::SetDetectInterval(int32_t milliseconds) {
  detectInterval_ = milliseconds <= 0 ? 60000 : milliseconds;
  // Arms again so that a running timer takes the new interval now and not after the pending shot.
  if (timer_->enabled) SetTimerEnabled(true);
}

void TExecPeriodBase::SetOwnerTask(ITask* task) {
  // The task is not owned, and the callback keeps the plain pointer, so the task must live as long
  // as this period can tick.
  owner_ = task != nullptr && task->GetImplementor() != nullptr ? task : nullptr;
  if (owner_ != nullptr) {
    ITask* owner = owner_;
    // A task busy with a run of its own answers 1 and runs nothing: that
    // tick is no run of this period.
    onArrival_ = [this, owner] { arrivalDeclined_ = owner->ExecuteTask() == 1; };
  }
}

bool TExecPeriodBase::ParsePeriodFromJson(const std::string& json, std::string& error) {
  error.clear();
  try {
    const nlohmann::json data = nlohmann::json::parse(json);
    SetDetectInterval(MinutesOf(data, "DetectInterval"));
    areaCodes_.clear();
    if (const auto it = data.find("areaCode"); it != data.end() && it->is_array())
      for (const nlohmann::json& code : *it) areaCodes_.push_back(platform::Trim(code.is_string() ? code.get<std::string>() : code.dump()));
    // The one member required at this level: at() throws without it, which the catch turns into a
    // failed parse. The INI section keeps the kind given to the constructor.
    execType_ = data.at("execType").get<int>();
    runOnceOnActive_ = platform::Trim(StringOf(data, "runOnceOnActvie")) == "1";
    const int32_t granularity = MinutesOf(data, "GenTimeInterval");

    current_->SetCode("Defalut");
    if (!current_->ParsePeriodFromText(StringOf(data, "execTime"), error)) {
      qpupdate::WriteUpgradeLog("[TExecPeriodBase.ParsePeriodFromJson]" + error);
      return false;
    }
    // Set after ParsePeriodFromText, whose Clear puts the interval back to one minute.
    current_->SetGenInterval(granularity);

    timePeriods_.clear();
    if (const auto it = data.find("execTimes"); it != data.end() && it->is_array()) {
      for (const nlohmann::json& item : *it) {
        intf::IntfPtr<ITimePeriod> set = intf::MakeIntf<TTimePeriod>();
        if (!set->ParsePeriodFromText(StringOf(item, "execTime"), error)) {
          qpupdate::WriteUpgradeLog("[TExecPeriodBase.ParsePeriodFromJson]" + error);
          return false;
        }
        set->SetCode(StringOf(item, "code"));
        set->SetGenInterval(granularity);
        // The marked set takes the place of the one built from execTime; if several are marked,
        // the last wins.
        if (platform::Trim(StringOf(item, "isDefalut")) == "1") current_ = set;
        timePeriods_.push_back(set);
      }
    }
    // Runs last, so that settings a kind makes on the current set reach the one chosen above.
    return DoParsePeriodFromJson(json, error);
  } catch (const std::exception& e) {
    error = std::string("[TExecPeriodBase.ParsePeriodFromJson]") + e.what();
    return false;
  }
}

bool TExecPeriodBase::SupportArea(const std::string& areaCode) {
  if (areaCode.size() != 2 && areaCode.size() != 4) return false;
  // "13" becomes "1300" and matches a stored "1300" or the catch-all "0000"; "1301" does not match
  // a stored "1300".
  const std::string code = areaCode.size() == 2 ? areaCode + "00" : areaCode;
  for (const std::string& stored : areaCodes_) {
    if (stored.size() != 4) continue;
    qpupdate::WriteUpgradeLog("TExecPeriodBase[" + stored + "].SupportArea[" + code + "]");
    if (stored == code || stored == "0000") return true;
  }
  return false;
}

void TExecPeriodBase::ApplyClockBackRule() {
  const platform::TDateTime now = PeriodEnvironment().now();
  // A last run later than now means the clock was set back. That run is forgotten and the current
  // set is dated now, so neither holds a date in the future.
  if (now < lastExecTime_) {
    lastExecTime_ = 0;
    current_->SetGenDate(now);
  }
}

bool TExecPeriodBase::IsArrivalYear() {
  PeriodEnvironment().reseed();
  // A period that has not run yet passes with run-once-on-active whatever the hook says; the month
  // and date checks repeat this.
  return DoArrivalExecYear() || (NeverExecuted() && runOnceOnActive_);
}

bool TExecPeriodBase::IsArrivalMonth() {
  PeriodEnvironment().reseed();
  // Calls the year check first, as the date check calls this one. The hooks therefore run in the
  // order year, month, date, and a hook is not reached when the check above it fails.
  return (IsArrivalYear() && DoArrivalExecMonth()) || (NeverExecuted() && runOnceOnActive_);
}

bool TExecPeriodBase::IsArrivalDate() {
  PeriodEnvironment().reseed();
  return (IsArrivalMonth() && DoArrivalExecDate()) || (NeverExecuted() && runOnceOnActive_);
}

bool TExecPeriodBase::IsArrival() {
  // The command passes over every hook, the time windows included.
  if (IsImmediateExecOnce()) return true;
  PeriodEnvironment().reseed();
  return IsArrivalDate() && DoArrivalExecTime();
}

bool TExecPeriodBase::DoArrivalExecTime() {
  // A kind can override GetTimePeriod to give the day a set of its own.
  intf::IntfPtr<ITimePeriod> set = GetTimePeriod();
  return (set && set->IsArrival(detectInterval_)) || (NeverExecuted() && runOnceOnActive_);
}

void TExecPeriodBase::DoOnArrival() {
  executing_ = true;
  try {
    if (onArrival_) onArrival_();
  } catch (const std::exception& e) {
    // The exception ends here; if it went further, executing_ would stay true and no later tick
    // could start a run.
    qpupdate::WriteUpgradeLog(std::string("[TExecPeriodBase.DoOnArrival]") + e.what());
  }
  executing_ = false;
  lastExecTime_ = PeriodEnvironment().now();
}

void TExecPeriodBase::DoPeroidTimerHandle() {
  qpupdate::TLogMarkScope mark("TExecPeriodBase.DoPeroidTimerHandle");
  // Off for the length of the tick and armed again at the end, so a run longer than the interval
  // is not overlapped and the next wait starts after it.
  SetTimerEnabled(false);
  try {
    qpupdate::LogText("任务" + Describe() + "到达检测时间。");
    bool started = false;
    if (!executing_ && IsArrival()) {
      // Kept because both the next line and DoOnArrival overwrite the value that a declined run
      // needs back.
      const platform::TDateTime lastRun = lastExecTime_;
      lastExecTime_ = PeriodEnvironment().now();
      qpupdate::LogText("任务" + Describe() + "到到达执行时间。");
      // Cleared first, because a task that throws does not set it; such a tick still counts as a
      // run.
      arrivalDeclined_ = false;
      DoOnArrival();
      if (arrivalDeclined_) {
        lastExecTime_ = lastRun;  // nothing ran: not counted, the command stays
      } else {
        ++hasExecCount_;
        started = true;
      }
    }
    // Set after the check, so that hooks comparing dates still saw the previous tick.
    lastDetectTime_ = PeriodEnvironment().now();
    SavePersistDatas(started);
  } catch (const std::exception& e) {
    qpupdate::LogText(std::string("[TExecPeriodBase.DoPeroidTimerHandle]") + e.what());
  }
  // active_ can have been cleared during the run. When Activate makes the first call it is still
  // false, and Activate arms the timer itself.
  if (active_) SetTimerEnabled(true);
}

void TExecPeriodBase::Activate(bool value) {
  if (value == active_) return;
  qpupdate::LogText("任务" + Describe() + (value ? "被激活。" : "被终止。"));
  // Checks at once, without waiting for the first interval.
  if (value) DoPeroidTimerHandle();
  active_ = value;
  SetTimerEnabled(value);
}

bool TExecPeriodBase::IsImmediateExecOnce() const {
  std::error_code ec;
  if (!fs::is_regular_file(persistFile_, ec)) return false;
  // Read from the file each time, so a command written there in the meantime is found at the next
  // tick. Its section is not tied to a period kind.
  return platform::ini::ReadString(persistFile_, "command", "ImmediateExecOnce", "0") == "1";
}

void TExecPeriodBase::SetImmediateExecOnce(bool value) {
  std::error_code ec;
  fs::create_directories(persistFile_.parent_path(), ec);
  if (!platform::ini::WriteString(persistFile_, "command", "ImmediateExecOnce", value ? "1" : "0"))
    qpupdate::WriteUpgradeLog("[IniWriteValueStr]cannot write " + persistFile_.string());
}

void TExecPeriodBase::SavePersistDatas(bool clearCommand) {
  qpupdate::TLogMarkScope mark("TExecPeriodBase.SavePersistDatas");
  try {
    std::error_code ec;
    if (persistFile_.empty() || !fs::is_regular_file(persistFile_, ec)) return;
    platform::IniFile ini(persistFile_);
    // Loads before writing, so that entries not set here survive the save.
    ini.Load();
    if (owner_ != nullptr) {
      ini.WriteString(section_, "TaskName", owner_->GetTaskName());
      ini.WriteString(section_, "TaskVersion", owner_->GetTaskVersion());
    }
    ini.WriteString(section_, "AreaCode", JoinComma(areaCodes_));
    ini.WriteInteger(section_, "ExecType", execType_);
    ini.WriteInteger(section_, "ExecLevel", execLevel_);
    ini.WriteString(section_, "LastExecTime", platform::FormatDateTime(kStampPattern, lastExecTime_));
    ini.WriteString(section_, "LastDetectTime", platform::FormatDateTime(kStampPattern, lastDetectTime_));
    ini.WriteInteger(section_, "HasExecCount", hasExecCount_);
    ini.WriteString(section_, "Executing", executing_ ? "True" : "False");
    // Only a tick that started the task uses up the one-shot command.
    if (clearCommand) ini.WriteString("command", "ImmediateExecOnce", "0");
    DoSavePersist(ini);
    if (!ini.Save()) throw std::runtime_error(ini.LastError());
    qpupdate::WriteUpgradeLog("保存任务[" + taskId_ + "]持久化数据：LastExecTime[" +
                              platform::FormatDateTime(kStampPattern, lastExecTime_) + "]");
    // Loads and saves the same file by itself, so it must follow ini.Save(); in the other order
    // the copy in ini, loaded earlier, would overwrite what the set wrote. The named sets are not
    // stored.
    current_->SavePersist(persistFile_, section_);
  } catch (const std::exception& e) {
    qpupdate::LogText(std::string("[TExecPeriodBase.SavePersistDatas]") + e.what());
  }
}

void TExecPeriodBase::LoadPersistDatas() {
  std::error_code ec;
  if (!fs::is_regular_file(persistFile_, ec)) return;
  platform::IniFile ini(persistFile_);
  ini.Load();
  // Values out of their range read as missing.
  execLevel_ = ini.ReadInteger(section_, "ExecLevel", 0);
  if (execLevel_ < 0 || execLevel_ > 2) execLevel_ = 0;
  const std::string stored = ini.ReadString(section_, "LastExecTime", "");
  lastExecTime_ = platform::ParseDateTime(stored).value_or(0.0);
  // A counter that could not count one more run reads as missing too.
  hasExecCount_ = ini.ReadInteger(section_, "HasExecCount", 0);
  if (hasExecCount_ < 0 || hasExecCount_ == INT32_MAX) hasExecCount_ = 0;
  lastDetectTime_ = platform::ParseDateTime(ini.ReadString(section_, "LastDetectTime", "")).value_or(0.0);
  qpupdate::WriteUpgradeLog("加载任务[" + taskId_ + "]持久化数据[" + persistFile_.string() + "]：LastExecTime[" + stored +
                            "][" + platform::FormatDateTime(kStampPattern, lastExecTime_) + "]");
  // Reads the section this set was saved to; the kind's own values follow from the INI already
  // loaded.
  current_->LoadPersist(persistFile_, section_);
  DoLoadPersist(ini);
}

}  // namespace voreltabgup

#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriodBase.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "QPUpdate/common/UpgradeLog.h"
#include "platform/IniFile.h"

namespace voreltabgup {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDayMs = 86400000;
constexpr const char* kStampPattern = "yyyy-mm-dd hh:nn:ss";

std::mutex& EnvLock() {
  static std::mutex lock;
  return lock;
}

TPeriodEnvironment RealEnvironment() {
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  TPeriodEnvironment env;
  env.now = [] { return platform::Now(); };
  env.reseed = [engine] { engine->seed(std::random_device{}()); };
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
  return std::clamp<int64_t>(std::llround(fraction * kDayMs), 0, kDayMs);
}

platform::TDateTime FromDayMs(int64_t ms) { return static_cast<double>(ms) / kDayMs; }

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// Items separated by "," or blanks; an item may be quoted.
std::vector<std::string> SplitItems(std::string_view text) {
  std::vector<std::string> items;
  std::string current;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') {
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
    std::string t = Trim(item);
    if (!t.empty()) kept.push_back(std::move(t));
  }
  return kept;
}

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
  return FromDayMs((parts[0] * 3600LL + parts[1] * 60LL + parts[2]) * 1000LL);
}

// ---- TTimePeriod -------------------------------------------------------------

void TTimePeriod::Clear() {
  genDate_ = 0;
  windows_.clear();
  execTimeCount_ = 1;
  randExec_ = true;
  genInterval_ = 60000;
}

void TTimePeriod::SetExecTimeCount(int32_t value) {
  if (value == execTimeCount_ || value <= 0) return;
  execTimeCount_ = value;
  if (!times_.empty()) Generate();
}

void TTimePeriod::Generate() {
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
    if (s < genNow) s = genNow;
    if (s <= e && genNow <= e) {
      if (s == e) {
        times_.push_back(FromDayMs(e));
      } else {
        total += e - s;
        counted.push_back({s, e});
      }
    }
  }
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
    int64_t c = static_cast<int64_t>(std::nearbyint(static_cast<double>(k) * step)) * genInterval_;
    for (const Counted& w : counted) {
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
    genDate_ = now;
    return false;
  }
  if (genDay < today || times_.size() != static_cast<size_t>(execTimeCount_)) Generate();
  const int64_t nowMs = DayMs(now);
  for (const platform::TDateTime t : times_) {
    const int64_t tm = DayMs(t);
    if (nowMs >= tm && nowMs - tm <= intervalMs) return true;
  }
  return false;
}

bool TTimePeriod::ParsePeriodFromText(const std::string& text, std::string& error) {
  error.clear();
  Clear();
  try {
    for (const std::string& item : SplitItems(text)) {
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
  execTimeCount_ = ini.ReadInteger(section, "ExecTimeCount", 1);
  times_.clear();
  for (const std::string& item : SplitItems(ini.ReadString(section, "ExecTimes", "")))
    times_.push_back(ParseTimeOfDay(item).value_or(0.0));
  genDate_ = platform::ParseDateTime(ini.ReadString(section, "ExecTimeToday", "")).value_or(0.0);
  qpupdate::WriteUpgradeLog("保存任务持久化数据：ExecTimeToday[" + platform::FormatDateTime(kStampPattern, genDate_) + "]");
}

}  // namespace voreltabgup

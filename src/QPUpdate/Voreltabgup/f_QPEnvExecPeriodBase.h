// Time windows of the execution periods: a window set holds daily windows
// ("hh:nn:ss--hh:nn:ss,..."), draws today's execution times inside them (at
// random or evenly spread, at GenInterval granularity), answers at each tick
// whether one of those times has just been reached, and keeps today's times
// in the period's section of UpdateTaskPersist.dat.
//
// The clock, the random source and the short pauses between draws come from
// TPeriodEnvironment, so they can be replaced (tests run on fixed dates and
// draws).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "base/intf/Interface.h"
#include "QPUpdate/Voreltabgup/f_QPEnvTaskMgrInterface.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"

namespace voreltabgup {

struct TPeriodEnvironment {
  std::function<platform::TDateTime()> now;
  // Seeds the random source afresh (from a new GUID by default).
  std::function<void()> reseed;
  // A random integer in [0, upper); upper > 0.
  std::function<int(int upper)> random;
  // The pause between draws and windows.
  std::function<void(int milliseconds)> pause;
};

// The most execution times a day can hold (one a minute, the finest
// granularity a period item can give). A larger count, stored or set, is
// taken as missing.
inline constexpr int32_t kMaxExecTimesPerDay = 1440;

// The environment in use; SetPeriodEnvironment({}) restores the real one.
const TPeriodEnvironment& PeriodEnvironment();
void SetPeriodEnvironment(TPeriodEnvironment environment);

// A time of day as text: "hh:nn:ss" with two-digit parts; std::nullopt
// otherwise (hours need two digits only for ordering; one digit is read).
std::optional<platform::TDateTime> ParseTimeOfDay(std::string_view text);

class ITimePeriod : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0x3C0E5E30, 0x7D1B, 0x4C55, {0x8A, 0x0B, 0x51, 0x2E, 0x44, 0x90, 0x1F, 0x63}};
  using Window = std::pair<platform::TDateTime, platform::TDateTime>;

  virtual std::string GetCode() = 0;
  virtual bool GetRandExec() = 0;
  virtual std::vector<Window> GetWindows() = 0;
  virtual int32_t GetExecTimeCount() = 0;
  virtual int32_t GetGenInterval() = 0;
  virtual platform::TDateTime GetGenDate() = 0;
  virtual void SetRandExec(bool value) = 0;
  virtual void SetExecTimeCount(int32_t value) = 0;
  virtual void SetGenInterval(int32_t milliseconds) = 0;
  virtual void SetGenDate(platform::TDateTime value) = 0;
  virtual void SetCode(const std::string& code) = 0;
  virtual void Clear() = 0;
  virtual bool IsArrival(int32_t intervalMs) = 0;
  virtual bool ParsePeriodFromText(const std::string& text, std::string& error) = 0;
  virtual void SavePersist(const std::filesystem::path& file, const std::string& section) = 0;
  virtual void LoadPersist(const std::filesystem::path& file, const std::string& section) = 0;
};

class TTimePeriod final : public intf::TInterfacedObject<ITimePeriod> {
 public:
  TTimePeriod() { Clear(); }

  std::string GetCode() override { return code_; }
  bool GetRandExec() override { return randExec_; }
  std::vector<Window> GetWindows() override { return windows_; }
  int32_t GetExecTimeCount() override { return execTimeCount_; }
  int32_t GetGenInterval() override { return genInterval_; }
  platform::TDateTime GetGenDate() override { return genDate_; }
  void SetRandExec(bool value) override { randExec_ = value; }
  void SetExecTimeCount(int32_t value) override;
  void SetGenInterval(int32_t milliseconds) override { genInterval_ = milliseconds <= 0 ? 60000 : milliseconds; }
  void SetGenDate(platform::TDateTime value) override { genDate_ = value; }
  void SetCode(const std::string& code) override { code_ = code; }
  void Clear() override;
  bool IsArrival(int32_t intervalMs) override;
  bool ParsePeriodFromText(const std::string& text, std::string& error) override;
  void SavePersist(const std::filesystem::path& file, const std::string& section) override;
  void LoadPersist(const std::filesystem::path& file, const std::string& section) override;

  // Today's execution times (times of day).
  const std::vector<platform::TDateTime>& Times() const { return times_; }
  // Draws today's times now.
  void Generate();

 private:
  void RandomDraw();
  void EvenSpread();

  platform::TDateTime genDate_ = 0;
  std::vector<Window> windows_;
  std::vector<platform::TDateTime> times_;
  int32_t execTimeCount_ = 1;
  bool randExec_ = true;
  int32_t genInterval_ = 60000;
  std::string code_;
};

// ---- Execution periods ---------------------------------------------------------

class IServiceLoop;

// The loop whose timers drive the periods (the service's main loop); without
// one a period's timer stays idle and ticks only when called.
void SetPeriodTimerLoop(IServiceLoop* loop);

inline constexpr const char* kUpdateTaskPersistFile = "UpdateTaskPersist.dat";

// The base of every period kind: common members of a period item, area
// codes, the arrival chain year -> month -> date -> time, the tick, and the
// period's section "period<kind>" of UpdateTaskPersist.dat.
class TExecPeriodBase : public intf::TInterfacedObject<IExecPeriod> {
 public:
  TExecPeriodBase(int execType, std::string taskId);
  ~TExecPeriodBase() override;

  // IExecPeriod
  bool SupportArea(const std::string& areaCode) override;
  void Activate(bool value) override;
  bool GetExecuting() override { return executing_; }
  void SetExecuting(bool value) override { executing_ = value; }
  void SetTaskID(const std::string& taskId) override { taskId_ = taskId; }
  bool ParsePeriodFromJson(const std::string& json, std::string& error) override;
  void SetOwnerTask(ITask* task) override;
  void LoadPersistDatas() override;

  bool GetActive() const { return active_; }
  const std::vector<std::string>& GetAreaCodes() const { return areaCodes_; }
  int GetExecType() const { return execType_; }
  const std::string& GetTaskID() const { return taskId_; }
  const std::filesystem::path& GetPersistFile() const { return persistFile_; }
  void SetPersistFile(std::filesystem::path file) { persistFile_ = std::move(file); }
  int32_t GetHasExecCount() const { return hasExecCount_; }
  void SetHasExecCount(int32_t value) { hasExecCount_ = value; }
  bool GetRunOnceOnActive() const { return runOnceOnActive_; }
  void SetRunOnceOnActive(bool value) { runOnceOnActive_ = value; }
  int32_t GetDetectInterval() const { return detectInterval_; }
  void SetDetectInterval(int32_t milliseconds);
  void SetOnArrival(std::function<void()> handler) { onArrival_ = std::move(handler); }
  bool IsImmediateExecOnce() const;
  void SetImmediateExecOnce(bool value);
  platform::TDateTime LastExecTime() const { return lastExecTime_; }
  platform::TDateTime LastDetectTime() const { return lastDetectTime_; }
  int ExecLevel() const { return execLevel_; }
  const std::string& Section() const { return section_; }
  std::vector<intf::IntfPtr<ITimePeriod>> TimePeriods() const { return timePeriods_; }

  void ResetPeriod();
  bool IsArrivalYear();
  bool IsArrivalMonth();
  bool IsArrivalDate();
  bool IsArrival();
  // Writes the period's keys; `clearCommand` (a tick that started the task)
  // also sets [command] ImmediateExecOnce to 0.
  void SavePersistDatas(bool clearCommand = false);
  // One tick of the detection timer.
  void DoPeroidTimerHandle();

 protected:
  virtual intf::IntfPtr<ITimePeriod> GetTimePeriod() { return current_; }
  virtual void DoOnArrival();
  virtual void DoSavePersist(platform::IniFile& /*ini*/) {}
  virtual void DoLoadPersist(const platform::IniFile& /*ini*/) {}
  virtual bool DoParsePeriodFromJson(const std::string& json, std::string& error) = 0;
  virtual bool DoArrivalExecYear() { return true; }
  virtual bool DoArrivalExecMonth() { return true; }
  virtual bool DoArrivalExecDate() { return true; }
  virtual bool DoArrivalExecTime();

  bool NeverExecuted() const { return lastExecTime_ == 0; }
  // A clock moved back before the last run: the period counts as never
  // executed and today's times are drawn again from now.
  void ApplyClockBackRule();
  bool SectionHasKeys(const platform::IniFile& ini) const { return !ini.ReadSection(section_).empty(); }
  intf::IntfPtr<ITimePeriod> CurrentTimePeriod() const { return current_; }
  void SetCurrentTimePeriod(intf::IntfPtr<ITimePeriod> set) { current_ = std::move(set); }
  void SetExecLevel(int level) { execLevel_ = level; }
  std::string Describe() const;

 private:
  struct Timer;
  void SetTimerEnabled(bool enabled);

  int32_t detectInterval_ = 60000;
  bool active_ = false;
  bool runOnceOnActive_ = false;
  bool executing_ = false;
  // Set by the owner task's arrival when the task was busy and ran nothing.
  bool arrivalDeclined_ = false;
  std::vector<std::string> areaCodes_;
  int execType_;
  std::string taskId_;
  ITask* owner_ = nullptr;
  int execLevel_ = 0;
  intf::IntfPtr<ITimePeriod> current_;
  std::vector<intf::IntfPtr<ITimePeriod>> timePeriods_;
  std::function<void()> onArrival_;
  platform::TDateTime lastExecTime_ = 0;
  platform::TDateTime lastDetectTime_ = 0;
  std::filesystem::path persistFile_;
  int32_t hasExecCount_ = 0;
  std::string section_;
  std::shared_ptr<Timer> timer_;
};

}  // namespace voreltabgup

// Execution periods on a fixed clock: the common members of a period item,
// area codes, the arrival chain, the tick, the timer on the loop and
// UpdateTaskPersist.dat, including the installer's one-shot command written
// by a second process.
#include <gtest/gtest.h>

#include <filesystem>

#include "QPUpdate/Voreltabgup/doubles/ServiceDoubles.h"
#include "QPUpdate/Voreltabgup/ServiceInterfaces.h"
#include "QPUpdate/Voreltabgup/f_QPEnvExecPeriodBase.h"
#include "QPUpdate/Voreltabgup/f_QPEnvTaskMgrImpl.h"
#include "QPUpdate/Voreltabgup/f_QPEnvUpdateTask.h"
#include "QPUpdate/Voreltabgup/f_UpgradeSchedulerIntf.h"
#include "platform/IniFile.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace voreltabgup;
using platform::TDateTime;

namespace {

TDateTime At(int y, int mo, int d, int h, int mi, int s = 0) { return *platform::EncodeDateTime(y, mo, d, h, mi, s); }

// A kind whose level hooks answer as told and count their calls.
class TTestPeriod final : public TExecPeriodBase {
 public:
  // The kind number names the section in the persist file, so the default of 5 makes the tests
  // below read "period5".
  explicit TTestPeriod(const std::string& taskId, int kind = 5) : TExecPeriodBase(kind, taskId) {}
  bool year = true, month = true, date = true;
  // One letter per level asked, in the order of the calls; a missing letter shows that the chain
  // stopped before that level.
  std::string calls;
  int arrivals = 0;

 protected:
  // Stands for a kind that refuses its own members. It searches for the exact text without blanks,
  // so a table row has to spell it that way.
  bool DoParsePeriodFromJson(const std::string& json, std::string& error) override {
    if (json.find("\"period\":\"bad\"") != std::string::npos) {
      error = "period bad";
      return false;
    }
    return true;
  }
  bool DoArrivalExecYear() override {
    calls += "Y";
    return year;
  }
  bool DoArrivalExecMonth() override {
    calls += "M";
    return month;
  }
  bool DoArrivalExecDate() override {
    calls += "D";
    return date;
  }
};

// A loop that keeps the single shots for the test to fire.
class TManualLoop final : public IServiceLoop {
 public:
  struct Shot {
    std::chrono::milliseconds delay;
    std::function<void()> task;
  };
  std::vector<Shot> shots;
  // Nothing runs by itself: the task waits in shots until the test calls it, which makes a timer
  // tick a plain function call.
  void RunAfter(std::chrono::milliseconds delay, std::function<void()> task) override {
    shots.push_back({delay, std::move(task)});
  }
  void PumpEvents(std::chrono::milliseconds) override {}
  void RunOnMainAndWait(std::function<void()> task) override { task(); }
  void Quit() override {}
  platform::MessagePoster Poster() override { return {}; }
};

class ExecPeriodTest : public ::testing::Test {
 protected:
  // The folder has to be set before a period is made, because the constructor already creates the
  // persist file in it.
  void SetUp() override {
    folder_ = vltest::TempDir() / "program";
    fs::create_directories(folder_);
    SetUpdateTaskFolder(folder_);
    TPeriodEnvironment env;
    // The clock reads the member at each call, so a test moves the time by assigning now_. Random
    // numbers are always 0 and pauses return at once, which makes the runs repeatable and quick.
    env.now = [this] { return now_; };
    env.reseed = [] {};
    env.random = [](int) { return 0; };
    env.pause = [](int) {};
    SetPeriodEnvironment(env);
  }
  // Folder, environment and timer loop are shared by the process, and the clock function points
  // into this fixture, so they are reset before it goes away.
  void TearDown() override {
    SetPeriodEnvironment({});
    SetUpdateTaskFolder({});
    SetPeriodTimerLoop(nullptr);
  }
  fs::path File() const { return folder_ / kUpdateTaskPersistFile; }
  // Reads the file and not the period, so it shows what was saved. The default "(missing)" tells
  // an absent key from an empty value.
  std::string Key(const std::string& section, const std::string& key) const {
    return platform::ini::ReadString(File(), section, key, "(missing)");
  }
  intf::IntfPtr<TTestPeriod> NewPeriod(const std::string& json) {
    auto period = intf::MakeIntf<TTestPeriod>("T");
    std::string error;
    EXPECT_TRUE(period->ParsePeriodFromJson(json, error)) << error;
    // The id given to the constructor does not last, so it is set again here.
    period->SetTaskID("T");
    // The handler holds a plain pointer. A counted one, stored inside the period it refers to,
    // would keep that period alive for good.
    TTestPeriod* raw = period.get();
    period->SetOnArrival([raw] { ++raw->arrivals; });
    return period;
  }

  fs::path folder_;
  TDateTime now_ = At(2024, 3, 5, 10, 0);
};

TEST_F(ExecPeriodTest, ConstructionCreatesTheFileBesideTheProgram) {
  ASSERT_FALSE(fs::exists(File()));
  auto period = intf::MakeIntf<TTestPeriod>("T", 3);
  EXPECT_TRUE(fs::exists(File()));
  // Derived from the kind, here 3, so two periods of the same kind share one section.
  EXPECT_EQ(period->Section(), "period3");
  EXPECT_EQ(period->GetTaskID(), "") << "reset after construction; the task sets it";
  // This is the value before any parse. Parsing an item without DetectInterval raises it to
  // 900000.
  EXPECT_EQ(period->GetDetectInterval(), 60000);
}

TEST_F(ExecPeriodTest, CommonMembersTable) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    int32_t detectMs;
    std::vector<std::string> areas;
    bool runOnce;
    int32_t genMs;
    std::string currentCode;
    size_t windows;
  };
  // DetectInterval and GenTimeInterval are given in minutes and kept in milliseconds: " 2 "
  // becomes 120000 and "30" becomes 1800000. A missing or unreadable interval falls back to 15
  // minutes, but 0 or a negative number becomes 1 minute, so the timer never spins.
  // runOnceOnActvie is on for "1" with blanks around it and off for "true". The member names are
  // spelled as the JSON has them.
  const Case cases[] = {
      {"defaults", R"({"execType":5})", true, 900000, {}, false, 900000, "Defalut", 0},
      {"interval 0", R"({"execType":5,"DetectInterval":0})", true, 60000, {}, false, 900000, "Defalut", 0},
      {"interval -5", R"({"execType":5,"DetectInterval":"-5"})", true, 60000, {}, false, 900000, "Defalut", 0},
      {"interval as text", R"({"execType":5,"DetectInterval":" 2 "})", true, 120000, {}, false, 900000, "Defalut", 0},
      {"interval not a number", R"({"execType":5,"DetectInterval":"x"})", true, 900000, {}, false, 900000, "Defalut", 0},
      {"members", R"({"execType":5,"areaCode":[" 4400 ","0000"],"runOnceOnActvie":" 1 ","GenTimeInterval":"30","execTime":"08:00:00--09:00:00,10:00:00--10:00:00"})",
       true, 900000, {"4400", "0000"}, true, 1800000, "Defalut", 2},
      {"runOnce other text", R"({"execType":5,"runOnceOnActvie":"true"})", true, 900000, {}, false, 900000, "Defalut", 0},
      {"named sets, one default", R"({"execType":5,"execTime":"08:00:00--09:00:00","execTimes":[{"code":"a","execTime":"01:00:00--02:00:00"},{"code":"b","execTime":"03:00:00--04:00:00,05:00:00--06:00:00","isDefalut":"1"}]})",
       true, 900000, {}, false, 900000, "b", 2},
      {"bad window text", R"({"execType":5,"execTime":"08:00:00"})", false, 900000, {}, false, 0, "", 0},
      {"bad named window text", R"({"execType":5,"execTimes":[{"code":"a","execTime":"x"}]})", false, 900000, {}, false, 0, "", 0},
      {"kind's member wrong", R"({"execType":5,"period":"bad"})", false, 900000, {}, false, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto period = intf::MakeIntf<TTestPeriod>("T");
    std::string error;
    ASSERT_EQ(period->ParsePeriodFromJson(c.json, error), c.ok) << error;
    // For a refused item an error text is required and the other columns of the row are not looked
    // at.
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(period->GetDetectInterval(), c.detectMs);
    EXPECT_EQ(period->GetAreaCodes(), c.areas);
    EXPECT_EQ(period->GetRunOnceOnActive(), c.runOnce);
    std::vector<intf::IntfPtr<ITimePeriod>> sets = period->TimePeriods();
    intf::IntfPtr<ITimePeriod> current;
    // The current set: the named default when there is one, else the "Defalut" set.
    for (auto& s : sets)
      if (s->GetCode() == c.currentCode) current = s;
    // Only the "Defalut" set may be absent from the list; a row that expects a named set, such as
    // "b", fails if it is not there.
    if (!current) {
      EXPECT_EQ(c.currentCode, "Defalut");
    } else {
      EXPECT_EQ(current->GetWindows().size(), c.windows);
      EXPECT_EQ(current->GetGenInterval(), c.genMs);
    }
  }
  std::string error;
  auto period = intf::MakeIntf<TTestPeriod>("T");
  EXPECT_FALSE(period->ParsePeriodFromJson(R"({"execType":5,"execTime":"08:00:00"})", error));
  // The prefix shows that the text of the window parser is passed on to the caller and not
  // replaced.
  EXPECT_TRUE(error.starts_with("[TTimePeriod.ParsePeriodFromText]")) << error;
}

TEST_F(ExecPeriodTest, SupportAreaTable) {
  struct Case {
    std::vector<std::string> stored;
    std::string given;
    bool supported;
  };
  // A given code of two digits counts as that code with "00" added: "11" matches a stored "1100",
  // and "44" does not match a stored "44" because it is compared as "4400". "0000" stands for
  // every area, but the given code must still have two or four digits, so "440" is refused. An
  // empty list supports nothing.
  const Case cases[] = {
      {{"1100"}, "11", true},        {{"1100"}, "1100", true},   {{"1100"}, "110", false},
      {{"1100"}, "110000", false},   {{"0000"}, "44", true},     {{"0000"}, "4401", true},
      {{"0000"}, "440", false},      {{"44"}, "44", false},      {{"4400", "1100"}, "1100", true},
      {{}, "1100", false},
  };
  for (const Case& c : cases) {
    std::string areas;
    // Joins the codes as quoted JSON strings; the comma is written from the second one on, giving
    // "4400","1100" for two codes.
    for (const std::string& a : c.stored) areas += (areas.empty() ? "\"" : ",\"") + a + "\"";
    auto period = NewPeriod(R"({"execType":5,"areaCode":[)" + areas + "]}");
    EXPECT_EQ(period->SupportArea(c.given), c.supported) << areas << " / " << c.given;
  }
}

TEST_F(ExecPeriodTest, ArrivalChainShortCircuitsInOrder) {
  struct Case {
    const char* name;
    bool year, month, date;
    bool runOnce;
    bool executedBefore;
    bool arrival;
    std::string calls;
  };
  // The time window 10:00:00--10:00:00 is reached at 10:00 (checked last).
  const Case cases[] = {
      {"all levels", true, true, true, false, false, true, "YMD"},
      {"year not due", false, true, true, false, false, false, "Y"},
      {"month not due", true, false, true, false, false, false, "YM"},
      {"date not due", true, true, false, false, false, false, "YMD"},
      {"run once when never executed", false, false, false, true, false, true, "YMD"},
      {"run once after an execution", false, false, false, true, true, false, "Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto period = NewPeriod(std::string(R"({"execType":5,"execTime":"10:00:00--10:00:00","runOnceOnActvie":")") +
                            (c.runOnce ? "1" : "0") + "\"}");
    period->year = c.year;
    period->month = c.month;
    period->date = c.date;
    // The flags are all false in this row, so it is the run once rule that lets this first tick
    // run. The letters it leaves are cleared, and calls then holds those of IsArrival alone.
    if (c.executedBefore) {
      period->DoPeroidTimerHandle();  // all levels due: one run
      period->calls.clear();
      period->year = c.year;
    }
    now_ = At(2024, 3, 5, 10, 0);
    EXPECT_EQ(period->IsArrival(), c.arrival);
    EXPECT_EQ(period->calls, c.calls);
  }
}

TEST_F(ExecPeriodTest, TickRunsSavesAndRoundTrips) {
  auto period = NewPeriod(R"({"execType":5,"areaCode":["4400","1100"],"execTime":"10:00:00--10:00:00"})");
  period->SetExecuting(false);
  // One hour before the window: the tick saves that it looked but records no execution.
  now_ = At(2024, 3, 5, 9, 0);
  period->DoPeroidTimerHandle();  // not due yet
  EXPECT_EQ(period->arrivals, 0);
  // This is how the time value 0 is written; it means that the period has never executed.
  EXPECT_EQ(Key("period5", "LastExecTime"), "1899-12-30 00:00:00");
  EXPECT_EQ(Key("period5", "LastDetectTime"), "2024-03-05 09:00:00");
  EXPECT_EQ(Key("period5", "Executing"), "False");

  // The window has no length and began five minutes ago, and the tick still runs it: a start that
  // was missed is made up for. LastExecTime gets the time of the tick, not 10:00:00.
  now_ = At(2024, 3, 5, 10, 5);
  period->DoPeroidTimerHandle();
  EXPECT_EQ(period->arrivals, 1);
  EXPECT_EQ(period->GetHasExecCount(), 1);
  EXPECT_EQ(Key("period5", "LastExecTime"), "2024-03-05 10:05:00");
  EXPECT_EQ(Key("period5", "HasExecCount"), "1");
  EXPECT_EQ(Key("period5", "AreaCode"), "4400,1100");
  EXPECT_EQ(Key("period5", "ExecType"), "5");
  EXPECT_EQ(Key("period5", "ExecLevel"), "0");
  EXPECT_EQ(Key("period5", "ExecTimes"), "10:00:00");
  EXPECT_EQ(Key("period5", "ExecTimeCode"), "Defalut");
  EXPECT_EQ(Key("period5", "TaskName"), "(missing)") << "no owner";

  // A second object of the same kind reads the same section, as a period does after a restart of
  // the program.
  auto again = intf::MakeIntf<TTestPeriod>("T");
  // ExecLevel was saved as 0, so a 2 is put into the file to show that the value is really read
  // and not just left at its start value.
  platform::ini::WriteString(File(), "period5", "ExecLevel", "2");
  again->LoadPersistDatas();
  EXPECT_DOUBLE_EQ(again->LastExecTime(), At(2024, 3, 5, 10, 5));
  EXPECT_DOUBLE_EQ(again->LastDetectTime(), At(2024, 3, 5, 10, 5));
  EXPECT_EQ(again->GetHasExecCount(), 1);
  EXPECT_EQ(again->ExecLevel(), 2);

  platform::ini::WriteString(File(), "period5", "LastExecTime", "garbage");
  again->LoadPersistDatas();
  // A time that cannot be read loads as 0, the same as never executed, and does not stop the load.
  EXPECT_EQ(again->LastExecTime(), 0.0);
}

// Runs in a process of its own, as the installer does. The first argument is the path of the
// persist file, and the exit code tells the parent whether the write worked.
VLTEST_CHILD_MAIN(write_immediate_exec_once) {
  return platform::ini::WriteString(args.at(0), "command", "ImmediateExecOnce", "1") ? 0 : 1;
}

TEST_F(ExecPeriodTest, InstallerCommandRunsTheNextTickAndIsUsedUpOnlyByARun) {
  // Never due by its own rules.
  auto period = NewPeriod(R"({"execType":5,"execTime":"23:00:00--23:00:00"})");
  // The year level is off and the window opens at 23:00 while the clock stands at 10:00, so a run
  // below can come from the command alone.
  period->year = false;
  period->DoPeroidTimerHandle();
  ASSERT_EQ(period->arrivals, 0);
  EXPECT_FALSE(period->IsImmediateExecOnce());

  ASSERT_EQ(vltest::SpawnChild("write_immediate_exec_once", {File().string()}).Wait(), 0);
  // The period was not told to load again: the command is looked up in the file, where the other
  // process has put it.
  EXPECT_TRUE(period->IsImmediateExecOnce());
  period->DoPeroidTimerHandle();
  EXPECT_EQ(period->arrivals, 1);
  // Reset by the run, so the next tick does not run a second time for the same command.
  EXPECT_EQ(Key("command", "ImmediateExecOnce"), "0");
  EXPECT_EQ(Key("period5", "HasExecCount"), "1") << "the period's own keys survive next to the command";

  // A tick that skips because the period is executing keeps the command.
  ASSERT_EQ(vltest::SpawnChild("write_immediate_exec_once", {File().string()}).Wait(), 0);
  // A busy period must not use the command up, or the run that the installer asked for would be
  // lost.
  period->SetExecuting(true);
  period->DoPeroidTimerHandle();
  EXPECT_EQ(period->arrivals, 1);
  EXPECT_EQ(Key("command", "ImmediateExecOnce"), "1");
  period->SetExecuting(false);
  period->DoPeroidTimerHandle();
  EXPECT_EQ(period->arrivals, 2);
  EXPECT_EQ(Key("command", "ImmediateExecOnce"), "0");
}

TEST_F(ExecPeriodTest, TimerOnTheLoopTicksWhileActive) {
  TManualLoop loop;
  SetPeriodTimerLoop(&loop);
  // Run once makes the first tick arrive without a window, and an interval of 2 minutes gives the
  // 120000 ms checked below.
  auto period = NewPeriod(R"({"execType":5,"DetectInterval":2,"runOnceOnActvie":"1"})");
  // Parsing alone arms no timer; that is left to Activate.
  ASSERT_TRUE(loop.shots.empty());
  // The first tick happens inside this call, before it returns, and one shot is then left with the
  // loop.
  period->Activate(true);
  EXPECT_EQ(period->arrivals, 1) << "one tick at once; never executed and run once";
  EXPECT_TRUE(period->GetActive());
  ASSERT_EQ(loop.shots.size(), 1u);
  EXPECT_EQ(loop.shots[0].delay, std::chrono::milliseconds(120000));
  loop.shots[0].task();  // the timer fires
  EXPECT_EQ(Key("period5", "LastDetectTime"), "2024-03-05 10:00:00");
  // Each tick asks for the next one, so there is a single shot waiting and ticks cannot pile up.
  ASSERT_EQ(loop.shots.size(), 2u) << "armed again after the tick";
  period->Activate(false);
  // The clock moves on so that a tick would show: LastDetectTime would become 11:00:00.
  now_ = At(2024, 3, 5, 11, 0);
  // A shot handed to the loop cannot be taken back, so it has to find out by itself that its timer
  // was stopped. It must neither tick nor arm a new shot.
  loop.shots[1].task();  // a stale shot of the stopped timer
  EXPECT_EQ(Key("period5", "LastDetectTime"), "2024-03-05 10:00:00");
  EXPECT_EQ(loop.shots.size(), 2u);
}

TEST_F(ExecPeriodTest, ActiveTaskPeriodRunsTheTaskThroughTheRunner) {
  // The kind must be registered before the task is parsed, since the parser makes the periods of
  // the list through this function.
  RegisterExecPeriodKind(5, [](const std::string& id) { return intf::IntfPtr<IExecPeriod>(new TTestPeriod(id)); });
  auto task = intf::MakeIntf<TTask>();
  // The period lists "0000" and therefore supports this area.
  task->SetAreaCode("4400");
  std::string error;
  ASSERT_TRUE(task->ParseFromJson(
      R"({taskID:"T",taskName:"N",taskVersion:"2",params:[],execPeriods:[{execType:5,areaCode:["0000"],runOnceOnActvie:"1"}]})",
      error))
      << error;
  int runs = 0;
  // The factory counts the runs and answers no task object; the period still counts such a run as
  // an execution.
  task->SetUpdateTaskFactory([&runs] {
    ++runs;
    return intf::IntfPtr<IEnvUpdateTask>();
  });
  // Activating the task activates its period, which ticks at once, and run once makes that tick a
  // run.
  task->SetActive(true);
  EXPECT_EQ(runs, 1);
  // The name can be saved here because the period belongs to a task; a period without an owner
  // leaves the key out.
  EXPECT_EQ(Key("period5", "TaskName"), "N");
  EXPECT_EQ(Key("period5", "TaskVersion"), "2");
  EXPECT_EQ(Key("period5", "HasExecCount"), "1");
  // Runs from commands leave the period alone.
  task->ExecuteTask();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Key("period5", "HasExecCount"), "1");
  task->SetActive(false);
}

// The scheduler's round runs a hook: a period tick served while a run
// started by a command is under way.
using HookScheduler = THookScheduler;

TEST_F(ExecPeriodTest, ATickDuringARunRunsNothingAndKeepsTheInstallerCommand) {
  RegisterExecPeriodKind(5, [](const std::string& id) { return intf::IntfPtr<IExecPeriod>(new TTestPeriod(id)); });
  vltest::WriteFile(folder_ / "QPUpdate.ini", "[ClientInfo]\r\n");
  HookScheduler scheduler;
  SetUpgradeScheduler(&scheduler);
  auto task = intf::MakeIntf<TTask>();
  task->SetAreaCode("4400");
  std::string error;
  ASSERT_TRUE(task->ParseFromJson(std::string("{taskID:\"") + kQPEnvUpdateTaskId +
                                      "\",taskName:\"N\",taskVersion:\"2\",params:[],execPeriods:[{execType:5,"
                                      "areaCode:[\"0000\"],execTime:\"23:00:00--23:00:00\"}]}",
                                  error))
      << error;
  // A plain pointer to an object the task owns; it is good for as long as the task keeps its list
  // of periods.
  auto* period = dynamic_cast<TTestPeriod*>(task->GetExecPeriods()->Item(0).get());
  ASSERT_NE(period, nullptr);
  period->year = false;  // never due by its own rules
  ASSERT_EQ(vltest::SpawnChild("write_immediate_exec_once", {File().string()}).Wait(), 0);

  int rounds = 0;
  // Called from inside a run, which lets the test tick the period while the task is busy. The tick
  // is limited to the first round, so the later run is a plain one.
  scheduler.duringWork = [&] {
    ++rounds;
    if (rounds == 1) period->DoPeroidTimerHandle();  // the task is busy: it answers 1
  };
  EXPECT_EQ(task->ExecuteTask(), 0);  // the run a command started
  EXPECT_EQ(rounds, 1) << "the tick inside the run started no run of its own";
  EXPECT_EQ(Key("command", "ImmediateExecOnce"), "1") << "nothing ran for the command";
  // The section was saved with 0: a tick that was turned away is not an execution, so the count
  // and LastExecTime stay as they were and the command waits for a later tick.
  EXPECT_EQ(Key("period5", "HasExecCount"), "0");
  EXPECT_EQ(Key("period5", "LastExecTime"), "1899-12-30 00:00:00");
  EXPECT_EQ(period->GetHasExecCount(), 0);

  // The next tick outside a run runs the task and uses the command up.
  period->DoPeroidTimerHandle();
  EXPECT_EQ(rounds, 2);
  EXPECT_EQ(Key("command", "ImmediateExecOnce"), "0");
  // One execution is counted although the task ran twice, since the run started by ExecuteTask
  // does not belong to the period.
  EXPECT_EQ(Key("period5", "HasExecCount"), "1");
  EXPECT_EQ(Key("period5", "LastExecTime"), "2024-03-05 10:00:00");
  // The scheduler is a local object, so the shared pointer to it has to be cleared before the test
  // ends.
  SetUpgradeScheduler(nullptr);
}

}  // namespace

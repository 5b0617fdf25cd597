// The timed task: its JSON, the runner driving an update task through the
// contract, and the background-upgrade task with a recording scheduler.
#include <gtest/gtest.h>

#include <filesystem>

#include "QPUpdate/Voreltabgup/f_QPEnvTaskMgrImpl.h"
#include "QPUpdate/Voreltabgup/f_QPEnvUpdateTask.h"
#include "QPUpdate/Voreltabgup/f_UpgradeSchedulerIntf.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace voreltabgup;

namespace {

// A period kind for the tests: records activation; an item with "bad"
// does not parse.
class TFakePeriod final : public intf::TInterfacedObject<IExecPeriod> {
 public:
  // Refuses the one area "none", which lets a test get both answers from the same period.
  bool SupportArea(const std::string& areaCode) override { return areaCode != "none"; }
  void Activate(bool value) override { activations.push_back(value); }
  bool GetExecuting() override { return executing; }
  void SetExecuting(bool value) override { executing = value; }
  void SetTaskID(const std::string& id) override { taskId = id; }
  bool ParsePeriodFromJson(const std::string& json, std::string& error) override {
    // The search includes the quotes, yet the table writes the item as bad:1. It matches because
    // the task has put quotes around bare names before it hands the item to the period.
    if (json.find("\"bad\"") != std::string::npos) {
      error = "bad period";
      return false;
    }
    return true;
  }
  // Keeps a plain pointer without taking a reference; the tests only compare its address.
  void SetOwnerTask(ITask* task) override { owner = task; }
  void LoadPersistDatas() override { loaded = true; }

  std::vector<bool> activations;
  bool executing = false;
  bool loaded = false;
  std::string taskId;
  ITask* owner = nullptr;
};

// The number must differ from the kinds the tables expect to be unsupported, which are 8 and 9.
constexpr int kFakeKind = 77;

class TimedTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory makes a new period for each item, so activations recorded in one test can't show
    // up in another.
    RegisterExecPeriodKind(kFakeKind, [](const std::string&) { return intf::MakeIntf<TFakePeriod>(); });
    qpupdate::ConfigureUpgradeLog(vltest::TempDir() / "logdir", "svc", true);
  }
  void TearDown() override { qpupdate::ResetUpgradeLog(); }
  // Gives the whole log file of the current time, or an empty string before anything was written.
  // Callers note its size first and search only what was added after that.
  std::string LogText() const {
    const fs::path file = qpupdate::UpgradeLogFile(vltest::TempDir() / "logdir", "svc", platform::Now());
    return fs::exists(file) ? vltest::ReadFile(file) : std::string();
  }
};

// A true result can still come with an error text. Periods that can't be used are skipped and
// reported in it, each message starting with a line break, while the other periods and the
// parameters are kept. Only a missing or blank task id makes a case here fail.
TEST_F(TimedTaskTest, TaskJsonTable) {
  struct Case {
    const char* name;
    std::string json;
    bool result;
    std::string error;
    bool enabled;
    std::vector<std::string> keys, values;
    int periods;
  };
  const std::string tail = R"(params:[],execPeriods:[]})";
  // In the case with three periods the message names item 2, counted from 1, and one period
  // remains. The value 4294967373 is 2^32 + 77: cut to 32 bits it would become 77 and match the
  // fake kind, so the range has to be checked before the conversion.
  const Case cases[] = {
      {"bare names", R"({taskID:" {T} ",taskName:"name",taskVersion:"1.0",taskType:"t",)" + tail, true, "", true, {}, {}, 0},
      {"quoted names", R"({"taskID":"T","params":[],"execPeriods":[]})", true, "", true, {}, {}, 0},
      {"enable true", R"({taskID:"T",enable:true,)" + tail, true, "", true, {}, {}, 0},
      {"enable 1", R"({taskID:"T",enable:1,)" + tail, true, "", true, {}, {}, 0},
      {"enable FALSE", R"({taskID:"T",enable:"FALSE",)" + tail, true, "", false, {}, {}, 0},
      {"enable false", R"({taskID:"T",enable:false,)" + tail, true, "", false, {}, {}, 0},
      {"string holding a name-like text", R"({taskID:"T",taskName:"a:b, c: d",)" + tail, true, "", true, {}, {}, 0},
      {"params trimmed in order",
       R"({taskID:"T",params:[{key:" a ",value:" 1 "},{key:"b",value:"x;y=z"}],execPeriods:[]})", true, "", true,
       {"a", "b"}, {"1", "x;y=z"}, 0},
      {"execType 9", R"({taskID:"T",params:[],execPeriods:[{execType:9}]})", true, "\r\n不支持的执行周期类型[9]。",
       true, {}, {}, 0},
      {"period that does not parse",
       R"({taskID:"T",params:[],execPeriods:[{execType:77},{execType:77,bad:1},{execType:8}]})", true,
       "\r\n解析第[2]个执行周期类型出错：bad period。\r\n不支持的执行周期类型[8]。", true, {}, {}, 1},
      // An item without an integer execType is skipped like an unknown kind;
      // the periods around it and the parameters still count.
      {"execType as text",
       R"({taskID:"T",params:[{key:"a",value:"1"}],execPeriods:[{execType:77},{execType:"2"},{execType:77}]})", true,
       "\r\n不支持的执行周期类型[\"2\"]。", true, {"a"}, {"1"}, 2},
      {"execType missing", R"({taskID:"T",params:[{key:"a",value:"1"}],execPeriods:[{execType:77},{period:{}}]})", true,
       "\r\n不支持的执行周期类型[]。", true, {"a"}, {"1"}, 1},
      {"execType beyond int", R"({taskID:"T",params:[],execPeriods:[{execType:4294967373},{execType:77}]})", true,
       "\r\n不支持的执行周期类型[4294967373]。", true, {}, {}, 1},
      {"execType fractional", R"({taskID:"T",params:[],execPeriods:[{execType:77.5},{execType:77}]})", true,
       "\r\n不支持的执行周期类型[77.5]。", true, {}, {}, 1},
      {"item not an object", R"({taskID:"T",params:[],execPeriods:[5,{execType:77}]})", true,
       "\r\n不支持的执行周期类型[5]。", true, {}, {}, 1},
      {"empty taskID", R"({taskID:"  ",)" + tail, false, "taskID不能为空！", false, {}, {}, 0},
      {"missing taskID", "{" + tail, false, "taskID不能为空！", false, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new task for each case, because parsing again would add to the periods already there.
    auto task = intf::MakeIntf<TTask>();
    // Starts with old text to show that parsing clears it, even when there is nothing to report.
    std::string error = "stale";
    EXPECT_EQ(task->ParseFromJson(c.json, error), c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(task->GetEnabled(), c.enabled);
    EXPECT_EQ(task->GetParamNames(), c.keys);
    EXPECT_EQ(task->GetParamValues(), c.values);
    EXPECT_EQ(task->GetExecPeriods()->Count(), c.periods);
  }
  // Checks the text fields once outside the table. The id is written with blanks around it and
  // comes back trimmed.
  auto task = intf::MakeIntf<TTask>();
  std::string error;
  ASSERT_TRUE(task->ParseFromJson(R"({taskID:" {T} ",taskName:"name",taskVersion:"1.0",taskType:"t",)" + tail, error));
  EXPECT_EQ(task->GetTaskID(), "{T}");
  EXPECT_EQ(task->GetTaskName(), "name");
  EXPECT_EQ(task->GetTaskVersion(), "1.0");
  EXPECT_EQ(task->GetTaskType(), "t");
}

// The texts lack params, have params as an object instead of an array, or end in the middle.
// Unlike an empty task id, which gives a plain message, these errors start with the name of the
// operation.
TEST_F(TimedTaskTest, MalformedJsonFailsWithTheOperationName) {
  const char* texts[] = {R"({taskID:"T",execPeriods:[]})", R"({taskID:"T",params:{},execPeriods:[]})", "{taskID:"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto task = intf::MakeIntf<TTask>();
    std::string error;
    EXPECT_FALSE(task->ParseFromJson(text, error));
    EXPECT_TRUE(error.starts_with("[TTask.ParseFromJson]")) << error;
  }
}

TEST_F(TimedTaskTest, PeriodsAppendAndOneIsActivated) {
  auto task = intf::MakeIntf<TTask>();
  std::string error;
  const std::string json = R"({taskID:"T",params:[],execPeriods:[{execType:77}]})";
  ASSERT_TRUE(task->ParseFromJson(json, error));
  ASSERT_TRUE(task->ParseFromJson(json, error));
  ASSERT_EQ(task->GetExecPeriods()->Count(), 2) << "a second parse appends";
  // The cast holds because kind 77 is registered to make this class. The pointers take no
  // reference and live as long as the task keeps its periods.
  auto* first = static_cast<TFakePeriod*>(task->GetExecPeriods()->Item(0).get());
  auto* second = static_cast<TFakePeriod*>(task->GetExecPeriods()->Item(1).get());
  // Parsing has already loaded the stored data and passed on the owner and the task id; the test
  // made no other call for this.
  EXPECT_TRUE(first->loaded);
  EXPECT_EQ(first->owner, task.get());
  EXPECT_EQ(first->taskId, "T");

  task->SetAreaCode("4400");
  EXPECT_TRUE(task->SupportArea("4400"));
  EXPECT_FALSE(task->SupportArea("none"));
  task->SetActive(true);
  EXPECT_TRUE(task->GetActive());
  EXPECT_EQ(first->activations, std::vector<bool>{true});
  EXPECT_TRUE(second->activations.empty()) << "one active period per task";
  EXPECT_FALSE(task->IsExecuting());
  // The task has no executing state of its own to set here: it answers from the flag of its
  // period, and StopExecute clears that same flag.
  first->executing = true;
  EXPECT_TRUE(task->IsExecuting());
  task->StopExecute();
  EXPECT_FALSE(first->executing);

  // Disabling passes false to the active period but leaves the task's own Active value, so the two
  // differ from here on. While the task is disabled, SetActive changes nothing.
  task->SetEnabled(false);
  EXPECT_EQ(first->activations, (std::vector<bool>{true, false}));
  EXPECT_TRUE(task->GetActive()) << "Active itself stays";
  task->SetActive(false);  // disabled: ignored
  EXPECT_TRUE(task->GetActive());
}

// Activation and area support depend on periods and so fail without one, but a direct ExecuteTask
// still gets as far as the factory.
TEST_F(TimedTaskTest, TaskWithoutPeriodsStillRuns) {
  auto task = intf::MakeIntf<TTask>();
  std::string error;
  ASSERT_TRUE(task->ParseFromJson(R"({taskID:"T",params:[{key:"Ab",value:"1"}],execPeriods:[]})", error));
  EXPECT_FALSE(task->SupportArea(""));
  task->SetActive(true);
  EXPECT_FALSE(task->GetActive());
  EXPECT_FALSE(task->IsExecuting());
  // Parameter names are found without regard to case, and an unknown name gives -1.
  EXPECT_EQ(task->IndexOfParam("aB"), 0);
  EXPECT_EQ(task->IndexOfParam("c"), -1);
  EXPECT_EQ(task->SendData("x", 1, 4), -1) << "no run holds an update task";
  int runs = 0;
  task->SetUpdateTaskFactory([&runs] {
    ++runs;
    return intf::IntfPtr<IEnvUpdateTask>();  // makes the run fail early
  });
  EXPECT_EQ(task->ExecuteTask(), -1);
  // Shows that the -1 came from the empty result of the factory and not from an earlier refusal.
  EXPECT_EQ(runs, 1);
  // A run that ends early must also let go of its hold, or each later run would be refused with 1.
  EXPECT_FALSE(task->HoldsRun());
}

// ---- the runner with a recording update task ----------------------------------

struct RunRecord {
  std::string initText;
  // A start value that tells "never called" from "called with empty data".
  std::string workData = "(none)";
  int finalized = 0;
  // A start value outside the results the tests expect, so it shows when no nested call took
  // place.
  int nestedExecute = -99;
  bool builderMade = false;
};

class TRecordingUpdateTask final : public TEnvTaskBase {
 public:
  // The record is held by reference and must outlive the run, because the results are read from it
  // after the task may have released this object.
  TRecordingUpdateTask(RunRecord& record, ITask* host, int initResult, int workResult, int exportSize)
      : record_(record), host_(host), initResult_(initResult), workResult_(workResult), exportSize_(exportSize) {}

 protected:
  int32_t DoInitialize(void*, std::string& text) override {
    record_.initText = text;
    // The number and text given here are what the runner logs, as "[0]init says no".
    if (initResult_ != 0) SetError(0, "init says no");
    return initResult_;
  }
  int32_t DoWork(const std::string& data) override {
    record_.workData = data;
    // Calls back into the task on the same thread. The hold is what stops it: without it the
    // factory would make another update task whose DoWork calls again, without end.
    record_.nestedExecute = host_->ExecuteTask();  // a command arriving while the run is held
    if (DataBuilder() != nullptr) {
      IEnvTaskExportDataBuilder* builder = nullptr;
      // The builder comes back through the pointer with a reference for the caller, which is why
      // it is released below, after its task id has been read.
      DataBuilder()(&builder, TaskID().c_str());
      record_.builderMade = builder != nullptr && std::string(builder->GetTaskID()) == TaskID();
      if (builder != nullptr) builder->Release();
    }
    if (workResult_ != 0) SetError(5, "work says no");
    return workResult_;
  }
  int32_t DoGetExportData(char** data) override {
    // With no buffer the call only tells the size. A buffer must have room for exportSize_ bytes,
    // because all of them are written.
    if (data != nullptr && *data != nullptr) std::memset(*data, 'e', static_cast<size_t>(exportSize_));
    return exportSize_;
  }
  // Counts the calls, so a second finalize would be noticed as well as a missing one.
  void DoFinalize() override { ++record_.finalized; }

 private:
  RunRecord& record_;
  ITask* host_;
  int initResult_, workResult_, exportSize_;
};

// A plain function with a context pointer, as the task's callback takes no capturing lambda. The
// context must be the address of a vector of strings, because the cast can't check it.
void CountExecuted(void* context, const char* taskId) {
  auto* seen = static_cast<std::vector<std::string>*>(context);
  seen->push_back(taskId);
}

// However the run ends, the update task is finalized once, the end is reported with the task id,
// the hold is released and the closing log line is written.
TEST_F(TimedTaskTest, RunOutcomesAlwaysFinalizeAndReportTheEnd) {
  struct Case {
    const char* name;
    int init, work, exportSize;
    int result;
    std::vector<std::string> logLines;
  };
  // A result other than 0 from initialization stops the run before the work. The work fails only
  // with -1, so 1 still counts as success. An export size of 0 ends the run well, while 2048 bytes
  // are logged as 2048 / 1024 = 2.0000 KB and the run then fails at sending them.
  const Case cases[] = {
      {"initialize fails", -1, 0, 0, -1, {"初始化任务组件失败：[0]init says no"}},
      {"work fails", 0, -1, 0, -1, {"N[T]任务正在设置数据组织接口...", "N[T]任务开始执行...", "N[T]任务执行失败：[5]work says no"}},
      {"work answers 1 (only -1 fails)", 0, 1, 0, 0, {"N[T]任务执行成功，正在获取反馈数据..."}},
      {"no export data", 0, 0, 0, 0, {"N[T]任务执行成功，正在获取反馈数据..."}},
      {"2048 bytes fail at sending", 0, 0, 2048, -1,
       {"N[T]任务成功获取到[2.0000]KB的反馈信息，正在向守护进程发送数据...", "N[T]任务向守护进程发送数据失败。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = intf::MakeIntf<TTask>();
    std::string error;
    ASSERT_TRUE(task->ParseFromJson(R"({taskID:"T",taskName:"N",params:[],execPeriods:[]})", error));
    RunRecord record;
    // A plain pointer goes into the factory. The task itself stores that factory, so a counted
    // reference in it would keep the task alive.
    ITask* host = task.get();
    task->SetUpdateTaskFactory([&, host] {
      return intf::IntfPtr<IEnvUpdateTask>(new TRecordingUpdateTask(record, host, c.init, c.work, c.exportSize));
    });
    std::vector<std::string> executed;
    task->SetOnExecuted(&CountExecuted, &executed);
    // The cases write to the same log file, and without this mark a line from an earlier case
    // could satisfy the search.
    const size_t logBefore = LogText().size();
    EXPECT_EQ(task->ExecuteTask(), c.result);
    EXPECT_EQ(record.finalized, 1);
    EXPECT_EQ(executed, std::vector<std::string>{"T"});
    EXPECT_FALSE(task->HoldsRun());
    const std::string log = LogText().substr(logBefore);
    for (const std::string& line : c.logLines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find("退出DoStartSubProcess。"), std::string::npos);
    // When initialization failed the work was never reached, so the record still holds its start
    // values.
    if (c.init == 0) {
      EXPECT_EQ(record.workData, "") << "Work gets the zeroed buffer";
      EXPECT_EQ(record.nestedExecute, 1) << "a second ExecuteTask during the run does nothing";
      EXPECT_TRUE(record.builderMade);
    }
  }
}

// The values are joined with commas first and escaped as a whole, so "x;y=z" and "1,2" become the
// escaped form of "x;y=z,1,2". Escaping protects the semicolon and the equals sign but not the
// comma. Splitting then gives three values for two names: a gets "x;y=z", b gets "1", and "2" has
// no name left.
TEST_F(TimedTaskTest, ParameterTextTheUpdateTaskReceives) {
  auto task = intf::MakeIntf<TTask>();
  std::string error;
  ASSERT_TRUE(task->ParseFromJson(
      R"({taskID:"T",taskName:"N",params:[{key:"a",value:"x;y=z"},{key:"b",value:"1,2"}],execPeriods:[]})", error));
  task->SetAreaCode("4400");
  RunRecord record;
  ITask* host = task.get();
  // Keeps a reference to the update task beyond the run, so its parsed parameters can still be
  // read below.
  std::vector<intf::IntfPtr<IEnvUpdateTask>> made;
  task->SetUpdateTaskFactory([&, host] {
    made.emplace_back(new TRecordingUpdateTask(record, host, 0, 0, 0));
    return made.back();
  });
  ASSERT_EQ(task->ExecuteTask(), 0);
  const std::string& text = record.initText;
  EXPECT_FALSE(text.ends_with(";")) << text;
  const std::string expectedStart = "QPENVROOTPATH=" + qpupdate::EscapeParamValue(qpupdate::getCurAppPath()) +
                                    ";TASKID=T;TASKNAME=N;AREACODE=4400;TASKPARAMNAMES=a,b;TASKPARAMVALUES=" +
                                    qpupdate::EscapeParamValue("x;y=z,1,2") + ";EXECTIME=";
  EXPECT_TRUE(text.starts_with(expectedStart)) << text;
  // The time of execution isn't known in advance, so the rest of the text only has to be a
  // readable date and time. This also shows that nothing follows it.
  EXPECT_TRUE(platform::ParseDateTime(text.substr(expectedStart.size())).has_value()) << text;
  // The interface doesn't offer the parsed parameters, so the test goes to the object behind it.
  // The cast holds because the factory above makes nothing but classes derived from TEnvTaskBase.
  auto* base = static_cast<TEnvTaskBase*>(made.at(0)->GetImplementor());
  EXPECT_EQ(base->Params(), (std::vector<std::string>{"a=x;y=z", "b=1"})) << "a comma inside a value splits it";
}

// ---- the background-upgrade task ----------------------------------------------

class TRecordingScheduler final : public IUpgradeScheduler {
 public:
  bool Initialize(const std::string& taskText) override {
    initTexts.push_back(taskText);
    return initOk;
  }
  bool Work(qpupdate::TQPEnvClientInfo* filter, bool check) override {
    // Stores the id as text, with "*" for a null filter, which means all clients. The registry is
    // dropped at the end of the run, so the pointer itself must not be kept.
    filters.push_back(filter != nullptr ? filter->regId : "*");
    // The count has to be read here, during the work, because the registry is empty again once the
    // task has been finalized.
    clientCounts.push_back(qpupdate::UpgradeRegMgrObject().ClientCount());
    checks.push_back(check);
    // Notes the value in force when the work starts, which shows whether the setting was applied
    // in time.
    deleteFlags.push_back(isDeleteFile_);
    return workOk;
  }
  std::string ResultText() const override { return result; }
  void SetIsDeleteFile(bool value) override { isDeleteFile_ = value; }
  bool IsDeleteFile() const override { return isDeleteFile_; }

  bool initOk = true, workOk = true;
  std::string result;
  std::vector<std::string> initTexts, filters;
  std::vector<size_t> clientCounts;
  std::vector<bool> checks, deleteFlags;

 private:
  bool isDeleteFile_ = true;
};

constexpr const char* kClientA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kClientB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

class BackgroundTaskTest : public TimedTaskTest {
 protected:
  // The log is set up first by the base class. The client folders are created before the registry
  // that names them is written.
  void SetUp() override {
    TimedTaskTest::SetUp();
    folder_ = vltest::TempDir() / "prog";
    fs::create_directories(folder_ / "clientA");
    fs::create_directories(folder_ / "clientB");
    SetUpdateTaskFolder(folder_);
    SetUpgradeScheduler(&scheduler_);
    WriteRegistry({kClientA});
  }
  // Takes the registrations back in reverse order. The scheduler is a member of this fixture, so
  // the global pointer to it must be gone before the fixture is.
  void TearDown() override {
    SetUpgradeScheduler(nullptr);
    SetUpdateTaskFolder({});
    // The registry object is shared by the process, so clients loaded from this test's file must
    // not stay for the next one.
    qpupdate::UpgradeRegMgrObject().Clear();
    TimedTaskTest::TearDown();
  }
  // Rewrites the whole file, so the list given replaces the earlier clients. An id other than
  // kClientA gets the folder clientB.
  void WriteRegistry(const std::vector<std::string>& ids) {
    std::string text = "[ClientInfo]\r\n";
    for (const std::string& id : ids) {
      const std::string dir = (folder_ / (id == kClientA ? "clientA" : "clientB")).string() + "/";
      text += id + "=path=" + dir + ";exeLst=a;autoUpdate=1;autoInstall=1;\r\n";
    }
    vltest::WriteFile(folder_ / "QPUpdate.ini", text);
  }
  // The id and the parameters are pasted into the JSON as they are, so the parameters must already
  // be written as objects separated by commas.
  intf::IntfPtr<TTask> NewTask(const std::string& id, const std::string& params) {
    auto task = intf::MakeIntf<TTask>();
    std::string error;
    // A fatal assertion can't be used here because the function returns a value; on a failed parse
    // the test goes on with the returned task.
    EXPECT_TRUE(task->ParseFromJson("{taskID:\"" + id + "\",taskName:\"bg\",params:[" + params + "],execPeriods:[]}",
                                    error));
    return task;
  }

  fs::path folder_;
  TRecordingScheduler scheduler_;
};

// The id in the parameters is compared with the task's own before the scheduler is touched, so a
// wrong one fails the initialization and leaves the scheduler without a call.
TEST_F(BackgroundTaskTest, AnotherTaskIdFailsInitialization) {
  auto task = NewTask("{OTHER}", "");
  const size_t before = LogText().size();
  EXPECT_EQ(task->ExecuteTask(), -1);
  EXPECT_NE(LogText().substr(before).find("初始化任务组件失败：[0]参数中任务ID[{OTHER}]与实际任务ID[{EB68B55F-F219-4698-"
                                          "BCA3-F7672AAC8DC1}]不一致，请检查！"),
            std::string::npos);
  EXPECT_TRUE(scheduler_.initTexts.empty()) << "nothing loaded or prepared";
}

// Without the parameter the scheduler gets a null filter. With it, the key and the id match in
// either case and blanks around the id are ignored. An unknown id fails the run before Work is
// called.
TEST_F(BackgroundTaskTest, ClientFilterAndEveryClient) {
  struct Case {
    const char* name;
    std::string params;
    int result;
    std::string filter;  // "" = Work not called
    std::string logPart;
  };
  const Case cases[] = {
      {"no CLIENTREGID: every client", "", 0, "*", ""},
      {"client in other case", R"({key:"clientregid",value:" aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa "})", 0, kClientA, ""},
      {"no such client", R"({key:"CLIENTREGID",value:"NOPE"})", -1, "",
       "任务执行失败：[0]注册ID为[NOPE]的客户端软件信息未找到，请检查它是否注册！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scheduler is shared by the cases, so the filter list is emptied to show only this run.
    scheduler_.filters.clear();
    // The task id is in lower case here, which shows that its comparison ignores case as well.
    auto task = NewTask("{eb68b55f-f219-4698-bca3-f7672aac8dc1}", c.params);
    const size_t before = LogText().size();
    EXPECT_EQ(task->ExecuteTask(), c.result);
    if (c.filter.empty()) {
      EXPECT_TRUE(scheduler_.filters.empty());
    } else {
      EXPECT_EQ(scheduler_.filters, std::vector<std::string>{c.filter});
    }
    if (!c.logPart.empty()) {
      EXPECT_NE(LogText().substr(before).find(c.logPart), std::string::npos);
    }
    EXPECT_FALSE(qpupdate::UpgradeRegMgrObject().Loaded()) << "Finalize dropped the registry";
  }
  EXPECT_EQ(scheduler_.initTexts.back(), qpupdate::getCurAppPath());
  EXPECT_EQ(scheduler_.checks.back(), true);
}

// Deleting is the default: a missing file or key gives true, and of the contents tried here only 0
// switches it off.
TEST_F(BackgroundTaskTest, IsDeleteFileFromTheSettingsFile) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool deleteFiles;
  };
  const Case cases[] = {{"file missing", nullptr, true},
                        {"0", "[common]\nIsDeleteFile=0\n", false},
                        {"1", "[common]\nIsDeleteFile=1\n", true},
                        {"key missing", "[common]\nOther=0\n", true}};
  const fs::path settings = UpdateTaskSettingsFile();
  EXPECT_EQ(settings, folder_ / (platform::ProgramPath().stem().string() + ".ini"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(settings, ec);
    if (c.content != nullptr) vltest::WriteFile(settings, c.content);
    // Starts from the opposite of the expected value, so a case passes only if the run itself sets
    // the flag. That includes the cases where the default applies.
    scheduler_.SetIsDeleteFile(!c.deleteFiles);
    auto task = NewTask(kQPEnvUpdateTaskId, "");
    ASSERT_EQ(task->ExecuteTask(), 0);
    EXPECT_EQ(scheduler_.deleteFlags.back(), c.deleteFiles);
  }
}

// Uses one task for both runs. The counts 1 and 2 show that the second run read the file again
// instead of using clients left over from the first.
TEST_F(BackgroundTaskTest, SecondRunReadsTheChangedRegistry) {
  auto task = NewTask(kQPEnvUpdateTaskId, "");
  ASSERT_EQ(task->ExecuteTask(), 0);
  WriteRegistry({kClientA, kClientB});
  ASSERT_EQ(task->ExecuteTask(), 0);
  EXPECT_EQ(scheduler_.clientCounts, (std::vector<size_t>{1, 2}));
}

// When the scheduler answers false, its result text becomes the task's error with number 0. The
// same holds for preparing and for working; only the log line around it differs.
TEST_F(BackgroundTaskTest, SchedulerFailuresCarryItsResultText) {
  scheduler_.workOk = false;
  scheduler_.result = "queue broke";
  auto task = NewTask(kQPEnvUpdateTaskId, "");
  size_t before = LogText().size();
  EXPECT_EQ(task->ExecuteTask(), -1);
  EXPECT_NE(LogText().substr(before).find("bg[" + std::string(kQPEnvUpdateTaskId) + "]任务执行失败：[0]queue broke"),
            std::string::npos);
  // The work is still set to fail, but initialization comes first, so its message is the one
  // expected in the log.
  scheduler_.initOk = false;
  scheduler_.result = "cannot prepare";
  // The mark is taken again, so the search doesn't reach back into the first run's lines.
  before = LogText().size();
  EXPECT_EQ(task->ExecuteTask(), -1);
  EXPECT_NE(LogText().substr(before).find("初始化任务组件失败：[0]cannot prepare"), std::string::npos);
}

}  // namespace

// The update-task contract: the task base's parameter parsing and error
// record, the registry and the program's export NewEnvUpdateTask, the
// export-data builder.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "QPUpdate/Voreltabgup/f_QPEnvTaskBase.h"
#include "QPUpdate/Voreltabgup/f_QPEnvTaskDataBuilder.h"
#include "QPUpdate/Voreltabgup/f_QPEnvUpdateTask.h"
#include "QPUpdate/Voreltabgup/f_ServiceMain.h"
#include "QPUpdate/Voreltabgup/f_UpgradeSchedulerIntf.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"

using namespace voreltabgup;

namespace {

// Keeps what the base handed it; Work fails with an exception on "throw".
class TRecordingTask final : public TEnvTaskBase {
 public:
  // Holds the text as it was before grow is added, so a test can compare it with what the host
  // passed in.
  std::string seenText;
  std::string grow;  // appended to the text in DoInitialize
 protected:
  // The text is passed by reference and goes both ways: whatever is appended here is what the base
  // copies back into the host's buffer. The copy into seenText has to come before the append.
  int32_t DoInitialize(void*, std::string& text) override {
    seenText = text;
    text += grow;
    return 0;
  }
  int32_t DoWork(const std::string& data) override {
    if (data == "throw") throw std::runtime_error("bad data");
    return 0;
  }
};

// Builds the text with the product's own setter, starting from an empty string, so the cases don't
// depend on how names and values are separated or quoted. A vector of pairs keeps the order in
// which they are written.
std::string ParamText(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string text;
  for (const auto& [k, v] : items) qpupdate::SetParamValueInPlace(text, k, v);
  return text;
}

TEST(EnvTaskBaseTest, InitializeReadsParameterTextIntoFieldsAndParamsLines) {
  struct Case {
    const char* name;
    std::string names, values;
    std::vector<std::string> lines;
  };
  // The names decide how many lines come out. With names "k1,k2" and values "a,b,c" the third
  // value has no name and is dropped; with "CLIENTREGID,x" and no values both names still get a
  // line with nothing after the "=".
  const Case cases[] = {
      {"two pairs", "a,b", "1,2", {"a=1", "b=2"}},
      {"blanks before items skipped", "a, \tb", "1,  2", {"a=1", "b=2"}},
      {"fewer values", "CLIENTREGID,x", "", {"CLIENTREGID=", "x="}},
      {"value with = and ;", "k", "x=y;z", {"k=x=y;z"}},
      {"comma in a value splits it", "k1,k2", "a,b,c", {"k1=a", "k2=b"}},
      {"no parameters", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = intf::MakeIntf<TRecordingTask>();
    const std::string text = ParamText({{"QPENVROOTPATH", "/opt/svc/"},
                                        {"TASKID", "{ID}"},
                                        {"TASKNAME", "name;with=signs"},
                                        {"AREACODE", "4400"},
                                        {"TASKPARAMNAMES", c.names},
                                        {"TASKPARAMVALUES", c.values}});
    // The buffer is zeroed first because the memcpy below brings no terminator; the zeros behind
    // the text end the string. The text must therefore stay shorter than kTaskParamBufferSize.
    std::vector<char> buffer(kTaskParamBufferSize, '\0');
    std::memcpy(buffer.data(), text.data(), text.size());
    char* params = buffer.data();
    ASSERT_EQ(task->Initialize(nullptr, &params), 0);
    EXPECT_TRUE(task->Initialized());
    EXPECT_EQ(task->RootPath(), "/opt/svc/");
    EXPECT_EQ(task->TaskID(), "{ID}");
    EXPECT_EQ(task->TaskName(), "name;with=signs");
    EXPECT_EQ(task->AreaCode(), "4400");
    EXPECT_EQ(task->Params(), c.lines);
    // With grow left empty, the task sees the host's text unchanged and the copy back writes the
    // same text again, although parsing has taken it apart in between.
    EXPECT_EQ(task->seenText, text);
    EXPECT_EQ(std::string(buffer.data()), text);
  }
}

TEST(EnvTaskBaseTest, CopyBackStopsAtTheHostBufferSize) {
  auto task = intf::MakeIntf<TRecordingTask>();
  // "TASKID=1" plus 20000 characters makes 20008, which has to be more than the host buffer can
  // hold for the cut to be tested. A larger kTaskParamBufferSize would need a larger number here.
  task->grow = std::string(20000, 'x');
  // A canary right after the host's buffer.
  std::vector<char> memory(kTaskParamBufferSize + 16, '#');
  // Just the host's part is zeroed; the 16 bytes behind it keep their '#', so a single byte
  // written too far shows up in the loop at the end.
  std::fill_n(memory.begin(), kTaskParamBufferSize, '\0');
  std::strcpy(memory.data(), "TASKID=1");
  char* params = memory.data();
  ASSERT_EQ(task->Initialize(nullptr, &params), 0);
  // The last byte of the buffer is kept for the terminator. Without it strlen would run on into
  // the '#' bytes and give a larger number.
  EXPECT_EQ(std::strlen(memory.data()), static_cast<size_t>(kTaskParamBufferSize - 1));
  for (size_t i = kTaskParamBufferSize; i < memory.size(); ++i) ASSERT_EQ(memory[i], '#') << i;
}

// The log callback is a plain function pointer with no room for a context, so its entries gather
// in a global. A test that uses it must clear it first.
std::vector<std::string> g_logged;
// The length is used instead of a search for a terminator, and the level is joined on with "|":
// level 0 for "bad data" ends the entry in "|0".
extern "C" void RecordLog(const char* text, int32_t len, int32_t level) {
  g_logged.push_back(std::string(text, static_cast<size_t>(len)) + "|" + std::to_string(level));
}

TEST(EnvTaskBaseTest, ErrorsStayInTheRecordAndReachTheLogCallback) {
  auto task = intf::MakeIntf<TRecordingTask>();
  g_logged.clear();
  task->SetLogCallback(&RecordLog);
  // The exception from DoWork does not leave Work: it becomes the result -1, code 1 in the record,
  // and a message that carries the name of the method in front. The log callback gets the same
  // message.
  EXPECT_EQ(task->Work("throw"), -1);
  EXPECT_EQ(task->GetLastErrorInfo()->Code, 1);
  EXPECT_STREQ(task->GetLastErrorInfo()->Msg, "[TEnvTaskBase.Work]bad data");
  EXPECT_EQ(g_logged, std::vector<std::string>{"[TEnvTaskBase.Work]bad data|0"});
  // A call that succeeds resets the record, so an old error can't be taken for the result of the
  // latest call.
  EXPECT_EQ(task->Work("ok"), 0);
  EXPECT_EQ(task->GetLastErrorInfo()->Code, 0);
  EXPECT_STREQ(task->GetLastErrorInfo()->Msg, "");
  char* none = nullptr;
  EXPECT_EQ(task->GetExportData(&none), 0);
  // The registry test below relies on this: it casts the untyped pointer back to the task base to
  // find out which class was created.
  EXPECT_EQ(task->GetImplementor(), static_cast<void*>(task.get()));
}

// ---- registry and export ---------------------------------------------------

class NotATask final : public intf::TInterfacedObject<intf::IInterface> {};

// Turns the outcome into a string, so a call that unexpectedly succeeds fails the comparison with
// "(no error)" instead of passing unnoticed. An exception not derived from std::exception goes
// through to the test framework.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(EnvTaskRegistryTest, CreateByNameAndItsErrorTexts) {
  ASSERT_TRUE(IsEnvUpdateTaskRegistered(kQPEnvUpdateTaskId)) << "registered when the program starts";
  // Lookup trims blanks and tabs and ignores letter case, so the lower-case id finds the built-in
  // task.
  EXPECT_TRUE(CreateEnvUpdateTask("  {eb68b55f-f219-4698-bca3-f7672aac8dc1} \t"));
  // An empty name is reported with the prefix twice, an unknown one with it once. The unknown name
  // appears trimmed and in upper case, the form in which names are compared: " nosuch " becomes
  // NOSUCH.
  EXPECT_EQ(ErrorOf([] { CreateEnvUpdateTask("  "); }), "[NewEnvUpdateTask][NewEnvUpdateTask]任务名不能为空！");
  EXPECT_EQ(ErrorOf([] { CreateEnvUpdateTask(" nosuch "); }),
            "[NewEnvUpdateTask]任务[NOSUCH]未找到，请检查该任务是否已注册。");
  EXPECT_EQ(ErrorOf([] { RegisterEnvUpdateTask(" ", EnvTaskClassOf<TRecordingTask>("TRecordingTask")); }),
            "任务名不能为空！");
  // The class is checked when it is registered, not when a task is first created. The check on "x"
  // below shows that a refused registration leaves no entry behind.
  EXPECT_EQ(ErrorOf([] { RegisterEnvUpdateTask("x", EnvTaskClassOf<NotATask>("NotATask")); }),
            "类[NotATask]未实现IEnvUpdateTask接口，所以不能注册！");
  EXPECT_FALSE(IsEnvUpdateTaskRegistered("x"));

  RegisterEnvUpdateTask(" recorder ", EnvTaskClassOf<TRecordingTask>("TRecordingTask"));
  EXPECT_TRUE(IsEnvUpdateTaskRegistered("RECORDER"));
  auto task = CreateEnvUpdateTask("Recorder");
  ASSERT_TRUE(task);
  // GetImplementor returns a void pointer, and dynamic_cast needs a polymorphic type, so the
  // pointer first goes back to TEnvTaskBase. The result proves that the registered class was
  // created, not some other task.
  EXPECT_NE(dynamic_cast<TRecordingTask*>(static_cast<TEnvTaskBase*>(task->GetImplementor())), nullptr);
  // The registry is shared by the whole process, so the test takes its entry out again. The name
  // is trimmed here too.
  UnregisterEnvUpdateTask("recorder ");
  EXPECT_FALSE(IsEnvUpdateTaskRegistered("RECORDER"));
  UnregisterEnvUpdateTask("");  // nothing happens
}

// A missing part is an error, never a quiet round without updates: the
// built-in task's round without a scheduler fails with its reason, and the
// service does not start without its timed task.
class IdleLoop final : public IServiceLoop {
 public:
  void RunAfter(std::chrono::milliseconds, std::function<void()>) override {}
  void PumpEvents(std::chrono::milliseconds) override {}
  // Runs the task at once on the calling thread. This loop has no thread that would pick it up
  // later, so queuing it would leave the caller waiting for good.
  void RunOnMainAndWait(std::function<void()> task) override { task(); }
  void Quit() override {}
  platform::MessagePoster Poster() override { return {}; }
};

TEST(MissingParts, ARoundWithoutASchedulerAndAServiceWithoutATaskAreErrors) {
  // Clears the scheduler for the whole process; a test that needs one has to set it itself. The
  // getter then throws instead of handing out a null pointer.
  SetUpgradeScheduler(nullptr);
  EXPECT_THROW(GetUpgradeScheduler(), std::logic_error);
  auto task = CreateEnvUpdateTask(kQPEnvUpdateTaskId);
  ASSERT_TRUE(task);
  // The task exists and can be called, but its round ends with -1 and the reason in the record, so
  // the host can tell it from a round that found nothing to do.
  EXPECT_EQ(task->Work(""), -1);
  EXPECT_STREQ(task->GetLastErrorInfo()->Msg, "[TQPEnvUpdateTask.DoWork]升级调度未设置，不能执行升级。");

  IdleLoop loop;
  EXPECT_THROW(TVoreltabgupService(loop, TServiceParts{}), std::invalid_argument);
}

using NewEnvUpdateTaskProc = void (*)(IEnvUpdateTask**, const char*);

TEST(NewEnvUpdateTaskExportTest, FoundByNameInThisProgramAndNeverThrows) {
  // A null file name gives a handle to the running program itself. dlsym then finds the function
  // just when the linker has put it into the dynamic symbol table, which is also what a host
  // looking it up by name depends on.
  void* self = ::dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  auto proc = reinterpret_cast<NewEnvUpdateTaskProc>(::dlsym(self, "NewEnvUpdateTask"));
  ASSERT_NE(proc, nullptr) << "exported in the dynamic symbol table";
  struct Case {
    const char* name;
    bool found;
  };
  const Case cases[] = {{" {eb68b55f-f219-4698-bca3-f7672aac8dc1} ", true},
                        {"{EB68B55F-F219-4698-BCA3-F7672AAC8DC1}", true},
                        {"unknown", false},
                        {"", false},
                        {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    // Starts from a pointer that is neither null nor valid. If the function left the variable
    // alone for an unknown, empty or null name, the check below would see a non-null pointer and
    // fail.
    IEnvUpdateTask* task = reinterpret_cast<IEnvUpdateTask*>(0x1);
    proc(&task, c.name);
    EXPECT_EQ(task != nullptr, c.found);
    if (task != nullptr) {
      EXPECT_EQ(task->Release(), 0) << "the caller holds the only reference";
    }
  }
  ::dlclose(self);
}

TEST(NewEnvUpdateTaskExportTest, ServiceProgramExportsOnlyIt) {
  const std::string command = "nm -D --defined-only '" + (vltest::BinDir() / "Voreltabgup").string() + "'";
  // The deleter closes the pipe on each way out, including the early return of a failed ASSERT.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe.get())) out.append(chunk, n);
  // "T" marks a global function in the program's code. The blank before the name and the line end
  // after it keep longer or C++-mangled names from matching.
  EXPECT_NE(out.find(" T NewEnvUpdateTask\n"), std::string::npos) << out;
  // Searched without blanks around it, because a mangled C++ name would contain this text in its
  // middle.
  EXPECT_EQ(out.find("CreateEnvUpdateTask"), std::string::npos) << "nothing else of the program is exported";
}

// ---- export-data builder ---------------------------------------------------

TEST(ExportDataBuilderTest, BuildGoldens) {
  const platform::TDateTime created = *platform::EncodeDateTime(2024, 3, 5, 10, 20, 30);
  struct Case {
    const char* name;
    // Applied after a first Build, so a golden also proves that a later Build takes up the changes
    // instead of returning the earlier text.
    std::function<void(TEnvTaskExportDataBuilder&)> change;
    std::string golden;
  };
  const Case cases[] = {
      {"fresh", [](TEnvTaskExportDataBuilder&) {},
       R"({"header":{"taskID":"T-1","createTime":"2024-03-05 10:20:30","tag":0,"params":{}},"body":{}})"},
      {"params not JSON", [](TEnvTaskExportDataBuilder& b) { b.SetParams("not json"); },
       R"({"header":{"taskID":"T-1","createTime":"2024-03-05 10:20:30","tag":0,"params":null},"body":{}})"},
      {"set members",
       [](TEnvTaskExportDataBuilder& b) {
         b.SetTaskID("X");
         b.SetTag(7);
         // Params and body are given as JSON text and nested as values, not as quoted strings.
         // Params that don't parse become null, as the case above shows, and Build still succeeds.
         b.SetParams(R"({"a":1})");
         b.SetBody(R"([1,"二"])");
       },
       R"({"header":{"taskID":"X","createTime":"2024-03-05 10:20:30","tag":7,"params":{"a":1}},"body":[1,"二"]})"},
      {"cleared",
       [](TEnvTaskExportDataBuilder& b) {
         b.SetTag(7);
         b.SetBody("[1]");
         // Puts tag, params and body back to their defaults but keeps the task id and the create
         // time, so the result equals the fresh case.
         b.ClearData();
       },
       R"({"header":{"taskID":"T-1","createTime":"2024-03-05 10:20:30","tag":0,"params":{}},"body":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = intf::MakeIntf<TEnvTaskExportDataBuilder>("T-1", created);
    const int32_t first = builder->Build(0);
    EXPECT_EQ(first, static_cast<int32_t>(builder->BuiltText().size()));
    c.change(*builder);
    const int32_t length = builder->Build(0);
    EXPECT_EQ(builder->BuiltText(), c.golden);
    // The length counts UTF-8 bytes, not characters: the "二" in the body adds three.
    EXPECT_EQ(length, static_cast<int32_t>(c.golden.size()));
  }
}

TEST(ExportDataBuilderTest, ParseFromJsonReadsWhatBuildWrote) {
  const platform::TDateTime created = *platform::EncodeDateTime(2024, 3, 5, 10, 20, 30);
  auto source = intf::MakeIntf<TEnvTaskExportDataBuilder>("T-1", created);
  source->SetTag(3);
  source->SetParams(R"({"k":"v"})");
  source->SetBody(R"({"n":[1,2]})");
  source->Build(0);
  // Starts with another id and time zero, so the values checked below can only have come from the
  // parsed text.
  auto target = intf::MakeIntf<TEnvTaskExportDataBuilder>("other", 0.0);
  ASSERT_EQ(target->ParseFromJson(source->BuiltText().c_str()), 1);
  EXPECT_STREQ(target->GetTaskID(), "T-1");
  // The time travels as text with whole seconds, so it comes back equal just because the sample
  // has no fraction of a second.
  EXPECT_DOUBLE_EQ(target->GetCreateTime(), created);
  EXPECT_EQ(target->GetTag(), 3);
  EXPECT_STREQ(target->GetParams(), R"({"k":"v"})");
  EXPECT_STREQ(target->GetBody(), R"({"n":[1,2]})");
  EXPECT_EQ(target->GetBodyLength(), 11);
  target->Build(0);
  EXPECT_EQ(target->BuiltText(), source->BuiltText());

  // A failed parse gives 0 and leaves an empty body, not the one read before, so a caller has to
  // look at the result before using the content.
  EXPECT_EQ(target->ParseFromJson("{broken"), 0);
  EXPECT_STREQ(target->GetBody(), "{}") << "cleared before parsing";
}

}  // namespace

// Page-action dispatch: page calls raised by the fake framework as web
// events 9 and 10, answered by the dispatcher through the binding.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "FakeFramework.h"
#include "Hostara/core/uHostaraContext.h"
#include "shell/core/uCustomAttributeUnit.h"
#include "shell/core/uSupport.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace shell;
using shelltest::FakeFramework;
using shelltest::FakeProgram;

namespace {

// What the test action classes saw, shared by all their objects.
struct ProbeState {
  // Guards events, releaseSlow and fetchAnswer, which the test's thread and the dispatcher's
  // worker both touch.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;
  // The condition Slow waits for. It is set under the lock and followed by a notify on changed.
  bool releaseSlow = false;
  std::thread::id caller;
  std::string fetchAnswer;

  // The inner block gives the lock back before the notify, so a woken waiter does not run straight
  // into a held mutex. Every event wakes Slow too, which goes back to sleep unless releaseSlow is
  // set.
  void Add(const std::string& event) {
    {
      std::lock_guard guard(lock);
      events.push_back(event);
    }
    changed.notify_all();
  }
  // Returns a copy made under the lock, so a test can compare it while the worker goes on adding
  // events.
  std::vector<std::string> Events() {
    std::lock_guard guard(lock);
    return events;
  }
  // Must run on the test's own thread: the thread that calls it becomes the "caller" that Where
  // compares against.
  void Reset() {
    std::lock_guard guard(lock);
    events.clear();
    releaseSlow = false;
    caller = std::this_thread::get_id();
    fetchAnswer.clear();
  }
};

// The tests hold no pointer to the action objects, so the objects report through this one static.
// It outlives a single test, which is why SetUp resets it.
ProbeState& Probe() {
  static ProbeState state;
  return state;
}

// Tells whether an action ran inside the page call, on the test's thread, or on another thread.
std::string Where() { return std::this_thread::get_id() == Probe().caller ? "caller" : "worker"; }

class TTestProbe final : public TCefActionObject {
 public:
  // Preparation step of the namespace: it runs once per dispatcher, before the first action, and
  // is refused when a page asks for it by name.
  bool InitEnvironment(TCallerContext* /*context*/) {
    Probe().Add("Init");
    return true;
  }
  std::string Echo(TCallerContext* c) {
    Probe().Add("Echo");
    return "echo:" + c->ParamText(0);
  }
  std::string AsyncEcho(TCallerContext* c) {
    Probe().Add("AsyncEcho@" + Where());
    return "async:" + c->ParamText(0);
  }
  // Keeps the worker busy until a test sets releaseSlow, so further tasks pile up behind it.
  // SlowStart is added before the lock is taken because Add locks the same non-recursive mutex.
  // The wait gives the mutex up while sleeping, so other threads can still add and read events.
  std::string Slow(TCallerContext* /*context*/) {
    Probe().Add("SlowStart");
    std::unique_lock lock(Probe().lock);
    Probe().changed.wait(lock, [] { return Probe().releaseSlow; });
    return "slow";
  }
  std::string Record(TCallerContext* c) {
    Probe().Add("Record" + c->ParamText(0));
    return c->ParamText(0);
  }
  std::string Throw(TCallerContext* /*context*/) { throw std::runtime_error("boom"); }
};

CEF_ACTION(TTestProbe, "tprobe");
// The third argument is the action's page name, and an empty one takes the method's name. actALL
// runs on the calling thread even with a caller number; actASync goes to the worker when there is
// one.
CEF_ACTION_METHOD(TTestProbe, InitEnvironment, "", actALL);
CEF_ACTION_METHOD(TTestProbe, Echo, "", actALL);
CEF_ACTION_METHOD(TTestProbe, AsyncEcho, "", actASync);
CEF_ACTION_METHOD(TTestProbe, Slow, "", actASync);
CEF_ACTION_METHOD(TTestProbe, Record, "", actASync);
CEF_ACTION_METHOD(TTestProbe, Throw, "", actALL);
// The same method under a second name: "tprobe.Throw" fails on the calling thread, while
// "tprobe.AsyncThrow" with a caller number fails on the worker.
CEF_ACTION_METHOD(TTestProbe, Throw, "AsyncThrow", actASync);

// A second class of the same namespace: the first registered wins.
class TTestShadow final : public TCefActionObject {
 public:
  std::string Shadow(TCallerContext* /*context*/) {
    Probe().Add("Shadow");
    return "shadow";
  }
};
// The whole class loses, not just clashing names: "tprobe.Shadow" stays unknown although
// TTestProbe has no such method.
CEF_ACTION(TTestShadow, "tprobe");
CEF_ACTION_METHOD(TTestShadow, Shadow, "", actALL);

class TTestApp final : public TCefActionObject {
 public:
  // Receives the calls of a namespace that a library has taken over. For "probe.X" the parameter
  // path is the full path of libprobe.so and funName is "X". It only records them and loads
  // nothing, so the copied libraries need no matching function.
  std::string DllFun(TCallerContext* c) {
    const std::string path = c->ControlParams()->GetParamValue("path");
    const std::string funName = c->ControlParams()->GetParamValue("funName");
    Probe().Add("DllFun " + path + " " + funName);
    return "dll:" + funName;
  }
};
CEF_ACTION(TTestApp, "app");
CEF_ACTION_METHOD(TTestApp, DllFun, "", actASync);

class TTestMsg final : public TCefActionObject {
 public:
  std::string GetMessage(TCallerContext* /*context*/) {
    Probe().Add("GetMessage");
    return "m";
  }
  // Stands in for the message fetch behind a "pull" task and records its first three arguments.
  // Add comes before the guard because it takes the same lock; the answer is copied out while the
  // guard still holds.
  std::string SynFetchMsg(TCallerContext* c) {
    Probe().Add("SynFetchMsg " + c->ParamText(0) + "," + c->ParamText(1) + "," + c->ParamText(2));
    std::lock_guard guard(Probe().lock);
    return Probe().fetchAnswer;
  }
};
CEF_ACTION(TTestMsg, "msg");
CEF_ACTION_METHOD(TTestMsg, GetMessage, "", actASync);
CEF_ACTION_METHOD(TTestMsg, SynFetchMsg, "", actALL);

// The shell's main-form handler as far as page calls go.
void OnWebEvent(void* data, void* /*sender*/, void* /*userContext*/, int32_t type, const char* name,
                IAppContext* context) {
  // Only names with a dot can be namespace.function calls; other events are left unanswered. The
  // data pointer is the dispatcher that SetUp handed to InitMainForm, so it has to outlive the
  // events raised.
  if ((type == 9 || type == 10) && std::strchr(name, '.') != nullptr) {
    static_cast<TCefActionDispatch*>(data)->AnswerPageCall(name, context);
  }
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Counts lines that start with the prefix: rfind from position 0 can match only at the very
// beginning.
size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class Dispatch : public ::testing::Test {
 protected:
  // The probe is reset before a dispatcher exists that could add events. The handler goes in last,
  // once the modules are ready to answer, and Page needs it because RaiseEvent throws without one.
  void SetUp() override {
    Probe().Reset();
    dispatch = std::make_unique<TCefActionDispatch>(hostara, program.dir);
    dispatch->InitAllModules();
    webView = static_cast<int32_t>(fake.WebView());
    hostara.InitMainForm(false, nullptr, {&OnWebEvent, dispatch.get()}, "");
  }
  // A test that failed half-way may have left the worker inside Slow. It is released first, since
  // a worker blocked there could not finish while the dispatcher is being destroyed.
  void TearDown() override {
    {
      std::lock_guard guard(Probe().lock);
      Probe().releaseSlow = true;
    }
    Probe().changed.notify_all();
    dispatch.reset();
  }

  // A page call through the framework: event 10 without caller number,
  // event 9 with one; the synchronous answer the page got.
  std::string Page(const std::string& name, int callerNo, const std::vector<TVarRec>& args = {}) {
    return fake.RaiseEvent(callerNo == 0 ? 10 : 9, name, callerNo, webView, PackCallParams(args));
  }

  // A context for calling the dispatcher directly, without an event of the fake. Caller number 0
  // makes the call synchronous; any other number lets an actASync action go to the worker.
  std::unique_ptr<TCallerContext> NewContext(int callerNo = 0) {
    return std::make_unique<TCallerContext>(
        intf::IntfPtr<IAppContext>(intf::MakeIntf<hostara::TAppcontext>(callerNo, webView)));
  }

  // Answers by caller number arrive from another thread, so tests wait for them before reading. It
  // returns false when the wait runs out, and the callers assert on that.
  bool WaitForAnswers(size_t count) {
    return vltest::WaitUntil([&] { return fake.Records("answers").size() >= count; });
  }
  bool WaitForLog(const std::string& line) {
    return vltest::WaitUntil([&] { return CountOf(fake.Records("log"), line) > 0; });
  }

  // Members are built in this order: program copies the library into its folder before hostara and
  // fake open it there. They go in reverse, so the dispatcher is gone before the hostara it was
  // given.
  FakeProgram program;
  THostara hostara{program.dir};
  FakeFramework fake{program.library};
  std::unique_ptr<TCefActionDispatch> dispatch;
  int32_t webView = 0;
};

}  // namespace

TEST_F(Dispatch, MalformedOrUnknownNamesReachNothing) {
  // Covers an empty function, an empty namespace, no dot, wrong case in either half, an unknown
  // namespace, an unknown function and the shadowed class.
  for (const char* name : {"msg.", ".GetMessage", "GetMessage", "msg.getmessage", "MSG.GetMessage", "nosuch.GetMessage",
                           "msg.NoSuch", "tprobe.Shadow", "", "."}) {
    auto context = NewContext();
    EXPECT_EQ(dispatch->CallActionFun(name, context), CLError) << name;
    // A refused call leaves the context with its owner, with no return value set.
    ASSERT_TRUE(context) << name;
    EXPECT_EQ(context->FRetValue, "") << name;
  }
  // Not even Init is there: an unknown function in a known namespace does not prepare that
  // namespace.
  EXPECT_EQ(Probe().Events(), std::vector<std::string>{});

  auto context = NewContext();
  // Blanks around both halves are dropped. The context has caller number 0, so even this actASync
  // action answers synchronously.
  EXPECT_EQ(dispatch->CallActionFun(" msg . GetMessage ", context), CLSync);
  EXPECT_EQ(context->FRetValue, "m");
}

TEST_F(Dispatch, InitEnvironmentRunsFirstAndOnce) {
  EXPECT_EQ(Page("tprobe.Echo", 0, {TVarRec::Str("a")}), "echo:a");
  EXPECT_EQ(Page("tprobe.Echo", 0, {TVarRec::Str("b")}), "echo:b");
  EXPECT_EQ(Probe().Events(), (std::vector<std::string>{"Init", "Echo", "Echo"}));

  // A namespace whose first call is InitEnvironment itself runs it once.
  Probe().Reset();
  // Whether a namespace is prepared is kept per dispatcher, so the second one runs Init again
  // although the first already did.
  TCefActionDispatch second(hostara, program.dir);
  second.InitAllModules();
  auto context = NewContext();
  // The request is refused, yet one Init is recorded, and the Echo after it adds no second one.
  // The context survives the refusal and is used again.
  EXPECT_EQ(second.CallActionFun("tprobe.InitEnvironment", context), CLError);
  EXPECT_EQ(second.CallActionFun("tprobe.Echo", context), CLSync);
  EXPECT_EQ(Probe().Events(), (std::vector<std::string>{"Init", "Echo"}));
}

TEST_F(Dispatch, AsyncActionRunsAtOnceForASynchronousCallAndOnTheWorkerWithACallerNumber) {
  // Without a caller number the answer is the return value of the event itself, so nothing shows
  // up among the answers by number.
  EXPECT_EQ(Page("tprobe.AsyncEcho", 0, {TVarRec::Str("x")}), "async:x");
  EXPECT_EQ(fake.Records("answers"), std::vector<std::string>{});

  EXPECT_EQ(Page("tprobe.AsyncEcho", 17, {TVarRec::Str("y")}), "");  // no synchronous answer
  ASSERT_TRUE(WaitForAnswers(1));
  EXPECT_EQ(fake.Records("answers"), std::vector<std::string>{"17\tasync:y"});
  // actALL answers at once, by 2029 when the page gave a caller number.
  EXPECT_EQ(Page("tprobe.Echo", 18, {TVarRec::Str("z")}), "");
  ASSERT_TRUE(WaitForAnswers(2));
  EXPECT_EQ(fake.Records("answers")[1], "18\techo:z");
  // Init appears once, from the first call on the test's thread; the later run on the worker does
  // not repeat it.
  EXPECT_EQ(Probe().Events(), (std::vector<std::string>{"Init", "AsyncEcho@caller", "AsyncEcho@worker", "Echo"}));
}

TEST_F(Dispatch, QueuedTasksRunNewestFirst) {
  Page("tprobe.Slow", 1);
  // Slow must be running before anything else is queued. Otherwise the worker, taking the newest
  // first, could pick a Record ahead of it and the counts and order below would not hold.
  ASSERT_TRUE(vltest::WaitUntil([] { return CountOf(Probe().Events(), "SlowStart") == 1; }));
  for (int i = 1; i <= 3; ++i) Page("tprobe.Record", 1 + i, {TVarRec::Str(std::to_string(i))});
  // The running Slow no longer counts as pending, which leaves the three Records.
  EXPECT_EQ(dispatch->PendingRunTasks(), 3u);
  {
    // Changed under the lock so that Slow cannot check the old value and then miss the notify.
    std::lock_guard guard(Probe().lock);
    Probe().releaseSlow = true;
  }
  Probe().changed.notify_all();
  ASSERT_TRUE(WaitForAnswers(4));
  EXPECT_EQ(Probe().Events(), (std::vector<std::string>{"Init", "SlowStart", "Record3", "Record2", "Record1"}));
  // Record i was sent with caller number i + 1, so the newest, 3, answers as "4\t3" right after
  // Slow.
  EXPECT_EQ(fake.Records("answers"), (std::vector<std::string>{"1\tslow", "4\t3", "3\t2", "2\t1"}));
  const std::vector<std::string> log = fake.Records("log");
  // The line names the page name, the method in brackets and the class. The first two differ only
  // for renamed actions such as AsyncThrow[Throw].
  EXPECT_EQ(CountOf(log, "异步任务添加:Record[Record]TTestProbe"), 3u);
  EXPECT_EQ(CountOf(log, "异步任务执行:Record[Record]TTestProbe"), 3u);
}

TEST_F(Dispatch, AThrowingActionAnswersNothingAndTheHostLivesOn) {
  EXPECT_EQ(Page("tprobe.Throw", 0), "");
  EXPECT_EQ(CountOf(fake.Records("log"), "CallActionFun 异常：boom"), 1u);
  EXPECT_EQ(Page("tprobe.Echo", 0, {TVarRec::Str("after")}), "echo:after");

  // On the worker: logged, no answer, the worker goes on with the next task.
  Page("tprobe.AsyncThrow", 5);
  // A throwing task sends no answer to wait for, so the log line is the only sign that it has run.
  ASSERT_TRUE(WaitForLog("异步执行:AsyncThrow[Throw]时异常:boom"));
  Page("tprobe.AsyncEcho", 6, {TVarRec::Str("next")});
  ASSERT_TRUE(WaitForAnswers(1));
  // The first answer on record is that of caller 6, which shows that caller 5 never got one.
  EXPECT_EQ(fake.Records("answers"), std::vector<std::string>{"6\tasync:next"});

  // The shell's own calls: the failure is logged and the answer is empty.
  EXPECT_EQ(dispatch->CallActionFun("tprobe.Throw", std::vector<TVarRec>{}), "");
  // The log keeps growing through the test: one line from the page call above and one from this
  // call.
  EXPECT_EQ(CountOf(fake.Records("log"), "CallActionFun 异常：boom"), 2u);
  EXPECT_EQ(dispatch->CallActionFun("tprobe.Echo", {TVarRec::Str("own")}), "echo:own");
  // The overload that takes arguments returns the answer itself, so an actASync action runs
  // synchronously here too.
  EXPECT_EQ(dispatch->CallActionFun("tprobe.AsyncEcho", {TVarRec::Str("own")}), "async:own");
  EXPECT_EQ(dispatch->CallActionFun("nosuch.X", std::vector<TVarRec>{}), "");
}

TEST_F(Dispatch, ALibraryBesideTheProgramTakesTheNamespaceOverToAppDllFun) {
  // No class is registered for "probe"; the file lib<namespace>.so in the program folder alone
  // makes the name known.
  fs::copy_file(vltest::BinDir() / "libprobe.so", program.dir / "libprobe.so");
  EXPECT_EQ(Page("probe.X", 0), "dll:X");
  // DllFun is declared actASync, so with a caller number the taken-over call goes through the
  // worker like any other action.
  Page("probe.Y", 9);
  ASSERT_TRUE(WaitForAnswers(1));
  EXPECT_EQ(fake.Records("answers"), std::vector<std::string>{"9\tdll:Y"});
  const std::string path = (program.dir / "libprobe.so").string();
  EXPECT_EQ(Probe().Events(), (std::vector<std::string>{"DllFun " + path + " X", "DllFun " + path + " Y"}));

  // A library named after a registered namespace wins over the registry.
  fs::copy_file(vltest::BinDir() / "libprobe.so", program.dir / "libtprobe.so");
  // TTestProbe has been used by none of the calls so far, but its Echo is passed over all the
  // same: the library check comes before the registry.
  EXPECT_EQ(Page("tprobe.Echo", 0), "dll:Echo");

  // Without an `app` namespace there is nobody to run it.
  TCefActionDispatch withoutApp(hostara, program.dir);
  for (const TActionClassInfo& info : DeclaredActionClasses()) {
    if (info.nameSpace != "app") withoutApp.RegisterClass(info);
  }
  auto context = NewContext();
  EXPECT_EQ(withoutApp.CallActionFun("probe.X", context), CLError);
}

// Only a library that declares itself takes a namespace over, and never one
// of the system's own libraries: the others are unknown actions.
TEST_F(Dispatch, OnlyDeclaredLibrariesOfOthersTakeANamespaceOver) {
  struct Case {
    const char* library;  // built library copied in under the namespace's name
    const char* nameSpace;
    bool reached;
  };
  // The same libprobe.so is accepted as "declared" but refused under the reserved names, so there
  // the name decides. libundeclared.so has a free name and fails on its content.
  const Case cases[] = {{"libprobe.so", "declared", true},     {"libundeclared.so", "undeclared", false},
                        {"libprobe.so", "Hostara", false},     {"libprobe.so", "VLAccount", false},
                        {"libprobe.so", "VLNative", false},    {"libprobe.so", "VLWebLogin", false},
                        {"libprobe.so", "VLPNSApi", false},    {"libprobe.so", "QPGrant", false},
                        {"libprobe.so", "VLClassRegistry", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nameSpace);
    // (The program folder already holds the framework, which is loaded.)
    const fs::path file = program.dir / ("lib" + std::string(c.nameSpace) + ".so");
    // copy_file without options fails on an existing target, hence the check.
    if (!fs::exists(file)) fs::copy_file(vltest::BinDir() / c.library, file);
    EXPECT_EQ(dispatch->NamespaceLibrary(c.nameSpace), c.reached ? file : fs::path());
    auto context = NewContext();
    EXPECT_EQ(dispatch->CallActionFun(std::string(c.nameSpace) + ".AppTerminate", context), c.reached ? CLSync : CLError);
  }
  const std::string declared = (program.dir / "libdeclared.so").string();
  // Of the nine cases only "declared" got as far as DllFun; the refused ones left no event.
  EXPECT_EQ(Probe().Events(), std::vector<std::string>{"DllFun " + declared + " AppTerminate"});
}

TEST_F(Dispatch, NamespacesNeverNameALibraryOutsideTheProgramFolder) {
  const fs::path elsewhere = vltest::TempDir() / "elsewhere";
  fs::create_directories(program.dir / "a");
  fs::create_directories(elsewhere);
  // Decoys are placed in the parent folder, a subfolder and an unrelated folder. They are empty
  // files, since the lookup must fail before any of them is opened.
  vltest::WriteFile(program.dir.parent_path() / "libx.so", "");
  vltest::WriteFile(program.dir / "a" / "libb.so", "");
  vltest::WriteFile(elsewhere / "libc.so", "");
  vltest::WriteFile(elsewhere / "libcwd.so", "");
  std::vector<std::string> names = {"../x.F", "a/b.F", "a\\b.F", "C:\\x.F", "cwd.F"};
  const std::string absolute = (elsewhere / "c").string();
  // The name is split at a dot, so a scratch path that contains one would test a different split;
  // the case is then left out.
  if (absolute.find('.') == std::string::npos) names.push_back(absolute + ".F");

  const fs::path cwd = fs::current_path();
  // Makes the folder with libcwd.so the working directory, so "cwd.F" would find it if the lookup
  // went by relative paths.
  fs::current_path(elsewhere);
  for (const std::string& name : names) {
    auto context = NewContext();
    EXPECT_EQ(dispatch->CallActionFun(name, context), CLError) << name;
  }
  // The working directory belongs to the whole process and must be restored for later tests. The
  // loop uses EXPECT, which does not leave the test early, so this line is reached after a
  // mismatch.
  fs::current_path(cwd);
  EXPECT_EQ(Probe().Events(), std::vector<std::string>{});
  EXPECT_TRUE(dispatch->NamespaceLibrary("x/../probe").empty());
}

TEST_F(Dispatch, MessagePullNotifiesThePageWhenItRegistersItsFunction) {
  {
    std::lock_guard guard(Probe().lock);
    Probe().fetchAnswer = R"([{"id":1}])";
  }
  // The page's function is missing for the first two tries and found on the third. That gives
  // three register calls and three start lines, but only two retry lines.
  fake.RegisterAfter("MessageNotify", 2);
  EXPECT_TRUE(dispatch->QueueNotifyTask("pull", NTMsg, {TVarRec::Str("biz1"), TVarRec::Int(20), TVarRec::Int(0)}));
  ASSERT_TRUE(vltest::WaitUntil([&] { return !fake.Records("registered").empty(); }));
  // A line holds the function's name and then its arguments, separated by tabs: first the business
  // id, then the fetched text unchanged.
  EXPECT_EQ(fake.Records("registered"), std::vector<std::string>{"MessageNotify\t4:biz1\t4:[{\"id\":1}]"});
  EXPECT_EQ(CountPrefix(fake.Records("registerCalls"), "MessageNotify\t"), 3u);
  EXPECT_EQ(Probe().Events(), std::vector<std::string>{"SynFetchMsg biz1,20,0"});
  // The delivery is logged after the page's function returned.
  ASSERT_TRUE(vltest::WaitUntil([&] { return CountOf(fake.Records("log"), "消息通知已送达[biz1]！") > 0; }));
  const std::vector<std::string> log = fake.Records("log");
  for (const char* line : {"添加异步执行[pull]成功", "TAsyGetMessage 添加成功", "同步拉消息开始！", "同步拉消息结束！",
                           "消息通知已送达[biz1]！"}) {
    EXPECT_EQ(CountOf(log, line), 1u) << line;
  }
  EXPECT_EQ(CountOf(log, "消息通知开始[biz1]！"), 3u);
  EXPECT_EQ(CountOf(log, "未找到消息通知函数，稍候重试！"), 2u);
}

TEST_F(Dispatch, ShortPullAnswersNotifyNobody) {
  // Both functions are found on the first try, so a missing notification can only come from the
  // short answer.
  fake.RegisterAfter("MessageNotify", 0);
  fake.RegisterAfter("UserLoginNotify", 0);
  // Five characters (not bytes) are too short.
  for (const std::string answer : {"[1,2]", "一二三四五"}) {
    {
      std::lock_guard guard(Probe().lock);
      Probe().fetchAnswer = answer;
    }
    // The log is never cleared, so the wait looks for one line more than before this pull.
    const size_t done = CountOf(fake.Records("log"), "同步拉消息结束！");
    EXPECT_TRUE(dispatch->QueueNotifyTask("pull", NTMsg, {TVarRec::Str("biz")}));
    ASSERT_TRUE(vltest::WaitUntil([&] { return CountOf(fake.Records("log"), "同步拉消息结束！") == done + 1; }));
  }
  // The worker runs one task after another: once a later notification is
  // through, the pulls before it have finished.
  EXPECT_TRUE(dispatch->QueueNotifyTask("user", NTUser, {TVarRec::Str("{\"user\":\"张三\"}")}));
  ASSERT_TRUE(vltest::WaitUntil([&] { return !fake.Records("registered").empty(); }));
  EXPECT_EQ(fake.Records("registered"), std::vector<std::string>{"UserLoginNotify\t4:{\"user\":\"张三\"}"});
  EXPECT_EQ(CountPrefix(fake.Records("registerCalls"), "MessageNotify"), 0u);
  // The length is in characters too: the JSON text has 13, while its UTF-8 form takes 17 bytes.
  EXPECT_EQ(CountOf(fake.Records("log"), "用户登录通知开始[len=13]！"), 1u);
}

TEST_F(Dispatch, StoppingEndsANotificationThatIsStillRetrying) {
  // RegisterAfter is not called for UserLoginNotify here, so the notification keeps failing and
  // retrying until it is stopped.
  EXPECT_TRUE(dispatch->QueueNotifyTask("user", NTUser, {TVarRec::Str("u")}));
  ASSERT_TRUE(vltest::WaitUntil([&] { return CountOf(fake.Records("log"), "未找到用户登录通知函数，稍候重试！") >= 1; }));
  // This action is answered while the notification is still retrying, so the retries do not hold
  // up page actions.
  Page("tprobe.AsyncEcho", 3, {TVarRec::Str("q")});
  ASSERT_TRUE(WaitForAnswers(1));
  dispatch->StopWorkers();
  // Read after the stop. A number below kNotifyTries shows that the stop cut the retries short,
  // and the same number at the end shows that none followed.
  const size_t tries = CountPrefix(fake.Records("registerCalls"), "UserLoginNotify");
  EXPECT_GE(tries, 1u);
  EXPECT_LT(tries, static_cast<size_t>(TAsyGetMessage::kNotifyTries));
  EXPECT_EQ(CountOf(fake.Records("log"), "异步任务线程已退出！"), 1u);

  // After the stop an asynchronous call is refused, not queued for nobody.
  auto context = NewContext(4);
  EXPECT_EQ(dispatch->CallActionFun("tprobe.AsyncEcho", context), CLError);
  EXPECT_TRUE(context);
  EXPECT_FALSE(dispatch->QueueNotifyTask("late", NTUser, {TVarRec::Str("u")}));
  EXPECT_EQ(CountOf(fake.Records("log"), "添加异步执行[late]失败！"), 1u);
  EXPECT_EQ(CountPrefix(fake.Records("registerCalls"), "UserLoginNotify"), tries);
}

TEST(CallerContext, NeedsTheFrameworksContext) {
  // Written as try and catch rather than EXPECT_THROW because the message is checked as well as
  // the type.
  try {
    TCallerContext context{intf::IntfPtr<IAppContext>()};
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "TCallerContext.Create 必须传aCallerParam");
  }
}

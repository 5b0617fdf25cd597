// While the background-upgrade task runs and its scheduler serves the loop,
// commands sent by another process are answered: a foreground begin-update
// gets 0 and its run request gives 1 (a run is held); the "is an update
// running" query answers 0 throughout (no execution period is executing).
#include <gtest/gtest.h>

#include <filesystem>

#include "QPUpdate/Voreltabgup/doubles/ServiceDoubles.h"
#include "QPUpdate/Voreltabgup/f_ProcessMgr.h"
#include "QPUpdate/Voreltabgup/f_QPEnvTaskMgrImpl.h"
#include "QPUpdate/Voreltabgup/f_QPEnvUpdateTask.h"
#include "QPUpdate/Voreltabgup/f_QPMessageMgr.h"
#include "QPUpdate/Voreltabgup/f_ServiceExit.h"
#include "QPUpdate/Voreltabgup/f_UpgradeSchedulerIntf.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "platform/MainThread.h"
#include "platform/MessageWindow.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace voreltabgup;

namespace {

// Loop double for the message manager: tasks for the main thread run straight in the caller, while
// pumping and posting go to the platform's real main loop, which has to run for a message from
// another process to be answered.
class PumpingLoop final : public IServiceLoop {
 public:
  // The callback is dropped, so nothing the manager schedules for later runs in this test.
  void RunAfter(std::chrono::milliseconds, std::function<void()>) override {}
  void PumpEvents(std::chrono::milliseconds duration) override {
    platform::RunMainLoop([] { return false; }, duration);
  }
  // Running in place avoids a wait on the very thread that would have to serve it.
  void RunOnMainAndWait(std::function<void()> task) override { task(); }
  void Quit() override {}
  platform::MessagePoster Poster() override { return platform::MainThreadPoster(); }
};

// Records what each ExecuteTask answered.
class RecordingTimedTask final : public ITimedTask {
 public:
  explicit RecordingTimedTask(intf::IntfPtr<ITask> task) : inner_(std::move(task)) {}
  bool ParseFromJson(const std::string& json, std::string& error) override { return inner_.ParseFromJson(json, error); }
  void SetAreaCode(const std::string& code) override { inner_.SetAreaCode(code); }
  std::string GetAreaCode() const override { return inner_.GetAreaCode(); }
  // The inner call may come back here before it returns, because the foreground command runs the
  // same task object. Results are stored in order of completion: the refused inner call comes
  // first and the outer run last.
  int ExecuteTask() override {
    const int result = inner_.ExecuteTask();
    results.push_back(result);
    return result;
  }
  bool IsExecuting() const override { return inner_.IsExecuting(); }
  void SetOnExecuted(std::function<void()> handler) override { inner_.SetOnExecuted(std::move(handler)); }
  std::vector<int> results;

 private:
  TTimedTask inner_;
};

// While working, starts a second process that sends the commands and serves
// the loop until that process has ended.
using PumpingScheduler = THookScheduler;

// Runs in a process of its own, so each send crosses a process border and needs the parent's loop
// to answer. The first argument is the window handle as a decimal number, the second the file for
// the answers.
VLTEST_CHILD_MAIN(send_commands) {
  const auto window = static_cast<platform::WindowHandle>(std::stoull(args.at(0)));
  // The terminator is appended as a character of the string, because the string's size would
  // otherwise leave it out of the data sent.
  const std::string login = std::string("ISFOREUPDATE=1;AppCMDParams=x") + '\0';
  const platform::SendResult first = platform::SendCopyData(window, WM_TESTUPDATING, std::string(1, '\0'), vltest::kHangBound);
  const platform::SendResult fore = platform::SendCopyData(window, WM_LOGIN, login, vltest::kHangBound);
  const platform::SendResult second = platform::SendCopyData(window, WM_TESTUPDATING, std::string(1, '\0'), vltest::kHangBound);
  // A send that failed is written as -100, so it can't pass for a real answer of 0. The file is
  // written after the third send because its appearance tells the parent that the commands are
  // done.
  vltest::WriteFile(args.at(1), std::to_string(first.ok() ? first.result : -100) + ";" +
                                    std::to_string(fore.ok() ? fore.result : -100) + ";" +
                                    std::to_string(second.ok() ? second.result : -100));
  return 0;
}

TEST(RunDuringCommandsTest, ForegroundBeginUpdateDuringARunIsAnsweredAndDoesNothing) {
  qpupdate::ConfigureUpgradeLog(vltest::TempDir() / "log", "svc", true);
  const fs::path folder = vltest::TempDir() / "program";
  fs::create_directories(folder);
  // The registry has its section but no client entry.
  vltest::WriteFile(folder / "QPUpdate.ini", "[ClientInfo]\r\n");
  SetUpdateTaskFolder(folder);
  PumpingScheduler scheduler;
  SetUpgradeScheduler(&scheduler);

  auto task = intf::MakeIntf<TTask>();
  RecordingTimedTask timed(task);
  std::string error;
  // With no execution periods the task has nothing that could count as executing, so the query is
  // expected to give 0 even in the middle of a run.
  ASSERT_TRUE(timed.ParseFromJson(
      std::string("{taskID:\"") + kQPEnvUpdateTaskId + "\",taskName:\"bg\",params:[],execPeriods:[]}", error));

  PumpingLoop loop;
  TLoggedUpgradeWindow window;
  THeadlessDialogs dialogs;
  TProcessMgr processes;
  TServiceExit exit{[] {}};
  // The parts are plain pointers to locals. Those are declared before the manager and so are
  // destroyed after it; keep that order.
  TMessageMgrParts parts;
  parts.loop = &loop;
  // The manager gets the recording wrapper and not the task itself, so the run it asks for on the
  // foreground command lands in the same list as the test's own call.
  parts.task = &timed;
  parts.upgradeWindow = &window;
  parts.dialogs = &dialogs;
  parts.processes = &processes;
  parts.serviceExit = &exit;
  parts.onForeInstall = [] {};
  parts.programFolder = folder.string() + "/";
  parts.entryPrograms = [](const std::string&) { return std::vector<std::string>{}; };
  TQPMessageMgr mgr(std::move(parts));

  const fs::path answers = vltest::TempDir() / "answers.txt";
  bool held = false;
  // The hook is set after the manager exists because it passes the manager's window handle to the
  // child. It captures locals by reference and runs inside the ExecuteTask call below, while they
  // are alive.
  scheduler.duringWork = [&] {
    held = task->HoldsRun();
    vltest::Child child = vltest::SpawnChild("send_commands", {std::to_string(mgr.FMsgHandle()), answers.string()});
    platform::RunMainLoop([&] { return fs::exists(answers); }, std::chrono::milliseconds(10));
    // Waiting for the child's end also means the answers file is complete before it is read.
    EXPECT_EQ(child.Wait(), 0);
  };

  EXPECT_EQ(timed.ExecuteTask(), 0);
  EXPECT_TRUE(held);
  EXPECT_EQ(vltest::ReadFile(answers), "0;0;0") << "1134 before, 1126, 1134 after";
  EXPECT_EQ(timed.results, (std::vector<int>{1, 0})) << "the foreground run inside the held run gave 1";

  // The scheduler is a local whose address was registered globally, so the registration is taken
  // back before it goes out of scope.
  SetUpgradeScheduler(nullptr);
  SetUpdateTaskFolder({});
  qpupdate::ResetUpgradeLog();
}

}  // namespace

// The command window's own operations in process: replies to a window of
// another process, the save-work prompt through a scripted dialog service,
// flag.ini, and the end of the service while an install runs.
#include <gtest/gtest.h>

#include <fstream>

#include "QPUpdate/Voreltabgup/doubles/ServiceDoubles.h"
#include "QPUpdate/Voreltabgup/f_QPMessageMgr.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "platform/IniFile.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace voreltabgup;

// Runs main-thread work in place and keeps delayed tasks in `later` instead of running them, so
// nothing delayed happens behind a test's back. Quit only counts, which lets a test tell one end
// request from two.
class TestLoop : public IServiceLoop {
 public:
  void RunAfter(std::chrono::milliseconds, std::function<void()> task) override { later.push_back(std::move(task)); }
  void PumpEvents(std::chrono::milliseconds duration) override {
    platform::RunMainLoop([] { return false; }, duration);
  }
  void RunOnMainAndWait(std::function<void()> task) override { task(); }
  void Quit() override { ++quits; }
  // Unlike the rest of this loop, posting goes to the real main-thread queue. Posted work
  // therefore waits until a test drains the queue with ProcessMainThreadQueue.
  platform::MessagePoster Poster() override { return platform::MainThreadPoster(); }
  std::vector<std::function<void()>> later;
  int quits = 0;
};

// The test sets the answer of IsExecuting through a plain field. The count of runs comes from the
// base class.
class CountingTask : public TPendingTask {
 public:
  bool IsExecuting() const override { return executing; }
  bool executing = false;
};

// Keeps the window calls in order as short texts, so comparing the whole vector also proves that
// no other call was made.
class RecordingWindow : public TLoggedUpgradeWindow {
 public:
  void SetForeground(bool f) override { calls.push_back(f ? "fore" : "back"); }
  void FinishUpdate(bool ok) override { calls.push_back(ok ? "finish1" : "finish0"); }
  void ResetProgress() override { calls.push_back("reset"); }
  std::vector<std::string> calls;
};

// Answers a message box from a script. ShowMessage records the box, runs duringShow and only then
// returns the answer, so duringShow acts while the manager is still inside its own call.
// CloseOpenMessage is only counted and leaves the answer as it is.
class ScriptedDialogs : public IDialogService {
 public:
  DialogResult ShowMessage(MessageKind kind, const std::string& text) override {
    shown.push_back({kind, text});
    // An empty std::function throws when called, so tests without a script for the open box skip
    // this.
    if (duringShow) duringShow();
    return answer;
  }
  void CloseOpenMessage() override { ++closed; }
  std::vector<std::pair<MessageKind, std::string>> shown;
  DialogResult answer = DialogResult::Cancel;
  std::function<void()> duringShow;
  int closed = 0;
};

// A window of another process that records every copy-data message it gets
// in a file, "<number>:<text>\n" with the NUL shown as "\\0".
VLTEST_CHILD_MAIN(receiver) {
  const fs::path out = args.at(0);
  const bool silent = args.size() > 1 && args[1] == "silent";
  auto window = platform::MessageWindow::Create("TestReplyWindow", "", [&](const platform::WindowMessage& m) -> int64_t {
    // Holding back the reply makes the sender run into its timeout. The file is written after this
    // sleep, so a receiver killed meanwhile leaves no file.
    if (silent) std::this_thread::sleep_for(30s);
    std::string text = m.data;
    // The replacement is the two characters backslash and zero and holds no NUL itself, so the
    // search ends. The text "x" sent with its terminator is logged as x\0.
    for (size_t p; (p = text.find('\0')) != std::string::npos;) text.replace(p, 1, "\\0");
    // The stream is a temporary that closes at the end of this statement, so the line is in the
    // file before the reply goes back to the sender.
    std::ofstream(out, std::ios::app) << m.dwData << ":" << text << "\n";
    return 1;
  });
  // The main function only has to outlive the messages, since the handler refers to its locals.
  // The limit ends a receiver that nobody killed.
  std::this_thread::sleep_for(60s);
  return 0;
}

class MessageMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qpupdate::ConfigureUpgradeLog(vltest::TempDir() / "log", "svc", true);
    TMessageMgrParts parts;
    parts.loop = &loop;
    parts.task = &task;
    parts.upgradeWindow = &window;
    parts.dialogs = &dialogs;
    parts.processes = &processes;
    parts.serviceExit = &exit;
    parts.onForeInstall = [this] { ++foreInstalls; };
    parts.programFolder = (vltest::TempDir() / "client").string() + "/";
    // The list is read when the manager asks for it, so a test can fill `entries` after SetUp has
    // built the manager.
    parts.entryPrograms = [this](const std::string&) { return entries; };
    mgr = std::make_unique<TQPMessageMgr>(std::move(parts));
  }
  void TearDown() override { qpupdate::ResetUpgradeLog(); }

  // Hands the process back through `child` and returns its window. The window appears some time
  // after the process starts, hence the wait; if it never comes, the result is 0 and the
  // expectation fails.
  platform::WindowHandle StartReceiver(vltest::Child& child, const fs::path& out, bool silent = false) {
    child = vltest::SpawnChild("receiver", silent ? std::vector<std::string>{out.string(), "silent"}
                                                   : std::vector<std::string>{out.string()});
    platform::WindowHandle h = 0;
    EXPECT_TRUE(vltest::WaitUntil([&] { return (h = platform::FindProcessWindow("TestReplyWindow", child.pid())) != 0; }));
    return h;
  }

  // Passes a copy-data message straight to WndProc on this thread, so the return value is the
  // reply the sending process would get.
  int64_t Command(uint64_t number, const std::string& text) {
    platform::WindowMessage m;
    m.message = platform::WM_COPYDATA;
    m.dwData = number;
    // The terminator is built with a count because appending the literal "\0" would add nothing:
    // it reads as an empty C string.
    m.data = text + std::string(1, '\0');
    return mgr->WndProc(m);
  }

  TestLoop loop;
  CountingTask task;
  RecordingWindow window;
  ScriptedDialogs dialogs;
  TProcessMgr processes;
  TServiceExit exit{[this] { loop.Quit(); }};
  int foreInstalls = 0;
  std::vector<std::string> entries;  // entry programs of the registered client
  // Declared last and so destroyed first, while the doubles it holds pointers to still exist.
  std::unique_ptr<TQPMessageMgr> mgr;
};

TEST_F(MessageMgrTest, RepliesReachTheHandedInWindowOfAnotherProcess) {
  const fs::path out = vltest::TempDir() / "replies.txt";
  // No reply window known yet: nothing is sent.
  mgr->NotifyInstall(false);
  mgr->NotifyDownloadFailed("early");

  vltest::Child child;
  const platform::WindowHandle receiver = StartReceiver(child, out);
  ASSERT_NE(receiver, 0u);
  EXPECT_EQ(Command(WM_MODIFYCMDLINES, "ClientMsgHandle=" + std::to_string(receiver)), 0);
  EXPECT_EQ(mgr->ClientMsgHandle(), receiver);
  mgr->NotifyDownloadFailed("url=http://x/p.7z;error=404");
  mgr->NotifyInstall(false);
  mgr->NotifyInstall(true);
  // The order is the order of sending, and "early" is missing. A failed download sends 3024 with
  // its text; NotifyInstall sends 3025 for false and 3026 for true, both with nothing but the
  // terminator.
  EXPECT_EQ(vltest::ReadFile(out), "3024:url=http://x/p.7z;error=404\\0\n3025:\\0\n3026:\\0\n");
  // Both entries come from the two failed downloads, the early one included. NotifyInstall leaves
  // the window alone.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"finish0", "finish0"}));
  // With a reply window no box is shown.
  ASSERT_EQ(dialogs.shown.size(), 1u) << "only the failure before a reply window was known shows the box";
  EXPECT_EQ(dialogs.shown[0].first, MessageKind::Warning);
}

TEST_F(MessageMgrTest, AGoneOrSilentReplyWindowIsDropped) {
  const fs::path out = vltest::TempDir() / "replies.txt";
  vltest::Child silent;
  const platform::WindowHandle slow = StartReceiver(silent, out, true);
  mgr->SetClientMsgHandle(slow);
  mgr->NotifyInstall(false);  // times out, dropped
  // The window still exists here, so what made the first notification fail was the missing answer,
  // not a missing window.
  EXPECT_TRUE(platform::IsWindow(slow));
  silent.Kill(SIGKILL);
  mgr->NotifyInstall(true);  // no such window any more
  EXPECT_FALSE(fs::exists(out));
  // The manager goes on serving.
  EXPECT_EQ(Command(WM_TESTUPDATING, ""), 0);
}

TEST_F(MessageMgrTest, NoBoxWithoutUserInterfaceButTheUpdateStillEnds) {
  Command(WM_HIDEUI, "");
  EXPECT_FALSE(mgr->ShowUI());
  mgr->NotifyDownloadFailed("x");
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_EQ(window.calls, (std::vector<std::string>{"finish0"}));
}

TEST_F(MessageMgrTest, TestUpdatingAndReturnToForegroundFollowTheTask) {
  vltest::Child client;
  // The receiver serves only as a live process to register; its window is not used.
  ASSERT_NE(StartReceiver(client, vltest::TempDir() / "unused"), 0u);
  processes.RegisterProcess(client.pid());
  ASSERT_EQ(processes.Count(), 1);
  const std::string pid = std::to_string(client.pid());
  EXPECT_EQ(Command(WM_TESTUPDATING, ""), 0);
  // The reply is 0 with or without a running task, so the stored parameters and the window calls
  // have to show whether the command took effect.
  EXPECT_EQ(Command(WM_RETURNUPDATEFOREGROUND, "PROCESSID=" + pid + ";AppCMDParams=a"), 0);
  EXPECT_EQ(processes.Items(0)->CmdParams, "");
  EXPECT_TRUE(window.calls.empty());
  task.executing = true;
  EXPECT_EQ(Command(WM_TESTUPDATING, ""), 1);
  EXPECT_EQ(Command(WM_RETURNUPDATEFOREGROUND, "PROCESSID=" + pid + ";AppCMDParams=a"), 0);
  EXPECT_EQ(processes.Items(0)->CmdParams, "a");
  EXPECT_EQ(window.calls, (std::vector<std::string>{"fore"}));
}

TEST_F(MessageMgrTest, SaveWorkPromptDeclinedOnceStaysQuietUntilARegistration) {
  // The name is placed inside the prompt text, which the search below checks as one piece.
  mgr->SetProductName("测试");
  mgr->SetHintDownloaded(true);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_NE(dialogs.shown[0].second.find("检测到您的测试软件有更新"), std::string::npos);
  EXPECT_TRUE(mgr->PromptDeclined());
  // The scripted answer is Cancel by default, so the first prompt was declined and this second
  // hint must not open another box.
  mgr->SetHintDownloaded(true);
  EXPECT_EQ(dialogs.shown.size(), 1u);
  // The registration command lifts the refusal even with process id 0.
  Command(WM_REGISTERCLIENT, "PROCESSID=0");
  EXPECT_FALSE(mgr->PromptDeclined());

  // Commands that arrive while the box is open: logins do nothing, an
  // unregistration closes the box.
  dialogs.answer = DialogResult::Ok;
  // Runs inside SetHintDownloaded below, while its box is open. The commands thus re-enter the
  // manager, and the task must not have run by then.
  dialogs.duringShow = [&] {
    EXPECT_EQ(Command(WM_UPDATEONLINE, "ISFOREUPDATE=1"), 0);
    EXPECT_EQ(task.Runs(), 0);
    Command(WM_UNREGISTERCLIENT, "PROCESSID=0");
  };
  mgr->SetHintDownloaded(true);
  EXPECT_EQ(dialogs.closed, 1);
  // Confirmed: the install runs in the foreground now.
  EXPECT_EQ(foreInstalls, 1);
  // Confirming uses up the hint, and the task ran once, after the box had closed.
  EXPECT_FALSE(mgr->HintDownloaded());
  EXPECT_EQ(task.Runs(), 1);
}

TEST_F(MessageMgrTest, FlagFileIsOnlyUpdated) {
  // The file lies in the test program's own folder, not in the temporary one, so it is removed
  // before and after to keep runs independent.
  const fs::path flag = platform::ProgramDir() / "flag.ini";
  fs::remove(flag);
  mgr->WriteDownloadFlag(1);
  EXPECT_FALSE(fs::exists(flag));
  vltest::WriteFile(flag, "[downloadinfo]\nstatus=0\n");
  mgr->WriteDownloadFlag(1);
  EXPECT_EQ(platform::ini::ReadString(flag, "downloadinfo", "status", ""), "1");
  // The time differs from run to run, so only its length is checked: 19 characters, as in
  // yyyy-mm-dd hh:mm:ss.
  EXPECT_EQ(platform::ini::ReadString(flag, "downloadinfo", "lastUpdateTime", "").size(), 19u);
  fs::remove(flag);
}

TEST_F(MessageMgrTest, TheEndWaitsForAnActiveInstallRun) {
  Command(WM_UNREGISTERCLIENT, "PROCESSID=77;AUTOEXIT=1");
  EXPECT_TRUE(mgr->AutoExit());
  // From here until EndInstallRun, requests to end are held back instead of reaching loop.Quit.
  exit.BeginInstallRun();
  // The posted end request and the end of a run both ask to end.
  platform::WindowMessage end;
  end.message = WM_ENDSERVICE;
  end.posted = true;
  mgr->WndProc(end);
  task.ExecuteTask();
  EXPECT_EQ(loop.quits, 0);
  exit.EndInstallRun();
  EXPECT_EQ(loop.quits, 1);
  // Draining the queue shows that no second quit was waiting there: the two requests led to a
  // single one.
  platform::ProcessMainThreadQueue();
  EXPECT_EQ(loop.quits, 1);
}

// A copy of the stand-in client under `name` in the client folder, started
// with `args`; returns once it runs its own main.
platform::ChildProcess StartEntryProgram(const std::string& name, const std::vector<std::string>& args) {
  const fs::path folder = vltest::TempDir() / "client";
  fs::create_directories(folder);
  // Copies once per name, because copy_file reports an error when the target exists. A separate
  // file for each name gives each program its own path to be found by.
  if (!fs::exists(folder / name)) fs::copy_file(vltest::BinDir() / "VoreltabgupTestClient", folder / name);
  std::error_code error;
  platform::ChildProcess child = platform::ChildProcess::Start({folder / name, args, {}, {}}, error);
  EXPECT_TRUE(child.valid()) << error.message();
  EXPECT_TRUE(vltest::WaitUntil([&] { return fs::exists(folder / ("started-" + std::to_string(child.pid()))); }));
  return child;
}

// Compares the full path, since a program of the same name may run from another folder. An empty
// result means no copy runs yet, which the caller polls on.
std::vector<std::string> ArgsOfRunning(const fs::path& program) {
  for (const auto& p : platform::FindProcessesByName(program.filename().string()))
    if (p.exePath == program) return platform::ProcessCommandLine(p.pid);
  return {};
}

TEST_F(MessageMgrTest, StopClientProgramsEndsTheClientsForTheirRestart) {
  const fs::path folder = vltest::TempDir() / "client";
  platform::ChildProcess main = StartEntryProgram("MainApp", {"--main", "x y"});
  platform::ChildProcess helper = StartEntryProgram("Helper", {"--helper"});
  // Three cases in one list: MainApp runs without being registered, Helper runs and gets
  // registered below, and Missing was never started.
  entries = {"MainApp", "Helper", "Missing"};
  processes.RegisterProcess(helper.pid());  // the helper registered itself

  mgr->StopClientPrograms();
  EXPECT_TRUE(main.Wait(vltest::kHangBound).has_value());
  EXPECT_TRUE(helper.Wait(vltest::kHangBound).has_value());
  // MainApp was added while being stopped, Helper was not added twice, and Missing got no entry,
  // only a log line.
  ASSERT_EQ(processes.Count(), 2);
  EXPECT_TRUE(processes.Items(0)->needRestart);
  EXPECT_TRUE(processes.Items(1)->needRestart);
  std::string log;
  for (const auto& e : fs::recursive_directory_iterator(vltest::TempDir() / "log"))
    if (e.is_regular_file()) log += vltest::ReadFile(e.path());
  EXPECT_NE(log.find("Missing进程不存在."), std::string::npos);
  EXPECT_NE(log.find("杀进程列表结束."), std::string::npos);

  processes.RestartProcess();
  std::vector<std::string> mainArgs, helperArgs;
  EXPECT_TRUE(vltest::WaitUntil([&] {
    mainArgs = ArgsOfRunning(folder / "MainApp");
    helperArgs = ArgsOfRunning(folder / "Helper");
    return !mainArgs.empty() && !helperArgs.empty();
  }));
  // "x y" must come back as one argument, so the blank has to survive being stored and split
  // again.
  EXPECT_EQ(mainArgs, (std::vector<std::string>{(folder / "MainApp").string(), "--main", "x y"}));
  EXPECT_EQ(helperArgs, (std::vector<std::string>{(folder / "Helper").string(), "--helper"}));
  // The restarted copies are new processes for which the test holds no ChildProcess, so they are
  // looked up by path and ended here.
  for (const char* name : {"MainApp", "Helper"})
    for (const auto& p : platform::FindProcessesByName(name))
      if (p.exePath == folder / name) platform::EndProcess(p.pid, folder / name, 2000ms);
}

TEST(TryStrToBool, ReadsTheBooleanTexts) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
  };
  const Case cases[] = {{"0", true, false},  {"1", true, true},    {"-1", true, true},    {"42", true, true},
                        {"True", true, true}, {"FALSE", true, false}, {"", false, false}, {"yes", false, false},
                        {"1x", false, false}};
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a call that reports success without writing
    // the result is caught.
    bool value = !c.value;
    EXPECT_EQ(TryStrToBool(c.text, value), c.ok) << c.text;
    // For a rejected text only the return value is checked; the content of `value` is left open.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace

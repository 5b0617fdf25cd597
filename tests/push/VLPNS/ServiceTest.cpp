// The real VLPNS program, run from a program folder of its own against a
// fake message server on 127.0.0.1, driven over its pipe the way the client
// library drives it. Stored messages are read back from data.db read-only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <list>
#include <set>
#include <thread>

#include "FakeMessageServer.h"
#include "PipeCall.h"
#include "base/BigTableLib/MsgTable.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "platform/LocalPipe.h"
#include "platform/Process.h"
#include "push/Common/PubUtils.h"
#include "push/IPC/Frame.h"
#include "push/IPC/MessageIPC.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds a hang of a service's start, a second instance's end or a wait for
// a scheduled try: the suite's hang bound.
const std::chrono::milliseconds kStartBound = vltest::kHangBound;
using fakeserver::Json;

// args: the VLPNS program. Starts it detached, from its folder, with
// SIGXFSZ ignored (the disposition survives exec): a write past the
// file-size limit then fails with EFBIG, as on a full disk, instead of
// ending the program. Exit 0 once it is started.
VLTEST_CHILD_MAIN(vlpns_without_file_size_signal) {
  const fs::path program = args.at(0);
  signal(SIGXFSZ, SIG_IGN);
  const pid_t pid = ::fork();
  if (pid < 0) return 125;
  if (pid > 0) return 0;
  ::setsid();
  if (chdir(program.parent_path().c_str()) != 0) ::_exit(126);
  execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

// Every thread of process `pid` sleeps: none runs or waits to run. Once
// the process has read a request, this tells that its handling blocked.
bool AllThreadsAsleep(platform::ProcessId pid) {
  std::error_code error;
  fs::directory_iterator tasks(fs::path("/proc") / std::to_string(pid) / "task", error);
  if (error) return false;
  for (const fs::directory_entry& task : tasks) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (name) state ...: the name may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return false;
  }
  return true;
}

struct Consumer {
  std::string id;
  std::string json;
};

// A guest consumer record as the client library sends it.
Consumer GuestConsumer(const std::string& appId, const std::string& mac, int plan, int timeout,
                       bool withUniRegID = true) {
  Json record = {{"AppId", appId},        {"Area", "4400"},        {"EventPlan", plan},
                 {"Timeout", timeout},    {"LastFetchTime", platform::Now()},
                 {"RegisterType", 2},     {"RceiverType", ""},     {"Receivers", "[]"},
                 {"Mac", mac},            {"AppSecret", "secret-of-" + appId}};
  const std::string id = push::Md5Hex(appId + mac);
  if (withUniRegID) record["UniRegID"] = id;
  return {id, record.dump()};
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int id = 1; id <= 3; ++id) server.AddMessage(fakeserver::DemoMessage(id, "消息 " + std::to_string(id)));
    server.Start();
    fs::create_directories(progDir);
    fs::copy_file(vltest::BinDir() / "VLPNS", progDir / "VLPNS");
    WriteConfig("1");
  }

  void WriteConfig(const std::string& isInit) {
    vltest::WriteFile(progDir / "config.ini", "[system]\r\nisInit=" + isInit + "\r\nhost=" + server.BaseUrl() +
                                                  "\r\nfilehost=" + server.BaseUrl() + "\r\n");
  }

  // Every service a test started ends with the test (it would otherwise
  // outlive it, holding the test's output open).
  void TearDown() override {
    for (platform::ChildProcess& service : services)
      if (service.valid()) service.Kill();
    // Every request the service sent had the shape the server expects.
    for (const std::string& violation : server.Violations()) ADD_FAILURE() << "refused by the server: " << violation;
  }

  // Starts the service and waits until its pipe answers.
  platform::ChildProcess& StartService() {
    std::error_code error;
    platform::ChildProcess& child =
        services.emplace_back(platform::ChildProcess::Start({progDir / "VLPNS", {}, progDir, {}}, error));
    EXPECT_TRUE(child.valid()) << error.message();
    EXPECT_TRUE(vltest::WaitUntil([] { return pipecall::Call(push::ipc::kServiceServerName, "PING", {}, kStartBound).has_value(); }, kStartBound))
        << "the service's pipe did not open";
    return child;
  }

  push::ipc::TMessageData Call(const std::string& command, const pipecall::Members& members) {
    auto answer = pipecall::Call(push::ipc::kServiceServerName, command, members, kStartBound);
    EXPECT_TRUE(answer) << command << ": no answer";
    return answer ? std::move(*answer) : push::ipc::TMessageData();
  }

  // The answer as "name=value" lines.
  std::string Ask(const std::string& command, const pipecall::Members& members) {
    auto answer = Call(command, members);
    return pipecall::Describe(answer);
  }

  std::string SetConfig(const Consumer& consumer, const std::string& accountType = "2") {
    auto answer = Call("SETCONFIG", {{"AccountType", accountType}, {"Consumer", consumer.json}});
    return pipecall::Describe(answer);
  }

  // How often `text` stands in the service's log (every day's file).
  int LogCount(const std::string& text) {
    int count = 0;
    std::error_code error;
    for (const fs::directory_entry& file : fs::directory_iterator(progDir / "log", error)) {
      const std::string lines = vltest::ReadFile(file.path());
      for (size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + text.size())) ++count;
    }
    return count;
  }

  fs::path DataDb(const std::string& id) { return progDir / "data" / id / "data.db"; }

  // The MsgIDs stored for a consumer, read as the client library reads them.
  std::vector<int64_t> StoredIds(const std::string& id) {
    bigtable::TMsgTable table(DataDb(id), bigtable::TFileOpenMode::ReadOnly);
    std::vector<int64_t> ids;
    for (bool found = table.FindAllAndFirst(false); found && !table.Eof(); table.Next()) ids.push_back(table.MsgID());
    return ids;
  }

  Json StoredMessage(const std::string& id, int64_t msgId) {
    bigtable::TMsgTable table(DataDb(id), bigtable::TFileOpenMode::ReadOnly);
    if (!table.FindKey("MsgID", bigtable::TVarValue(msgId))) return Json();
    return Json::parse(table.MessageText());
  }

  // Its consumers vary by test: the shape of every request is checked.
  fakeserver::FakeMessageServer server{std::nullopt};
  std::list<platform::ChildProcess> services;
  const fs::path progDir = vltest::TempDir() / "prog";
};

const std::vector<int64_t> kAllThree = {1, 2, 3};

TEST_F(ServiceTest, ASecondInstanceEndsAtOnce) {
  platform::ChildProcess& first = StartService();
  std::error_code error;
  platform::ChildProcess second = platform::ChildProcess::Start({progDir / "VLPNS", {}, progDir, {}}, error);
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(second.Wait(kStartBound), std::optional<int>(0));
  EXPECT_TRUE(platform::IsProcessRunning(first.pid()));
  EXPECT_TRUE(pipecall::Call(push::ipc::kServiceServerName, "SIGNAL", {{"Consumer", "x"}}, kStartBound));
}

// A host started with another environment has another runtime folder, so
// the instance mutex does not meet the first service's; the lock in the
// program folder still keeps a second service off the same data/.
TEST_F(ServiceTest, ASecondInstanceOnTheSameFolderEndsAtOnceWhateverItsEnvironment) {
  platform::ChildProcess& first = StartService();
  const fs::path otherRuntime = vltest::TempDir() / "other-run";
  fs::create_directories(otherRuntime);
  fs::permissions(otherRuntime, fs::perms::owner_all);
  std::error_code error;
  platform::ChildProcess& second = services.emplace_back(platform::ChildProcess::Start(
      {progDir / "VLPNS", {}, progDir, {"VORELTA_RUNTIME_DIR=" + otherRuntime.string()}}, error));
  ASSERT_TRUE(second.valid()) << error.message();
  EXPECT_EQ(second.Wait(kStartBound), std::optional<int>(0));
  EXPECT_TRUE(platform::IsProcessRunning(first.pid()));
  EXPECT_TRUE(pipecall::Call(push::ipc::kServiceServerName, "SIGNAL", {{"Consumer", "x"}}, kStartBound));
}

TEST_F(ServiceTest, FirstStartClearsItsFoldersWithoutFollowingLinks) {
  fs::remove(progDir / "config.ini");
  const fs::path outside = vltest::TempDir() / "outside";
  fs::create_directories(outside);
  vltest::WriteFile(outside / "keep.txt", "not the service's");
  fs::create_directories(progDir / "data" / "old");
  vltest::WriteFile(progDir / "data" / "old" / "Consumer.json", "{}");
  fs::create_directories(progDir / "Files");
  fs::create_directory_symlink(outside, progDir / "Files" / "link");

  StartService();
  EXPECT_FALSE(fs::exists(progDir / "data" / "old"));
  EXPECT_FALSE(fs::exists(progDir / "Files"));
  EXPECT_EQ(vltest::ReadFile(outside / "keep.txt"), "not the service's");
  EXPECT_FALSE(platform::ini::ReadBool(progDir / "config.ini", "system", "isInit", true));
}

TEST_F(ServiceTest, ConfigureFetchAndAskForTheLastError) {
  StartService();
  const Consumer consumer = GuestConsumer("app-1", "00-11-22-33-44-55", 3600, 60);
  EXPECT_EQ(SetConfig(consumer), "Success=true\n");
  EXPECT_TRUE(fs::exists(progDir / "data" / consumer.id / "Consumer.json"));

  auto fetched = Call("HTTPFETCH", {{"Consumer", consumer.id}});
  EXPECT_EQ(pipecall::Describe(fetched), "Success=true\n");
  EXPECT_EQ(StoredIds(consumer.id), kAllThree);
  EXPECT_EQ(StoredMessage(consumer.id, 2).value("content", ""), "消息 2");
  EXPECT_NE(server.LastFetchForm().find("offset=0"), std::string::npos);

  // A fetch from the stored offset adds nothing.
  EXPECT_EQ(Ask("HTTPFETCH", {{"Consumer", consumer.id}}),
            "Success=true\n");
  EXPECT_NE(server.LastFetchForm().find("offset=3"), std::string::npos);
  EXPECT_EQ(StoredIds(consumer.id), kAllThree);

  // No error: no members at all (and never Success).
  auto lastError = Call("LASTNETERROR", {{"Consumer", consumer.id}});
  EXPECT_EQ(pipecall::Describe(lastError), "");
  const std::string unknown = push::Md5Hex("nobody");
  auto missing = Call("LASTNETERROR", {{"Consumer", unknown}});
  EXPECT_EQ(pipecall::Describe(missing), "ErrorMsg=" + unknown + "不存在！\n");
  // Unknown identifiers and commands get the empty answer.
  auto notConfigured = Call("HTTPFETCH", {{"Consumer", unknown}});
  EXPECT_EQ(pipecall::Describe(notConfigured), "");
  auto unknownCommand = Call("httpfetch", {{"Consumer", consumer.id}});
  EXPECT_EQ(pipecall::Describe(unknownCommand), "");
}

TEST_F(ServiceTest, SetConfigDerivesOrRefusesTheIdentifier) {
  StartService();
  // Without UniRegID the guest's identifier comes from AppId and Mac.
  const Consumer derived = GuestConsumer("app-2", "AA-BB", 3600, 60, false);
  EXPECT_EQ(SetConfig(derived, "0"), "Success=true\n");
  EXPECT_TRUE(fs::exists(progDir / "data" / derived.id / "Consumer.json"));

  // An identifier that is not 32 lower-case hex digits never names a folder.
  for (const char* bad : {"../../escape", "ABCDEF0123456789ABCDEF0123456789", "short"}) {
    Json record = Json::parse(derived.json);
    record["UniRegID"] = bad;
    auto answer = Call("SETCONFIG", {{"AccountType", "2"}, {"Consumer", record.dump()}});
    EXPECT_FALSE(answer.Data().ReadBoolean("Success")) << bad;
    EXPECT_NE(pipecall::Text(answer, "ErrorMsg"), "") << bad;
  }
  EXPECT_FALSE(fs::exists(progDir / "escape"));
  auto notJson = Call("SETCONFIG", {{"AccountType", "1"}, {"Consumer", "not json"}});
  EXPECT_FALSE(notJson.Data().ReadBoolean("Success"));

  // A configuration that cannot be written is refused, not reported as done.
  const Consumer blocked = GuestConsumer("app-3", "CC-DD", 3600, 60);
  fs::create_directories(progDir / "data");
  vltest::WriteFile(progDir / "data" / blocked.id, "a file where the folder should be");
  auto refused = Call("SETCONFIG", {{"AccountType", "2"}, {"Consumer", blocked.json}});
  EXPECT_FALSE(refused.Data().ReadBoolean("Success"));
  EXPECT_NE(pipecall::Text(refused, "ErrorMsg"), "");
}

// Plan 1 s, time-out 5 s: polled about once a second while the heartbeat is
// fresh, quiet once it is stale, polled again after SIGNAL. The phases are
// told by the service's own firings, as its log shows them: a busy machine
// fires late and fetches late, never more often.
TEST_F(ServiceTest, PollsWhileAliveAndResumesOnSignal) {
  StartService();
  const Consumer consumer = GuestConsumer("app-4", "00-00-00-00-00-04", 1, 5);
  ASSERT_EQ(SetConfig(consumer), "Success=true\n");
  const std::string stale = "TCore.CheckConsumer 超时";
  const std::string entered = "任务线程" + consumer.id + "进入";
  const std::string left = "任务线程" + consumer.id + "退出";
  // Stale for three firings, each fetch a live firing asked for is over:
  // the live firings came at least two seconds before.
  ASSERT_TRUE(vltest::WaitUntil([&] { return LogCount(stale) >= 3; }));
  ASSERT_TRUE(vltest::WaitUntil([&] { return LogCount(entered) == LogCount(left); }));
  const int quiet = server.Fetches();
  EXPECT_GE(quiet, 2);
  EXPECT_LE(quiet, 8);
  // Two more stale firings fetch nothing.
  const int staleSoFar = LogCount(stale);
  ASSERT_TRUE(vltest::WaitUntil([&] { return LogCount(stale) >= staleSoFar + 2; }));
  EXPECT_EQ(server.Fetches(), quiet);

  auto signal = Call("SIGNAL", {{"Consumer", consumer.id}});
  EXPECT_EQ(pipecall::Describe(signal), "");
  EXPECT_TRUE(vltest::WaitUntil([&] { return server.Fetches() >= quiet + 2; }));
  EXPECT_EQ(StoredIds(consumer.id), kAllThree);
}

// A fetch requested while the schedule's fetch of the same consumer runs
// waits for it and answers with its result instead of fetching again. The
// server holds the scheduled fetch until the service has read the request
// and every one of its threads sleeps: the request's worker then waits for
// the consumer, however slowly the machine runs.
TEST_F(ServiceTest, HttpFetchDuringAScheduledFetchWaitsForIt) {
  platform::ChildProcess& service = StartService();
  server.AnswerFetchesUpTo(0);
  const Consumer consumer = GuestConsumer("app-5", "00-00-00-00-00-05", 2, 60);
  ASSERT_EQ(SetConfig(consumer), "Success=true\n");
  ASSERT_TRUE(vltest::WaitUntil([&] { return server.Fetches() == 1; }));  // the scheduled fetch runs
  // A message the running fetch no longer sees: a fetch of its own would
  // have stored it before answering.
  server.AddMessage(fakeserver::DemoMessage(4, "消息 4"));

  const std::unique_ptr<platform::LocalPipe> pipe = platform::LocalPipe::Connect(push::ipc::kServiceServerName, kStartBound);
  ASSERT_TRUE(pipe);
  push::ipc::TMessageData request;
  request.Data().WriteUTF8String("Command", "HTTPFETCH");
  request.Data().WriteUTF8String("Consumer", consumer.id);
  ASSERT_TRUE(push::ipc::WriteFrame(push::ipc::PipeWriter(*pipe), request, kStartBound).ok());
  ASSERT_TRUE(vltest::WaitUntil(
      [&] { return pipe->PeerReadEverything() && AllThreadsAsleep(service.pid()); }))
      << "the service did not take the request";
  ASSERT_EQ(server.Fetches(), 1);
  // The scheduled fetch ends; later ones stay unanswered, so none takes
  // message 4 before it is looked for.
  server.AnswerFetchesUpTo(1);
  push::ipc::TMessageData answer;
  ASSERT_TRUE(push::ipc::ReadFrame(push::ipc::PipeReader(*pipe), {}, answer).ok())
      << "no answer (fetches seen: " << server.Fetches() << ")";
  push::ipc::WriteCloseMarker(push::ipc::PipeWriter(*pipe), kStartBound);
  EXPECT_EQ(StoredIds(consumer.id), kAllThree);
  EXPECT_EQ(pipecall::Describe(answer), "Success=true\n");
}

TEST_F(ServiceTest, FeedbackStoresTheStatusAndPostsTheReceipt) {
  StartService();
  const Consumer consumer = GuestConsumer("app-6", "00-00-00-00-00-06", 3600, 60);
  ASSERT_EQ(SetConfig(consumer), "Success=true\n");
  ASSERT_EQ(Ask("HTTPFETCH", {{"Consumer", consumer.id}}),
            "Success=true\n");

  const Json feedInfo = {{"Feedback", Json{{"MsgId", 2}, {"Status", 5}}.dump()}, {"Consumer", consumer.id}};
  auto accepted = Call("FEEDBACK", {{"FeedInfo", feedInfo.dump()}});
  EXPECT_EQ(pipecall::Describe(accepted), "Success=true\n");
  EXPECT_EQ(server.LastFeedbackPath(), "/v1/anonymous/message/2/feedback");
  EXPECT_EQ(Json::parse(server.LastFeedbackBody()).value("status", -1), 5);
  EXPECT_EQ(StoredMessage(consumer.id, 2).value("status", -1), 5);
  EXPECT_FALSE(StoredMessage(consumer.id, 1).contains("status"));

  // A refused receipt still marks the stored message.
  server.SetFeedbackAnswer({{"success", false}, {"messageCode", "403"}, {"message", "不允许"}});
  const Json refusedInfo = {{"Feedback", Json{{"MsgId", 3}, {"Status", 7}}}, {"Consumer", consumer.id}};
  auto refused = Call("FEEDBACK", {{"FeedInfo", refusedInfo.dump()}});
  EXPECT_EQ(pipecall::Describe(refused), "ErrorCode=403\nErrorMsg=不允许\nSuccess=false\n");
  EXPECT_EQ(StoredMessage(consumer.id, 3).value("status", -1), 7);
  EXPECT_EQ(server.Feedbacks(), 2);

  const Json nobody = {{"Feedback", Json{{"MsgId", 1}, {"Status", 1}}}, {"Consumer", push::Md5Hex("nobody")}};
  auto notFound = Call("FEEDBACK", {{"FeedInfo", nobody.dump()}});
  EXPECT_EQ(pipecall::Describe(notFound), "ErrorMsg=Item not found\nSuccess=false\n");
  EXPECT_EQ(server.Feedbacks(), 2);
}

// After kill -9 the restarted service finds its consumers in data/ and goes
// on fetching them; nothing is stored twice.
TEST_F(ServiceTest, ConsumersComeBackAfterAKill) {
  const Consumer consumer = GuestConsumer("app-7", "00-00-00-00-00-07", 1, 60);
  {
    platform::ChildProcess& service = StartService();
    ASSERT_EQ(SetConfig(consumer), "Success=true\n");
    ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(DataDb(consumer.id)) && StoredIds(consumer.id).size() == 3; }));
    service.Kill();
  }
  server.AddMessage(fakeserver::DemoMessage(4, "after the restart"));
  const int before = server.Fetches();
  StartService();
  auto lastError = Call("LASTNETERROR", {{"Consumer", consumer.id}});
  EXPECT_EQ(pipecall::Describe(lastError), "");  // registered again
  ASSERT_TRUE(vltest::WaitUntil([&] { return server.Fetches() >= before + 3; }));
  EXPECT_EQ(StoredIds(consumer.id), (std::vector<int64_t>{1, 2, 3, 4}));
}

// One consumer whose data.db cannot be opened fails on its own: the error is
// its last error, the service and the other consumers go on.
TEST_F(ServiceTest, ABrokenDataFileStopsOnlyItsConsumer) {
  platform::ChildProcess& service = StartService();
  const Consumer broken = GuestConsumer("app-8", "00-00-00-00-00-08", 1, 60);
  const Consumer healthy = GuestConsumer("app-9", "00-00-00-00-00-09", 3600, 60);
  ASSERT_EQ(SetConfig(broken), "Success=true\n");
  // Its state file cannot be written: every fetch of it fails.
  fs::create_directories(progDir / "data" / broken.id / "ConsumerInternal.json" / "in-the-way");
  ASSERT_EQ(SetConfig(healthy), "Success=true\n");

  auto failed = Call("HTTPFETCH", {{"Consumer", broken.id}});
  EXPECT_FALSE(failed.Data().ReadBoolean("Success"));
  EXPECT_EQ(pipecall::Text(failed, "ErrorCode"), "-1");
  EXPECT_NE(pipecall::Text(failed, "ErrorMsg"), "");
  // The schedule keeps trying it on the core thread every second (the
  // healthy one fetches at most once on its own in that time).
  const int tried = server.Fetches();
  EXPECT_TRUE(vltest::WaitUntil([&] { return server.Fetches() >= tried + 3; }));
  EXPECT_TRUE(platform::IsProcessRunning(service.pid()));
  auto answer = Call("HTTPFETCH", {{"Consumer", healthy.id}});
  EXPECT_EQ(pipecall::Describe(answer), "Success=true\n");
  EXPECT_EQ(StoredIds(healthy.id), kAllThree);
  // A scheduled try may be under way: its failure becomes the last error.
  EXPECT_TRUE(vltest::WaitUntil(
      [&] {
        auto lastError = Call("LASTNETERROR", {{"Consumer", broken.id}});
        return pipecall::Text(lastError, "ErrorCode") == "-1";
      },
      kStartBound));
}

// A data.db damaged while the service was down is set aside and fetched
// anew.
TEST_F(ServiceTest, ADamagedDataFileIsFetchedAnew) {
  const Consumer consumer = GuestConsumer("app-10", "00-00-00-00-00-10", 3600, 60);
  {
    platform::ChildProcess& service = StartService();
    ASSERT_EQ(SetConfig(consumer), "Success=true\n");
    ASSERT_EQ(Ask("HTTPFETCH", {{"Consumer", consumer.id}}),
              "Success=true\n");
    service.Kill();
  }
  vltest::WriteFile(DataDb(consumer.id), std::string(300, '\x5a'));
  WriteConfig("0");
  StartService();
  auto answer = Call("HTTPFETCH", {{"Consumer", consumer.id}});
  EXPECT_EQ(pipecall::Describe(answer), "Success=true\n");
  EXPECT_EQ(StoredIds(consumer.id), kAllThree);
}

// The disk fills (the service's file-size limit drops to the size of
// data.db): the save fails and data.db stays as it was. Once there is space
// again, the next fetch gets the same messages, which the service already
// holds in memory: they are saved before the offset moves, so a reader
// sees them at once and a kill -9 loses nothing.
TEST_F(ServiceTest, MessagesFetchedAfterAFailedSaveAreSavedBeforeTheOffsetMoves) {
  const fs::path program = progDir / "VLPNS";
  vltest::Child starter = vltest::SpawnChild("vlpns_without_file_size_signal", {program.string()});
  ASSERT_EQ(starter.Wait(), 0);
  platform::ProcessId servicePid = 0;
  ASSERT_TRUE(vltest::WaitUntil([&] {
    for (const auto& process : platform::FindProcessesByName("VLPNS"))
      if (process.exePath == program) servicePid = process.pid;
    return servicePid != 0 && pipecall::Call(push::ipc::kServiceServerName, "PING", {}, kStartBound).has_value();
  }, kStartBound));
  struct EndService {
    platform::ProcessId pid;
    fs::path program;
    ~EndService() { platform::EndProcess(pid, program); }
  } end{servicePid, program};

  const Consumer consumer = GuestConsumer("app-11", "00-00-00-00-00-11", 3600, 60);
  ASSERT_EQ(SetConfig(consumer), "Success=true\n");
  ASSERT_EQ(Ask("HTTPFETCH", {{"Consumer", consumer.id}}), "Success=true\n");
  ASSERT_EQ(StoredIds(consumer.id), kAllThree);
  const std::string before = vltest::ReadFile(DataDb(consumer.id));

  rlimit unlimited{};
  ASSERT_EQ(prlimit(servicePid, RLIMIT_FSIZE, nullptr, &unlimited), 0);
  rlimit full = unlimited;
  full.rlim_cur = before.size() + 64;
  ASSERT_EQ(prlimit(servicePid, RLIMIT_FSIZE, &full, nullptr), 0);
  for (int msgId = 4; msgId <= 6; ++msgId)
    server.AddMessage(fakeserver::DemoMessage(msgId, std::string(2000, static_cast<char>('a' + msgId))));
  auto failed = Call("HTTPFETCH", {{"Consumer", consumer.id}});
  EXPECT_FALSE(failed.Data().ReadBoolean("Success"));
  EXPECT_EQ(vltest::ReadFile(DataDb(consumer.id)), before);
  EXPECT_EQ(StoredIds(consumer.id), kAllThree);

  ASSERT_EQ(prlimit(servicePid, RLIMIT_FSIZE, &unlimited, nullptr), 0);
  ASSERT_EQ(Ask("HTTPFETCH", {{"Consumer", consumer.id}}), "Success=true\n");
  const std::vector<int64_t> all = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(StoredIds(consumer.id), all);
  ASSERT_EQ(Ask("HTTPFETCH", {{"Consumer", consumer.id}}), "Success=true\n");
  EXPECT_NE(server.LastFetchForm().find("offset=6"), std::string::npos) << server.LastFetchForm();

  ASSERT_EQ(platform::EndProcess(servicePid, program), platform::EndResult::Ended);  // kill -9
  StartService();
  EXPECT_EQ(StoredIds(consumer.id), all);
  ASSERT_EQ(Ask("HTTPFETCH", {{"Consumer", consumer.id}}), "Success=true\n");
  EXPECT_EQ(StoredIds(consumer.id), all);
}

// A message with a member nested 150,000 levels deep (300 KB, far below the
// answer cap) is refused before anything is built from it; the messages
// around it are stored and the offset passes it. A restart fetches from
// offset 0 and meets it again: the service lives on and serves others.
TEST_F(ServiceTest, AMessageNestedTooDeeplyIsRefusedAndPassed) {
  constexpr int kDepth = 150000;
  const std::string deep = R"({"msgId":7,"bizType":"demo.notice","contentType":"1","content":)" +
                           std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  const std::string batch = "[" + fakeserver::DemoMessage(1, "a").dump() + "," +
                            fakeserver::DemoMessage(2, "b").dump() + "," + deep + "," +
                            fakeserver::DemoMessage(8, "c").dump() + "]";
  const std::vector<int64_t> stored = {1, 2, 8};
  const Consumer consumer = GuestConsumer("app-12", "00-00-00-00-00-12", 3600, 60);
  {
    platform::ChildProcess& service = StartService();
    ASSERT_EQ(SetConfig(consumer), "Success=true\n");
    server.QueueBatch(batch);
    ASSERT_EQ(Ask("HTTPFETCH", {{"Consumer", consumer.id}}), "Success=true\n");
    EXPECT_EQ(StoredIds(consumer.id), stored);
    ASSERT_EQ(Ask("HTTPFETCH", {{"Consumer", consumer.id}}), "Success=true\n");
    EXPECT_NE(server.LastFetchForm().find("offset=8"), std::string::npos) << server.LastFetchForm();
    EXPECT_TRUE(platform::IsProcessRunning(service.pid()));
    service.Kill();
  }
  server.QueueBatch(batch);
  platform::ChildProcess& service = StartService();
  ASSERT_EQ(Ask("HTTPFETCH", {{"Consumer", consumer.id}}), "Success=true\n");
  EXPECT_NE(server.LastFetchForm().find("offset=0"), std::string::npos) << server.LastFetchForm();
  EXPECT_EQ(StoredIds(consumer.id), stored);

  const Consumer other = GuestConsumer("app-13", "00-00-00-00-00-13", 3600, 60);
  ASSERT_EQ(SetConfig(other), "Success=true\n");
  ASSERT_EQ(Ask("HTTPFETCH", {{"Consumer", other.id}}), "Success=true\n");
  EXPECT_EQ(StoredIds(other.id), kAllThree);
  EXPECT_TRUE(platform::IsProcessRunning(service.pid()));
}

}  // namespace

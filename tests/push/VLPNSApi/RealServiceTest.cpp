// The library as a host loads it, with the real VLPNS program beside it in
// one program folder and the fake message server on 127.0.0.1: the library
// starts the service itself, the service fetches from the server and
// stores, the library reads what was stored.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "FakeMessageServer.h"
#include "base/codecs/Base64.h"
#include "platform/DateTime.h"
#include "platform/LocalPipe.h"
#include "LibraryUnderTest.h"
#include "PushTestSupport.h"
#include "push/Common/PubUtils.h"
#include "push/Core.h"
#include "push/Common/jsonModel.h"
#include "push/Core/Consumer.Provider.h"
#include "push/IPC/MessageIPC.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vlpnsapi_test;
using push::Json;

using Ids = std::vector<int64_t>;

// Runs as the user "nobody". args[0] must be readable (it shows the reader
// works), none of the others may be opened. Exit 0 when so; 20 when the
// user cannot be taken, 21 when args[0] is unreadable, 30 + i when args[i]
// could be opened.
VLTEST_CHILD_MAIN(foreign_reader) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
      ::setuid(nobody->pw_uid) != 0)
    return 20;
  for (size_t i = 0; i < args.size(); ++i) {
    const int fd = ::open(args[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    if (i == 0 && fd < 0) return 21;
    if (i > 0 && fd >= 0) return 30 + static_cast<int>(i);
  }
  return 0;
}


// Takes the user "nobody"; false when it cannot.
bool BecomeNobody() {
  const passwd* nobody = ::getpwnam("nobody");
  return nobody != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
         ::setuid(nobody->pw_uid) == 0;
}

// As "nobody": tries without pause to create each of args[1..] (O_EXCL,
// never through a link), notes "ready" in the folder args[0] after the
// first round and stops once "stop" appears there. Exit 0 when none was
// ever created, 20 when the user cannot be taken, 40 + i when args[i] was.
VLTEST_CHILD_MAIN(log_creator) {
  if (!BecomeNobody()) return 20;
  const fs::path flags = args.at(0);
  for (bool ready = false; !fs::exists(flags / "stop");) {
    for (size_t i = 1; i < args.size(); ++i) {
      const int fd = ::open(args[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        return 40 + static_cast<int>(i);
      }
    }
    if (!ready) ready = ::close(::open((flags / "ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) == 0;
  }
  return 0;
}

// As "nobody", places args[1] at args[2]: "file" (created and kept open),
// "link" (to args[3]), "fifo" or "folder" (open to all); then notes
// "ready" in the folder args[0]. A file is read through the descriptor kept
// once "stop" appears there. Exit 0 when placed (and nothing was written to
// the file), 20 when the user cannot be taken, 21 when nothing could be
// placed, 22 when the file was written to.
VLTEST_CHILD_MAIN(foreign_placer) {
  if (!BecomeNobody()) return 20;
  const fs::path flags = args.at(0);
  const std::string& kind = args.at(1);
  const fs::path path = args.at(2);
  int fd = -1;
  bool placed = false;
  if (kind == "file") {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    placed = fd >= 0;
  } else if (kind == "link") {
    placed = ::symlink(args.at(3).c_str(), path.c_str()) == 0;
  } else if (kind == "fifo") {
    placed = ::mkfifo(path.c_str(), 0666) == 0 && ::chmod(path.c_str(), 0666) == 0;
  } else if (kind == "folder") {
    placed = ::mkdir(path.c_str(), 0777) == 0 && ::chmod(path.c_str(), 0777) == 0;
  }
  if (!placed) return 21;
  ::close(::open((flags / "ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd < 0) return 0;
  while (!fs::exists(flags / "stop")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  char byte = 0;
  const ssize_t got = ::pread(fd, &byte, 1, 0);
  ::close(fd);
  return got == 0 ? 0 : 22;
}

// Takes the service's pipe before the service runs, notes "listening" in
// the file args[0], takes one connection and waits for the first bytes of
// its request; then lets the pipe go and closes the connection without an
// answer, as a service that ends while it takes a connection does, and
// ends. Exit 0 when so, 20 when the pipe was taken, 21 when no request came.
VLTEST_CHILD_MAIN(pipe_closer) {
  std::unique_ptr<platform::LocalPipeServer> server;
  try {
    server = platform::LocalPipeServer::Listen(push::ipc::kServiceServerName);
  } catch (const std::exception&) {
    return 20;
  }
  vltest::WriteFile(args.at(0), "listening");
  std::unique_ptr<platform::LocalPipe> connection = server->Accept(vltest::kHangBound);
  char byte = 0;
  if (!connection || connection->ReadExact(&byte, 1, vltest::kHangBound) != platform::PipeStatus::Ok) return 21;
  server.reset();
  connection->Close();
  return 0;
}

// The msgIds of one result array, in its order.
Ids MsgIds(const std::string& array) {
  Ids ids;
  for (const auto& m : Json::parse(array)) ids.push_back(m["msgId"].get<int64_t>());
  return ids;
}

// A guest consumer the schedule leaves alone for an hour: every fetch in
// these tests is one the test asked for.
TConfigArgs Guest() {
  TConfigArgs args;
  args.accountType = "2";
  args.interval = 3600;
  return args;
}

class RealService : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int64_t id = 1; id <= 3; ++id) server.AddMessage(fakeserver::DemoMessage(id, "消息 " + std::to_string(id)));
    server.Start();
    fs::copy_file(vltest::BinDir() / "VLPNS", TLibrary::Dir() / "VLPNS");
    vltest::WriteFile(TLibrary::Dir() / "config.ini", "[system]\r\nisInit=1\r\nhost=" + server.BaseUrl() +
                                                          "\r\nfilehost=" + server.BaseUrl() + "\r\n");
  }
  void TearDown() override {
    EndServicesBesideLibrary();
    for (const std::string& violation : server.Violations()) ADD_FAILURE() << "refused by the server: " << violation;
  }

  // SetConfig for `args`; the consumer's UniRegID.
  std::string Configure(const TConfigArgs& args) {
    TBuffer id, params("untouched");
    EXPECT_EQ(CallSetConfig(lib, args, id, params), 0) << params.Text();
    EXPECT_EQ(params.Text(), "untouched");
    return id.Text();
  }

  // Newest first: FetchEx(count) into `got`.
  int32_t FetchEx(const std::u16string& id, int count, Ids& got, int64_t& begin, int64_t& end) {
    TCollected collected;
    TBuffer params;
    const int32_t result =
        lib.FetchEx(id.c_str(), u"", count, &TCollected::Callback, &collected, &begin, &end, &params, nullptr);
    EXPECT_EQ(collected.arrays.size(), 1u) << params.Text();
    got = collected.arrays.empty() ? Ids{} : MsgIds(collected.arrays[0]);
    return result;
  }

  // SetConfig once the service was ended: the library starts a new one,
  // which may answer only after a while in a slow build (the library then
  // reports a broken connection); asked again until the service takes it.
  std::string Restart(const TConfigArgs& args) {
    std::string id;
    std::string last;
    const bool taken = vltest::WaitUntil(
        [&] {
          TBuffer out, params;
          if (CallSetConfig(lib, args, out, params) != 0) {
            last = params.Text();
            return false;
          }
          id = out.Text();
          return true;
        });
    EXPECT_TRUE(taken) << last;
    return id;
  }

  // The stored msgIds, newest first, as the library reads them.
  Ids Stored(const std::string& id) {
    Ids got;
    int64_t begin = -1, end = -1;
    FetchEx(W(id), 1000, got, begin, end);
    return got;
  }

  // HttpRequestFetch; its result code, the error text in `text`.
  int32_t Fetch(const std::string& id, std::string* text = nullptr) {
    TBuffer params;
    const int32_t result = lib.HttpRequestFetch(W(id).c_str(), &params);
    if (text != nullptr) *text = params.Text();
    return result;
  }

  // Its consumers vary by test: the shape of every request is checked.
  fakeserver::FakeMessageServer server{std::nullopt};
  TLibrary lib;
};

TEST_F(RealService, SetConfigStartsTheStoppedServiceWhichStoresTheConsumer) {
  ASSERT_EQ(ServicesBesideLibraryRunning(), 0u);
  const TConfigArgs args = Guest();
  const std::string id = Configure(args);
  EXPECT_EQ(id, push_test::ToolMd5Hex(args.appId + args.area + args.mac));
  EXPECT_EQ(ServicesBesideLibraryRunning(), 1u);

  // The service keeps the record the library built in its data folder, as
  // the service itself reads it back.
  ASSERT_TRUE(fs::exists(TLibrary::ConsumerDir(id) / "Consumer.json"));
  const push::ConsumerPtr stored = push::TConsumerProvider(TLibrary::Dir() / "data").CreateConsumer(id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->GetDataId(), id);
  EXPECT_EQ(stored->GetAppId(), args.appId);
  EXPECT_EQ(stored->GetArea(), args.area);
  EXPECT_EQ(stored->GetEventPlan(), 3600u);

  // A login consumer goes to the running service: no second instance.
  const std::string loginId = Configure(TConfigArgs{});
  EXPECT_TRUE(fs::exists(TLibrary::ConsumerDir(loginId) / "Consumer.json"));
  EXPECT_NE(loginId, id);
  EXPECT_EQ(ServicesBesideLibraryRunning(), 1u);
}

// A connection closed before any answer counts as a service that did not
// answer: SetConfig starts the service, connects to it and sends again.
TEST_F(RealService, SetConfigMeetingAConnectionClosedUnansweredStartsTheServiceAndSendsAgain) {
  ASSERT_EQ(ServicesBesideLibraryRunning(), 0u);
  const fs::path listening = vltest::TempDir() / "closer-listening";
  vltest::Child closer = vltest::SpawnChild("pipe_closer", {listening.string()});
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(listening); })) << "the pipe closer did not listen";

  const std::string id = Configure(Guest());
  EXPECT_EQ(closer.Wait(), 0);
  EXPECT_EQ(ServicesBesideLibraryRunning(), 1u);
  EXPECT_TRUE(fs::exists(TLibrary::ConsumerDir(id) / "Consumer.json"));
  // The service that runs now serves the consumer.
  std::string text;
  EXPECT_EQ(Fetch(id, &text), 0) << text;
  EXPECT_FALSE(Stored(id).empty());
}

// HttpRequestFetch answers once the slow server has answered and the
// service has stored; paging back with FetchOffsetEx while the service
// stores newer messages repeats nothing and only goes down.
TEST_F(RealService, FetchedMessagesArePagedBackWithoutRepeats) {
  for (int64_t id = 4; id <= 25; ++id) server.AddMessage(fakeserver::DemoMessage(id, "notice " + std::to_string(id)));
  const std::u16string id = W(Configure(Guest()));
  const int fetchesBefore = server.Fetches();
  server.SetFetchDelay(500ms);
  TBuffer fetchParams("untouched");
  ASSERT_EQ(lib.HttpRequestFetch(id.c_str(), &fetchParams), 0) << fetchParams.Text();
  EXPECT_EQ(fetchParams.Text(), "untouched");
  EXPECT_GT(server.Fetches(), fetchesBefore);
  server.SetFetchDelay(0ms);

  // Readable at once: the newest ten.
  Ids seen;
  int64_t begin = -1, end = -1;
  ASSERT_EQ(FetchEx(id, 10, seen, begin, end), 0);
  Ids expectedFirst;
  for (int64_t msgId = 25; msgId > 15; --msgId) expectedFirst.push_back(msgId);
  EXPECT_EQ(seen, expectedFirst);
  ASSERT_GT(begin, end);
  const int64_t newestAtStart = begin;

  int64_t offset = end;
  for (int page = 0; page < 10 && offset > 1; ++page) {
    if (page == 1) {  // the service stores newer messages meanwhile
      for (int64_t msgId = 26; msgId <= 30; ++msgId) server.AddMessage(fakeserver::DemoMessage(msgId, "later"));
      TBuffer params;
      ASSERT_EQ(lib.HttpRequestFetch(id.c_str(), &params), 0) << params.Text();
    }
    TCollected next;
    int64_t nextEnd = -1;
    TBuffer params;
    ASSERT_EQ(lib.FetchOffsetEx(id.c_str(), u"", 10, offset, &TCollected::Callback, &next, &nextEnd, &params,
                                nullptr),
              0)
        << params.Text();
    const Ids ids = MsgIds(next.arrays.at(0));
    if (ids.empty()) {
      EXPECT_EQ(nextEnd, offset);
      break;
    }
    ASSERT_LT(nextEnd, offset);  // offsets only go down
    seen.insert(seen.end(), ids.begin(), ids.end());
    offset = nextEnd;
  }
  Ids all;
  for (int64_t msgId = 25; msgId >= 1; --msgId) all.push_back(msgId);
  EXPECT_EQ(seen, all);

  // What was stored after the first page: only the newer ones, newest first.
  TCollected newer;
  void* user = &newer;
  int64_t retBegin = -1, retEnd = -1, count = -1;
  TBuffer params;
  ASSERT_EQ(lib.FetchAEx(id.c_str(), u"", newestAtStart, &TCollected::Callback, &user, &retBegin, &retEnd, &count,
                         &params, nullptr),
            0)
      << params.Text();
  ASSERT_EQ(newer.arrays.size(), 1u);
  EXPECT_EQ(MsgIds(newer.arrays[0]), (Ids{30, 29, 28, 27, 26}));
  EXPECT_EQ(count, 5);
  EXPECT_GT(retBegin, retEnd);
  EXPECT_GT(retEnd, newestAtStart);
}

TEST_F(RealService, ReceiptsReachTheServersFeedbackPath) {
  const std::u16string id = W(Configure(Guest()));
  TBuffer fetchParams;
  ASSERT_EQ(lib.HttpRequestFetch(id.c_str(), &fetchParams), 0) << fetchParams.Text();

  TBuffer params("untouched");
  ASSERT_EQ(lib.SendMsgReceipt(id.c_str(), 2, 5, &params), 0) << params.Text();
  EXPECT_EQ(params.Text(), "untouched");
  EXPECT_EQ(server.Feedbacks(), 1);
  EXPECT_EQ(server.LastFeedbackPath(), "/v1/anonymous/message/2/feedback");
  EXPECT_EQ(Json::parse(server.LastFeedbackBody()).value("status", -1), 5);

  // The service marked the stored message; the library reads the mark.
  int64_t begin = -1, end = -1;
  TCollected got;
  TBuffer readParams;
  ASSERT_EQ(lib.FetchEx(id.c_str(), u"", 10, &TCollected::Callback, &got, &begin, &end, &readParams, nullptr), 0);
  ASSERT_EQ(got.arrays.size(), 1u);
  for (const auto& message : Json::parse(got.arrays[0]))
    EXPECT_EQ(message.value("status", -1), message["msgId"] == 2 ? 5 : -1) << message.dump();

  // A receipt the server refuses comes back as its code and message.
  server.SetFeedbackAnswer({{"success", false}, {"messageCode", "403"}, {"message", "不允许"}});
  TBuffer refused;
  EXPECT_EQ(lib.SendMsgReceipt(id.c_str(), 3, 7, &refused), -1);
  EXPECT_EQ(refused.Text(), "ErrorCode=403;ErrorMsg=不允许");
  EXPECT_EQ(server.Feedbacks(), 2);
}

// Message ids are 64-bit end to end: a receipt for an id above 2^32 is
// posted for that id, not for its low 32 bits, and marks that message.
TEST_F(RealService, ReceiptOfAnIdAbove32BitsKeepsTheWholeId) {
  constexpr int64_t kBigId = 4294967304;  // 2^32 + 8
  server.AddMessage(fakeserver::DemoMessage(kBigId, "large id"));
  const std::u16string id = W(Configure(Guest()));
  TBuffer fetchParams;
  ASSERT_EQ(lib.HttpRequestFetch(id.c_str(), &fetchParams), 0) << fetchParams.Text();

  TBuffer params;
  ASSERT_EQ(lib.SendMsgReceipt(id.c_str(), kBigId, 6, &params), 0) << params.Text();
  EXPECT_EQ(server.LastFeedbackPath(), "/v1/anonymous/message/4294967304/feedback");

  TCollected got;
  int64_t begin = -1, end = -1;
  TBuffer readParams;
  ASSERT_EQ(lib.FetchEx(id.c_str(), u"", 10, &TCollected::Callback, &got, &begin, &end, &readParams, nullptr), 0);
  ASSERT_EQ(got.arrays.size(), 1u);
  int marked = 0;
  for (const auto& message : Json::parse(got.arrays[0])) {
    EXPECT_EQ(message.value("status", -1), message["msgId"] == kBigId ? 6 : -1) << message.dump();
    marked += message.value("status", -1) == 6 ? 1 : 0;
  }
  EXPECT_EQ(marked, 1);
}

// The sizes of the files in `folder` and below, together.
uintmax_t FolderBytes(const fs::path& folder) {
  uintmax_t bytes = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (it->is_regular_file()) bytes += it->file_size();
  return bytes;
}

// An answer of 6 MB without `success`: the consumer's last error is its
// start, cut before a character, so the state file, the log and the pipe
// answers stay small; the library gets the error code and text.
TEST_F(RealService, AHugeErrorAnswerIsCutWhereverItIsKept) {
  const std::string id = Configure(Guest());
  std::string huge = R"({"error":")";
  for (int i = 0; i < 2000000; ++i) huge += "错";  // 3 bytes each
  huge += "\"}";
  const std::string prefix = R"({"error":")";
  for (int poll = 0; poll < 2; ++poll) {
    SCOPED_TRACE(poll);
    server.QueueFetch({200, huge});
    const uintmax_t logBefore = FolderBytes(TLibrary::Dir() / "log");
    std::string error;
    EXPECT_EQ(Fetch(id, &error), -1);
    EXPECT_EQ(error.rfind("ErrorCode=EIdReadTimeout;ErrorMsg=" + prefix + "错错", 0), 0u) << error.substr(0, 300);
    EXPECT_LT(FolderBytes(TLibrary::Dir() / "log"), logBefore + 64 * 1024);
    EXPECT_LT(fs::file_size(TLibrary::ConsumerDir(id) / "ConsumerInternal.json"), 64u * 1024);
  }

  TBuffer code, message;
  lib.GetLastNetFetchError(W(id).c_str(), &code, &message);
  EXPECT_EQ(code.Text(), "EIdReadTimeout");
  EXPECT_EQ(message.Text().rfind(prefix + "错错", 0), 0u) << message.Text().substr(0, 300);

  // As the service keeps it: the answer's start, whole characters, "…".
  const push::ConsumerPtr stored = push::TConsumerProvider(TLibrary::Dir() / "data").CreateConsumer(id);
  ASSERT_NE(stored, nullptr);
  const std::string kept = stored->GetLastErrorMsg();
  EXPECT_LE(kept.size(), push::kMaxErrorTextBytes);
  EXPECT_GT(kept.size(), push::kMaxErrorTextBytes - 8);
  ASSERT_EQ(kept.rfind(prefix, 0), 0u);
  const std::string ellipsis = "…";
  ASSERT_GE(kept.size(), prefix.size() + ellipsis.size());
  const std::string middle = kept.substr(prefix.size(), kept.size() - prefix.size() - ellipsis.size());
  EXPECT_EQ(kept.substr(kept.size() - ellipsis.size()), ellipsis);
  ASSERT_EQ(middle.size() % 3, 0u);
  for (size_t i = 0; i < middle.size(); i += 3) ASSERT_EQ(middle.substr(i, 3), "错") << i;

  const std::string other = Configure(TConfigArgs{});
  std::string error;
  ASSERT_EQ(Fetch(other, &error), 0) << error;
  EXPECT_EQ(Stored(other), (Ids{3, 2, 1}));
  EXPECT_EQ(ServicesBesideLibraryRunning(), 1u);
}

// The answer bound is MaxAnswerSize of config.ini. A batch above it fails
// with its own error code and a text naming the setting, and the offset
// stays; with the setting raised the same batch is taken.
TEST_F(RealService, AnAnswerAboveTheBoundFailsWithItsOwnCodeUntilTheSettingAllowsIt) {
  const fs::path ini = TLibrary::Dir() / "config.ini";
  vltest::WriteFile(ini, vltest::ReadFile(ini) + "MaxAnswerSize=200000\r\n");
  for (int64_t msgId = 4; msgId <= 23; ++msgId)
    server.AddMessage(fakeserver::DemoMessage(msgId, std::string(20000, static_cast<char>('a' + msgId % 26))));
  const std::string id = Configure(Guest());
  for (int poll = 0; poll < 2; ++poll) {
    SCOPED_TRACE(poll);
    std::string error;
    EXPECT_EQ(Fetch(id, &error), -1);
    EXPECT_EQ(error.rfind("ErrorCode=EAnswerTooLarge;ErrorMsg=answer larger than 200000 bytes", 0), 0u) << error;
    EXPECT_NE(error.find("MaxAnswerSize"), std::string::npos) << error;
    EXPECT_NE(server.LastFetchForm().find("offset=0"), std::string::npos) << server.LastFetchForm();
  }
  TBuffer code, message;
  lib.GetLastNetFetchError(W(id).c_str(), &code, &message);
  EXPECT_EQ(code.Text(), "EAnswerTooLarge");
  EXPECT_NE(message.Text().find("MaxAnswerSize"), std::string::npos) << message.Text();
  EXPECT_EQ(Stored(id), Ids{});

  EndServicesBesideLibrary();
  ASSERT_TRUE(vltest::WaitUntil([] { return ServicesBesideLibraryRunning() == 0; }));
  vltest::WriteFile(ini, "[system]\r\nisInit=0\r\nhost=" + server.BaseUrl() + "\r\nfilehost=" + server.BaseUrl() +
                             "\r\nMaxAnswerSize=1000000\r\n");
  EXPECT_EQ(Restart(Guest()), id);  // starts the service again
  std::string error;
  ASSERT_EQ(Fetch(id, &error), 0) << error;
  EXPECT_EQ(Stored(id).size(), 23u);
  ASSERT_EQ(Fetch(id, &error), 0) << error;
  EXPECT_NE(server.LastFetchForm().find("offset=23"), std::string::npos) << server.LastFetchForm();

  const std::string other = Configure(TConfigArgs{});
  ASSERT_EQ(Fetch(other, &error), 0) << error;
  EXPECT_EQ(Stored(other).size(), 23u);
  EXPECT_EQ(ServicesBesideLibraryRunning(), 1u);
}

// The pid of the service the library started for this test.
pid_t ServicePid() {
  for (const auto& process : platform::FindProcessesByName("VLPNS"))
    if (process.exePath == TLibrary::Dir() / "VLPNS") return static_cast<pid_t>(process.pid);
  ADD_FAILURE() << "no service runs";
  return 0;
}

// The descriptors `pid` holds, by number, and what each is.
std::map<long, std::string> Descriptors(pid_t pid) {
  std::map<long, std::string> fds;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    fds[std::stol(entry.path().filename().string())] = fs::read_symlink(entry.path(), error).string();
  return fds;
}

// True when `pid` holds a connection of the pipe: each has an eventfd
// beside its socket.
bool HoldsConnection(pid_t pid) {
  for (const auto& [fd, what] : Descriptors(pid))
    if (what.find("eventfd") != std::string::npos) return true;
  return false;
}

// The descriptor limit at which `pid` can open exactly `room` more files.
rlim_t LimitLeavingRoom(pid_t pid, int room) {
  const std::map<long, std::string> used = Descriptors(pid);
  long limit = 0;
  for (int free = 0; free < room; ++limit)
    if (used.count(limit) == 0) ++free;
  return static_cast<rlim_t>(limit);
}

// The service, restarted, cannot open the consumer's data.db for writing at
// the first fetch: that fetch fails with the table's error and the offset
// stays; once the fault is lifted the next fetch stores what the server has
// and the one after asks on from there. Staged by the descriptor limit
// (room left only for the fetch request's own connection) and by a data.db
// that cannot be opened for writing.
TEST_F(RealService, AFetchIntoATableThatCannotBeOpenedFailsAndTheNextStores) {
  for (int64_t msgId = 4; msgId <= 6; ++msgId) server.AddMessage(fakeserver::DemoMessage(msgId, "m"));
  const std::string id = Configure(Guest());
  std::string error;
  ASSERT_EQ(Fetch(id, &error), 0) << error;
  const fs::path db = TLibrary::ConsumerDir(id) / "data.db";
  const fs::path kept = db.string() + ".kept";

  rlimit saved{};
  struct Staging {
    const char* what;
    std::string reason;  // the system's text in the table's error
    std::function<void(pid_t)> fault, lift;
  };
  std::vector<Staging> stagings = {
      {"descriptors used up", "Too many open files",
       [&](pid_t pid) {
         // Room for the request's connection (its socket and eventfd), once
         // the connection of the restart's request is closed.
         ASSERT_TRUE(vltest::WaitUntil([&] { return !HoldsConnection(pid); })) << Descriptors(pid).size();
         ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
         rlimit low = saved;
         low.rlim_cur = LimitLeavingRoom(pid, 2);
         ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
       },
       [&](pid_t pid) { EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0); }},
      {"data.db not openable for writing", "Is a directory",
       [&](pid_t) {
         fs::rename(db, kept);
         fs::create_directory(db);
       },
       [&](pid_t) {
         fs::remove(db);
         fs::rename(kept, db);
       }},
  };
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime in the service opens files of its own for its
  // checks and reports false errors when no descriptor is left.
  stagings.erase(stagings.begin());
#endif
  int64_t last = 6;
  for (const auto& staging : stagings) {
    SCOPED_TRACE(staging.what);
    EndServicesBesideLibrary();
    ASSERT_TRUE(vltest::WaitUntil([] { return ServicesBesideLibraryRunning() == 0; }));
    ASSERT_EQ(Restart(Guest()), id);
    for (int64_t msgId = last + 1; msgId <= last + 3; ++msgId) server.AddMessage(fakeserver::DemoMessage(msgId, "m"));
    const pid_t pid = ServicePid();
    const int fetchesBefore = server.Fetches();
    staging.fault(pid);
    const int32_t failed = Fetch(id, &error);
    staging.lift(pid);
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(error, "ErrorCode=-1;ErrorMsg=cannot open " + db.string() + ": " + staging.reason);
    EXPECT_EQ(server.Fetches(), fetchesBefore);  // the server was not asked
    TBuffer code, message;
    lib.GetLastNetFetchError(W(id).c_str(), &code, &message);
    EXPECT_EQ(code.Text(), "-1");
    EXPECT_EQ(message.Text(), "cannot open " + db.string() + ": " + staging.reason);
    const auto offset = [&] {
      const push::ConsumerPtr stored = push::TConsumerProvider(TLibrary::Dir() / "data").CreateConsumer(id);
      return stored != nullptr ? stored->GetOffset() : -1;
    };
    EXPECT_EQ(offset(), last);

    // The fault lifted: the table is opened again and keeps the batch.
    ASSERT_EQ(Fetch(id, &error), 0) << error;
    Ids all;
    for (int64_t msgId = last + 3; msgId >= 1; --msgId) all.push_back(msgId);
    EXPECT_EQ(Stored(id), all);
    EXPECT_EQ(offset(), last + 3);
    lib.GetLastNetFetchError(W(id).c_str(), &code, &message);
    EXPECT_EQ(code.Text() + message.Text(), "");
    ASSERT_EQ(Fetch(id, &error), 0) << error;
    EXPECT_NE(server.LastFetchForm().find("offset=" + std::to_string(last + 3)), std::string::npos)
        << server.LastFetchForm();
    last += 3;
  }
  EXPECT_EQ(ServicesBesideLibraryRunning(), 1u);
}

// A receipt into a table the restarted service cannot open (a folder in
// place of data.db) fails with the table's error before the server is
// asked: the server would count it while the mark is never stored, and the
// stored message is never fetched again. Once the table opens, the same
// receipt is stored and sent.
TEST_F(RealService, AReceiptIntoATableThatCannotBeOpenedFailsBeforeTheServerIsAsked) {
  for (int64_t msgId = 4; msgId <= 7; ++msgId) server.AddMessage(fakeserver::DemoMessage(msgId, "m"));
  const std::string id = Configure(Guest());
  std::string error;
  ASSERT_EQ(Fetch(id, &error), 0) << error;
  const fs::path db = TLibrary::ConsumerDir(id) / "data.db";
  const fs::path kept = db.string() + ".kept";
  EndServicesBesideLibrary();
  ASSERT_TRUE(vltest::WaitUntil([] { return ServicesBesideLibraryRunning() == 0; }));
  fs::rename(db, kept);
  fs::create_directory(db);
  ASSERT_EQ(Restart(Guest()), id);

  const int feedbacksBefore = server.Feedbacks();
  TBuffer refused;
  EXPECT_EQ(lib.SendMsgReceipt(W(id).c_str(), 7, 3, &refused), -1);
  EXPECT_EQ(refused.Text(), "ErrorCode=;ErrorMsg=cannot open " + db.string() + ": Is a directory");
  EXPECT_EQ(server.Feedbacks(), feedbacksBefore);

  fs::remove(db);
  fs::rename(kept, db);
  TBuffer params("untouched");
  ASSERT_EQ(lib.SendMsgReceipt(W(id).c_str(), 7, 3, &params), 0) << params.Text();
  EXPECT_EQ(server.Feedbacks(), feedbacksBefore + 1);
  TCollected found;
  TBuffer queryParams;
  ASSERT_EQ(lib.FilterQuery(W(id).c_str(), uR"([{"key":"MsgID","value":[7]}])", &TCollected::Callback, &found,
                            &queryParams),
            0)
      << queryParams.Text();
  ASSERT_EQ(found.arrays.size(), 1u);
  const Json messages = Json::parse(found.arrays[0]);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].value("status", -1), 3) << messages.dump();
}

// Every folder and file of `roots` (folders with all below them, or single
// files) but the instance lock, as "path mode" lines of those that are not
// 0700 (folders) or 0600.
std::string NotPrivate(const std::vector<fs::path>& roots, std::vector<fs::path>& all) {
  std::string wrong;
  for (const fs::path& root : roots) {
    all.push_back(root);
    if (!fs::is_directory(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().filename() == push::kInstanceLockFile) continue;
      all.push_back(entry.path());
    }
  }
  for (const fs::path& path : all) {
    const unsigned expected = fs::is_directory(path) ? 0700 : 0600;
    const unsigned mode = push_test::Mode(path);
    if (mode != expected) wrong += path.string() + " " + std::to_string(mode >> 6) + std::to_string((mode >> 3) & 7) +
                                   std::to_string(mode & 7) + "\n";
  }
  return wrong;
}

// With the most open umask, and folders and files an earlier version left
// open: the stored messages, the consumer records and state, a copy made
// for another consumer, the attachments, the logs of the service and of the
// library (which hold the messages read) and the raw answer the debug
// switch dumps are their owner's only, and a process of another user can
// open none of them.
TEST_F(RealService, MessagesStateAndAttachmentsArePrivateWhateverTheUmask) {
  // Without root the modes are checked all the same; only the read as
  // another user is left out.
  const bool otherUser = ::geteuid() == 0 && ::getpwnam("nobody") != nullptr;
  const mode_t previousUmask = ::umask(0);
  struct RestoreUmask {
    mode_t mask;
    ~RestoreUmask() { ::umask(mask); }
  } restore{previousUmask};
  push_test::SetQPConfig("debugswitch", "1");  // the service dumps every answer with messages
  struct SwitchOff {
    ~SwitchOff() { push_test::SetQPConfig("debugswitch", "0"); }
  } switchOff;

  const fs::path data = TLibrary::Dir() / "data";
  const fs::path files = TLibrary::Dir() / "Files";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::all);
  const std::string pdf = "attachment bytes";
  server.ServeFile("docs/a.pdf", {pdf, "application/pdf"});
  server.QueueBatch(R"([{"msgId":1,"bizType":"n","fileList":[{"filePath":"files/docs/a.pdf","MD5":")" +
                    fakeserver::OpenSslMd5Lower(pdf) + R"("}]},
    {"msgId":2,"bizType":"n","digest":{"type":"2","image":")" + codecs::Base64EncodeText("GIF89a picture") +
                    R"(","imageFormat":".gif"}}])");
  const fs::path log = TLibrary::Dir() / "log";
  const fs::path dump = TLibrary::Dir() / "data.json";
  const std::string id = Configure(Guest());
  std::string error;
  ASSERT_EQ(Fetch(id, &error), 0) << error;
  EXPECT_EQ(Stored(id), (Ids{2, 1}));  // the library logs what it hands over
  ASSERT_EQ(vltest::ReadFile(files / "a.pdf"), pdf);
  ASSERT_TRUE(fs::exists(files / "2.gif"));
  TBuffer attachParams;
  ASSERT_EQ(lib.AttachToMsgDB(W(id).c_str(), u"app-2", u"receiver-9", &attachParams), 0) << attachParams.Text();
  const fs::path copy = data / push::Md5Hex("app-2receiver-9") / "data.db";
  ASSERT_TRUE(fs::exists(copy));

  std::vector<fs::path> all;
  EXPECT_EQ(NotPrivate({data, files, log, dump}, all), "");
  for (const char* name : {"Consumer.json", "ConsumerInternal.json", "data.db"})
    EXPECT_NE(std::find(all.begin(), all.end(), TLibrary::ConsumerDir(id) / name), all.end()) << name;
  // The library's log and the dump hold the messages (the service's log
  // is there too): what the test keeps private is worth keeping so.
  std::vector<fs::path> logs;
  std::string libraryLines;
  for (const auto& entry : fs::directory_iterator(log)) {
    logs.push_back(entry.path());
    if (entry.path().filename().string().starts_with("VLPNSApi")) libraryLines += vltest::ReadFile(entry.path());
  }
  EXPECT_NE(libraryLines.find("files/docs/a.pdf"), std::string::npos);
  EXPECT_GE(logs.size(), 2u);
  EXPECT_NE(vltest::ReadFile(dump).find("files/docs/a.pdf"), std::string::npos);

  // Another user, let through every folder above, opens nothing of it;
  // the program folder's config.ini (0666 here) it can read.
  if (otherUser) {
    vltest::LetOtherUsersReach(TLibrary::Dir());
    fs::permissions(TLibrary::Dir() / "config.ini",
                    fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    std::vector<std::string> paths{(TLibrary::Dir() / "config.ini").string()};
    for (const fs::path& path : all) paths.push_back(path.string());
    vltest::Child reader = vltest::SpawnChild("foreign_reader", paths);
    const int read = reader.Wait();
    EXPECT_EQ(read, 0) << (read >= 30 && read - 30 < static_cast<int>(paths.size()) ? paths[read - 30] : "");
  }

  // Opened up by hand while the service is down: the next run closes them.
  EndServicesBesideLibrary();
  ASSERT_TRUE(vltest::WaitUntil([] { return ServicesBesideLibraryRunning() == 0; }));
  for (const fs::path& path : all) fs::permissions(path, fs::perms::all);
  EXPECT_EQ(Restart(Guest()), id);
  ASSERT_EQ(Fetch(id, &error), 0) << error;
  // Only what the service and the library write again is theirs to
  // tighten: the copy for the other consumer and the attachments stay as
  // they were left.
  std::vector<fs::path> rewritten{data, TLibrary::ConsumerDir(id), TLibrary::ConsumerDir(id) / "data.db",
                                  TLibrary::ConsumerDir(id) / "Consumer.json",
                                  TLibrary::ConsumerDir(id) / "ConsumerInternal.json", log, dump};
  rewritten.insert(rewritten.end(), logs.begin(), logs.end());
  for (const fs::path& path : rewritten)
    EXPECT_EQ(push_test::Mode(path), fs::is_directory(path) ? 0700u : 0600u) << path;
}

// Today's log names of the library and the service.
std::vector<fs::path> TodaysLogs() {
  const std::string day = platform::FormatDateTime("yyyymmdd", platform::Now());
  const fs::path log = TLibrary::Dir() / "log";
  return {log / ("VLPNSApi" + day + ".log"), log / ("VLPNS" + day + ".log")};
}

// "" when `path` is a regular file of this user's, 0600, holding a line;
// else what it is.
std::string NotAPrivateLog(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path.string() + ": missing";
  if (!S_ISREG(st.st_mode)) return path.string() + ": not a regular file";
  if (st.st_uid != ::geteuid()) return path.string() + ": of user " + std::to_string(st.st_uid);
  if ((st.st_mode & 07777) != 0600) return path.string() + ": mode " + std::to_string(st.st_mode & 07777);
  if (st.st_size == 0) return path.string() + ": empty";
  return "";
}

// A folder another user may write to, for a child's notes, without any.
fs::path NotesFolder(const std::string& name) {
  const fs::path notes = vltest::TempDir() / name;
  fs::remove_all(notes);
  fs::create_directory(notes);
  fs::permissions(notes, fs::perms::all);
  return notes;
}

// Under the most open umask, another user can never take the logs or a
// consumer's folder: not by creating a log the moment log/ is made, nor by
// what it placed in a log/ or data/ an earlier version left open to all.
TEST_F(RealService, AnotherUserTakesNoLogAndNoFolderWhateverTheUmask) {
  if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root to act as another user";
  const mode_t previousUmask = ::umask(0);
  struct RestoreUmask {
    mode_t mask;
    ~RestoreUmask() { ::umask(mask); }
  } restore{previousUmask};
  const fs::path log = TLibrary::Dir() / "log";
  const fs::path data = TLibrary::Dir() / "data";
  vltest::LetOtherUsersReach(TLibrary::Dir());
  const auto stopService = [] {
    EndServicesBesideLibrary();
    ASSERT_TRUE(vltest::WaitUntil([] { return ServicesBesideLibraryRunning() == 0; }));
  };

  // log/ is made while the other user tries without pause to create the
  // day's logs in it: from the library's first line (SetConfig) and the
  // service's start on, the folder is private, so it never gets one.
  std::string id;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    stopService();
    fs::remove_all(log);
    const fs::path notes = NotesFolder("creator");
    std::vector<std::string> names{notes.string()};
    for (const fs::path& name : TodaysLogs()) names.push_back(name.string());
    vltest::Child creator = vltest::SpawnChild("log_creator", names);
    ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(notes / "ready"); }));
    id = Restart(Guest());
    vltest::WriteFile(notes / "stop", "");
    const int created = creator.Wait();
    EXPECT_EQ(created, 0) << (created > 40 && created - 40 < static_cast<int>(names.size()) ? names[created - 40] : "");
    EXPECT_EQ(push_test::Mode(log), 0700u);
  }

  // What the other user placed under a log's name in a log/ left open to
  // all: the library and the service move it aside and start a log of
  // their own; nothing of theirs reaches it, and nothing blocks.
  const fs::path mine = vltest::TempDir() / "mine.txt";
  vltest::WriteFile(mine, "the user's own file\n");
  fs::permissions(mine, fs::perms(0644));
  struct Placement {
    const char* kind;
    size_t log;  // of TodaysLogs()
  } placements[] = {{"file", 1}, {"link", 0}, {"fifo", 1}, {"file", 0}};
  for (const Placement& placement : placements) {
    const std::vector<fs::path> logs = TodaysLogs();
    SCOPED_TRACE(std::string(placement.kind) + " as " + logs[placement.log].filename().string());
    stopService();
    fs::remove_all(log);
    fs::create_directory(log);
    fs::permissions(log, fs::perms::all);
    const fs::path notes = NotesFolder("placer");
    vltest::Child placer = vltest::SpawnChild(
        "foreign_placer", {notes.string(), placement.kind, logs[placement.log].string(), mine.string()});
    ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(notes / "ready"); })) << placer.Wait(0ms);
    EXPECT_EQ(Restart(Guest()), id);
    std::string error;
    EXPECT_EQ(Fetch(id, &error), 0) << error;
    EXPECT_EQ(Stored(id), (Ids{3, 2, 1}));
    vltest::WriteFile(notes / "stop", "");
    EXPECT_EQ(placer.Wait(), 0);
    EXPECT_EQ(vltest::ReadFile(mine), "the user's own file\n");
    EXPECT_EQ(push_test::Mode(mine), 0644u);
    EXPECT_EQ(push_test::Mode(log), 0700u);
    // Past midnight the lines went to the next day's logs, not to those.
    if (TodaysLogs() != logs) continue;
    for (const fs::path& each : logs) EXPECT_EQ(NotAPrivateLog(each), "");
  }

  // A consumer folder the other user made in a data/ left open to all is
  // refused, naming it; the consumer's record is never written there.
  stopService();
  fs::permissions(data, fs::perms::all);
  const TConfigArgs login;
  const fs::path foreign = TLibrary::ConsumerDir(push::Md5Hex(login.appId + login.area + login.accountName));
  {
    const fs::path notes = NotesFolder("folder");
    vltest::Child placer = vltest::SpawnChild("foreign_placer", {notes.string(), "folder", foreign.string()});
    ASSERT_EQ(placer.Wait(), 0);
  }
  EXPECT_EQ(Restart(Guest()), id);
  EXPECT_EQ(push_test::Mode(data), 0700u);
  TBuffer out, params;
  EXPECT_EQ(CallSetConfig(lib, login, out, params), -1);
  EXPECT_NE(params.Text().find(foreign.string()), std::string::npos) << params.Text();
  EXPECT_FALSE(fs::exists(foreign / "Consumer.json"));

  // data/ itself of another user: the service does not serve it and ends.
  stopService();
  fs::remove_all(data);
  fs::create_directory(data);
  fs::permissions(data, fs::perms::all);
  ASSERT_EQ(::chown(data.c_str(), ::getpwnam("nobody")->pw_uid, ::getpwnam("nobody")->pw_gid), 0);
  TBuffer refusedId, refused;
  EXPECT_EQ(CallSetConfig(lib, Guest(), refusedId, refused), -1);
  EXPECT_TRUE(vltest::WaitUntil([] { return ServicesBesideLibraryRunning() == 0; }));
  EXPECT_FALSE(fs::exists(data / push::kInstanceLockFile));
}

}  // namespace

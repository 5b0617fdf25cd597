// The pipe server and the command table, end to end over real sockets.
#include "push/IPC/IPCServer.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/LocalPipe.h"
#include "push/IPC/Bytes.h"
#include "push/IPC/IPCLog.h"
#include "push/IPC/MessageIPC.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace pipetest;
using namespace std::chrono_literals;
using platform::LocalPipe;
using platform::PipeStatus;
using push::ipc::TCommContext;
using push::ipc::TFrameLimits;
using push::ipc::TIPCServer;
using push::ipc::TMessageData;
using push::ipc::TMessageIPC;

const std::string kPipeName = "ParlwickV2";
// The request is two little-endian 64-bit lengths, for the message ID and for the data, followed
// by the data itself. The single entry takes 4 bytes of name length, 14 of UTF-16 name, 8 of value
// length and 6 of value, which gives the 32 announced here and 48 bytes in total. Tests below cut
// the string at offsets 16, 26 and 36, so changing the command name means recomputing them.
const std::string kSignalRequest = Int64LE(0) + Int64LE(32) + Entry("Command", "SIGNAL");
// Two zero lengths: no message ID and no data. This is what a frame looks like when the handler
// wrote nothing into its answer.
const std::string kEmptyAnswer(16, '\0');

// The Python client and the client run as another user connect to this path directly, without
// LocalPipe.
fs::path SocketFile() { return vltest::RuntimeDir() / ("pipe." + kPipeName); }

// ---- a client, spoken by hand ----

std::unique_ptr<LocalPipe> Open() {
  // EXPECT_NE records a failure but does not leave the calling test, so a caller has to check the
  // pointer with ASSERT before dereferencing it.
  auto pipe = LocalPipe::Connect(kPipeName, vltest::kHangBound);
  EXPECT_NE(pipe, nullptr);
  return pipe;
}

bool Send(LocalPipe& pipe, const std::string& bytes) {
  return pipe.WriteExact(bytes.data(), bytes.size(), vltest::kHangBound) == PipeStatus::Ok;
}

// A failed read gives the eight characters "<failed>" instead of the bytes that did arrive, so it
// can't equal a 16-byte answer.
std::string Receive(LocalPipe& pipe, size_t size) {
  std::string bytes(size, '\0');
  const PipeStatus status = pipe.ReadExact(bytes.data(), size, vltest::kHangBound);
  return status == PipeStatus::Ok ? bytes : "<failed>";
}

// True when the server ended the connection without sending anything more.
bool ClosedByServer(LocalPipe& pipe) {
  char byte;
  // An unexpected byte gives Ok and a silent open connection gives TimedOut, so both make this
  // false. A byte that was read is lost to later reads.
  return pipe.ReadExact(&byte, 1, vltest::kHangBound) == PipeStatus::Closed;
}

// Sends one frame and reads one back on the same connection. The checks are EXPECTs, so after an
// error the answer comes back possibly empty, and the caller's own comparison then fails as well.
// The idle limit is raised to the common hang bound so that a slow answer isn't taken for a
// missing one.
TMessageData Call(LocalPipe& pipe, const TMessageData& request) {
  TMessageData answer;
  EXPECT_TRUE(push::ipc::WriteFrame(push::ipc::PipeWriter(pipe), request, vltest::kHangBound).ok());
  TFrameLimits limits;
  limits.IdleTimeout = vltest::kHangBound;
  EXPECT_TRUE(push::ipc::ReadFrame(push::ipc::PipeReader(pipe), limits, answer).ok());
  return answer;
}

TMessageData Echo(const std::string& text) {
  TMessageData request;
  request.Data().WriteUTF8String("Command", "ECHO");
  request.Data().WriteUTF8String("Text", text);
  return request;
}

size_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:" is six characters long, so substr(6) starts at the padding before the number. stoul
    // skips that padding and stops at the unit behind the digits.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  // Without a VmRSS line the result is 0.
  return 0;
}

// ---- the service side ----

struct LogLine {
  int level;
  std::string text;
};

// The command table on "ParlwickV2" with a few test commands, and every log
// line it writes.
class PipeService : public ::testing::Test {
 protected:
  // The sink is in place before a test creates the service, so lines logged while it starts are
  // caught too. Server threads may call it while the test reads logs_, hence the lock.
  void SetUp() override {
    push::ipc::SetLogSink([this](int level, const std::string& line) {
      const std::lock_guard lock(mutex_);
      logs_.push_back({level, line});
    });
  }

  // The order matters. Releasing first lets a handler blocked in STALL return, so that taking the
  // service down does not have to wait for it. The service goes before the sink because the sink
  // captures this fixture and should still catch lines logged during shutdown. set_value throws on
  // a promise that already has its value, so a test that releases early must assign a new promise
  // to release_.
  void TearDown() override {
    release_.set_value();
    ipc_.reset();
    push::ipc::SetLogSink(nullptr);
  }

  // A new TMessageIPC already has its server running, as the path without configure shows.
  // Settings are therefore applied between a Stop and a Start, so that the listening server begins
  // with them.
  void StartService(const std::function<void(TIPCServer&)>& configure = {}) {
    ipc_ = intf::MakeIntf<TMessageIPC>();
    if (configure) {
      ipc_->Server().Stop();
      configure(ipc_->Server());
      ipc_->Server().Start();
    }
    // Writes nothing into the answer, which is what makes a SIGNAL answer the 16 zero bytes. A
    // request without Consumer is recorded as an empty string, so signals_ counts runs as well as
    // names.
    ipc_->AddExecuteRequest("SIGNAL", [this](TCommContext&, TMessageData& request, TMessageData&) {
      const std::lock_guard lock(mutex_);
      signals_.push_back(request.Data().ReadUTF8String("Consumer"));
    });
    // commands_ counts runs of ECHO and of no other command. Tests that expect it to be 0 must
    // therefore send ECHO requests to prove anything.
    ipc_->AddExecuteRequest("ECHO", [this](TCommContext&, TMessageData& request, TMessageData& answer) {
      ++commands_;
      answer.Data().WriteUTF8String("Echo", request.Data().ReadUTF8String("Text"));
      answer.Data().WriteBoolean("Success", true);
    });
    ipc_->AddExecuteRequest("STALL", [this](TCommContext&, TMessageData&, TMessageData& answer) {
      // Counted before the wait, so a test that sees stalled_ reach 1 knows a worker is now held
      // inside this handler.
      ++stalled_;
      released_.wait();
      answer.Data().WriteBoolean("Success", true);
    });
    // Success is written before the throw so that a test can tell whether the part of the answer
    // already written survives the error.
    ipc_->AddExecuteRequest("FAIL", [](TCommContext&, TMessageData&, TMessageData& answer) {
      answer.Data().WriteBoolean("Success", false);
      throw std::runtime_error("handler broke");
    });
  }

  // Descriptions of the server's reports, in order, and their code lines.
  std::vector<std::string> Reports(std::vector<std::string>* codes = nullptr) {
    // The two prefixes can't match the same line: after OnServerError one goes on with a colon and
    // the other with a space and "Code". A description is the rest of its line, while a code is
    // the ten characters after the prefix, such as "0x00000020". Codes are appended to the
    // caller's vector, so it should be passed in empty. Callers then pair both lists by index.
    const std::string prefix = "TMessageIPC.OnServerError:";
    const std::string codePrefix = "TMessageIPC.OnServerError Code: ";
    std::vector<std::string> out;
    const std::lock_guard lock(mutex_);
    for (const LogLine& line : logs_) {
      if (line.text.rfind(prefix, 0) == 0) out.push_back(line.text.substr(prefix.size()));
      if (codes && line.text.rfind(codePrefix, 0) == 0) codes->push_back(line.text.substr(codePrefix.size(), 10));
    }
    return out;
  }

  std::vector<std::string> Signals() {
    const std::lock_guard lock(mutex_);
    return signals_;
  }

  // Both the level and the whole text must match; a line that merely contains the text does not
  // count.
  bool HasLog(int level, const std::string& text) {
    const std::lock_guard lock(mutex_);
    for (const LogLine& line : logs_) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }

  intf::IntfPtr<TMessageIPC> ipc_;
  // Guards logs_ and signals_, which handlers and the log sink fill from server threads. It is not
  // recursive, so Reports, Signals and HasLog must not be called with it held.
  std::mutex mutex_;
  std::vector<LogLine> logs_;
  std::vector<std::string> signals_;
  std::atomic<int> commands_{0};
  std::atomic<int> stalled_{0};
  std::promise<void> release_;
  // Must be declared after release_, because members are initialised in declaration order and this
  // one takes its future from the promise. It stays tied to that first promise: assigning a new
  // one to release_ does not renew it, so once released, a later STALL returns at once.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(PipeService, SignalAndUnknownCommandsGetTheSixteenByteEmptyAnswer) {
  StartService();
  auto pipe = Open();
  ASSERT_NE(pipe, nullptr);
  ASSERT_TRUE(Send(*pipe, kSignalRequest));
  EXPECT_EQ(Hex(Receive(*pipe, 16)), Hex(kEmptyAnswer));

  // The data length is computed here because the second entry makes it larger than the fixed 32 of
  // kSignalRequest.
  const std::string signal = Entry("Command", "SIGNAL") + Entry("Consumer", "c-1");
  ASSERT_TRUE(Send(*pipe, Int64LE(0) + Int64LE(static_cast<int64_t>(signal.size())) + signal));
  EXPECT_EQ(Hex(Receive(*pipe, 16)), Hex(kEmptyAnswer));

  // A wrong case, an unregistered name and an empty value are each answered like a command that
  // wrote nothing, and the connection stays open. Since all requests share one connection, a stray
  // or missing byte in one answer would also shift the next.
  for (const std::string command : {"signal", "NOPE", ""}) {
    const std::string data = Entry("Command", command);
    ASSERT_TRUE(Send(*pipe, Int64LE(0) + Int64LE(static_cast<int64_t>(data.size())) + data));
    EXPECT_EQ(Hex(Receive(*pipe, 16)), Hex(kEmptyAnswer)) << command;
  }
  // A request without any data, too.
  ASSERT_TRUE(Send(*pipe, Int64LE(0) + Int64LE(0)));
  EXPECT_EQ(Hex(Receive(*pipe, 16)), Hex(kEmptyAnswer));

  // The close marker ends the connection without a report.
  ASSERT_TRUE(Send(*pipe, Int64LE(-1)));
  EXPECT_TRUE(ClosedByServer(*pipe));
  // Waits because the client may see the close before the server has finished its own bookkeeping.
  EXPECT_TRUE(vltest::WaitUntil([&] { return ipc_->Server().ConnectionCount() == 0; }));
  // The first request carried no Consumer, hence the empty name. The lower-case "signal" added
  // nothing, so command names are compared with their case.
  EXPECT_EQ(Signals(), (std::vector<std::string>{"", "c-1"}));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(PipeService, TwoPairsOnOneConnectionAndAFrameArrivingInPieces) {
  StartService();
  auto pipe = Open();
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(Call(*pipe, Echo("one")).Data().ReadUTF8String("Echo"), "one");
  TMessageData second = Call(*pipe, Echo("two"));
  EXPECT_EQ(second.Data().ReadUTF8String("Echo"), "two");
  EXPECT_TRUE(second.Data().ReadBoolean("Success"));

  // Header, then the 32-byte stream in 10, 10 and 12 bytes; no answer before
  // the last piece.
  ASSERT_TRUE(Send(*pipe, kSignalRequest.substr(0, 16)));
  // Each pair is an offset and a size: bytes 16 to 25, then 26 to 35. The last 12 bytes, from
  // offset 36, follow after the loop and complete the 48.
  for (const auto& [at, size] : {std::pair<size_t, size_t>{16, 10}, {26, 10}}) {
    ASSERT_TRUE(Send(*pipe, kSignalRequest.substr(at, size)));
    char byte;
    EXPECT_EQ(pipe->ReadExact(&byte, 1, 100ms), PipeStatus::TimedOut);  // a short look: no answer must come
  }
  ASSERT_TRUE(Send(*pipe, kSignalRequest.substr(36)));
  EXPECT_EQ(Hex(Receive(*pipe, 16)), Hex(kEmptyAnswer));
  // One run for three pieces: the handler is called per complete frame, not per read.
  EXPECT_EQ(Signals().size(), 1u);

  ASSERT_TRUE(Send(*pipe, Int64LE(-1)));
  EXPECT_TRUE(ClosedByServer(*pipe));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(PipeService, IndependentPythonClientIsUnderstood) {
  if (std::system("python3 -c pass > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  StartService();
  const fs::path script = PIPE_CLIENT_SCRIPT;
  const fs::path output = vltest::TempDir() / "pipe_client.out";
  // Both paths are in single quotes so that the shell keeps blanks in them together. The script's
  // error output goes into the same file, which becomes the failure message if it exits with
  // anything but 0.
  const std::string command =
      "python3 '" + script.string() + "' '" + SocketFile().string() + "' > '" + output.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << vltest::ReadFile(output);
  EXPECT_EQ(Signals(), (std::vector<std::string>{"py-consumer", ""}));
  EXPECT_EQ(commands_, 1);
  EXPECT_TRUE(vltest::WaitUntil([&] { return ipc_->Server().ConnectionCount() == 0; }));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(PipeService, ClientClosingWithoutTheMarkerCausesExactlyOneReport) {
  StartService();
  {
    // The inner block ends the life of the pipe. Its destructor closes the connection at the
    // closing brace without a close marker having been sent.
    auto pipe = Open();
    ASSERT_NE(pipe, nullptr);
    ASSERT_TRUE(Send(*pipe, kSignalRequest));
    ASSERT_EQ(Receive(*pipe, 16), kEmptyAnswer);
  }
  ASSERT_TRUE(vltest::WaitUntil([&] { return !Reports().empty(); }));
  std::this_thread::sleep_for(100ms);  // a short look: no second report must come
  std::vector<std::string> codes;
  // After its answer the server was already waiting for the next frame, so the break is reported
  // against that frame's first field, the message ID length.
  EXPECT_EQ(Reports(&codes), std::vector<std::string>{"ReadFile failed while reading message ID Length"});
  EXPECT_EQ(codes, std::vector<std::string>{"0x00000020"});  // EPIPE, the broken pipe
  EXPECT_TRUE(vltest::WaitUntil([&] { return ipc_->Server().ConnectionCount() == 0; }));
}

TEST_F(PipeService, TwentyClientsAreServedWhileOneCommandStalls) {
  StartService();
  auto staller = Open();
  ASSERT_NE(staller, nullptr);
  TMessageData stall;
  stall.Data().WriteUTF8String("Command", "STALL");
  ASSERT_TRUE(push::ipc::WriteFrame(push::ipc::PipeWriter(*staller), stall).ok());
  // Without this wait the twenty clients could be finished before the stalling command had taken
  // its worker, and the test would show nothing.
  ASSERT_TRUE(vltest::WaitUntil([&] { return stalled_ == 1; }));

  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&, i] {
      auto pipe = LocalPipe::Connect(kPipeName, vltest::kHangBound);
      // A client that can't connect simply leaves answered below 20, and the check after the joins
      // reports it.
      if (pipe == nullptr) return;
      const std::string text = "client " + std::to_string(i);
      if (Call(*pipe, Echo(text)).Data().ReadUTF8String("Echo") == text) ++answered;
      // Leaving with the marker keeps these clients from each causing a broken pipe report.
      push::ipc::WriteCloseMarker(push::ipc::PipeWriter(*pipe), vltest::kHangBound);
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(stalled_, 1);  // still stalled all along

  release_.set_value();
  release_ = {};  // TearDown sets a fresh one
  TFrameLimits limits;
  limits.IdleTimeout = vltest::kHangBound;
  TMessageData answer;
  ASSERT_TRUE(push::ipc::ReadFrame(push::ipc::PipeReader(*staller), limits, answer).ok());
  EXPECT_TRUE(answer.Data().ReadBoolean("Success"));
  // There were 21 connections in this test, so the bound leaves room for one worker each.
  EXPECT_LE(ipc_->Server().WorkerCount(), 32u);
}

TEST_F(PipeService, SilentAndStalledClientsAreClosedAndBlockNobody) {
  StartService([](TIPCServer& server) {
    TFrameLimits limits;
    // The idle limit is for a client that sends nothing, the shorter stall limit for one that
    // stops in the middle of a frame. Both are far below the hang bound, so the closes seen below
    // come from the server.
    limits.IdleTimeout = 600ms;
    limits.StallTimeout = 300ms;
    server.SetLimits(limits);
  });
  auto silent = Open();
  auto halfLength = Open();
  auto halfData = Open();
  ASSERT_TRUE(silent && halfLength && halfData);
  // Five of the eight bytes of the first length.
  ASSERT_TRUE(Send(*halfLength, Int64LE(0).substr(0, 5)));
  // The complete 16-byte header and 10 of the 32 announced data bytes.
  ASSERT_TRUE(Send(*halfData, kSignalRequest.substr(0, 26)));

  // Others are served meanwhile.
  for (int i = 0; i < 5; ++i) {
    auto pipe = Open();
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(Call(*pipe, Echo("x")).Data().ReadUTF8String("Echo"), "x");
  }

  EXPECT_TRUE(ClosedByServer(*silent));
  EXPECT_TRUE(ClosedByServer(*halfLength));
  EXPECT_TRUE(ClosedByServer(*halfData));
  // Three timed-out clients and five that closed without the marker make eight reports.
  ASSERT_TRUE(vltest::WaitUntil([&] { return Reports().size() >= 8; }));
  std::vector<std::string> codes;
  std::vector<std::string> reports = Reports(&codes);
  // The five served clients closed without the marker: one report each.
  std::vector<std::string> timeouts;
  for (size_t i = 0; i < reports.size(); ++i) {
    if (codes[i] == "0x0000006E") timeouts.push_back(reports[i]);  // ETIMEDOUT
  }
  // The three clients run out of time independently, so their reports are sorted before the
  // comparison. The silent one and the one cut inside the length share a description; the third
  // differs because its header had arrived.
  std::sort(timeouts.begin(), timeouts.end());
  EXPECT_EQ(timeouts, (std::vector<std::string>{"ReadFile failed while reading message ID Length",
                                                "ReadFile failed while reading message ID Length",
                                                "ReadFile failed while reading message data"}));
  EXPECT_TRUE(Signals().empty());  // the cut request never ran
}

TEST_F(PipeService, WorkersHaveACeilingAndWaitingClientsAreServedLater) {
  // With a ceiling of four and twelve silent clients, eight must wait for a worker. The idle limit
  // of one second is what frees the workers here, as these clients never send anything.
  StartService([](TIPCServer& server) {
    server.SetMinPoolSize(2);
    server.SetMaxPoolSize(4);
    TFrameLimits limits;
    limits.IdleTimeout = 1s;
    server.SetLimits(limits);
  });
  std::vector<std::unique_ptr<LocalPipe>> silent;
  for (int i = 0; i < 12; ++i) {
    silent.push_back(Open());
    ASSERT_NE(silent.back(), nullptr);
  }
  // The workers take the first four; a busy machine may take a while.
  ASSERT_TRUE(vltest::WaitUntil([&] { return ipc_->Server().WorkerCount() >= 4; }, vltest::kHangBound));
  // Twenty samples 25 ms apart watch the count for about half a second, so a fifth worker started
  // late would still be noticed.
  size_t most = 0;
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, ipc_->Server().WorkerCount());
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(most, 4u);

  // A real client queued behind them gets its answer once workers free up.
  auto late = Open();
  ASSERT_NE(late, nullptr);
  // The silent clients idle out four at a time, one second per group, so this answer may take
  // about three seconds. Call's read limit has to be longer than that.
  EXPECT_EQ(Call(*late, Echo("late")).Data().ReadUTF8String("Echo"), "late");
  for (auto& pipe : silent) EXPECT_TRUE(ClosedByServer(*pipe));
  EXPECT_LE(ipc_->Server().WorkerCount(), 4u);
}

// With every worker busy a connection still succeeds (it waits in the
// backlog), but its client does not wait for ever: after the worker wait
// the server closes it unserved; once a worker is free, clients are served
// again.
TEST_F(PipeService, AClientWaitingForABusyWorkerIsLetGo) {
  // A single worker means that one STALL request occupies the whole pool.
  StartService([](TIPCServer& server) {
    server.SetMinPoolSize(1);
    server.SetMaxPoolSize(1);
    server.SetWorkerWait(500ms);
  });
  auto staller = Open();
  ASSERT_NE(staller, nullptr);
  TMessageData stall;
  stall.Data().WriteUTF8String("Command", "STALL");
  ASSERT_TRUE(push::ipc::WriteFrame(push::ipc::PipeWriter(*staller), stall).ok());
  ASSERT_TRUE(vltest::WaitUntil([&] { return stalled_ == 1; }));

  auto waiting = Open();
  ASSERT_NE(waiting, nullptr);
  // The write succeeds although no worker reads it, since the bytes wait in the socket. A
  // successful send is therefore no sign of being served.
  ASSERT_TRUE(push::ipc::WriteFrame(push::ipc::PipeWriter(*waiting), Echo("never")).ok());
  EXPECT_TRUE(ClosedByServer(*waiting));  // closed, not left hanging until the 20 s read limit
  EXPECT_EQ(commands_, 0);                // and its request never ran
  EXPECT_EQ(stalled_, 1);

  // The stalled request is answered and its client leaves: the worker is
  // free for the next client.
  release_.set_value();
  release_ = {};  // TearDown sets a fresh one
  TFrameLimits limits;
  limits.IdleTimeout = vltest::kHangBound;
  TMessageData answer;
  ASSERT_TRUE(push::ipc::ReadFrame(push::ipc::PipeReader(*staller), limits, answer).ok());
  // Without the marker the worker would stay with this connection waiting for its next request,
  // and the client below could be let go like the one above.
  ASSERT_EQ(push::ipc::WriteCloseMarker(push::ipc::PipeWriter(*staller), vltest::kHangBound), PipeStatus::Ok);
  auto later = Open();
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(Call(*later, Echo("later")).Data().ReadUTF8String("Echo"), "later");
}

TEST_F(PipeService, OversizedAndNegativeLengthsAreRefusedWithMemoryFlat) {
  StartService();
  // 2^62 is 4611686018427387904. It fits a signed 64-bit length, so it has to be refused by the
  // limit and not by the sign.
  const int64_t big = int64_t{1} << 62;
  struct Case {
    std::string frame;
    std::string report;
  };
  // The cases pin both limits from just above: 1025 for the message ID and 4 * 1024 * 1024 + 1 =
  // 4194305 for the data. Two frames also carry some of the announced bytes, so the refusal must
  // not depend on nothing following the length.
  const std::vector<Case> cases = {
      {Int64LE(big), "Invalid message ID length: 4611686018427387904"},
      {Int64LE(1025), "Invalid message ID length: 1025"},
      {Int64LE(2048) + std::string(64, 'i'), "Invalid message ID length: 2048"},
      {Int64LE(0) + Int64LE(-5), "Invalid message size: -5"},
      {Int64LE(0) + Int64LE(big), "Invalid message size: 4611686018427387904"},
      {Int64LE(0) + Int64LE(4 * 1024 * 1024 + 1) + std::string(1000, 'd'), "Invalid message size: 4194305"},
  };
  const size_t before = ResidentKiB();
  for (int round = 0; round < 10; ++round) {
    for (const Case& c : cases) {
      auto pipe = Open();
      ASSERT_NE(pipe, nullptr);
      ASSERT_TRUE(Send(*pipe, c.frame));
      EXPECT_TRUE(ClosedByServer(*pipe)) << c.report;
    }
  }
  ASSERT_TRUE(vltest::WaitUntil([&] { return Reports().size() == 10 * cases.size(); }));
  const size_t after = ResidentKiB();
  // The values are in KiB, so the margin is 16 MiB. Ten kept and filled buffers of 4 MiB, one for
  // each round, would come to 40 MiB and break it.
  EXPECT_LT(after, before + 16 * 1024) << "resident KiB before " << before << ", after " << after;

  std::vector<std::string> codes;
  const std::vector<std::string> reports = Reports(&codes);
  // Compares the first round by position. That works because the clients come one after another,
  // each waiting for its close before the next connects.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reports[i], cases[i].report);
    EXPECT_EQ(codes[i], "0x00000047");  // EPROTO
  }
  EXPECT_EQ(commands_, 0);

  // An announced 4 MiB of which only a little arrives: no command runs.
  {
    auto pipe = Open();
    ASSERT_NE(pipe, nullptr);
    // Exactly 4 MiB is within the limit, so the server accepts the length and goes on to read the
    // data. The pipe closes at the end of this block, which is why the report names the message
    // data and not an invalid size.
    ASSERT_TRUE(Send(*pipe, Int64LE(0) + Int64LE(4 * 1024 * 1024) + Entry("Command", "ECHO")));
  }
  ASSERT_TRUE(vltest::WaitUntil([&] { return Reports().size() == 10 * cases.size() + 1; }));
  EXPECT_EQ(Reports().back(), "ReadFile failed while reading message data");
  EXPECT_EQ(commands_, 0);

  // And the service goes on.
  auto pipe = Open();
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(Call(*pipe, Echo("still here")).Data().ReadUTF8String("Echo"), "still here");
}

// Runs as the user "nobody" and sends a SIGNAL request to the socket file
// args[0]. Exit 0 when the server closed the connection without answering,
// 10 when it could not connect, 11 when an answer came, 12 on time-out.
VLTEST_CHILD_MAIN(foreign_signal_client) {
  const passwd* nobody = ::getpwnam("nobody");
  // Groups and group ID are dropped before the user ID, because after setuid the process no longer
  // has the right to change them. Exit code 20 means the switch of user failed, so the test can't
  // mistake it for a refusal.
  if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
      ::setuid(nobody->pw_uid) != 0) {
    return 20;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most one byte less than the array is copied, and addr was zeroed, so the path stays
  // terminated. A path too long for sun_path is cut and ends in exit code 10.
  std::strncpy(addr.sun_path, args[0].c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 10;
  // The result is ignored because the server may have closed the connection already. MSG_NOSIGNAL
  // turns the resulting SIGPIPE into an error code; otherwise the signal would end the child
  // before it could return its own.
  [[maybe_unused]] const ssize_t sent = ::send(fd, kSignalRequest.data(), kSignalRequest.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return 12;
  char byte = 0;
  // recv gives 0 for an orderly close and -1 for a reset, as can happen when the server closes
  // with the request unread. Both count as refused.
  return ::recv(fd, &byte, 1, 0) > 0 ? 11 : 0;
}

TEST_F(PipeService, ClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  StartService();
  // For this test only, let the other user reach the socket file, so that the
  // peer check is what refuses it.
  vltest::LetOtherUsersReach(vltest::RuntimeDir());
  fs::permissions(SocketFile(), fs::perms::all);

  auto foreign = vltest::SpawnChild("foreign_signal_client", {SocketFile().string()});
  EXPECT_EQ(foreign.Wait(), 0) << "10: could not connect at all; 11/12: not refused";
  EXPECT_TRUE(Signals().empty());

  // A client of the server's own user shows that the refusal did not stop the service. The single
  // signal counted afterwards is this client's.
  auto own = Open();
  ASSERT_NE(own, nullptr);
  ASSERT_TRUE(Send(*own, kSignalRequest));
  EXPECT_EQ(Receive(*own, 16), kEmptyAnswer);
  EXPECT_EQ(Signals().size(), 1u);
}

TEST_F(PipeService, HandlerErrorIsLoggedAndTheAnswerKeepsWhatItWrote) {
  StartService();
  auto pipe = Open();
  ASSERT_NE(pipe, nullptr);
  TMessageData request;
  request.Data().WriteUTF8String("Command", "FAIL");
  TMessageData answer = Call(*pipe, request);
  // A missing name also reads as false, so Exists is needed to show that the handler's value
  // really arrived.
  EXPECT_TRUE(answer.Data().Exists("Success"));
  EXPECT_FALSE(answer.Data().ReadBoolean("Success"));
  EXPECT_TRUE(HasLog(1, "OnExecuteRequest失败，命令FAIL，错误信息：handler broke"));
  // The connection goes on.
  EXPECT_EQ(Call(*pipe, Echo("after")).Data().ReadUTF8String("Echo"), "after");
}

TEST_F(PipeService, ServerErrorsAreLoggedWithTheirCodeAndText) {
  // Called directly, without a service and with a null context. The code 32 must appear as eight
  // hexadecimal digits, 0x00000020, followed by the system's text for that error.
  TMessageIPC::OnServerError(nullptr, {32, "ReadFile failed while reading message ID Length"});
  EXPECT_TRUE(HasLog(3, "TMessageIPC.OnServerError:ReadFile failed while reading message ID Length"));
  EXPECT_TRUE(HasLog(3, "TMessageIPC.OnServerError Code: 0x00000020 错误信息:Broken pipe"));
}

TEST_F(PipeService, ACommandNameTakesOneHandler) {
  StartService();
  EXPECT_THROW(ipc_->AddExecuteRequest("ECHO", [](TCommContext&, TMessageData&, TMessageData&) {}),
               std::invalid_argument);
  // Queried through its interface, as the service core holds it.
  auto table = intf::IntfPtr<TMessageIPC>(ipc_).As<push::ipc::IMessageIPC>();
  ASSERT_TRUE(table);
  table->AddExecuteRequest("NEW", [](TCommContext&, TMessageData&, TMessageData& answer) {
    answer.Data().WriteBoolean("Success", true);
  });
  auto pipe = Open();
  ASSERT_NE(pipe, nullptr);
  TMessageData request;
  request.Data().WriteUTF8String("Command", "NEW");
  EXPECT_TRUE(Call(*pipe, request).Data().ReadBoolean("Success"));
}

TEST_F(PipeService, StopEndsConnectionsWaitingForARequest) {
  StartService();
  auto pipe = Open();
  ASSERT_NE(pipe, nullptr);
  // Makes sure the server has taken the connection over; otherwise Stop could run before there was
  // one to end.
  ASSERT_TRUE(vltest::WaitUntil([&] { return ipc_->Server().ConnectionCount() == 1; }));
  ipc_->Server().Stop();
  EXPECT_TRUE(ClosedByServer(*pipe));
  // Read without waiting: when Stop returns, its connections must already be gone.
  EXPECT_EQ(ipc_->Server().ConnectionCount(), 0u);
  EXPECT_FALSE(ipc_->Server().Listening());
  EXPECT_EQ(LocalPipe::Connect(kPipeName, 200ms), nullptr);  // a short look: nobody must listen
}

TEST_F(PipeService, StopAnswersTheRequestInProgressBeforeItCloses) {
  StartService();
  auto pipe = Open();
  ASSERT_NE(pipe, nullptr);
  TMessageData stall;
  stall.Data().WriteUTF8String("Command", "STALL");
  ASSERT_TRUE(push::ipc::WriteFrame(push::ipc::PipeWriter(*pipe), stall).ok());
  ASSERT_TRUE(vltest::WaitUntil([&] { return stalled_ == 1; }));

  // Stop waits for the running handler, and the handler waits for release_, so calling Stop on the
  // test's own thread would block for good.
  std::thread stopper([&] { ipc_->Server().Stop(); });
  // Listening turning false is the sign that Stop is under way. Releasing the handler before that
  // could let the request finish normally, and the test would miss the case it is about.
  EXPECT_TRUE(vltest::WaitUntil([&] { return !ipc_->Server().Listening(); }));
  release_.set_value();
  release_ = {};
  TFrameLimits limits;
  limits.IdleTimeout = vltest::kHangBound;
  TMessageData answer;
  ASSERT_TRUE(push::ipc::ReadFrame(push::ipc::PipeReader(*pipe), limits, answer).ok());
  EXPECT_TRUE(answer.Data().ReadBoolean("Success"));
  EXPECT_TRUE(ClosedByServer(*pipe));
  stopper.join();
}

// ---- the server alone ----

struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<bool, push::ipc::TServerError>> errors;  // with a context?

  // The returned handler keeps a pointer to this Recorder and runs on server threads. The tests
  // declare the Recorder before the server, so the server is destroyed first and can't call into a
  // dead object.
  push::ipc::TOnServerError Handler() {
    return [this](TCommContext* context, const push::ipc::TServerError& error) {
      const std::lock_guard lock(mutex);
      errors.emplace_back(context != nullptr, error);
    };
  }
  // Takes the mutex itself, so it must not be called by a thread that already holds it. The
  // description has to match as a whole.
  size_t Count(const std::string& desc) {
    const std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count_if(errors.begin(), errors.end(),
                                             [&](const auto& e) { return e.second.Desc == desc; }));
  }
};

TEST(IPCServer, StartWithoutRequestHandlerRaises) {
  TIPCServer server;
  server.SetServerName(kPipeName);
  try {
    server.Start();
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "OnExecuteRequest not assigned");
  }
  // The failed Start must leave nothing behind, neither the listening state nor a pipe that
  // accepts clients.
  EXPECT_FALSE(server.Listening());
  EXPECT_EQ(LocalPipe::Connect(kPipeName, 100ms), nullptr);  // a short look: nobody must listen
}

TEST(IPCServer, ErrorOutsideTheCommandEndsTheConnectionWithoutAnswer) {
  Recorder recorder;
  TIPCServer server;
  server.SetServerName(kPipeName);
  server.SetOnServerError(recorder.Handler());
  // This handler is the server's own and not an entry of the command table. The table catches a
  // handler's error and still answers; here the error reaches the server, which drops the answer
  // already begun and closes.
  server.SetOnExecuteRequest([](TCommContext&, TMessageData&, TMessageData& answer) {
    answer.Data().WriteBoolean("Success", true);
    throw std::runtime_error("boom");
  });
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  server.SetOnClientConnect([&](TCommContext& context) {
    EXPECT_EQ(context.GetID().size(), 32u);
    ++connects;
  });
  server.SetOnClientDisconnect([&](TCommContext&) { ++disconnects; });
  server.Start();
  auto pipe = Open();
  ASSERT_NE(pipe, nullptr);
  ASSERT_TRUE(Send(*pipe, kSignalRequest));
  EXPECT_TRUE(ClosedByServer(*pipe));
  ASSERT_TRUE(vltest::WaitUntil([&] { return recorder.Count("Error in OnExecuteTask: boom") == 1; }));
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(disconnects, 1);
  // Held to the end of the test because errors is read directly. Further calls to Count would have
  // to come before this line.
  const std::lock_guard lock(recorder.mutex);
  EXPECT_TRUE(recorder.errors.front().first);  // reported with the connection's context
}

TEST(IPCServer, PipeHeldBySomeoneElseIsRetriedQuietlyUntilItIsFree) {
  auto holder = platform::LocalPipeServer::Listen(kPipeName);
  Recorder recorder;
  TIPCServer server;
  server.SetServerName(kPipeName);
  server.SetOnServerError(recorder.Handler());
  server.SetOnExecuteRequest([](TCommContext&, TMessageData&, TMessageData& answer) {
    answer.Data().WriteBoolean("Success", true);
  });
  server.Start();  // returns after its wait for the pipe
  // Listening is true although the name still belongs to the holder: it tells that the server is
  // trying, not that clients can connect.
  EXPECT_TRUE(server.Listening());
  EXPECT_EQ(recorder.Count("Could not create new pipe instance."), 1u);
  {
    // The lock is confined to this block because Count below locks the same mutex. There is no
    // context since no connection was involved.
    const std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.errors.front().second.Code, static_cast<uint32_t>(EADDRINUSE));
    EXPECT_FALSE(recorder.errors.front().first);
  }

  holder.reset();
  auto pipe = LocalPipe::Connect(kPipeName, vltest::kHangBound);
  ASSERT_NE(pipe, nullptr);
  TMessageData request;
  request.Data().WriteUTF8String("Command", "X");
  EXPECT_TRUE(Call(*pipe, request).Data().ReadBoolean("Success"));
  // Still one report: the further attempts made while the name was held were not reported again.
  EXPECT_EQ(recorder.Count("Could not create new pipe instance."), 1u);
}

TEST(IPCServer, ListeningThreadIsRestartedAtMostFiveTimesInThirtySeconds) {
  // A pipe that cannot be made, and an error handler that fails on every
  // report but the restart's own: every run of the listening thread ends
  // abnormally.
  auto holder = platform::LocalPipeServer::Listen(kPipeName);
  Recorder recorder;
  TIPCServer server;
  server.SetServerName(kPipeName);
  server.SetOnServerError([&](TCommContext* context, const push::ipc::TServerError& error) {
    // Recorded before the throw, so failing reports are counted too. The search is case sensitive:
    // "Listening thread was terminated abnormally!" makes the handler throw as well, and of the
    // three descriptions checked below only the one about too many restarts passes.
    recorder.Handler()(context, error);
    if (error.Desc.find("listening thread") == std::string::npos) throw std::runtime_error("log failed");
  });
  server.SetOnExecuteRequest([](TCommContext&, TMessageData&, TMessageData&) {});
  server.Start();
  ASSERT_TRUE(vltest::WaitUntil([&] { return recorder.Count("Tried to restart listening thread to many times!") == 1; }));
  // The first run and five restarts make six abnormal ends, each preceded by its own failed
  // attempt to create the pipe.
  EXPECT_EQ(recorder.Count("Listening thread was terminated abnormally!"), 6u);
  EXPECT_EQ(recorder.Count("Could not create new pipe instance."), 6u);
  EXPECT_TRUE(vltest::WaitUntil([&] { return !server.Listening(); }));

  // Once the cause is gone, a new Start listens again.
  holder.reset();
  // The same object is started again without being set up anew, so giving up must not leave the
  // server unusable or the restart count exhausted.
  server.Start();
  EXPECT_TRUE(server.Listening());
  EXPECT_NE(LocalPipe::Connect(kPipeName, vltest::kHangBound), nullptr);
}

}  // namespace

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/LocalPipe.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::LocalPipe;
using platform::LocalPipeServer;
using platform::PipeStatus;

fs::path Marker(const std::string& tag) { return vltest::TempDir() / ("marker-" + tag); }

std::string Payload(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return s;
}

std::string Transformed(std::string s) {
  for (char& c : s) c = static_cast<char>(c ^ 0x5A);
  return s;
}

// One frame: a 64-bit length, then the bytes.
bool WriteFrame(LocalPipe& pipe, const std::string& data) {
  const uint64_t size = data.size();
  return pipe.WriteExact(&size, sizeof size, vltest::kHangBound) == PipeStatus::Ok &&
         pipe.WriteExact(data.data(), data.size(), vltest::kHangBound) == PipeStatus::Ok;
}

PipeStatus ReadFrame(LocalPipe& pipe, std::string& data) {
  uint64_t size = 0;
  if (PipeStatus s = pipe.ReadExact(&size, sizeof size, vltest::kHangBound); s != PipeStatus::Ok) return s;
  data.assign(size, '\0');
  return pipe.ReadExact(data.data(), data.size(), vltest::kHangBound);
}

const std::vector<size_t> kFrameSizes = {0, 1, 1000, 65536 + 3, 4 << 20};

// Sends frames of kFrameSizes to the pipe args[0] and checks each answer;
// then ends its writing and expects the server to close.
VLTEST_CHILD_MAIN(pipe_echo_client) {
  auto pipe = LocalPipe::Connect(args[0], vltest::kHangBound);
  if (!pipe) return 2;
  unsigned seed = 0;
  for (size_t size : kFrameSizes) {
    const std::string sent = Payload(size, ++seed);
    if (!WriteFrame(*pipe, sent)) return 3;
    std::string answer;
    if (ReadFrame(*pipe, answer) != PipeStatus::Ok) return 4;
    if (answer != Transformed(sent)) return 5;
  }
  pipe->ShutdownWrite();
  char byte = 0;
  return pipe->ReadExact(&byte, 1, vltest::kHangBound) == PipeStatus::Closed ? 0 : 6;
}

// Serves the pipe args[0], leaves a marker and waits to be killed.
VLTEST_CHILD_MAIN(pipe_server) {
  auto server = LocalPipeServer::Listen(args[0]);
  vltest::WriteFile(Marker("server"), "listening");
  for (;;) ::pause();
}

// Runs as the user "nobody" and connects to the socket file args[0] without
// the pipe layer (that user has no runtime folder of its own). Exit 0 when
// the server closed the connection unasked, 10 when the connection itself
// was refused, 11 when data came, 12 on time-out.
VLTEST_CHILD_MAIN(pipe_foreign_client) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
      ::setuid(nobody->pw_uid) != 0) {
    return 20;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, args[0].c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 10;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return 12;
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n > 0 ? 11 : 0;
}

// Runs out of descriptors while a connection is pending: Accept must wait
// for its time-out without spinning on the failing accept, and take the
// connection once a descriptor is free. Exit 0 when all held, else the step
// that failed.
VLTEST_CHILD_MAIN(pipe_accept_without_descriptors) {
  auto server = LocalPipeServer::Listen("pipe-emfile");
  auto client = LocalPipe::Connect("pipe-emfile", vltest::kHangBound);
  if (!server || !client) return 10;
  // No descriptor left: lower the limit and fill what remains.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 64;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 11;
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  if (errno != EMFILE || held.empty()) return 12;

  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  auto none = server->Accept(1500ms);
  ::getrusage(RUSAGE_THREAD, &after);
  if (none) return 13;
  auto micros = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  // A spinning loop burns the whole wait on the processor; pausing burns
  // next to nothing.
  if (micros(after) - micros(before) > 500000) return 14;

  for (int fd : held) ::close(fd);
  auto accepted = server->Accept(vltest::kHangBound);
  return accepted ? 0 : 15;
}

TEST(LocalPipe, FramesBothWaysBetweenTwoProcesses) {
  auto server = LocalPipeServer::Listen("ParlwickV2");
  // The client spells the name the Windows way; it is the same pipe.
  auto client = vltest::SpawnChild("pipe_echo_client", {R"(\\.\pipe\ParlwickV2)"});
  auto pipe = server->Accept(vltest::kHangBound);
  ASSERT_NE(pipe, nullptr);
  size_t frames = 0;
  for (;;) {
    std::string request;
    const PipeStatus status = ReadFrame(*pipe, request);
    if (status == PipeStatus::Closed) break;
    ASSERT_EQ(status, PipeStatus::Ok);
    ASSERT_TRUE(WriteFrame(*pipe, Transformed(request)));
    ++frames;
  }
  pipe->Close();
  EXPECT_EQ(frames, kFrameSizes.size());
  EXPECT_EQ(client.Wait(), 0);
}

TEST(LocalPipe, AcceptBacksOffWhenOutOfDescriptors) {
  auto child = vltest::SpawnChild("pipe_accept_without_descriptors");
  EXPECT_EQ(child.Wait(), 0) << "10 set-up, 11 limit, 12 fill, 13 accepted, 14 spun, 15 not accepted later";
}

TEST(LocalPipe, ConnectTimesOutWhenNobodyListens) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LocalPipe::Connect("nobody-listens", 150ms), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(LocalPipe, OneServerPerNameAndADeadServerIsReplaced) {
  auto child = vltest::SpawnChild("pipe_server", {"VLPNS-pipe"});
  ASSERT_TRUE(vltest::WaitUntil([] { return fs::exists(Marker("server")); }));
  EXPECT_THROW(LocalPipeServer::Listen("VLPNS-pipe"), std::system_error);
  auto early = LocalPipe::Connect("VLPNS-pipe", vltest::kHangBound);
  EXPECT_NE(early, nullptr) << "the live server's backlog takes the client";

  child.Kill(SIGKILL);  // leaves its socket file behind
  EXPECT_EQ(LocalPipe::Connect("VLPNS-pipe", 100ms), nullptr);  // a short look: nobody must listen
  auto server = LocalPipeServer::Listen("VLPNS-pipe");
  auto client = LocalPipe::Connect("VLPNS-pipe", vltest::kHangBound);
  ASSERT_NE(client, nullptr);
  auto pipe = server->Accept(vltest::kHangBound);
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(client->WriteExact("ping", 4), PipeStatus::Ok);
  char buf[4];
  ASSERT_EQ(pipe->ReadExact(buf, 4, vltest::kHangBound), PipeStatus::Ok);
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST(LocalPipe, AcceptIsAbortedFromAnotherThread) {
  auto server = LocalPipeServer::Listen("abortable");
  std::unique_ptr<LocalPipe> accepted;
  bool returned = false;
  std::thread listener([&] {
    accepted = server->Accept();  // without a time-out
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  server->Abort();
  listener.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(accepted, nullptr);
  EXPECT_EQ(server->Accept(), nullptr) << "stays aborted";

  auto other = LocalPipeServer::Listen("accept-timeout");
  EXPECT_EQ(other->Accept(50ms), nullptr);  // a short look: no client must come
}

TEST(LocalPipe, WaitReadableTakesNoBytesAndIsAbortedFromAnotherThread) {
  auto server = LocalPipeServer::Listen("waiting");
  auto client = LocalPipe::Connect("waiting", vltest::kHangBound);
  ASSERT_NE(client, nullptr);
  auto pipe = server->Accept(vltest::kHangBound);
  ASSERT_NE(pipe, nullptr);

  EXPECT_EQ(pipe->WaitReadable(50ms), platform::PipeWait::TimedOut);  // a short look: nothing sent yet
  ASSERT_EQ(client->WriteExact("x", 1, vltest::kHangBound), PipeStatus::Ok);
  EXPECT_EQ(pipe->WaitReadable(vltest::kHangBound), platform::PipeWait::Readable);
  EXPECT_EQ(pipe->WaitReadable(0ms), platform::PipeWait::Readable) << "the byte is still there";
  char byte = 0;
  ASSERT_EQ(pipe->ReadExact(&byte, 1, vltest::kHangBound), PipeStatus::Ok);
  EXPECT_EQ(byte, 'x');

  // A wait without a time-out ends when another thread aborts it.
  platform::PipeWait seen = platform::PipeWait::Readable;
  std::thread waiter([&] { seen = pipe->WaitReadable(); });
  std::this_thread::sleep_for(50ms);
  pipe->Abort();
  waiter.join();
  EXPECT_EQ(seen, platform::PipeWait::Aborted);
  // It stays aborted, also with bytes waiting; reads and writes go on.
  ASSERT_EQ(client->WriteExact("y", 1, vltest::kHangBound), PipeStatus::Ok);
  EXPECT_EQ(pipe->WaitReadable(vltest::kHangBound), platform::PipeWait::Aborted);
  ASSERT_EQ(pipe->ReadExact(&byte, 1, vltest::kHangBound), PipeStatus::Ok);
  EXPECT_EQ(byte, 'y');
  ASSERT_EQ(pipe->WriteExact("z", 1, vltest::kHangBound), PipeStatus::Ok);
  ASSERT_EQ(client->ReadExact(&byte, 1, vltest::kHangBound), PipeStatus::Ok);
  EXPECT_EQ(byte, 'z');

  // A peer that closed wakes the wait; the read then tells so.
  // A short look: nothing must wake the client's wait.
  EXPECT_EQ(client->WaitReadable(50ms), platform::PipeWait::TimedOut) << "the client's pipe was not aborted";
  pipe->Close();
  EXPECT_EQ(client->WaitReadable(vltest::kHangBound), platform::PipeWait::Readable);
  EXPECT_EQ(client->ReadExact(&byte, 1, vltest::kHangBound), PipeStatus::Closed);
  EXPECT_EQ(pipe->WaitReadable(0ms), platform::PipeWait::Failed);
}

// A writer tells when its peer has taken everything it wrote, as a test
// staging a request that must have arrived needs to.
TEST(LocalPipe, TheWriterSeesWhenThePeerHasReadEverything) {
  auto server = LocalPipeServer::Listen("read-everything");
  auto client = LocalPipe::Connect("read-everything", vltest::kHangBound);
  ASSERT_NE(client, nullptr);
  auto pipe = server->Accept(vltest::kHangBound);
  ASSERT_NE(pipe, nullptr);

  EXPECT_TRUE(client->PeerReadEverything());
  ASSERT_EQ(client->WriteExact("abcd", 4, vltest::kHangBound), PipeStatus::Ok);
  EXPECT_FALSE(client->PeerReadEverything());
  char bytes[4] = {};
  ASSERT_EQ(pipe->ReadExact(bytes, 3, vltest::kHangBound), PipeStatus::Ok);
  EXPECT_FALSE(client->PeerReadEverything()) << "one byte is still unread";
  ASSERT_EQ(pipe->ReadExact(bytes + 3, 1, vltest::kHangBound), PipeStatus::Ok);
  EXPECT_TRUE(client->PeerReadEverything());
  EXPECT_TRUE(pipe->PeerReadEverything()) << "this side wrote nothing";
  client->Close();
  EXPECT_FALSE(client->PeerReadEverything());
}

TEST(LocalPipe, ClosedPeerTimeOutsAndHalfClose) {
  auto server = LocalPipeServer::Listen("closing");
  auto client = LocalPipe::Connect("closing", vltest::kHangBound);
  ASSERT_NE(client, nullptr);
  auto pipe = server->Accept(vltest::kHangBound);
  ASSERT_NE(pipe, nullptr);

  char byte = 0;
  EXPECT_EQ(pipe->ReadExact(&byte, 1, 50ms), PipeStatus::TimedOut);  // the read's own time-out
  // A writer whose reader does not read runs into its time-out.
  const std::string big = Payload(8 << 20, 1);
  EXPECT_EQ(client->WriteExact(big.data(), big.size(), 100ms), PipeStatus::TimedOut);

  // After a half-close the other direction still works.
  auto c2 = LocalPipe::Connect("closing", vltest::kHangBound);
  auto p2 = server->Accept(vltest::kHangBound);
  ASSERT_TRUE(c2 && p2);
  c2->ShutdownWrite();
  EXPECT_EQ(p2->ReadExact(&byte, 1, vltest::kHangBound), PipeStatus::Closed);
  ASSERT_EQ(p2->WriteExact("ok", 2, vltest::kHangBound), PipeStatus::Ok);
  char two[2];
  ASSERT_EQ(c2->ReadExact(two, 2, vltest::kHangBound), PipeStatus::Ok);
  EXPECT_EQ(std::string(two, 2), "ok");

  // Writing to a closed peer reports it; no SIGPIPE ends this process.
  c2->Close();
  PipeStatus status = PipeStatus::Ok;
  for (int i = 0; i < 10 && status == PipeStatus::Ok; ++i) status = p2->WriteExact(big.data(), big.size(), vltest::kHangBound);
  EXPECT_EQ(status, PipeStatus::Closed);
  EXPECT_EQ(p2->ReadExact(&byte, 1, vltest::kHangBound), PipeStatus::Closed);
}

TEST(LocalPipe, WorksInARuntimeFolderTooDeepForASocketAddress) {
  const fs::path deep = vltest::TempDir() / std::string(60, 'a') / std::string(60, 'b');
  ::setenv("VORELTA_RUNTIME_DIR", deep.c_str(), 1);
  const std::string name(300, 'p');  // long names are shortened, too
  auto server = LocalPipeServer::Listen(name);
  auto client = LocalPipe::Connect(name, vltest::kHangBound);
  ASSERT_NE(client, nullptr);
  auto pipe = server->Accept(vltest::kHangBound);
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(client->WriteExact("deep", 4, vltest::kHangBound), PipeStatus::Ok);
  char buf[4];
  ASSERT_EQ(pipe->ReadExact(buf, 4, vltest::kHangBound), PipeStatus::Ok);
  EXPECT_EQ(std::string(buf, 4), "deep");
  size_t sockets = 0;
  for (const auto& entry : fs::directory_iterator(deep)) sockets += entry.is_socket() ? 1 : 0;
  EXPECT_EQ(sockets, 1u);
}

TEST(LocalPipe, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";

  auto server = LocalPipeServer::Listen("private-pipe");
  const fs::path socket = vltest::RuntimeDir() / "pipe.private-pipe";
  ASSERT_TRUE(fs::exists(socket));
  // For this test only, let the other user reach the socket file, so that the
  // peer check is what refuses it.
  vltest::LetOtherUsersReach(vltest::RuntimeDir());
  fs::permissions(socket, fs::perms::all);

  std::unique_ptr<LocalPipe> accepted;
  std::thread listener([&] { accepted = server->Accept(vltest::kHangBound); });
  auto foreign = vltest::SpawnChild("pipe_foreign_client", {socket.string()});
  EXPECT_EQ(foreign.Wait(), 0) << "10: could not connect at all; 11/12: not refused";

  // The listener is still waiting; a client of this user gets through.
  auto own = LocalPipe::Connect("private-pipe", vltest::kHangBound);
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(own->WriteExact("me", 2, vltest::kHangBound), PipeStatus::Ok);
  listener.join();
  ASSERT_NE(accepted, nullptr);
  char buf[2];
  ASSERT_EQ(accepted->ReadExact(buf, 2, vltest::kHangBound), PipeStatus::Ok);
  EXPECT_EQ(std::string(buf, 2), "me");
}

}  // namespace

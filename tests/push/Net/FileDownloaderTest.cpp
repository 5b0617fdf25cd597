// The download thread's retry queue against the fake server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FakeMessageServer.h"
#include "push/Core/FileDownloader.h"
#include "push/Core/Protocol.h"
#include "support/TestSupport.h"

namespace {

using fakeserver::FakeMessageServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Watches files while the downloads run: each must be absent or whole.
class TornFileWatcher {
 public:
  // The thread starts in the body, after every member is initialised, since it uses FStop and
  // FTorn at once. FExpected does not change afterwards, so it is read without a lock.
  explicit TornFileWatcher(std::map<fs::path, std::string> expected) : FExpected(std::move(expected)) {
    FThread = std::thread([this] {
      while (!FStop) {
        for (const auto& [path, bytes] : FExpected) {
          std::error_code ec;
          if (!fs::exists(path, ec)) continue;
          const std::string seen = vltest::ReadFile(path);
          if (seen != bytes) FTorn = true;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~TornFileWatcher() { Stop(); }
  // Joining before reading FTorn makes the answer final: true means that no partial file was seen.
  // A second call, as from the destructor, finds nothing to join and gives the same answer.
  bool Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    return !FTorn;
  }

 private:
  std::map<fs::path, std::string> FExpected;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FTorn{false};
  std::thread FThread;
};

TEST(FileDownloader, HeadIsRetriedOncePerPassAndTheOthersWait) {
  // Declared before the downloader and so destroyed after it, which keeps the server up while the
  // downloader shuts down.
  FakeMessageServer server;
  server.Start();
  const fs::path dir = vltest::TempDir() / "Files";
  fs::create_directories(dir);
  // A large body widens the time in which a half-written file could be seen by the watcher, which
  // sleeps 2 ms between its rounds.
  const std::string big(300000, 'x');
  server.ServeFile("one.bin", {big, "application/octet-stream", false, 2});  // fails twice
  server.ServeFile("two.bin", {"two", "application/octet-stream"});
  server.ServeFile("three.bin", {"three", "application/octet-stream"});
  server.ServeFile("never.bin", {"never", "application/octet-stream"});
  TornFileWatcher watcher({{dir / "one.bin", big}, {dir / "two.bin", "two"}, {dir / "three.bin", "three"}});

  push::TFileDownloader downloader;
  downloader.SetRetryCount(3);
  downloader.SetTimeInc(1);
  downloader.SetHttpClient(std::make_shared<push::THttpClient>());
  const std::pair<const char*, std::string> tasks[] = {{"one.bin", big}, {"two.bin", "two"}, {"three.bin", "three"}};
  for (const auto& [name, bytes] : tasks)
    downloader.AddTask(std::make_shared<push::TDownloadInfo>(server.FileHost() + name, (dir / name).string(),
                                                              fakeserver::OpenSslMd5Lower(bytes)));
  // An MD5 that never matches: tried RetryCount times, then dropped.
  downloader.AddTask(std::make_shared<push::TDownloadInfo>(server.FileHost() + "never.bin",
                                                            (dir / "never.bin").string(), std::string(32, '0')));

  // Ends on the server's count: eight attempts in five passes.
  ASSERT_TRUE(vltest::WaitUntil(
      [&] { return server.RequestsTo("/files/").size() >= 8 && downloader.PendingCount() == 0; }));
  EXPECT_TRUE(watcher.Stop()) << "a partial file was visible";

  std::vector<std::string> order;
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const auto& request : server.RequestsTo("/files/")) {
    order.push_back(request.path.substr(7));
    times.push_back(request.when);
  }
  // Passes 1 and 2 stop at the failed one.bin. Pass 3 fetches one.bin, two.bin and three.bin, then
  // fails on never.bin, which passes 4 and 5 try again: 1 + 1 + 4 + 1 + 1 = 8 requests.
  EXPECT_EQ(order, (std::vector<std::string>{"one.bin", "one.bin", "one.bin", "two.bin", "three.bin", "never.bin",
                                             "never.bin", "never.bin"}));
  // One attempt of the head per pass: the passes are TimeInc apart.
  ASSERT_EQ(times.size(), 8u);
  // With TimeInc at 1 a gap of about a second is expected, and 900 ms leaves some slack. Indexes 5
  // and 6 are the first two tries of never.bin.
  EXPECT_GE(times[1] - times[0], 900ms);
  EXPECT_GE(times[2] - times[1], 900ms);
  EXPECT_GE(times[6] - times[5], 900ms);

  EXPECT_EQ(vltest::ReadFile(dir / "one.bin"), big);
  EXPECT_EQ(vltest::ReadFile(dir / "two.bin"), "two");
  EXPECT_EQ(vltest::ReadFile(dir / "three.bin"), "three");
  EXPECT_FALSE(fs::exists(dir / "never.bin"));
  // No temporary files stay behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
  // These are the three good files; a temporary file left in this directory would raise the count.
  EXPECT_EQ(entries, 3u);
}

// A pass that takes longer than TimeInc (a slow file before the failing
// head) is still followed by the pause: the head is not tried again at once.
TEST(FileDownloader, AFailedHeadWaitsAfterAPassLongerThanTheInterval) {
  FakeMessageServer server;
  server.Start();
  const fs::path dir = vltest::TempDir() / "Files";
  fs::create_directories(dir);
  server.ServeFile("slow.bin", {"slow", "application/octet-stream", false, 0, 1500ms});
  server.ServeFile("flaky.bin", {"flaky", "application/octet-stream", false, 1});  // fails once

  push::TFileDownloader downloader;
  downloader.SetRetryCount(3);
  downloader.SetTimeInc(1);
  downloader.SetHttpClient(std::make_shared<push::THttpClient>());
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"slow.bin", "slow"}, {"flaky.bin", "flaky"}})
    downloader.AddTask(std::make_shared<push::TDownloadInfo>(server.FileHost() + name, (dir / name).string(),
                                                              fakeserver::OpenSslMd5Lower(bytes)));
  // The request count alone is not enough: the server can count the last request before the
  // downloader has dealt with its answer.
  ASSERT_TRUE(vltest::WaitUntil(
      [&] { return server.RequestsTo("/files/").size() >= 3 && downloader.PendingCount() == 0; }));

  std::vector<std::string> order;
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const auto& request : server.RequestsTo("/files/")) {
    order.push_back(request.path.substr(7));
    times.push_back(request.when);
  }
  ASSERT_EQ(order, (std::vector<std::string>{"slow.bin", "flaky.bin", "flaky.bin"}));
  // The answer for slow.bin alone takes 1500 ms, so a pause counted from the start of the pass
  // would be over when flaky.bin fails, and its second try would follow at once.
  EXPECT_GE(times[2] - times[1], 900ms);
  EXPECT_EQ(vltest::ReadFile(dir / "flaky.bin"), "flaky");
}

TEST(FileDownloader, AFailedImmediateDownloadIsQueuedAndRetried) {
  FakeMessageServer server;
  server.Start();
  const fs::path serviceDir = vltest::TempDir() / "service";
  fs::create_directories(serviceDir / "Files");
  server.ServeFile("late.pdf", {"late bytes", "application/pdf", false, 1});
  // Declared before protocol, which is given a raw pointer to it, so the downloader is the later
  // of the two to be destroyed.
  push::TFileDownloader downloader;
  downloader.SetRetryCount(3);
  downloader.SetTimeInc(1);
  push::TProtocol protocol(serviceDir);
  protocol.SetFileHost(server.FileHost());
  protocol.AttachDownloader(&downloader);

  const fs::path target = serviceDir / "Files" / "late.pdf";
  // This immediate attempt uses up the one failure set for late.pdf, so the queued retry succeeds
  // and the server sees two requests in all.
  protocol.DownloadFromFileHost("late.pdf", target.string(), "");
  // Both values must be read before the request count below: a count of one then proves that no
  // retry had reached the server when they were taken.
  const bool written = fs::exists(target);
  const size_t pending = downloader.PendingCount();
  // Read before the downloader's first pass (TimeInc after its start),
  // unless the server saw that pass's attempt by now.
  if (server.RequestsTo("/files/").size() == 1) {
    EXPECT_FALSE(written);  // the failed attempt left nothing
    EXPECT_EQ(pending, 1u);
  }
  // Reading the file as soon as it exists relies on the downloader putting it in place whole.
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(target); }, vltest::kHangBound));
  EXPECT_EQ(vltest::ReadFile(target), "late bytes");
  EXPECT_EQ(server.RequestsTo("/files/").size(), 2u);
}

}  // namespace

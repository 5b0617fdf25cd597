// config.ini of the service and the liveness rule of its consumers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "push/Core.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(CoreConfig, MissingFileMeansFirstStartWithDefaults) {
  const fs::path dir = vltest::TempDir() / "prog";
  fs::create_directories(dir / "data" / "x");
  vltest::WriteFile(dir / "data" / "x" / "data.db", "1");
  vltest::WriteFile(dir / "data" / "stray.txt", "1");
  vltest::WriteFile(dir / "data" / push::kInstanceLockFile, "");
  fs::create_directories(dir / "Files");
  vltest::WriteFile(dir / "Files" / "a.bin", "1");
  const push::TCoreConfig config = push::LoadCoreConfig(dir);
  EXPECT_TRUE(config.isInit);
  EXPECT_EQ(config.RetryCount, 3);
  EXPECT_EQ(config.TimeInc, 300);
  EXPECT_EQ(config.host, "");
  EXPECT_EQ(config.filehost, "");
  EXPECT_EQ(config.MaxDownloadSize, 256u << 20);
  EXPECT_EQ(config.MaxAnswerSize, 16u << 20);
  // data/ is emptied but for the instance lock of the running service.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(dir / "data" / push::kInstanceLockFile));
  EXPECT_FALSE(fs::exists(dir / "Files"));
  EXPECT_EQ(platform::ini::ReadString(dir / "config.ini", "system", "isInit", "?"), "0");
}

TEST(CoreConfig, ValuesAreReadAndLaterStartsKeepTheData) {
  const fs::path dir = vltest::TempDir() / "prog";
  fs::create_directories(dir / "data" / "kept");
  vltest::WriteFile(dir / "config.ini",
                    "[SYSTEM]\r\nISINIT=0\r\nRetryCount=5\r\nTimeInc=12\r\nhost=http://h/\r\nfilehost=http://f/\r\n"
                    "MaxDownloadSize=1048576\r\nMaxAnswerSize=67108864\r\n");
  const push::TCoreConfig config = push::LoadCoreConfig(dir);
  EXPECT_FALSE(config.isInit);
  EXPECT_EQ(config.RetryCount, 5);
  EXPECT_EQ(config.TimeInc, 12);
  EXPECT_EQ(config.host, "http://h/");
  EXPECT_EQ(config.filehost, "http://f/");
  EXPECT_EQ(config.MaxDownloadSize, 1048576u);
  EXPECT_EQ(config.MaxAnswerSize, 67108864u);
  EXPECT_TRUE(fs::exists(dir / "data" / "kept"));
}

TEST(CoreConfig, AliveWhileTheHeartbeatIsWithinTheTimeout) {
  const platform::TDateTime now = *platform::EncodeDateTime(2026, 12, 13, 10, 0, 0);
  const double second = 1.0 / 86400;
  const struct {
    double heartbeatOffsetSeconds;
    unsigned timeout;
    bool alive;
  } cases[] = {{-3, 3, true}, {-3.9, 3, true}, {-4, 3, false}, {3.5, 3, true},  // a clock set back counts too
               {-4, 0, false}, {0, 0, true},   {-86400, 90000, true}};
  for (const auto& c : cases) {
    push::TAnonymousConsumer consumer;
    consumer.FromJson(nullptr);
    const push::Json record = {{"Timeout", c.timeout}, {"LastFetchTime", now + c.heartbeatOffsetSeconds * second}};
    consumer.FromJson(&record);
    EXPECT_EQ(push::IsConsumerAlive(consumer, now), c.alive) << c.heartbeatOffsetSeconds << " " << c.timeout;
  }
}

}  // namespace

namespace {

// While the core thread is busy (here: not running at all), a consumer
// whose schedule keeps firing waits in the fetch queue once, not once per
// firing.
TEST(CoreQueue, AConsumerWaitsInTheQueueOnlyOnce) {
  const fs::path dir = vltest::TempDir() / "prog";
  fs::create_directories(dir);
  vltest::WriteFile(dir / "config.ini", "[system]\nisInit=0\nhost=http://127.0.0.1:9/\n");
  push::TCore core(dir, "CoreQueueTest");

  auto consumer = std::make_shared<push::TAnonymousConsumer>();
  consumer->Open({}, true);
  const std::string id = push::Md5Hex("queued");
  consumer->SetSuperObject({{"AppId", "queued"},
                            {"Mac", "00-01"},
                            {"EventPlan", 1},
                            {"Timeout", 60},
                            {"LastFetchTime", platform::Now()},
                            {"RegisterType", 2},
                            {"UniRegID", id}});
  consumer->SetFileName(dir / "data" / id / push::kConsumerFileName);
  core.DoSetConfig(consumer, true);
  ASSERT_TRUE(vltest::WaitUntil([&] { return core.QueuedCount() >= 1; }, vltest::kHangBound));  // it fired
  // Three more firings, handled as the schedule hands them over (it may
  // fire on its own meanwhile): still one entry.
  const auto firing = push::TScheduledEvent::Create(id);
  for (int i = 0; i < 3; ++i) core.PushObtainMessageTask(*firing);
  EXPECT_EQ(core.QueuedCount(), 1u);
}

}  // namespace

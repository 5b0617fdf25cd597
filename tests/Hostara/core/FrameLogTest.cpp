/*
 * Checks the daily log: its switch, line format, purge of old files, sharing between processes,
 * masking of secrets and time texts. The fixture turns the log off and points it at a folder of
 * the test's own; tests that need output then call SetLogEnabled(true) and read the file back
 * through Today. State that is kept per process, such as the purge, is tested in child programs
 * started with SpawnChild, which get the library folder as their first argument.
 */
#include "Hostara/core/FrameLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace hostara {
namespace {

// Each test has a library folder of its own and starts with the log off:
// other tests of the program may have switched it on or logged elsewhere.
class FrameLog : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogEnabled(false);
    InitFrameLog(lib_);
  }
  void TearDown() override { SetLogEnabled(false); }
  std::string Today() { return vltest::ReadFile(DailyLogFile(platform::Now())); }
  // The folder carries the name of the running test, so lines logged by one test cannot turn up in
  // the file another one reads.
  const fs::path lib_ =
      vltest::TempDir() / "framelog" / ::testing::UnitTest::GetInstance()->current_test_info()->name() / "lib";
};

TEST_F(FrameLog, OffWritesNothingButTheFolderExists) {
  // The Temp folder comes from InitFrameLog in SetUp, not from the first line written.
  EXPECT_TRUE(fs::is_directory(lib_ / "Temp"));
  WriteLogText("hidden");
  EXPECT_FALSE(fs::exists(DailyLogFile(platform::Now())));
}

// The purge runs once per process: a fresh process logs its first lines.
VLTEST_CHILD_MAIN(log_purger) {
  InitFrameLog(args.at(0));
  // Neither InitFrameLog nor the switch is followed by a check here; the parent test judges the
  // purge by the files left once this program has ended.
  SetLogEnabled(true);
  WriteLogText("first");
  WriteLogText("");
  // A file for 8 days ago made after the first line stays.
  std::ofstream(DailyLogFile(platform::Now() - 8), std::ios::binary) << "new";
  WriteLogText("again");
  return 0;
}

TEST_F(FrameLog, LineFormatAndPurgeOfDays7To14) {
  const platform::TDateTime now = platform::Now();
  // A TDateTime counts days, so now - day names the log of that many days ago. The files must
  // exist before the child starts, because its first line sets off the purge.
  for (int day = 1; day <= 16; ++day) vltest::WriteFile(DailyLogFile(now - day), "old");
  ASSERT_EQ(vltest::SpawnChild("log_purger", {lib_.string()}).Wait(), 0);
  for (int day = 1; day <= 16; ++day) {
    SCOPED_TRACE(day);
    // Days 1 to 6 and 15 to 16 lie outside the purged range. Day 8 was deleted too, but the child
    // made it again after its first line, and the second purge that would remove it never comes.
    // Days 7 and 9 to 14 are gone.
    EXPECT_EQ(fs::exists(DailyLogFile(now - day)), day < 7 || day > 14 || day == 8);
  }
  EXPECT_EQ(vltest::ReadFile(DailyLogFile(now - 8)), "new");
  EXPECT_EQ(DailyLogFile(now).filename().string(),
            "Orlath[" + platform::FormatDateTime("yyyy-mm-dd", now) + "].log");
  // The pattern has to match the whole file: three lines ending in CRLF, with milliseconds in
  // three digits. The empty text still yields a line with its time stamp.
  const std::regex lines(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: first\r\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: \r\n)"
                         R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: again\r\n)");
  EXPECT_TRUE(std::regex_match(Today(), lines)) << Today();
}

VLTEST_CHILD_MAIN(log_writer) {
  InitFrameLog(args.at(0));
  SetLogEnabled(true);
  for (int i = 0; i < 200; ++i) WriteLogText("child line " + std::to_string(i));
  return 0;
}

TEST_F(FrameLog, TwoProcessesAppendToTheSameDay) {
  SetLogEnabled(true);
  WriteLogText("parent before");
  // The child appends while the parent's own loop runs, so the two sets of lines may interleave in
  // any order; the checks below rely on counts and content, not on order.
  vltest::Child child = vltest::SpawnChild("log_writer", {lib_.string()});
  for (int i = 0; i < 200; ++i) WriteLogText("parent line " + std::to_string(i));
  ASSERT_EQ(child.Wait(), 0);
  const std::string text = Today();
  EXPECT_NE(text.find(": parent before\r\n"), std::string::npos);
  size_t lines = 0;
  // Stepping by 2 moves past the CRLF just found; otherwise the search would find the same one
  // forever.
  for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
  // 1 line before the start, 200 from the child and 200 from the parent make 401; a lost or torn
  // line ending would change the sum.
  EXPECT_EQ(lines, 401u);
  EXPECT_NE(text.find(": child line 199\r\n"), std::string::npos);
  EXPECT_NE(text.find(": parent line 199\r\n"), std::string::npos);
}

// Names match without case and also at the end of a longer word, as in accessToken. A plain value
// ends at ";" or "&", but the escape "&eq%" belongs to the value, so "token=ab&eq%cd" is masked
// whole. A quoted JSON value keeps its quotes and is masked up to the closing one, spaces and
// commas included; an object is replaced as a whole.
TEST_F(FrameLog, SecretsAreMasked) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"sParams=token=abc123;name=x", "sParams=token=***;name=x"},
      {R"(data={"Password":"p@ss","user":"u"})", R"(data={"Password":"***","user":"u"})"},
      {"accessToken = xyz&loginInfo=L1", "accessToken = ***&loginInfo=***"},
      {"nothing secret here", "nothing secret here"},
      {R"({"loginInfo":{"user":"u","sid":"s"},"x":1})", R"({"loginInfo":***,"x":1})"},
      {"token=ab&eq%cd", "token=***"},
      {R"({"password":"p a,ss"})", R"({"password":"***"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out);
  SetLogEnabled(true);
  WriteLogText("进程创建 Params --: App CEF http://x token=SECRET;a=1");
  EXPECT_EQ(Today().find("SECRET"), std::string::npos);
  EXPECT_NE(Today().find("token=***;a=1"), std::string::npos);
  // A long run of letters and digits is logged, not a crash.
  const std::string run(30000, 'x');
  WriteLogText("data=" + run + "1 token=" + run);
  EXPECT_NE(Today().find("data=" + run + "1 token=***\r\n"), std::string::npos);
}

TEST_F(FrameLog, ElapsedAndRunTime) {
  // Seconds and leftover milliseconds are written as separate numbers, each padded to two digits,
  // so this is no decimal fraction: 5042 ms is 5 s and 42 ms, "05.42s", while 5420 ms gives
  // "05.420s".
  EXPECT_EQ(FormatRunTime(5042), "05.42s");
  EXPECT_EQ(FormatRunTime(5420), "05.420s");
  EXPECT_EQ(FormatRunTime(65005), "65.05s");
  SetLogEnabled(true);
  LogElapsed("mark");  // since 1899-12-30: a very large number
  LogWithRunTime("Application.Run...");
  const std::string text = Today();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(: mark (\d+)ms\r\n)")));
  // Three million million milliseconds are about 95 years, which any present date has long passed
  // when counted from 1899.
  EXPECT_GT(std::stoll(m[1]), 3'000'000'000'000LL);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(: Application\.Run\.\.\.\[RT:\d\d\.\d\d+s,\] \d+ms\r\n)")))
      << text;
}

}  // namespace
}  // namespace hostara

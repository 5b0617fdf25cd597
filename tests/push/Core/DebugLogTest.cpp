/*
 * Checks the debug logger mostly by reading back the files it writes. The fixture tests build a
 * logger on a scratch folder, and where names or stamps matter they replace its clock, log some
 * lines and compare the text with the expected prefix, process and thread ids and message. Two
 * tests go through the module's own instance and a shared library's copy instead, so they write
 * beside the real binaries under today's date and search for a marker. The last tests cover the
 * switches read from QPConfig and the masking of secrets.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <thread>

#include "PushTestSupport.h"
#include "platform/DateTime.h"
#include "platform/Module.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "push/Common/DebugLogClass.h"
#include "support/TestSupport.h"

namespace {
using push::TDebug;
using push_test::ReadLines;
using push_test::SetQPConfig;

// Dereferences the encoded date directly, so callers must pass a date that exists; 29 February
// 2024 does, as 2024 is a leap year.
platform::TDateTime At(int year, int month, int day, int hour, int minute, int second) {
  return *platform::EncodeDateTime(year, month, day, hour, minute, second);
}

// A logger writing under this test's scratch folder as module "VLPNS".
class DebugLogTest : public ::testing::Test {
 protected:
  std::unique_ptr<TDebug> MakeLogger() {
    return std::make_unique<TDebug>(TDebug::Target{vltest::TempDir() / "module", "VLPNS"});
  }
  // Joins the module name and a yyyymmdd date without a separator, so "20240131" gives
  // module/log/VLPNS20240131.log.
  std::filesystem::path LogFile(const char* date) const {
    return vltest::TempDir() / "module" / "log" / (std::string("VLPNS") + date + ".log");
  }
  // Taken on the thread that builds the fixture, so it matches only lines logged from the test's
  // own thread, not those of worker threads.
  const std::string ids = std::to_string(platform::CurrentProcessId()) + "|" + std::to_string(platform::CurrentThreadId());
};

TEST_F(DebugLogTest, FileNameAndLineFormat) {
  auto log = MakeLogger();
  log->SetClock([] { return At(2024, 1, 31, 9, 15, 2); });
  log->Info("DoSetConfig start");
  log->Warning("slow answer");
  log->Error("{} failed: {}", "HttpFetch", 42);
  // Level 0 has no name, so its column stays blank. The column is seven characters wide, the
  // length of "warning", and shorter names are padded to it.
  log->Log("odd level", 0);
  EXPECT_EQ(ReadLines(LogFile("20240131")),
            (std::vector<std::string>{"[info   09:15:02]" + ids + ": DoSetConfig start",
                                      "[warning09:15:02]" + ids + ": slow answer",
                                      "[error  09:15:02]" + ids + ": HttpFetch failed: 42",
                                      "[       09:15:02]" + ids + ": odd level"}));
  // Lines end with CR LF.
  EXPECT_NE(vltest::ReadFile(LogFile("20240131")).find("start\r\n[warning"), std::string::npos);
}

TEST_F(DebugLogTest, ThresholdFromQPConfig) {
  struct Case {
    const char* setting;  // nullptr: no QPConfig.ini at all
    std::vector<int> written;
  } cases[] = {
      {nullptr, {1, 2, 3, 4}},
      {"3", {1, 2, 3}},
      {"1", {1}},
      {"0", {}},
      {"abc", {1, 2, 3, 4}},  // not a number: the default
  };
  // Keep the nullptr case first: it relies on no earlier case having written a setting.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(none)");
    // The logger appends to the file of the day, so without this the lines of the previous case
    // would be counted again.
    std::filesystem::remove_all(vltest::TempDir() / "module");
    if (c.setting) SetQPConfig("debugLogLevel", c.setting);
    // Made after the setting is written, so the threshold is in place whenever the logger reads
    // it.
    auto log = MakeLogger();
    log->SetClock([] { return At(2024, 5, 6, 7, 8, 9); });
    // A line is written when its level is not above the threshold: with "3", levels 1 to 3 pass
    // and 4 and 5 are dropped. Level 5 lies above the default of 4, so it appears in no expected
    // list.
    for (int level = 1; level <= 5; ++level) log->Log("level " + std::to_string(level), level);
    std::vector<int> written;
    // Each message ends in its level digit, so "level 3" gives '3' - '0' = 3. ReadLines returns no
    // lines for a file that does not exist, which suits the case where nothing is written.
    for (const auto& line : ReadLines(LogFile("20240506"))) written.push_back(line.back() - '0');
    EXPECT_EQ(written, c.written);
  }
}

TEST_F(DebugLogTest, DayChangeStartsANewFile) {
  auto log = MakeLogger();
  platform::TDateTime now = At(2024, 2, 28, 23, 59, 59);
  // Captures the variable by reference, so assigning to it moves the logger's time. It has to stay
  // alive until the last line is logged.
  log->SetClock([&now] { return now; });
  log->Info("before midnight");
  now = At(2024, 2, 29, 0, 0, 1);
  log->Info("after midnight");
  const auto first = ReadLines(LogFile("20240228"));
  const auto second = ReadLines(LogFile("20240229"));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0], "[info   23:59:59]" + ids + ": before midnight");
  EXPECT_EQ(second[0], "[info   00:00:01]" + ids + ": after midnight");
}

// Lines from many threads stay whole and none is lost.
TEST_F(DebugLogTest, ConcurrentLinesStayWhole) {
  auto log = MakeLogger();
  // 6 threads of 200 lines make 1200 lines in all. The pattern below takes a single digit for the
  // thread, so more than 10 threads would need a wider one.
  constexpr int kThreads = 6, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      // The run of 100 characters makes the lines long, and a piece of another line inside one
      // breaks the full match.
      for (int i = 0; i < kLines; ++i) log->Trace("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  // The writers must be done before the files are read, or the count could fall short.
  for (auto& thread : threads) thread.join();
  int count = 0;
  const std::regex line(R"(\[debug  \d\d:\d\d:\d\d\]\d+\|\d+: thread \d line \d+ x{100})");
  // The real clock is in use, so the whole folder is read instead of one named file; a run across
  // midnight leaves two files.
  for (const auto& entry : std::filesystem::directory_iterator(vltest::TempDir() / "module" / "log"))
    for (const auto& text : ReadLines(entry.path())) {
      EXPECT_TRUE(std::regex_match(text, line)) << text;
      ++count;
    }
  EXPECT_EQ(count, kThreads * kLines);
}

// The module's own logger writes beside the program, under its name.
TEST_F(DebugLogTest, InstanceWritesBesideTheModule) {
  // This log is not in the scratch folder and may hold lines of earlier runs, so the marker
  // carries the process id.
  const std::string marker = "instance marker " + std::to_string(platform::CurrentProcessId());
  push::DebugLog(marker, push::kLogInfo);
  const auto file = platform::ProgramDir() / "log" /
                    (platform::ProgramPath().filename().string() + platform::FormatDateTime("yyyymmdd", platform::Now()) +
                     ".log");
  // The '|' between the two ids would mean "or" in a regular expression, so it is escaped first:
  // 12|34 becomes 12\|34.
  const std::regex expected(R"(\[info   \d\d:\d\d:\d\d\])" + std::regex_replace(ids, std::regex(R"(\|)"), R"(\|)") +
                            ": " + marker);
  bool found = false;
  for (const auto& text : ReadLines(file)) found = found || std::regex_match(text, expected);
  EXPECT_TRUE(found) << file;
  // Repeated calls must return the same object, hence the comparison of addresses.
  EXPECT_EQ(&TDebug::GetInstance(), &TDebug::GetInstance());
}

// A shared library linking the units logs under its own name, beside
// itself, through its own instance.
TEST_F(DebugLogTest, LibraryCopyWritesUnderTheLibraryName) {
  auto library = platform::Module::Load(vltest::BinDir() / "libPushLogProbe.so");
  ASSERT_TRUE(library) << library.error();
  // The pointers lead into the loaded library, which stays in scope until both have been called.
  auto* probeModule = library.Find<void(char*, int, char*, int)>("ProbeModule");
  auto* probeLog = library.Find<void(const char*)>("ProbeLog");
  ASSERT_NE(probeModule, nullptr);
  ASSERT_NE(probeLog, nullptr);
  char name[256], dir[4096];
  // ProbeModule cuts each text to its buffer and ends it with a NUL, so both can be read as C
  // strings.
  probeModule(name, sizeof name, dir, sizeof dir);
  // The module name has neither the "lib" in front nor the ".so" behind.
  EXPECT_STREQ(name, "PushLogProbe");
  EXPECT_EQ(std::filesystem::path(dir), vltest::BinDir());

  const std::string marker = "library marker " + std::to_string(platform::CurrentProcessId());
  probeLog(marker.c_str());
  const auto file =
      vltest::BinDir() / "log" / ("PushLogProbe" + platform::FormatDateTime("yyyymmdd", platform::Now()) + ".log");
  bool found = false;
  // Only the tail is compared, because the time stamp before it comes from the real clock. The ids
  // are the test's own, as the library runs on the calling thread.
  for (const auto& text : ReadLines(file)) found = found || text.ends_with(ids + ": " + marker);
  EXPECT_TRUE(found) << file;
}

TEST_F(DebugLogTest, UnwritableFolderLosesTheLineQuietly) {
  // A plain file at the folder's path makes it impossible to create the log folder, even for a
  // user whom permission bits do not stop.
  vltest::WriteFile(vltest::TempDir() / "module", "a file where the folder should be");
  auto log = MakeLogger();
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(log->Error("lost"));
  // Searching backwards from position 0 can match only at the start, so 0 means that the error
  // output begins with this tag.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("[TDebug.Log]", 0), 0u);
}

// The lines hold the user's messages: the folder is 0700 and the file 0600
// under the most open umask, and a folder and file an earlier version left
// open are tightened at the next line.
TEST_F(DebugLogTest, TheLogIsItsOwnersOnlyWhateverTheUmask) {
  // With a umask of 0, modes come out just as the logger asks for them. The umask belongs to the
  // whole process, so the guard below puts it back however the test body ends.
  const mode_t previousUmask = ::umask(0);
  struct RestoreUmask {
    mode_t mask;
    ~RestoreUmask() { ::umask(mask); }
  } restore{previousUmask};
  auto log = MakeLogger();
  log->SetClock([] { return At(2024, 1, 31, 9, 15, 2); });
  log->Info("first");
  const std::filesystem::path folder = LogFile("20240131").parent_path();
  EXPECT_EQ(push_test::Mode(folder), 0700u);
  EXPECT_EQ(push_test::Mode(LogFile("20240131")), 0600u);

  // Sets 0777 on both, so the next line has to tighten what exists and not merely create it with
  // the right mode.
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  std::filesystem::permissions(LogFile("20240131"), std::filesystem::perms::all);
  log->Info("second");
  EXPECT_EQ(push_test::Mode(folder), 0700u);
  EXPECT_EQ(push_test::Mode(LogFile("20240131")), 0600u);
  EXPECT_EQ(ReadLines(LogFile("20240131")).size(), 2u);  // appended, not replaced
}

TEST(QPConfigSwitches, ReadWithTheirDefaults) {
  // Nothing has been set yet, so these three show the defaults; the settings written below would
  // hide them.
  EXPECT_FALSE(push::GetDebugSwitchFromQPConfig());
  EXPECT_TRUE(push::GetSwitchBoolean("isEncrypt", true));
  EXPECT_EQ(push::GetRecordKey(), "plavingor");

  // The same text goes under both keys to show that they are read differently. Of these texts only
  // 1, with or without spaces, turns the debug switch on, while isEncrypt keeps its default unless
  // the text is 0 or FALSE. So "true" leaves the debug switch off, and "2" leaves isEncrypt on.
  struct Case {
    const char* value;
    bool debugSwitch;
    bool isEncrypt;  // default true
  } cases[] = {
      {"1", true, true},     {"true", false, true}, {"0", false, false}, {"FALSE", false, false},
      {"yes", false, true},  {"2", false, true},    {" 1 ", true, true}, {"", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.value + "'");
    SetQPConfig("debugswitch", c.value);
    SetQPConfig("isEncrypt", c.value);
    EXPECT_EQ(push::GetDebugSwitchFromQPConfig(), c.debugSwitch);
    EXPECT_EQ(push::GetSwitchBoolean("isEncrypt", true), c.isEncrypt);
    // A new logger for each case has to agree with the free function on the same setting.
    EXPECT_EQ(TDebug(TDebug::Target{vltest::TempDir(), "x"}).DebugSwitch(), c.debugSwitch);
  }
  SetQPConfig("consumerFileKey", "another key");
  EXPECT_EQ(push::GetRecordKey(), "another key");
}

// A longer text shows its first four characters, an ellipsis (E2 80 A6 in UTF-8) and its length;
// one of four characters shows only the ellipsis and length, as the start would give it away
// whole. The length counts bytes: four characters of three bytes and an x make 4 * 3 + 1 = 13.
TEST(MaskSecret, KeepsFourCharactersAndTheLength) {
  EXPECT_EQ(push::MaskSecret("abcdefgh"), "abcd\xE2\x80\xA6(8)");
  EXPECT_EQ(push::MaskSecret("abcd"), "\xE2\x80\xA6(4)");
  EXPECT_EQ(push::MaskSecret(""), "\xE2\x80\xA6(0)");
  // Four characters, not four bytes: a character is never cut.
  EXPECT_EQ(push::MaskSecret("\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87x"),
            "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE2\x80\xA6(13)");
}

}  // namespace

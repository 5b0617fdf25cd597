// The trace log: monthly file beside the host program, whole lines from
// several threads, failures never raised.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeTrace.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Points the trace log at a program path inside the temp folder, writes through the trace
// functions and reads the resulting file back. Each test calls SetHostProgram before it writes,
// because the log's folder and name follow from that path; Month() supplies the part of the name
// that changes with the local date.
std::string Month() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char month[8];
  std::strftime(month, sizeof month, "%Y%m", &local);
  return month;
}

TEST(VLNativeTrace, LinesInTheMonthFile) {
  ASSERT_FALSE(vlnative::UnderDebugger());
  // The test does not make "new folder" itself, so the trace code has to create it before the
  // first line can land.
  const fs::path app = vltest::TempDir() / "new folder" / "Vantrel.exe";
  vlnative::SetHostProgram(app);
  const fs::path log = app.parent_path() / ("Vantrel_" + Month() + ".log");
  EXPECT_EQ(vlnative::TraceLogFile(), log);

  vlnative::WriteTraceLog(u"first");
  vlnative::TraceInfo("信息 text");
  vlnative::TraceError("bad");
  const std::string text = vltest::ReadFile(log);
  const std::regex line(R"(【\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}】)");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(std::regex_search(l, line)) << l;
    // The bracket 】 takes three bytes in UTF-8, hence + 3. find stops at the first one, which
    // closes the time stamp, so a level tag such as 【信息】 stays in the compared text.
    lines.push_back(l.substr(l.find("】") + 3));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "【信息】信息 text", "【异常】bad"}));
}

TEST(VLNativeTrace, ProgramWithoutExtension) {
  vlnative::SetHostProgram(vltest::TempDir() / "vlhost");
  vlnative::WriteTraceLog(u"x");
  EXPECT_TRUE(fs::exists(vltest::TempDir() / ("vlhost_" + Month() + ".log")));
}

TEST(VLNativeTrace, ConcurrentWritersKeepLinesWhole) {
  vlnative::SetHostProgram(vltest::TempDir() / "p.exe");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats its own letter, a to d, so a line mixed from two writers shows a wrong
      // length or a second letter.
      for (int i = 0; i < 200; ++i) vlnative::WriteTraceLog(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(vltest::ReadFile(vltest::TempDir() / ("p_" + Month() + ".log")));
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    const std::string body = l.substr(l.find("】") + 3);
    ASSERT_EQ(body.size(), 100u) << l;
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << l;
  }
  // 4 threads with 200 lines each: a lost line lowers the count.
  EXPECT_EQ(count, 800);
}

TEST(VLNativeTrace, FailureIsNotRaised) {
  // The host folder is a file: the log cannot be made.
  vltest::WriteFile(vltest::TempDir() / "file", "x");
  vlnative::SetHostProgram(vltest::TempDir() / "file" / "p.exe");
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(vlnative::WriteTraceLog(u"lost"));
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(err.rfind("[_NativeTrace]", 0), 0u) << err;
}

}  // namespace

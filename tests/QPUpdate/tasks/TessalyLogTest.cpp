// The log-service binding against a recording libTessaly.so, the trace file
// without it, and the log switch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "QPUpdate/common/TessalyLog.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "platform/IniFile.h"
#include "platform/Module.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;

namespace {

// Copies the recorder under the name of the real library. The tests look for its record in the
// same folder, so each test takes a folder of its own and doesn't read another's entries.
fs::path PlaceRecorder(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path target = folder / "libTessaly.so";
  fs::copy_file(vltest::BinDir() / "libTessalyRecorder.so", target, fs::copy_options::overwrite_existing);
  return target;
}

// Splits at line feeds only, so a carriage return stays at the end of its line: "a\r\nb" gives
// "a\r" and "b". The trace test relies on that. A missing file gives no lines, and a final line
// feed adds no empty one.
std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  if (!fs::exists(file)) return lines;
  std::string text = vltest::ReadFile(file);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class TessalyLogTest : public ::testing::Test {
 protected:
  // The binding belongs to the process and not to the fixture. Unloading here also covers a test
  // that stopped at a failed assertion, so the next one starts without a logger.
  void TearDown() override { UnloadServiceLibrary(); }
  const std::string module_ = GetModuleFile().filename().string();
};

TEST_F(TessalyLogTest, BoundLoggerReceivesMarksAndEntriesWithTagText) {
  const fs::path folder = vltest::TempDir() / "svc";
  const fs::path library = PlaceRecorder(folder);
  EXPECT_FALSE(platform::Module::LoadIfLoaded(library)) << "nothing loaded it yet";
  ASSERT_TRUE(LoadServiceLibrary(library));
  EXPECT_TRUE(HasServiceLogger());
  // Another module of the process takes the same copy instead of loading one.
  EXPECT_TRUE(platform::Module::LoadIfLoaded(library));

  // The calls cover marks, formatted text, text with and without a tag, and a warning. Each mark
  // is expected to leave two records, the mark and its counter, so six calls give eight lines.
  BeginMark("TQPEnvUpdateTask.DoInitialize");
  LogFormatted("读取区域码完毕[{}].", "4400");
  LogText("plain text", "MyTag", 2);
  LogText("[TTask.ExecuteTask]boom");
  LogWarning("careful");
  EndMark("TQPEnvUpdateTask.DoInitialize");

  // Calls without a tag are recorded under RecorderTag. The module name in brackets follows a
  // caller's own tag too, as MyTag shows.
  const std::string tag = "RecorderTag[" + module_ + "]";
  const std::vector<std::string> expected = {
      "Begin|TQPEnvUpdateTask.DoInitialize|" + tag,
      "CounterBegin|TQPEnvUpdateTask.DoInitialize|0",
      "Formatted|读取区域码完毕[4400].|" + tag + "|0",
      "Text|plain text|MyTag[" + module_ + "]|2",
      "Wide|[TTask.ExecuteTask]boom|" + tag + "|0",
      "Warning|careful|" + tag + "|0",
      "End|TQPEnvUpdateTask.DoInitialize|" + tag,
      "CounterEnd|TQPEnvUpdateTask.DoInitialize|0",
  };
  // Comparing the whole list also checks the order and that nothing else was recorded.
  EXPECT_EQ(Lines(folder / "tessaly-record.txt"), expected);
}

TEST_F(TessalyLogTest, DisabledLoggerGetsNothingAndNoTraceIsWritten) {
  const fs::path folder = vltest::TempDir() / "svc-disabled";
  const fs::path library = PlaceRecorder(folder);
  // This empty file beside the library is what sets this test up differently from the bound one.
  vltest::WriteFile(folder / "disabled", "");
  // Loading must still succeed. A disabled logger counts as bound, so its text must not fall back
  // to the trace file.
  ASSERT_TRUE(LoadServiceLibrary(library));
  // The trace file may hold lines of other tests or earlier runs, so the process id makes this
  // text recognizable.
  const std::string marker = "disabled-" + std::to_string(::getpid());
  BeginMark("X");
  LogText(marker);
  LogWarning(marker);
  EXPECT_TRUE(Lines(folder / "tessaly-record.txt").empty());
  const fs::path trace = TraceFilePath();
  EXPECT_TRUE(!fs::exists(trace) || vltest::ReadFile(trace).find(marker) == std::string::npos);
}

TEST_F(TessalyLogTest, WithoutLibraryTextAndWarningGoToTraceFile) {
  // The folder doesn't exist, so the load fails and the calls below take the path without a
  // logger.
  ASSERT_FALSE(LoadServiceLibrary(vltest::TempDir() / "missing" / "libTessaly.so"));
  EXPECT_FALSE(HasServiceLogger());
  const fs::path trace = TraceFilePath();
  EXPECT_EQ(trace.parent_path(), vltest::BinDir());
  EXPECT_TRUE(trace.filename().string().starts_with("update_tasks_tests_2")) << trace;
  const std::string marker = "trace-" + std::to_string(::getpid());
  BeginMark(marker + "-mark");  // dropped
  LogFormatted("{}-formatted", marker);  // dropped
  LogText(marker + "-text");
  LogWarning(marker + "-warn");
  std::vector<std::string> mine;
  for (const std::string& line : Lines(trace)) {
    if (line.find(marker) != std::string::npos) mine.push_back(line);
  }
  // Of the four calls only the text and the warning are kept; the mark and the formatted text
  // leave no line.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_TRUE(mine[0].starts_with("【2")) << mine[0];
  // The carriage return is still there because the lines were split at line feeds only.
  EXPECT_NE(mine[0].find("】[" + module_ + "]" + marker + "-text\r"), std::string::npos) << mine[0];
  EXPECT_NE(mine[1].find("】[" + module_ + "][Warning]" + marker + "-warn\r"), std::string::npos) << mine[1];
}

TEST_F(TessalyLogTest, LibraryOnlyInCurrentFolderIsNotLoaded) {
  // A library beside the test program could be bound by the call without a path, and the test
  // would then say nothing about the current folder.
  ASSERT_FALSE(fs::exists(vltest::BinDir() / "libTessaly.so"));
  const fs::path folder = vltest::TempDir() / "cwd";
  const fs::path library = PlaceRecorder(folder);
  const fs::path before = fs::current_path();
  // The current folder is shared by the whole process, so it is set back right after the one call
  // that needs it and before the result is checked.
  fs::current_path(folder);
  const bool bound = LoadServiceLibrary();
  fs::current_path(before);
  EXPECT_FALSE(bound);
  // Goes further than the flag: the copy in the current folder must not have been loaded at all,
  // even without being bound.
  EXPECT_FALSE(platform::Module::LoadIfLoaded(library));
}

TEST(LogSwitchTest, OnlyExactlyOneSwitchesOn) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool on;
  };
  const Case cases[] = {
      {"one", "[system]\ndebugswitch=1\n", true},
      {"zero", "[system]\ndebugswitch=0\n", false},
      {"key missing", "[system]\nother=1\n", false},
      {"file missing", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the file of the previous case. Without this the "file missing" case would read the
    // content left by "key missing".
    fs::remove(QPConfigPath(), ec);
    if (c.content != nullptr) vltest::WriteFile(QPConfigPath(), c.content);
    EXPECT_EQ(ReadDebugSwitch(), c.on);
  }
}

}  // namespace

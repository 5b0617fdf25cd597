// Plain text onto the clipboard of a Qt GUI application on a virtual X
// display, read back by xclip as another X client.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <atomic>
#include <thread>

#include "VLNative/local/NativeClipboard.h"
#include "platform/Process.h"
#include "platform/x11/XvfbDisplay.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

[[maybe_unused]] auto* const g_display = ::testing::AddGlobalTestEnvironment(new vltest::XvfbEnvironment(false));

// xclip's reading of the clipboard while this process serves it.
std::string ReadClipboard() {
  const fs::path out = vltest::TempDir() / "clip.txt";
  std::error_code ec;
  platform::ChildProcess xclip = platform::ChildProcess::Start(
      {"/bin/sh", {"-c", "xclip -o -selection clipboard > '" + out.string() + "'"}, {}, {}}, ec);
  EXPECT_FALSE(ec);
  std::optional<int> code;
  vltest::WaitUntil([&] {
    QCoreApplication::processEvents();
    code = xclip.Wait(std::chrono::milliseconds(10));  // a slice between the events this process serves
    return code.has_value();
  });
  EXPECT_EQ(code, 0);
  return vltest::ReadFile(out);
}

TEST(LocalClipboard, PlainTextForOtherClients) {
  // No GUI application yet: false.
  EXPECT_FALSE(vlnative::CopyStrToClip(u"nothing"));
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  int argc = 1;
  char name[] = "vlnative_local_clip_tests";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);

  ASSERT_TRUE(vlnative::CopyStrToClip(u"\u4e2d\u6587 text\nline 2"));
  EXPECT_EQ(ReadClipboard(), "\xE4\xB8\xAD\xE6\x96\x87 text\nline 2");

  // From another thread the text is put on the application's thread.
  std::atomic<int> result{-1};
  std::thread worker([&] { result = vlnative::CopyStrToClip(u"from a worker") ? 1 : 0; });
  ASSERT_TRUE(vltest::WaitUntil([&] {
    QCoreApplication::processEvents();
    return result != -1;
  }));
  worker.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ReadClipboard(), "from a worker");
}

}  // namespace

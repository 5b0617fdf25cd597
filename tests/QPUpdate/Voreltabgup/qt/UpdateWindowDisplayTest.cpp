// The upgrade window as a real X window on a virtual display (a second
// process of this program): placed at the centre, its bar and failure text
// on the screen's pixels, and the cancel button clicked by the pointer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTimer>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "QPUpdate/Voreltabgup/f_QPEnvDownloadMgr.h"
#include "QPUpdate/Voreltabgup/qt/f_UpdateWindow.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "base/widgets/QtTestApp.h"
#include "platform/Process.h"
#include "support/DisplayGrab.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;
using namespace voreltabgup;

// The window at 50 % of a download that then failed; the cancel button
// writes `cancelled` into the folder and ends the program.
VLTEST_CHILD_MAIN(xwindow) {
  const fs::path folder = args.at(0);
  // The parent may run on the off-screen platform: this process does not.
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("DISPLAY", args.at(1).c_str(), 1);
  vltest::qt::EnsureApp();
  qpupdate::ConfigureUpgradeLog(folder / "log", "svc", true);
  TUpdateWindow window;
  TfrmUpdate form(window, [] { return true; });
  window.SetOnFormShow([&] { form.FormShow(); });
  window.SetOnCancel([&] {
    std::ofstream(folder / "cancelled") << "1";
    QApplication::quit();
  });
  form.SetForeground(true);
  TSQInfos list;
  TSQInfo& product = list.Add("reg", "P1");
  for (int i = 0; i < 2; ++i)
    product.AddPackage("http://127.0.0.1/p" + std::to_string(i), "", "100", "V1", "V2");
  list.ItemIndex = 0;
  list[0].CurrentPackage = 1;
  form.BeginDownloadNotice();
  form.DownloadProgress(list, 0, 100);
  form.UpdateProgress();
  form.DownloadFailed();
  form.UpdateProgress();
  QTimer::singleShot(60000, [] { QApplication::exit(2); });
  const int code = QApplication::exec();
  qpupdate::ResetUpgradeLog();
  return code;
}

std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

TEST(UpdateWindowDisplay, ShownCentredAndCancelledByThePointer) {
  vltest::VirtualDisplay display({"-screen", "0", "1024x768x24", "-wr", "-nolisten", "tcp"});
  ASSERT_TRUE(display.ok());
  const std::string env = "DISPLAY=" + display.name() + " ";
  const fs::path folder = vltest::TempDir();
  const fs::path suppressions = folder / "lsan.supp";
  vltest::WriteFile(suppressions, "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libxcb\n");
  vltest::Child child = vltest::SpawnChild(
      "xwindow", {folder.string(), display.name()},
      {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display.name(), "LSAN_OPTIONS=suppressions=" + suppressions.string()});

  std::string window;
  ASSERT_TRUE(vltest::WaitUntil(
      [&] {
        window = Capture(env + "xdotool search --onlyvisible --name '下载升级文件' 2>/dev/null | head -1");
        return !window.empty();
      },
      vltest::kHangBound));
  window.erase(window.find_last_not_of("\n") + 1);
  const std::string geometry = Capture(env + "xdotool getwindowgeometry --shell " + window);
  int x = -1, y = -1, w = 0, h = 0;
  for (const char* key : {"X=", "Y=", "WIDTH=", "HEIGHT="}) {
    const size_t at = geometry.find(std::string("\n") + key);
    const int value = at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + 1 + std::strlen(key));
    if (key[0] == 'X') x = value;
    if (key[0] == 'Y') y = value;
    if (key[0] == 'W') w = value;
    if (key[0] == 'H') h = value;
  }
  ASSERT_EQ(w, 593) << geometry;
  ASSERT_EQ(h, 396) << geometry;
  EXPECT_EQ(x, (1024 - 593) / 2);
  EXPECT_EQ(y, (768 - 396) / 2);

  // Half of the track is the green bar (278 of 556 pixels), the rest grey.
  const QImage bar(":/voreltabgup/progress-bar.png");
  const QImage track(":/voreltabgup/progress-track.png");
  // Mapped before it is painted: the picture is read once the bar's end is
  // on the screen.
  QImage screen;
  vltest::WaitUntil([&] {
    screen = vltest::GrabDisplay(display.name(), "update-window-on-display");
    return !screen.isNull() && screen.pixel(x + 18 + 277, y + 329) == (bar.pixel(0, 9) | 0xff000000) &&
           screen.pixel(x + 18 + 278, y + 329) == track.pixel(0, 9);
  });
  ASSERT_FALSE(screen.isNull());
  EXPECT_EQ(screen.pixel(x + 18 + 277, y + 329), bar.pixel(0, 9) | 0xff000000);
  EXPECT_EQ(screen.pixel(x + 18 + 278, y + 329), track.pixel(0, 9));
  // The red failure text.
  int red = 0;
  for (int py = y + 200; py < y + 249; ++py)
    for (int px = x + 296; px < x + 585; ++px) {
      const QRgb p = screen.pixel(px, py);
      if (qRed(p) > 180 && qGreen(p) < 120 && qBlue(p) < 120) ++red;
    }
  EXPECT_GT(red, 30);
  // The white root around the window.
  EXPECT_EQ(screen.pixel(x - 20, y + 100), qRgb(255, 255, 255));

  // The cancel button, by the pointer; a click before the window takes input
  // is lost, so click again while it is still up.
  std::optional<int> exit;
  const auto clicking = std::chrono::steady_clock::now();
  while (!exit && std::chrono::steady_clock::now() - clicking < vltest::kHangBound) {
    Capture(env + "xdotool mousemove " + std::to_string(x + 498 + 33) + " " + std::to_string(y + 352 + 15) +
            " sleep 0.2 click 1");
    // Not the bound of the wait (the loop's is): a click that was lost is
    // given again after this pause.
    const int code = child.Wait(std::chrono::seconds(5));
    if (code != -1) exit = code;
  }
  EXPECT_EQ(exit, std::optional<int>(0));
  EXPECT_TRUE(fs::exists(folder / "cancelled"));
}

}  // namespace

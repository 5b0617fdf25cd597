// The real Vantrel on a virtual X display: the splash (the program's picture
// centred, its animation where the settings put it) while the page server
// holds the page back, then the main window with the page and no splash.
// The screenshots are kept beside the build's binaries.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QGuiApplication>
#include <QImage>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/Paths.h"
#include "platform/Process.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace fs = std::filesystem;

namespace {

using vltest::VirtualDisplay;

// Serves the page only once released.
struct HeldPageServer {
  HeldPageServer() {
    server.Get("/index.html", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock guard(lock);
      asked = true;
      changed.notify_all();
      changed.wait(guard, [this] { return released; });
      res.set_content(R"(<html><body style="margin:0;background:#33aa77"><div>page</div></body></html>)", "text/html");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~HeldPageServer() {
    Release();
    server.stop();
    thread.join();
  }
  void Release() {
    std::lock_guard guard(lock);
    released = true;
    changed.notify_all();
  }
  bool Asked() {
    std::lock_guard guard(lock);
    return asked;
  }
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex lock;
  std::condition_variable changed;
  bool asked = false;
  bool released = false;
};

// One-frame GIF of one colour (two-colour table, 3-bit LZW codes with a
// clear code every two pixels).
std::string SolidGif(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::string out = "GIF89a";
  auto u16 = [&](int v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  u16(w);
  u16(h);
  out += std::string("\x80\x00\x00", 3);
  out += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), 0, 0, 0};
  out.push_back(',');
  u16(0);
  u16(0);
  u16(w);
  u16(h);
  out.push_back(0);
  out.push_back(2);
  std::vector<int> codes;
  for (int i = 0; i < w * h; ++i) {
    if (i % 2 == 0) codes.push_back(4);
    codes.push_back(0);
  }
  codes.push_back(5);
  std::string data;
  uint32_t acc = 0;
  int bits = 0;
  for (int c : codes) {
    acc |= static_cast<uint32_t>(c) << bits;
    for (bits += 3; bits >= 8; bits -= 8, acc >>= 8) data.push_back(static_cast<char>(acc & 0xFF));
  }
  if (bits > 0) data.push_back(static_cast<char>(acc & 0xFF));
  for (size_t i = 0; i < data.size(); i += 255) {
    const size_t n = std::min<size_t>(255, data.size() - i);
    out.push_back(static_cast<char>(n));
    out += data.substr(i, n);
  }
  out.push_back(0);
  out.push_back(';');
  return out;
}

bool Near(QRgb a, int r, int g, int b) {
  return std::abs(qRed(a) - r) < 10 && std::abs(qGreen(a) - g) < 10 && std::abs(qBlue(a) - b) < 10;
}

QImage Grab(const std::string& display, const std::string& name) {
  const fs::path kept = vltest::BinDir().parent_path() / "screenshots";
  std::error_code ec;
  fs::create_directories(kept, ec);
  const fs::path shot = kept / (name + ".png");
  fs::remove(shot, ec);
  platform::RunAndWait({vltest::BinDir() / "vlscreengrab", {shot.string()}, {}, {"DISPLAY=" + display}},
                       std::chrono::seconds(30));
  return QImage(QString::fromStdString(shot.string()));
}

}  // namespace

TEST(VantrelDisplay, SplashUntilThePageThenTheMainWindow) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  HeldPageServer pages;
  const fs::path dir = vltest::TempDir() / "program";
  fs::create_directories(dir / "Image");
  for (const char* file : {"Vantrel", "libHostara.so"}) fs::copy_file(vltest::BinDir() / file, dir / file);
  // No DyncConfig in the manifest: no splash timer, only the page closes it.
  vltest::WriteFile(dir / "MainFest.cfg", R"({"AppID":"VantrelDisplay-)" + std::to_string(::getpid()) +
                                              R"(","indexpage":"http://127.0.0.1:)" + std::to_string(pages.port) +
                                              R"(/index.html","apptitle":"Vantrel","whencloseneedask":"false",)"
                                              R"("form":{"form_width":"900","form_height":"600"}})");
  QImage flash(300, 200, QImage::Format_RGB32);
  flash.fill(QColor(0, 0, 200));
  ASSERT_TRUE(flash.save(QString::fromStdString((dir / "Image" / "Flash.png").string())));
  vltest::WriteFile(dir / "Image" / "anim.gif", SolidGif(40, 30, 220, 20, 20));
  vltest::WriteFile(dir / "Image" / "config.ini", "[flash]\ngifImage=anim.gif\ngifLeft=20\ngifTop=30\n");

  std::error_code error;
  auto shell = platform::ChildProcess::Start(
      {dir / "Vantrel", {}, dir, {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", "QTWEBENGINE_DISABLE_SANDBOX=1"}},
      error);
  ASSERT_TRUE(shell.valid()) << error.message();
  ASSERT_TRUE(vltest::WaitUntil([&] { return pages.Asked(); }, std::chrono::seconds(60)));

  // The splash, centred on the 1024×768 screen: (362, 284) to (662, 484).
  QImage splash;
  ASSERT_TRUE(vltest::WaitUntil(
      [&] {
        splash = Grab(display.name(), "vantrel_splash");
        return !splash.isNull() && Near(splash.pixel(370, 290), 0, 0, 200);
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(Near(splash.pixel(362 + 20 + 20, 284 + 30 + 15), 220, 20, 20)) << "the animation at gifLeft/gifTop";
  EXPECT_TRUE(Near(splash.pixel(362 + 20 + 45, 284 + 30 + 35), 0, 0, 200));
  EXPECT_TRUE(Near(splash.pixel(650, 470), 0, 0, 200));
  EXPECT_FALSE(Near(splash.pixel(355, 280), 0, 0, 200)) << "the splash is centred";

  // The page: the main window shows it, the splash is gone.
  pages.Release();
  QImage main;
  EXPECT_TRUE(vltest::WaitUntil(
      [&] {
        main = Grab(display.name(), "vantrel_main");
        return !main.isNull() && Near(main.pixel(512, 384), 0x33, 0xaa, 0x77);
      },
      std::chrono::seconds(60)));
  for (const QPoint p : {QPoint(370, 290), QPoint(402, 329), QPoint(650, 470)}) {
    EXPECT_FALSE(Near(main.pixel(p), 0, 0, 200)) << p.x() << "," << p.y();
    EXPECT_FALSE(Near(main.pixel(p), 220, 20, 20)) << p.x() << "," << p.y();
  }
  shell.Kill();
}

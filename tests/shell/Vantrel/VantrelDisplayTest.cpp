// The real Vantrel on a virtual X display: the splash (the program's picture
// centred, its animation where the settings put it) while the page server
// holds the page back, then the main window with the page and no splash.
// The screenshots are kept beside the build's binaries.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <QGuiApplication>
#include <QImage>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/aes/AES.h"
#include "platform/IniFile.h"

#include "platform/Paths.h"
#include "platform/Process.h"
#include "shell/core/uShellKeys.h"
#include "support/DisplayGrab.h"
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
  ASSERT_TRUE(vltest::WaitUntil([&] { return pages.Asked(); }, vltest::kHangBound));

  // The splash, centred on the 1024×768 screen: (362, 284) to (662, 484).
  QImage splash;
  ASSERT_TRUE(vltest::WaitUntil(
      [&] {
        splash = vltest::GrabDisplay(display.name(), "vantrel_splash");
        return !splash.isNull() && Near(splash.pixel(370, 290), 0, 0, 200);
      },
      vltest::kHangBound));
  EXPECT_TRUE(Near(splash.pixel(362 + 20 + 20, 284 + 30 + 15), 220, 20, 20)) << "the animation at gifLeft/gifTop";
  EXPECT_TRUE(Near(splash.pixel(362 + 20 + 45, 284 + 30 + 35), 0, 0, 200));
  EXPECT_TRUE(Near(splash.pixel(650, 470), 0, 0, 200));
  EXPECT_FALSE(Near(splash.pixel(355, 280), 0, 0, 200)) << "the splash is centred";

  // The page: the main window shows it, the splash is gone.
  pages.Release();
  QImage main;
  EXPECT_TRUE(vltest::WaitUntil(
      [&] {
        main = vltest::GrabDisplay(display.name(), "vantrel_main");
        return !main.isNull() && Near(main.pixel(512, 384), 0x33, 0xaa, 0x77);
      },
      vltest::kHangBound));
  for (const QPoint p : {QPoint(370, 290), QPoint(402, 329), QPoint(650, 470)}) {
    EXPECT_FALSE(Near(main.pixel(p), 0, 0, 200)) << p.x() << "," << p.y();
    EXPECT_FALSE(Near(main.pixel(p), 220, 20, 20)) << p.x() << "," << p.y();
  }
  shell.Kill();
}

namespace {

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The demo pages of the shell, served as the main road serves them, with
// the pages' reports kept by name. The main page also comes as
// /held-index.html, which asks the shell (and takes the picture of its
// window) only once ShowOnScreen() was called: a busy machine can put a
// window's first frames on the screen seconds after the page has loaded.
struct DemoPages {
  DemoPages() {
    const fs::path folder = vltest::SourceDir() / "tools" / "shell-demo" / "pages";
    server.set_mount_point("/", folder.string());
    server.Get("/held-index.html", [folder](const httplib::Request&, httplib::Response& res) {
      const std::string page = vltest::ReadFile(folder / "index.html");
      const std::string held = R"js((function waitForTheScreen() {
    var x = new XMLHttpRequest();
    x.open('GET', '/on-screen');
    x.onload = function () { if (x.responseText === 'yes') ask(); else setTimeout(waitForTheScreen, 200); };
    x.onerror = function () { setTimeout(waitForTheScreen, 200); };
    x.send();
  })();)js";
      res.set_content(Replaced(page, "setTimeout(ask, 1000);", held), "text/html; charset=utf-8");
    });
    server.Get("/on-screen", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(onScreen ? "yes" : "no", "text/plain");
    });
    server.Get(R"(/report/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::map<std::string, std::string> values;
      for (const auto& [k, v] : req.params) values[k] = v;
      std::lock_guard guard(lock);
      reports[req.matches[1].str()] = values;
      res.set_content("ok", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~DemoPages() {
    server.stop();
    thread.join();
  }
  std::optional<std::map<std::string, std::string>> Report(const std::string& name) {
    std::lock_guard guard(lock);
    const auto it = reports.find(name);
    if (it == reports.end()) return std::nullopt;
    return it->second;
  }
  std::string Host() const { return "http://127.0.0.1:" + std::to_string(port); }
  void ShowOnScreen() { onScreen = true; }
  std::atomic<bool> onScreen{false};
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex lock;
  std::map<std::string, std::map<std::string, std::string>> reports;
};

std::string Sha1Hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// JPEG leaves some noise in the colours.
bool NearJpeg(QRgb pixel, int r, int g, int b) {
  return std::abs(qRed(pixel) - r) < 40 && std::abs(qGreen(pixel) - g) < 40 && std::abs(qBlue(pixel) - b) < 40;
}

}  // namespace

// The demo program folder of the main road, its page served as there: the
// page's answers checked against the folder's protected settings and the
// pages' key, what it shows read back twice (its DOM state in the PageState
// configuration and the picture of its window), its pop-up handed the link
// enciphered, and the login window opened from the page.
TEST(VantrelDisplay, DemoFolderAnswersShowsThePageOpensThePopUpAndTheLogin) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  DemoPages pages;
  const fs::path dir = vltest::TempDir() / "demo";
  fs::copy(vltest::SourceDir() / "tools" / "shell-demo" / "program", dir, fs::copy_options::recursive);
  for (const char* file : {"Vantrel", "libHostara.so"}) fs::copy_file(vltest::BinDir() / file, dir / file);
  fs::copy_file(vltest::BinDir() / "libVLAccount.so", dir / platform::PlatformModuleName("VLAccount.dll"));
  const fs::path kept = vltest::BinDir().parent_path() / "screenshots";
  fs::create_directories(kept);
  const fs::path shot = kept / "vantrel_demo_window.jpg";
  fs::remove(shot);
  const std::string link = pages.Host() + "/notice.html?id=42&from=test";
  std::string manifest = vltest::ReadFile(dir / "MainFest.cfg");
  manifest = Replaced(manifest, "http://127.0.0.1:8650", pages.Host());
  manifest = Replaced(manifest, "/index.html\"", "/held-index.html?shot=" + shot.string() + "&then=notice,login&notice=" +
                                                      httplib::detail::encode_query_param(link) + "\"");
  vltest::WriteFile(dir / "MainFest.cfg", manifest);
  const std::string appId = "VantrelDemo-" + std::to_string(::getpid());
  vltest::WriteFile(dir / "Config" / "EnviParams.cfg", R"({"EnviParams":{"AppID":")" + appId + R"("}})");
  std::error_code error;
  // The login page presses its OK button by itself.
  const std::string login = vltest::ReadFile(dir / "Forms" / "MainForm.html");
  vltest::WriteFile(dir / "Forms" / "MainForm.html",
                    Replaced(login, "</body>", "<script>setTimeout(function () { finish(1); }, 500);</script></body>"));
  auto shell = platform::ChildProcess::Start(
      {dir / "Vantrel", {}, dir, {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", "QTWEBENGINE_DISABLE_SANDBOX=1"}},
      error);
  ASSERT_TRUE(shell.valid()) << error.message();

  // The page asks the shell once its marker is on the screen (the main
  // window, 900x600, centred on the 1024x768 screen).
  const QPoint marker(62 + 48, 84 + 48);
  QImage shown;
  ASSERT_TRUE(vltest::WaitUntil(
      [&] {
        shown = vltest::GrabDisplay(display.name(), "vantrel_demo_shown");
        return !shown.isNull() && Near(shown.pixel(marker), 0xe0, 0x40, 0x2a);
      },
      vltest::kHangBound));
  pages.ShowOnScreen();
  ASSERT_TRUE(vltest::WaitUntil([&] { return pages.Report("main").has_value(); }, vltest::kHangBound));
  auto main = *pages.Report("main");

  // appKey: signed over the product code and the folder's protected key.
  const std::string storedKey = nlohmann::json::parse(vltest::ReadFile(dir / "Config" / "DyncConfig.cfg"))
                                    .at("DyncParams")
                                    .at("ProductKey")
                                    .get<std::string>();
  const std::string productKey = aes::DecryptHexText(storedKey, shell::ContextKey(), false, aes::kKeySize128);
  ASSERT_FALSE(productKey.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      main["appKey"], m, std::regex(R"re(^\{"timeStamp": "(\d+)", "appKey":"([0-9A-F]{40})", "ProductCode":"VLDEMO4400"\}$)re")))
      << main["appKey"];
  EXPECT_EQ(m[2].str(), Sha1Hex("VLDEMO4400" + productKey + m[1].str()));
  EXPECT_GT(std::stol(main["loadTime"]), 0);
  EXPECT_GT(std::stol(main["initTime"]), 0);
  // sys.Enc under the pages' key, and back.
  const std::string plain = "demo text \xE6\xBC\x94\xE7\xA4\xBA";
  EXPECT_EQ(aes::DecryptHexText(main["enc"], shell::PageKey(), false, aes::kKeySize128), plain);
  EXPECT_EQ(main["dec"], plain);

  // The page's DOM state, as it wrote it into the PageState configuration.
  const auto state = nlohmann::json::parse(
      platform::ini::ReadString(dir / "Config" / "PageState.ini", "Page", "State", "{}"), nullptr, false);
  ASSERT_TRUE(state.is_object()) << vltest::ReadFile(dir / "Config" / "PageState.ini");
  EXPECT_EQ(state.value("title", ""), "Vantrel demo");
  EXPECT_EQ(state.value("width", 0), 900);
  EXPECT_EQ(state.value("height", 0), 600);
  EXPECT_EQ(state.value("ok", 0), 5);
  ASSERT_TRUE(state.contains("rows") && state["rows"].size() == 5);
  EXPECT_EQ(state["rows"][4], "sys.Dec: " + plain);
  EXPECT_EQ(state["marker"], nlohmann::json::parse("[16,16,64,64]"));

  // The picture of the window: its size, the page's red marker where the
  // page put it, the page's background beside it.
  EXPECT_EQ(main["shot"], shot.string());
  QImage picture;
  ASSERT_TRUE(picture.load(QString::fromStdString(shot.string()), "JPEG"));
  EXPECT_EQ(picture.size(), QSize(900, 600));
  EXPECT_TRUE(NearJpeg(picture.pixel(48, 48), 0xe0, 0x40, 0x2a)) << std::hex << picture.pixel(48, 48);
  EXPECT_TRUE(NearJpeg(picture.pixel(48, 300), 0xf3, 0xf6, 0xfa)) << std::hex << picture.pixel(48, 300);
  EXPECT_TRUE(NearJpeg(picture.pixel(20, 20), 0xe0, 0x40, 0x2a));
  EXPECT_FALSE(NearJpeg(picture.pixel(90, 48), 0xe0, 0x40, 0x2a));

  // The pop-up form: the shell's pop-up page, handed the link enciphered.
  ASSERT_TRUE(vltest::WaitUntil([&] { return pages.Report("pop").has_value(); }, vltest::kHangBound));
  auto pop = *pages.Report("pop");
  EXPECT_EQ(aes::DecryptHexText(pop["url"], shell::PageKey(), false, aes::kKeySize128), link);
  EXPECT_EQ(pop["link"], link);

  // The login window with the folder's login page, which records itself
  // and closes with its modal result; the shell gets the result and the
  // page's values.
  EXPECT_TRUE(vltest::WaitUntil(
      [&] { return platform::ini::ReadString(dir / "Config" / "PageState.ini", "Login", "Result", "") == "1"; },
      vltest::kHangBound));
  EXPECT_FALSE(platform::ini::ReadString(dir / "Config" / "PageState.ini", "Login", "Shown", "").empty());
  EXPECT_TRUE(vltest::WaitUntil([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir / "Temp", ec)) {
      if (vltest::ReadFile(entry.path()).find("登录窗口关闭：iRet=1  count=1") != std::string::npos)
        return true;
    }
    return false;
  }, vltest::kHangBound)) << "the shell's log has no closed login window";
  EXPECT_TRUE(platform::IsProcessRunning(shell.pid()));

  // The pop-up covers the main window (both 900x600, centred on the
  // 1024x768 screen): the page's marker is hidden.
  const QImage covered = vltest::GrabDisplay(display.name(), "vantrel_demo_popup_login");
  ASSERT_FALSE(covered.isNull());
  EXPECT_TRUE(Near(covered.pixel(marker), 0xff, 0xfb, 0xe8)) << std::hex << covered.pixel(marker);
  // A second start with the same id ends, and the first instance's main
  // form comes up over the pop-up.
  const fs::path second = vltest::TempDir() / "demo-second";
  fs::create_directories(second / "Config");
  for (const char* file : {"Vantrel", "libHostara.so"}) fs::copy_file(vltest::BinDir() / file, second / file);
  vltest::WriteFile(second / "MainFest.cfg", R"({"AppID":")" + appId + R"(","indexpage":"about:blank"})");
  auto again = platform::ChildProcess::Start(
      {second / "Vantrel", {}, second, {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", "QTWEBENGINE_DISABLE_SANDBOX=1"}},
      error);
  ASSERT_TRUE(again.valid()) << error.message();
  EXPECT_EQ(again.Wait(vltest::kHangBound), 255);
  QImage raised;
  EXPECT_TRUE(vltest::WaitUntil(
      [&] {
        raised = vltest::GrabDisplay(display.name(), "vantrel_demo_second_start");
        return !raised.isNull() && Near(raised.pixel(marker), 0xe0, 0x40, 0x2a);
      },
      vltest::kHangBound))
      << std::hex << raised.pixel(marker);
  EXPECT_TRUE(platform::IsProcessRunning(shell.pid()));
  shell.Kill();
}

// The off-line cache under a real engine (off screen): a page from one local
// server loads resources of a buffer host served by another; the first
// clean load fills the cache, and with the buffer host stopped the page
// still gets them from the cache.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "CacheServer.h"
#include "EngineTestApp.h"
#include "Hostara/browser/f_cefBrowser.h"
#include "Hostara/browser/uCefCore.h"
#include "Hostara/cache/u_ResHandle.h"
#include "Hostara/cache/u_ResManage.h"
#include "Hostara/core/FrameLog.h"
#include "Hostara/native/WebNativeScheme.h"
#include "support/TestSupport.h"

#ifdef VORELTA_SANITIZE
// The engine's own library frees some objects with a mismatched operator
// delete and keeps caches to the end of the process; neither is ours.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:new_delete_type_mismatch=0:alloc_dealloc_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}
#endif

namespace fs = std::filesystem;
using cachetest::CacheServer;
using namespace hostara;

namespace {

void EnsureApp() { enginetest::EnsureEngineApp("hostara_cache_browser_tests"); }

using enginetest::RunJs;
using enginetest::WaitWithEvents;

void Load(TMyBrowser& browser, const std::string& url) {
  bool ended = false;
  auto c = QObject::connect(&browser, &TMyBrowser::loadEnded, [&](bool, int) { ended = true; });
  browser.setUrl(url);
  ASSERT_TRUE(WaitWithEvents([&] { return ended; })) << url;
  QObject::disconnect(c);
}

std::string Png(QColor color) {
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

std::vector<TResPtr> IndexEntries(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder / "MainIndex.idx", ec)) return {};
  std::istringstream in(vltest::ReadFile(folder / "MainIndex.idx"));
  int32_t version = 0, count = 0;
  std::vector<TResPtr> entries;
  try {
    ReadIndexFile(in, version, count, entries);
  } catch (const std::exception&) {
    return {};
  }
  return entries;
}

std::string Keys(const std::vector<TResPtr>& entries) {
  std::string keys;
  for (const auto& e : entries) keys += e->sIndexKey + " ";
  return keys;
}

// Resources of the buffer host as the test pages use them. Each page asks
// with its own "&_" value, so the engine's own cache never has them.
std::string ResourceTags(const std::string& host, const std::string& extra, int stamp) {
  const std::string q = "?v=1&_=" + std::to_string(stamp);
  return "<link rel=stylesheet href='" + host + "app/style.css" + q + "'>"
         "<script src='" + host + "app/lib.js" + q + "'></script>"
         "<img id=logo src='" + host + "img/logo.png" + q + "'>" + extra;
}

// The cache's detour through the `native` scheme must not break what pages
// of a buffer host do with their own host: module scripts, fetch and
// synchronous XMLHttpRequest of the same origin, and a cross-origin fetch
// from another page.
TEST(CacheInTheEngine, RequestsOfBufferHostPagesStillWork) {
  EnsureApp();
  const fs::path fw = vltest::TempDir() / "fw";
  fs::create_directories(fw);
  ASSERT_TRUE(InitCefCore(TEngineSetup{{}, {}, fw, fw}));
  CacheServer host;
  CacheServer other;
  host.Resource("/app/data.json", "{\"a\": 7}", "application/json", {{"Access-Control-Allow-Origin", "*"}});
  host.Resource("/app/mod.js", "window.mod = 1;", "application/javascript");
  host.Resource("/app/classic.js", "window.classic = 1;", "application/javascript");
  host.Resource("/app/main.html",
                "<html><body>main<script src='/app/classic.js'></script>"
                "<script type=module src='/app/mod.js'></script><script>"
                "fetch('/app/data.json').then(r => r.json()).then(j => window.fetched = j.a, e => window.fetched = 'err');"
                "var req = new XMLHttpRequest(); req.open('GET', '/app/data.json', false);"
                "try { req.send(); window.sync = JSON.parse(req.responseText).a; } catch (e) { window.sync = 'err'; }"
                "</script></body></html>",
                "text/html");
  other.Resource("/p.html",
                 "<html><body><script>fetch('" + host.Url("/app/data.json") +
                     "').then(r => r.json()).then(j => window.cross = j.a, e => window.cross = 'err');</script></body></html>",
                 "text/html");
  TResManage& manage = ResManage();
  manage.LoadIndex((vltest::TempDir() / "OwnRequests").string(), {}, {{"own", host.Host()}}, 3000);
  const int32_t before = manage.FiLoadCnt;

  QWidget window;
  TMyBrowser browser(&window);
  Load(browser, host.Url("/app/main.html"));
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(browser, "window.fetched !== undefined && window.mod !== undefined").toBool(); }));
  EXPECT_EQ(RunJs(browser, "window.classic").toInt(), 1);
  EXPECT_EQ(RunJs(browser, "window.mod").toInt(), 1);
  EXPECT_EQ(RunJs(browser, "String(window.fetched)").toString().toStdString(), "7");
  EXPECT_EQ(RunJs(browser, "String(window.sync)").toString().toStdString(), "7");
  Load(browser, other.Url("/p.html"));
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(browser, "window.cross !== undefined").toBool(); }));
  EXPECT_EQ(RunJs(browser, "String(window.cross)").toString().toStdString(), "7");
  // All five went through the cache's handler; the main document did not.
  EXPECT_GE(manage.FiLoadCnt - before, 5);
  EXPECT_EQ(host.Hits("/app/main.html"), 1);
  native::ReleaseNativeScheme();
}

TEST(CacheInTheEngine, FirstLoadFillsTheCacheAndTheStoppedHostIsServedFromIt) {
  EnsureApp();
  const fs::path fw = vltest::TempDir() / "fw";
  const fs::path root = vltest::TempDir() / "DataBuffer";
  fs::create_directories(fw);
  InitFrameLog(fw);
  SetLogEnabled(true);
  ASSERT_TRUE(InitCefCore(TEngineSetup{{}, {}, fw, fw}));

  CacheServer bufferHost;
  CacheServer pages;
  const std::string host = bufferHost.Host();
  bufferHost.Resource("/app/lib.js", "window.libLoaded = 'v1';", "application/javascript",
                      {{"Set-Cookie", "sid=abc123; Path=/"}});
  bufferHost.Resource("/app/style.css", "body { background: rgb(0, 128, 0); }", "text/css");
  bufferHost.Resource("/img/logo.png", Png(Qt::blue), "image/png");
  bufferHost.Resource("/app/clock.js", "window.clock = 1;", "application/javascript");
  bufferHost.Resource("/app/other.js", "window.other = 1;", "application/javascript");
  bufferHost.Resource("/app/late.js", "window.late = 1;", "application/javascript");
  bufferHost.Resource("/app/main.html", "<html><body>main of the buffer host</body></html>", "text/html");

  pages.Resource("/first.html",
                 "<html><body>first" +
                     ResourceTags(host, "<script src='" + host + "app/clock.js?time=5'></script>", 1) +
                     "</body></html>",
                 "text/html");
  pages.Resource("/second.html",
                 "<html><body>second<script src='" + host + "app/other.js'></script>"
                 "<script>fetch('" + host + "app/post', {method: 'POST', body: 'form-body-42', mode: 'no-cors'})"
                 ".then(() => window.posted = 1, () => window.posted = 2);</script></body></html>",
                 "text/html");
  pages.Resource("/third.html",
                 "<html><body>third" +
                     ResourceTags(host, "<script src='" + host + "app/late.js' onerror='window.lateFailed = 1'>"
                                        "</script>",
                                  3) +
                     "</body></html>",
                 "text/html");
  vltest::WriteFile(fw / "offline.html", "<html><body>the off-line page</body></html>");

  TResManage& manage = ResManage();
  manage.SetLimitRequest(-1);
  manage.LoadIndex(root.string(), bufferHost.Url("/version.txt"), {{"site", host}}, 3000);
  manage.Start();

  QWidget window;
  TMyBrowser browser(&window);
  window.resize(640, 400);
  browser.resize(640, 400);
  window.show();

  // First clean load: everything arrives and the cache is written.
  Load(browser, pages.Url("/first.html"));
  EXPECT_EQ(RunJs(browser, "window.libLoaded").toString().toStdString(), "v1");
  EXPECT_EQ(RunJs(browser, "window.clock").toInt(), 1);
  EXPECT_EQ(RunJs(browser, "document.getElementById('logo').naturalWidth").toInt(), 40);
  EXPECT_EQ(RunJs(browser, "getComputedStyle(document.body).backgroundColor").toString().toStdString(),
            "rgb(0, 128, 0)");
  ASSERT_TRUE(WaitWithEvents([&] { return IndexEntries(root / "site").size() == 3u; }))
      << Keys(IndexEntries(root / "site"));
  const auto entries = IndexEntries(root / "site");
  // The "time=" script is never cached; the "&_" parameter is not in the key.
  EXPECT_EQ(Keys(entries), "app/lib.js?v=1 app/style.css?v=1 img/logo.png?v=1 ");
  EXPECT_EQ(vltest::ReadFile(root / "site" / entries[0]->sStoreFileName), "window.libLoaded = 'v1';");
  EXPECT_EQ(entries[0]->MimeType, "application/javascript");
  EXPECT_EQ(vltest::ReadFile(root / "site" / entries[2]->sStoreFileName), Png(Qt::blue));
  EXPECT_EQ(vltest::ReadFile(root / "version.txt"), "version=1");

  // The cookie the buffer host set goes back with the next fetch; a POST
  // reaches the server with its body.
  Load(browser, pages.Url("/second.html"));
  EXPECT_EQ(RunJs(browser, "window.other").toInt(), 1);
  ASSERT_TRUE(WaitWithEvents([&] { return RunJs(browser, "window.posted || 0").toInt() != 0; }));
  EXPECT_EQ(bufferHost.Posts(), std::vector<std::string>{"form-body-42"});
  const auto cookies = bufferHost.Cookies("/app/other.js");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_NE(cookies[0].find("sid=abc123"), std::string::npos) << cookies[0];

  // The buffer host goes down: its cached resources still come, the one
  // never cached fails as a network error.
  bufferHost.Stop();
  Load(browser, pages.Url("/third.html"));
  EXPECT_EQ(RunJs(browser, "window.libLoaded").toString().toStdString(), "v1");
  EXPECT_EQ(RunJs(browser, "document.getElementById('logo').naturalWidth").toInt(), 40);
  EXPECT_EQ(RunJs(browser, "getComputedStyle(document.body).backgroundColor").toString().toStdString(),
            "rgb(0, 128, 0)");
  EXPECT_EQ(RunJs(browser, "window.lateFailed || 0").toInt(), 1);
  EXPECT_EQ(RunJs(browser, "window.late || 0").toInt(), 0);
  const fs::path shots = vltest::BinDir().parent_path() / "screenshots";
  fs::create_directories(shots);
  browser.grab().save(QString::fromStdString((shots / "cache_served_offline.png").string()));

  // A main document of the stopped host cannot come from the cache: the
  // view turns to its off-line page. It is read once that page's own load
  // has ended, not by scripts sent while the engine's error page and then
  // the off-line page replace the page before.
  const QUrl offline = QUrl::fromLocalFile(QString::fromStdString((fw / "offline.html").string()));
  bool offlineEnded = false;
  QObject scope;  // the connection goes with this test
  QObject::connect(&browser, &TMyBrowser::loadEnded, &scope, [&](bool ok, int) {
    if (ok && browser.Page()->url() == offline) offlineEnded = true;
  });
  browser.setUrl(bufferHost.Url("/app/main.html") + "#VL_OffLinePage=" + (fw / "offline.html").string());
  ASSERT_TRUE(WaitWithEvents([&] { return browser.Offlined(); }));
  ASSERT_TRUE(WaitWithEvents([&] { return offlineEnded; }));
  EXPECT_EQ(RunJs(browser, "document.body ? document.body.textContent : ''").toString(), "the off-line page");

  // Quitting the application writes what the cache holds.
  auto logText = [] {
    std::string text;
    for (const auto& f : fs::directory_iterator(LogFolder())) text += vltest::ReadFile(f.path());
    return text;
  };
  EXPECT_EQ(logText().find("退出时资源保存开始"), std::string::npos);
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  QApplication::exec();
  EXPECT_NE(logText().find("退出时资源保存开始"), std::string::npos);
  EXPECT_NE(logText().find("退出时资源保存结束"), std::string::npos);
  native::ReleaseNativeScheme();
}

// A view that asks for pre-loading takes the buffer host's resources from
// the cache without asking the server; one that does not asks the server
// first. Downloads of the first page load report their activity to the
// view that asked for them (2224), not to another view.
TEST(CacheInTheEngine, PreLoadingViewsAskTheCacheFirstAndHearOfTheirDownloads) {
  EnsureApp();
  const fs::path fw = vltest::TempDir() / "fw";
  const fs::path root = vltest::TempDir() / "PreBuffer";
  fs::create_directories(fw);
  InitFrameLog(fw);
  SetLogEnabled(true);
  ASSERT_TRUE(InitCefCore(TEngineSetup{{}, {}, fw, fw}));

  CacheServer bufferHost;
  CacheServer pages;
  const std::string host = bufferHost.Host();
  bufferHost.Resource("/app/pre.js", "window.pre = 'served';", "application/javascript");
  bufferHost.Slow("/app/slow.js", 3, 20000, 100);
  auto page = [&](const std::string& path, int stamp, const std::string& extra) {
    pages.Resource(path, "<html><body><script src='" + host + "app/pre.js?v=1&_=" + std::to_string(stamp) +
                             "'></script>" + extra +
                             "<script>function OnLoadEnd() { window.loadEnded = 1; }</script></body></html>",
                   "text/html");
  };
  page("/first.html", 1, "<script src='" + host + "app/slow.js'></script>");
  page("/network.html", 2, "");
  page("/cache.html", 3, "");

  TResManage& manage = ResManage();
  manage.SetLimitRequest(-1);
  manage.LoadIndex(root.string(), {}, {{"pre", host}}, 3000);
  manage.Start();
  // The first page of the process, also when other tests of this program
  // loaded pages before.
  manage.FbFirstPageLoading = true;
  ResetResourceActivityClock();

  QWidget window;
  TMyBrowser browser(&window);
  TMyBrowser idle(&window);
  ASSERT_NE(browser.WebID(), idle.WebID());

  // The first page of the process: its downloads tell the view.
  Load(browser, pages.Url("/first.html"));
  EXPECT_EQ(RunJs(browser, "window.pre").toString().toStdString(), "served");
  ASSERT_TRUE(WaitWithEvents([&] { return browser.LastResourceActivity() > 0; }));
  EXPECT_EQ(idle.LastResourceActivity(), 0);
  ASSERT_TRUE(WaitWithEvents([&] { return IndexEntries(root / "pre").size() == 2u; }))
      << Keys(IndexEntries(root / "pre"));
  EXPECT_EQ(bufferHost.Hits("/app/pre.js"), 1);

  // Recent activity keeps a view cache-first for a while; past it, only
  // the view's flag decides.
  auto steadyMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  ASSERT_TRUE(WaitWithEvents(
      [&] { return steadyMs() - browser.LastResourceActivity() > TMyBrowser::kPreLoadActivityMs; }));
  struct Case {
    const char* page;
    bool preLoad;
    int serverHits;  // of pre.js, after the load
  };
  for (const Case& c : {Case{"/network.html", false, 2}, Case{"/cache.html", true, 2}}) {
    SCOPED_TRACE(c.page);
    browser.SetCanPreLoad(c.preLoad);
    Load(browser, pages.Url(c.page));
    EXPECT_EQ(RunJs(browser, "window.pre").toString().toStdString(), "served");
    EXPECT_EQ(bufferHost.Hits("/app/pre.js"), c.serverHits);
  }
  // The pre-loaded page is told once its resources are quiet.
  EXPECT_TRUE(WaitWithEvents([&] { return RunJs(browser, "window.loadEnded || 0").toInt() == 1; }));
  native::ReleaseNativeScheme();
}

}  // namespace

// The real Vantrel with the real framework library, off screen, in a
// program folder of its own, its page served by this test: the start-up's
// traces, the page calls, the single instance and the login hand-over
// through real processes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <atomic>
#include <map>
#include <optional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/OXBExt/OXBExtFixture.h"
#include "platform/MessageWindow.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

const char* kPage = R"(<html><body style="background:#33aa77"><div id="m">start</div><script>
function report() {
  var key = external.SyncCallFun('appKey');
  var load = external.SyncCallFun('sys.Status', 'LoadTime');
  var init = external.SyncCallFun('sys.Status', 'InitTime');
  document.getElementById('m').innerText = key;
  var x = new XMLHttpRequest();
  x.open('GET', '/report?key=' + encodeURIComponent(key) + '&load=' + load + '&init=' + init);
  x.send();
}
setTimeout(report, 1500);
</script></body></html>)";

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

struct PageServer {
  PageServer() {
    server.Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html");
    });
    server.Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock);
      report = {req.get_param_value("key"), req.get_param_value("load"), req.get_param_value("init")};
      res.set_content("ok", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~PageServer() {
    server.stop();
    thread.join();
  }
  std::optional<std::vector<std::string>> Report() {
    std::lock_guard guard(lock);
    return report;
  }
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex lock;
  std::optional<std::vector<std::string>> report;
};

// The manifest as an editor saves it in UTF-16 (little-endian, with its mark).
std::string Utf16LE(const std::string& text) {
  std::string bytes = "\xFF\xFE";
  for (const char16_t unit : platform::Utf8ToUtf16(text)) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

fs::path MakeProgramFolder(const std::string& name, const std::string& appId, int port, bool utf16 = false) {
  const fs::path dir = vltest::TempDir() / name;
  fs::create_directories(dir);
  for (const char* file : {"Vantrel", "libHostara.so"}) {
    fs::copy_file(vltest::BinDir() / file, dir / file, fs::copy_options::overwrite_existing);
  }
  fs::copy_file(vltest::BinDir() / "libVLAccount.so", dir / platform::PlatformModuleName("VLAccount.dll"),
                fs::copy_options::overwrite_existing);
  const std::string manifest = R"({"AppID":")" + appId + R"(","indexpage":"http://127.0.0.1:)" +
                               std::to_string(port) + R"(/index.html","apptitle":"Vantrel test","whencloseneedask":"false",)"
                               R"("productcode":"VLRUN1","version":"1.0.0",)"
                               R"("form":{"form_width":"900","form_height":"600"}})";
  vltest::WriteFile(dir / "MainFest.cfg", utf16 ? Utf16LE(manifest) : manifest);
  // The upgrade library where the framework looks for it: a stand-in that
  // records its calls.
  fs::copy_file(vltest::BinDir() / "libFakeQPGrant.so", dir / platform::PlatformModuleName("QPGrant.dll"),
                fs::copy_options::overwrite_existing);
  // A portable-disk environment library beside the program, which logs
  // its calls.
  oxbtest::InstallEnvLibrary(dir / "libOXBAppSafeguard.so");
  const fs::path tool = dir / "QPEmergency";
  vltest::WriteFile(tool, "#!/bin/sh\ntouch \"$(dirname \"$0\")/emergency.marker\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  return dir;
}

platform::ChildProcess StartVantrel(const fs::path& dir, const std::vector<std::string>& args = {}) {
  std::error_code error;
  auto child = platform::ChildProcess::Start(
      {dir / "Vantrel",
       args,
       dir,
       {"QT_QPA_PLATFORM=offscreen", "QTWEBENGINE_DISABLE_SANDBOX=1", "FAKE_QPGRANT_LOG=" + (dir / "qpgrant.log").string()}},
      error);
  EXPECT_TRUE(child.valid()) << error.message();
  return child;
}

// Another program's window: the context windows (3025) and the main forms
// (`wm` 1) it is answered with.
struct Client {
  explicit Client(uint32_t wm)
      : window(platform::MessageWindow::Create("TestClient", "vantrel-client", [this, wm](const platform::WindowMessage& m) {
          std::lock_guard guard(lock);
          if (m.message == 3025) contextWindows.push_back(m.lParam);
          if (m.message == wm && m.wParam == 1) mainForms.push_back(m.lParam);
          return 0;
        })) {}
  std::vector<int64_t> Got() {
    std::lock_guard guard(lock);
    return contextWindows;
  }
  std::vector<int64_t> MainForms() {
    std::lock_guard guard(lock);
    return mainForms;
  }
  std::mutex lock;
  std::vector<int64_t> contextWindows;
  std::vector<int64_t> mainForms;
  std::unique_ptr<platform::MessageWindow> window;
};

}  // namespace

TEST(VantrelRun, StartsServesThePageKeepsOneInstanceAndTakesTheHandOver) {
  oxbtest::UseDrives({});
  PageServer pages;
  const std::string appId = "VantrelRun-" + std::to_string(::getpid());
  // Its manifest is UTF-16: the id, and so the single-instance name and the
  // announcement message, are the manifest's.
  const fs::path dir = MakeProgramFolder("first", appId, pages.port, true);
  auto first = StartVantrel(dir);

  // The page's report: appKey signed over the empty code and key, timings set.
  ASSERT_TRUE(vltest::WaitUntil([&] { return pages.Report().has_value(); }, vltest::kHangBound));
  const auto report = *pages.Report();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(report[0], m,
                               std::regex(R"re(^\{"timeStamp": "(\d+)", "appKey":"([0-9A-F]{40})", "ProductCode":""\}$)re")))
      << report[0];
  EXPECT_EQ(m[2].str(), Sha1Hex(m[1].str()));
  EXPECT_GT(std::stol(report[1]), 0) << "LoadTime";
  EXPECT_GT(std::stol(report[2]), 0) << "InitTime";

  // The start-up's traces.
  EXPECT_TRUE(vltest::WaitUntil([&] { return fs::exists(dir / "emergency.marker"); }));
  const auto key = platform::RegistryKey::Open(platform::RegHive::CurrentUser, "SOFTWARE\\Vorelta\\");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->ReadString("InstalledPath"), dir.string() + "/");
  EXPECT_EQ(key->ReadString("FileName"), "Vantrel");
  EXPECT_EQ(key->ReadString("Name"), "Vantrel test");
  // The online upgrade reached the upgrade library: registered for the
  // background upgrade with this program and its framework, then asked.
  std::vector<std::vector<std::string>> calls;
  ASSERT_TRUE(vltest::WaitUntil([&] {
    calls.clear();
    std::istringstream lines(vltest::ReadFile(dir / "qpgrant.log"));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string f; std::getline(parts, f, '\t');) fields.push_back(f);
      calls.push_back(fields);
    }
    return calls.size() >= 3;
  }));
  ASSERT_EQ(calls[0].front(), "InitializeAuthorize");
  ASSERT_EQ(calls[1].size(), 6u);
  EXPECT_EQ(calls[1][0], "RegBackgroundUpdate");
  EXPECT_EQ(calls[1][1], dir.string() + "/");
  EXPECT_EQ(calls[1][2], "Vantrel");
  EXPECT_EQ(calls[1][3], (dir / "libHostara.so").string());
  EXPECT_NE(calls[1][4].find("ProductName=Vantrel test"), std::string::npos) << calls[1][4];
  ASSERT_GE(calls[2].size(), 5u);
  EXPECT_EQ(calls[2][0], "UpgradeOnline");
  EXPECT_EQ(calls[2][1], "VLRUN1");
  EXPECT_NE(calls[2][4].find("mainProductID=VLRUN1;"), std::string::npos) << calls[2][4];
  for (const auto& call : calls) EXPECT_EQ(call.back(), "buffer=ok") << call.front();

  // Another program announces itself as a second start: it is answered
  // with the main form, a window of the first instance.
  const uint32_t wm = platform::RegisterWindowMessage(appId);
  Client client(wm);
  platform::BroadcastMessage(wm, 2, client.window->handle(), true);
  ASSERT_TRUE(vltest::WaitUntil([&] { return !client.MainForms().empty(); }));
  const auto mainForm = static_cast<platform::WindowHandle>(client.MainForms().front());
  EXPECT_NE(mainForm, 0u);
  EXPECT_EQ(platform::GetWindowProcessId(mainForm), first.pid());

  // Another program asks for the context window and hands a login over.
  platform::BroadcastMessage(wm, 3, client.window->handle(), true);
  ASSERT_TRUE(vltest::WaitUntil([&] { return !client.Got().empty(); }));
  const auto context = static_cast<platform::WindowHandle>(client.Got().front());
  EXPECT_EQ(platform::GetWindowProcessId(context), first.pid());
  struct Case {
    std::string block;
    int64_t expected;
  };
  const Case cases[] = {
      {"nothing", 202},
      {R"({"token":"","loginInfo":{"accountId":"a"}})", 203},
      {R"({"token":"t","loginInfo":{}})", 205},
      {std::string(R"({"token":"t","loginInfo":{"accountId":"a"}})") + std::string(1, '\0') + "tail", 206},
  };
  for (const auto& c : cases) {
    const auto answer = platform::SendCopyData(context, 0, c.block, vltest::kHangBound);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.result, c.expected) << c.block;
  }

  // A second start with the same id, given in its EnviParams.cfg in
  // capitals with blanks, is answered and ends; the first goes on.
  const fs::path secondDir = MakeProgramFolder("second", "SomethingElse", pages.port);
  vltest::WriteFile(secondDir / "Config" / "EnviParams.cfg", R"({"ENVIPARAMS":{"APPID":"  )" + appId + R"(  "}})");
  // It is started for the portable disk, and tells the device so once.
  auto second = StartVantrel(secondDir, {"a=1;RunMode=KVT"});
  EXPECT_EQ(second.Wait(vltest::kHangBound), 255);
  EXPECT_EQ(oxbtest::EnvCalls(secondDir / "libOXBAppSafeguard.so"), std::vector<std::string>{"OXBInsertUpdateEvent "});
  EXPECT_TRUE(oxbtest::EnvCalls(dir / "libOXBAppSafeguard.so").empty());
  EXPECT_TRUE(platform::IsProcessRunning(first.pid()));
  EXPECT_EQ(client.Got().size(), 1u);
  platform::BroadcastMessage(wm, 3, client.window->handle(), true);
  EXPECT_TRUE(vltest::WaitUntil([&] { return client.Got().size() == 2; }));
  first.Kill();
}

namespace {

// Three origins on 127.0.0.1: the start page's, the pop-up form's and an
// off-line cache host's; every page reports to the start page's server.
struct OriginServers {
  OriginServers() {
    for (auto* s : {&index, &pop, &biz}) ports.push_back(s->bind_to_any_port("127.0.0.1"));
    index.Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock);
      reports[req.get_param_value("page")] = req.get_param_value("value");
      res.set_content("ok", "text/plain");
    });
    for (auto* s : {&index, &pop, &biz}) threads.emplace_back([s] { s->listen_after_bind(); });
  }
  ~OriginServers() {
    for (auto* s : {&index, &pop, &biz}) s->stop();
    for (auto& t : threads) t.join();
  }
  std::string Url(int which, const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(ports[which]) + path;
  }
  std::optional<std::string> Report(const std::string& page) {
    std::lock_guard guard(lock);
    auto it = reports.find(page);
    return it == reports.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  httplib::Server index, pop, biz;
  std::vector<int> ports;
  std::vector<std::thread> threads;
  std::mutex lock;
  std::map<std::string, std::string> reports;
};

}  // namespace

// The framework's own exports are no page actions: a page's calls of them
// are answered as unknown actions and the shell goes on, while a library
// that declares itself a namespace library is reached. The pop-up form's
// and the off-line hosts' pages get the page objects.
TEST(VantrelRun, PagesReachDeclaredLibrariesOnlyAndTheManifestsPagesAreTrusted) {
  oxbtest::UseDrives({});
  OriginServers servers;
  const std::string report = R"(
  function report(page, value) { new Image().src = ')" + servers.Url(0, "/report") + R"(?page=' + page + '&value=' + encodeURIComponent(value); }
)";
  const std::string indexPage = "<html><body><script>" + report + R"(
  setTimeout(function () {
    var calls = ['Hostara.AppTerminate', 'Hostara.FormShowModal', 'Hostara.InitMainForm', 'nosuch.Thing'];
    var answers = calls.map(function (c) { return String(external.SyncCallFun(c)); });
    answers.push(String(external.SyncCallFun('probe.Echo', 'hi')));
    report('index', answers.join('|'));
    setTimeout(function () { location.href = ')" + servers.Url(2, "/biz.html") + R"('; }, 300);
  }, 500);
</script></body></html>)";
  const std::string bizPage = "<html><body><script>" + report + R"(
  report('biz', typeof Orlath + ',' + typeof external.SyncCallFun);
  setTimeout(function () { location.href = ')" + servers.Url(1, "/pop.html") + R"('; }, 300);
</script></body></html>)";
  const std::string popPage = "<html><body><script>" + report + R"(
  report('pop', typeof Orlath + ',' + typeof external.SyncCallFun);
</script></body></html>)";
  servers.index.Get("/index.html", [&](const httplib::Request&, httplib::Response& res) { res.set_content(indexPage, "text/html"); });
  servers.biz.Get("/biz.html", [&](const httplib::Request&, httplib::Response& res) { res.set_content(bizPage, "text/html"); });
  servers.pop.Get("/pop.html", [&](const httplib::Request&, httplib::Response& res) { res.set_content(popPage, "text/html"); });

  const std::string appId = "VantrelTrust-" + std::to_string(::getpid());
  const fs::path dir = MakeProgramFolder("trust", appId, servers.ports[0]);
  vltest::WriteFile(dir / "MainFest.cfg",
                    R"({"AppID":")" + appId + R"(","indexpage":")" + servers.Url(0, "/index.html") +
                        R"(","popform":")" + servers.Url(1, "/pop.html") + R"(","apptitle":"Vantrel trust",)"
                        R"("whencloseneedask":"false","productcode":"VLRUN2","version":"1.0.0",)"
                        R"("offlineset":{"HostSet":{"biz":")" + servers.Url(2, "/") + R"("}},)"
                        R"("form":{"form_width":"900","form_height":"600"}})");
  fs::copy_file(vltest::BinDir() / "libprobe.so", dir / "libprobe.so");
  auto shell = StartVantrel(dir);

  ASSERT_TRUE(vltest::WaitUntil([&] { return servers.Report("index").has_value(); }, vltest::kHangBound));
  std::vector<std::string> answers;
  std::istringstream parts(*servers.Report("index"));
  for (std::string a; std::getline(parts, a, '|');) answers.push_back(a);
  ASSERT_EQ(answers.size(), 5u) << *servers.Report("index");
  const std::string unknown = answers[3];
  EXPECT_EQ(answers[0], unknown) << "Hostara.AppTerminate";
  EXPECT_EQ(answers[1], unknown) << "Hostara.FormShowModal";
  EXPECT_EQ(answers[2], unknown) << "Hostara.InitMainForm";
  EXPECT_EQ(answers[4], "echo:hi");

  ASSERT_TRUE(vltest::WaitUntil([&] { return servers.Report("pop").has_value(); }, vltest::kHangBound));
  EXPECT_EQ(servers.Report("biz").value_or(""), "object,function");
  EXPECT_EQ(servers.Report("pop").value_or(""), "object,function");
  EXPECT_TRUE(platform::IsProcessRunning(shell.pid()));
  shell.Kill();
}

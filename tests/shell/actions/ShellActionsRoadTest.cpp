// The shell's business actions end to end: the real Vantrel and framework
// (on a virtual display) in a program folder with the demo account module, the real
// client library and push service in <drive>/Vorelta/VLPNS/, and the fake
// message server. The test's page runs the page calls the test hands it
// and reports their answers and the notifications it gets; what it shows
// is checked on a screenshot.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QImage>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "FakeMessageServer.h"
#include "RoadValues.h"
#include "platform/MessageWindow.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "push/Core/Consumer.Provider.h"
#include "support/DisplayGrab.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* kPage = R"(<html><body style="margin:0;background:#ffffff"><pre id="log">road</pre><script>
function send(path, value) {
  var x = new XMLHttpRequest();
  x.open('POST', path, true);
  x.send(JSON.stringify(value));
}
Orlath.RegisterFun('MessageNotify', function (biz, text) { send('/event', {kind: 'MessageNotify', a: biz, b: text}); });
Orlath.RegisterFun('UserLoginNotify', function (user) {
  document.body.style.background = '#2266cc';
  send('/event', {kind: 'UserLoginNotify', a: user});
});
function poll() {
  var x = new XMLHttpRequest();
  x.open('GET', '/cmd', false);
  x.send();
  if (x.status == 200 && x.responseText) {
    var c = JSON.parse(x.responseText);
    var r = external.SyncCallFun.apply(external, [c.name].concat(c.args));
    document.getElementById('log').innerText += '\n' + c.name + ' -> ' + r;
    send('/result', {id: c.id, value: String(r)});
  }
  setTimeout(poll, 100);
}
send('/event', {kind: 'ready'});
setTimeout(poll, 100);
</script></body></html>)";

class PageServer {
 public:
  PageServer() {
    server.Get("/index.html", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
    server.Get("/cmd", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard guard(lock);
      if (commands.empty()) return res.set_content("", "text/plain");
      res.set_content(commands.front().dump(), "application/json");
      commands.pop_front();
    });
    server.Post("/result", [this](const httplib::Request& req, httplib::Response& res) {
      const json r = json::parse(req.body);
      std::lock_guard guard(lock);
      results[r["id"].get<int>()] = r["value"].get<std::string>();
      res.set_content("ok", "text/plain");
    });
    server.Post("/event", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock);
      events.push_back(json::parse(req.body));
      res.set_content("ok", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~PageServer() {
    server.stop();
    thread.join();
  }
  // The page's answer of one page call.
  std::string Call(const std::string& name, const json& args = json::array()) {
    int id = 0;
    {
      std::lock_guard guard(lock);
      id = ++lastId;
      commands.push_back({{"id", id}, {"name", name}, {"args", args}});
    }
    std::string value = "<no answer>";
    vltest::WaitUntil(
        [&] {
          std::lock_guard guard(lock);
          const auto it = results.find(id);
          if (it == results.end()) return false;
          value = it->second;
          return true;
        },
        vltest::kHangBound);
    return value;
  }
  std::vector<json> Events(const std::string& kind) {
    std::lock_guard guard(lock);
    std::vector<json> found;
    for (const json& e : events)
      if (e["kind"] == kind) found.push_back(e);
    return found;
  }

  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex lock;
  std::deque<json> commands;
  std::map<int, std::string> results;
  std::vector<json> events;
  int lastId = 0;
};

const char* const kMsgAppId = "road-msg-app";
const char* const kMsgSecret = "road-secret-value";

fs::path ServiceDir() { return vltest::DriveDir() / "Vorelta" / "VLPNS"; }

void EndService() {
  for (const auto& process : platform::FindProcessesByName("VLPNS"))
    if (process.exePath == ServiceDir() / "VLPNS") platform::EndProcess(process.pid, process.exePath);
}

std::vector<push::ConsumerPtr> Consumers() {
  std::vector<push::ConsumerPtr> found;
  std::error_code ec;
  if (!fs::is_directory(ServiceDir() / "data", ec)) return found;
  for (const auto& entry : fs::directory_iterator(ServiceDir() / "data")) {
    if (!fs::exists(entry.path() / "Consumer.json")) continue;
    if (auto c = push::TConsumerProvider(ServiceDir() / "data").CreateConsumer(entry.path().filename().string())) {
      found.push_back(c);
    }
  }
  return found;
}

std::vector<int64_t> MsgIds(const std::string& array) {
  std::vector<int64_t> ids;
  const json parsed = json::parse(array, nullptr, false);
  if (!parsed.is_array()) return ids;
  for (const json& m : parsed) ids.push_back(m["msgId"].is_string() ? std::stoll(m["msgId"].get<std::string>())
                                                                     : m["msgId"].get<int64_t>());
  return ids;
}

// The stored form of a protected setting, as the road makes it with the
// tool vlprotect.
std::string Protected(const std::string& value) {
  const std::string command = "'" + (vltest::BinDir() / "vlprotect").string() + "' '" + value + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool Near(QRgb a, int r, int g, int b) {
  return std::abs(qRed(a) - r) < 10 && std::abs(qGreen(a) - g) < 10 && std::abs(qBlue(a) - b) < 10;
}


}  // namespace

TEST(ShellActionsRoad, MessagesLoginAndHandOverThroughTheRealShell) {
  vltest::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  fakeserver::ServerConsumer consumer;
  consumer.appId = kMsgAppId;
  consumer.appSecret = kMsgSecret;
  consumer.token = "demo-token-10001";
  consumer.mac = roadtest::MachineId();
  fakeserver::FakeMessageServer server(consumer);
  // The token of the hand-over below is known to the server as well.
  fakeserver::ServerConsumer handedOver = consumer;
  handedOver.token = "handed-token";
  server.AddConsumer(handedOver);
  server.AddMessage(fakeserver::DemoMessage(1, "第一条"));
  server.AddMessage(fakeserver::DemoMessage(2, "第二条"));
  server.AddMessage(fakeserver::DemoMessage(5000000001LL, "大编号"));
  server.Start();

  // The push service and its library where the shell looks for them.
  fs::create_directories(ServiceDir());
  for (const char* file : {"VLPNS", "libVLPNSApi.so"}) fs::copy_file(vltest::BinDir() / file, ServiceDir() / file);
  vltest::WriteFile(ServiceDir() / "config.ini",
                    "[system]\r\nisInit=1\r\nhost=" + server.BaseUrl() + "\r\nfilehost=" + server.BaseUrl() + "\r\n");

  // The program folder.
  PageServer pages;
  const fs::path dir = vltest::TempDir() / "program";
  fs::create_directories(dir);
  for (const char* file : {"Vantrel", "libHostara.so", "libVLClassRegistry.so", "libVLAccount.so",
                           "VLAccountUsers.json"}) {
    fs::copy_file(vltest::BinDir() / file, dir / file);
  }
  vltest::WriteFile(dir / "DyncConfig.cfg",
                    json{{"MsgCenter", {{"ProductCode", kMsgAppId}, {"ProductKey", Protected(kMsgSecret)}}},
                         {"DyncParams", {{"ProductCode", "road-product"}}}}
                        .dump());
  vltest::WriteFile(dir / "StaticConfig.cfg", R"({"EnviParams":{"areaCode":"4400"}})");
  const std::string appId = "ShellActionsRoad-" + std::to_string(::getpid());
  vltest::WriteFile(dir / "MainFest.cfg",
                    json{{"AppID", appId},
                         {"indexpage", "http://127.0.0.1:" + std::to_string(pages.port) + "/index.html"},
                         {"apptitle", "Shell actions"},
                         {"whencloseneedask", "false"},
                         {"form", {{"form_width", "900"}, {"form_height", "600"}}},
                         {"Configs",
                          {{"DyncConfig", (dir / "DyncConfig.cfg").string()},
                           {"StaticConfig", (dir / "StaticConfig.cfg").string()}}}}
                        .dump());
  std::error_code error;
  auto shell = platform::ChildProcess::Start(
      {dir / "Vantrel", {}, dir, {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", "QTWEBENGINE_DISABLE_SANDBOX=1"}},
      error);
  ASSERT_TRUE(shell.valid()) << error.message();
  // The shell and the service it started end with the test, also when a
  // check stops it early.
  struct EndAtExit {
    platform::ChildProcess& shell;
    ~EndAtExit() {
      shell.Kill();
      EndService();
    }
  } endAtExit{shell};
  ASSERT_TRUE(vltest::WaitUntil([&] { return !pages.Events("ready").empty(); }, vltest::kHangBound));

  // The first read registers a guest consumer; the background pull brings
  // the server's messages to the page.
  const json first = json::parse(pages.Call("msg.GetMessage", {"", 10, 0}));
  EXPECT_EQ(first["paramTypes"], json::parse("[4,0,0]"));
  ASSERT_TRUE(vltest::WaitUntil([&] { return !pages.Events("MessageNotify").empty(); }, vltest::kHangBound));
  const json notify = pages.Events("MessageNotify").front();
  EXPECT_EQ(MsgIds(notify["b"]), (std::vector<int64_t>{5000000001LL, 2, 1}));
  ASSERT_TRUE(vltest::WaitUntil([&] { return Consumers().size() == 1; }, vltest::kHangBound));
  const auto consumers = Consumers();
  ASSERT_EQ(consumers.size(), 1u);
  EXPECT_EQ(consumers[0]->GetEventPlan(), 30u);
  EXPECT_EQ(consumers[0]->GetTimeout(), 60u);
  EXPECT_EQ(consumers[0]->GetArea(), "440000");
  EXPECT_EQ(consumers[0]->GetAppId(), kMsgAppId);
  // A guest: its id is made of the application, the area and the machine.
  EXPECT_EQ(consumers[0]->GetDataId(), fakeserver::OpenSslMd5Lower(kMsgAppId + std::string("440000") + consumer.mac));

  // Now the store holds them.
  const json stored = json::parse(pages.Call("msg.GetMessage", {"", 10, 0}));
  EXPECT_EQ(MsgIds(stored["paramValues"][0]), (std::vector<int64_t>{5000000001LL, 2, 1}));

  // Receipts reach the server, the id above 2^32 whole.
  const json receipt = json::parse(pages.Call("msg.SendMsgReceipt", {"5000000001", 1}));
  EXPECT_EQ(receipt["paramValues"][0], 0);
  EXPECT_NE(server.LastFeedbackPath().find("/5000000001/feedback"), std::string::npos) << server.LastFeedbackPath();

  // The login registers a login consumer with the account id.
  const json login = json::parse(pages.Call("app.login", {R"({"loginName":"demo","password":"demo-pass"})"}));
  EXPECT_EQ(login, (json{{"Logined", true}, {"Msg", "登录成功"}}));
  pages.Call("msg.GetMessage", {"", 10, 0});
  EXPECT_TRUE(vltest::WaitUntil([&] { return Consumers().size() == 2; }, vltest::kHangBound));
  // A login consumer: its id is made of the application, the area and the
  // account id.
  EXPECT_TRUE(fs::exists(ServiceDir() / "data" /
                         fakeserver::OpenSslMd5Lower(kMsgAppId + std::string("440000") + "10001") / "Consumer.json"));
  const json infor = json::parse(pages.Call("app.appinfor"));
  EXPECT_EQ(infor["appId"], "road-product");
  // The new registration forgot the pulled types: the background pull
  // fetches as the login consumer.
  ASSERT_TRUE(vltest::WaitUntil([&] { return !server.RequestsTo("/v1/relative/message").empty(); },
                                vltest::kHangBound));
  EXPECT_EQ(server.RequestsTo("/v1/relative/message").back().Header("token"), "demo-token-10001");

  // Hand-overs from other processes: the same account is taken and the
  // page hears of it; another account is refused.
  struct Client {
    std::mutex lock;
    std::vector<int64_t> got;
    std::unique_ptr<platform::MessageWindow> window;
  } client;
  client.window = platform::MessageWindow::Create("RoadClient", "road-client", [&](const platform::WindowMessage& m) {
    if (m.message == 3025) {
      std::lock_guard guard(client.lock);
      client.got.push_back(m.lParam);
    }
    return int64_t{0};
  });
  platform::BroadcastMessage(platform::RegisterWindowMessage(appId), 3, client.window->handle(), true);
  ASSERT_TRUE(vltest::WaitUntil([&] {
    std::lock_guard guard(client.lock);
    return !client.got.empty();
  }));
  const auto context = static_cast<platform::WindowHandle>(client.got.front());
  // The road's sender, a second process, hands the same account over.
  const auto same = platform::RunAndWait(
      {vltest::BinDir() / "vlhandover",
       {"--answer-wait", std::to_string(vltest::kHangBound.count()), appId,
        R"({"token":"handed-token","loginInfo":{"accountId":"10001","userName":"演示用户"}})"},
       dir,
       {}},
      vltest::kHangBound);
  EXPECT_EQ(same.exitCode, 0) << "vlhandover prints and exits 0 for the answer 100";
  ASSERT_TRUE(vltest::WaitUntil([&] { return !pages.Events("UserLoginNotify").empty(); }, vltest::kHangBound));
  EXPECT_EQ(json::parse(pages.Events("UserLoginNotify").front()["a"].get<std::string>())["token"], "handed-token");
  const auto other = platform::SendCopyData(context, 0, R"({"token":"x","loginInfo":{"accountId":"99999"}})",
                                            vltest::kHangBound);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.result, 206);
  EXPECT_EQ(pages.Call("app.GetUserToken"), "handed-token");

  // While the server answers errors, an empty read carries the error.
  for (int i = 0; i < 5; ++i) server.QueueFetch({500, R"({"success":false,"message":"down"})"});
  pages.Call("msg.SynFetchMsg", {"road.none", 10, 0});
  const json failed = json::parse(pages.Call("msg.GetMessage", {"road.none", 10, 0}));
  EXPECT_EQ(failed["paramValues"][0].get<std::string>().rfind("ErrorCode= ", 0), 0u) << failed.dump();
  EXPECT_NE(failed["paramValues"][0].get<std::string>().find(" ErrorMsg="), std::string::npos);

  // The page shows the log of its calls on the colour the hand-over gave it.
  QImage shot;
  EXPECT_TRUE(vltest::WaitUntil(
      [&] {
        shot = vltest::GrabDisplay(display.name(), "shell_actions_road");
        return !shot.isNull() && Near(shot.pixel(600, 600), 0x22, 0x66, 0xcc);
      },
      vltest::kHangBound));

  for (const std::string& violation : server.Violations()) ADD_FAILURE() << "refused by the server: " << violation;
}

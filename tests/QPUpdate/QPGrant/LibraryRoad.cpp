// libQPGrant.so as its clients use it: a driver program in a host folder of
// the test's own loads the real library by path and calls its exports
// against the fake upgrade server on 127.0.0.1, a client library answering
// GetUpdateRequestInfo, and the stand-in update service as a further process.
#include <gtest/gtest.h>

#include <fstream>

#include "ExchangeFixture.h"
#include "FakeUpgradeServer.h"
#include "QPUpdate/QPGrant/f_VoreltabgupCtrl.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "platform/IniFile.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;

namespace {

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

class LibraryRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(vltest::DriveDir() / "Vorelta", ec);
    fs::create_directories(vltest::DriveDir() / "Vorelta" / "QPEnvUpdate");
    vltest::WriteFile(QPConfigPath(), "[system]\r\ndebugswitch=1\r\n");
    port_ = server_.Start();
    server_.AddFile("/p/a.dat", "package-a");
  }
  void TearDown() override {
    for (const fs::path& host : hosts_) vltest::WriteFile(host / "quit", "");
    for (const fs::path& host : hosts_) {
      ProcessId pid = 0;
      vltest::WaitUntil([&] { return !FindProcessByPath(host / "Voreltabgup", pid); });
    }
    server_.Stop();
  }

  // A fresh host folder with the driver, the library, its network
  // configuration and (unless left out) the stand-in service.
  fs::path NewHost(const std::string& name, bool withService = true) {
    const fs::path host = vltest::TempDir() / name;
    fs::remove_all(host);
    fs::create_directories(host);
    fs::copy_file(vltest::BinDir() / "QPGrantDriver", host / "QPGrantDriver");
    fs::copy_file(vltest::BinDir() / "libQPGrant.so", host / "libQPGrant.so");
    if (withService) fs::copy_file(vltest::BinDir() / "FakeVoreltabgup", host / "Voreltabgup");
    vltest::WriteFile(host / "MainCommunication.ncc", fakeupgrade::CommunicationFileXml(port_));
    hosts_.push_back(host);
    return host;
  }

  // Runs the script; the output lines split at tabs.
  std::vector<std::vector<std::string>> Run(const fs::path& host, const std::vector<std::string>& script) {
    std::string text;
    for (const std::string& line : script) text += line + "\n";
    vltest::WriteFile(host / "script.txt", text);
    fs::remove(host / "out.txt");
    platform::Command command;
    command.program = host / "QPGrantDriver";
    command.args = {(host / "libQPGrant.so").string(), (host / "script.txt").string(), (host / "out.txt").string()};
    command.workingDir = host;
    const auto result = platform::RunAndWait(command, vltest::kHangBound);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : Lines(host / "out.txt")) out.push_back(Split(line));
    return out;
  }

  std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Item(const char* hasUpdate, const char* code = "1001") const {
    fakeupgrade::PackageItem item;
    item.code = code;
    item.hasUpdate = hasUpdate;
    item.updateUrl = Url("/p/a.dat");
    item.startVersion = "V01.0.001";
    item.endVersion = "V01.0.002";
    item.bytes = "package-a";
    return fakeupgrade::PackageItemXml(item);
  }
  static std::string Client() { return (vltest::BinDir() / "libQPTestClient.so").string(); }
  static std::string Log(const fs::path& host) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(host / "Log", ec)) text += vltest::ReadFile(entry.path());
    return text;
  }

  fakeupgrade::FakeUpgradeServer server_;
  int port_ = 0;
  std::vector<fs::path> hosts_;
};

}  // namespace

// InitializeAuthorize -> RegBackgroundUpdate -> UpgradeOnline ->
// FinalizaAuthorize for every kind of server reply.
TEST_F(LibraryRoad, RepliesTable) {
  const auto doc = [](std::string code, std::string items) {
    fakeupgrade::ReplyDocument d;
    d.code = std::move(code);
    d.items = std::move(items);
    d.mapItems = "<I KEY=\"BGU_PROPERTIES\">interval=60</I>";
    return fakeupgrade::BodyReply(d);
  };
  fakeupgrade::Reply http500;
  http500.status = 500;
  struct Case {
    const char* name;
    fakeupgrade::Reply reply;
    int code;
    bool handedOver;
    const char* foreResult;
  };
  const Case cases[] = {
      {"0000-1", doc("0000", Item("1")), 0, true, "0000"},
      {"0000-2", doc("0000", Item("2")), 8, false, "0000"},
      {"0000-3", doc("0000", Item("3")), 9, false, "0000"},
      {"0000-mixed", doc("0000", Item("2") + Item("3") + Item("1", "1002")), -1, false, "0000"},
      {"0001", doc("0001", Item("1")), 3, false, "0001"},
      {"0006", doc("0006", Item("1")), 7, false, "0006"},
      {"9999", doc("9999", ""), -1, false, "9999"},
      {"head-only", fakeupgrade::HeadOnlyReply("0001", "无更新"), 3, false, "0001"},
      {"http-500", http500, 4, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path host = NewHost(c.name);
    fs::remove(UpdateCacheFile());
    fs::remove(fs::path(vltest::DriveDir() / "Vorelta" / "QPEnvUpdate" / "VLbgupSchedular.cfg"));
    server_.SetReply(c.reply);
    const std::string hostText = host.string() + "/";
    const auto out = Run(host, {
        "init\t",
        "regbg\t" + hostText + "\tQPGrantDriver\t" + Client() + "\tproducts=1001=V01.0.001;",
        "online\t9132\t1001=V01.0.001\tQPGrantDriver\tSWJG_DM=13201;ShowUpdateUI=0;mainProductID=1001;"
        "AppCMDParams=-r;ClientMsgHandle=55;CallbackFunc={CALLBACK};",
        "final",
    });
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out[0][1], "0");
    EXPECT_EQ(out[1][1], "0") << out[1][2];
    const auto& online = out[out.size() - 2];
    ASSERT_EQ(online[0], "online");
    EXPECT_EQ(online[1], std::to_string(c.code));

    // The client registry holds the host's background registration.
    platform::IniFile registry(host / "QPUpdate.ini");
    const auto ids = registry.ReadSection("ClientInfo");
    ASSERT_EQ(ids.size(), 1u);
    const std::string regId = ids[0];
    EXPECT_EQ(GetParamValue(registry.ReadString("ClientInfo", regId, ""), "libPath"), Client());

    const std::string gather = (host / "~updategather.ini").string();
    EXPECT_EQ(platform::ini::ReadString(gather, "updateinfo", "rootpath", ""), hostText);
    EXPECT_EQ(platform::ini::ReadString(gather, "updateinfo", "lastForeRequestResult", ""), c.foreResult);

    TUpdateCacheMgr cache(UpdateCacheFile());
    cache.LoadFromFile();
    const std::vector<std::string> received = Lines(host / "received.txt");
    if (c.handedOver) {
      EXPECT_EQ(online[2], "");  // emptied once addresses are cached
      EXPECT_EQ(cache.UrlCount(regId), 1u);
      EXPECT_EQ(out[out.size() - 3], (std::vector<std::string>{"callback", "0"}));
      ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(host / "exit.txt"); }));
      const auto lines = Lines(host / "received.txt");
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0].rfind("1229|PROCESSID=", 0), 0u);
      EXPECT_EQ(lines[1], "1123||1");
      EXPECT_NE(lines[2].find(";AppCMDParams=-r;ISFOREUPDATE=-1;ISAUTOINSTALL=-1;ClientMsgHandle=55|1"),
                std::string::npos)
          << lines[2];
      EXPECT_NE(lines[3].find(";AUTOEXIT=1|1"), std::string::npos);
      EXPECT_EQ(vltest::ReadFile(vltest::DriveDir() / "Vorelta" / "QPEnvUpdate" / "VLbgupSchedular.cfg"),
                "interval=60");
    } else {
      EXPECT_TRUE(received.empty());
      // A mixed answer caches its has-update "1" item but is no success.
      EXPECT_EQ(cache.UrlCount(regId), std::string(c.name) == "0000-mixed" ? 1u : 0u);
      // The caller's list comes back, with the server time after a "0000".
      EXPECT_EQ(GetParamValue(online[2], "SWJG_DM"), "13201");
      EXPECT_EQ(GetParamValue(online[2], "serverTime").empty(), std::string(c.foreResult) != "0000");
    }
  }
}

// GetUpdateUrlInfos (the service's call) answers the internal code; the
// update check answers JSON only on success.
TEST_F(LibraryRoad, UrlInfosAndUpdateCheck) {
  const fs::path host = NewHost("check", false);
  fakeupgrade::ReplyDocument one;
  one.items = Item("1");
  fakeupgrade::ReplyDocument code0001 = one;
  code0001.code = "0001";
  server_.QueueReplies({fakeupgrade::BodyReply(code0001), fakeupgrade::BodyReply(one), fakeupgrade::BodyReply(code0001)});
  const auto out = Run(host, {
      "urlinfos\tREGX\t9132\t1001=V01.0.001\t13201\tnsrsbhlist=9132;",
      "check\t9132\t1001=V01.0.001\tSWJG_DM=13201;",
      "check\t9132\t1001=V01.0.001\tSWJG_DM=13201;",
      "established",
  });
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0][1], "65536");
  EXPECT_EQ(GetParamValue(out[0][2], "requestparams"), "a=5002&s=07380100010000&t=b");
  EXPECT_EQ(out[1][1], "0");
  EXPECT_EQ(out[1][3], "{\"urls\":[{\"startVer\":\"V01.0.001\",\"endVer\":\"V01.0.002\",\"isSilent\":\"1\",\"md5\":\"" +
                           fakeupgrade::Md5Hex("package-a") + "\",\"productId\":\"1001\",\"url\":\"" +
                           Url("/p/a.dat") + "\",\"size\":\"9\"}]}");
  EXPECT_EQ(out[2][1], "3");
  EXPECT_EQ(out[2][3], "untouched");
  EXPECT_EQ(out[3][1], "-1");  // no service program runs
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].query, "a=5002&s=07380100010000&t=b");
  EXPECT_EQ(requests[1].query, "a=5002");
}

// RegBackgroundUpdate with a missing client library: -1, buffer kept.
TEST_F(LibraryRoad, MissingClientLibrary) {
  const fs::path host = NewHost("nolib", false);
  const auto out = Run(host, {"regbg\t" + host.string() + "/\tQPGrantDriver\t" + (host / "absent.so").string() +
                              "\tdoUpdate=1;"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][1], "-1");
  EXPECT_EQ(out[0][2], "doUpdate=1;");
  const std::string log = Log(host);
  EXPECT_NE(log.find("客户端软件动态库不存在."), std::string::npos);
  EXPECT_NE(log.find("错误号: -1"), std::string::npos);
}

// The taxpayer-id file of a background registration holds the caller's
// nsrsbhlist, not the taxpayer id the client library answers; without a
// list the file goes.
TEST_F(LibraryRoad, TaxpayerListFileHoldsTheCallersList) {
  const fs::path host = NewHost("taxpayers", false);
  const std::string folder = host.string() + "/";
  auto out = Run(host, {"regbg\t" + folder + "\tQPGrantDriver\t" + Client() + "\tnsrsbhlist=A,B;doUpdate=1;"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][1], "0");
  EXPECT_EQ(vltest::ReadFile(host / "~nsrsbh.txt"), "A,B\r\n");

  out = Run(host, {"regbg\t" + folder + "\tQPGrantDriver\t" + Client() + "\tdoUpdate=1;"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][1], "0");
  EXPECT_FALSE(fs::exists(host / "~nsrsbh.txt"));
}

// The real framework as the client: its UpdateApp thread binds the library
// beside the host program, registers the host (the framework answering
// GetUpdateRequestInfo) and hands the upgrade to the service. The host
// unloads the framework once the service has the begin-update command and
// the framework's run has logged its end (a run still going when the host
// exits would be left behind by the framework's bounded wait).
TEST_F(LibraryRoad, FrameworkAsTheClient) {
  const fs::path host = NewHost("framework");
  fs::copy_file(vltest::BinDir() / "libHostara.so", host / "libHostara.so");
  vltest::WriteFile(host / "MainFest.cfg", R"({"productcode":"1001","version":"01.0.001","areacode":"5101"})");
  fakeupgrade::ReplyDocument one;
  one.items = Item("1");
  server_.SetReply(fakeupgrade::BodyReply(one));
  const auto out = Run(host, {"hostara\t" + (host / "libHostara.so").string() + "\t" +
                              (host / "received.txt").string() + "\t2\t" + (host / "Temp").string() +
                              "\t线程升级调用成功!"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][1], "1");

  platform::IniFile registry(host / "QPUpdate.ini");
  const auto ids = registry.ReadSection("ClientInfo");
  ASSERT_EQ(ids.size(), 1u);
  const std::string entry = registry.ReadString("ClientInfo", ids[0], "");
  EXPECT_EQ(GetParamValue(entry, "libPath"), (host / "libHostara.so").string());
  EXPECT_EQ(GetParamValue(entry, "path"), host.string() + "/");
  EXPECT_EQ(registry.ReadString("UpgradeStatus_" + ids[0], "1001", "").rfind("curVer=V01.0.001;", 0), 0u);
  const auto lines = Lines(host / "received.txt");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("1229|PROCESSID=", 0), 0u);
  EXPECT_EQ(lines[1].rfind("1127|PROCESSID=", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(";ISFOREUPDATE=-1;ISAUTOINSTALL=-1;"), std::string::npos);
  bool runEnded = false;
  for (const auto& logFile : fs::directory_iterator(host / "Temp"))
    runEnded = runEnded || vltest::ReadFile(logFile.path()).find("线程升级调用成功!") != std::string::npos;
  EXPECT_TRUE(runEnded);
}

// The silent road without ready packages: the request runs, the window is
// always hidden and the begin-update is a background one. The service stays
// a while after it was told to end: the host's unload sends no second
// unregister command.
TEST_F(LibraryRoad, SilentRoad) {
  const fs::path host = NewHost("silent");
  vltest::WriteFile(host / "linger", "");
  fakeupgrade::ReplyDocument one;
  one.items = Item("1");
  server_.SetReply(fakeupgrade::BodyReply(one));
  const auto out = Run(host, {"init\t", "online\t9132\t1001=V1.0.1\tQPGrantDriver\tSilentMode=1;AppCMDParams=-s;", "final"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1][1], "0");
  EXPECT_EQ(out[1][2], "");
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(host / "exit.txt"); }));
  const auto lines = Lines(host / "received.txt");
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "1123||1");
  EXPECT_EQ(lines[3].rfind("1230|", 0), 0u) << lines[3];
  EXPECT_NE(lines[2].find(";AppCMDParams=-s;ISFOREUPDATE=0;ISAUTOINSTALL=-1;ClientMsgHandle=0|1"), std::string::npos)
      << lines[2];
  // The product list went out normalised.
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(fakeupgrade::GbkToUtf8(requests[0].document).find("V01.0.001"), std::string::npos);
}

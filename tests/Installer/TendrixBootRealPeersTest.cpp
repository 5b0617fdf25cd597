// The real boot program with the real upgrade library beside it, as the
// framework starts it from the common installer folder, against the fake
// upgrade server on 127.0.0.1 (answering "no update") and the stand-in
// update service of the library's own tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FakeUpgradeServer.h"
#include "InstallerFixture.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "platform/IniFile.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installertest::CopyPeer;

class TendrixBootRealPeers : public installertest::InstallerTest {};

TEST_F(TendrixBootRealPeers, RegistersItsClientLibraryAndFindsNoUpdate) {
  fakeupgrade::FakeUpgradeServer server;
  const int port = server.Start();
  server.SetReply(fakeupgrade::HeadOnlyReply("0001", "无更新"));
  const fs::path boot = vltest::DriveDir() / "Vorelta" / "CommonFiles" / "Tendrix";
  fs::create_directories(boot);
  CopyPeer("TendrixBoot", boot);
  CopyPeer("libQPGrant.so", boot);
  CopyPeer("libTendrixBootBgUp.so", boot);
  CopyPeer("FakeVoreltabgup", boot, "Voreltabgup");
  vltest::WriteFile(boot / "Tendrix", "#!/bin/sh\nexit 0\n");
  fs::permissions(boot / "Tendrix", fs::perms::owner_all);
  vltest::WriteFile(boot / "Version", "[Tendrix]\r\nPID=07380100010000\r\nVer=V1.2.4\r\n");
  vltest::WriteFile(boot / "MainCommunication.ncc",
                    "<R><COMMUNICATIONS><COMMUNICATION><NAME>AUTHCOMMUNICATION</NAME><TIMEOUT>5000</TIMEOUT>"
                    "<COMMUNTYPE>3</COMMUNTYPE><SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>" +
                        std::to_string(port) +
                        "</PORT><SERVERACTION>sqsj/service</SERVERACTION></S></SERVERS></COMMUNICATION>"
                        "</COMMUNICATIONS></R>");

  // Started as the framework starts it: detached, no arguments.
  std::error_code error;
  const platform::ProcessId pid = platform::StartDetached({boot / "TendrixBoot", {}, {}, {}}, error);
  ASSERT_FALSE(error) << error.message();
  const fs::path log = boot / "Log" / "TendrixBoot.log";
  ASSERT_TRUE(vltest::WaitUntil([&] {
    for (const std::string& line : installertest::Lines(log)) {
      if (line.find("MainProc end.") != std::string::npos) return true;
    }
    return false;
  }, 90s));
  ASSERT_TRUE(vltest::WaitUntil([&] { return !platform::IsProcessRunning(pid); }, 30s));

  platform::IniFile registry(boot / "QPUpdate.ini");
  const auto ids = registry.ReadSection("ClientInfo");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(qpupdate::GetParamValue(registry.ReadString("ClientInfo", ids[0], ""), "libPath"),
            (boot / "libTendrixBootBgUp.so").string());
  EXPECT_FALSE(server.Requests().empty());
  bool asked = false, ok = false;
  for (const std::string& line : installertest::Lines(log)) {
    asked = asked || line.find("QPAuthorize.UpgradeOnline :07380100010000=V1.2.4;") != std::string::npos;
    ok = ok || line.find("QPAuthorize.UpgradeOnline ok:") != std::string::npos;
  }
  EXPECT_TRUE(asked);
  EXPECT_FALSE(ok);
  vltest::WriteFile(boot / "quit", "");
  server.Stop();
}

}  // namespace

// The real boot program started by the real framework's UpdateApp from the
// common installer folder, with the real upgrade library beside it, against
// the fake upgrade server on 127.0.0.1 (answering "no update") and the
// stand-in update service of the library's own tests.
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
  vltest::WriteFile(boot / "MainCommunication.ncc", fakeupgrade::CommunicationFileXml(port));

  // A host program of the framework, in a folder of its own, calls UpdateApp
  // and unloads the framework again.
  const fs::path host = vltest::TempDir() / "host";
  CopyPeer("QPGrantDriver", host);
  CopyPeer("libHostara.so", host);
  CopyPeer("libQPGrant.so", host);
  CopyPeer("FakeVoreltabgup", host, "Voreltabgup");
  fs::copy_file(boot / "MainCommunication.ncc", host / "MainCommunication.ncc");
  vltest::WriteFile(host / "MainFest.cfg", R"({"productcode":"1001","version":"01.0.001","areacode":"5101"})");
  // The host keeps the framework loaded until the boot program it started
  // has ended (no update is found, so the stand-in service is sent nothing).
  const fs::path log = boot / "Log" / "TendrixBoot.log";
  vltest::WriteFile(host / "script.txt", "hostara\t" + (host / "libHostara.so").string() + "\t" +
                                             (host / "received.txt").string() + "\t0\t" +
                                             log.parent_path().string() + "\tMainProc end.\n");
  // The driver's own wait has the suite's bound against a hang.
  const platform::RunResult driven = platform::RunAndWait(
      {host / "QPGrantDriver", {(host / "libQPGrant.so").string(), (host / "script.txt").string(), (host / "out.txt").string()},
       host, {}},
      2 * vltest::kHangBound);
  ASSERT_EQ(driven.exitCode, 0);
  EXPECT_EQ(vltest::ReadFile(host / "out.txt").rfind("hostara\t", 0), 0u);
  ASSERT_TRUE(vltest::WaitUntil([&] {
    for (const std::string& line : installertest::Lines(log)) {
      if (line.find("MainProc end.") != std::string::npos) return true;
    }
    return false;
  }, vltest::kHangBound));
  ASSERT_TRUE(vltest::WaitUntil([&] {
    for (const platform::ProcessInfo& process : platform::EnumProcesses()) {
      if (process.exePath == boot / "TendrixBoot") return false;
    }
    return true;
  }, vltest::kHangBound));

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
  vltest::WriteFile(host / "quit", "");
  server.Stop();
}

}  // namespace

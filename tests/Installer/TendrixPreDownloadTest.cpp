// The pre-download registration of the real Tendrix program after its
// update-service stage: PreDownload.cfg completed, the client registry of
// the pre-download folder (read back by the upgrade foundations' registry
// manager), UpdateTaskPersist.dat and the keeper library; unregistration and
// a repeated registration. Also the path and flag rules on their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Installer/Tendrix/ClientInfoMgr.h"
#include "Installer/Tendrix/DaemonInstallService.h"
#include "Installer/common/InstallerUtils.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "TendrixFixture.h"
#include "platform/IniFile.h"
#include "platform/ServiceManager.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using installertest::CopyPeer;
using installertest::Update;

constexpr const char* kImportant = "Vorelta重要升级文件";

fs::path Predown() { return vltest::DriveDir() / "Vorelta" / kImportant; }

class TendrixPreDownload : public installertest::TendrixRun {
 protected:
  // QPEnvUpdate.dat: the peers with the keeper library, a manifest, a
  // QPService.cfg and PreDownload.cfg with "[PID]" paths; the important
  // folder (named in GBK in the archive) with its version, the client's
  // request info and the pre-download update service (a peer program).
  static void MakeUpdatePackage() {
    const fs::path pkg = vltest::TempDir() / "envpkg";
    const fs::path env = pkg / "QPEnvUpdate";
    vltest::WriteFile(env / "InstallManifest.json",
                      R"({"apps":[{"name":"QPEnvUpdate","pid":"P-ENV","version":"V1.0.2",)"
                      R"("path":"%WinDrive%\\Vorelta\\QPEnvUpdate","main":"QPService.exe"}]})");
    CopyPeer("QPService", env);
    CopyPeer("libVLAppRepo.so", env);
    CopyPeer("libVLbgupKeeper.so", env);
    vltest::WriteFile(env / "QPService.cfg", "[cfg]\r\n");
    vltest::WriteFile(env / "PreDownload.cfg",
                      "[PreDownload]\r\nPID=123\r\n"
                      "PreDownloadPath=..\\" + std::string(kImportant) + "\\[pid]\r\n"
                      "PreDownloadVer=..\\" + std::string(kImportant) + "\\[PID]\\Req.ini\r\n"
                      "SevRegUpdatePath=[PID]\\Sev\r\n[Task]\r\npredownEnable=0\r\n");
    const fs::path important = pkg / platform::Utf8ToGbk(kImportant);
    vltest::WriteFile(important / "VlImportVer.ini", "[Update]\r\nVersion=V1.0.3\r\n");
    vltest::WriteFile(important / "123" / "Req.ini", "[INFO]\r\nPRODUCTINFO=A=V1.0.1;B=V2.1.30\r\nNSRSBH=1\r\n");
    CopyPeer("QPIPCService", important, "Voreltabgup");
    Zip(pkg, Inst() / "QPEnvUpdate.dat");
  }
  static std::string Cfg(const std::string& section, const std::string& key) {
    return platform::ini::ReadString(Update() / "PreDownload.cfg", section, key, "<none>");
  }
};

TEST_F(TendrixPreDownload, RegistersUnregistersAndRegistersAgain) {
  MakeUpdatePackage();
  Run({"daemonInstall=1;predownInstall=1;PredownloadRunAtOnce=1"});
  // PreDownload.cfg holds absolute paths.
  const std::string update = installer::UpdateFolder();
  const std::string client = (Predown() / "123").string();
  EXPECT_EQ(Cfg("PreDownload", "PreDownloadPath"), client);
  EXPECT_EQ(Cfg("PreDownload", "PreDownloadVer"), client + "/Req.ini");
  EXPECT_EQ(Cfg("PreDownload", "SevRegUpdatePath"), update + "[PID]/Sev");
  EXPECT_EQ(Cfg("Task", "predownEnable"), "1");
  EXPECT_EQ(platform::ini::ReadString(Predown() / "UpdateTaskPersist.dat", "command", "ImmediateExecOnce", ""), "1");
  const std::string keeper = vltest::ReadFile(Update() / "VLbgupKeeper.cfg");
  EXPECT_NE(keeper.find((Predown() / "Voreltabgup").string()), std::string::npos) << keeper;

  const fs::path registry = Predown() / "QPUpdate.ini";
  const auto ids = platform::ini::ReadSection(registry, "ClientInfo");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(std::regex_match(ids[0], std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
      << ids[0];
  const std::string registered = vltest::ReadFile(registry);

  // Unregistration leaves the client registry byte for byte.
  Run({"daemonInstall=1;predownInstall=2"});
  EXPECT_EQ(Cfg("Task", "predownEnable"), "0");
  EXPECT_EQ(vltest::ReadFile(Update() / "VLbgupKeeper.cfg").find((Predown() / "Voreltabgup").string()),
            std::string::npos);
  EXPECT_EQ(vltest::ReadFile(registry), registered);

  // The registry as the upgrade foundations read it.
  {
    qpupdate::TQPEnvUpgradeRegMgr manager(registry);
    ASSERT_TRUE(manager.Initialize()) << manager.MessageText();
    ASSERT_EQ(manager.ClientCount(), 1u);
    qpupdate::TQPEnvClientInfo& entry = manager.Client(0);
    EXPECT_EQ(entry.regId, ids[0]);
    EXPECT_EQ(entry.libPath, client + "/Req.ini");
    EXPECT_TRUE(entry.autoUpdate);
    EXPECT_TRUE(entry.autoInstall);
    ASSERT_EQ(manager.LoadUpgradeQueue(entry), 0) << manager.MessageText();
    ASSERT_EQ(entry.queue.Count(), 2u);
    const auto* a = entry.queue.Find("A");
    const auto* b = entry.queue.Find("B");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->curVer, "V01.0.001");
    EXPECT_EQ(a->upgradeVer, "V01.0.001");
    EXPECT_EQ(b->curVer, "V02.1.030");
    EXPECT_EQ(a->status, 0);
  }

  // A new registration of the same client keeps its id and its status
  // section (changed here to show that it is not rebuilt).
  platform::ini::WriteString(registry, "UpgradeStatus_" + ids[0], "A", "curVer=V09.9.999;status=0");
  Run({"daemonInstall=1;predownInstall=1"});
  EXPECT_EQ(platform::ini::ReadSection(registry, "ClientInfo"), ids);
  EXPECT_EQ(platform::ini::ReadString(registry, "UpgradeStatus_" + ids[0], "A", ""), "curVer=V09.9.999;status=0");
  EXPECT_EQ(Cfg("Task", "predownEnable"), "1");
}

// A registration whose request file changed has its status lines rebuilt,
// but not while an install journal of the registration is open: the
// pre-download update service's recovery decides by those lines, and the
// request file may name a version that install left half-way. The lines
// stay then, and only a product without a line gets one.
TEST_F(TendrixPreDownload, AChangedRequestFileKeepsTheLinesOfAnOpenInstall) {
  struct Case {
    const char* name;
    const char* journal;  // below the package folder; nullptr: none
    bool beside;          // in the backup folder of the line's package instead
    bool kept;
  };
  const std::vector<Case> cases = {
      {"no journal", nullptr, false, false},
      {"open below the package folder", R"({"op":"begin"})", false, true},
      {"open beside the line's package", R"({"op":"begin"})", true, true},
      {"finished", "{\"op\":\"begin\"}\n{\"op\":\"status\",\"status\":\"finished\"}", false, false},
  };
  MakeUpdatePackage();
  const std::string id = "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}";
  const fs::path registry = Predown() / "QPUpdate.ini";
  const std::string client = (Predown() / "123").string();
  const fs::path elsewhere = vltest::TempDir() / "elsewhere";
  const std::string section = "UpgradeStatus_" + id;
  const std::string lineA = "curVer=V01.0.001;upgradeVer=V01.0.002;path=" + (elsewhere / "A_1.dat").string() +
                            ";status=3;md5=AB;lastUpdateTime=2026-01-01 00:00:00";
  // A product the request file no longer names.
  const std::string lineX = "curVer=V09.0.001;upgradeVer=V09.0.001;path=;status=0;md5=;lastUpdateTime=2026-01-01 00:00:00";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(qpupdate::PackageFolder(id));
    fs::remove_all(elsewhere);
    if (c.journal != nullptr) {
      const fs::path backup = c.beside ? elsewhere / "A_1_Backup" : fs::path(qpupdate::PackageFolder(id)) / "B_0_Backup";
      vltest::WriteFile(backup / "install.journal", std::string(c.journal) + "\n");
    }
    // Registered before with another request file.
    vltest::WriteFile(registry, "[ClientInfo]\r\n" + id + "=path=" + client + ";exeLst=;libPath=" + client +
                                    "/Old.ini;funcParams=;autoUpdate=1;autoInstall=1;preDeploy=1\r\n[" + section +
                                    "]\r\nA=" + lineA + "\r\nX=" + lineX + "\r\n");
    Run({"daemonInstall=1;predownInstall=1"});
    // The request file is now Req.ini, which names A=V1.0.1;B=V2.1.30.
    const std::string entry = platform::ini::ReadString(registry, "ClientInfo", id, "");
    EXPECT_NE(entry.find("libPath=" + client + "/Req.ini;"), std::string::npos) << entry;
    const std::string a = platform::ini::ReadString(registry, section, "A", "<none>");
    const std::string b = platform::ini::ReadString(registry, section, "B", "<none>");
    const std::string x = platform::ini::ReadString(registry, section, "X", "<none>");
    EXPECT_TRUE(b.starts_with("curVer=V02.1.030;upgradeVer=V02.1.030;path=;status=0;md5=;lastUpdateTime=")) << b;
    if (c.kept) {
      EXPECT_EQ(a, lineA);
      EXPECT_EQ(x, lineX);
    } else {
      EXPECT_TRUE(a.starts_with("curVer=V01.0.001;upgradeVer=V01.0.001;path=;status=0;md5=;lastUpdateTime=")) << a;
      EXPECT_EQ(x, "<none>");
    }
  }
}

TEST_F(TendrixPreDownload, WithoutTheConfigurationOrTheServiceNothingIsRegistered) {
  struct Case {
    const char* name;
    bool config;
    bool service;
  };
  for (const Case& c : std::vector<Case>{{"no PreDownload.cfg", false, true}, {"no Voreltabgup", true, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vltest::DriveDir() / "Vorelta");
    installertest::WriteDebugSwitch("1");
    if (c.config) vltest::WriteFile(Update() / "PreDownload.cfg", "[PreDownload]\r\nPreDownloadPath=x\r\n");
    if (c.service) CopyPeer("QPIPCService", Predown(), "Voreltabgup");
    CopyPeer("libVLbgupKeeper.so");
    Run({"daemonInstall=1;predownInstall=1;PredownloadRunAtOnce=1"});
    EXPECT_FALSE(fs::exists(Predown() / "QPUpdate.ini"));
    EXPECT_FALSE(fs::exists(Predown() / "UpdateTaskPersist.dat"));
    EXPECT_FALSE(fs::exists(Update() / "VLbgupKeeper.cfg"));
    if (c.config) {
      EXPECT_EQ(Cfg("PreDownload", "PreDownloadPath"), "x");
    }
    for (const std::string& name : platform::EnumServices()) platform::DeleteService(name);
  }
}

TEST(PreDownloadRules, ConvertPathToAbsolut) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: no key
    bool replacePid;
    const char* expected;  // with <base> and <drive>; nullptr: no key
  };
  const std::vector<Case> cases = {
      {"relative with [PID]", "[PID]\\Down", true, "<base>123/Down"},
      {"[pid] in another case", "x\\[pid]", true, "<base>x/123"},
      {"no replacement asked", "[PID]\\Down", false, "<base>[PID]/Down"},
      {"drive path", "C:\\Abs\\Dir", true, "<drive>/Abs/Dir"},
      {"absolute path stays", "/abs/dir", true, "/abs/dir"},
      {"dot-dot resolved", "..\\Other\\[PID]", true, "<parent>Other/123"},
      {"empty stays empty", "", true, ""},
      {"absent stays absent", nullptr, true, nullptr},
  };
  const fs::path file = vltest::TempDir() / "cfg" / "PreDownload.cfg";
  const std::string base = (vltest::TempDir() / "base" / "Update").string() + "/";
  const auto expand = [&](std::string text) {
    text = platform::ReplaceNoCase(text, "<base>", base);
    text = platform::ReplaceNoCase(text, "<parent>", (vltest::TempDir() / "base").string() + "/");
    return platform::ReplaceNoCase(text, "<drive>", vltest::DriveDir().string());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vltest::WriteFile(file, c.value == nullptr ? "[PreDownload]\r\n" : std::string("[PreDownload]\r\nP=") + c.value + "\r\n");
    installer::ConvertPathToAbsolut(file, "PreDownload", "P", base, "123", c.replacePid);
    EXPECT_EQ(platform::ini::ReadString(file, "PreDownload", "P", "<none>"),
              c.expected == nullptr ? "<none>" : expand(c.expected));
  }
}

TEST(PreDownloadRules, ClientFlagsReadTheirOwnWay) {
  struct Case {
    const char* text;
    bool autoUpdate, autoInstall, preDeploy;
  };
  const std::vector<Case> cases = {
      {"path=x;autoUpdate=0;autoInstall=1;preDeploy=0", false, true, false},
      {"path=x;autoUpdate=False;autoInstall=true;preDeploy=FALSE", false, true, false},
      {"path=x", true, true, true},
      {"path=x;autoUpdate=2;autoInstall=-1;preDeploy=00", true, true, false},
      {"path=x;autoUpdate=yes;autoInstall=1x;preDeploy=", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const installer::TClientInfo info = installer::TClientInfo::FromText("{ID}", c.text);
    EXPECT_EQ(info.path, "x");
    EXPECT_EQ(info.autoUpdate, c.autoUpdate);
    EXPECT_EQ(info.autoInstall, c.autoInstall);
    EXPECT_EQ(info.preDeploy, c.preDeploy);
  }
  installer::TClientInfo info;
  info.path = "p;q";
  info.libPath = "l=m";
  info.preDeploy = false;
  EXPECT_EQ(info.Text(), "path=p&lim%q;exeLst=;libPath=l&eq%m;funcParams=;autoUpdate=1;autoInstall=1;preDeploy=0");
}

}  // namespace

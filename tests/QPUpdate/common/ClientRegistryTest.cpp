#include <gtest/gtest.h>

#include <filesystem>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_InstallJournal.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "platform/IniFile.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;

namespace {

constexpr const char* kHexId = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kGuidId = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";

class ClientRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    ini = vltest::TempDir() / "host" / "QPUpdate.ini";
    client = vltest::TempDir() / "client one";
    fs::create_directories(client);
    fs::create_directories(ini.parent_path());
    library = (vltest::BinDir() / "libQPTestClient.so").string();
    ConfigureUpgradeLog(vltest::TempDir() / "log", "QPGrant", true);
  }

  std::string Line(const std::string& section, const std::string& key) const {
    return platform::ini::ReadString(ini, section, key, "<none>");
  }

  std::unique_ptr<TQPEnvClientInfo> Entry(TQPEnvUpgradeRegMgr& mgr, const std::string& lib) {
    auto e = mgr.NewClientInfo();
    e->path = client.string();
    e->exeLst = {"Vantrel", "my tool"};
    e->libPath = lib;
    e->productName = "税务";
    e->showUpdateUI = true;
    return e;
  }

  fs::path ini, client;
  std::string library;
};

TEST_F(ClientRegistry, LoadsBothIdFormsPrunesMissingFoldersAndReadsStatusLines) {
  const std::string dir = client.string() + "/";
  vltest::WriteFile(client / "~nsrsbh.txt", "9111,9222\r\n");
  vltest::WriteFile(ini,
                    "[ClientInfo]\r\n" + std::string(kHexId) + "=path=" + dir + ";exeLst=a,\"b c\";libPath=" + library +
                        ";regTime=2026-01-02 03:04:05;autoUpdate=1;autoInstall=0;preDeploy=1;ProductName=P&eq%Q;"
                        "nsrsbhlist=" + dir + "~nsrsbh.txt;\r\n" +
                        kGuidId + "=path=" + client.string() + ";exeLst=x;regTime=garbage;autoUpdate=true;\r\n"
                        "DEADBEEFDEADBEEFDEADBEEFDEADBEEF=path=" + (vltest::TempDir() / "gone").string() + "/;\r\n"
                        "[upgradestatus_" + kHexId + "]\r\n"
                        "1001=curVer=V01.2.003;upgradeVer=V01.3.000;path=/p.zip;status=2;md5=AB;lastUpdateTime=2026-01-02 00:00:00;\r\n"
                        "1002=curVer=V01.0.000;status=x1;\r\n");
  TQPEnvUpgradeRegMgr mgr(ini);
  ASSERT_TRUE(mgr.Initialize());
  ASSERT_EQ(mgr.ClientCount(), 2u);

  const TQPEnvClientInfo* hex = mgr.FindByRegId(platform::LowerCase(kHexId));
  ASSERT_NE(hex, nullptr);
  EXPECT_EQ(hex->libPath, library);
  EXPECT_EQ(hex->exeLst, (TStringList{"a", "b c"}));
  EXPECT_TRUE(hex->autoUpdate);
  EXPECT_FALSE(hex->autoInstall);
  EXPECT_TRUE(hex->preDeploy);
  EXPECT_EQ(hex->productName, "P=Q");
  EXPECT_EQ(hex->nsrsbhList, "9111,9222");
  EXPECT_EQ(platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", hex->regTime), "2026-01-02 03:04:05");
  ASSERT_EQ(hex->queue.Count(), 2u);
  const TQPEnvUpgradeStatusInfo* p1 = hex->queue.Find("1001");
  EXPECT_EQ(p1->upgradeVer, "V01.3.000");
  EXPECT_EQ(p1->status, 2);
  EXPECT_TRUE(p1->pending);
  EXPECT_EQ(p1->owner, hex);
  EXPECT_EQ(hex->queue.Find("1002")->status, 0);
  EXPECT_FALSE(hex->queue.Find("1002")->pending);

  const TQPEnvClientInfo* guid = mgr.FindByRegId(kGuidId);
  ASSERT_NE(guid, nullptr);
  EXPECT_FALSE(guid->autoUpdate);  // only "1" is true
  EXPECT_EQ(guid->path, dir);       // written without its separator
  EXPECT_EQ(hex->path, dir);
  EXPECT_NEAR(guid->regTime, platform::Now(), 1.0 / 24);  // unreadable time: now
  EXPECT_EQ(mgr.FindByPath(client.string()), hex);        // first registration of the folder

  EXPECT_EQ(Line("ClientInfo", "DEADBEEFDEADBEEFDEADBEEFDEADBEEF"), "<none>");
  EXPECT_NE(Line("ClientInfo", kGuidId), "<none>");
}

// ShowUpdateUI hides the windows only when it is "0": a registration
// without the item (as the daemon installer writes them) shows them.
TEST_F(ClientRegistry, ShowUpdateUIIsOnUnlessZero) {
  struct Case {
    const char* name;
    std::string item;
    bool shown;
  };
  const Case cases[] = {
      {"no item", "", true},         {"1", "ShowUpdateUI=1;", true},      {"0", "ShowUpdateUI=0;", false},
      {"empty", "ShowUpdateUI=;", true}, {"true", "ShowUpdateUI=true;", true}, {"00", "ShowUpdateUI=00;", true},
  };
  const std::string dir = client.string() + "/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vltest::WriteFile(ini, std::string("[ClientInfo]\r\n") + kGuidId + "=path=" + dir + ";exeLst=a;autoUpdate=1;" +
                               c.item + "preDeploy=1;\r\n");
    TQPEnvUpgradeRegMgr mgr(ini);
    ASSERT_TRUE(mgr.Initialize());
    ASSERT_NE(mgr.FindByRegId(kGuidId), nullptr);
    EXPECT_EQ(mgr.FindByRegId(kGuidId)->showUpdateUI, c.shown);
  }
}

TEST_F(ClientRegistry, RegistrationCallsTheClientLibraryAndQueuesVersionedProducts) {
  TQPEnvUpgradeRegMgr mgr(ini);
  ASSERT_TRUE(mgr.Initialize());
  auto entry = Entry(mgr, library);
  entry->nsrsbhList = "A,B";
  ASSERT_EQ(mgr.RegBackgroundUpdate(std::move(entry), "products=1001&eq%V1.2.3&lim%1002&eq%1.0.0&lim%1003&eq%v2.0.1;",
                                    true),
            0)
      << mgr.MessageText();
  const std::string id = mgr.LastRegId();
  ASSERT_EQ(id.size(), 32u);

  // The taxpayer-id file holds the entry's list; the client library, handed
  // KVTGUID=<id>, answered the taxpayer id, which stays apart from it.
  EXPECT_EQ(vltest::ReadFile(client / "~nsrsbh.txt"), "A,B\r\n");
  ASSERT_NE(mgr.FindByRegId(id), nullptr);
  EXPECT_EQ(mgr.FindByRegId(id)->nsrsbh, "NSR" + id);
  EXPECT_EQ(mgr.FindByRegId(id)->nsrsbhList, "A,B");
  const std::string line = Line("ClientInfo", id);
  const std::string dir = client.string() + "/";
  EXPECT_TRUE(line.starts_with("path=" + dir + ";exeLst=Vantrel,\"my tool\";libPath=" + library + ";regTime=")) << line;
  EXPECT_TRUE(line.ends_with(";autoUpdate=1;autoInstall=1;ProductName=税务;nsrsbhlist=" + dir +
                             "~nsrsbh.txt;ShowUpdateUI=1;"))
      << line;

  const std::string section = std::string("UpgradeStatus_") + id;
  EXPECT_TRUE(Line(section, "1001").starts_with("curVer=V01.2.003;upgradeVer=V01.2.003;path=;status=0;md5=;lastUpdateTime="));
  EXPECT_EQ(Line(section, "1002"), "<none>");  // a version without "V" is not queued
  EXPECT_TRUE(Line(section, "1003").starts_with("curVer=V02.0.001;"));
  const TQPEnvClientInfo* loaded = mgr.FindByRegId(id);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->queue.Count(), 2u);

  // A fresh manager reads back what was written.
  TQPEnvUpgradeRegMgr again(ini);
  ASSERT_TRUE(again.Initialize());
  ASSERT_NE(again.FindByRegId(id), nullptr);
  EXPECT_EQ(again.FindByRegId(id)->exeLst, (TStringList{"Vantrel", "my tool"}));
  EXPECT_EQ(again.FindByRegId(id)->queue.Count(), 2u);
}

TEST_F(ClientRegistry, RegisteringTheSameFolderAgainKeepsTheIdAndLeavesEqualVersionsAlone) {
  TQPEnvUpgradeRegMgr mgr(ini);
  ASSERT_TRUE(mgr.Initialize());
  ASSERT_EQ(mgr.RegBackgroundUpdate(Entry(mgr, library), "products=1001&eq%V1.2.3;", true), 0);
  const std::string id = mgr.LastRegId();
  const std::string section = std::string("UpgradeStatus_") + id;
  // Another writer adds items and moves the product on.
  platform::ini::WriteString(ini, "ClientInfo", id, Line("ClientInfo", id) + "funcParams=x;preDeploy=1;");
  const std::string moved = "curVer=V01.2.003;upgradeVer=V01.3.000;path=/pkg.zip;status=3;md5=AA;lastUpdateTime=2026-01-01 00:00:00;";
  platform::ini::WriteString(ini, section, "1001", moved);

  TQPEnvUpgradeRegMgr second(ini);
  ASSERT_TRUE(second.Initialize());
  auto entry = Entry(second, library);
  entry->path = client.string() + "/";  // same folder, other spelling
  ASSERT_EQ(second.RegBackgroundUpdate(std::move(entry), "products=1001&eq%V01.2.003;", true), 0);
  EXPECT_EQ(second.LastRegId(), id);
  EXPECT_EQ(second.ClientCount(), 1u);
  EXPECT_EQ(Line("ClientInfo", id).find("funcParams"), std::string::npos);
  EXPECT_EQ(Line("ClientInfo", id).find("preDeploy"), std::string::npos);
  EXPECT_EQ(Line(section, "1001"), moved);
  // The registration that took over the entry still reaches its library.
  EXPECT_EQ(second.FindByRegId(id)->libPath, library);
  TUpdateRequestInfo info;
  EXPECT_TRUE(second.FindByRegId(id)->GetUpdateRequestInfo("KVTGUID=k;", info));
  EXPECT_EQ(info.nsrsbh, "NSRk");
  EXPECT_EQ(info.swjgdm, "14403000000");
  EXPECT_EQ(info.funcParams, "KVTGUID=k;seen=1;");

  // A new version re-queues the product with status 0.
  ASSERT_EQ(second.RegBackgroundUpdate(Entry(second, library), "products=1001&eq%V1.2.4;", true), 0);
  EXPECT_TRUE(Line(section, "1001").starts_with("curVer=V01.2.004;upgradeVer=V01.2.004;path=;status=0;"));
}

// A client that reports a version the service is still installing (or has
// cut off) leaves the product line alone while the install journal of one
// of its packages is open: the service's recovery decides by the line.
TEST_F(ClientRegistry, RegistrationKeepsTheLineOfAnOpenInstall) {
  const fs::path packages = vltest::TempDir() / "packages";
  const std::string moved = "curVer=V01.2.003;upgradeVer=V01.2.005;path=" + (packages / "a.zip").string() + "," +
                            (packages / "b.zip").string() + ";status=3;md5=AA,BB;lastUpdateTime=2026-01-01 00:00:00;";
  const struct {
    const char* ending;  // of b.zip's journal; nullptr: no journal
    bool kept;
  } cases[] = {{"", true}, {"installed", true}, {"rolledback", false}, {"finished", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending ? c.ending : "no journal");
    fs::remove_all(packages);
    fs::create_directories(packages / "a_Backup");
    vltest::WriteFile(packages / "a_Backup" / kInstallJournalName,
                      "{\"op\":\"begin\"}\n{\"op\":\"status\",\"status\":\"finished\"}\n");
    if (c.ending != nullptr) {
      fs::create_directories(packages / "b_Backup");
      std::string journal = "{\"op\":\"begin\"}\n{\"op\":\"step\",\"i\":0}\n";
      if (*c.ending) journal += std::string("{\"op\":\"status\",\"status\":\"") + c.ending + "\"}\n";
      vltest::WriteFile(packages / "b_Backup" / kInstallJournalName, journal + "{\"op\":\"sta");
    }
    TQPEnvUpgradeRegMgr mgr(ini);
    ASSERT_TRUE(mgr.Initialize());
    ASSERT_EQ(mgr.RegBackgroundUpdate(Entry(mgr, library), "products=1001&eq%V1.2.3;", true), 0);
    const std::string section = std::string("UpgradeStatus_") + mgr.LastRegId();
    platform::ini::WriteString(ini, section, "1001", moved);

    TQPEnvUpgradeRegMgr client(ini);
    ASSERT_TRUE(client.Initialize());
    ASSERT_EQ(client.RegBackgroundUpdate(Entry(client, library), "products=1001&eq%V1.2.5;", true), 0);
    if (c.kept) {
      EXPECT_EQ(Line(section, "1001"), moved);
    } else {
      EXPECT_TRUE(Line(section, "1001").starts_with("curVer=V01.2.005;upgradeVer=V01.2.005;path=;status=0;"))
          << Line(section, "1001");
    }
  }
}

// Only an id that names a package folder of its own has that folder
// searched for open journals: "../.." names the drive root and "." the
// folder of every registration's packages, where a journal belongs to no
// install of this registration and must not keep its line from the version
// its client reports.
TEST_F(ClientRegistry, OnlyAnIdNamingItsOwnPackageFolderIsSearchedForJournals) {
  const struct {
    const char* id;
    const char* below;  // the journal's place below the folder the id names
    bool kept;
  } cases[] = {
      {"../..", "foo_Backup", false},
      {".", "other/foo_Backup", false},
      {kHexId, "foo_Backup", true},
  };
  // The folder of the package folders is there, as on any machine the
  // update service ran on: "../.." leads out of it.
  fs::create_directories(vltest::DriveDir() / "Vorelta" / "Temp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path backup = fs::path(PackageFolder(c.id)).lexically_normal() / c.below;
    fs::remove_all(backup);
    fs::create_directories(backup);
    vltest::WriteFile(backup / kInstallJournalName, "{\"op\":\"begin\"}\n");
    const std::string section = std::string("UpgradeStatus_") + c.id;
    const std::string v5 = "curVer=V01.2.005;upgradeVer=V01.2.005;path=;status=0;md5=;lastUpdateTime=2026-01-01 00:00:00;";
    vltest::WriteFile(ini, "[ClientInfo]\r\n" + std::string(c.id) + "=path=" + client.string() + "/;libPath=" + library +
                               ";autoUpdate=1;autoInstall=1;\r\n[" + section + "]\r\n1001=" + v5 + "\r\n");
    TQPEnvUpgradeRegMgr mgr(ini);
    ASSERT_TRUE(mgr.Initialize());
    ASSERT_EQ(mgr.RegBackgroundUpdate(Entry(mgr, library), "products=1001&eq%V1.2.6;", true), 0);
    EXPECT_EQ(mgr.LastRegId(), c.id);
    if (c.kept) {
      EXPECT_EQ(Line(section, "1001"), v5);
    } else {
      EXPECT_TRUE(Line(section, "1001").starts_with("curVer=V01.2.006;upgradeVer=V01.2.006;path=;status=0;"))
          << Line(section, "1001");
    }
    fs::remove_all(backup);
  }
}

TEST_F(ClientRegistry, FailuresAndRequestSources) {
  TQPEnvUpgradeRegMgr mgr(ini);
  ASSERT_TRUE(mgr.Initialize());
  auto missing = Entry(mgr, library);
  missing->path = (vltest::TempDir() / "nowhere").string();
  EXPECT_EQ(mgr.RegBackgroundUpdate(std::move(missing), "", true), -1);
  EXPECT_EQ(mgr.MessageText(), "该客户端[" + (vltest::TempDir() / "nowhere").string() + "]路径不存在，请检查！\r\n");

  // A library without the export: the registration goes on with empty answers.
  auto noExport = Entry(mgr, (vltest::BinDir() / "libQPTestNoExport.so").string());
  EXPECT_EQ(mgr.RegBackgroundUpdate(std::move(noExport), "", true), 0);
  EXPECT_EQ(mgr.MessageText(), "获取企业产品信息失败！\r\n");
  EXPECT_FALSE(fs::exists(client / "~nsrsbh.txt"));  // background with no taxpayer ids

  // Without a library the entry's own values count; a foreground
  // registration writes its (empty) list to the file, not its taxpayer id.
  auto plain = Entry(mgr, "");
  plain->nsrsbh = "9100";
  plain->productList = "2001=V3.1.1";
  EXPECT_EQ(mgr.RegBackgroundUpdate(std::move(plain), "", false), 0);
  EXPECT_EQ(vltest::ReadFile(client / "~nsrsbh.txt"), "\r\n");
  EXPECT_TRUE(Line(std::string("UpgradeStatus_") + mgr.LastRegId(), "2001").starts_with("curVer=V03.1.001;"));

  // An .ini as the request source: section INFO, company settings first.
  vltest::WriteFile(vltest::TempDir() / "req.ini", "[INFO]\r\nPRODUCTINFO=3001=V1.0.0\r\nNSRSBH=\r\nSWJGDM=137\r\n");
  TQPEnvClientInfo fromIni;
  fromIni.libPath = (vltest::TempDir() / "req.INI").string();
  vltest::WriteFile(vltest::TempDir() / "req.INI", vltest::ReadFile(vltest::TempDir() / "req.ini"));
  TUpdateRequestInfo info;
  ASSERT_TRUE(fromIni.GetUpdateRequestInfo("a=1;", info));
  EXPECT_EQ(info.productInfo, "3001=V1.0.0");
  EXPECT_EQ(info.nsrsbh, "1234");
  EXPECT_EQ(info.swjgdm, "137");
  EXPECT_EQ(info.funcParams, "");  // a missing FUNCPARAMS replaces the caller's text with nothing
  vltest::WriteFile(vltest::DriveDir() / "Vorelta" / "Common" / "VLCommon.ini", "[QYXX]\r\nQYSBH=91440300\r\nSWJGDM=144\r\n");
  ASSERT_TRUE(fromIni.GetUpdateRequestInfo("a=1;", info));
  EXPECT_EQ(info.nsrsbh, "91440300");
  EXPECT_EQ(info.swjgdm, "144");
}

TEST_F(ClientRegistry, ManagerNeedsAKnownRegistrationForAStatus) {
  TQPEnvUpgradeRegMgr mgr(ini);
  ASSERT_TRUE(mgr.Initialize());
  EXPECT_EQ(mgr.NewUpgradeStatus(kHexId, "1001"), nullptr);
  ASSERT_EQ(mgr.RegBackgroundUpdate(Entry(mgr, ""), "", false), 0);
  auto status = mgr.NewUpgradeStatus(platform::LowerCase(mgr.LastRegId()), "1001");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->regId, mgr.LastRegId());
  status->curVer = "V01.0.000";
  EXPECT_EQ(mgr.SaveUpgradeStatus(*status, 4), 0);
  EXPECT_EQ(status->status, 4);
  EXPECT_TRUE(Line(std::string("UpgradeStatus_") + mgr.LastRegId(), "1001").find(";status=4;") != std::string::npos);
}

// A status line keeps its package lists (files, sizes, digests) through a
// status change: a writer never drops the sizes another one stored.
TEST_F(ClientRegistry, StatusLineKeepsPackageLists) {
  vltest::WriteFile(ini, "[ClientInfo]\r\n" + std::string(kHexId) + "=path=" + client.string() + "/;\r\n[UpgradeStatus_" +
                             kHexId + "]\r\n1001=curVer=V01.0.000;upgradeVer=V01.0.002;path=/p/a.dat,/p/b.dat;"
                             "filesize=10,20;status=1;md5=aa,bb;\r\n");
  TQPEnvUpgradeRegMgr mgr(ini);
  ASSERT_TRUE(mgr.Initialize());
  ASSERT_NE(mgr.FindByRegId(kHexId), nullptr);
  TQPEnvUpgradeStatusInfo* entry = mgr.FindByRegId(kHexId)->queue.FindByProduct("1001");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->path, "/p/a.dat,/p/b.dat");
  EXPECT_EQ(entry->filesize, "10,20");
  EXPECT_EQ(entry->md5, "aa,bb");
  ASSERT_EQ(mgr.SaveUpgradeStatus(*entry, 2), 0);
  TQPEnvUpgradeRegMgr again(ini);
  ASSERT_TRUE(again.Initialize());
  ASSERT_NE(again.FindByRegId(kHexId), nullptr);
  const TQPEnvUpgradeStatusInfo* reread = again.FindByRegId(kHexId)->queue.FindByProduct("1001");
  ASSERT_NE(reread, nullptr);
  EXPECT_EQ(reread->status, 2);
  EXPECT_EQ(reread->path, "/p/a.dat,/p/b.dat");
  EXPECT_EQ(reread->filesize, "10,20");
  EXPECT_EQ(reread->md5, "aa,bb");
}

// The start-up clean-up removes a registry only on a positive sign of the
// old format; package paths in either current package folder keep it.
TEST_F(ClientRegistry, OldFormatCleanUpTable) {
  const fs::path drive = vltest::DriveDir();
  struct Case {
    std::string packagePath;
    bool removed;
  };
  const Case cases[] = {
      {(drive / "Vorelta" / "mrtqvdtemp" / "Temp" / "a.zip").string(), false},
      {(drive / "Vorelta" / "Temp" / kHexId / "pkg.zip").string(), false},
      {"", false},
      {(drive / "OldCache" / "pkg.zip").string(), true},
      // The same folders written in another case are the same folders.
      {"C:\\VORELTA\\MRTQVDTEMP\\TEMP\\a.zip", false},
      {(drive / "vorelta" / "TEMP" / kHexId / "pkg.zip").string(), false},
      {"C:\\Vorelta\\MrtqvdTemp\\Other\\a.zip", true},
  };
  for (const Case& c : cases) {
    vltest::WriteFile(ini, "[ClientInfo]\r\n" + std::string(kHexId) + "=path=/x/;\r\n[UpgradeStatus_" + kHexId +
                               "]\r\n1001=curVer=V01.0.000;path=" + c.packagePath + ";status=1;\r\n");
    EXPECT_EQ(RemoveOldQPUpdateIni(ini), c.removed) << c.packagePath;
    EXPECT_EQ(fs::exists(ini), !c.removed) << c.packagePath;
  }
  EXPECT_FALSE(RemoveOldQPUpdateIni(ini));  // no file
}

}  // namespace

// A client library that reports an error (the framework with a broken
// manifest): no answer is taken from it; the registration goes on as with a
// library that cannot answer.
TEST_F(ClientRegistry, ClientLibraryReportingAnError) {
  TQPEnvClientInfo entry;
  entry.libPath = library;
  TUpdateRequestInfo info;
  EXPECT_FALSE(entry.GetUpdateRequestInfo("broken=1;products=1001=V1;", info));
  ASSERT_TRUE(entry.GetUpdateRequestInfo("products=1001=V1;", info));
  EXPECT_EQ(info.productInfo, "1001=V1");

  TQPEnvUpgradeRegMgr mgr(ini);
  ASSERT_TRUE(mgr.Initialize());
  EXPECT_EQ(mgr.RegBackgroundUpdate(Entry(mgr, library), "broken=1;products=1001=V1;", true), 0);
  EXPECT_EQ(mgr.MessageText(), "获取企业产品信息失败！\r\n");
  EXPECT_EQ(Line(std::string("UpgradeStatus_") + mgr.LastRegId(), "1001"), "<none>");
}

// The queue status looks at the active entries only.
TEST(UpgradeQueue, StatusOfTheActiveEntries) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, bool>> entries;  // status, active
    int status;
    const char* text;
  } cases[] = {
      {"empty", {}, 0, ""},
      {"none active", {{1, false}, {2, false}}, 0, ""},
      {"lowest active status", {{4, true}, {2, true}, {3, true}}, 2, "4, 2, 3"},
      {"inactive 1 ignored", {{1, false}, {3, true}}, 3, "3"},
      {"an active 0 wins", {{1, true}, {0, true}}, 0, "1, 0"},
      {"unknown status only", {{7, true}}, 0, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQPEnvUpgradeQueue queue;
    int n = 0;
    for (const auto& [status, active] : c.entries) {
      auto item = std::make_unique<TQPEnvUpgradeStatusInfo>();
      item->productCode = "P" + std::to_string(n++);
      item->status = status;
      item->pending = active;
      queue.Add(std::move(item));
    }
    EXPECT_EQ(queue.GetQueueStatus(), c.status);
    EXPECT_EQ(queue.GetQueueStatusText(), c.text);
    queue.ClearActive();
    EXPECT_EQ(queue.GetQueueStatus(), 0);
    EXPECT_EQ(queue.GetQueueStatusText(), "");
    if (!c.entries.empty()) {
      EXPECT_EQ(queue.FindByProduct("p0"), &queue[0]);
    }
  }
}

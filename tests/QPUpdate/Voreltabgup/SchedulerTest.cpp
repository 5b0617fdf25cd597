// The upgrade scheduler over a real client registry (QPUpdate.ini), a
// client whose request information is the ini form, and package files on
// disk: the install checks and their statuses, the pass's state machine,
// the end of an installation, and the passes of a run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <optional>

#include "QPUpdate/Voreltabgup/f_QPEnvUpgradeScheduler.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_InstallJournal.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "base/codecs/MD5.h"
#include "platform/DateTime.h"
#include "platform/FileOps.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "support/TestSupport.h"

namespace {

using namespace voreltabgup;
namespace fs = std::filesystem;

// The same id is the key in [ClientInfo], the tail of the [UpgradeStatus_...] section name and the
// argument of PackageFolder, so that the registration, its status lines and its package files
// belong together.
constexpr const char* kRegId = "0123456789abcdef0123456789abcdef";

// Events with one handler set.
template <typename Handler, typename Fn>
TSchedulerEvents With(Handler TSchedulerEvents::*field, Fn fn) {
  // The handler is named by a pointer to member, so one helper serves every event type. All other
  // handlers keep their default, which lets a test show what the scheduler does when nobody
  // answers them.
  TSchedulerEvents events;
  events.*field = fn;
  return events;
}

// Keeps just the numbers of the notices, in the order they arrive, so a test can compare a whole
// sequence and also notice a notice that came twice or should not have come.
struct RecordingWindow : IUpgradeNotifyWindow {
  void DownloadNotify(const TDownloadRec& record) override { downloads.push_back(record.Step); }
  void InstallNotify(const TInstallRec& record) override { installs.push_back(record.State); }
  std::vector<int> downloads, installs;
};

// Each test writes the client's ini, the packages and QPUpdate.ini first, then builds a registry
// and a scheduler over them. Results are mostly read back from disk, so a change that stayed in
// memory would not pass.
class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    qpupdate::ConfigureUpgradeLog(vltest::TempDir() / "log", "Voreltabgup", true);
    host = vltest::TempDir() / "host";
    client = vltest::TempDir() / "client";
    // The folder is asked from the same function the program offers for it and not built under the
    // temporary directory, so that package files and journals lie where the scheduler looks for
    // this registration.
    packages = qpupdate::PackageFolder(kRegId);
    fs::create_directories(host);
    fs::create_directories(client);
    fs::create_directories(packages);
    // This ini lies in a common folder outside host and client. A Frame=1 entry left there by
    // FrameProductsSortFirstAndInstallWhereTheClientSays would change the sort keys that other
    // tests expect, for example ".P1_0" to "!.P1_0".
    fs::remove(platform::known::CommonFile(platform::known::kInstallPathIni));
  }
  void TearDown() override { qpupdate::ResetUpgradeLog(); }

  // The client's request information (ini form).
  void ClientInfo(const std::string& productInfo, const std::string& funcParams = "") {
    // The path must stay the one that Registry writes as libPath, as this is how the registration
    // leads to the client's versions. Each call replaces the file, so a loop can give every case
    // its own PRODUCTINFO.
    vltest::WriteFile(client / "client.ini",
                      "[INFO]\r\nPRODUCTINFO=" + productInfo + "\r\nFUNCPARAMS=" + funcParams + "\r\n");
  }

  // A package file with `bytes`; its MD5 in upper case.
  std::string Package(const std::string& name, const std::string& bytes) {
    // The digest is taken from the text and not from the written file, so it is an independent
    // value for the check to meet. An existing file of the same name is overwritten.
    const fs::path file = packages / name;
    vltest::WriteFile(file, bytes);
    return codecs::Md5Hex(codecs::Md5OfText(bytes), codecs::HexCase::Upper);
  }

  // Replaces the whole QPUpdate.ini, so nothing of an earlier case's status survives. `statusLine`
  // must begin with "P1=", since StatusLine reads that key, and the call has to come before the
  // test's registry object is initialized from the file.
  void Registry(const std::string& flags, const std::string& statusLine) {
    vltest::WriteFile(host / "QPUpdate.ini",
                      "[ClientInfo]\r\n" + std::string(kRegId) + "=path=" + client.string() + "/;exeLst=client;libPath=" +
                          (client / "client.ini").string() + ";regTime=2026-01-02 03:04:05;" + flags + "\r\n" +
                          "[UpgradeStatus_" + kRegId + "]\r\n" + statusLine + "\r\n");
  }

  // Reads in two steps: the ini value of P1 is itself a list of key=value parts. From
  // "curVer=V01.0.001;upgradeVer=V01.0.002;status=2;" the key "status" gives "2". It goes to the
  // file and not to the registry object, so it proves that a change was saved.
  std::string StatusLine(const std::string& key) const {
    const std::string line = platform::ini::ReadString(host / "QPUpdate.ini", std::string("UpgradeStatus_") + kRegId,
                                                       "P1", "");
    return qpupdate::GetParamValueTrimmed(line, key);
  }

  // A registration whose install of P1 (V01.0.001 -> V01.0.002) a kill
  // left open after it replaced a.txt, and a.txt held against deletion by
  // `hold`, so that its recovery cannot finish; the product line.
  std::string InstallLeftOpenAndHeld(platform::FileHold& hold) {
    ClientInfo("P1=V1.0.1");
    // The backup folder below carries the same name with "_Backup" in place of ".zip". The two
    // must stay in step, because the journal in that folder is what marks this package's install
    // as open.
    const fs::path file = packages / "P1_V01.0.001_V01.0.002_0.zip";
    const std::string md5 = Package(file.filename().string(), "package bytes");
    const std::string line =
        "P1=curVer=V01.0.001;upgradeVer=V01.0.002;path=" + file.string() + ";status=3;md5=" + md5 + ";";
    Registry("autoUpdate=1;autoInstall=1;", line);
    const fs::path backups = packages / "P1_V01.0.001_V01.0.002_0_Backup";
    // The two contents differ so that a test can tell from a.txt alone whether the recovery ran:
    // "new a" means the replaced file is still there, "old a" that the backup was put back.
    vltest::WriteFile(client / "a.txt", "new a");
    vltest::WriteFile(backups / "a.txt", "old a");
    // Three lines of JSON: the begin of the run, step 0 with its target and backup, and a seal up
    // to step 0. No line ends the run, which leaves the journal open. The doubled braces are fmt's
    // escape for single ones; the last line is an argument and not a format, so its braces stand
    // as they are.
    vltest::WriteFile(
        backups / kJournalName,
        fmt::format("{}\n{}\n{}\n", fmt::format(R"({{"op":"begin","installPath":"{}/","record":""}})", client.string()),
                    fmt::format(R"({{"op":"step","i":0,"sealed":true,"target":"{}","backup":"{}","existed":true,)"
                                R"("backupOwned":true,"createdDir":""}})",
                                (client / "a.txt").string(), (backups / "a.txt").string()),
                    R"({"op":"sealed","upto":0})"));
    uint32_t error = 0;
    // The hold is handed to the caller through the reference, because it has to last beyond this
    // function, through the scheduler calls under test. Denying deletion is enough to keep the
    // recovery from putting the old file back.
    hold = platform::FileHold::Hold(client / "a.txt", platform::kDenyDelete, error);
    // A fatal ASSERT is not possible in a function that returns a value, so this only records the
    // failure. The callers assert held() again to stop there.
    EXPECT_TRUE(hold.held()) << error;
    // Drops the three characters "P1=", so the result equals what an ini read of the key P1
    // returns and can be compared with it directly.
    return line.substr(3);
  }

  fs::path host, client, packages;
};

TEST_F(Scheduler, StartInstallChecksVersionsAndPackages) {
  struct Case {
    const char* name;
    const char* productInfo;
    bool writeFile;
    const char* bytes;
    bool listMd5;
    bool wrongMd5;
    const char* flags;
    bool answer;
    // "2" is downloaded and waiting, "0" sends the product back to a new check, and "4" is
    // installed.
    const char* status;      // in QPUpdate.ini afterwards
    bool started;            // the start event was asked
    bool notice14;
    // A package that fails its check is removed, so that a later pass cannot meet it again. It is
    // kept when the install may start and when only the automatic install is switched off.
    bool fileKept;
    const char* upgradeVer;  // afterwards
  };
  // Versions compare by their numbers and not as text: V1.0.1 meets the start V01.0.001, V1.0.0
  // lies below it, and the lower-case v1.0.2 equals V01.0.002. The last is no failure, so it gives
  // status 4 without notice 14. Only the differing MD5 also sets upgradeVer back to the current
  // version.
  const Case cases[] = {
      {"packages whole", "P1=V1.0.1", true, "package bytes", true, false, "autoUpdate=1;autoInstall=1;", true, "2", true,
       false, true, "V01.0.002"},
      {"client without the product's version", "P2=V1.0.1", true, "package bytes", true, false,
       "autoUpdate=1;autoInstall=1;", false, "0", false, true, false, "V01.0.002"},
      {"client below the package's start", "P1=V1.0.0", true, "package bytes", true, false,
       "autoUpdate=1;autoInstall=1;", false, "0", false, true, false, "V01.0.002"},
      {"client already at the update's version", "P1=v1.0.2", true, "package bytes", true, false,
       "autoUpdate=1;autoInstall=1;", false, "4", false, false, false, "V01.0.002"},
      {"package missing", "P1=V1.0.1", false, "", true, false, "autoUpdate=1;autoInstall=1;", false, "0", false, true,
       false, "V01.0.002"},
      {"package empty", "P1=V1.0.1", true, "", true, false, "autoUpdate=1;autoInstall=1;", false, "0", false, true, false,
       "V01.0.002"},
      {"package without MD5", "P1=V1.0.1", true, "package bytes", false, false, "autoUpdate=1;autoInstall=1;", false, "0",
       false, true, false, "V01.0.002"},
      {"package whose MD5 differs", "P1=V1.0.1", true, "package bytes", true, true, "autoUpdate=1;autoInstall=1;", false,
       "0", false, true, false, "V01.0.001"},
      {"automatic install off", "P1=V1.0.1", true, "package bytes", true, false, "autoUpdate=1;autoInstall=0;", false,
       "2", false, false, true, "V01.0.002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientInfo(c.productInfo);
    const fs::path file = packages / "P1_V01.0.001_V01.0.002_0.dat";
    // Takes away the file an earlier case kept, without which "package missing" would find one.
    // Removing a file that does not exist is no error here.
    fs::remove(file);
    // The missing package still gets a well-formed MD5 in its line, so that the case fails for the
    // absent file and not for an absent MD5.
    std::string md5 = c.writeFile ? Package(file.filename().string(), c.bytes) : "0123456789ABCDEF0123456789ABCDEF";
    if (c.wrongMd5) md5 = "00000000000000000000000000000000";
    if (!c.listMd5) md5.clear();
    Registry(c.flags, "P1=curVer=V01.0.001;upgradeVer=V01.0.002;path=" + file.string() + ";status=2;md5=" + md5 +
                          ";lastUpdateTime=2026-01-02 00:00:00;");
    // The registry is read only after the ini is written, and it is declared before the scheduler
    // that works on it, so that it is destroyed after it.
    qpupdate::TQPEnvUpgradeRegMgr registry(host / "QPUpdate.ini");
    ASSERT_TRUE(registry.Initialize());
    TQPEnvUpgradeScheduler scheduler(registry, nullptr);
    RecordingWindow window;
    scheduler.SetNotifyWindow(&window);
    bool started = false;
    std::vector<std::string> products;
    // The product list is copied inside the handler, at the moment the scheduler asks whether it
    // may start, since by then the installer has been filled. Returning true lets the start go on,
    // and DoStartInstall then answers true.
    scheduler.SetEvents(With(&TSchedulerEvents::OnStartInstall, [&](TQPEnvClientState& state) {
      started = true;
      const IInstallProducts& list = state.Installer().Products();
      for (int i = 0; i < list->Count(); ++i) {
        const IInstallProduct p = list->Items(i);
        products.push_back(p->ProductName() + "|" + p->SortKey() + "|" + p->ExpectedMd5());
      }
      return true;
    }));
    ASSERT_TRUE(scheduler.Initialize("task"));
    TQPEnvClientState& state = scheduler.States().For(registry.Client(0));

    EXPECT_EQ(scheduler.DoStartInstall(state), c.answer);
    EXPECT_EQ(StatusLine("status"), c.status);
    EXPECT_EQ(StatusLine("upgradeVer"), c.upgradeVer);
    EXPECT_EQ(started, c.started);
    // Counts the 14s and does not compare the whole list, so other install states would not
    // disturb the check.
    EXPECT_EQ(std::count(window.installs.begin(), window.installs.end(), 14), c.notice14 ? 1 : 0);
    EXPECT_EQ(fs::exists(file), c.fileKept);
    if (c.started) {
      // "P1_0" is the product and the index of its package in the path list. A product that is no
      // frame gets a sort key with a leading dot, and the MD5 from the line is passed on
      // unchanged.
      EXPECT_EQ(products, std::vector<std::string>{"P1_0|.P1_0|" + md5});
    }
  }
}

// Holds args[0] against writing by others until it is killed.
VLTEST_CHILD_MAIN(hold_package) {
  uint32_t error = 0;
  platform::FileHold hold = platform::FileHold::Hold(args.at(0), platform::kDenyWrite, error);
  if (!hold.held()) return 3;
  // The marker is written only once the hold is in place, so a parent that sees it knows that the
  // package is in use. The process then sleeps in pause(); SIGKILL ends it there, and the system
  // lets go of its hold.
  vltest::WriteFile(args.at(0) + ".held", "1");
  ::pause();
  return 0;
}

// A package whose MD5 differs while another process holds it: the check
// also logs that the file is in use; a package nobody holds gets no such line.
TEST_F(Scheduler, PackageInUseIsLoggedWithAWrongMd5) {
  // The folder and the name must be those that SetUp gave to ConfigureUpgradeLog, or the test
  // would look into a file nobody writes.
  const fs::path logFile = qpupdate::UpgradeLogFile(vltest::TempDir() / "log", "Voreltabgup", platform::Now());
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "free");
    ClientInfo("P1=V1.0.1");
    const fs::path file = packages / "P1_V01.0.001_V01.0.002_0.dat";
    Package(file.filename().string(), "package bytes");
    Registry("autoUpdate=1;autoInstall=1;", "P1=curVer=V01.0.001;upgradeVer=V01.0.002;path=" + file.string() +
                                                ";status=2;md5=00000000000000000000000000000000;");
    vltest::Child holder;
    if (held) {
      holder = vltest::SpawnChild("hold_package", {file.string()});
      // Starting the child says nothing about how far it has got, so the test waits for its
      // marker. Without this the check could run before the file is held.
      ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(file.string() + ".held"); }));
      fs::remove(file.string() + ".held");
    }
    std::error_code ec;
    // Each round must see its own lines only: the "in use" line of the held round would otherwise
    // be found in the free one. The error code form does not throw when there is no log yet.
    fs::remove(logFile, ec);
    qpupdate::TQPEnvUpgradeRegMgr registry(host / "QPUpdate.ini");
    ASSERT_TRUE(registry.Initialize());
    TQPEnvUpgradeScheduler scheduler(registry, nullptr);
    ASSERT_TRUE(scheduler.Initialize("task"));
    EXPECT_FALSE(scheduler.DoStartInstall(scheduler.States().For(registry.Client(0))));
    if (held) {
      // The holder has to be gone before the next round, which writes the same package again. Wait
      // returns after the process has ended, so its hold is no longer in force.
      holder.Kill(SIGKILL);
      holder.Wait();
    }
    const std::string log = fs::exists(logFile) ? vltest::ReadFile(logFile) : std::string();
    // The message says that the MD5 does not match the recorded value and that the install is
    // cancelled. It has to appear in both rounds.
    EXPECT_NE(log.find("与记录值[00000000000000000000000000000000]不一致，取消安装。"), std::string::npos) << log;
    // This message says that the file is in use. Comparing the result of the search with `held`
    // demands the line in one round and its absence in the other.
    EXPECT_EQ(log.find("failed:文件[" + file.string() + "]正在被使用。") != std::string::npos, held) << log;
    EXPECT_EQ(StatusLine("status"), "0");
  }
}

TEST_F(Scheduler, FrameProductsSortFirstAndInstallWhereTheClientSays) {
  const fs::path target = vltest::TempDir() / "elsewhere";
  // The client names its own folder for P1 in FUNCPARAMS, and this goes before the registered
  // client path. The folder is given without a slash at the end, while the installer's path has
  // one.
  ClientInfo("P1=V01.0.001", "P1_InstallPath=" + target.string() + ";");
  fs::create_directories(platform::known::CommonFile(platform::known::kInstallPathIni).parent_path());
  // Frame=1 makes the product a container and puts "!" before its sort key. In ASCII "!" (0x21)
  // comes before "." (0x2E), so "!.P1_0" sorts ahead of a plain product's ".P1_0".
  vltest::WriteFile(platform::known::CommonFile(platform::known::kInstallPathIni), "[P1]\r\nFrame=1\r\n");
  const std::string md5a = Package("a.dat", "first package");
  const std::string md5b = Package("b.dat", "second package");
  // One product may have several packages: path and md5 are comma lists in the same order, so
  // a.dat belongs to md5a and b.dat to md5b. Their places become the numbers in P1_0 and P1_1.
  Registry("autoUpdate=1;autoInstall=1;", "P1=curVer=V01.0.001;upgradeVer=V01.0.003;path=" +
                                              (packages / "a.dat").string() + "," + (packages / "b.dat").string() +
                                              ";status=3;md5=" + md5a + "," + md5b + ";");
  qpupdate::TQPEnvUpgradeRegMgr registry(host / "QPUpdate.ini");
  ASSERT_TRUE(registry.Initialize());
  TQPEnvUpgradeScheduler scheduler(registry, nullptr);
  std::vector<std::string> products;
  scheduler.SetEvents(With(&TSchedulerEvents::OnStartInstall, [&](TQPEnvClientState& state) {
    const IInstallProducts& list = state.Installer().Products();
    for (int i = 0; i < list->Count(); ++i) {
      const IInstallProduct p = list->Items(i);
      products.push_back(p->ProductName() + "|" + p->SortKey() + "|" + p->InstallPath() + "|" +
                         (p->IsContainer() ? "frame" : "plain"));
    }
    return true;
  }));
  ASSERT_TRUE(scheduler.Initialize(""));
  EXPECT_TRUE(scheduler.DoStartInstall(scheduler.States().For(registry.Client(0))));
  const std::vector<std::string> expected{"P1_0|!.P1_0|" + target.string() + "/|frame",
                                          "P1_1|!.P1_1|" + target.string() + "/|frame"};
  EXPECT_EQ(products, expected);
}

TEST_F(Scheduler, PassFollowsTheQueueStatus) {
  struct Case {
    const char* name;
    const char* flags;
    int status;
    std::vector<std::string> events;
    // An install journal left open below the registration's package
    // folder (a recovery that could not finish).
    bool openJournal = false;
  };
  // The events show the way through the states. A pass asks "work" for the state it finds, acts on
  // it, and goes on in the same pass if the state has moved: status 0 gives work and check, the
  // check sets 1, and this gives work and start.
  const Case cases[] = {
      {"automatic update off is skipped", "autoUpdate=0;autoInstall=1;", 0, {}},
      // While an install is not settled, nothing is checked or fetched for
      // the registration; its own packages may still be installed.
      {"open journal: no check", "autoUpdate=1;autoInstall=1;", 0, {}, true},
      {"open journal: no download", "autoUpdate=1;autoInstall=1;", 1, {}, true},
      {"open journal: no check after an install", "autoUpdate=1;autoInstall=1;", 4, {}, true},
      {"open journal: installing goes on", "autoUpdate=1;autoInstall=1;", 3, {"work", "install"}, true},
      // The check rebuilds the queue (here: to status 1); the download that
      // follows is refused by the window.
      {"check, then download", "autoUpdate=1;autoInstall=1;", 0, {"work", "check", "work", "start"}},
      {"installing goes on with the install", "autoUpdate=1;autoInstall=1;", 3, {"work", "install"}},
      // Installed: the end is noted, the check finds nothing, and the
      // environment is skipped from then on.
      {"installed", "autoUpdate=1;autoInstall=1;", 4, {"work", "check"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientInfo("P1=V01.0.001");
    const std::string md5 = Package("p.dat", "bytes");
    Registry(c.flags, "P1=curVer=V01.0.001;upgradeVer=V01.0.002;path=" + (packages / "p.dat").string() +
                          ";status=" + std::to_string(c.status) + ";md5=" + md5 + ";");
    // Four rows leave an open journal behind, and it would hold back the checks of the rows after
    // them. Its folder belongs to an older step, V01.0.000 to V01.0.001, so it is any open install
    // of the registration that counts and not just the one of the current package.
    fs::remove_all(packages / "P1_V01.0.000_V01.0.001_0_Backup");
    if (c.openJournal)
      vltest::WriteFile(packages / "P1_V01.0.000_V01.0.001_0_Backup" / "install.journal",
                        "{\"op\":\"begin\",\"run\":\"r1\",\"pos\":0}\n");
    qpupdate::TQPEnvUpgradeRegMgr registry(host / "QPUpdate.ini");
    ASSERT_TRUE(registry.Initialize());
    TQPEnvUpgradeScheduler scheduler(registry, nullptr);
    std::vector<std::string> events;
    // Lets the check find an update once at most, and only in rows that start at status 0. In the
    // "installed" row the check therefore finds nothing.
    bool checked = false;
    TSchedulerEvents handlers;
    handlers.OnWorkCheck = [&](TQPEnvClientState&, int&) { events.push_back("work"); return true; };
    handlers.OnCheckCanUpgrade =
            [&](TQPEnvClientState& state, bool) {
              events.push_back("check");
              if (checked || c.status != 0) return false;
              checked = true;
              // Does what a real check would leave behind: the queue entry moves to status 1
              // through the registry the scheduler also uses, so the scheduler sees it when it
              // looks at the state again.
              registry.SaveUpgradeStatus(state.Client().queue[0], 1);
              return true;
            };
    handlers.OnStartUpgrade = [&](TQPEnvClientState&, bool) { events.push_back("start"); return false; };
    handlers.OnStartInstall = [&](TQPEnvClientState&) { events.push_back("install"); return false; };
    scheduler.SetEvents(handlers);
    ASSERT_TRUE(scheduler.Initialize(""));
    // The pass answers true in every row, also where it skips the environment or a handler
    // refuses. The rows are told apart by their events.
    EXPECT_TRUE(scheduler.DoWork(nullptr, true));
    EXPECT_EQ(events, c.events);
    if (c.openJournal) {
      // An open journal must leave the line untouched. In the row with status 3 this also holds
      // because the install handler refuses.
      EXPECT_EQ(StatusLine("status"), std::to_string(c.status));
      EXPECT_EQ(StatusLine("curVer"), "V01.0.001");
      continue;
    }
    if (c.status == 4) {
      EXPECT_TRUE(scheduler.States().For(registry.Client(0)).InstallEnded());
      events.clear();
      // A second pass over the same state asks no handler at all, not even the work check, since
      // the end of the install has been noted.
      EXPECT_TRUE(scheduler.DoWork(nullptr, true));
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(Scheduler, CompleteDownloadOnDiskGoesToInstallWithoutARequest) {
  ClientInfo("P1=V01.0.001");
  // What a finished download run leaves in the package folder.
  const std::string md5 = Package("P1_V01.0.001_V01.0.002_0.dat", "package bytes");
  // The index maps P1_0 to its data file and to the cfg with the download's progress. FileSize=13
  // there is the length of "package bytes", so the record and the file on disk agree.
  vltest::WriteFile(packages / "SQInfos.ini",
                    "[file]\r\nP1_0=P1_V01.0.001_V01.0.002_0.dat\r\n[config]\r\nP1_0=P1_V01.0.001_V01.0.002_0.cfg\r\n");
  vltest::WriteFile(packages / "P1_V01.0.001_V01.0.002_0.cfg", "[DownloadInfo]\r\nFileSize=13\r\nStatus=2\r\n");
  Registry("autoUpdate=1;autoInstall=1;", "P1=curVer=V01.0.001;upgradeVer=V01.0.002;path=" +
                                              (packages / "P1_V01.0.001_V01.0.002_0.dat").string() +
                                              ";status=1;md5=" + md5 + ";");
  qpupdate::TQPEnvUpgradeRegMgr registry(host / "QPUpdate.ini");
  ASSERT_TRUE(registry.Initialize());
  TQPEnvUpgradeScheduler scheduler(registry, nullptr);
  std::vector<std::string> events;
  TSchedulerEvents handlers;
  handlers.OnWorkCheck = [&](TQPEnvClientState&, int&) { events.push_back("work"); return true; };
  // Would agree to a download, so its absence from the events shows that it was never asked, and
  // not that it refused.
  handlers.OnStartUpgrade = [&](TQPEnvClientState&, bool) { events.push_back("start"); return true; };
  handlers.OnStartInstall = [&](TQPEnvClientState& state) {
    events.push_back("install " + std::to_string(state.Installer().Products()->Count()));
    // The window refuses (a client runs): the environment waits at 2.
    return false;
  };
  scheduler.SetEvents(handlers);
  ASSERT_TRUE(scheduler.Initialize(""));
  EXPECT_TRUE(scheduler.DoWork(nullptr, true));
  // The first "work" belongs to status 1, where the files prove complete and the entry moves to 2.
  // The second belongs to status 2, which leads to the install with one product.
  EXPECT_EQ(events, (std::vector<std::string>{"work", "work", "install 1"}));
  EXPECT_EQ(StatusLine("status"), "2");
}

TEST_F(Scheduler, InstallEndRaisesTheVersionAndRemovesThePackages) {
  for (bool deleteFiles : {true, false}) {
    SCOPED_TRACE(deleteFiles ? "packages removed" : "packages kept");
    ClientInfo("P1=V01.0.001");
    const std::string md5 = Package("p.dat", "bytes");
    Registry("autoUpdate=1;autoInstall=1;", "P1=curVer=V01.0.001;upgradeVer=V01.0.002;path=" +
                                                (packages / "p.dat").string() + ";status=3;md5=" + md5 + ";");
    qpupdate::TQPEnvUpgradeRegMgr registry(host / "QPUpdate.ini");
    ASSERT_TRUE(registry.Initialize());
    TQPEnvUpgradeScheduler scheduler(registry, nullptr);
    scheduler.SetIsDeleteFile(deleteFiles);
    RecordingWindow window;
    scheduler.SetNotifyWindow(&window);
    ASSERT_TRUE(scheduler.Initialize(""));
    TQPEnvClientState& state = scheduler.States().For(registry.Client(0));
    // The window is set on the scheduler and on the state, yet the check below expects the notice
    // 5 a single time.
    state.SetNotifyWindow(&window);

    scheduler.DoInstallNotify(state, 5, nullptr, nullptr);
    EXPECT_EQ(window.installs, std::vector<int>{5});
    EXPECT_EQ(StatusLine("status"), "0");
    EXPECT_EQ(StatusLine("curVer"), "V01.0.002");
    // The new version has to reach the queue in memory as well as the file, or a later pass of the
    // same run would still work from the old one.
    EXPECT_EQ(registry.Client(0).queue[0].curVer, "V01.0.002");
    EXPECT_TRUE(state.InstallEnded());
    // The whole package folder goes and not just p.dat. It is made again below, so that the next
    // round starts from the layout of SetUp.
    EXPECT_EQ(fs::exists(packages), !deleteFiles);
    fs::create_directories(packages);
  }
}

TEST_F(Scheduler, InstallEndWithErrorKeepsTheStatus) {
  ClientInfo("P1=V01.0.001");
  Registry("autoUpdate=1;autoInstall=1;", "P1=curVer=V01.0.001;upgradeVer=V01.0.002;status=3;");
  qpupdate::TQPEnvUpgradeRegMgr registry(host / "QPUpdate.ini");
  ASSERT_TRUE(registry.Initialize());
  TQPEnvUpgradeScheduler scheduler(registry, nullptr);
  ASSERT_TRUE(scheduler.Initialize(""));
  TQPEnvClientState& state = scheduler.States().For(registry.Client(0));
  // Notice 5 only says that the installer is at its end. With this mark set the end does not count
  // as a success: version, status and package folder stay, and InstallEnded remains false, so the
  // install can be tried again.
  state.Installer().SetHadError(true);
  scheduler.DoInstallNotify(state, 5, nullptr, nullptr);
  EXPECT_EQ(StatusLine("status"), "3");
  EXPECT_EQ(StatusLine("curVer"), "V01.0.001");
  EXPECT_FALSE(state.InstallEnded());
  EXPECT_TRUE(fs::exists(packages));
}

// The run's notices decide when the new version is recorded: at the start
// of the clean-up of a run that went through (before the backups go), and
// never for a run that was rolled back, also when it was cancelled and no
// error was reported.
TEST_F(Scheduler, OnlyARunThatWentThroughRecordsItsVersion) {
  struct Case {
    const char* name;
    std::vector<int> notices;
    bool recorded;
  };
  // Notice 12 comes in both kinds of run, so it records a version only if no rollback was
  // announced before it. In the third row 6 comes first, and neither 12 nor the closing 5 records
  // anything. In the last row the second 0 starts a new run and clears that memory.
  const Case cases[] = {
      {"recorded as the clean-up begins", {0, 1, 2, 12}, true},
      {"recorded at the end", {0, 1, 2, 5}, true},
      {"cancelled and rolled back", {0, 1, 2, 6, 7, 8, 12, 13, 11, 5}, false},
      {"a run after a rolled back one", {0, 6, 12, 13, 11, 5, 0, 1, 2, 12, 13, 5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientInfo("P1=V01.0.001");
    Registry("autoUpdate=1;autoInstall=1;", "P1=curVer=V01.0.001;upgradeVer=V01.0.002;status=3;");
    qpupdate::TQPEnvUpgradeRegMgr registry(host / "QPUpdate.ini");
    ASSERT_TRUE(registry.Initialize());
    TQPEnvUpgradeScheduler scheduler(registry, nullptr);
    // Keeps the package folder for all cases, so that only the recording is under test.
    scheduler.SetIsDeleteFile(false);
    ASSERT_TRUE(scheduler.Initialize(""));
    TQPEnvClientState& state = scheduler.States().For(registry.Client(0));
    // All notices go to the same state, since what an earlier one announced decides what a later
    // one does.
    for (int notice : c.notices) scheduler.DoInstallNotify(state, notice, nullptr, nullptr);
    EXPECT_EQ(StatusLine("status"), c.recorded ? "0" : "3");
    EXPECT_EQ(StatusLine("curVer"), c.recorded ? "V01.0.002" : "V01.0.001");
  }
}

TEST_F(Scheduler, DownloadEndMovesEntriesToDownloaded) {
  ClientInfo("P1=V01.0.001");
  Registry("autoUpdate=1;autoInstall=1;", "P1=curVer=V01.0.001;upgradeVer=V01.0.002;status=1;");
  qpupdate::TQPEnvUpgradeRegMgr registry(host / "QPUpdate.ini");
  ASSERT_TRUE(registry.Initialize());
  TQPEnvUpgradeScheduler scheduler(registry, nullptr);
  ASSERT_TRUE(scheduler.Initialize(""));
  TQPEnvClientState& state = scheduler.States().For(registry.Client(0));
  RecordingWindow window;
  state.SetNotifyWindow(&window);
  // Here dsEnd comes with false in the place where the second call has true. Such a notice reaches
  // the window but leaves the status at 1.
  scheduler.DoDownloadNotify(state, nullptr, dsEnd, 10, 10, false, 10, 0, "");
  EXPECT_EQ(StatusLine("status"), "1") << "only the final notice of a run ends the download";
  scheduler.DoDownloadNotify(state, nullptr, dsEnd, 10, 10, true, 10, 5, "");
  EXPECT_EQ(StatusLine("status"), "2");
  EXPECT_EQ(window.downloads, (std::vector<int>{dsEnd, dsEnd}));
}

TEST_F(Scheduler, WorkPassesUntilTheRunMayEnd) {
  ClientInfo("P1=V01.0.001");
  Registry("autoUpdate=1;autoInstall=1;", "P1=curVer=V01.0.001;upgradeVer=V01.0.002;status=0;");
  qpupdate::TQPEnvUpgradeRegMgr registry(host / "QPUpdate.ini");
  ASSERT_TRUE(registry.Initialize());
  TQPEnvUpgradeScheduler scheduler(registry, nullptr);
  int asked = 0;
  // Answers true at the third question, and this ends the run. One question is asked per pass,
  // which is why Passes() must be 3.
  scheduler.SetEvents(With(&TSchedulerEvents::OnCheckCanFinish, [&](bool verdict, qpupdate::TQPEnvClientInfo*) {
    EXPECT_TRUE(verdict) << "nothing downloads or installs";
    return ++asked == 3;
  }));
  ASSERT_TRUE(scheduler.Initialize(""));
  EXPECT_TRUE(scheduler.Work(nullptr, true));
  EXPECT_EQ(scheduler.Passes(), 3);

  // A verdict that fails ends the run with false.
  scheduler.SetEvents(With(&TSchedulerEvents::OnCheckCanFinish, [](bool, qpupdate::TQPEnvClientInfo*) -> bool {
    // The exception stays inside Work, which turns it into its answer false. The lambda needs its
    // written return type, because a body that only throws would be taken for one that returns
    // nothing.
    throw std::runtime_error("window gone");
  }));
  EXPECT_FALSE(scheduler.Work(nullptr, true));
}

// An install of the registration left open (a kill) whose recovery meets a
// file another process holds: the install the run asks for is not made. A
// run the user asked for (the window says so; a scheduler without a window
// takes every run for one) learns that it failed (notice 14, the
// installer's error), as the foreground window must show; a background run
// leaves it to a later one without a notice or an error, so that its window
// neither shows a failure nor stops the client. Either way the line, the
// package and the journal stay.
TEST_F(Scheduler, AnInstallHeldBackByAnUnrecoveredOneFailsTheRun) {
  struct Case {
    const char* name;
    // Three situations are told apart: handler absent, handler says foreground, handler says
    // background. A plain bool could not express the first.
    std::optional<bool> foreground;  // the window's answer; none: no window's
    bool fails;
  };
  const Case cases[] = {
      {"no window's answer", std::nullopt, true},
      {"foreground run", true, true},
      {"background run", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = packages / "P1_V01.0.001_V01.0.002_0.zip";
    const fs::path backups = packages / "P1_V01.0.001_V01.0.002_0_Backup";
    platform::FileHold hold;
    const std::string line = InstallLeftOpenAndHeld(hold);
    // The helper can only note a failed hold. Without the hold the recovery would succeed and the
    // rest of the case would test something else.
    ASSERT_TRUE(hold.held());

    qpupdate::TQPEnvUpgradeRegMgr registry(host / "QPUpdate.ini");
    ASSERT_TRUE(registry.Initialize());
    TQPEnvUpgradeScheduler scheduler(registry, nullptr);
    RecordingWindow window;
    scheduler.SetNotifyWindow(&window);
    bool started = false;
    TSchedulerEvents events = With(&TSchedulerEvents::OnStartInstall, [&](TQPEnvClientState&) {
      started = true;
      return true;
    });
    // The handler is set only for rows that have an answer; in the first row it stays empty, and
    // the scheduler falls back to treating the run as one the user asked for.
    if (c.foreground) events.OnInstallHeldBack = [&c](TQPEnvClientState&) { return *c.foreground; };
    scheduler.SetEvents(events);
    ASSERT_TRUE(scheduler.Initialize("task"));
    TQPEnvClientState& state = scheduler.States().For(registry.Client(0));
    EXPECT_FALSE(scheduler.DoStartInstall(state));
    EXPECT_FALSE(started);
    // The whole list is compared: exactly one 14 in a run that fails, and no notice of any kind in
    // a background run.
    EXPECT_EQ(window.installs, c.fails ? std::vector<int>{14} : std::vector<int>{});
    EXPECT_EQ(state.Installer().HadError(), c.fails);
    EXPECT_EQ(vltest::ReadFile(client / "a.txt"), "new a");
    // Compares the full line, so status 3, both versions, the path and the MD5 are all shown to be
    // unchanged.
    EXPECT_EQ(platform::ini::ReadString(host / "QPUpdate.ini", std::string("UpgradeStatus_") + kRegId, "P1", ""),
              line);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(qpupdate::InstallJournalOpen(backups.string()));
  }
}

// A recovery that could not finish is not tried again on the passes that
// follow in the same task, in either kind of run, also once the file is
// free: a background run holds the install back without a word, a
// foreground one still fails. The next task tries it again and finishes it.
TEST_F(Scheduler, AHeldRecoveryIsTriedOncePerTask) {
  for (const bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "foreground run" : "background run");
    const fs::path backups = packages / "P1_V01.0.001_V01.0.002_0_Backup";
    platform::FileHold hold;
    InstallLeftOpenAndHeld(hold);
    ASSERT_TRUE(hold.held());
    qpupdate::TQPEnvUpgradeRegMgr registry(host / "QPUpdate.ini");
    ASSERT_TRUE(registry.Initialize());
    TQPEnvUpgradeScheduler scheduler(registry, nullptr);
    RecordingWindow window;
    scheduler.SetNotifyWindow(&window);
    TSchedulerEvents events = With(&TSchedulerEvents::OnStartInstall, [](TQPEnvClientState&) { return true; });
    events.OnInstallHeldBack = [foreground](TQPEnvClientState&) { return foreground; };
    scheduler.SetEvents(events);
    ASSERT_TRUE(scheduler.Initialize("task"));
    EXPECT_FALSE(scheduler.DoStartInstall(scheduler.States().For(registry.Client(0))));
    // From here on a recovery would succeed. That a.txt still reads "new a" after the next call
    // therefore proves that none was tried, and not that one failed again.
    hold.Release();
    // The next pass of the same task.
    EXPECT_FALSE(scheduler.DoStartInstall(scheduler.States().For(registry.Client(0))));
    EXPECT_EQ(vltest::ReadFile(client / "a.txt"), "new a") << "the recovery was tried again in the task";
    EXPECT_TRUE(qpupdate::InstallJournalOpen(backups.string()));
    EXPECT_EQ(scheduler.States().For(registry.Client(0)).Installer().HadError(), foreground);
    // Two calls were refused in the foreground run, but the window is told of the failure only
    // once.
    EXPECT_EQ(window.installs, foreground ? std::vector<int>{14} : std::vector<int>{});

    // The next task.
    ASSERT_TRUE(scheduler.Initialize("task"));
    // Initialize has begun a new task, so the state is fetched again and the recovery is due once
    // more. The answer is not checked, as only the recovery matters here: a.txt goes back to "old
    // a" and the journal is closed.
    scheduler.DoStartInstall(scheduler.States().For(registry.Client(0)));
    EXPECT_EQ(vltest::ReadFile(client / "a.txt"), "old a");
    EXPECT_FALSE(qpupdate::InstallJournalOpen(backups.string()));
  }
}

}  // namespace

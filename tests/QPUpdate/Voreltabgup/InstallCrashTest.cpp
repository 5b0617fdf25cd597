// Crash table of whole install runs: a child process runs the scheduler's
// install of a registration (chains of 1, 2 and 12 packages of one product,
// and two products sharing a file) and is killed at a named log line, or
// fails on a file another process holds. What users run next follows: the
// client starts and registers again (its request file may already name the
// new version), the real Voreltabgup, started as the upgrade library starts
// it, runs its recovery, and the install is tried again. After the recovery
// the install folder must hold the old tree or the new one byte for byte,
// the install records of exactly the packages that hold, and QPUpdate.ini
// must name that version; after the retry, the new version throughout.
// Some rows make the first recovery fail (a file another process holds, a
// full disk); the update task may run before the obstacle is gone (the
// service starts its own, or the client asks for one), and the service's
// start after the obstacle is gone must then finish the recovery. Other
// rows make the run's own rollback fail part-way: the recovery at the next
// start must then finish it, newest package first.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "QPUpdate/Voreltabgup/f_QPEnvUpgradeScheduler.h"
#include "QPUpdate/Voreltabgup/f_QPMessageMgr.h"
#include "QPUpdate/common/f_InstallJournal.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "FakeUpgradeServer.h"
#include "ServiceFolder.h"
#include "base/codecs/MD5.h"
#include "platform/IniFile.h"
#include "platform/FileOps.h"
#include "platform/KnownPaths.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace voreltabgup;

constexpr const char* kRegId = "fedcba9876543210fedcba9876543210";
constexpr const char* kRecoveredLine = "启动进程后，不启动升级任务";
// The line the update task writes at the end of every run.
constexpr const char* kTaskEndLine = "退出DoStartSubProcess。";

std::string Version(int k) { return fmt::format("V01.0.{:03}", k); }

// The products of a registration in install order, each with its number of
// chained packages (version 1 -> 1 + chain).
using Products = std::vector<std::pair<std::string, int>>;

// A program of the client folder, which runs with the exit code of its
// product's version number.
bool IsProgram(const std::string& name) { return name.ends_with("/run.sh"); }

// The client folder when each product is at the version given. Its request
// file client.ini (the registration's libPath) names the versions. With
// `programs` each product has its program.
std::map<std::string, std::string> Tree(const Products& products, const std::map<std::string, int>& at,
                                        bool programs = false) {
  std::map<std::string, std::string> files;
  std::string shared = "shared";
  std::string versions;
  for (const auto& [code, chain] : products) {
    const int k = at.at(code);
    if (programs) files[code + "/run.sh"] = "#!/bin/sh\nexit " + std::to_string(k) + "\n";
    files[code + "/version.txt"] = Version(k);
    files[code + "/a.txt"] = "a " + code + " " + std::to_string(k) + std::string(static_cast<size_t>(k * 37), 'a');
    files[code + "/b/b.txt"] = "b " + code + " " + std::to_string(k / 2);
    files[code + "/c/c.txt"] = "c " + code + " " + std::to_string(k / 3);
    if (k >= 2) files[code + "/add/n" + std::to_string(k) + ".txt"] = "n " + std::to_string(k);
    shared += " " + code + std::to_string(k);
    versions += (versions.empty() ? "" : ";") + code + "=" + Version(k);
  }
  files["shared.txt"] = shared;
  files["client.ini"] = "[INFO]\r\nPRODUCTINFO=" + versions + "\r\nFUNCPARAMS=\r\n";
  return files;
}

void WriteTree(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files) {
    fs::create_directories((root / name).parent_path());
    vltest::WriteFile(root / name, bytes);
    if (IsProgram(name)) fs::permissions(root / name, fs::perms(0755));
  }
}

// The files and folders of the client folder (folders end in "/"), without
// the parking folder and the install records; the records by name with the
// date left out.
struct Folder {
  std::map<std::string, std::string> files;
  std::set<std::string> records;
};

Folder ReadFolder(const fs::path& root) {
  Folder folder;
  const std::regex date("_[0-9]{8}_");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel.starts_with("_DeleteFiles")) continue;
    if (it->is_directory()) {
      folder.files[rel + "/"] = "";
    } else if (rel.starts_with("update_") && rel.ends_with(".xml")) {
      folder.records.insert(std::regex_replace(rel, date, "_D_"));
    } else {
      folder.files[rel] = vltest::ReadFile(it->path());
    }
  }
  return folder;
}

Folder Expected(const Products& products, const std::map<std::string, int>& at, bool programs) {
  Folder folder;
  for (const auto& [name, bytes] : Tree(products, at, programs)) {
    folder.files[name] = bytes;
    for (fs::path p = fs::path(name).parent_path(); !p.empty(); p = p.parent_path())
      folder.files[p.string() + "/"] = "";
  }
  for (const auto& [code, chain] : products)
    for (int k = 1; k < at.at(code); ++k)
      folder.records.insert(fmt::format("update_{}_{}_D_{}_{}.xml", code, k - 1, Version(k), Version(k + 1)));
  return folder;
}

void RunTool(const std::string& tool, const std::vector<std::string>& args, const fs::path& dir) {
  const platform::RunResult r = platform::RunAndWait({tool, args, dir, {}}, vltest::kHangBound);
  ASSERT_FALSE(r.error) << tool << ": " << r.error.message();
  ASSERT_EQ(r.exitCode, 0) << tool;
}

std::string Md5Of(const fs::path& file) {
  std::string digest;
  codecs::Md5OfFile(file, digest);
  return codecs::Md5Hex(digest, codecs::HexCase::Upper);
}

// The package that takes `code` from k to k + 1 while the products before it
// are at their last version and those after it at 1: it replaces
// client.ini, version.txt, a.txt and shared.txt, b/b.txt and c/c.txt when
// they change, adds add/n<k+1>.txt and deletes add/n<k>.txt.
// Files named in `leftAlone` are not in the package. With `programs` it
// first replaces the product's program, by an entry without execute bit.
fs::path MakePackage(const fs::path& folder, const Products& products, size_t product, int k,
                     const std::set<std::string>& leftAlone = {}, bool programs = false) {
  std::map<std::string, int> before, after;
  for (size_t i = 0; i < products.size(); ++i) {
    const int at = i < product ? 1 + products[i].second : 1;
    before[products[i].first] = at;
    after[products[i].first] = at;
  }
  const std::string code = products[product].first;
  before[code] = k;
  after[code] = k + 1;
  const auto oldTree = Tree(products, before, programs);
  const auto newTree = Tree(products, after, programs);
  const fs::path staging = folder / (code + "_staging");
  fs::remove_all(staging);
  std::string entries;
  int number = 0;
  auto entry = [&](const std::string& rel, const std::string& action) {
    if (leftAlone.count(rel) != 0) return;
    std::string back = rel;
    std::replace(back.begin(), back.end(), '/', '\\');
    entries += fmt::format(
        "<UPDATE_FILE_MXXX><XH>{}</XH><SOURCEFILE>{}</SOURCEFILE><NEWFILE>{}</NEWFILE><ACTION>{}</ACTION>"
        "<UPDATEBZ>0</UPDATEBZ></UPDATE_FILE_MXXX>",
        ++number, "files\\" + back, back, action);
    if (action != "delete") vltest::WriteFile(staging / "files" / rel, newTree.at(rel));
  };
  if (programs) entry(code + "/run.sh", "replace");
  entry("client.ini", "replace");
  entry("shared.txt", "replace");
  entry(code + "/version.txt", "replace");
  entry(code + "/a.txt", "Replace");
  if (oldTree.at(code + "/b/b.txt") != newTree.at(code + "/b/b.txt")) entry(code + "/b/b.txt", "REPLACE");
  if (oldTree.at(code + "/c/c.txt") != newTree.at(code + "/c/c.txt")) entry(code + "/c/c.txt", "replace");
  entry(code + "/add/n" + std::to_string(k + 1) + ".txt", "add");
  if (k >= 2) entry(code + "/add/n" + std::to_string(k) + ".txt", "delete");
  vltest::WriteFile(staging / "update.xml",
                    fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UPDATE><UPDATE_FILE_BTXX><NSRSBH>9144"
                                "</NSRSBH><OLDVERSION>{}</OLDVERSION><NEWVERSION>{}</NEWVERSION><FILECOUNT>{}"
                                "</FILECOUNT></UPDATE_FILE_BTXX>{}</UPDATE>\n",
                                Version(k), Version(k + 1), number, entries));
  const fs::path package = folder / fmt::format("{}_V{}.zip", code, k);
  RunTool("zip", {"-r", "-q", "-y", package.string(), "."}, staging);
  fs::remove_all(staging);
  return package;
}

// Runs the install of the registration in the QPUpdate.ini args[0] through
// the scheduler and kills itself at the args[2]-th log line that holds every
// "|"-separated part of args[1] (none when args[1] is empty). With args[3..5]
// it holds the file args[3] against deletion from the first log line that
// holds args[4] until the first that holds args[5] (or its end).
VLTEST_CHILD_MAIN(crash_install) {
  const fs::path ini = args.at(0);
  // The observer may still be called while the process ends.
  static std::vector<std::string> parts;
  for (size_t at = 0; !args.at(1).empty();) {
    const size_t bar = args.at(1).find('|', at);
    parts.push_back(args.at(1).substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  static int occurrence = 0;
  occurrence = std::stoi(args.at(2));
  qpupdate::ConfigureUpgradeLog(ini.parent_path() / "child", "Voreltabgup", true);
  static std::atomic<int> seen{0};
  static std::string holdFile, holdFrom, holdUntil;
  static platform::FileHold hold;
  static bool holdTaken = false;
  if (args.size() >= 6) {
    holdFile = args.at(3);
    holdFrom = args.at(4);
    holdUntil = args.at(5);
  }
  if (!parts.empty() || !holdFile.empty()) {
    qpupdate::SetUpgradeLogObserver([](std::string_view text) {
      if (!holdFile.empty() && !holdTaken && text.find(holdFrom) != std::string_view::npos) {
        uint32_t error = 0;
        hold = platform::FileHold::Hold(holdFile, platform::kDenyDelete, error);
        holdTaken = true;
        if (!hold.held()) ::_exit(7);
      } else if (holdTaken && hold.held() && text.find(holdUntil) != std::string_view::npos) {
        hold.Release();
      }
      if (parts.empty()) return;
      for (const std::string& part : parts)
        if (text.find(part) == std::string_view::npos) return;
      if (++seen == occurrence) ::kill(::getpid(), SIGKILL);
    });
  }
  qpupdate::TQPEnvUpgradeRegMgr registry(ini);
  if (!registry.Initialize()) return 2;
  TQPEnvUpgradeScheduler scheduler(registry, nullptr);
  TSchedulerEvents events;
  events.OnStartInstall = [](TQPEnvClientState& state) { return state.Installer().InstallProduct("") == 0; };
  scheduler.SetEvents(events);
  if (!scheduler.Initialize("")) return 3;
  TQPEnvClientState& state = scheduler.States().For(registry.Client(0));
  if (!scheduler.DoStartInstall(state)) return 4;
  if (!vltest::WaitUntil([&] { return !state.Installer().Installing(); })) return 5;
  if (!holdFile.empty() && !holdTaken) return 8;
  return state.Installer().HadError() ? 6 : 0;
}

VLTEST_CHILD_MAIN(crash_client) {
  vltest::WriteFile(args.at(0), "");
  std::this_thread::sleep_for(vltest::kHangBound);  // ended by the test
  return 0;
}

struct Scenario {
  std::string name;
  Products products;
  // The order of the product lines in QPUpdate.ini.
  std::vector<std::string> iniOrder;
  // Each product has a program (0755), which its packages replace first,
  // by entries without execute bit.
  bool programs = false;
};

struct Kill {
  std::string line;  // "" for a run that is not killed
  int occurrence;
  bool holds;  // the run's versions are expected after the recovery
  // A file (in the client folder) another process holds during the run,
  // so that the run fails on it.
  std::string held = {};
  // Instead of the client's registration: the product lines as the first
  // of the two writes that record the install leave them (status 4, the
  // old curVer).
  bool recordCutOff = false;
  // An obstacle the first recovery after the kill meets: a file (in the
  // client folder) another process holds while the service starts, or a
  // client folder on a full disk of its own. The next start follows once
  // the obstacle is gone.
  std::string heldAtRecovery = {};
  bool fullDiskAtRecovery = false;
  // Journals that do not read lie beside the run's when the service starts:
  // they are logged and left, the run's is recovered.
  bool malformedJournals = false;
  // How the update task runs after the first recovery failed and before
  // the obstacle is gone: not at all, as the service's start without
  // DONTSTARTTASK, or as the client's WM_UPDATEONLINE.
  // kTaskOnCommandAfterLibrary: the client's upgrade library has asked the
  // upgrade server for the version the client's request file names (and
  // cached the answer) before it sends WM_UPDATEONLINE.
  enum Task { kNoTask, kTaskAtStart, kTaskOnCommand, kTaskOnCommandAfterLibrary } task = kNoTask;
  // The real upgrade library lies beside the service, and the upgrade
  // server it asks offers the next package for the version the
  // half-restored client names (V2 -> V3 after a kill in the first of two
  // packages). The task runs twice before the obstacle is gone.
  bool nextOffered = false;
  // The registration's entry program runs from the client folder while the
  // obstacle stands, and the service is given its id (with kTaskAtStart,
  // started as that client starts it): no run may stop it.
  bool clientRunning = false;
  // A file (in the client folder) the installing process itself holds from
  // the first log line holding `holdFrom` until the first holding
  // `holdUntil`: the run's rollback meets it.
  std::string heldInRun = {};
  std::string holdFrom = {};
  std::string holdUntil = {};
  // The packages whose changes the run's rollback must leave as they are
  // (their number in the chain of the first product, counted from 1).
  std::vector<int> keptByRollback = {};
};

// Journal lines with a value of the wrong type, each the whole journal of a
// package folder of its own.
const std::vector<std::string> kMalformedJournals = {
    R"({"op":"begin","run":5})",
    R"({"op":"begin","pos":"first"})",
    R"({"op":7})",
    R"({"op":"step","i":0,"sealed":true,"target":12,"backup":"","existed":true})",
    R"({"op":"step","i":"0","target":"x"})",
    R"({"op":"sealed","upto":"all"})",
    R"({"op":"status","status":["installed"]})",
};

using CrashTable = std::vector<std::pair<Scenario, std::vector<Kill>>>;

// Everything the service logged, in the log folder of its program folder.
std::string ServiceLogIn(const fs::path& programDir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(programDir / "Log", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("Voreltabgup")) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  std::string all;
  for (const fs::path& file : files) all += vltest::ReadFile(file);
  return all;
}

// Gives the folder args[0] a file system of its own that is full (a tmpfs
// in a mount namespace of this process, holding a copy of the folder and a
// file filling the rest), starts the service args[1] with the parameters
// args[2] in it, waits until its start-up is over and copies the folder as
// the service left it to args[3]. With args[4] "start" the start-up runs
// the update task, with "command" args[5] is sent as WM_UPDATEONLINE after
// it: either way the run of the task ends first. 77: no file system of its
// own to be had.
VLTEST_CHILD_MAIN(recover_on_full_disk) {
  const fs::path client = args.at(0);
  const fs::path program = args.at(1);
  const fs::path out = args.at(3);
  const fs::path in = out.string() + "-in";
  fs::remove_all(in);
  fs::remove_all(out);
  fs::copy(client, in, fs::copy_options::recursive);
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (::mount("vltest", client.c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
  fs::copy(in, client, fs::copy_options::recursive);
  fs::remove_all(in);
  const fs::path filler = client / ".filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
    }
  }
  const size_t mark = ServiceLogIn(program.parent_path()).size();
  platform::Command command;
  command.program = program;
  command.args = {args.at(2)};
  command.env = {"QT_QPA_PLATFORM=offscreen"};
  std::error_code error;
  platform::ChildProcess service = platform::ChildProcess::Start(command, error);
  if (!service.valid()) return 2;
  const std::string task = args.size() > 4 ? args.at(4) : "";
  const auto logged = [&](const char* line) {
    return vltest::WaitUntil(
        [&] { return ServiceLogIn(program.parent_path()).find(line, mark) != std::string::npos; }, vltest::kHangBound);
  };
  bool started = logged(task == "start" ? "启动进程后，立即启动升级任务" : kRecoveredLine);
  if (started && task == "command") {
    platform::WindowHandle window = 0;
    started = vltest::WaitUntil(
                  [&] { return (window = qpupdate::FindProcessWindowByClass(service.pid(), kWindowClass)) != 0; }) &&
              vltest::SendCommand(window, WM_UPDATEONLINE, args.at(5)).ok();
  }
  if (started && !task.empty()) started = logged(kTaskEndLine);
  service.Kill();
  service.Wait(vltest::kHangBound);
  if (!started) return 3;
  fs::remove(filler);
  fs::copy(client, out, fs::copy_options::recursive);
  return 0;
}

// 0 when this process can mount a tmpfs of its own on args[0]; 77 when not.
VLTEST_CHILD_MAIN(mount_probe) {
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  return ::mount("vltest", args.at(0).c_str(), "tmpfs", 0, "size=1m") == 0 ? 0 : 77;
}

// The client's registration at its start, as the upgrade library makes it.
void Register(const fs::path& ini, const fs::path& client) {
  qpupdate::TQPEnvUpgradeRegMgr registry(ini);
  ASSERT_TRUE(registry.Initialize());
  auto entry = registry.NewClientInfo();
  entry->path = client.string() + "/";
  entry->exeLst = {"client"};
  entry->libPath = (client / "client.ini").string();
  ASSERT_EQ(registry.RegBackgroundUpdate(std::move(entry), "", true), 0);
  ASSERT_EQ(registry.LastRegId(), kRegId);
}

// What the client folder holds: every product at `at`, byte for byte. Its
// programs (with `programs`) run, as the version they belong to.
void ExpectFolder(const fs::path& client, const Products& products, const std::map<std::string, int>& at,
                  bool programs = false) {
  const Folder expected = Expected(products, at, programs);
  const Folder actual = ReadFolder(client);
  EXPECT_TRUE(actual.files == expected.files);
  for (const auto& [name, bytes] : expected.files) {
    const auto it = actual.files.find(name);
    EXPECT_TRUE(it != actual.files.end() && it->second == bytes) << name;
  }
  for (const auto& [name, bytes] : actual.files) EXPECT_TRUE(expected.files.count(name)) << "stray " << name;
  for (const auto& [code, chain] : products) {
    if (!programs) break;
    const fs::path program = client / code / "run.sh";
    const auto mode = static_cast<unsigned>(fs::status(program).permissions() & fs::perms::mask);
    EXPECT_EQ(mode, 0755u) << program << ": " << std::oct << mode;
    const platform::RunResult run = platform::RunAndWait({program, {}, client, {}}, vltest::kHangBound);
    EXPECT_FALSE(run.error) << program << ": " << run.error.message();
    EXPECT_EQ(run.exitCode, at.at(code)) << program;
  }
  EXPECT_EQ(actual.records, expected.records);
}

// What the client folder and QPUpdate.ini hold: every product at `at`.
void ExpectVersion(const fs::path& client, const fs::path& ini, const Products& products,
                   const std::map<std::string, int>& at, const std::string& status, bool programs = false) {
  ExpectFolder(client, products, at, programs);
  for (const auto& [code, chain] : products) {
    const std::string line = platform::ini::ReadString(ini, std::string("UpgradeStatus_") + kRegId, code, "");
    EXPECT_EQ(qpupdate::GetParamValueTrimmed(line, "curVer"), Version(at.at(code))) << code << ": " << line;
    EXPECT_EQ(qpupdate::GetParamValueTrimmed(line, "status"), status) << code << ": " << line;
  }
}

// Every file and folder of the "*_Backup" folders below `root` (folders
// end in "/") with its bytes.
std::map<std::string, std::string> BackupFolders(const fs::path& root) {
  std::map<std::string, std::string> found;
  std::vector<std::string> dirs;
  qpupdate::FindBackupFolders(root.string(), dirs);
  for (const std::string& dir : dirs) {
    found[fs::relative(dir, root).string() + "/"] = "";
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      found[fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : "")] =
          entry.is_directory() ? "" : vltest::ReadFile(entry.path());
  }
  return found;
}

// The real upgrade library and its driver beside the service in
// `serviceDir`, and the upgrade server its MainCommunication.ncc names: for
// the product P1 at V2 it offers a package to V3 (which replaces client.ini
// and P1/a.txt, adds P1/add/n3.txt and deletes P1/add/n2.txt, leaving
// shared.txt and P1/version.txt alone), for any other version nothing.
std::unique_ptr<fakeupgrade::FakeUpgradeServer> OfferNextPackage(const fs::path& serviceDir, const fs::path& work) {
  auto server = std::make_unique<fakeupgrade::FakeUpgradeServer>();
  const int port = server->Start();
  const fs::path package =
      MakePackage(work / "offer", {{"P1", 2}}, 0, 2, {"shared.txt", "P1/version.txt", "P1/b/b.txt", "P1/c/c.txt"});
  server->AddFile("/p/next.zip", vltest::ReadFile(package));
  fakeupgrade::PackageItem item;
  item.code = "P1";
  item.updateUrl = "http://127.0.0.1:" + std::to_string(port) + "/p/next.zip";
  item.startVersion = Version(2);
  item.endVersion = Version(3);
  item.bytes = vltest::ReadFile(package);
  fakeupgrade::ReplyDocument next;
  next.items = fakeupgrade::PackageItemXml(item);
  const fakeupgrade::Reply offered = fakeupgrade::BodyReply(next);
  const fakeupgrade::Reply nothing = fakeupgrade::BodyReply(fakeupgrade::ReplyDocument{});
  server->SetReplyFunction([offered, nothing](const fakeupgrade::ReceivedRequest& request) {
    return fakeupgrade::GbkToUtf8(request.document).find(Version(2)) != std::string::npos ? offered : nothing;
  });
  for (const char* program : {"QPGrantDriver"}) vltest::PlaceProgram(serviceDir, program);
  std::error_code ec;
  fs::copy_file(vltest::BinDir() / "libQPGrant.so", serviceDir / "libQPGrant.so", fs::copy_options::overwrite_existing,
                ec);
  vltest::WriteFile(serviceDir / "MainCommunication.ncc", fakeupgrade::CommunicationFileXml(port));
  return server;
}

// What the client's upgrade library does before it hands an online upgrade
// to the service: it asks the upgrade server for the versions the client's
// request file names, and the answer goes into the update cache.
void AskAsTheLibrary(const fs::path& serviceDir, const fs::path& client) {
  const std::string request = vltest::ReadFile(client / "client.ini");
  const size_t at = request.find("PRODUCTINFO=");
  ASSERT_NE(at, std::string::npos);
  const std::string products = request.substr(at + 12, request.find('\r', at) - at - 12);
  vltest::WriteFile(serviceDir / "library-script.txt",
                    "urlinfos\t" + std::string(kRegId) + "\t9144\t" + products + "\t\tnsrsbhlist=\n");
  platform::Command command;
  command.program = serviceDir / "QPGrantDriver";
  command.args = {(serviceDir / "libQPGrant.so").string(), (serviceDir / "library-script.txt").string(),
                  (serviceDir / "library-out.txt").string()};
  command.workingDir = serviceDir;
  const auto result = platform::RunAndWait(command, vltest::kHangBound);
  ASSERT_FALSE(result.timedOut);
  ASSERT_EQ(vltest::ReadFile(serviceDir / "library-out.txt").rfind("urlinfos\t0", 0), 0u)
      << vltest::ReadFile(serviceDir / "library-out.txt");
}

// Runs every kill of the table: install, kill, registration, the
// service's start (after a first one that meets the row's obstacle) and,
// when the old version is expected, the retry.
// The service's program folder, the client's folder and a running client
// program whose id the service is given, as the upgrade library gives it.
struct CrashSetting {
  explicit CrashSetting(const std::string& name)
      : service(name + "-service"),
        client(vltest::TempDir() / (name + "-client")),
        work(vltest::TempDir() / (name + "-work")),
        ini(service.dir() / "QPUpdate.ini") {
    vltest::EnableServiceLog();
    std::error_code ec;
    fs::remove(platform::known::CommonFile(platform::known::kInstallPathIni), ec);
    const fs::path ready = vltest::TempDir() / (name + "-client-ready");
    sleeper = vltest::SpawnChild("crash_client", {ready.string()});
    started = vltest::WaitUntil([&] { return fs::exists(ready); });
    clientArgs = "PROCESSID=" + std::to_string(sleeper.pid());
  }
  ~CrashSetting() { sleeper.Kill(SIGKILL); }

  // QPUpdate.ini with the client's registration and its product lines.
  void WriteRegistry(const std::string& statusLines) const {
    vltest::WriteFile(ini, "[ClientInfo]\r\n" + std::string(kRegId) + "=path=" + client.string() +
                               "/;exeLst=client;libPath=" + (client / "client.ini").string() +
                               ";regTime=2026-01-02 03:04:05;autoUpdate=1;autoInstall=1;\r\n[UpgradeStatus_" +
                               kRegId + "]\r\n" + statusLines);
  }

  vltest::ServiceFolder service;
  const fs::path client, work, ini;
  // Where the service downloads the registration's packages.
  const fs::path packages = qpupdate::PackageFolder(kRegId);
  vltest::Child sleeper;
  bool started = false;
  std::string clientArgs;
};

// The command window of the service process `pid`, once it has one.
platform::WindowHandle ServiceWindow(platform::ProcessId pid) {
  platform::WindowHandle window = 0;
  EXPECT_TRUE(vltest::WaitUntil(
      [&] { return (window = qpupdate::FindProcessWindowByClass(pid, kWindowClass)) != 0; }, vltest::kHangBound));
  return window;
}

void RunCrashTable(const CrashTable& table) {
  CrashSetting setting("crash");
  ASSERT_TRUE(setting.started);
  const vltest::ServiceFolder& service = setting.service;
  const fs::path& client = setting.client;
  const fs::path& work = setting.work;
  const fs::path& packages = setting.packages;
  const fs::path& ini = setting.ini;
  const std::string& clientArgs = setting.clientArgs;
  const std::string startArgs = clientArgs + ";DONTSTARTTASK=1";
  std::error_code ec;
  // Rows that offer the next package: the upgrade library beside the
  // service asks a server of this process.
  std::unique_ptr<fakeupgrade::FakeUpgradeServer> offer;
  for (const auto& [scenario, kills] : table)
    for (const Kill& kill : kills)
      if (kill.nextOffered && !offer) offer = OfferNextPackage(service.dir(), work);

  for (const auto& [scenario, kills] : table) {
    SCOPED_TRACE(scenario.name);
    const fs::path originals = work / "originals";
    fs::remove_all(originals);
    fs::create_directories(originals);
    std::map<std::string, std::vector<std::string>> packageNames;
    for (size_t p = 0; p < scenario.products.size(); ++p)
      for (int k = 1; k <= scenario.products[p].second; ++k)
        packageNames[scenario.products[p].first].push_back(
            MakePackage(originals, scenario.products, p, k, {}, scenario.programs).filename().string());
    std::map<std::string, int> start, end;
    for (const auto& [code, chain] : scenario.products) {
      start[code] = 1;
      end[code] = 1 + chain;
    }

    for (const Kill& kill : kills) {
      SCOPED_TRACE(kill.line + " #" + std::to_string(kill.occurrence) + " " + kill.held +
                   (kill.recordCutOff ? " record cut off" : "") +
                   (kill.heldAtRecovery.empty() ? "" : " recovery meets held " + kill.heldAtRecovery) +
                   (kill.fullDiskAtRecovery ? " recovery on a full disk" : "") +
                   (kill.task == Kill::kTaskAtStart     ? " task at start"
                    : kill.task == Kill::kTaskOnCommand ? " task on command"
                                                        : "") +
                   (kill.heldInRun.empty() ? "" : " rollback meets held " + kill.heldInRun));
      fs::remove_all(client);
      WriteTree(client, Tree(scenario.products, start, scenario.programs));
      // Every row asks the upgrade server afresh.
      fs::remove(qpupdate::UpdateCacheFile(), ec);
      if (offer) offer->ClearFileRequests();
      fs::remove_all(packages);
      fs::create_directories(packages);
      std::string lines;
      std::map<std::string, std::string> chainPaths;
      for (const std::string& code : scenario.iniOrder) {
        std::string paths, md5s;
        for (const std::string& name : packageNames[code]) {
          fs::copy_file(originals / name, packages / name);
          paths += (paths.empty() ? "" : ",") + (packages / name).string();
          md5s += (md5s.empty() ? "" : ",") + Md5Of(packages / name);
        }
        chainPaths[code] = paths;
        lines += fmt::format("{}=curVer={};upgradeVer={};path={};status=3;md5={};\r\n", code, Version(1),
                             Version(end[code]), paths, md5s);
      }
      setting.WriteRegistry(lines);

      platform::FileHold hold;
      if (!kill.held.empty()) {
        uint32_t error = 0;
        hold = platform::FileHold::Hold(client / kill.held, platform::kDenyDelete, error);
        ASSERT_TRUE(hold.held()) << error;
      }
      std::vector<std::string> installArgs{ini.string(), kill.line, std::to_string(kill.occurrence)};
      if (!kill.heldInRun.empty())
        installArgs.insert(installArgs.end(), {(client / kill.heldInRun).string(), kill.holdFrom, kill.holdUntil});
      vltest::Child installer = vltest::SpawnChild("crash_install", installArgs);
      const int status = installer.Wait();
      hold.Release();
      EXPECT_EQ(status, !kill.held.empty() ? 6 : kill.line.empty() ? 0 : 128 + SIGKILL);
      // The packages a failed rollback stops before: their new files and
      // their journals stay for the recovery.
      for (const int k : kill.keptByRollback) {
        SCOPED_TRACE("package " + std::to_string(k) + " kept by the rollback");
        const std::string& code = scenario.products.at(0).first;
        const fs::path package = packages / packageNames[code].at(static_cast<size_t>(k - 1));
        EXPECT_TRUE(qpupdate::InstallJournalOpen(qpupdate::InstallBackupFolder(package.string())));
        std::map<std::string, int> at = start;
        at[code] = k + 1;
        const auto installed = Tree(scenario.products, at);
        for (const std::string& rel : {code + "/b/b.txt", code + "/add/n" + std::to_string(k + 1) + ".txt"})
          EXPECT_TRUE(fs::exists(client / rel) && vltest::ReadFile(client / rel) == installed.at(rel)) << rel;
      }

      if (kill.recordCutOff) {
        for (const auto& [code, chain] : scenario.products) {
          const std::string section = std::string("UpgradeStatus_") + kRegId;
          std::string line = platform::ini::ReadString(ini, section, code, "");
          line = qpupdate::SetParamValue(qpupdate::SetParamValue(line, "curVer", Version(1)), "status", "4");
          platform::ini::WriteString(ini, section, code, line);
        }
      } else {
        Register(ini, client);
      }

      if (!kill.heldAtRecovery.empty() || kill.fullDiskAtRecovery) {
        // The first start's recovery fails; the client folder may be left
        // mixed, but the service starts.
        const bool onCommand = kill.task == Kill::kTaskOnCommand || kill.task == Kill::kTaskOnCommandAfterLibrary;
        const auto startWithObstacle = [&] {
          const size_t first = service.Log().size();
          if (kill.fullDiskAtRecovery) {
            const fs::path left = work / "left-on-full-disk";
            vltest::Child onFullDisk = vltest::SpawnChild(
                "recover_on_full_disk",
                {client.string(), service.program().string(),
                 kill.task == Kill::kTaskAtStart ? clientArgs : startArgs, left.string(),
                 kill.task == Kill::kTaskAtStart ? "start"
                 : onCommand                     ? "command"
                                                 : "",
                 clientArgs});
            ASSERT_EQ(onFullDisk.Wait(), 0);
            // The disk gets room again: the folder as the service left it.
            fs::remove_all(client);
            fs::copy(left, client, fs::copy_options::recursive);
            fs::remove_all(left);
            // The child saw the task's run end; the log says so here too.
            if (kill.task != Kill::kNoTask) {
              EXPECT_NE(service.Log().find(kTaskEndLine, first), std::string::npos);
            }
          } else {
            uint32_t error = 0;
            platform::FileHold held =
                platform::FileHold::Hold(client / kill.heldAtRecovery, platform::kDenyDelete, error);
            ASSERT_TRUE(held.held()) << error;
            // The client's own program, a copy of sleep named as its entry
            // program, runs until the row ends it.
            platform::ChildProcess entry;
            std::string serviceArgs = kill.task == Kill::kTaskAtStart ? clientArgs : startArgs;
            std::string commandArgs = clientArgs;
            if (kill.clientRunning) {
              fs::copy_file("/usr/bin/sleep", client / "client", fs::copy_options::overwrite_existing);
              fs::permissions(client / "client", fs::perms(0755));
              std::error_code started;
              entry = platform::ChildProcess::Start(
                  {client / "client", {std::to_string(vltest::kHangBound.count() * 2)}, client, {}}, started);
              ASSERT_TRUE(entry.valid()) << started.message();
              ASSERT_TRUE(vltest::WaitUntil([&] {
                platform::ProcessId pid = 0;
                return qpupdate::FindProcessByPath(client / "client", pid) && pid == entry.pid();
              }));
              const std::string own = "PROCESSID=" + std::to_string(entry.pid());
              serviceArgs = kill.task == Kill::kTaskAtStart ? own : own + ";DONTSTARTTASK=1";
              commandArgs = own;
            }
            platform::ChildProcess blocked = service.Start({serviceArgs});
            if (kill.task == Kill::kTaskAtStart) {
              EXPECT_TRUE(service.WaitForLog("启动进程后，立即启动升级任务", first, vltest::kHangBound));
            } else {
              EXPECT_TRUE(service.WaitForLog(kRecoveredLine, first, vltest::kHangBound));
            }
            if (kill.task == Kill::kTaskOnCommandAfterLibrary) {
              AskAsTheLibrary(service.dir(), client);
              // The library tries the package's address for speed: that is
              // no download.
              offer->ClearFileRequests();
            }
            if (onCommand) {
              EXPECT_TRUE(vltest::SendCommand(ServiceWindow(blocked.pid()), WM_UPDATEONLINE, commandArgs).ok());
            }
            // The task's run ends before the file is free.
            if (kill.task != Kill::kNoTask) {
              EXPECT_TRUE(service.WaitForLog(kTaskEndLine, first, vltest::kHangBound));
            }
            if (kill.clientRunning) {
              // A background run that installed nothing stops nothing: the
              // client runs on, and the service ends by itself after its run.
              const auto stopped = [&](std::chrono::milliseconds bound) { return entry.Wait(bound).has_value(); };
              EXPECT_FALSE(stopped(0ms)) << "the client was stopped";
              EXPECT_TRUE(blocked.Wait(vltest::kHangBound).has_value()) << "the service did not end after its run";
              EXPECT_FALSE(stopped(1s)) << "the client was stopped";
              EXPECT_EQ(service.Log().find("正在杀主进程", first), std::string::npos);
              EXPECT_EQ(service.Log().find("升级失败", first), std::string::npos);
              entry.Kill();
              fs::remove(client / "client");
            }
            blocked.Kill();
            blocked.Wait(vltest::kHangBound);
          }
          EXPECT_NE(service.Log().find("恢复安装失败", first), std::string::npos);
        };
        startWithObstacle();
        if (testing::Test::HasFatalFailure()) return;
        if (kill.task != Kill::kNoTask) {
          // The task took no version from the half-restored client: the
          // packages are there, and no line says the install is done.
          for (const auto& [code, names] : packageNames)
            for (const std::string& name : names) EXPECT_TRUE(fs::exists(packages / name)) << name;
          for (const auto& [code, chain] : scenario.products) {
            const std::string line = platform::ini::ReadString(ini, std::string("UpgradeStatus_") + kRegId, code, "");
            EXPECT_EQ(qpupdate::GetParamValueTrimmed(line, "status"), "3") << code << ": " << line;
            EXPECT_EQ(qpupdate::GetParamValueTrimmed(line, "curVer"), Version(1)) << code << ": " << line;
            EXPECT_EQ(qpupdate::GetParamValueTrimmed(line, "path"), chainPaths[code]) << code << ": " << line;
          }
          if (kill.nextOffered) {
            const std::string& code = scenario.products.at(0).first;
            EXPECT_TRUE(qpupdate::InstallJournalOpen(
                qpupdate::InstallBackupFolder((packages / packageNames[code].at(0)).string())));
            EXPECT_TRUE(offer->FileRequests().empty()) << "the next package was fetched";
            // The service starts again before the obstacle is gone, and its
            // task runs: nothing is installed, and what the recovery needs
            // stays as it was.
            const Folder clientBefore = ReadFolder(client);
            std::map<std::string, std::string> linesBefore;
            for (const auto& [code2, chain] : scenario.products)
              linesBefore[code2] = platform::ini::ReadString(ini, std::string("UpgradeStatus_") + kRegId, code2, "");
            const std::map<std::string, std::string> backupsBefore = BackupFolders(packages);
            startWithObstacle();
            if (testing::Test::HasFatalFailure()) return;
            EXPECT_TRUE(ReadFolder(client).files == clientBefore.files);
            EXPECT_EQ(ReadFolder(client).records, clientBefore.records);
            for (const auto& [code2, chain] : scenario.products)
              EXPECT_EQ(platform::ini::ReadString(ini, std::string("UpgradeStatus_") + kRegId, code2, ""),
                        linesBefore[code2]);
            EXPECT_TRUE(BackupFolders(packages) == backupsBefore) << "the backups a recovery needs changed";
            EXPECT_TRUE(offer->FileRequests().empty()) << "the next package was fetched";
          }
          // The obstacle is gone and the client starts: it reports what its
          // request file names, and the lines stay.
          std::map<std::string, std::string> before;
          for (const auto& [code, chain] : scenario.products)
            before[code] = platform::ini::ReadString(ini, std::string("UpgradeStatus_") + kRegId, code, "");
          Register(ini, client);
          for (const auto& [code, chain] : scenario.products)
            EXPECT_EQ(platform::ini::ReadString(ini, std::string("UpgradeStatus_") + kRegId, code, ""), before[code]);
        }
      }

      std::vector<fs::path> malformed;
      if (kill.malformedJournals) {
        for (size_t i = 0; i < kMalformedJournals.size(); ++i) {
          malformed.push_back(packages / fmt::format("Bad_V{}_Backup", i) / "install.journal");
          fs::create_directories(malformed.back().parent_path());
          vltest::WriteFile(malformed.back(), kMalformedJournals[i] + "\n");
        }
      }

      // The next start of the service, as the upgrade library makes it.
      const size_t mark = service.Log().size();
      platform::ChildProcess recovery = service.Start({startArgs});
      EXPECT_TRUE(service.WaitForLog(kRecoveredLine, mark, vltest::kHangBound));
      recovery.Kill();
      recovery.Wait(vltest::kHangBound);
      for (size_t i = 0; i < malformed.size(); ++i) {
        SCOPED_TRACE(kMalformedJournals[i]);
        EXPECT_EQ(vltest::ReadFile(malformed[i]), kMalformedJournals[i] + "\n");
        EXPECT_NE(service.Log().find("安装日志[" + malformed[i].string() + "]无法读取", mark), std::string::npos);
      }

      ExpectVersion(client, ini, scenario.products, kill.holds ? end : start, kill.holds ? "0" : "3",
                    scenario.programs);
      // Every journal of the run is settled.
      for (const auto& [code, names] : packageNames)
        for (const std::string& name : names)
          EXPECT_FALSE(qpupdate::InstallJournalOpen(qpupdate::InstallBackupFolder((packages / name).string())))
              << name;
      if (kill.holds) continue;
      // The client starts again, now at the old version.
      if (!kill.heldAtRecovery.empty() || kill.fullDiskAtRecovery) Register(ini, client);

      // The next install of the same packages goes through.
      vltest::Child retry = vltest::SpawnChild("crash_install", {ini.string(), "", "0"});
      EXPECT_EQ(retry.Wait(), 0);
      ExpectVersion(client, ini, scenario.products, end, "0", scenario.programs);
      // Its clean-up empties the package folder but for the backups of
      // journals that are still open (here: that do not read).
      for (const auto& [code, names] : packageNames)
        for (const std::string& name : names) EXPECT_FALSE(fs::exists(packages / name)) << name;
      for (size_t i = 0; i < malformed.size(); ++i)
        EXPECT_EQ(vltest::ReadFile(malformed[i]), kMalformedJournals[i] + "\n") << "removed by the clean-up";
    }
  }
}

// Each scenario in a process of its own: the kills of one take minutes on
// a loaded machine.
const CrashTable& WholeVersionTable() {
  static const CrashTable table{
      {{"one package", {{"P1", 1}}, {"P1"}},
       {{"已写入安装日志", 1, false},
        {"已备份|P1_V1_Backup", 2, false},
        {"[P1_0]已安装文件 3/", 1, false},
        {"已保存安装记录", 1, false},
        {"开始清理", 1, true},
        {"", 0, true}}},
      {{"two chained packages", {{"P1", 2}}, {"P1"}},
       {{"", 0, false, "P1/c/c.txt"},
        {"已写入安装日志", 2, false},
        {"已备份|P1_V2_Backup", 2, false},
        {"[P1_1]已安装文件 3/", 1, false},
        {"已保存安装记录", 1, false},
        {"已保存安装记录", 2, false},
        // A line at 4 that no commit wrote: the run is undone.
        {"[P1_1]已安装文件 3/", 1, false, {}, true},
        {"开始清理", 1, true},
        {"开始清理", 1, true, {}, true},
        {"开始清理", 2, true},
        {"", 0, true}}},
      {{"twelve chained packages", {{"P1", 12}}, {"P1"}},
       {{"[P1_1]已安装文件 3/", 1, false},
        {"[P1_11]已安装文件 3/", 1, false},
        {"已保存安装记录", 12, false},
        {"开始清理", 1, true},
        {"", 0, true}}},
      {{"two products sharing a file", {{"P1", 1}, {"P2", 1}}, {"P2", "P1"}},
       {{"", 0, false, "P2/version.txt"},
        {"已写入安装日志", 2, false},
        {"已备份|P2_V1_Backup|shared.txt", 1, false},
        {"[P2_0]已安装文件 3/", 1, false},
        {"已保存安装记录", 2, false},
        {"开始清理", 1, true},
        {"", 0, true}}},
  };
  return table;
}

class WholeVersion : public testing::TestWithParam<size_t> {};

TEST_P(WholeVersion, KilledRunsRecoverToAWholeVersion) { RunCrashTable({WholeVersionTable().at(GetParam())}); }

INSTANTIATE_TEST_SUITE_P(InstallCrash, WholeVersion, testing::Range<size_t>(0, WholeVersionTable().size()),
                         [](const testing::TestParamInfo<size_t>& row) {
                           std::string name;
                           for (const char c : WholeVersionTable().at(row.param).first.name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             if (c == ' ') name += '_';
                           }
                           return name;
                         });

// Journals that do not read, beside the journal of a killed run, are logged
// and left; the killed run is recovered, and the service starts.
TEST(InstallCrash, KilledRunsRecoverBesideJournalsThatDoNotRead) {
  RunCrashTable({
      {{"one package", {{"P1", 1}}, {"P1"}}, {{"[P1_0]已安装文件 3/", 1, false, {}, false, {}, false, true}}},
  });
}

// The first recovery after a kill, in the last package of a chain after all
// its files and before its record, cannot put back a file another process
// holds: one every package changes, and one the last package changes but
// not the one before it. The undo stops there and leaves the new
// client.ini, which it puts back last; the update task that runs meanwhile
// must not take its version for installed. Once the file is free, the next
// start finishes. So too for one package killed after client.ini and two
// more files, whose undo meets the held file before client.ini.
TEST(InstallCrash, KilledRunsRecoverOnceAHeldFileIsFree) {
  RunCrashTable({
      {{"one package", {{"P1", 1}}, {"P1"}},
       {{"[P1_0]已安装文件 3/", 1, false, {}, false, "P1/version.txt"},
        {.line = "[P1_0]已安装文件 3/", .occurrence = 1, .holds = false, .heldAtRecovery = "P1/version.txt", .task = Kill::kTaskAtStart},
        {.line = "[P1_0]已安装文件 3/", .occurrence = 1, .holds = false, .heldAtRecovery = "P1/version.txt", .task = Kill::kTaskOnCommand}}},
      {{"two chained packages", {{"P1", 2}}, {"P1"}},
       {{.line = "[P1_1]已安装文件 7/", .occurrence = 1, .holds = false, .heldAtRecovery = "P1/a.txt", .task = Kill::kTaskAtStart},
        {.line = "[P1_1]已安装文件 7/", .occurrence = 1, .holds = false, .heldAtRecovery = "P1/c/c.txt", .task = Kill::kTaskOnCommand}}},
      {{"three chained packages", {{"P1", 3}}, {"P1"}},
       {{.line = "[P1_2]已安装文件 7/", .occurrence = 1, .holds = false, .heldAtRecovery = "P1/a.txt", .task = Kill::kTaskOnCommand},
        {.line = "[P1_2]已安装文件 7/", .occurrence = 1, .holds = false, .heldAtRecovery = "P1/b/b.txt", .task = Kill::kTaskAtStart}}},
  });
}

// As above with the client's entry program running while the file is held
// and the service started as that client starts it, with its task: the
// task installs nothing and stops nothing; the client runs on.
TEST(InstallCrash, AHeldBackInstallStopsNoRunningClient) {
  RunCrashTable({
      {{"two chained packages", {{"P1", 2}}, {"P1"}},
       {{.line = "[P1_1]已安装文件 7/", .occurrence = 1, .holds = false, .heldAtRecovery = "P1/a.txt",
         .task = Kill::kTaskAtStart, .clientRunning = true},
        {.line = "[P1_1]已安装文件 7/", .occurrence = 1, .holds = false, .heldAtRecovery = "P1/c/c.txt",
         .task = Kill::kTaskOnCommand, .clientRunning = true}}},
  });
}

// A run whose last package fails, and whose rollback of that package
// cannot put back a file the package before it also changed (the
// installing process holds it until the rollback would go on to the
// earlier package): the earlier package stays installed with its journal
// open, and the next start undoes the run newest first.
TEST(InstallCrash, AFailedRollbackLeavesTheEarlierPackagesToTheRecovery) {
  RunCrashTable({
      {{"two chained packages", {{"P1", 2}}, {"P1"}},
       {{.line = "",
         .occurrence = 0,
         .holds = false,
         .held = "P1/c/c.txt",
         .heldInRun = "P1/a.txt",
         .holdFrom = "[P1_1]已安装文件 4/",
         .holdUntil = "开始回滚产品[P1_0]",
         .keptByRollback = {1}}}},
  });
}

// A kill in the first of two packages, and a first recovery that stops
// half-way (a held file) and leaves client.ini at the version between the
// two: the upgrade server offers the next package for that version, asked
// by the service's own task or by the client's library before its online
// upgrade. While the journal is open nothing takes that version or fetches
// that package, and no clean-up removes the backups; once the file is free
// the recovery puts the old version back whole.
TEST(InstallCrash, AnOpenJournalKeepsTheUpdateCheckOffAHalfRestoredClient) {
  RunCrashTable({
      {{"two chained packages", {{"P1", 2}}, {"P1"}},
       {{.line = "[P1_0]已安装文件 3/", .occurrence = 1, .holds = false, .heldAtRecovery = "shared.txt",
         .task = Kill::kTaskAtStart, .nextOffered = true},
        {.line = "[P1_0]已安装文件 3/", .occurrence = 1, .holds = false, .heldAtRecovery = "shared.txt",
         .task = Kill::kTaskOnCommandAfterLibrary, .nextOffered = true}}},
  });
}

// A product whose packages replace its program first, by entries without
// execute bit: a run that fails on a later file another process holds, and
// one killed right after the program's step, put the old program back with
// its mode; the retry installs the new one with the mode of the old.
TEST(InstallCrash, AProgramReplacedByAnEntryWithoutExecuteBitKeepsItsMode) {
  RunCrashTable({
      {{"one package with a program", {{"P1", 1}}, {"P1"}, true},
       {{"", 0, false, "P1/b/b.txt"}, {"[P1_0]已安装文件 1/", 1, false}}},
  });
}

// A kill in the first of two chained packages (V1 -> V2), and a product
// line that names a package already downloaded for V2 -> V3 at 2, as an
// earlier build left it; a recovery that stops at a held file leaves
// client.ini at V2. While that journal is open the service's task installs
// nothing: no byte or record of V3, and the line, the packages and the
// journal stay. Once the file is free before the client's command, the
// task's install settles the journal first: the old version comes back
// byte for byte, and the client's request file then drops the package
// for a version the client is not at.
TEST(InstallCrash, AnOpenJournalKeepsADownloadedPackageOffAHalfRestoredClient) {
  CrashSetting setting("beside");
  ASSERT_TRUE(setting.started);
  const vltest::ServiceFolder& service = setting.service;
  const fs::path& client = setting.client;
  const fs::path& ini = setting.ini;
  const fs::path& packages = setting.packages;
  const Products products{{"P1", 2}};
  const std::string section = std::string("UpgradeStatus_") + kRegId;
  fs::remove_all(client);
  WriteTree(client, Tree(products, {{"P1", 1}}));
  fs::remove_all(packages);
  fs::create_directories(packages);
  const fs::path first = packages / "P1_V1.zip";
  fs::copy_file(MakePackage(setting.work, products, 0, 1), first);
  // V2 -> V3 changes client.ini and P1/a.txt, adds P1/add/n3.txt and
  // deletes P1/add/n2.txt; the held file is none of them.
  const fs::path next = packages / "P1_V2.zip";
  fs::copy_file(
      MakePackage(setting.work, products, 0, 2, {"shared.txt", "P1/version.txt", "P1/b/b.txt", "P1/c/c.txt"}), next);
  setting.WriteRegistry(fmt::format("P1=curVer={};upgradeVer={};path={};status=3;md5={};\r\n", Version(1), Version(2),
                                    first.string(), Md5Of(first)));

  // Killed after client.ini, shared.txt and P1/version.txt.
  vltest::Child installer = vltest::SpawnChild("crash_install", {ini.string(), "[P1_0]已安装文件 3/", "1"});
  ASSERT_EQ(installer.Wait(vltest::kHangBound), 128 + SIGKILL);
  Register(ini, client);
  platform::ini::WriteString(ini, section, "P1",
                             fmt::format("curVer={};upgradeVer={};path={};status=2;md5={};", Version(2), Version(3),
                                         next.string(), Md5Of(next)));
  const std::string line = platform::ini::ReadString(ini, section, "P1", "");
  const std::map<std::string, std::string> v3 = Tree(products, {{"P1", 3}});
  const std::string v3Record = fmt::format("update_P1_0_D_{}_{}.xml", Version(2), Version(3));

  uint32_t error = 0;
  platform::FileHold held = platform::FileHold::Hold(client / "shared.txt", platform::kDenyDelete, error);
  ASSERT_TRUE(held.held()) << error;
  // A start with the task: its recovery stops at shared.txt.
  {
    const size_t mark = service.Log().size();
    platform::ChildProcess started = service.Start({setting.clientArgs});
    EXPECT_TRUE(service.WaitForLog("启动进程后，立即启动升级任务", mark, vltest::kHangBound));
    EXPECT_TRUE(service.WaitForLog(kTaskEndLine, mark, vltest::kHangBound));
    started.Kill();
    started.Wait(vltest::kHangBound);
    EXPECT_NE(service.Log().find("恢复安装失败", mark), std::string::npos);
  }
  const auto expectNothingOfV3 = [&] {
    const Folder now = ReadFolder(client);
    for (const std::string name : {"client.ini", "P1/a.txt"})
      EXPECT_NE(now.files.at(name), v3.at(name)) << name << " of V3 installed";
    EXPECT_EQ(now.files.count("P1/add/n3.txt"), 0u) << "a file of V3 added";
    EXPECT_EQ(now.records.count(v3Record), 0u) << "V3 recorded";
    EXPECT_EQ(platform::ini::ReadString(ini, section, "P1", ""), line);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(next));
    EXPECT_TRUE(qpupdate::InstallJournalOpen(qpupdate::InstallBackupFolder(first.string())));
  };
  expectNothingOfV3();

  // The next start meets the file still held; it is free before the
  // client's command.
  const size_t mark = service.Log().size();
  platform::ChildProcess running = service.Start({setting.clientArgs + ";DONTSTARTTASK=1"});
  ASSERT_TRUE(service.WaitForLog(kRecoveredLine, mark, vltest::kHangBound));
  expectNothingOfV3();
  held.Release();
  EXPECT_TRUE(vltest::SendCommand(ServiceWindow(running.pid()), WM_UPDATEONLINE, setting.clientArgs).ok());
  EXPECT_TRUE(service.WaitForLog(kTaskEndLine, mark, vltest::kHangBound));
  running.Kill();
  running.Wait(vltest::kHangBound);
  ExpectFolder(client, products, {{"P1", 1}});
  EXPECT_FALSE(qpupdate::InstallJournalOpen(qpupdate::InstallBackupFolder(first.string())));
  EXPECT_FALSE(fs::exists(next)) << "the package for V2 stayed";
  EXPECT_EQ(qpupdate::GetParamValueTrimmed(platform::ini::ReadString(ini, section, "P1", ""), "status"), "0");
}

// Whether a child of this process can mount a tmpfs of its own.
bool OwnTmpfsPossible() {
  const fs::path probe = vltest::TempDir() / "namespace-probe";
  fs::create_directories(probe);
  vltest::Child child = vltest::SpawnChild("mount_probe", {probe.string()});
  return child.Wait() != 77;
}

// The first recovery after a kill finds the client folder's disk full: the
// old files cannot be copied back from the backups on another disk. Once
// the disk has room again, the next start finishes the recovery.
TEST(InstallCrash, KilledRunsRecoverOnceAFullDiskHasRoomAgain) {
  if (!OwnTmpfsPossible()) GTEST_SKIP() << "no mount namespace with a tmpfs of its own can be had here";
  RunCrashTable({
      {{"two chained packages", {{"P1", 2}}, {"P1"}},
       {{.line = "[P1_1]已安装文件 7/", .occurrence = 1, .holds = false, .fullDiskAtRecovery = true, .task = Kill::kTaskAtStart}}},
      {{"three chained packages", {{"P1", 3}}, {"P1"}},
       {{.line = "[P1_2]已安装文件 7/", .occurrence = 1, .holds = false, .fullDiskAtRecovery = true, .task = Kill::kTaskOnCommand}}},
  });
}

// As above with the next package offered for the version a kill in the
// first package left in client.ini: the task on the full disk takes no
// version and fetches nothing.
TEST(InstallCrash, AnOpenJournalOnAFullDiskKeepsTheUpdateCheckOffTheClient) {
  if (!OwnTmpfsPossible()) GTEST_SKIP() << "no mount namespace with a tmpfs of its own can be had here";
  RunCrashTable({
      {{"two chained packages", {{"P1", 2}}, {"P1"}},
       {{.line = "[P1_0]已安装文件 3/", .occurrence = 1, .holds = false, .fullDiskAtRecovery = true,
         .task = Kill::kTaskAtStart, .nextOffered = true},
        {.line = "[P1_0]已安装文件 3/", .occurrence = 1, .holds = false, .fullDiskAtRecovery = true,
         .task = Kill::kTaskOnCommand, .nextOffered = true}}},
  });
}

// One service process takes two update commands: the first one's install
// fails on a file another process holds and is rolled back; once the file
// is free, the second command's task installs the package.
TEST(InstallCrash, AFailedInstallIsTriedAgainByTheNextCommandToTheSameService) {
  CrashSetting setting("retry");
  ASSERT_TRUE(setting.started);
  const vltest::ServiceFolder& service = setting.service;
  const fs::path& client = setting.client;
  const fs::path& ini = setting.ini;
  const Products products{{"P1", 1}};
  fs::remove_all(client);
  WriteTree(client, Tree(products, {{"P1", 1}}));
  fs::remove_all(setting.packages);
  fs::create_directories(setting.packages);
  const fs::path made = MakePackage(setting.work, products, 0, 1);
  const fs::path package = setting.packages / made.filename();
  fs::copy_file(made, package);
  setting.WriteRegistry("P1=curVer=" + Version(1) + ";upgradeVer=" + Version(2) + ";path=" + package.string() +
                        ";status=3;md5=" + Md5Of(package) + ";\r\n");

  const size_t mark = service.Log().size();
  platform::ChildProcess running = service.Start({setting.clientArgs + ";DONTSTARTTASK=1"});
  ASSERT_TRUE(service.WaitForLog(kRecoveredLine, mark, vltest::kHangBound));
  const platform::WindowHandle window = ServiceWindow(running.pid());
  ASSERT_NE(window, 0u);
  {
    uint32_t error = 0;
    platform::FileHold held = platform::FileHold::Hold(client / "P1/a.txt", platform::kDenyDelete, error);
    ASSERT_TRUE(held.held()) << error;
    const size_t first = service.Log().size();
    EXPECT_TRUE(vltest::SendCommand(window, WM_UPDATEONLINE, setting.clientArgs).ok());
    EXPECT_TRUE(service.WaitForLog(kTaskEndLine, first, vltest::kHangBound));
  }
  ExpectVersion(client, ini, products, {{"P1", 1}}, "3");
  const size_t second = service.Log().size();
  EXPECT_TRUE(vltest::SendCommand(window, WM_UPDATEONLINE, setting.clientArgs).ok());
  EXPECT_TRUE(service.WaitForLog(kTaskEndLine, second, vltest::kHangBound));
  ExpectVersion(client, ini, products, {{"P1", 2}}, "0");
  running.Kill();
  running.Wait(vltest::kHangBound);
}

// How often `text` occurs in `log` from `from` on.
size_t Occurrences(const std::string& log, const std::string& text, size_t from) {
  size_t count = 0;
  for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// A registration whose recovery after a kill meets a file another process
// holds, beside a second registration with a downloaded package, in the
// background run of the task the client's start asks for: the second one's
// install keeps the run going for several passes, and the held one's
// recovery is tried once in the run, not on every pass (its lines are
// counted between the task's start and its end). The second registration
// is installed; the held one keeps its lines, packages and journal, and
// its client runs on.
TEST(InstallCrash, AHeldRecoveryIsTriedOnceInABackgroundRunBesideAnotherInstall) {
  CrashSetting setting("beside-held");
  ASSERT_TRUE(setting.started);
  const vltest::ServiceFolder& service = setting.service;
  const fs::path& client = setting.client;
  const fs::path& ini = setting.ini;
  const fs::path& packages = setting.packages;
  const Products products{{"P1", 2}};
  const std::string section = std::string("UpgradeStatus_") + kRegId;
  fs::remove_all(client);
  WriteTree(client, Tree(products, {{"P1", 1}}));
  fs::remove_all(packages);
  fs::create_directories(packages);
  std::string paths, md5s;
  for (int k = 1; k <= 2; ++k) {
    const fs::path package = packages / MakePackage(setting.work, products, 0, k).filename();
    fs::rename(setting.work / package.filename(), package);
    paths += (paths.empty() ? "" : ",") + package.string();
    md5s += (md5s.empty() ? "" : ",") + Md5Of(package);
  }
  setting.WriteRegistry(fmt::format("P1=curVer={};upgradeVer={};path={};status=3;md5={};\r\n", Version(1), Version(3),
                                    paths, md5s));
  // Killed in the second package, after its seventh file.
  vltest::Child installer = vltest::SpawnChild("crash_install", {ini.string(), "[P1_1]已安装文件 7/", "1"});
  ASSERT_EQ(installer.Wait(vltest::kHangBound), 128 + SIGKILL);
  Register(ini, client);
  const std::string heldLine = platform::ini::ReadString(ini, section, "P1", "");

  // The second registration: Q1 at V1 with its package to V2 downloaded.
  constexpr const char* kOtherId = "00112233445566778899aabbccddeeff";
  const fs::path other = vltest::TempDir() / "beside-held-other";
  const Products otherProducts{{"Q1", 1}};
  fs::remove_all(other);
  WriteTree(other, Tree(otherProducts, {{"Q1", 1}}));
  const fs::path otherPackages = qpupdate::PackageFolder(kOtherId);
  fs::remove_all(otherPackages);
  fs::create_directories(otherPackages);
  const fs::path otherPackage = otherPackages / MakePackage(setting.work, otherProducts, 0, 1).filename();
  fs::rename(setting.work / otherPackage.filename(), otherPackage);
  platform::ini::WriteString(ini, "ClientInfo", kOtherId,
                             "path=" + other.string() + "/;exeLst=client;libPath=" + (other / "client.ini").string() +
                                 ";regTime=2026-01-02 03:04:05;autoUpdate=1;autoInstall=1;");
  platform::ini::WriteString(ini, std::string("UpgradeStatus_") + kOtherId, "Q1",
                             fmt::format("curVer={};upgradeVer={};path={};status=2;md5={};", Version(1), Version(2),
                                         otherPackage.string(), Md5Of(otherPackage)));

  uint32_t error = 0;
  platform::FileHold held = platform::FileHold::Hold(client / "P1/a.txt", platform::kDenyDelete, error);
  ASSERT_TRUE(held.held()) << error;
  // The held registration's client, a copy of sleep named as its entry
  // program, starts the service with its task.
  fs::copy_file("/usr/bin/sleep", client / "client", fs::copy_options::overwrite_existing);
  fs::permissions(client / "client", fs::perms(0755));
  std::error_code started;
  platform::ChildProcess entry = platform::ChildProcess::Start(
      {client / "client", {std::to_string(vltest::kHangBound.count() * 2)}, client, {}}, started);
  ASSERT_TRUE(entry.valid()) << started.message();
  ASSERT_TRUE(vltest::WaitUntil([&] {
    platform::ProcessId pid = 0;
    return qpupdate::FindProcessByPath(client / "client", pid) && pid == entry.pid();
  }));
  const size_t mark = service.Log().size();
  platform::ChildProcess running = service.Start({"PROCESSID=" + std::to_string(entry.pid())});
  EXPECT_TRUE(service.WaitForLog("启动进程后，立即启动升级任务", mark, vltest::kHangBound));
  EXPECT_TRUE(service.WaitForLog(kTaskEndLine, mark, vltest::kHangBound));
  EXPECT_TRUE(running.Wait(vltest::kHangBound).has_value()) << "the service did not end after its run";
  EXPECT_FALSE(entry.Wait(0ms).has_value()) << "the client was stopped";
  entry.Kill();
  entry.Wait(vltest::kHangBound);
  fs::remove(client / "client");

  const std::string log = service.Log();
  const size_t taskStart = log.find("启动进程后，立即启动升级任务", mark);
  const size_t taskEnd = log.find(kTaskEndLine, mark);
  ASSERT_NE(taskStart, std::string::npos);
  ASSERT_NE(taskEnd, std::string::npos);
  const std::string task = log.substr(taskStart, taskEnd - taskStart);
  EXPECT_GE(Occurrences(task, "开始：执行第[2]次下载/安装校验", 0), 1u) << "the run ended after its first pass";
  EXPECT_EQ(Occurrences(task, "恢复安装失败", 0), 1u) << "recovery attempts in the run";
  EXPECT_EQ(Occurrences(task, "的上次安装尚未恢复，暂不安装", 0), 1u);
  EXPECT_EQ(task.find("正在杀主进程"), std::string::npos);
  EXPECT_EQ(task.find("升级失败"), std::string::npos);

  // The second registration is installed; the held one is left as it was.
  ExpectFolder(other, otherProducts, {{"Q1", 2}});
  EXPECT_EQ(platform::ini::ReadString(ini, section, "P1", ""), heldLine);
  for (const fs::path& package : {packages / "P1_V1.zip", packages / "P1_V2.zip"})
    EXPECT_TRUE(fs::exists(package)) << package;
  EXPECT_TRUE(qpupdate::InstallJournalOpen(qpupdate::InstallBackupFolder((packages / "P1_V2.zip").string())));
}

}  // namespace

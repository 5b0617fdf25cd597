/*
 * Exercises the list of registered programs that is kept as a JSON array in one file: macro
 * expansion, adding, counting and removing entries, the clean-up on load, and entries taken from
 * install manifests. The fixture supplies the list's path and a program file that exists. Cases
 * either build a TVoreltabgupDispatch on that path or use the exported calls, which share one
 * instance per process, and then parse the file to see what was really stored. The later cases let
 * several instances, threads and child processes change the same file and check that no change is
 * lost.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <thread>

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_VoreltabgupDispatch.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qpupdate;

namespace {

class Keeper : public ::testing::Test {
 protected:
  void SetUp() override {
    root = vltest::DriveDir() / "Vorelta";
    // The exported calls take no path, so this must be the place where they keep their list; cases
    // that use them read the result from here.
    cfg = root / "QPEnvUpdate" / "VLbgupKeeper.cfg";
    program = Program("apps/Vantrel");
    // The log is set up before any dispatch object exists, so that messages from a load or a count
    // land where Log() reads them.
    ConfigureUpgradeLog(vltest::TempDir() / "log", "QPGrant", true);
  }
  // Creates the file as well as naming it, because a load drops entries whose program does not
  // exist. The content is never run.
  fs::path Program(const std::string& rel) {
    const fs::path p = vltest::TempDir() / rel;
    vltest::WriteFile(p, "#!/bin/sh\n");
    return p;
  }
  json File() const { return json::parse(vltest::ReadFile(cfg)); }
  // The path of the log file depends on the time passed in, so this reads the file that belongs to
  // the current time.
  std::string Log() const {
    return vltest::ReadFile(UpgradeLogFile(vltest::TempDir() / "log", "QPGrant", platform::Now()));
  }

  fs::path root, cfg, program;
};

TEST_F(Keeper, MacroTable) {
  // A fixed time in January makes the neighbouring months cross a year: %prevmonth% of 202601 is
  // 202512, while %nextmonth% stays in the year with 202602.
  const platform::TDateTime now = *platform::EncodeDateTime(2026, 1, 15, 8, 9, 10);
  const fs::path dir = root / "Prod";
  const std::string drive = vltest::DriveDir().string();
  // Macro names match in either case, the separator behind them is kept as written, and an unknown
  // macro stays in the text unchanged.
  const std::pair<const char*, std::string> cases[] = {
      {"%thisdir%/x", dir.string() + "/x"},
      {"%THISDIR%\\x", dir.string() + "\\x"},
      {"%parentdir%", root.string()},
      {"%voreltadir%", root.string()},
      {"%sysdirver%|%windrive%", drive + "|" + drive},
      {"%thismonth% %nextmonth% %prevmonth%", "202601 202602 202512"},
      {"%now%", "2026-01-15 08:09:10"},
      {"%unknown%", "%unknown%"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ExpandKeeperMacros(in, dir, now), out) << in;
  // The second argument counts months back: 12 from 202601 give 202501, and 2 more give 202411.
  EXPECT_EQ(MonthText(now, 14), "202411");
}

TEST_F(Keeper, RegisterCountAndUnregister) {
  TVoreltabgupDispatch d(cfg, root);
  // No list file has been written yet, and that still counts as a successful load.
  EXPECT_TRUE(d.LoadRegisterInfoFromFile());
  EXPECT_TRUE(d.RegisterVoreltabgup(program.string(), "P1"));
  d.EncreaseTimes(program.string(), "P1");
  d.EncreaseTimes(program.string(), "P1");
  // The same program with its path in another case: one entry, new product.
  std::string upper = program.string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(d.RegisterVoreltabgup(upper, "P2"));
  ASSERT_EQ(d.Items().size(), 1u);

  // The entry took over the new spelling of the path and the new product but kept its statistics.
  // Two registrations and two counts give 2 uses, so registering through the object does not count
  // as a use.
  const json file = File();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["exe"], upper);
  EXPECT_EQ(file[0]["productID"], "P2");
  EXPECT_EQ(file[0]["exccmd"], "");
  EXPECT_EQ(file[0]["statInfos"], json::parse(R"([{"date":")" + MonthText(platform::Now()) + R"(","times":2}])"));
  // Compact text with the members in their order.
  EXPECT_TRUE(vltest::ReadFile(cfg).starts_with("[{\"exe\":"));
  EXPECT_NE(vltest::ReadFile(cfg).find("\"productID\":\"P2\",\"lastUpdateTime\":\""), std::string::npos);

  // Counting a program that is not registered adds no entry; it leaves a message in the log.
  d.EncreaseTimes("/no/such", "P");
  EXPECT_NE(Log().find("未找到[/no/such]的注册环境,不能计数."), std::string::npos);
  // The stored path is in capitals by now, so this removal also relies on paths being compared
  // without case.
  EXPECT_TRUE(d.UnregisterVoreltabgup(program.string()));
  EXPECT_TRUE(d.UnregisterVoreltabgup(program.string()));  // nothing to remove: still written
  EXPECT_EQ(File(), json::array());
}

TEST_F(Keeper, LoadDropsMissingProgramsAndIdleEntriesAndFixesBadTimes) {
  const platform::TDateTime now = platform::Now();
  const fs::path other = Program("apps/Other");
  const fs::path third = Program("apps/Third");
  // Just the second entry survives the load. The first was last counted 15 months ago, the third
  // names a program that does not exist, and the fourth has no counted month at all. The second
  // has a count from 13 months ago.
  const json stored = json::array({
      {{"exe", program.string()}, {"exccmd", "-x"}, {"productID", "A"}, {"lastUpdateTime", "2025-01-01 00:00:00"},
       {"statInfos", json::array({{{"date", MonthText(now, 15)}, {"times", 4}}})}},
      {{"exe", other.string()}, {"exccmd", ""}, {"productID", "B"}, {"lastUpdateTime", "not a time"},
       {"statInfos", json::array({{{"date", MonthText(now, 13)}, {"times", "7"}}, {{"date", MonthText(now, 20)}, {"times", "x"}}})}},
      {{"exe", (vltest::TempDir() / "gone").string()}, {"productID", "C"},
       {"statInfos", json::array({{{"date", MonthText(now)}, {"times", 1}}})}},
      {{"exe", third.string()}, {"productID", "D"}, {"lastUpdateTime", "2025-01-01 00:00:00"}},
  });
  vltest::WriteFile(cfg, stored.dump());
  TVoreltabgupDispatch d(cfg, root);
  EXPECT_TRUE(d.LoadRegisterInfoFromFile());
  ASSERT_EQ(d.Items().size(), 1u);
  const TRunningInfo kept = d.Items()[0];
  EXPECT_EQ(kept.exe, other.string());
  EXPECT_EQ(kept.exccmd, "");
  ASSERT_EQ(kept.statInfos.size(), 2u);
  // A count stored as text is still read: "7" becomes 7, while "x" becomes 0 and its month stays
  // in the list.
  EXPECT_EQ(kept.statInfos[0].times, 7);
  EXPECT_EQ(kept.statInfos[1].times, 0);
  // The unreadable time was replaced by the time of the load. Times count in days, so the
  // tolerance of 1.0 / 24 is one hour.
  EXPECT_NEAR(kept.lastUpdateTime, now, 1.0 / 24);
  EXPECT_NE(Log().find("非法的日期: not a time"), std::string::npos);
  EXPECT_NE(Log().find("当前注册环境数：1"), std::string::npos);
  EXPECT_EQ(File().size(), 1u);  // saved because entries were dropped

  // An unreadable or missing list starts empty.
  vltest::WriteFile(cfg, "{not json");
  // Text that does not parse loads as an empty list with true. Valid JSON of the wrong kind, an
  // object in place of the array, makes the load return false.
  TVoreltabgupDispatch broken(cfg, root);
  EXPECT_TRUE(broken.LoadRegisterInfoFromFile());
  EXPECT_TRUE(broken.Items().empty());
  vltest::WriteFile(cfg, "{\"an\":\"object\"}");
  EXPECT_FALSE(broken.LoadRegisterInfoFromFile());
}

TEST_F(Keeper, ManifestKeepersJoinTheListWithMacrosExpanded) {
  const fs::path prod = root / "Prod";
  vltest::WriteFile(prod / "Tool", "#!/bin/sh\n");
  vltest::WriteFile(prod / "Rel", "#!/bin/sh\n");
  // Tool is found through a macro and a backslash, Rel through a path relative to the manifest's
  // folder. Missing is skipped because no such file exists, and the last keeper adds nothing: it
  // has no product and names Tool again.
  vltest::WriteFile(prod / "InstallManifest.json", json{{"apps", json::array({
      {{"keepers", json::array({
          {{"exe", "%THISDIR%\\Tool"}, {"productID", "T1"}},
          {{"exe", "Rel"}, {"productID", "T2"}, {"lastUpdateTime", "%now%"},
           {"statInfos", json::array({{{"date", "%prevmonth%"}, {"times", 3}}})}},
          {{"exe", "%thisdir%/Missing"}, {"productID", "T3"}},
          {{"exe", "%thisdir%/Tool"}, {"productID", ""}},
      })}},
      {{"name", "no keepers"}},
  })}}.dump());
  // A manifest that cannot be parsed must not stop the search from using the others.
  vltest::WriteFile(root / "Broken" / "InstallManifest.json", "{oops");

  // Already listed programs are not added twice.
  json array = json::array({{{"exe", (prod / "Rel").string()}, {"productID", "X"}}});
  TVoreltabgupDispatch d(cfg, root);
  ASSERT_TRUE(d.FindVLKeeperConfigRegs(root, array));
  // Rel was in the array already, so Tool is the one entry added, behind it.
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[1]["exe"], (prod / "Tool").string());
  EXPECT_EQ(array[1]["fromKeeperConfig"], true);
  // The manifest gives Tool no statistics, so it starts with one use in the current month; an
  // entry without a counted month would be dropped as idle on load.
  EXPECT_EQ(array[1]["statInfos"][0]["date"], MonthText(platform::Now()));
  EXPECT_EQ(array[1]["statInfos"][0]["times"], 1);
  // The result tells whether entries were added, so a second search over the same array gives
  // false.
  EXPECT_FALSE(d.FindVLKeeperConfigRegs(root, array));

  // A load takes them in and writes them without the marker.
  ASSERT_TRUE(d.LoadRegisterInfoFromFile());
  ASSERT_EQ(d.Items().size(), 2u);
  const std::string text = vltest::ReadFile(cfg);
  EXPECT_EQ(text.find("fromKeeperConfig"), std::string::npos);
  const auto rel = d.Find((prod / "Rel").string());
  ASSERT_TRUE(rel);
  // The array above was separate from the object's list, so the load took this entry from the
  // manifest itself, with %prevmonth% expanded and its 3 uses kept.
  EXPECT_EQ(rel->statInfos[0].date, MonthText(platform::Now(), 1));
  EXPECT_EQ(rel->statInfos[0].times, 3);
  EXPECT_FALSE(d.Find((prod / "Missing").string()));
}

TEST_F(Keeper, ExportedRegistrationCountsTheFirstUse) {
  fs::create_directories(root / "QPEnvUpdate");
  ASSERT_TRUE(RegisterVoreltabgupIntf(program.string(), "P9"));
  const json file = File();
  ASSERT_EQ(file.size(), 1u);
  // One exported call both registers the program and counts a use, hence 1 where
  // RegisterVoreltabgup alone would add none.
  EXPECT_EQ(file[0]["statInfos"], json::parse(R"([{"date":")" + MonthText(platform::Now()) + R"(","times":1}])"));
  EXPECT_TRUE(UnregisterVoreltabgupIntf(program.string()));
  EXPECT_EQ(File(), json::array());
}

// Two instances on one file stand for two processes that loaded the library:
// a change of one never drops what the other wrote, and an instance that
// changed nothing never writes its stale copy.
TEST_F(Keeper, InstancesMergeTheirChangesWithTheFile) {
  const fs::path second = Program("apps/Second");
  const fs::path third = Program("apps/Third");
  // Held by pointer so that the case decides when each instance ends; what an instance does to the
  // file at its end is part of the check below.
  auto a = std::make_unique<TVoreltabgupDispatch>(cfg, root);
  auto b = std::make_unique<TVoreltabgupDispatch>(cfg, root);
  ASSERT_TRUE(a->LoadRegisterInfoFromFile());
  ASSERT_TRUE(b->LoadRegisterInfoFromFile());
  ASSERT_TRUE(a->RegisterVoreltabgup(program.string(), "PA"));
  ASSERT_TRUE(b->RegisterVoreltabgup(second.string(), "PB"));  // b never saw a's entry
  b->EncreaseTimes(second.string(), "PB");  // counted, so later loads keep it
  a->EncreaseTimes(program.string(), "PA");
  ASSERT_TRUE(a->RegisterVoreltabgup(third.string(), "PC"));
  b->EncreaseTimes(program.string(), "PA");  // counted on the file's entry, though b's copy was stale
  EXPECT_TRUE(b->Find(program.string())) << "b holds the merged list after its save";

  std::set<std::string> exes;
  for (const json& e : File()) exes.insert(e["exe"].get<std::string>());
  EXPECT_EQ(exes, (std::set<std::string>{program.string(), second.string(), third.string()}));
  for (const json& e : File())
    if (e["exe"] == program.string()) {
      // One use was counted through a and one through b. A count based on b's stale copy would
      // have lost the first.
      EXPECT_EQ(e["statInfos"][0]["times"], 2);
    }

  // An instance that loaded and changed nothing leaves the file alone at its
  // end, also when another one wrote after its load.
  auto idle = std::make_unique<TVoreltabgupDispatch>(cfg, root);
  ASSERT_TRUE(idle->LoadRegisterInfoFromFile());
  ASSERT_TRUE(a->UnregisterVoreltabgup(third.string()));
  // Taken after the last wanted change and compared once all three instances are gone, so a stale
  // list written by one of them at its end would show up.
  const std::string before = vltest::ReadFile(cfg);
  idle.reset();
  a.reset();
  b.reset();
  EXPECT_EQ(vltest::ReadFile(cfg), before);
  // The first and second programs remain; a removed the third, and idle, which had loaded before
  // that, did not bring it back.
  EXPECT_EQ(File().size(), 2u);
}

// Several threads of one process share the process's instance.
TEST_F(Keeper, ThreadsShareTheInstance) {
  fs::create_directories(root / "QPEnvUpdate");
  std::vector<fs::path> programs;
  for (int i = 0; i < 8; ++i) programs.push_back(Program("apps/T" + std::to_string(i)));
  std::vector<std::thread> threads;
  // Each thread repeats one program of its own, so the threads compete for the shared list and its
  // file but not for a single entry.
  for (const fs::path& p : programs)
    threads.emplace_back([p] {
      for (int round = 0; round < 5; ++round) RegisterVoreltabgupIntf(p.string(), "PT");
    });
  for (auto& t : threads) t.join();
  // Eight entries with 5 uses each mean that neither an entry nor a count was lost between the
  // threads.
  ASSERT_EQ(File().size(), programs.size());
  for (const json& e : File()) EXPECT_EQ(e["statInfos"][0]["times"], 5) << e["exe"];
  // The list in memory must agree with the file that the threads left behind.
  EXPECT_EQ(GetVoreltabgupDispatch().Items().size(), programs.size());
}

}  // namespace

// A second process that loaded the upgrade library: registers its programs
// through the exported call, then (with a gate file) waits until the gate
// appears before it ends, holding its copy of the list while others write.
VLTEST_CHILD_MAIN(keeper_register) {
  // The arguments are a path prefix, the number of programs and, if wanted, a gate file. Program i
  // is the prefix followed by i, so the parent must have created files with those names.
  const std::string prefix = args.at(0);
  const int count = std::stoi(args.at(1));
  for (int i = 0; i < count; ++i)
    if (!RegisterVoreltabgupIntf(prefix + std::to_string(i), "P-" + prefix)) return 3;
  // Code 3 stands for a failed registration and 4 for a gate that did not appear in time, so the
  // parent's comparison with 0 shows which step went wrong. The time limit keeps a child from
  // waiting forever.
  if (args.size() > 2 && !vltest::WaitUntil([&] { return fs::exists(args[2]); }, vltest::kHangBound)) return 4;
  return 0;  // the instance is freed at exit
}

namespace {

TEST_F(Keeper, TwoProcessesAddingEntriesLoseNone) {
  fs::create_directories(root / "QPEnvUpdate");
  constexpr int kEach = 12;
  const std::string a = (vltest::TempDir() / "a").string();
  const std::string b = (vltest::TempDir() / "b").string();
  const std::string late = (vltest::TempDir() / "late").string();
  // The files must exist before a child starts, or a load would drop their entries as missing
  // programs.
  for (int i = 0; i < kEach; ++i) {
    vltest::WriteFile(a + std::to_string(i), "#!/bin/sh\n");
    vltest::WriteFile(b + std::to_string(i), "#!/bin/sh\n");
  }
  vltest::WriteFile(late + "0", "#!/bin/sh\n");
  const fs::path gate = vltest::TempDir() / "gate";
  // The first child registers one program and then stays, holding a copy
  // that misses everything the others add; its exit must not write it back.
  auto holder = vltest::SpawnChild("keeper_register", {late, "1", gate.string()});
  // The other children may start only once the holder's entry is in the file; then the holder's
  // copy is sure to lack what they add.
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(cfg) && File().size() == 1; }));
  auto first = vltest::SpawnChild("keeper_register", {a, std::to_string(kEach)});
  auto second = vltest::SpawnChild("keeper_register", {b, std::to_string(kEach)});
  // Both writers must have ended before the gate opens, so that the holder is the last process to
  // exit and a write of its old copy would wipe out their entries.
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  vltest::WriteFile(gate, "");
  EXPECT_EQ(holder.Wait(), 0);

  std::set<std::string> exes;
  for (const json& e : File()) exes.insert(e["exe"].get<std::string>());
  // Two writers with 12 programs each and the holder's single one make 25. The loop below then
  // shows by name which entry is missing.
  EXPECT_EQ(exes.size(), 2u * kEach + 1) << vltest::ReadFile(cfg);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(exes.count(a + std::to_string(i))) << i;
    EXPECT_TRUE(exes.count(b + std::to_string(i))) << i;
  }
  EXPECT_TRUE(exes.count(late + "0"));
}

}  // namespace

// The update cache file, the statistics file and the failure report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_QPEnvUpdate.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "QPUpdate/common/f_UpdateGather.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;

namespace {

// Builds a registration whose package i leads from V0i to V0(i+1): with urls 2 that is V00 to V01
// and V01 to V02, both under product 1001. With urls 0 the loop never runs, so no product is added
// and needRequest is "0".
TRegInfo Entry(const std::string& id, int urls) {
  TRegInfo info;
  info.regId = id;
  info.needRequest = urls ? "1" : "0";
  info.loaderExe = "/opt/client/主程序";
  info.lastUpdateTime = "2026-12-13 10:00:00";
  for (int i = 0; i < urls; ++i)
    info.ProductByCode("1001").urlInfos.push_back(
        TUrlInfo{"http://h/" + std::to_string(i), "V0" + std::to_string(i), "V0" + std::to_string(i + 1), "10",
                 "ABC", "1", "0"});
  return info;
}

// The cache file gets a folder of its own, so a test can wipe the folder, and list what lies
// beside the file, without meeting other temporary files.
fs::path CacheFile() { return vltest::TempDir() / "cache" / kUpdateCacheFile; }

class UpdateCache : public ::testing::Test {
 protected:
  // The folder goes, not just the file: a damaged cache is renamed to a file beside it, and one
  // left by an earlier test would be counted again.
  void SetUp() override {
    fs::remove_all(CacheFile().parent_path());
    fs::create_directories(CacheFile().parent_path());
  }
};

}  // namespace

// The file format: compact, every value a string, non-ASCII as itself, a
// line break at the end; packages sorted by startVer when loaded.
TEST_F(UpdateCache, FormatAndOrder) {
  TUpdateCacheMgr cache(CacheFile());
  TRegInfo info = Entry("A1", 0);
  // Entry sets "0" when it is asked for no packages; the two packages are added by hand below.
  info.needRequest = "1";
  TProductInfo& product = info.ProductByCode("1001");
  // The later package goes in first on purpose. The file text below must show the order of
  // insertion, and the loaded list must show the order by startVer.
  product.urlInfos.push_back(TUrlInfo{"u2", "V01.0.002", "V01.0.003", "2", "m2", "0", "1"});
  product.urlInfos.push_back(TUrlInfo{"u1", "V01.0.001", "V01.0.002", "1", "m1", "1", "0"});
  ASSERT_TRUE(cache.StoreRegInfo(info));
  const std::string text = vltest::ReadFile(CacheFile());
  // Compared byte for byte, since this fixes the order of the members, the missing blanks, the
  // unescaped Chinese path and the closing CR LF. u2 still stands before u1: storing does not
  // sort.
  EXPECT_EQ(text,
            "[{\"regId\":\"A1\",\"needRequest\":\"1\",\"loaderExe\":\"/opt/client/主程序\",\"lastUpdateTime\":"
            "\"2026-12-13 10:00:00\",\"productInfos\":[{\"code\":\"1001\",\"urlInfos\":[{\"url\":\"u2\",\"startVer\":"
            "\"V01.0.002\",\"endVer\":\"V01.0.003\",\"size\":\"2\",\"md5\":\"m2\",\"forced\":\"0\",\"downloadType\":"
            "\"1\"},{\"url\":\"u1\",\"startVer\":\"V01.0.001\",\"endVer\":\"V01.0.002\",\"size\":\"1\",\"md5\":\"m1\","
            "\"forced\":\"1\",\"downloadType\":\"0\"}]}]}]\r\n");
  // A second manager starts without the writer's memory, so what it answers comes from the file.
  TUpdateCacheMgr reader(CacheFile());
  ASSERT_TRUE(reader.LoadFromFile());
  // Registration ids match without regard to case: "a1" finds the entry stored as "A1".
  ASSERT_NE(reader.FindRegInfo("a1"), nullptr);
  EXPECT_EQ(reader.FindRegInfo("a1")->productInfos[0].urlInfos[0].url, "u1");
  EXPECT_EQ(reader.UrlCount("A1"), 2u);
  // An unknown id counts as zero packages, so a caller need not look the entry up first.
  EXPECT_EQ(reader.UrlCount("missing"), 0u);
}

// LoadFromFile answers true only for a file that reads whole and holds something. A false answer
// does not mean an empty list: in the last row "A" parses and stays in memory while "B", which has
// no productInfos, is left out. Even the well-formed "[]" answers false.
TEST_F(UpdateCache, BrokenFiles) {
  struct Case {
    const char* text;
    size_t kept;
  } cases[] = {{"[]", 0},
               {"{\"regId\":\"x\"}", 0},
               {"not json", 0},
               {"[{\"regId\":\"A\",\"productInfos\":[]},{\"regId\":\"B\"}]", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vltest::WriteFile(CacheFile(), c.text);
    TUpdateCacheMgr cache(CacheFile());
    EXPECT_FALSE(cache.LoadFromFile());
    EXPECT_EQ(cache.Items().size(), c.kept);
  }
  // A missing file gives the same answer as an unreadable one, without an exception.
  fs::remove(CacheFile());
  TUpdateCacheMgr cache(CacheFile());
  EXPECT_FALSE(cache.LoadFromFile());
}

// A damaged cache: a writer keeps every entry that parses; a file that is no
// JSON array at all is renamed aside with its bytes, never overwritten.
TEST_F(UpdateCache, DamagedFileKeepsWhatParses) {
  // Two good entries that stand on both sides of the damaged one, so a reader that stops at the
  // first bad entry would lose C. C also carries one package, which shows that its content
  // survives and not just its id.
  const std::string a = R"({"regId":"A","productInfos":[]})";
  const std::string c = R"({"regId":"C","productInfos":[{"code":"1","urlInfos":[{"url":"u"}]}]})";
  struct Case {
    const char* name;
    std::string text;
    // The order counts too: a new registration goes to the end, a known one keeps its place.
    std::vector<std::string> ids;  // after StoreRegInfo(D)
    bool keptAside;
  };
  // Damage inside an entry costs that entry alone, even when the fault sits as deep as one
  // package. In the row "D replaced in place" the stored "d" matches "D" without regard to case,
  // so no second entry appears. In "cut off" the text as a whole is no JSON, so even the complete
  // entry A is not picked out of it; it survives in the renamed file.
  const Case cases[] = {
      {"entry without productInfos", "[" + a + R"(,{"regId":"B"},)" + c + "]", {"A", "C", "D"}, false},
      {"entry that is no object", "[" + a + ",5," + c + "]", {"A", "C", "D"}, false},
      {"product without urlInfos", "[" + a + R"(,{"regId":"B","productInfos":[{"code":"1"}]},)" + c + "]",
       {"A", "C", "D"}, false},
      {"package that is no object", "[" + a + R"(,{"regId":"B","productInfos":[{"code":"1","urlInfos":[7]}]},)" + c + "]",
       {"A", "C", "D"}, false},
      {"D replaced in place", "[" + a + R"(,{"regId":"d","productInfos":[]},)" + c + "]", {"A", "D", "C"}, false},
      {"empty array", "[]", {"D"}, false},
      {"not JSON", "not json", {"D"}, true},
      {"object root", R"({"regId":"x"})", {"D"}, true},
      {"cut off", "[" + a + R"(,{"regId":"B","produ)", {"D"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // SetUp runs once per test, not once per row, so the folder is wiped here again; a file set
    // aside by one row would otherwise be found by the next.
    fs::remove_all(CacheFile().parent_path());
    fs::create_directories(CacheFile().parent_path());
    vltest::WriteFile(CacheFile(), k.text);
    TUpdateCacheMgr cache(CacheFile());
    // The store is made without a load before it, so StoreRegInfo itself has to read the file and
    // merge D into what parses.
    ASSERT_TRUE(cache.StoreRegInfo(Entry("D", 1)));
    TUpdateCacheMgr reader(CacheFile());
    // True here also means that the rewritten file is whole again: the damaged entry was dropped,
    // not copied back.
    ASSERT_TRUE(reader.LoadFromFile());
    std::vector<std::string> ids;
    for (const TRegInfo& info : reader.Items()) ids.push_back(info.regId);
    EXPECT_EQ(ids, k.ids);
    // The rows with three ids are those that keep C with its one package; in the others D stands
    // alone and C counts 0.
    EXPECT_EQ(reader.UrlCount("C"), k.ids.size() == 3 ? 1u : 0u);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(CacheFile().parent_path())) {
      const std::string name = entry.path().filename().string();
      // The part of the name between the two dots is left open; the prefix and the ending are what
      // identify a file set aside.
      if (name.starts_with(std::string(kUpdateCacheFile) + ".") && name.ends_with(".damaged")) aside.push_back(entry.path());
    }
    // An assertion that stops the test, because aside[0] is read right below.
    ASSERT_EQ(aside.size(), k.keptAside ? 1u : 0u);
    if (k.keptAside) {
      EXPECT_EQ(vltest::ReadFile(aside[0]), k.text);
    }
  }

  // Removing one registration keeps the others that parse; a file that does
  // not read at all is left as it is.
  vltest::WriteFile(CacheFile(), "[" + a + R"(,{"regId":"B"},)" + c + "]");
  TUpdateCacheMgr cache(CacheFile());
  EXPECT_TRUE(cache.RemoveRegInfo("a"));
  TUpdateCacheMgr reader(CacheFile());
  ASSERT_TRUE(reader.LoadFromFile());
  // "a" removed A, and B was dropped by the same rewrite because it has no productInfos, which
  // leaves C.
  ASSERT_EQ(reader.Items().size(), 1u);
  EXPECT_EQ(reader.Items()[0].regId, "C");
  vltest::WriteFile(CacheFile(), "not json");
  // The answer is false, and unlike StoreRegInfo a removal neither renames the unreadable file nor
  // writes a new one.
  EXPECT_FALSE(cache.RemoveRegInfo("C"));
  EXPECT_EQ(vltest::ReadFile(CacheFile()), "not json");
}

// Writers in several threads, each with its own manager (as two processes
// would be), each replacing only its own entry: every entry survives.
TEST_F(UpdateCache, ConcurrentWritersKeepEachOthersEntries) {
  constexpr int kWriters = 6;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([w] {
      // A manager per thread means that no lock held inside one object can help. Reading, merging
      // and writing in StoreRegInfo must be one step for all managers of the same file, or a
      // writer would put back a list that lacks an entry stored in between.
      TUpdateCacheMgr cache(CacheFile());
      for (int round = 1; round <= 5; ++round) cache.StoreRegInfo(Entry("R" + std::to_string(w), round));
    });
  for (auto& t : threads) t.join();
  TUpdateCacheMgr cache(CacheFile());
  ASSERT_TRUE(cache.LoadFromFile());
  ASSERT_EQ(cache.Items().size(), static_cast<size_t>(kWriters));
  // The rounds of one writer follow one another, and round n stores n packages in place of the
  // earlier ones, so 5 are left whatever the order of the threads.
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(cache.UrlCount("R" + std::to_string(w)), 5u);

  EXPECT_TRUE(cache.RemoveRegInfo("r3"));
  // The second removal finds nothing and says so with false.
  EXPECT_FALSE(cache.RemoveRegInfo("r3"));
  TUpdateCacheMgr reader(CacheFile());
  ASSERT_TRUE(reader.LoadFromFile());
  EXPECT_EQ(reader.Items().size(), static_cast<size_t>(kWriters - 1));
  EXPECT_EQ(reader.FindRegInfo("R3"), nullptr);
}

// The statistics file: guid and rootpath at creation, each setter at once,
// keys another writer set kept.
// Age of an entry: whole minutes in either direction; 6 or more is expired.
TEST_F(UpdateCache, Expiry) {
  TUpdateCacheMgr cache(CacheFile());
  TRegInfo entry = Entry("R1", 1);
  entry.lastUpdateTime = "2026-12-13 10:00:00";
  ASSERT_TRUE(cache.StoreRegInfo(entry));
  // This date has another layout than the one the cache writes. It is stored as given, and only
  // the age check has to cope with it.
  TRegInfo broken = Entry("R2", 1);
  broken.lastUpdateTime = "13.12.2026 10:00";
  ASSERT_TRUE(cache.StoreRegInfo(broken));
  // Times are counted in days, so a second is 1/86400. An offset of 359 seconds is 5 whole minutes
  // and still fresh; 360 seconds make 6 and are expired. The same holds for an entry dated ahead
  // of the clock, which limits the effect of a clock that was set back.
  const double written = *platform::EncodeDateTime(2026, 12, 13, 10, 0, 0);
  const double second = 1.0 / 86400.0;
  struct Case {
    const char* name;
    const char* regId;
    double now;
    bool expired;
  } cases[] = {
      {"just written", "R1", written, false},
      {"5:59 old", "R1", written + 359 * second, false},
      {"6:00 old", "R1", written + 360 * second, true},
      {"5:59 ahead", "R1", written - 359 * second, false},
      {"6:00 ahead", "R1", written - 360 * second, true},
      {"a day old", "r1", written + 1.0, true},
      {"not cached", "R3", written, true},
      {"time unreadable", "R2", written, true},
  };
  for (const Case& c : cases) EXPECT_EQ(cache.IsExpired(c.regId, c.now), c.expired) << c.name;
  // The current entry is picked by id, again without regard to case, and the entry found keeps the
  // spelling it was stored with.
  cache.SetCurrentRegId("r2");
  ASSERT_NE(cache.CurrentRegInfo(), nullptr);
  EXPECT_EQ(cache.CurrentRegInfo()->regId, "R2");
}

// Removing products re-reads the file: an entry another process wrote
// meanwhile survives, other products stay, the last product leaves an empty
// list.
TEST_F(UpdateCache, RemovingProductsKeepsWhatOthersWrote) {
  TUpdateCacheMgr service(CacheFile());
  TRegInfo mine = Entry("R1", 2);
  mine.ProductByCode("2002").urlInfos.push_back(TUrlInfo{"http://h/x", "V1", "V2", "1", "m", "0", "0"});
  ASSERT_TRUE(service.StoreRegInfo(mine));
  // Loaded before the other manager writes, so from then on the memory of this one is out of date:
  // it knows R1 and not R9.
  ASSERT_TRUE(service.LoadFromFile());
  // Another process (the library) writes its registration now.
  TUpdateCacheMgr library(CacheFile());
  ASSERT_TRUE(library.StoreRegInfo(Entry("R9", 1)));

  // Writing the memory back here would wipe out R9. The removal must start from the file as it is
  // now.
  ASSERT_TRUE(service.RemoveProducts("r1", {"1001"}));
  TUpdateCacheMgr reader(CacheFile());
  ASSERT_TRUE(reader.LoadFromFile());
  ASSERT_NE(reader.FindRegInfo("R9"), nullptr);
  EXPECT_EQ(reader.UrlCount("R9"), 1u);
  ASSERT_NE(reader.FindRegInfo("R1"), nullptr);
  ASSERT_EQ(reader.FindRegInfo("R1")->productInfos.size(), 1u);
  EXPECT_EQ(reader.FindRegInfo("R1")->productInfos[0].code, "2002");
  EXPECT_EQ(service.Items().size(), 2u);  // the memory holds the file's content

  // A code the registration does not have is passed over and does not make the call fail.
  ASSERT_TRUE(service.RemoveProducts("R1", {"2002", "unknown"}));
  // Parsed as plain JSON to see that the emptied productInfos is still written as an array. An
  // entry without that member would be dropped by the next load.
  const nlohmann::json file = nlohmann::json::parse(vltest::ReadFile(CacheFile()));
  // Without this flag the loop would also pass if the whole registration had vanished.
  bool seen = false;
  for (const auto& entry : file)
    if (entry["regId"] == "R1") {
      seen = true;
      EXPECT_TRUE(entry["productInfos"].is_array() && entry["productInfos"].empty());
    }
  EXPECT_TRUE(seen);

  // A file that does not read whole is not rewritten.
  vltest::WriteFile(CacheFile(), "[{\"regId\":\"R1\",\"productInfos\":[]},{\"regId\":\"R2\"}]");
  // The answer is true although the file stays as it was, so a caller cannot take true as proof of
  // a write.
  EXPECT_TRUE(service.RemoveProducts("R1", {"1001"}));
  EXPECT_EQ(vltest::ReadFile(CacheFile()), "[{\"regId\":\"R1\",\"productInfos\":[]},{\"regId\":\"R2\"}]");
}

TEST(UpdateGatherFile, KeysWrittenAtOnce) {
  const fs::path folder = vltest::TempDir() / "gather";
  fs::remove_all(folder);
  fs::create_directories(folder);
  // Two clients are listed; the guid expected below is the first key of the section, not its value
  // and not the second key.
  vltest::WriteFile(folder / "QPUpdate.ini", "[ClientInfo]\r\nFIRSTID=path=/x/;\r\nSECOND=path=/y/;\r\n");
  // A key written by someone else before the object exists. The last check of this test shows that
  // neither the creation nor the setter replaced the section.
  vltest::WriteFile(folder / kUpdateGatherFile, "[updateinfo]\r\ninstallResult=0\r\n");
  TUpdateGather gather(folder.string());
  const fs::path file = gather.FileName();
  const auto read = [&](const char* key) { return platform::ini::ReadString(file, "updateinfo", key, "<none>"); };
  EXPECT_EQ(read("guid"), "FIRSTID");
  EXPECT_EQ(read("rootpath"), folder.string() + "/");
  EXPECT_TRUE(gather.IsBackDownloaded());  // default
  gather.SetLastForeRequest("2026-12-13 10:20:30", "0000", 2, 1234);  // a fore request: not back-downloaded
  EXPECT_FALSE(gather.IsBackDownloaded());
  EXPECT_EQ(read("isBackDownloaded"), "0");
  EXPECT_EQ(read("lastForeRequestElapsed"), "1234");
  EXPECT_EQ(read("lastForeRequestTime"), "2026-12-13 10:20:30");
  EXPECT_EQ(read("lastForeRequestResult"), "0000");
  EXPECT_EQ(read("lastForeRequestUrlCount"), "2");
  EXPECT_EQ(read("installResult"), "0");
}

// The failure report reaches the tracking library with its tag and items;
// without the library nothing is sent and nothing fails.
TEST(UpdateGatherFile, FailureReportThroughTrackingLibrary) {
  const fs::path record = vltest::TempDir() / "track.txt";
  fs::remove(record);
  ::setenv("QP_TRACK_RECORD", record.c_str(), 1);
  // Binding to a path where no library lies leaves the object unbound, which is a normal state and
  // not an error.
  ResetQPEnvUpdate(vltest::TempDir() / "absent.so");
  EXPECT_FALSE(GetQPEnvUpdate().IsBound());
  TUpdateGatherFailed failed;
  failed.SetNsrsbh("9132");
  failed.SetErrorInfo("连接服务器出错");
  failed.SendReport(HotGatherSender());
  // The recording library creates this file at its first call, so a missing file proves that no
  // call was made.
  EXPECT_FALSE(fs::exists(record));

  ResetQPEnvUpdate(vltest::BinDir() / "libQPTestTrack.so");
  ASSERT_TRUE(GetQPEnvUpdate().IsBound());
  // The taxpayer id and the error text set before the first report are not set again; the second
  // report must still carry them.
  failed.SetRootPath("/opt/c/");
  failed.SetProduct("1001=V1,1002=V2");
  failed.SendReport(HotGatherSender());
  const std::string line = vltest::ReadFile(record);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.rfind("9132\t07380300010000\tvoreltabgup-sbxx\t", 0), 0u) << line;
  // The recorder ends its line with a line break, which has to go before the value of gatherData
  // is parsed as JSON.
  const std::string json = GetParamValue(line.substr(0, line.size() - 1), "gatherData");
  const auto document = nlohmann::json::parse(json);
  const auto& params = document["body"]["params"]["param"];
  std::vector<std::string> keys;
  for (const auto& item : params) keys.push_back(item["key"]);
  // The order of the items is part of the format, and the indexes 1, 5 and 8 used below depend on
  // it.
  EXPECT_EQ(keys, (std::vector<std::string>{"windows", "rootpath", "macAddr", "nsrsbh", "swjgdm", "product", "url",
                                            "errorType", "errorInfo", "nativeTime"}));
  EXPECT_EQ(params[1]["value"], "/opt/c/");
  EXPECT_EQ(params[5]["value"], "1001=V1,1002=V2");
  EXPECT_EQ(params[8]["value"], "连接服务器出错");
  EXPECT_TRUE(document["body"]["files"]["customField"].is_array());
  // The binding is shared by the process, so it is undone here and a later test does not send to
  // the recorder.
  ResetQPEnvUpdate(vltest::TempDir() / "absent.so");
  ::unsetenv("QP_TRACK_RECORD");
}

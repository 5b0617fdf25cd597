// The application repository: every export through a stand-in library with
// its buffers, the page verbs through the built libVLNative.so, and the
// keeper file written by the plug-in and the upgrade library at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "QPUpdate/common/f_VoreltabgupDispatch.h"
#include "VLNative/host/VLNativeTestHost.h"
#include "VLNative/modules/VLAppRepoMeths.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Exercises the application repository module on several levels: direct calls through a library
// copied into a cleared folder, the same module with no usable library, the keeper file alone, and
// the page verbs through a plug-in host. RepoRoot is the folder all of them share, holding both
// the library and the keeper file. The library must be in place before AppRepoMethods or the host
// is first used in a test. What reached the library is judged by its install log, and what was
// stored by reading the values or the keeper file back.
fs::path RepoRoot() { return vltest::DriveDir() / "Vorelta" / "QPEnvUpdate"; }

// Clears the folder and releases the module's state before each test, and releases again
// afterwards, so no test works on a library or answers left by the one before.
class AppRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = vltest::TempDir() / "apprepo.log";
    ::setenv("VL_FAKE_APPREPO_LOG", log_.c_str(), 1);
    fs::remove_all(RepoRoot());
    vlnative::ReleaseAppRepoMethods();
  }
  void TearDown() override { vlnative::ReleaseAppRepoMethods(); }
  // Copies the library under the file name that LibFile reports. copy_file throws when the target
  // exists, so call this once per cleared folder.
  static void PlaceLibrary() {
    fs::create_directories(RepoRoot());
    fs::copy_file(vltest::BinDir() / "libFakeAppRepo.so", RepoRoot() / "libVLAppRepo.so");
  }
  // A log that was never created reads as empty text, so a test can compare with "" to show that
  // nothing was installed.
  std::string Log() const { return fs::exists(log_) ? vltest::ReadFile(log_) : std::string(); }
  fs::path log_;
};

TEST_F(AppRepo, EveryExportThroughTheLibrary) {
  PlaceLibrary();
  vlnative::TVLAppRepoMethods& repo = vlnative::AppRepoMethods();
  ASSERT_TRUE(repo.Enable());
  EXPECT_EQ(repo.RootPath(), RepoRoot().string() + "/");
  EXPECT_EQ(repo.LibFile(), (RepoRoot() / "libVLAppRepo.so").string());

  // Add reads "serverfile"; the items go in the table's order, escaped.
  EXPECT_TRUE(repo.Add(u"p1", u"1.0", u"/opt/p1",
                       u"{\"other\":\"o\",\"serverflie\":\"no\",\"eventplan\":{\"at\":1},\"serverfile\":\"svc.bin\","
                       u"\"cmdline\":\"-a=1;b\",\"name\":\"\u5e94\u7528\",\"serverid\":7}"));
  // "=" and ";" separate the items of the parameter text, so inside a value they become "&eq%" and
  // "&lim%": "-a=1;b" arrives as "-a&eq%1&lim%b". The number 7 arrives as text, and the keys
  // "other" and "serverflie" leave no trace.
  EXPECT_EQ(Log(),
            "install p1|1.0|/opt/p1|Name=\xE5\xBA\x94\xE7\x94\xA8;Exccmd=-a&eq%1&lim%b;SvcID=7;SvcBin=svc.bin;"
            "EventPlan={\"at\":1};\n");
  EXPECT_TRUE(repo.Add(u"p2", u"2", u"/opt/p2", u"{}"));
  // A parameter text beyond the buffer never reaches the library.
  const std::u16string longName(10240, u'n');
  // The name alone has 10240 units; with "Name=" and ";" around it the text comes to 10246.
  EXPECT_FALSE(repo.Add(u"p3", u"3", u"/opt/p3", u"{\"name\":\"" + longName + u"\"}"));
  EXPECT_EQ(Log().find("p3"), std::string::npos);

  // Query answers "serverflie".
  EXPECT_EQ(json::parse(std::u16string_view(repo.Query(u"p1"))),
            json::parse(R"({"pid":"p1","version":"1.0","path":"/opt/p1","name":"应用","mainfile":"",
                            "cmdline":"-a=1;b","serverid":"7","serverflie":"svc.bin","eventplan":"{\"at\":1}"})"));
  // An unknown pid answers empty text, not an empty JSON object.
  EXPECT_EQ(repo.Query(u"none"), u"");
  // Buffers the library filled to their end read back to their end.
  const json full = json::parse(std::u16string_view(repo.Query(u"full")));
  // No NUL ends these buffers, so the reader has to stop at 10240 units by itself.
  EXPECT_EQ(full["version"], std::string(10240, 'v'));
  EXPECT_EQ(full["path"], std::string(10240, 'p'));

  // The list "p1;;p2;" has empty pieces.
  EXPECT_EQ(repo.PIDList(), u"[\"p1\",\"p2\"]");
  // p2 was added above and can be changed; "none" was not, and an update does not create it.
  EXPECT_TRUE(repo.Update(u"p2", u"2.1", u"/opt/p2b"));
  EXPECT_FALSE(repo.Update(u"none", u"1", u"/x"));

  vlnative::TVLAppExt& ext = repo.Ext();
  struct Step {
    const char* name;
    std::function<std::u16string()> run;
    std::u16string expected;
  };
  // The steps build on each other, so their order matters. k and k2 are stored in that order,
  // which puts k2 at index 1; deleting k moves it to index 0. The count is turned into a single
  // digit, which works up to 9.
  const std::vector<Step> steps = {
      {"set", [&] { return ext.Set_(u"p1", u"k", u"v") ? u"true" : u"false"; }, u"true"},
      {"set unknown pid", [&] { return ext.Set_(u"px", u"k", u"v") ? u"true" : u"false"; }, u"false"},
      {"set second", [&] { return ext.Set_(u"p1", u"k2", u"\u503c") ? u"true" : u"false"; }, u"true"},
      {"get", [&] { return ext.Get(u"p1", u"k2"); }, u"\u503c"},
      {"get missing", [&] { return ext.Get(u"p1", u"nokey"); }, u""},
      {"count", [&] { return std::u16string(1, static_cast<char16_t>(u'0' + ext.Count(u"p1"))); }, u"2"},
      {"enum -1", [&] { return ext.Enum(u"p1", -1); }, u""},
      {"enum 1", [&] { return ext.Enum(u"p1", 1); }, u"{\"key\":\"k2\",\"value\":\"\u503c\"}"},
      {"enum beyond", [&] { return ext.Enum(u"p1", 2); }, u""},
      {"delete", [&] { return ext.Delete(u"p1", u"k") ? u"true" : u"false"; }, u"true"},
      {"delete again", [&] { return ext.Delete(u"p1", u"k") ? u"true" : u"false"; }, u"false"},
      {"enum after delete", [&] { return ext.Enum(u"p1", 0); }, u"{\"key\":\"k2\",\"value\":\"\u503c\"}"},
  };
  // The calls are held as functions so that each runs here, under its own trace name, and not
  // while the table is built.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.run(), step.expected);
  }
  EXPECT_TRUE(repo.Delete(u"p2"));
  EXPECT_FALSE(repo.Delete(u"p2"));
  EXPECT_EQ(repo.PIDList(), u"[\"p1\"]");
}

TEST_F(AppRepo, WithoutTheLibrary) {
  // Missing, and present but writable by others: both leave it disabled.
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "group-writable" : "missing");
    // Drops what the first pass left behind, so that the second pass meets the newly placed file
    // with a fresh start.
    vlnative::ReleaseAppRepoMethods();
    if (present) {
      PlaceLibrary();
      // The copy is otherwise the same library the other tests load, so the group write bit of
      // 0664 is the only reason for it to be refused.
      ASSERT_EQ(::chmod((RepoRoot() / "libVLAppRepo.so").c_str(), 0664), 0);
    }
    vlnative::TVLAppRepoMethods& repo = vlnative::AppRepoMethods();
    EXPECT_FALSE(repo.Enable());
    EXPECT_FALSE(repo.Add(u"p1", u"1", u"/x", u"{}"));
    EXPECT_FALSE(repo.Update(u"p1", u"1", u"/x"));
    EXPECT_FALSE(repo.Delete(u"p1"));
    EXPECT_EQ(repo.Query(u"p1"), u"");
    // While disabled, each call still answers in its own form: false, empty text, an empty list or
    // zero.
    EXPECT_EQ(repo.PIDList(), u"[]");
    EXPECT_EQ(repo.Ext().Count(u"p1"), 0);
    EXPECT_EQ(repo.Ext().Enum(u"p1", 0), u"");
    EXPECT_EQ(Log(), "");
  }
}

// The hour is fixed at 10:00:00, which the expected lastUpdateTime texts repeat. The date must
// exist in the calendar, because the result is dereferenced directly.
platform::TDateTime At(int year, int month, int day) { return *platform::EncodeDateTime(year, month, day, 10, 0, 0); }

json ReadKeeper(const fs::path& file) { return json::parse(vltest::ReadFile(file)); }

TEST_F(AppRepo, KeeperFile) {
  const fs::path file = RepoRoot() / "VLbgupKeeper.cfg";
  // No folder: false, nothing made.
  EXPECT_FALSE(vlnative::KeeperUpdate(file, "p1", "/opt/p1/app", "{}", At(2026, 12, 13)));
  EXPECT_FALSE(fs::exists(RepoRoot()));
  fs::create_directories(RepoRoot());

  // The first write creates the file. The month key is year and month together, so 13 December
  // 2026 counts under "202612".
  ASSERT_TRUE(vlnative::KeeperUpdate(file, "p1", "/opt/p1/app", "{}", At(2026, 12, 13)));
  EXPECT_EQ(ReadKeeper(file), json::parse(R"([{"productID":"p1","exe":"/opt/p1/app",
      "lastUpdateTime":"2026-12-13 10:00:00","statInfos":[{"date":"202612","times":1}]}])"));

  // The same again (a day later): the file is left as it is.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string bytes = vltest::ReadFile(file);
  EXPECT_TRUE(vlnative::KeeperUpdate(file, "p1", "/opt/p1/app", "{}", At(2026, 12, 14)));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // An unchanged inode shows that the file was not replaced by a new one, even with equal content;
  // the later date alone causes no write.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(vltest::ReadFile(file), bytes);

  // A list written elsewhere as UTF-16LE with its mark, with a count of this
  // month: a new month adds its entry and keeps the others; the option is
  // merged into the entry; other entries stay.
  const std::u16string earlier =
      u"[{\"productID\":\"p1\",\"exe\":\"/opt/p1/app\",\"x\":{\"a\":1,\"b\":2},"
      u"\"statInfos\":[{\"date\":\"202612\",\"times\":5}]},{\"productID\":\"\u5176\u5b83\",\"exe\":\"/o\"}]";
  // Byte order mark first, then the low byte of each unit before the high one: U+5176 is written
  // as 76 51.
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : earlier) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  vltest::WriteFile(file, utf16);
  // The merge goes into nested objects: x had a=1 and b=2, the option brings b=3 and c=4, and the
  // result has a=1, b=3, c=4. January gets its own entry with 1, while December keeps its 5.
  ASSERT_TRUE(vlnative::KeeperUpdate(file, "p1", "/opt/p1/app2", R"({"exccmd":"-s","x":{"b":3,"c":4}})",
                                     At(2027, 1, 2)));
  EXPECT_EQ(ReadKeeper(file), json::parse(R"([{"productID":"p1","exe":"/opt/p1/app2","x":{"a":1,"b":3,"c":4},
      "statInfos":[{"date":"202612","times":5},{"date":"202701","times":1}],
      "lastUpdateTime":"2027-01-02 10:00:00","exccmd":"-s"},{"productID":"其它","exe":"/o"}])"));
  // The same month again keeps its count.
  ASSERT_TRUE(vlnative::KeeperUpdate(file, "p1", "/opt/p1/app2", R"({"n":1})", At(2027, 1, 20)));
  // The new field "n" makes this call differ from the stored entry, yet the list of months still
  // has two entries.
  EXPECT_EQ(ReadKeeper(file)[0]["statInfos"].size(), 2u);

  // An unreadable list is an error, and the file stays.
  vltest::WriteFile(file, "{not a list");
  EXPECT_ANY_THROW(vlnative::KeeperUpdate(file, "p2", "/opt/p2", "{}", At(2027, 1, 20)));
  EXPECT_EQ(vltest::ReadFile(file), "{not a list");
}

// The child writes exactly this many entries; the parent writes at least as many.
constexpr int kWriterEntries = 30;

// The plug-in's side: its entries k0.. one by one, for programs that exist,
// from the moment the file "go" appears.
VLTEST_CHILD_MAIN(keeper_writer) {
  const fs::path file = args.at(0);
  const fs::path programs = args.at(1);
  if (!vltest::WaitUntil([&] { return fs::exists(programs / "go"); }, vltest::kHangBound)) return 2;
  for (int i = 0; i < kWriterEntries; ++i) {
    const fs::path exe = programs / ("k" + std::to_string(i));
    vltest::WriteFile(exe, "#!/bin/sh\n");
    if (!vlnative::KeeperUpdate(file, "k" + std::to_string(i), exe.string(), "{}", platform::Now())) return 1;
  }
  return 0;
}

// Both sides add entries to one shared list, so an update based on an outdated reading would drop
// the other's entry. The test therefore looks for every entry of both at the end.
TEST_F(AppRepo, KeeperAndUpgradeLibraryWriteAtOnce) {
  fs::create_directories(RepoRoot());
  const fs::path file = RepoRoot() / "VLbgupKeeper.cfg";
  const fs::path programs = vltest::TempDir() / "programs";
  fs::create_directories(programs);
  vltest::Child child = vltest::SpawnChild("keeper_writer", {file.string(), programs.string()});
  // The upgrade library's side, from this process, starting with the child
  // and going on until it has ended.
  int written = 0;
  // -1 stands for a child that is still running.
  int childExit = -1;
  {
    qpupdate::TVoreltabgupDispatch dispatch(file, vltest::TempDir() / "no-manifests");
    vltest::WriteFile(programs / "go", "");
    // Both conditions must be met, so the parent's writes span the child's whole run however fast
    // either side is.
    while (written < kWriterEntries || childExit == -1) {
      const fs::path exe = programs / ("u" + std::to_string(written));
      vltest::WriteFile(exe, "#!/bin/sh\n");
      EXPECT_TRUE(dispatch.RegisterVoreltabgup(exe.string(), "u" + std::to_string(written)));
      ++written;
      // A zero wait only polls. Once the exit code is known, the child is not asked again.
      if (childExit == -1) childExit = child.Wait(std::chrono::milliseconds::zero());
      // Ends the test if the child does not finish, instead of looping on.
      ASSERT_LT(written, 5000);
    }
  }
  ASSERT_EQ(childExit, 0);
  // The set reduces the file to the ids present, so the counts below tell found from missing.
  std::set<std::string> ids;
  for (const json& entry : ReadKeeper(file)) ids.insert(entry.value("productID", ""));
  for (int i = 0; i < kWriterEntries; ++i) EXPECT_EQ(ids.count("k" + std::to_string(i)), 1u) << i;
  for (int i = 0; i < written; ++i) EXPECT_EQ(ids.count("u" + std::to_string(i)), 1u) << i;
}

TEST_F(AppRepo, PageVerbsThroughThePlugin) {
  PlaceLibrary();
  vltest::VLNativeHost host;
  struct Case {
    const char* verb;
    vltest::Headers headers;
    int status;
    const char* mime;
    std::string body;
  };
  // The cases run in order on one host: the queries and extension calls need the p1 added first.
  // Without an index AppRepoExtEnum answers "null", as does a query for an unknown pid, and
  // "undefined" is accepted as an option.
  const Case cases[] = {
      {"AppRepoEnable", {}, 200, "application/boolean", "true"},
      {"AppRepoAdd", {{"pid", "p1"}, {"version", "1"}, {"path", "/opt/p1"}, {"option", "{\"serverfile\":\"s\"}"}},
       200, "application/boolean", "true"},
      {"AppRepoQuery", {{"pid", "p1"}}, 200, "application/json",
       R"({"pid":"p1","version":"1","path":"/opt/p1","name":"","mainfile":"","cmdline":"","serverid":"","serverflie":"s","eventplan":""})"},
      {"AppRepoQuery", {{"pid", "none"}}, 200, "application/json", "null"},
      {"AppRepoPIDList", {}, 200, "application/json", "[\"p1\"]"},
      {"AppRepoExtSet", {{"pid", "p1"}, {"key", "k"}, {"value", "v"}}, 200, "application/boolean", "true"},
      {"AppRepoExtCount", {{"pid", "p1"}}, 200, "application/integer", "1"},
      {"AppRepoExtEnum", {{"pid", "p1"}}, 200, "application/json", "null"},
      {"AppRepoExtEnum", {{"pid", "p1"}, {"index", "0"}}, 200, "application/json", R"({"key":"k","value":"v"})"},
      {"AppRepoKeeper", {{"pid", "p1"}, {"appPath", "/opt/p1/app"}, {"option", "undefined"}}, 200,
       "application/boolean", "true"},
      // An option that is no JSON is an error of the call.
      {"AppRepoKeeper", {{"pid", "p2"}, {"appPath", "/opt/p2/app"}, {"option", "{bad"}}, 500, "application/nativecode", ""},
      {"AppRepoAdd", {{"pid", "p2"}, {"version", "1"}, {"path", "/opt/p2"}, {"option", "{bad"}}, 500, "application/nativecode", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const auto answer = host.Call(c.verb, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.mimeType, c.mime);
    EXPECT_EQ(answer.body, c.body);
  }
  const json keeper = ReadKeeper(RepoRoot() / "VLbgupKeeper.cfg");
  // Only p1 is there: the failed keeper call for p2 left no entry.
  ASSERT_EQ(keeper.size(), 1u);
  EXPECT_EQ(keeper[0]["exe"], "/opt/p1/app");
}

}  // namespace

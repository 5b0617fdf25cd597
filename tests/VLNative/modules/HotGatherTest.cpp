// Usage tracking: the binding of the tracking library (where it is looked
// for, the area code it is initialised with, the record it receives) in
// process, and the two page verbs through the built libVLNative.so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "VLNative/core/NativeHost.h"
#include "VLNative/host/VLNativeTestHost.h"
#include "VLNative/modules/HotGatherMeths.h"
#include "VLNative/modules/f_QPEnvUpdate.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// One call the stand-in recorded: the file it was loaded from, the call and
// its texts.
struct Call {
  std::string file;
  std::string what;
};

class HotGather : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = vltest::TempDir() / ("envupdate-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log");
    ::setenv("VL_FAKE_ENVUPDATE_LOG", log_.c_str(), 1);
    ::unsetenv("VL_FAKE_ENVUPDATE_FILL");
    host_ = vltest::TempDir() / "hostdir" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(host_);
    vlnative::SetHostProgram(host_ / "host");
    fs::remove_all(vltest::DriveDir() / "Vorelta");
    vlnative::ReleaseQPEnvUpdate();
  }
  void TearDown() override { vlnative::ReleaseQPEnvUpdate(); }

  // Puts a stand-in (by its built name) into `folder` under the name the
  // plug-in looks for.
  static fs::path Place(const fs::path& folder, const std::string& built = "libFakeEnvUpdate.so") {
    fs::create_directories(folder);
    const fs::path target = folder / "libQPEnvUpdateSDK.so";
    // A new file, never the loaded one rewritten in place.
    fs::remove(target);
    fs::copy_file(vltest::BinDir() / built, target);
    return target;
  }
  static fs::path CommonFolder() { return vltest::DriveDir() / "Vorelta" / "EnvUpdate"; }
  static void WriteVLCommon(const std::string& text) {
    fs::create_directories(vltest::DriveDir() / "Vorelta" / "Common");
    vltest::WriteFile(vltest::DriveDir() / "Vorelta" / "Common" / "VLCommon.ini", text);
  }

  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      calls.push_back({line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)});
    }
    return calls;
  }

  fs::path log_;
  fs::path host_;
};

TEST_F(HotGather, AreaCodeOfTheInitialisation) {
  struct Case {
    const char* name;
    const char* vlcommon;  // nullptr: no file
    const char* params;
  };
  const Case cases[] = {
      {"no file", nullptr, "AreaCode=0000;"},
      {"eleven-digit office code", "[QYXX]\nSWJGDM=14403050000\n[Common]\nAreacode=9999\n", "AreaCode=4403;"},
      {"office code trimmed", "[QYXX]\nSWJGDM=  144030  \n", "AreaCode=4403;"},
      {"short office code, area", "[QYXX]\nSWJGDM=13200\n[Common]\nAreacode= 3200 \n", "AreaCode=3200;"},
      {"neither", "[QYXX]\nSWJGDM=\n[Common]\n", "AreaCode=0000;"},
  };
  const fs::path lib = Place(CommonFolder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    fs::remove_all(vltest::DriveDir() / "Vorelta" / "Common");
    if (c.vlcommon != nullptr) WriteVLCommon(c.vlcommon);
    vlnative::ReleaseQPEnvUpdate();
    ASSERT_TRUE(vlnative::QPEnvUpdate().Loaded());
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].file, lib.string());
    EXPECT_EQ(calls[0].what, std::string("init ") + c.params);
  }
  // A list of its own gets the area code as a further item.
  WriteVLCommon("[Common]\nAreacode=3200\n");
  std::string params = "Ver=1";
  EXPECT_EQ(vlnative::QPEnvUpdate().Initialize(params), 7);
  EXPECT_EQ(Calls().back().what, "init Ver=1;AreaCode=3200;");
}

TEST_F(HotGather, WhereTheLibraryIsLoadedFrom) {
  // The common folder comes before the host folder.
  const fs::path inHost = Place(host_);
  const fs::path common = Place(CommonFolder());
  ASSERT_TRUE(vlnative::QPEnvUpdate().Loaded());
  ASSERT_FALSE(Calls().empty());
  EXPECT_EQ(Calls()[0].file, common.string());

  // Without it, the host folder's copy.
  fs::remove(common);
  fs::remove(log_);
  vlnative::ReleaseQPEnvUpdate();
  ASSERT_TRUE(vlnative::QPEnvUpdate().Loaded());
  ASSERT_FALSE(Calls().empty());
  EXPECT_EQ(Calls()[0].file, inHost.string());

  // A copy other users could have written, or one in a folder they could
  // write, is not loaded; neither is a library found nowhere. Tracking is
  // then off and nothing reaches any library.
  struct Case {
    const char* name;
    fs::path chmodTarget;
    mode_t mode;
  };
  const Case cases[] = {
      {"group-writable file", inHost, 0664},
      {"world-writable folder", host_, 0777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    ASSERT_EQ(::chmod(c.chmodTarget.c_str(), c.mode), 0);
    vlnative::ReleaseQPEnvUpdate();
    vlnative::THotGatherMethods methods;
    EXPECT_FALSE(methods.Enable());
    EXPECT_FALSE(methods.Track(u"open", u"{}", u"u1", u"p1"));
    EXPECT_TRUE(Calls().empty());
    ::chmod(c.chmodTarget.c_str(), fs::is_directory(c.chmodTarget) ? 0755 : 0644);
  }
  fs::remove(inHost);
  vlnative::ReleaseQPEnvUpdate();
  EXPECT_FALSE(vlnative::QPEnvUpdate().Loaded());
}

TEST_F(HotGather, TrackRecords) {
  Place(CommonFolder());
  vlnative::THotGatherMethods methods;
  ASSERT_TRUE(methods.Enable());  // loads and initialises
  struct Case {
    const char* name;
    std::u16string theme, data, uid, pid;
    bool result;
    std::string recorded;  // empty: no call
  };
  const Case cases[] = {
      {"escaped data", u"open", u"{\"a\":\"x=1;y\"}", u"u1", u"p1", true,
       "track u1|p1|open|gatherData={\"a\":\"x&eq%1&lim%y\"};"},
      {"text beyond ASCII", u"\u6253\u5f00", u"a;b", u"\u7528\u6237", u"p", true,
       "track \xE7\x94\xA8\xE6\x88\xB7|p|\xE6\x89\x93\xE5\xBC\x80|gatherData=a&lim%b;"},
      {"empty uid", u"open", u"{}", u"", u"p1", false, ""},
      {"empty pid", u"open", u"{}", u"u1", u"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    EXPECT_EQ(methods.Track(c.theme, c.data, c.uid, c.pid), c.result);
    const auto calls = Calls();
    if (c.recorded.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].what, c.recorded);
    }
  }
  // The two-argument form uses the stored ids.
  fs::remove(log_);
  EXPECT_FALSE(methods.Track(u"t", u"d"));
  EXPECT_TRUE(methods.Init(u"U", u"P"));
  EXPECT_TRUE(methods.Track(u"t", u"d"));
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].what, "track U|P|t|gatherData=d;");
}

TEST_F(HotGather, BuffersAndMissingExports) {
  Place(CommonFolder());
  vlnative::THotGatherMethods methods;
  ASSERT_TRUE(methods.Enable());  // loads and initialises
  // A record longer than the buffer reaches the library cut to its size.
  const std::u16string big(20000, u'z');
  fs::remove(log_);
  EXPECT_TRUE(methods.Track(u"t", big, u"u", u"p"));
  ASSERT_EQ(Calls().size(), 1u);
  const std::string expected = "track u|p|t|" + ("gatherData=" + std::string(20000, 'z')).substr(0, 10239);
  EXPECT_EQ(Calls()[0].what, expected);

  // A buffer the library filled to its end reads back to its end.
  ::setenv("VL_FAKE_ENVUPDATE_FILL", "1", 1);
  std::string params;
  EXPECT_EQ(vlnative::QPEnvUpdate().Initialize(params), 7);
  EXPECT_EQ(params, std::string(10240, 'x'));
  ::unsetenv("VL_FAKE_ENVUPDATE_FILL");

  // A library without the tracking export: loaded, initialised, and Track
  // answers true without a call.
  Place(CommonFolder(), "libFakeEnvUpdateNoTrack.so");
  vlnative::ReleaseQPEnvUpdate();
  fs::remove(log_);
  EXPECT_TRUE(methods.Enable());
  EXPECT_TRUE(methods.Track(u"t", u"d", u"u", u"p"));
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "init AreaCode=0000;");
}

// A header value as pages send it: URL-encoded UTF-8.
std::string Enc(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x80 || c == '%' || c == ' ') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST_F(HotGather, PageVerbsThroughThePlugin) {
  WriteVLCommon("[QYXX]\nSWJGDM=14403050000\n");
  const fs::path lib = Place(CommonFolder());
  vltest::VLNativeHost host;
  struct Case {
    const char* verb;
    vltest::Headers headers;
    const char* body;
  };
  const Case cases[] = {
      {"HotGatherEnable", {}, "true"},
      {"HotGatherTrack", {{"uid", "u1"}, {"pid", "p1"}, {"theme", "open"}, {"data", Enc("{\"a\":\"x=1;y%\"}")}}, "true"},
      {"HotGatherTrack", {{"uid", ""}, {"pid", "p1"}, {"theme", "open"}, {"data", "{}"}}, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const auto answer = host.Call(c.verb, c.headers);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.mimeType, "application/boolean");
    EXPECT_EQ(answer.body, c.body);
  }
  // One load and initialisation for the process, one record.
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].file, lib.string());
  EXPECT_EQ(calls[0].what, "init AreaCode=4403;");
  EXPECT_EQ(calls[1].what, "track u1|p1|open|gatherData={\"a\":\"x&eq%1&lim%y%\"};");
}

}  // namespace

/*
 * Tests the upgrade run that StartUpdate puts on its own thread, the library binding TQPAuthorize
 * beneath it, and FillUpdateRequestInfo, which answers requests from the same settings. A
 * recording library copied into the program folder writes its calls to a text file, and
 * environment variables set its result or make one call block. Tests compare that record and the
 * daily log after WaitForUpdates, or poll for a line when a call is meant to hang. Settings and
 * log switch belong to the process, so the fixture sets them anew for each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "Hostara/core/FrameLog.h"
#include "Hostara/core/UpgradeStart.h"
#include "Hostara/core/f_QPEnvAuthorInterface.h"
#include "Hostara/core/f_orlath.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace hostara {
namespace {

// A last line without a line break is kept, and a closing break adds no empty entry: "a\nb\n"
// gives a and b.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A host program "App" in its own folder, with settings as a manifest
// would give them. The recording library, when installed, lies beside it.
class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(prog_);
    fs::create_directories(lib_);
    InitFrameLog(lib_);
    // Needed because the tests search the log for the outcome of a run.
    SetLogEnabled(true);
    TControlParams& p = ResetOrlath(TOrlathEnv{lib_, prog_ / "App", {}}).ControlParams;
    p.sGlobalTitle = "税务应用";
    p.AreaCode = "4403";
    p.ProductCode = "P";
    p.version = "1.2";
    ::setenv("FAKE_QPGRANT_LOG", record_.c_str(), 1);
    ::unsetenv("FAKE_QPGRANT_RESULT");
    ::unsetenv("FAKE_QPGRANT_BLOCK");
    ::setenv("FAKE_QPGRANT_RELEASE", release_.c_str(), 1);
  }
  // The log is the process's: the next test finds it off, as a program does.
  void TearDown() override { SetLogEnabled(false); }

  // Matches the beginning of a line only, since rfind with position 0 looks nowhere else. The tab
  // in "UpgradeOnline\t" therefore finds the call itself and not the later line "UpgradeOnline
  // returned".
  bool WasRecorded(const std::string& line) {
    for (const std::string& recorded : Recorded())
      if (recorded.rfind(line, 0) == 0) return true;
    return false;
  }

  // Copied under the name the binding looks for beside the program. A test that leaves this out
  // runs without a library.
  void InstallFakeLibrary() { fs::copy_file(vltest::BinDir() / "libFakeQPGrant.so", prog_ / "libQPGrant.so"); }
  // The file does not exist before the first call, which counts as no calls so that polling can
  // start early.
  std::vector<std::string> Recorded() { return fs::exists(record_) ? Lines(vltest::ReadFile(record_)) : std::vector<std::string>{}; }
  std::string Log() { return vltest::ReadFile(DailyLogFile(platform::Now())); }

  const fs::path prog_ = vltest::TempDir() / "prog";
  const fs::path lib_ = vltest::TempDir() / "lib";
  const fs::path record_ = vltest::TempDir() / "calls.txt";
  // Creating this file lets a blocked library call return.
  const fs::path release_ = vltest::TempDir() / "release";
};

// The office code is a 1 followed by the area code, brought to eleven characters. "4403" gives
// 14403 and six zeros, while twelve digits are cut after the tenth: "123456789012" becomes
// 11234567890.
TEST(UpgradeCodes, TaxOfficeCodeAndProductList) {
  EXPECT_EQ(GetTaxOfficeCode("4403"), "14403000000");
  EXPECT_EQ(GetTaxOfficeCode(""), "10000000000");
  EXPECT_EQ(GetTaxOfficeCode("123456789012"), "11234567890");
  EXPECT_EQ(ProductList("P", "1.2"), "P=V1.2");
}

TEST_F(Upgrade, WithoutTheLibraryTheCallsAreSkipped) {
  StartUpdate();
  // The run logs from its own thread, so the log is complete only after this.
  WaitForUpdates();
  EXPECT_NE(Log().find("线程调用升级：sGlobalTitle=税务应用, swjgdm=14403000000, sProductCode=P, sversion=1.2"),
            std::string::npos);
  EXPECT_NE(Log().find("线程升级调用失败!"), std::string::npos);

  TQPAuthorize authorize(prog_);
  EXPECT_FALSE(authorize.Bound());
  std::string params = "a=1;";
  EXPECT_EQ(authorize.Initialize(params), 99);  // neither library nor update program
  // The mere presence of this file turns the result of Initialize from 99 to 0. The library is
  // still not bound, so the calls below return -1.
  vltest::WriteFile(prog_ / "QpEnvUpdate", "");
  EXPECT_EQ(authorize.Initialize(params), 0);
  EXPECT_EQ(authorize.RegBackgroundUpdate("r", "e", params, "l"), -1);
  EXPECT_EQ(authorize.UpgradeOnline("n", "p", params, ""), -1);
  std::string info = "stale";
  EXPECT_EQ(authorize.CheckUpdateInfo("n", "p", params, info), -1);
  EXPECT_EQ(info, "");
  EXPECT_EQ(params, "a=1;");
}

// Comparing the whole record catches an additional or missing call as well as a wrong order or
// argument.
TEST_F(Upgrade, ThreadCallsTheLibraryInOrderWithItsParameterLists) {
  InstallFakeLibrary();
  StartUpdate();
  WaitForUpdates();
  const std::string folder = prog_.string() + "/";
  // Each line holds the function, its arguments and the library's report on the buffer, separated
  // by tabs. The area code 4403 from the fixture appears as SWJG_DM=14403000000.
  const std::vector<std::string> expected = {
      "InitializeAuthorize\tShowUpdateUI=1;\tbuffer=ok",
      "RegBackgroundUpdate\t" + folder + "\tApp\t" + folder + "libHostara.so\tShowUpdateUI=1;ProductName=税务应用\tbuffer=ok",
      "UpgradeOnline\tP\tP=V1.2\t\tmainProductID=P;SWJG_DM=14403000000;\tbuffer=ok",
  };
  EXPECT_EQ(Recorded(), expected);
  EXPECT_NE(Log().find("线程升级调用成功!"), std::string::npos);
}

TEST_F(Upgrade, EachCallStartsItsOwnRun) {
  InstallFakeLibrary();
  ::setenv("FAKE_QPGRANT_RESULT", "5", 1);
  StartUpdate();
  StartUpdate();
  WaitForUpdates();
  int registrations = 0;
  // Counts by adding the comparison's result, which is 1 for a match and 0 otherwise. The two runs
  // may interleave, so the order of lines is not checked.
  for (const std::string& line : Recorded()) registrations += line.rfind("RegBackgroundUpdate\t", 0) == 0;
  EXPECT_EQ(registrations, 2);
  // Two runs of three calls each: the failing result is logged but does not cut a run short.
  EXPECT_EQ(Recorded().size(), 6u);
  EXPECT_NE(Log().find("线程升级调用失败!"), std::string::npos);
}

TEST_F(Upgrade, BindingPassesBuffersAndTakesBackChangedLists) {
  InstallFakeLibrary();
  TQPAuthorize authorize(prog_);
  ASSERT_TRUE(authorize.Bound());
  std::string params = "ShowUpdateUI=1;";
  EXPECT_EQ(authorize.RegBackgroundUpdate("/r/", "App", params, "/r/libHostara.so"), 0);
  // The list is changed in place: the library's addition comes back in the caller's own string,
  // ready for the next call.
  EXPECT_EQ(params, "ShowUpdateUI=1;regId=R1;");
  std::string info;
  EXPECT_EQ(authorize.CheckUpdateInfo("n", "P=V1", params, info), 0);
  EXPECT_EQ(info, "P=V2.0");
  EXPECT_EQ(authorize.kvtUpgrade("n", "P=V1", params), 0);
  authorize.Finaliza();
  // A list longer than the buffer is cut to fit rather than overflowing it.
  params = std::string(200000, 'x');
  EXPECT_EQ(authorize.UpgradeOnline("n", "p", params, ""), 0);
  // The short text written by the library replaces the long list completely, with no rest of the x
  // characters behind it.
  EXPECT_EQ(params, "SilentMode=0;");
  const std::vector<std::string> calls = Recorded();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1], "CheckUpdateInfo\tn\tP=V1\tbuffer=ok\tbuffer=ok");
  EXPECT_EQ(calls[3], "FinalizaAuthorize");
  // One byte of the buffer is reserved for the terminating zero, hence the length of one less than
  // its size.
  EXPECT_NE(calls[4].find("\t" + std::string(TQPAuthorize::kParamBufferSize - 1, 'x') + "\tbuffer=ok"),
            std::string::npos);
}

// A stop takes effect between steps: it cannot interrupt a call that is already inside the
// library, only prevent the ones after it.
TEST_F(Upgrade, StopSkipsTheRemainingStepsAndLeavesABlockedCallRunning) {
  InstallFakeLibrary();
  ::setenv("FAKE_QPGRANT_BLOCK", "RegBackgroundUpdate", 1);
  StartUpdate();
  // Stopping before this point could end the run ahead of the call that is meant to block, and
  // there would be nothing left to wait for.
  ASSERT_TRUE(vltest::WaitUntil([&] { return WasRecorded("RegBackgroundUpdate\t"); }));
  // The call blocks; the bounded wait gives up on it.
  EXPECT_EQ(StopUpdates(std::chrono::milliseconds(100)), 1u);
  vltest::WriteFile(release_, "");
  ASSERT_TRUE(vltest::WaitUntil([&] { return Log().find("线程升级已停止") != std::string::npos; }));
  // The blocked call came to its own end once released, and only then did the run see the stop.
  EXPECT_TRUE(WasRecorded("RegBackgroundUpdate returned"));
  EXPECT_FALSE(WasRecorded("UpgradeOnline"));
  // The searched text is the common beginning of the success and the failure message, so a stopped
  // run reports neither.
  EXPECT_EQ(Log().find("线程升级调用"), std::string::npos);

  // Runs started after the stop are not stopped.
  ::unsetenv("FAKE_QPGRANT_BLOCK");
  StartUpdate();
  WaitForUpdates();
  EXPECT_TRUE(WasRecorded("UpgradeOnline\t"));
}

// A host whose upgrade run is blocked inside UpgradeOnline, ending.
VLTEST_CHILD_MAIN(upgrade_blocked_at_exit) {
  InitFrameLog(args.at(0));
  SetLogEnabled(true);
  TControlParams& p = ResetOrlath(TOrlathEnv{args.at(0), fs::path(args.at(1)) / "App", {}}).ControlParams;
  p.ProductCode = "P";
  p.version = "1.2";
  StartUpdate();
  // The fixture sets this variable and the child inherits it. Started without it, the path would
  // be built from a null pointer, which is undefined.
  const fs::path record = std::getenv("FAKE_QPGRANT_LOG");
  if (!vltest::WaitUntil([&] {
        // The existence check comes first because the record file appears only with the first
        // call.
        return fs::exists(record) && vltest::ReadFile(record).find("UpgradeOnline\t") != std::string::npos;
      }))
    return 3;
  return 0;  // the exit stops the run and waits a bounded time for it
}

TEST_F(Upgrade, ExitDoesNotWaitForABlockedCall) {
  InstallFakeLibrary();
  ::setenv("FAKE_QPGRANT_BLOCK", "UpgradeOnline", 1);
  vltest::Child child = vltest::SpawnChild("upgrade_blocked_at_exit", {lib_.string(), prog_.string()});
  // Without the bound the child would wait for the call, which never returns
  // before the release file appears.
  EXPECT_EQ(child.Wait(vltest::kHangBound), 0);
  EXPECT_TRUE(WasRecorded("UpgradeOnline\t"));
  // Shows that the child ended while the call was still inside the library, not after it had
  // finished.
  EXPECT_FALSE(WasRecorded("UpgradeOnline returned"));
  vltest::WriteFile(release_, "");
}

TEST_F(Upgrade, BootProgramStartsOnceWithoutArgumentsAndIsNotAwaited) {
  const fs::path marker = vltest::TempDir() / "boot.txt";
  const fs::path boot = TendrixBootPath();
  // The script writes its argument count, sleeps, then writes a second line. The braces put the
  // error redirection in force before the shell opens the marker, so nothing is printed if the
  // folder has gone by then.
  vltest::WriteFile(boot, "#!/bin/sh\necho \"started $#\" >> '" + marker.string() +
                              "'\nsleep 5\n{ echo finished >> '" + marker.string() + "'; } 2>/dev/null\n");
  // Without the execute permission the script could not be started.
  fs::permissions(boot, fs::perms::owner_all);
  StartUpdate();
  WaitForUpdates();
  // The shell creates the file before it writes the line: wait for the line.
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(marker) && !vltest::ReadFile(marker).empty(); }));
  // The run is over while the boot program still sleeps: nothing waited.
  EXPECT_EQ(vltest::ReadFile(marker), "started 0\n");
}

// The function takes the addresses of buffer pointers, so each buffer needs a pointer variable.
// The first three receive product code, product list and office code; the fourth keeps its text.
TEST_F(Upgrade, RequestInfoFromTheSettings) {
  std::vector<char> a(TQPAuthorize::kParamBufferSize), b(a.size()), c(a.size()), d(a.size());
  std::strcpy(d.data(), "untouched");
  char* pa = a.data();
  char* pb = b.data();
  char* pc = c.data();
  char* pd = d.data();
  FillUpdateRequestInfo(&pa, &pb, &pc, &pd);
  EXPECT_STREQ(a.data(), "P");
  EXPECT_STREQ(b.data(), "P=V1.2");
  EXPECT_STREQ(c.data(), "14403000000");
  EXPECT_STREQ(d.data(), "untouched");
  EXPECT_NE(Log().find("LoadFromMainFest 跳过"), std::string::npos);
}

TEST_F(Upgrade, RequestInfoLoadsTheManifestWhenSettingsAreEmpty) {
  SetLogEnabled(false);
  // Drops the product code set by the fixture; with one present the manifest is skipped.
  ResetOrlath(TOrlathEnv{lib_, prog_ / "App", {}});
  std::vector<char> a(TQPAuthorize::kParamBufferSize), b(a.size()), c(a.size());
  char* pa = a.data();
  char* pb = b.data();
  char* pc = c.data();
  FillUpdateRequestInfo(&pa, &pb, &pc, nullptr);
  EXPECT_STREQ(a.data(), "");
  EXPECT_STREQ(b.data(), "=V");
  EXPECT_STREQ(c.data(), "10000000000");
  EXPECT_TRUE(LogEnabled());

  // The call before left the product code empty, so the next one loads again and finds this file.
  // The area 5101 becomes 1, 5101 and six zeros.
  vltest::WriteFile(lib_ / "MainFest.cfg", R"({"productcode":"M","version":"2.0","areacode":"5101"})");
  FillUpdateRequestInfo(&pa, &pb, &pc, nullptr);
  EXPECT_STREQ(a.data(), "M");
  EXPECT_STREQ(b.data(), "M=V2.0");
  EXPECT_STREQ(c.data(), "15101000000");
  EXPECT_NE(Log().find("LoadFromMainFest End"), std::string::npos);
}

TEST_F(Upgrade, RequestInfoRewritesTheSettingsWhileOthersReadThem) {
  SetLogEnabled(false);
  ResetOrlath(TOrlathEnv{lib_, prog_ / "App", {}});
  // No product code: every call loads the manifest again and rewrites the
  // settings. The manifest flips between two forms whose texts differ in
  // length; an answer must come whole from one of them.
  struct Form {
    std::string version, area, json;
  };
  // The forms differ in every checked part. The first gives a version of a hundred nines and the
  // office code 17777777777, the second version 1 and 18000000000.
  std::vector<Form> forms = {{std::string(100, '9'), std::string(200, '7'), ""}, {"1", "8", ""}};
  for (Form& f : forms) f.json = R"({"version":")" + f.version + R"(","areacode":")" + f.area + R"("})";
  const fs::path manifest = lib_ / "MainFest.cfg";
  vltest::WriteFile(manifest, forms[0].json);
  std::atomic<bool> running{true};
  std::thread flipper([&] {
    for (int i = 0; running; ++i) {
      // Written under another name and then renamed over the manifest, so a reader finds either
      // the old file or the new one and never a half-written text.
      vltest::WriteFile(lib_ / "next.cfg", forms[i % 2].json);
      fs::rename(lib_ / "next.cfg", manifest);
    }
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Four threads of 200 calls each give 800 answers. Each thread has its own buffers, so the
  // settings are what they share.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<char> a(TQPAuthorize::kParamBufferSize), b(a.size()), c(a.size());
      for (int i = 0; i < 200; ++i) {
        char* pa = a.data();
        char* pb = b.data();
        char* pc = c.data();
        bool whole = false;
        if (FillUpdateRequestInfo(&pa, &pb, &pc, nullptr)) {
          // Version and office code must come from the same form. A version of 1 together with
          // 17777777777 matches neither and counts as wrong, as does a call that returns false.
          for (const Form& f : forms)
            whole |= b.data() == "=V" + f.version && c.data() == GetTaxOfficeCode(f.area);
        }
        if (!whole) ++wrong;
      }
    });
  }
  // The host's thread starts upgrade runs from the same settings meanwhile.
  for (int i = 0; i < 50; ++i) StartUpdate();
  for (std::thread& thread : threads) thread.join();
  // The flag is cleared after the callers have finished, so the manifest changes during all their
  // calls, and before the join, which would otherwise never return.
  running = false;
  flipper.join();
  WaitForUpdates();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace hostara

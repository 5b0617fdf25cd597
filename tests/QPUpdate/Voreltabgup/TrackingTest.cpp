// The usage-tracking binding against a recording stand-in library, and the
// upgrade statistics and failure reports it carries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_QPEnvUpdate.h"
#include "QPUpdate/common/f_UpdateGather.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/Voreltabgup/f_QPMessageMgr.h"
#include "QPUpdate/Voreltabgup/f_ServiceMain.h"
#include "ServiceFolder.h"
#include "platform/IniFile.h"
#include "platform/NamedEvent.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qpupdate::TQPEnvUpdate;

// Puts the recording library into the folder under the name the binding loads and returns its full
// path. The recorder writes track-record.txt into that same folder, so each test reads its calls
// back from where it placed the library.
fs::path PlaceRecorder(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(vltest::BinDir() / "libQPEnvUpdateSDKRecorder.so", folder / "libQPEnvUpdateSDK.so",
                fs::copy_options::overwrite_existing);
  return folder / "libQPEnvUpdateSDK.so";
}

// One element for each line of the record, in call order: an initialisation is an "Init|" line, a
// tracking call a "Track|" line.
std::vector<std::string> Records(const fs::path& folder) {
  std::vector<std::string> lines;
  std::istringstream in(vltest::ReadFile(folder / "track-record.txt"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "Track|a|b|c|len|data" -> its parts.
std::vector<std::string> TrackParts(const std::string& line) {
  // Only the first five bars split the line, so bars inside the data stay in the last part:
  // "Track|a|b|c|3|k=v" gives "a" at index 1, the length "3" at index 4 and "k=v" at index 5. The
  // line must hold five bars. The result has six parts for whatever line comes in, so its size
  // says nothing about the line's form.
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t bar = line.find('|', start);
    parts.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  parts.push_back(line.substr(start));
  return parts;
}

// The configured SWJGDM 144030000 reaches the library as 4403, its second to fifth digits, and the
// service makes that same initialisation call twice during start-up.
TEST(TrackingBinding, TheServiceSendsTheAreaCodeTwice) {
  vltest::EnableServiceLog();
  fs::create_directories(vltest::DriveDir() / "Vorelta" / "Common");
  vltest::WriteFile(vltest::DriveDir() / "Vorelta" / "Common" / "VLCommon.ini", "[QYXX]\nSWJGDM=144030000\n");
  vltest::ServiceFolder folder("svc");
  PlaceRecorder(folder.dir());
  // Created before the service starts, so the signal cannot be missed; with manual reset it stays
  // set until the wait sees it.
  auto event = platform::NamedEvent::Create(voreltabgup::kStartedEventName, platform::EventReset::Manual, false);
  platform::ChildProcess service = folder.Start({"DONTSTARTTASK=1"});
  ASSERT_TRUE(event->Wait(vltest::kHangBound));
  const platform::WindowHandle window = platform::FindProcessWindow(voreltabgup::kWindowClass, service.pid());
  // An answered command shows that the service's window handles messages before the record is
  // read.
  ASSERT_TRUE(vltest::SendCommand(window, voreltabgup::WM_TESTUPDATING, "").ok());
  EXPECT_EQ(Records(folder.dir()), (std::vector<std::string>{"Init|AreaCode=4403;", "Init|AreaCode=4403;"}));
  EXPECT_TRUE(folder.WaitForLog("启动进程后，不启动升级任务")) << "no run at start: only the two area-code calls";
  // The statistics file was started for the folder.
  EXPECT_EQ(platform::ini::ReadString(folder.dir() / "~updategather.ini", "updateinfo", "rootpath", ""),
            folder.dir().string() + "/");
  // With DONTSTARTTASK=1 there is no start-up run whose end would end the service, so the test
  // ends it.
  service.Kill();
}

// The empty files "init-fails" and "busy" beside the library steer the recorder. The failed
// initialisation must unbind the library: from then on IsFinished is true although "busy" is still
// there, and the two tracking calls add nothing to the single Init line.
TEST(TrackingBinding, AFailedInitialisationSilencesTheLibrary) {
  const fs::path dir = vltest::TempDir() / "lib";
  const fs::path library = PlaceRecorder(dir);
  vltest::WriteFile(dir / "init-fails", "");
  vltest::WriteFile(dir / "busy", "");
  TQPEnvUpdate binding(library);
  ASSERT_TRUE(binding.IsLoaded());
  EXPECT_FALSE(binding.IsFinished()) << "bound: the library answers";
  // A named string, not a literal, because the call can write the library's answer back into it.
  std::string params = "AreaCode=1;";
  EXPECT_EQ(binding.InitializeTracking(params), -1);
  EXPECT_FALSE(binding.IsBound());
  EXPECT_TRUE(binding.IsFinished());
  std::string data = "x=1;";
  binding.TrackCustomData("a", "b", "c", data);
  std::string report = "k=v";
  qpupdate::TrackGatherData(binding, "a", "b", "c", report, "{}");
  EXPECT_EQ(Records(dir), (std::vector<std::string>{"Init|AreaCode=1;"}));
  EXPECT_EQ(binding.InitializeTracking(params), -1);
}

// A path without a library must leave every call harmless: initialisation gives -1, the binding
// counts as finished, and the report text comes back unchanged.
TEST(TrackingBinding, NoLibraryNoCallsAndFinished) {
  TQPEnvUpdate binding(vltest::TempDir() / "none" / "libQPEnvUpdateSDK.so");
  EXPECT_FALSE(binding.IsLoaded());
  std::string params = "AreaCode=1;";
  EXPECT_EQ(binding.InitializeTracking(params), -1);
  EXPECT_TRUE(binding.IsFinished());
  std::string report = "k=v";
  qpupdate::TrackGatherData(binding, "a", "b", "c", report, "{}");
  EXPECT_EQ(report, "k=v");
}

TEST(TrackingBinding, BuffersAreCutWithTheirNulAndReadBackWithinTheirSize) {
  const fs::path dir = vltest::TempDir() / "lib";
  TQPEnvUpdate binding(PlaceRecorder(dir));
  // Longer than the buffer on purpose: 20000 characters are cut to 10239, which with the closing
  // NUL makes 10240. The short text below leaves room, so the recorder's ";answered=1" comes back
  // in the caller's string.
  std::string data(20000, 'a');
  binding.TrackCustomData("a", "b", "c", data);
  EXPECT_EQ(data, std::string(10239, 'a'));  // the library could not append
  std::string shortData = "k=v";
  binding.TrackCustomData("a", "b", "c", shortData);
  EXPECT_EQ(shortData, "k=v;answered=1");
  // This file makes the recorder fill the buffer with 'x'; still no more than 10239 characters may
  // be read back.
  vltest::WriteFile(dir / "fill", "");
  std::string filled = "k=v";
  binding.TrackCustomData("a", "b", "c", filled);
  EXPECT_EQ(filled, std::string(10239, 'x'));
  // Read before the InitializeTracking call below, which would add a line of its own to the three
  // Track records. The length in the first one shows that the library itself was handed the cut
  // text.
  const auto records = Records(dir);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(TrackParts(records[0])[4], "10239");
  std::string params(20000, 'p');
  binding.InitializeTracking(params);
  EXPECT_EQ(params.size(), 10239u);
}

// Keeps the client folder with the statistics file apart from the folder of the recorder, so
// SentReport reads its record from "lib" and not from the client folder.
class UpdateGatherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = vltest::TempDir() / "client";
    fs::create_directories(folder);
    binding = std::make_unique<TQPEnvUpdate>(PlaceRecorder(vltest::TempDir() / "lib"));
  }
  // The sender holds a pointer to the fixture and uses its binding at the time of the call, so it
  // must not outlive the test. The parameters go through by reference, since the library may write
  // into them.
  qpupdate::TGatherSender Sender() {
    return [this](const std::string& a, const std::string& b, const std::string& c, std::string& params,
                  const std::string& json) { qpupdate::TrackGatherData(*binding, a, b, c, params, json); };
  }
  // The one Track record: its parts and the report's items.
  std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>> SentReport() {
    const auto records = Records(vltest::TempDir() / "lib");
    // ASSERT cannot be used in a function that returns a value. The empty result returned instead
    // fails the size checks in the tests.
    EXPECT_EQ(records.size(), 1u);
    if (records.empty()) return {};
    auto parts = TrackParts(records[0]);
    // The data is a parameter list such as "AppVer=...;content=...;gatherData={...}"; the report
    // is the JSON text under its gatherData key.
    const std::string json = qpupdate::GetParamValue(parts[5], "gatherData");
    const auto doc = nlohmann::json::parse(json);
    EXPECT_EQ(doc["body"]["files"]["customField"], nlohmann::json::array());
    std::vector<std::pair<std::string, std::string>> items;
    // The array's order is kept, so the tests can compare the items by index.
    for (const auto& item : doc["body"]["params"]["param"])
      items.emplace_back(item["key"].get<std::string>(), item["value"].get<std::string>());
    return {parts, items};
  }

  fs::path folder;
  std::unique_ptr<TQPEnvUpdate> binding;
};

TEST_F(UpdateGatherTest, StatisticsReportMatchesItsGolden) {
  // Two registrations: the report's guid must be the first key of the section, A1B2.
  vltest::WriteFile(folder / "QPUpdate.ini", "[ClientInfo]\nA1B2=path=/x/;\nC3D4=path=/y/;\n");
  qpupdate::TUpdateGather gather(folder);
  EXPECT_EQ(gather.Guid(), "A1B2");
  gather.SetNsrsbh("91440300TAX");
  gather.SetSwjgdm("14403000000");
  gather.SetLastBackRequest("2026-01-02 03:04:05", "0", 3, 250);
  gather.SetInstallTime("2026-01-02 04:00:00");
  gather.SetInstallResult("0");
  gather.SetIsForeInstall(true);
  // Written past the setters: this 7 must not reach the report, which sends allProductCount empty
  // and leaves it empty in the file.
  platform::ini::WriteString(gather.FileName(), "updateinfo", "allProductCount", "7");
  gather.SetDownloadRate(12.5);
  gather.SendReport(Sender());

  const auto [parts, items] = SentReport();
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[1], "91440300TAX");
  EXPECT_EQ(parts[2], "07380300010000");
  EXPECT_EQ(parts[3], "voreltabgup-sjxx");
  const std::string params = parts[5];
  EXPECT_EQ(params.substr(0, params.find(";gatherData=")), "AppVer=7.3.0.12;content=");

  const std::string root = folder.string() + "/";
  // Both depend on the machine, so the expected values come from the same functions and not from
  // constants.
  const std::string windows = qpupdate::GetOSName(), macs = qpupdate::MacListText();
  // The 19 fixed items and nativeTime, which changes with each run and is therefore checked only
  // by its length: a time like "2026-01-02 03:04:05" has 19 characters.
  ASSERT_EQ(items.size(), 20u);
  const std::vector<std::pair<std::string, std::string>> golden = {
      {"guid", "A1B2"}, {"windows", windows}, {"rootpath", root}, {"macAddr", macs}, {"swjgdm", "14403000000"},
      {"isForeInstall", "1"}, {"isBackDownloaded", "1"}, {"lastForeRequestTime", ""}, {"lastForeRequestResult", ""},
      {"lastForeRequestElapsed", "0"}, {"lastForeRequestUrlCount", "0"},
      {"lastBackRequestTime", "2026-01-02 03:04:05"}, {"lastBackRequestResult", "0"},
      {"lastBackRequestElapsed", "250"}, {"lastBackRequestUrlCount", "3"}, {"installTime", "2026-01-02 04:00:00"},
      {"installResult", "0"}, {"lastDownloadRate", "12.50KB/S"}, {"allProductCount", ""}};
  for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(items[i], golden[i]) << i;
  EXPECT_EQ(items[19].first, "nativeTime");
  EXPECT_EQ(items[19].second.size(), 19u);

  const fs::path file = gather.FileName();
  EXPECT_EQ(platform::ini::ReadString(file, "updateinfo", "lastDownloadRate", ""), "12.50KB/S");
  // The default "x" tells an empty value from a missing key, which would give "x".
  EXPECT_EQ(platform::ini::ReadString(file, "updateinfo", "allProductCount", "x"), "");
  EXPECT_EQ(nlohmann::json::parse(platform::ini::ReadString(file, "updateinfo", "customdata", ""))["body"]["params"]
                ["param"][0]["value"],
            "A1B2");
}

TEST_F(UpdateGatherTest, AFreshFileReportsDefaultsAndAMissingFileSuppressesTheReport) {
  qpupdate::TUpdateGather gather(folder);
  EXPECT_EQ(gather.Guid(), "");
  EXPECT_EQ(platform::ini::ReadString(gather.FileName(), "updateinfo", "rootpath", ""), folder.string() + "/");
  fs::remove(gather.FileName());
  gather.SendReport(Sender());
  // Not even a record file exists, so the library was not called at all.
  EXPECT_FALSE(fs::exists(vltest::TempDir() / "lib" / "track-record.txt"));
  gather.SetInstallResult("1");  // a write makes the file again
  gather.SendReport(Sender());
  const auto [parts, items] = SentReport();
  ASSERT_EQ(items.size(), 20u);
  // Apart from the install result nothing was set, so these are the defaults: times are empty,
  // numbers are "0" and the rate is already formatted.
  EXPECT_EQ(items[5], (std::pair<std::string, std::string>{"isForeInstall", "0"}));
  EXPECT_EQ(items[6], (std::pair<std::string, std::string>{"isBackDownloaded", "1"}));
  EXPECT_EQ(items[9].second, "0");
  EXPECT_EQ(items[7].second, "");
  EXPECT_EQ(items[17].second, "0.00KB/S");
}

// This report takes its values from the object alone, without a client folder. Error texts are
// joined by CR LF in the order they were added, with none after the last.
TEST_F(UpdateGatherTest, FailureReportMatchesItsGolden) {
  qpupdate::TUpdateGatherFailed failed;
  failed.SetNsrsbh("91440300TAX");
  failed.SetRootPath("/opt/client/");
  failed.SetProduct("10001");
  failed.SetUrl("http://h/p.7z");
  failed.SetSwjgdm("144");
  failed.SetErrorType(1);
  failed.AppendErrorInfo("failed: one");
  failed.AppendErrorInfo("failed: two");
  failed.SendReport(Sender());
  const auto [parts, items] = SentReport();
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[3], "voreltabgup-sbxx");
  const std::vector<std::pair<std::string, std::string>> golden = {
      {"windows", qpupdate::GetOSName()}, {"rootpath", "/opt/client/"}, {"macAddr", qpupdate::MacListText()},
      {"nsrsbh", "91440300TAX"}, {"swjgdm", "144"}, {"product", "10001"}, {"url", "http://h/p.7z"},
      {"errorType", "1"}, {"errorInfo", "failed: one\r\nfailed: two"}};
  ASSERT_EQ(items.size(), 10u);
  for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(items[i], golden[i]) << i;
  EXPECT_EQ(items[9].first, "nativeTime");
  EXPECT_EQ(failed.ErrorInfo(), "failed: one\r\nfailed: two") << "kept after the send";
}

// Two decimals, rounded (1234.567 gives 1234.57), and the unit stays KB/S above 1024 as well.
TEST(RateText, Formats) {
  EXPECT_EQ(qpupdate::FormatDownloadRate(12.5), "12.50KB/S");
  EXPECT_EQ(qpupdate::FormatDownloadRate(0), "0.00KB/S");
  EXPECT_EQ(qpupdate::FormatDownloadRate(1234.567), "1234.57KB/S");
}

// The upgrade library's writer in another process.
VLTEST_CHILD_MAIN(librarywriter) {
  qpupdate::TUpdateGather gather{fs::path(args.at(0))};
  // The last round leaves 39 as the count. The nsrsbh below is written just once, so a writer
  // putting back an older copy of the file would lose it for good.
  for (int i = 0; i < 40; ++i) gather.SetLastForeRequest("2026-01-01 00:00:00", "0", i, i);
  gather.SetNsrsbh("LIB");
  return 0;
}

// Two processes change different keys of one file at the same time; a write that dropped the
// other's keys would show in the values checked at the end.
TEST_F(UpdateGatherTest, TheLibraryAndTheServiceWriteTheFileTogether) {
  qpupdate::TUpdateGather gather(folder);
  vltest::Child library = vltest::SpawnChild("librarywriter", {folder.string()});
  for (int i = 0; i < 40; ++i) {
    gather.SetInstallResult(std::to_string(i));
    gather.SetIsForeInstall(i % 2 == 0);
  }
  // The child must be done before the file is read, or its last values might not be there yet.
  ASSERT_EQ(library.Wait(), 0);
  const fs::path file = gather.FileName();
  EXPECT_EQ(platform::ini::ReadString(file, "updateinfo", "installResult", ""), "39");
  EXPECT_EQ(platform::ini::ReadString(file, "updateinfo", "lastForeRequestUrlCount", ""), "39");
  EXPECT_EQ(platform::ini::ReadString(file, "updateinfo", "nsrsbh", ""), "LIB");
  // No call here names isBackDownloaded. It ends as 0, while the statistics reports in the tests
  // above, sent without a foreground request, say 1.
  EXPECT_EQ(platform::ini::ReadString(file, "updateinfo", "isBackDownloaded", ""), "0");
  EXPECT_EQ(platform::ini::ReadString(file, "updateinfo", "rootpath", ""), folder.string() + "/");
}

TEST(HandleAppException, LogsTheMessage) {
  qpupdate::ConfigureUpgradeLog(vltest::TempDir() / "log", "svc", true);
  qpupdate::HandleAppException(std::runtime_error("boom"));
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(vltest::TempDir() / "log"))
    if (e.is_regular_file()) all += vltest::ReadFile(e.path());
  EXPECT_NE(all.find("[Application Exception]boom"), std::string::npos);
  // The log is set up for the whole process, so it is reset before other tests run.
  qpupdate::ResetUpgradeLog();
}

}  // namespace

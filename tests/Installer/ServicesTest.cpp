/*
 * Drives the installer's service functions and checks the outcome through the platform's own
 * service and process queries, the installer log and the record files that the peer programs leave
 * in the update folder. Tests place the peers they want with CopyPeer; which of them are there
 * decides whether an install step creates a service, logs that there is no need or fails. A
 * started program adds a line to its ".starts" file, so the helpers can tell a service left alone
 * from one started again. Counts are awaited before the first line of such a file is read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Installer/common/InstallerUtils.h"
#include "Installer/common/OutsideLibraries.h"
#include "Installer/common/Services.h"
#include "InstallerFixture.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installertest::CopyPeer;
using installertest::Lines;
using installertest::Logged;
using installertest::Update;
using platform::ServiceStartType;

class InstallerServices : public installertest::InstallerTest {};

// Values compared with the result of QueryServiceState; kMissing is the answer for a service name
// that is not registered, such as "NoSuchService".
constexpr int kRunning = 4, kStopped = 1, kMissing = 12;

size_t Starts(const std::string& program) { return Lines(Update() / (program + ".starts")).size(); }

// Waits for exactly `count` starts, not at least that many: if a program has already started once
// too often, the condition stays false and the wait runs out.
bool AwaitStarts(const std::string& program, size_t count) {
  return vltest::WaitUntil([&] { return Starts(program) == count; });
}

// Answers 0 both when the status query fails and when the service is not running, so a caller that
// needs a live process has to rule out 0 first.
platform::ProcessId RunningPid(const std::string& service) {
  platform::ServiceStatus status;
  if (platform::QueryServiceStatus(service, status) != 0 || status.state != platform::ServiceState::Running) return 0;
  return status.pid;
}

TEST_F(InstallerServices, TheUpdateServiceIsCreatedStartedAndKeptRunning) {
  CopyPeer("QPService");
  CopyPeer("QPIPCService");
  CopyPeer("libVLService.so");
  ASSERT_TRUE(installer::InstallQpEnvUpdate());

  platform::ServiceConfig config;
  ASSERT_EQ(platform::QueryServiceConfig(installer::kQPUpdateService, config), 0u);
  EXPECT_EQ(config.startType, ServiceStartType::Automatic);
  EXPECT_EQ(config.displayName, "Vorelta软件升级服务");
  EXPECT_EQ(config.description, "Vorelta软件升级服务");
  EXPECT_EQ(installer::QueryServiceState(installer::kQPUpdateService), kRunning);
  ASSERT_TRUE(AwaitStarts("QPService", 1));
  const platform::ProcessId pid = RunningPid(installer::kQPUpdateService);
  EXPECT_EQ(Lines(Update() / "QPService.starts")[0], std::to_string(pid));
  EXPECT_EQ(platform::ProcessExePath(pid), Update() / "QPService");

  // The maintenance service, defined by the service library and started.
  EXPECT_EQ(Lines(Update() / "VLService.installed"),
            (std::vector<std::string>{Update().string() + "|" + (Update() / "libVLService.so").string() + "|"}));
  EXPECT_TRUE(installer::IsServiceRunning(installer::kMaintService));
  ASSERT_TRUE(AwaitStarts("QPIPCService", 1));
  // The maintenance service runs the same QPIPCService program with --maint, and the argument
  // shows up in the recorded line.
  EXPECT_NE(Lines(Update() / "QPIPCService.starts")[0].find("--maint"), std::string::npos);

  // A running service is left alone.
  ASSERT_TRUE(installer::InstallQpEnvUpdate());
  EXPECT_EQ(RunningPid(installer::kQPUpdateService), pid);
  EXPECT_EQ(Starts("QPService"), 1u);
  EXPECT_EQ(Starts("QPIPCService"), 1u);

  // A stopped one is started again.
  ASSERT_TRUE(installer::StopServies(installer::kQPUpdateService));
  EXPECT_EQ(installer::QueryServiceState(installer::kQPUpdateService), kStopped);
  EXPECT_FALSE(platform::IsProcessRunning(pid));
  ASSERT_TRUE(installer::InstallQpEnvUpdate());
  EXPECT_TRUE(installer::IsServiceRunning(installer::kQPUpdateService));
  // The record file keeps the line of the first run, so the restart shows as a count of 2, not 1.
  EXPECT_TRUE(AwaitStarts("QPService", 2));
  EXPECT_TRUE(Logged("StopServies [QPUpdateService]."));
  EXPECT_TRUE(Logged("  StopServies [QPUpdateService] stop begin."));
  EXPECT_TRUE(Logged("  StopServies [QPUpdateService] stop end."));
}

TEST_F(InstallerServices, TheIpcServiceIsCreatedOnDemandAndLeftStopped) {
  CopyPeer("QPIPCService");
  ASSERT_TRUE(installer::InstallQPIPCService());
  platform::ServiceConfig config;
  ASSERT_EQ(platform::QueryServiceConfig(installer::kQPIPCService, config), 0u);
  EXPECT_EQ(config.startType, ServiceStartType::OnDemand);
  EXPECT_EQ(config.description, "Vorelta进程间通信服务");
  EXPECT_EQ(installer::QueryServiceState(installer::kQPIPCService), kStopped);
  // An existing one is left alone, running or not.
  ASSERT_TRUE(installer::StartNamedService(installer::kQPIPCService));
  ASSERT_TRUE(AwaitStarts("QPIPCService", 1));
  EXPECT_TRUE(installer::StartNamedService(installer::kQPIPCService)) << "already running counts as started";
  ASSERT_TRUE(installer::InstallQPIPCService());
  EXPECT_EQ(Starts("QPIPCService"), 1u);
  EXPECT_TRUE(installer::IsServiceRunning(installer::kQPIPCService));
}

TEST_F(InstallerServices, MissingProgramsNeedNothing) {
  ASSERT_TRUE(installer::InstallQpEnvUpdate());
  ASSERT_TRUE(installer::InstallQPIPCService());
  // Each absent file is logged with its full path, yet both calls above succeed; QPService and
  // libVLService.so are looked for separately, giving two lines from the one InstallQpEnvUpdate
  // call.
  EXPECT_TRUE(Logged("InstallQpEnvUpdate No Need [" + (Update() / "QPService").string() + "]"));
  EXPECT_TRUE(Logged("InstallQpEnvUpdate No Need [" + (Update() / "libVLService.so").string() + "]"));
  EXPECT_TRUE(Logged("InstallQPIPCService No Need [" + (Update() / "QPIPCService").string() + "]"));
  EXPECT_FALSE(installer::ServiceExists(installer::kQPUpdateService));
  EXPECT_EQ(installer::QueryServiceState(installer::kQPUpdateService), kMissing);
}

TEST_F(InstallerServices, AnUpdateServiceThatCannotStartFailsTheStepWithItsLine) {
  fs::create_directories(Update());
  // The file exists, so the step gets past its "No Need" case and registers the service; only the
  // start fails, as this text cannot be run. The registration stays behind after the failure.
  vltest::WriteFile(Update() / "QPService", "not a program");
  EXPECT_FALSE(installer::InstallQpEnvUpdate());
  EXPECT_TRUE(installer::ServiceExists(installer::kQPUpdateService));
  EXPECT_FALSE(installer::IsServiceRunning(installer::kQPUpdateService));
  EXPECT_TRUE(Logged("InstallQpEnvUpdate Fail [SvrName:QPUpdateService,Path:" + (Update() / "QPService").string() +
                     ",Err:]"));
}

TEST_F(InstallerServices, AMaintenanceServiceThatCannotStartDoesNotFailTheStep) {
  CopyPeer("QPService");
  CopyPeer("libVLService.so");  // its service runs QPIPCService, which is missing
  // The step still reports success: the maintenance service is registered but does not run, and
  // its failure shows in the log instead.
  EXPECT_TRUE(installer::InstallQpEnvUpdate());
  EXPECT_TRUE(installer::IsServiceRunning(installer::kQPUpdateService));
  EXPECT_TRUE(installer::ServiceExists(installer::kMaintService));
  EXPECT_FALSE(installer::IsServiceRunning(installer::kMaintService));
  EXPECT_TRUE(Logged("InstallVLService Fail [SvrName:VoreltaMaintSvc]"));
}

TEST_F(InstallerServices, AServiceLibraryWithoutDeleteServiceIsUnusable) {
  CopyPeer("QPIPCService");
  // The variant is stored under the name the installer loads, so it is found and then rejected for
  // what it lacks rather than for being absent.
  CopyPeer("libVLServiceNoDelete.so", {}, "libVLService.so");
  EXPECT_FALSE(installer::VLSvcAPIHelper().Usable());
  EXPECT_FALSE(installer::InstallVLService());
  EXPECT_TRUE(Logged("InstallVLService Fail [SvrName:VoreltaMaintSvc]"));
  EXPECT_FALSE(installer::ServiceExists(installer::kMaintService));
  EXPECT_FALSE(fs::exists(Update() / "VLService.installed")) << "InstallService is never called";
  EXPECT_EQ(installer::VLSvcAPIHelper().AddService("svc", "prog", "plan", "V1"), 0);
}

TEST_F(InstallerServices, AProgramThatIgnoresTheStopRequestIsStillStopped) {
  const fs::path program = CopyPeer("QPService");
  ASSERT_EQ(platform::CreateService({"Stubborn", "", "\"" + program.string() + "\" --ignore-term",
                                     ServiceStartType::OnDemand, ""}), 0u);
  EXPECT_TRUE(installer::StopServies("Stubborn")) << "a service that does not run counts as stopped";
  // The two stop functions differ for a service that is registered but idle: StopServies answers
  // true, StopNamedService false.
  EXPECT_FALSE(installer::StopNamedService("Stubborn"));
  ASSERT_TRUE(installer::StartNamedService("Stubborn"));
  ASSERT_TRUE(AwaitStarts("QPService", 1));
  const platform::ProcessId pid = RunningPid("Stubborn");
  // A pid of 0 would mean no running process, and the later check that the process is gone would
  // prove nothing.
  ASSERT_NE(pid, 0);
  // The stop's own grace before it kills, not a wait of the test.
  EXPECT_TRUE(installer::StopNamedService("Stubborn", 300ms));
  EXPECT_FALSE(platform::IsProcessRunning(pid));
  EXPECT_EQ(installer::QueryServiceState("Stubborn"), kStopped);
  EXPECT_EQ(installer::QueryServiceState("NoSuchService"), kMissing);
  EXPECT_FALSE(installer::IsServiceRunning("NoSuchService"));
  EXPECT_FALSE(installer::StartNamedService("NoSuchService"));
  EXPECT_FALSE(installer::CreateNamedService("Empty", "", "d", ServiceStartType::OnDemand, "d"));
}

}  // namespace

/*
 * Checks how the update root folder is found: a chain of sources is asked in turn, and the first
 * answer that names an existing folder wins. The order is the service's program path, the user's
 * AppPath value, installpath.ini, the machine folder and last the module's own folder. The fixture
 * builds a folder for each source and replaces the first two by functions that note what they were
 * asked; one test uses the platform's service manager and registry instead. ComputeUpdateRootPath
 * works the chain out anew at each call, while GetUpdateRootPath keeps its first answer for the
 * process, so its sources must be in place before it is first called.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "QPUpdate/common/f_QPEnvPublic.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;

namespace {

// Fixture folders for each source of the chain; a source is "present" when
// it answers a path of an existing folder.
class UpdateRootChain : public ::testing::Test {
 protected:
  // machineDir is named but not created: its mere existence makes it a source, so a test that
  // wants it creates it.
  void SetUp() override {
    serviceDir = vltest::TempDir() / "svc";
    userDir = vltest::TempDir() / "user";
    iniDir = vltest::TempDir() / "ini";
    moduleDir = vltest::TempDir() / "module";
    machineDir = vltest::DriveDir() / "Vorelta" / "QPEnvUpdate";
    for (const fs::path& d : {serviceDir, userDir, iniDir, moduleDir}) fs::create_directories(d);
  }

  // Builds the first two sources from flags. A source that is switched off answers an empty
  // string, which sends the chain on to the next one.
  UpdateRootSources Sources(bool service, bool user) {
    UpdateRootSources s;
    s.serviceProgramPath = [this, service](const std::string& name) -> std::string {
      askedService = name;
      // The answer is the program file, as a service configuration names it; the chain has to take
      // the folder that holds it.
      return service ? (serviceDir / "QPService").string() : std::string();
    };
    s.userAppPath = [this, user](const std::string& product, const std::string& value) -> std::string {
      askedUser = product + "/" + value;
      return user ? userDir.string() : std::string();
    };
    return s;
  }

  // Replaces the whole file, so a later call in the same test leaves nothing of the earlier value.
  void WriteInstallPathIni(const std::string& value) {
    vltest::WriteFile(vltest::DriveDir() / "Vorelta" / "Common" / "installpath.ini",
                      "[07380100010000]\r\nApppath=" + value + "\r\n");
  }

  fs::path serviceDir, userDir, iniDir, moduleDir, machineDir;
  std::string askedService, askedUser;
};

// Roots are handed out with a closing slash, so callers can append a file name directly.
std::string Slash(const fs::path& p) { return p.string() + "/"; }

TEST_F(UpdateRootChain, EachSourceWinsWhenTheEarlierOnesAreMissing) {
  // Every source is present at the start and is then taken away from the front, so each step shows
  // which one comes next.
  WriteInstallPathIni(iniDir.string());
  fs::create_directories(machineDir);

  EXPECT_EQ(ComputeUpdateRootPath(Sources(true, true), moduleDir), Slash(serviceDir));
  EXPECT_EQ(askedService, "QPUpdateService");
  EXPECT_EQ(ComputeUpdateRootPath(Sources(false, true), moduleDir), Slash(userDir));
  EXPECT_EQ(askedUser, "07380100010000/AppPath");
  EXPECT_EQ(ComputeUpdateRootPath(Sources(false, false), moduleDir), Slash(iniDir));
  fs::remove(vltest::DriveDir() / "Vorelta" / "Common" / "installpath.ini");
  EXPECT_EQ(ComputeUpdateRootPath(Sources(false, false), moduleDir), Slash(machineDir));
  // Removing the folder is enough to switch this source off; the module folder needs no source and
  // ends the chain.
  fs::remove(machineDir);
  EXPECT_EQ(ComputeUpdateRootPath(Sources(false, false), moduleDir), Slash(moduleDir));
  // No sources wired at all behaves like absent ones.
  EXPECT_EQ(ComputeUpdateRootPath({}, moduleDir), Slash(moduleDir));
}

TEST_F(UpdateRootChain, AnswersNamingNoExistingFolderFallThrough) {
  UpdateRootSources s;
  // A quoted service path, as a service configuration may store it.
  s.serviceProgramPath = [&](const std::string&) { return "\"" + (serviceDir / "QPService").string() + "\""; };
  // An answer that is not empty but names no folder is passed over as well. The service answer
  // above meets the same fate although serviceDir exists, since its quotes are not taken off here.
  s.userAppPath = [&](const std::string&, const std::string&) { return (vltest::TempDir() / "gone").string(); };
  // Blanks around the value and its closing slash must not show in the result, which has exactly
  // one slash at the end.
  WriteInstallPathIni(" " + iniDir.string() + "/ ");
  EXPECT_EQ(ComputeUpdateRootPath(s, moduleDir), Slash(iniDir));
  WriteInstallPathIni("");
  EXPECT_EQ(ComputeUpdateRootPath(s, moduleDir), Slash(moduleDir));
}

TEST_F(UpdateRootChain, WindowsStylePathsMapOntoTheDrive) {
  fs::create_directories(vltest::DriveDir() / "Vorelta" / "QPEnvUpdate2");
  // The drive letter stands for DriveDir and backslashes become slashes, so this value names
  // Vorelta/QPEnvUpdate2 below DriveDir.
  WriteInstallPathIni("C:\\Vorelta\\QPEnvUpdate2\\");
  EXPECT_EQ(ComputeUpdateRootPath({}, moduleDir), Slash(vltest::DriveDir() / "Vorelta" / "QPEnvUpdate2"));
}

TEST_F(UpdateRootChain, ProcessRootIsComputedOnceFromTheWiredSources) {
  SetUpdateRootSources(Sources(true, false));
  const std::string first = GetUpdateRootPath();
  EXPECT_EQ(first, Slash(serviceDir));
  // With the folder gone a new computation would give another result; the same answer shows that
  // the first one was kept.
  fs::remove_all(serviceDir);
  EXPECT_EQ(GetUpdateRootPath(), first);
}

}  // namespace

#include "platform/Registry.h"
#include "platform/ServiceManager.h"

namespace {

// The platform's service manager and user registry as the first two sources.
TEST_F(UpdateRootChain, PlatformSourcesServiceThenUserKey) {
  fs::create_directories(machineDir);
  // Taken once and used for all the steps below: the sources look things up when asked, so they
  // see the key and the service that are created later.
  const UpdateRootSources platformSources = PlatformUpdateRootSources();
  EXPECT_EQ(ComputeUpdateRootPath(platformSources, moduleDir), Slash(machineDir));

  // The key ends in the same product code, and the value has the same name, that the first test
  // saw the chain ask for.
  auto key = platform::RegistryKey::Create(platform::RegHive::CurrentUser, "Software\\Vorelta\\07380100010000");
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->WriteString("AppPath", userDir.string()));
  EXPECT_EQ(ComputeUpdateRootPath(platformSources, moduleDir), Slash(userDir));

  ::setenv("VORELTA_SERVICE_ADMIN", "1", 1);
  platform::ServiceConfig service;
  service.name = "QPUpdateService";
  service.displayName = "update";
  // A quoted program path with arguments names the program's folder.
  service.binaryPath = "\"" + (serviceDir / "QPService").string() + "\" -service";
  ASSERT_EQ(platform::CreateService(service), 0u);
  // The user key is still there, so this also shows that the service goes before it.
  EXPECT_EQ(ComputeUpdateRootPath(platformSources, moduleDir), Slash(serviceDir));
  // The process-wide root uses these sources by default.
  EXPECT_EQ(GetUpdateRootPath(), Slash(serviceDir));
}

}  // namespace

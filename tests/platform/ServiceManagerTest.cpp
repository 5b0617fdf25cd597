/*
 * Runs the platform layer's service functions against real processes and compares their results
 * with Windows error codes. The test binary doubles as the service program: a registered command
 * line starts it again in a child mode, and that child reports back through marker files named
 * after a tag the test chose. Tests therefore register a command, start it, wait for its marker
 * and only then look at state or stop it. One further child mode repeats the modifying calls
 * without privileges, and the last test checks command line splitting without starting anything.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/WinError.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace platform::winerror;
using platform::ServiceConfig;
using platform::ServiceStartType;
using platform::ServiceState;
using platform::ServiceStatus;

// The test and the service child both build the path here, so TempDir() has to give both processes
// the same folder.
fs::path Marker(const std::string& tag) { return vltest::TempDir() / ("service-" + tag); }

// Waits for content, not just for the file, because a file can exist before its text is in it. The
// result of the wait is dropped: if it gives up, the caller gets an empty string, on which
// std::stoi throws.
std::string AwaitMarker(const std::string& tag) {
  std::string content;
  vltest::WaitUntil([&] { return fs::exists(Marker(tag)) && !(content = vltest::ReadFile(Marker(tag))).empty(); });
  return content;
}

// The program of a test service: records its pid and its arguments, then
// runs until asked to end (args[1] "term") or killed ("ignore").
VLTEST_CHILD_MAIN(service_program) {
  const std::string tag = args.at(0);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The signal handling must be settled before the marker is written, since a test may stop the
  // service as soon as it sees the marker. Blocking leaves SIGTERM pending for sigwait; its
  // default action would end the process before the second marker is written.
  if (args.at(1) == "ignore") {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
  }
  // The pid comes first so that std::stoi can read it and stop at the space. With one extra
  // argument the line looks like: 4711 cwd=/some/dir [two words]. The brackets show where each
  // argument begins and ends.
  std::string line = std::to_string(::getpid()) + " cwd=" + fs::current_path().string();
  for (size_t i = 2; i < args.size(); ++i) line += " [" + args[i] + "]";
  vltest::WriteFile(Marker(tag), line);
  if (args[1] == "ignore") {
    // pause() returns after a handled signal, hence the loop. With SIGTERM ignored, the program
    // has to be killed.
    for (;;) ::pause();
  }
  int signal = 0;
  ::sigwait(&term, &signal);
  // Reached only once sigwait has returned, so this marker proves that the request arrived. A
  // program killed outright leaves none.
  vltest::WriteFile(Marker(tag + "-ended"), "SIGTERM");
  return 0;
}

// The program path is quoted so that spaces in it survive splitting. The extra text is appended as
// it is, so the caller supplies its leading space and its own quotes.
std::string ServiceCommand(const std::string& tag, const std::string& onTerm, const std::string& extra = "") {
  return "\"" + platform::ProgramPath().string() + "\" --vltest-child=service_program " + tag + " " + onTerm + extra;
}

class ServiceManager : public ::testing::Test {
 protected:
  // Child processes inherit this setting, which is why service_unprivileged has to unset it for
  // itself.
  void SetUp() override { ::setenv("VORELTA_SERVICE_ADMIN", "1", 1); }
  // The short timeout keeps a program that ignores SIGTERM from holding up the run. Return codes
  // are ignored because a service that is already stopped answers with an error.
  void TearDown() override {
    // No test leaves a service program running.
    for (const std::string& name : platform::EnumServices()) platform::StopService(name, 100ms);
  }
};

// The steps depend on each other: every block relies on the state the previous one left, so their
// order matters.
TEST_F(ServiceManager, ServiceLivesThroughCreateStartQueryStopDelete) {
  const ServiceConfig config{"QPUpdateService", "Vorelta软件升级服务", ServiceCommand("upd", "term", " \"two words\""),
                             ServiceStartType::Automatic, "Vorelta软件升级服务"};
  ASSERT_EQ(platform::CreateService(config), ERROR_SUCCESS);
  EXPECT_EQ(platform::CreateService(config), ERROR_SERVICE_EXISTS);

  ServiceConfig read;
  // Asked for in lower case on purpose: lookup must ignore the case of the name.
  ASSERT_EQ(platform::QueryServiceConfig("qpupdateservice", read), ERROR_SUCCESS);
  EXPECT_EQ(read.displayName, config.displayName);
  EXPECT_EQ(read.binaryPath, config.binaryPath);
  EXPECT_EQ(read.startType, ServiceStartType::Automatic);
  EXPECT_EQ(read.description, config.description);
  std::string program;
  // Only the path is expected here, without the quotes and arguments of the stored command.
  ASSERT_EQ(platform::QueryServiceProgram("QPUpdateService", program), ERROR_SUCCESS);
  EXPECT_EQ(program, platform::ProgramPath().string());
  // The description where callers look for it.
  auto key = platform::RegistryKey::Open(platform::RegHive::LocalMachine,
                                         "SYSTEM\\CurrentControlSet\\Services\\QPUpdateService");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->ReadString("Description"), config.description);

  ServiceStatus status;
  ASSERT_EQ(platform::QueryServiceStatus("QPUpdateService", status), ERROR_SUCCESS);
  EXPECT_EQ(status.state, ServiceState::Stopped);
  EXPECT_EQ(platform::StopService("QPUpdateService"), ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_EQ(platform::StartService("QPUpdateService"), ERROR_SUCCESS);
  // Once the marker is there, the child has blocked SIGTERM, so the later stop meets a program
  // ready to answer it.
  const std::string started = AwaitMarker("upd");
  ASSERT_EQ(platform::QueryServiceStatus("QPUpdateService", status), ERROR_SUCCESS);
  EXPECT_EQ(status.state, ServiceState::Running);
  // One comparison covers three promises: the reported pid is the program's own, it runs in the
  // program folder, and the quoted argument arrived as one piece.
  EXPECT_EQ(started, std::to_string(status.pid) + " cwd=" + platform::ProgramDir().string() + " [two words]");
  EXPECT_EQ(platform::StartService("QPUpdateService"), ERROR_SERVICE_ALREADY_RUNNING);

  ASSERT_EQ(platform::StopService("QPUpdateService"), ERROR_SUCCESS);
  EXPECT_EQ(AwaitMarker("upd-ended"), "SIGTERM") << "asked to end before being ended";
  // The status still holds the pid from the query made while the service ran. This check must come
  // before the next query, which sets it to 0.
  EXPECT_FALSE(platform::IsProcessRunning(status.pid));
  ASSERT_EQ(platform::QueryServiceStatus("QPUpdateService", status), ERROR_SUCCESS);
  EXPECT_EQ(status.state, ServiceState::Stopped);
  EXPECT_EQ(status.pid, 0);
  EXPECT_EQ(platform::StopService("QPUpdateService"), ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_EQ(platform::DeleteService("QPUpdateService"), ERROR_SUCCESS);
  EXPECT_EQ(platform::QueryServiceStatus("QPUpdateService", status), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(platform::StartService("QPUpdateService"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(platform::DeleteService("QPUpdateService"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_TRUE(platform::EnumServices().empty());
}

TEST_F(ServiceManager, ErrorCodesCallersTest) {
  ASSERT_EQ(platform::CreateService({"Disabled", "", ServiceCommand("dis", "term"), ServiceStartType::Disabled, ""}), 0u);
  // Creation accepts a program that does not exist; the missing file shows only at start.
  ASSERT_EQ(platform::CreateService({"NoProgram", "", "/nonexistent/QPService", ServiceStartType::OnDemand, ""}), 0u);
  ASSERT_EQ(platform::CreateService({"Plain", "", ServiceCommand("plain", "term"), ServiceStartType::OnDemand, ""}), 0u);

  struct Case {
    const char* what;
    uint32_t code;
    uint32_t expected;
  };
  ServiceStatus status;
  ServiceConfig config;
  std::string program;
  // The calls run while this table is built, in the order written, and the loop below only
  // compares. Each one is expected to be refused, so none disturbs the next. The name "plain"
  // collides with "Plain" because case is ignored, and a command of blanks counts as no program.
  const std::vector<Case> cases = {
      {"start disabled", platform::StartService("Disabled"), ERROR_SERVICE_DISABLED},
      {"start with missing program", platform::StartService("NoProgram"), ERROR_FILE_NOT_FOUND},
      {"start unknown", platform::StartService("Unknown"), ERROR_SERVICE_DOES_NOT_EXIST},
      {"stop unknown", platform::StopService("Unknown"), ERROR_SERVICE_DOES_NOT_EXIST},
      {"stop stopped", platform::StopService("Plain"), ERROR_SERVICE_NOT_ACTIVE},
      {"query unknown", platform::QueryServiceStatus("Unknown", status), ERROR_SERVICE_DOES_NOT_EXIST},
      {"config unknown", platform::QueryServiceConfig("Unknown", config), ERROR_SERVICE_DOES_NOT_EXIST},
      {"program unknown", platform::QueryServiceProgram("Unknown", program), ERROR_SERVICE_DOES_NOT_EXIST},
      {"create existing", platform::CreateService({"plain", "", "/bin/true", ServiceStartType::OnDemand, ""}), ERROR_SERVICE_EXISTS},
      {"create empty name", platform::CreateService({"", "", "/bin/true", ServiceStartType::OnDemand, ""}), ERROR_INVALID_NAME},
      {"create name with slash", platform::CreateService({"a/b", "", "/bin/true", ServiceStartType::OnDemand, ""}), ERROR_INVALID_NAME},
      {"create without program", platform::CreateService({"Empty", "", "  ", ServiceStartType::OnDemand, ""}), ERROR_INVALID_PARAMETER},
      {"change unknown", platform::ChangeServiceConfig("Unknown", ServiceStartType::Automatic, {}, {}), ERROR_SERVICE_DOES_NOT_EXIST},
      {"describe unknown", platform::ChangeServiceDescription("Unknown", "x"), ERROR_SERVICE_DOES_NOT_EXIST},
      {"delete unknown", platform::DeleteService("Unknown"), ERROR_SERVICE_DOES_NOT_EXIST},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, c.expected) << c.what;

  // Enabling the disabled service lets it start.
  ASSERT_EQ(platform::ChangeServiceConfig("Disabled", ServiceStartType::OnDemand, {}, std::string("Now on demand")), 0u);
  ASSERT_EQ(platform::QueryServiceConfig("Disabled", config), 0u);
  EXPECT_EQ(config.displayName, "Now on demand");
  EXPECT_EQ(platform::StartService("Disabled"), ERROR_SUCCESS);
  // The change passed an empty value for the program, and the marker shows that the original
  // command was kept.
  EXPECT_FALSE(AwaitMarker("dis").empty());
  EXPECT_EQ(platform::StopService("Disabled"), ERROR_SUCCESS);
}

// Runs as an unprivileged user without the admin setting: args[0] is the op.
VLTEST_CHILD_MAIN(service_unprivileged) {
  ::unsetenv("VORELTA_SERVICE_ADMIN");
  // Groups and gid must go before the uid: after setuid the process may no longer change them. The
  // exit status 200 differs from the expected code, so a failed drop fails the test.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0) {
      return 200;
    }
  }
  // The error code travels as the exit status, which keeps only 8 bits; ERROR_ACCESS_DENIED is 5
  // and fits.
  if (args[0] == "create") {
    return static_cast<int>(platform::CreateService({"Sneaky", "", "/bin/sh", ServiceStartType::Automatic, ""}));
  }
  if (args[0] == "change") return static_cast<int>(platform::ChangeServiceConfig("Plain", {}, std::string("/bin/sh"), {}));
  return static_cast<int>(platform::DeleteService("Plain"));
}

TEST_F(ServiceManager, CreatingChangingAndDeletingNeedElevation) {
  ASSERT_EQ(platform::CreateService({"Plain", "", ServiceCommand("p", "term"), ServiceStartType::OnDemand, ""}), 0u);
  // Each operation gets its own child, because dropping root cannot be undone within a process.
  for (const char* op : {"create", "change", "delete"}) {
    EXPECT_EQ(vltest::SpawnChild("service_unprivileged", {op}).Wait(), static_cast<int>(ERROR_ACCESS_DENIED)) << op;
  }
  // The codes alone would not reveal a partial effect, so the old command must still be there and
  // the new service must not.
  ServiceConfig config;
  ASSERT_EQ(platform::QueryServiceConfig("Plain", config), 0u);
  EXPECT_EQ(config.binaryPath, ServiceCommand("p", "term"));
  EXPECT_EQ(platform::QueryServiceConfig("Sneaky", config), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManager, AProgramThatIgnoresTheRequestIsEnded) {
  ASSERT_EQ(platform::CreateService({"Stubborn", "", ServiceCommand("stub", "ignore"), ServiceStartType::OnDemand, ""}), 0u);
  ASSERT_EQ(platform::StartService("Stubborn"), 0u);
  const int pid = std::stoi(AwaitMarker("stub"));
  // The 200 ms bound the wait for a voluntary end, which never comes here; the stop must still
  // succeed.
  EXPECT_EQ(platform::StopService("Stubborn", 200ms), ERROR_SUCCESS);
  EXPECT_FALSE(platform::IsProcessRunning(pid));
  EXPECT_FALSE(fs::exists(Marker("stub-ended")));
}

TEST_F(ServiceManager, AProgramThatDiedReadsAsStoppedAndCanStartAgain) {
  ASSERT_EQ(platform::CreateService({"Crashy", "", ServiceCommand("crash", "term"), ServiceStartType::OnDemand, ""}), 0u);
  ASSERT_EQ(platform::StartService("Crashy"), 0u);
  const int pid = std::stoi(AwaitMarker("crash"));
  // Through the process's own handle: the pid was read from a file, and a
  // program that ended meanwhile leaves it to the next one the system starts.
  ASSERT_EQ(platform::EndProcess(pid, platform::ProgramPath().filename(), vltest::kHangBound), platform::EndResult::Ended);
  ServiceStatus status;
  // The end of the process may be noticed a little later, so the state is polled.
  ASSERT_TRUE(vltest::WaitUntil([&] {
    return platform::QueryServiceStatus("Crashy", status) == 0 && status.state == ServiceState::Stopped;
  }));
  EXPECT_EQ(platform::StopService("Crashy"), ERROR_SERVICE_NOT_ACTIVE);
  // Without this, AwaitMarker would return the first run's line at once and the pid comparison
  // below would see the old pid.
  fs::remove(Marker("crash"));
  EXPECT_EQ(platform::StartService("Crashy"), ERROR_SUCCESS);
  EXPECT_NE(std::stoi(AwaitMarker("crash")), pid);
}

TEST_F(ServiceManager, ProgramPathWrittenForWindowsMapsToTheDriveFolder) {
  // The update service's program as the installer names it.
  const fs::path folder = vltest::DriveDir() / "Vorelta" / "QPEnvUpdate";
  fs::create_directories(folder);
  // A real copy, not a link, so that the running executable's path lies in this folder. The name
  // has no .exe, although the command does.
  fs::copy_file(platform::ProgramPath(), folder / "QPService");
  const std::string command = R"("C:\Vorelta\QPEnvUpdate\QPService.exe" --vltest-child=service_program win term)";
  ASSERT_EQ(platform::CreateService({"QPUpdateService", "", command, ServiceStartType::Automatic, ""}), 0u);
  ASSERT_EQ(platform::StartService("QPUpdateService"), 0u);
  const std::string started = AwaitMarker("win");
  ServiceStatus status;
  ASSERT_EQ(platform::QueryServiceStatus("QPUpdateService", status), 0u);
  EXPECT_EQ(status.state, ServiceState::Running);
  // canonical() resolves links in the temporary path, so both sides are compared in resolved form.
  EXPECT_EQ(platform::ProcessExePath(status.pid), fs::canonical(folder / "QPService"));
  EXPECT_EQ(started, std::to_string(status.pid) + " cwd=" + fs::canonical(folder).string());
  EXPECT_EQ(platform::StopService("QPUpdateService"), 0u);
}

TEST(ServiceCommandLine, SplitsLikeAWindowsCommandLine) {
  struct Case {
    const char* line;
    std::vector<std::string> parts;
  };
  // For example, in the line a\\\"b c three backslashes precede the quote, so n is 1: one
  // backslash and a literal quote remain. No quoting was opened, so the blank still separates c.
  for (const Case& c : std::vector<Case>{
           {R"("C:\Program Files\x.exe" -a "b c")", {R"(C:\Program Files\x.exe)", "-a", "b c"}},
           {"  /bin/true   one\ttwo ", {"/bin/true", "one", "two"}},
           {R"(prog "" x)", {"prog", "", "x"}},
           {"", {}},
           // Backslashes and quotes: 2n backslashes before a quote give n and
           // the quote groups; 2n+1 give n and a literal quote; "" inside
           // quotes is a literal quote; other backslashes are literal.
           {R"(a "x\"y" \\server\share "" end)", {"a", "x\"y", R"(\\server\share)", "", "end"}},
           {R"(a\\"b c" d)", {R"(a\b c)", "d"}},
           {R"(a\\\"b c)", {R"(a\"b)", "c"}},
           {R"("a ""q"" b" c)", {R"(a "q" b)", "c"}},
           {R"(x\y\\z "C:\dir\\")", {R"(x\y\\z)", R"(C:\dir\)"}},
           {R"(ab"c d"e f)", {"abc de", "f"}},
       }) {
    EXPECT_EQ(platform::SplitCommandLine(c.line), c.parts) << c.line;
  }
}

}  // namespace

// The example host drives libHostara.so as the shell does, in a process of
// its own, off screen: InitApplication and a splash before InitWebCore, the
// first window with the demo page served from 127.0.0.1, a synchronous and
// an asynchronous page call answered by the host (the latter by message
// 2029), then the end: AppTerminate ends the loop, closing the last window
// ends the process with 255. The manifest's engine switches (debugging
// port, proxy) reach the engine although the application object came first.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <cstddef>
#include <cstdlib>
#include <type_traits>
#include <filesystem>
#include <string>
#include <vector>

#include "Hostara/lib/WindowExports.h"
#include "shell/core/u_cefInterface.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

// The shell binds the window exports by name with its own declarations:
// they must be these functions' types (the event handler is the shell's
// own struct of the same layout).
namespace ex = shell::exports;
static_assert(std::is_same_v<decltype(InitWebCore), ex::InitWebCore>);
static_assert(std::is_same_v<decltype(AppRun), ex::AppRun>);
static_assert(std::is_same_v<decltype(AppTerminate), ex::AppTerminate>);
static_assert(std::is_same_v<decltype(GetMainHandle), ex::GetMainHandle>);
static_assert(std::is_same_v<decltype(InitApplication), ex::InitApplication>);
static_assert(std::is_same_v<decltype(CallRegisterFun), ex::CallRegisterFun>);
static_assert(sizeof(hostara::TProcWebBrowserEventEx) == sizeof(shell::TProcWebBrowserEventEx));
static_assert(offsetof(hostara::TProcWebBrowserEventEx, data) == offsetof(shell::TProcWebBrowserEventEx, data));
static_assert(std::is_same_v<hostara::TProcWebBrowserEventEx::Code, shell::TProcWebBrowserEventEx::Code>);
static_assert(std::is_same_v<decltype(InitMainForm),
                             uint32_t(int32_t, void*, hostara::TProcWebBrowserEventEx, const char*)>);
static_assert(std::is_same_v<ex::InitMainForm, uint32_t(int32_t, void*, shell::TProcWebBrowserEventEx, const char*)>);
static_assert(std::is_same_v<decltype(GetWebCoreForm),
                             uint32_t(uint32_t, void*, int32_t, const char*, hostara::TProcWebBrowserEventEx,
                                      hostara::IControlParamsInf*)>);
static_assert(std::is_same_v<ex::GetWebCoreForm, uint32_t(uint32_t, void*, int32_t, const char*,
                                                          shell::TProcWebBrowserEventEx, hostara::IControlParamsInf*)>);
static_assert(std::is_same_v<decltype(FormShowModal), int32_t(void*, int32_t, const char*,
                                                              hostara::TProcWebBrowserEventEx, hostara::IAppContext*)>);
static_assert(std::is_same_v<ex::FormShowModal, int32_t(void*, int32_t, const char*, shell::TProcWebBrowserEventEx,
                                                        hostara::IAppContext*)>);

namespace {

struct HostRun {
  int status = -1;
  std::string out;
};

// A port of 127.0.0.1 that nothing listens on now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

HostRun RunHost(const std::string& end, const fs::path& shot, const std::string& extra) {
  const fs::path folder = vltest::TempDir() / ("host-" + end);
  fs::create_directories(folder);
  fs::copy_file(vltest::BinDir() / "libHostara.so", folder / "libHostara.so", fs::copy_options::overwrite_existing);
  const fs::path out = folder / "out.txt";
  const std::string command = "QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 timeout 120 '" +
                              (vltest::BinDir() / "hostara-host").string() + "' '" +
                              (folder / "libHostara.so").string() + "' --pages '" +
                              (vltest::SourceDir() / "tools/hostara-host/demo").string() + "' --shot '" +
                              shot.string() + "' --end " + end + " " + extra + " > '" + out.string() + "' 2>&1";
  HostRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = vltest::ReadFile(out);
  return run;
}

TEST(ExampleHost, StartsAPageThatCallsTheHostAndEnds) {
  // The manifest's engine switches reach the engine although the
  // application object came before the manifest: the debugging port
  // answers; a proxy that would add switches of its own is left out.
  const int debugPort = FreePort();
  ASSERT_GT(debugPort, 0);
  struct Case {
    std::string end;
    int status;
    bool loopReturns;  // AppRun came back ("END")
    std::string extra;
    std::vector<std::string> flags, noFlags;
  };
  const fs::path kept = vltest::BinDir().parent_path() / "screenshots";
  fs::create_directories(kept);
  const Case cases[] = {
      {"close", 255, false, "--proxy 'proxy.invalid:3128 --single-process'", {}, {"--proxy-server", "--single-process"}},
      {"terminate", 0, true, "--debug-port " + std::to_string(debugPort) + " --proxy 'http=proxy.invalid:3128;https=proxy.invalid:3129'",
       {"--proxy-server=http=proxy.invalid:3128;https=proxy.invalid:3129", "--remote-debugging-port=" + std::to_string(debugPort)},
       {}},
  };
  for (const Case& c : cases) {
    const fs::path shot = kept / ("hostara-host-" + c.end + ".png");
    fs::remove(shot);
    const HostRun run = RunHost(c.end, shot, c.extra);
    EXPECT_EQ(run.status, c.status) << c.end << "\n" << run.out;
    const size_t flagsAt = run.out.find("FLAGS: ");
    ASSERT_NE(flagsAt, std::string::npos) << run.out;
    const std::string flags = run.out.substr(flagsAt, run.out.find('\n', flagsAt) - flagsAt);
    for (const std::string& f : c.flags) EXPECT_NE(flags.find(f), std::string::npos) << f << "\n" << flags;
    for (const std::string& f : c.noFlags) EXPECT_EQ(flags.find(f), std::string::npos) << f << "\n" << flags;
    if (c.extra.find("--debug-port") != std::string::npos) {
      EXPECT_NE(run.out.find("DEBUG: 200 "), std::string::npos) << "the engine's debugging port answers\n" << run.out;
    }
    // The shell's order: the application object exists for the splash
    // before InitWebCore; the first window follows.
    const size_t splash = run.out.find("SPLASH: shown");
    const size_t form = run.out.find("FORM: ");
    ASSERT_NE(splash, std::string::npos) << run.out;
    ASSERT_NE(form, std::string::npos) << run.out;
    EXPECT_LT(splash, form);
    EXPECT_EQ(run.out.find("FORM: 0\n"), std::string::npos);
    EXPECT_NE(run.out.find("SYNC: sum=42"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ANSWER: view "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" result 100"), std::string::npos) << "2029 handed the answer to the page\n" << run.out;
    // The page's own state: both answers arrived.
    EXPECT_NE(run.out.find(R"(\"sync\":\"synchronous call: sum=42\")"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"(\"async\":\"asynchronous call: hello from the host\")"), std::string::npos)
        << run.out;
    // The window as the user sees it: the page fills it below the head bar,
    // up to the bottom-right corner.
    const QImage image(QString::fromStdString(shot.string()));
    ASSERT_FALSE(image.isNull()) << shot;
    EXPECT_EQ(image.size(), QSize(900, 600));
    EXPECT_EQ(image.pixelColor(880, 580), QColor(0xee, 0xf4, 0xfb)) << shot;
    EXPECT_EQ(image.pixelColor(450, 30), QColor(0xee, 0xf4, 0xfb)) << shot;
    EXPECT_EQ(run.out.find("END") != std::string::npos, c.loopReturns) << run.out;
  }
}

}  // namespace

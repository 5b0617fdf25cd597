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
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QToolButton>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Hostara/lib/WindowExports.h"
#include "shell/core/u_cefInterface.h"
#include "base/intf/Interface.h"
#include "platform/MessageWindow.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "support/DisplayGrab.h"
#include "support/TestSupport.h"
#include "support/WindowManager.h"
#include "support/XvfbServer.h"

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

// The example host's command line: the library copied into `folder`,
// `pages` served, `env` ("NAME=value ...") set for it, its output into
// `out`.
std::string HostCommand(const fs::path& folder, const std::string& env, const fs::path& pages, const std::string& end,
                        const fs::path& shot, const std::string& extra, const fs::path& out) {
  fs::create_directories(folder);
  fs::copy_file(vltest::BinDir() / "libHostara.so", folder / "libHostara.so", fs::copy_options::overwrite_existing);
  return "QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 " + env + " timeout " +
         std::to_string(vltest::kHangBound.count()) + " '" + (vltest::BinDir() / "hostara-host").string() + "' '" +
         (folder / "libHostara.so").string() + "' --pages '" + pages.string() + "' --shot '" + shot.string() +
         "' --end " + end + " --size 720x480 --answer-wait " + std::to_string(vltest::kHangBound.count()) + " " +
         extra + " > '" + out.string() + "' 2>&1";
}

HostRun RunCommand(const std::string& command, const fs::path& out) {
  HostRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = vltest::ReadFile(out);
  return run;
}

HostRun RunHost(const std::string& end, const fs::path& shot, const std::string& extra) {
  const fs::path folder = vltest::TempDir() / ("host-" + end);
  const fs::path out = folder / "out.txt";
  return RunCommand(HostCommand(folder, "", vltest::SourceDir() / "tools/hostara-host/demo", end, shot, extra, out),
                    out);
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
    // The window as the user sees it, at the manifest's size (which fits
    // the 800x600 off-screen display): the page fills it below the head
    // bar, up to the bottom-right corner.
    const QImage image(QString::fromStdString(shot.string()));
    ASSERT_FALSE(image.isNull()) << shot;
    EXPECT_EQ(image.size(), QSize(720, 480));
    EXPECT_EQ(image.pixelColor(700, 460), QColor(0xee, 0xf4, 0xfb)) << shot;
    EXPECT_EQ(image.pixelColor(360, 30), QColor(0xee, 0xf4, 0xfb)) << shot;
    EXPECT_EQ(run.out.find("END") != std::string::npos, c.loopReturns) << run.out;
  }
}

// ---- downloads ----

// The example host's pages for a download run, in `folder`: the files
// `files` (name, bytes), each served as a download named "dl.bin", and an
// index page that runs `steps` with these helpers: get(file) downloads a
// file as a link with a download attribute would, when(what, n, then) runs
// `then` once the host counted n downloads that ended ("downloads") or
// message boxes it saw ("boxes"), done(state) ends the run. The host's
// user's home is `home` (one of the run's own when empty): its downloads go
// to home/Downloads.
struct DownloadRun {
  fs::path folder, home;
  std::string command;
  fs::path out;
};
DownloadRun DownloadPages(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                          const std::string& steps, const fs::path& home = {}) {
  DownloadRun run;
  run.folder = vltest::TempDir() / ("download-" + name);
  run.home = home.empty() ? run.folder / "home" : home;
  const fs::path pages = run.folder / "pages";
  fs::create_directories(run.home);
  for (const auto& [file, bytes] : files) vltest::WriteFile(pages / file, bytes);
  vltest::WriteFile(pages / "index.html", R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
function count(what) { return Number(external.SyncCallFun(what)); }
function when(what, n, then) {
  if (count(what) >= n) then(); else setTimeout(function () { when(what, n, then); }, 20);
}
function get(file) {
  var a = document.createElement('a');
  a.href = file + '?attachment=dl.bin';
  a.download = '';
  document.body.appendChild(a);
  a.click();
}
function done(state) { external.CallFun('done', JSON.stringify(state)); }
)" + steps + R"(
</script></body></html>)");
  run.out = run.folder / "out.txt";
  run.command = HostCommand(run.folder / "lib",
                            "HOME='" + run.home.string() + "' XDG_CONFIG_HOME='" + (run.home / ".config").string() +
                                "'",
                            pages, "terminate", run.folder / "shot.png", "", run.out);
  return run;
}

// The files of `folder`, each with its bytes.
std::map<std::string, std::string> FilesIn(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    files[entry.path().filename().string()] = vltest::ReadFile(entry.path());
  }
  return files;
}

// The lines of `out` that begin with `tag`, without it.
std::vector<std::string> Lines(const std::string& out, const std::string& tag) {
  std::vector<std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(tag)) found.push_back(line.substr(tag.size()));
  }
  return found;
}

// Downloads whose server suggests one name, "dl.bin", each with bytes of
// its own, one after the other and then two at once: every file is kept
// with its own bytes, the first under the suggested name, the others under
// the next free "dl (n).bin" beside it, and the host is told each file
// actually written. Nothing else is left in the folder. Then two hosts
// that share the folder download one each at the same time: each keeps its
// file under a name of its own, and each is told its own.
TEST(ExampleHost, DownloadsOfOneSuggestedNameKeepEveryFile) {
  const std::string one(1 << 20, '1'), two(1 << 20, '2'), three(1 << 20, '3'), four(1 << 20, '4');
  const DownloadRun run = DownloadPages("same-name",
                                        {{"one.bin", one}, {"two.bin", two}, {"three.bin", three}, {"four.bin", four}},
                                        R"(get('one.bin');
when('downloads', 1, function () {
  get('two.bin');
  when('downloads', 2, function () {
    get('three.bin');
    get('four.bin');
    when('downloads', 4, function () { done({ended: count('downloads')}); });
  });
});)");
  const HostRun host = RunCommand(run.command, run.out);
  ASSERT_EQ(host.status, 0) << host.out;
  const fs::path downloads = run.home / "Downloads";
  const auto files = FilesIn(downloads);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"dl (1).bin", "dl (2).bin", "dl (3).bin", "dl.bin"})) << host.out;
  auto bytesOf = [&](const std::string& name) {
    const auto it = files.find(name);
    return it == files.end() ? std::string() : it->second;
  };
  EXPECT_TRUE(bytesOf("dl.bin") == one) << "the first keeps the suggested name";
  EXPECT_TRUE(bytesOf("dl (1).bin") == two) << "the second goes beside it";
  // The two at once: each under a name of its own, in either order.
  EXPECT_TRUE((bytesOf("dl (2).bin") == three && bytesOf("dl (3).bin") == four) ||
              (bytesOf("dl (2).bin") == four && bytesOf("dl (3).bin") == three))
      << "the two at once kept " << bytesOf("dl (2).bin").size() << " and " << bytesOf("dl (3).bin").size()
      << " bytes";
  // The host heard of each file actually written.
  std::vector<std::string> told = Lines(host.out, "DOWNLOAD: ");
  std::sort(told.begin(), told.end());
  std::vector<std::string> want;
  for (const std::string& name : names) want.push_back("ok " + (downloads / name).string());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(told, want) << host.out;
  EXPECT_TRUE(Lines(host.out, "BOX: ").empty()) << host.out;

  // Two processes, started together, each with a page that downloads at
  // once.
  const std::string five(1 << 20, '5'), six(1 << 20, '6');
  const std::string steps = "get('mine.bin'); when('downloads', 1, function () { done({}); });";
  const DownloadRun runs[] = {DownloadPages("process-five", {{"mine.bin", five}}, steps, run.home),
                              DownloadPages("process-six", {{"mine.bin", six}}, steps, run.home)};
  HostRun hosts[2];
  {
    std::thread other([&] { hosts[1] = RunCommand(runs[1].command, runs[1].out); });
    hosts[0] = RunCommand(runs[0].command, runs[0].out);
    other.join();
  }
  const auto after = FilesIn(downloads);
  EXPECT_EQ(after.size(), 6u) << hosts[0].out << hosts[1].out;
  const std::string mine[] = {five, six};
  std::set<std::string> taken;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(hosts[i].status, 0) << hosts[i].out;
    const std::vector<std::string> lines = Lines(hosts[i].out, "DOWNLOAD: ok ");
    ASSERT_EQ(lines.size(), 1u) << hosts[i].out;
    const std::string name = fs::path(lines[0]).filename().string();
    EXPECT_TRUE(name == "dl (4).bin" || name == "dl (5).bin") << name;
    EXPECT_TRUE(after.contains(name) && after.at(name) == mine[i]) << name << " holds the bytes of process " << i;
    taken.insert(name);
  }
  EXPECT_EQ(taken.size(), 2u) << "each process wrote a file of its own";
}

// In a mount namespace of its own, mounts a 1 MiB tmpfs on args[0] and
// fills it up to the last block with the file "filler"; then runs the
// command args[1] and writes the names of the files then on the tmpfs, one
// a line, to args[2]. The command's exit status; 77 when no file system of
// its own can be had.
VLTEST_CHILD_MAIN(host_on_full_disk) {
  const fs::path disk = args.at(0);
  fs::create_directories(disk);
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (::mount("vltest", disk.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
  {
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  struct statvfs space {};
  if (::statvfs(disk.c_str(), &space) != 0 || space.f_bavail != 0) return 1;
  const int raw = std::system(args.at(1).c_str());
  std::string names;
  for (const auto& entry : fs::directory_iterator(disk)) names += entry.path().filename().string() + "\n";
  vltest::WriteFile(args.at(2), names);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 1;
}

// A download into a full file system fails: the user is told over the view
// which file was not downloaded and why, nothing of it is left (neither the
// engine's part file nor the name taken for it), the host hears that it
// failed, and the host and its page go on (a call after it is answered).
TEST(ExampleHost, ADownloadIntoAFullFileSystemIsToldAndLeavesNoFile) {
  const DownloadRun run = DownloadPages("full-disk", {{"big.bin", std::string(256 << 10, 'b')}},
                                        R"(get('big.bin');
when('downloads', 1, function () { done({after: external.SyncCallFun('sum', 2, 3)}); });)");
  const fs::path downloads = run.home / "Downloads";
  const fs::path listing = run.folder / "listing.txt";
  vltest::Child child = vltest::SpawnChild("host_on_full_disk", {downloads.string(), run.command, listing.string()});
  const int status = child.Wait(vltest::kHangBound + std::chrono::seconds(30));
  if (status == 77) GTEST_SKIP() << "no mount namespace with a tmpfs of its own can be had here";
  const std::string out = vltest::ReadFile(run.out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(vltest::ReadFile(listing), "filler\n") << "nothing of the download is left";
  // The box shows before the host hears of the end, which the page waits
  // for.
  const std::string file = (downloads / "dl.bin").string();
  const std::vector<std::string> boxes = Lines(out, "BOX: ");
  ASSERT_EQ(boxes.size(), 1u) << out;
  EXPECT_TRUE(boxes[0].starts_with("DownloadError: 文件未能下载：" + file + " | ")) << boxes[0];
  EXPECT_GT(boxes[0].size(), ("DownloadError: 文件未能下载：" + file + " | ").size()) << "a reason follows";
  EXPECT_EQ(Lines(out, "DOWNLOAD: "), std::vector<std::string>{"failed " + file}) << out;
  EXPECT_NE(out.find("SYNC: sum=5"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(\"after\":\"sum=5\")"), std::string::npos) << out;
}

// ---- the window exports called directly, in a process of their own ----

// Window parameters as a host hands them in; reading them can be made to
// throw, as a faulty host object would.
class HostParams final : public intf::TInterfacedObject<hostara::IControlParamsInf> {
 public:
  bool throwOnRead = false;
  std::map<std::string, std::string> values;
  void* Instance() override { return this; }
  void Clear() override { values.clear(); }
  int32_t SetParamValue(const char* key, const char* value) override { return values[key] = value, 1; }
  int32_t SetIntParamValue(const char* key, int32_t value) override { return values[key] = std::to_string(value), 1; }
  int32_t SetFloatParamValue(const char* key, double value) override {
    return values[key] = std::to_string(value), 1;
  }
  int32_t SetBooleanParamValue(const char* key, bool value) override { return values[key] = value ? "1" : "0", 1; }
  const char* GetParamValue(const char* key) override {
    const auto it = Read(key);
    return it == values.end() ? nullptr : it->second.c_str();
  }
  int32_t GetParamAsInteger(const char* key, int32_t def) override {
    const auto it = Read(key);
    return it == values.end() ? def : std::stoi(it->second);
  }
  double GetParamAsFloat(const char* key, double def) override {
    const auto it = Read(key);
    return it == values.end() ? def : std::stod(it->second);
  }
  bool GetParamAsBoolean(const char* key, bool def) override {
    const auto it = Read(key);
    return it == values.end() ? def : it->second == "1";
  }
  const char* GetAllKeys() override { return ""; }
  int32_t GetKeyCount() override { return static_cast<int32_t>(values.size()); }
  const char* GetKey(int32_t) override { throw std::out_of_range("no keys"); }

 private:
  std::map<std::string, std::string>::iterator Read(const char* key) {
    if (throwOnRead) throw std::runtime_error("the host's parameters fail");
    return values.find(key);
  }
};

class HostContext final : public intf::TInterfacedObject<hostara::IAppContext> {
 public:
  explicit HostContext(HostParams* params) : params_(params) {}
  void* Instance() override { return this; }
  int32_t CallerNO() override { return 0; }
  int32_t WebID() override { return 0; }
  void ControlParams(hostara::IControlParamsInf** result) override {
    params_->AddRef();
    *result = params_;
  }
  void JsCaller(hostara::IJsCallerInf** result) override { *result = nullptr; }

 private:
  HostParams* params_;
};

void NoEvent(void*, void*, void*, int32_t, const char*, hostara::IAppContext*) {}

// Calls the window exports of the library in args[0] and writes what it saw,
// one "name value" line each, to args[1].
VLTEST_CHILD_MAIN(exports) {
  platform::Module lib = platform::Module::Load(args.at(0));
  if (!lib) return 3;
  std::ofstream out(args.at(1));
  auto bind = [&](const char* name) {
    void* p = lib.FindSymbol(name);
    if (p == nullptr) std::exit(4);
    return p;
  };
  auto initApplication = reinterpret_cast<decltype(&InitApplication)>(bind("InitApplication"));
  auto initWebCore = reinterpret_cast<decltype(&InitWebCore)>(bind("InitWebCore"));
  auto initMainForm = reinterpret_cast<decltype(&InitMainForm)>(bind("InitMainForm"));
  auto getWebCoreForm = reinterpret_cast<decltype(&GetWebCoreForm)>(bind("GetWebCoreForm"));
  auto formShowModal = reinterpret_cast<decltype(&FormShowModal)>(bind("FormShowModal"));
  auto getFormWidget = reinterpret_cast<decltype(&GetFormWidget)>(bind("GetFormWidget"));

  initApplication(0, nullptr);
  // The manifest's icon applies without an application handle (the shell's
  // start).
  const fs::path icon = fs::path(args.at(1)).parent_path() / "app.png";
  {
    QImage red(16, 16, QImage::Format_ARGB32);
    red.fill(Qt::red);
    if (!red.save(QString::fromStdString(icon.string()))) return 7;
  }
  const nlohmann::json manifest = {
      {"indexpage", "about:blank"},
      {"appicon", icon.string()},
      {"apptitle", "Exports"},
      {"whencloseneedask", "false"},
      {"form", {{"hideheadbar", "false"}, {"form_width", "640"}, {"form_height", "420"}}}};
  if (!initWebCore(0, 0, nullptr, manifest.dump().c_str())) return 5;
  out << "icon " << QApplication::windowIcon().pixmap(16, 16).toImage().pixelColor(8, 8).name().toStdString() << "\n";
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  auto rect = [](const QRect& r) {
    std::ostringstream s;
    s << r.x() << "," << r.y() << "," << r.width() << "x" << r.height();
    return s.str();
  };
  out << "centred " << rect(QRect(work.left() + (work.width() - 640) / 2, work.top() + (work.height() - 420) / 2, 640, 420))
      << "\n";
  const hostara::TProcWebBrowserEventEx event{&NoEvent, nullptr};
  static int hostObject = 0;

  // The first window, not shown now: hidden until 2039 (1) brings it at
  // its stored, centred bounds.
  const uint32_t first = initMainForm(0, &hostObject, event, "");
  auto* firstWidget = static_cast<QWidget*>(getFormWidget(first));
  out << "first " << (first != 0 && firstWidget != nullptr) << "\n";
  if (firstWidget == nullptr) return 6;
  QApplication::processEvents();
  out << "firstVisible " << firstWidget->isVisible() << "\n";
  platform::SendMessageTimeout(first, 2039, 1, 0, vltest::kHangBound);
  out << "firstShown " << firstWidget->isVisible() << " " << rect(firstWidget->geometry()) << "\n";

  // A window from the factory with the host's parameters.
  auto* params = new HostParams;
  params->AddRef();
  params->SetBooleanParamValue("NeedShow", true);
  params->SetIntParamValue("Width", 500);
  params->SetIntParamValue("Height", 300);
  const uint32_t made = getWebCoreForm(0, &hostObject, 0, "about:blank", event, params);
  auto* madeWidget = static_cast<QWidget*>(getFormWidget(made));
  out << "made " << (made != 0 && made != first && madeWidget != nullptr) << " "
      << (madeWidget ? madeWidget->isVisible() : false) << " " << (madeWidget ? rect(madeWidget->geometry()) : "") << "\n";
  // Parameters that throw: no window, 0, and the exception stays inside.
  params->throwOnRead = true;
  out << "madeFails " << getWebCoreForm(0, &hostObject, 0, "about:blank", event, params) << "\n";
  params->throwOnRead = false;

  // Modal: the window's result 7 (6035) comes back; the window is freed.
  auto* context = new HostContext(params);
  context->AddRef();
  uint32_t modalHandle = 0;
  std::string modalSeen;
  QTimer::singleShot(500, [&] {
    for (const platform::WindowInfo& w : platform::EnumWindows()) {
      if (w.pid != platform::CurrentProcessId() || w.className != "TfrmSubBrowser") continue;
      auto* widget = static_cast<QWidget*>(getFormWidget(w.handle));
      if (widget != nullptr && widget == QApplication::activeModalWidget()) {
        modalHandle = w.handle;
        modalSeen = std::to_string(widget->isVisible()) + " " + rect(widget->geometry());
      }
    }
    platform::SendMessageTimeout(modalHandle, 6035, 7, 0, vltest::kHangBound);
  });
  out << "modal " << formShowModal(&hostObject, 0, "about:blank", event, context) << "\n";
  out << "modalSeen " << modalSeen << "\n";
  out << "modalFreed " << (modalHandle != 0 && getFormWidget(modalHandle) == nullptr) << "\n";
  params->throwOnRead = true;
  out << "modalFails " << formShowModal(&hostObject, 0, "about:blank", event, context) << "\n";
  context->Release();
  params->Release();
  out.close();
  std::_Exit(0);  // the framework's windows go with the process
}

TEST(ExampleHost, WindowExportsCalledDirectly) {
  const fs::path folder = vltest::TempDir() / "exports";
  fs::create_directories(folder);
  fs::copy_file(vltest::BinDir() / "libHostara.so", folder / "libHostara.so", fs::copy_options::overwrite_existing);
  const fs::path results = folder / "results.txt";
  vltest::Child child = vltest::SpawnChild("exports", {(folder / "libHostara.so").string(), results.string()},
                                           {"QT_QPA_PLATFORM=offscreen", "QTWEBENGINE_DISABLE_SANDBOX=1"});
  ASSERT_EQ(child.Wait(vltest::kHangBound), 0) << vltest::ReadFile(results);
  std::map<std::string, std::string> seen;
  std::istringstream lines(vltest::ReadFile(results));
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    seen[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  const std::string centred = seen["centred"];
  EXPECT_EQ(seen["first"], "1");
  EXPECT_EQ(seen["firstVisible"], "0") << "not shown now";
  EXPECT_EQ(seen["firstShown"], "1 " + centred) << "stored centred";
  EXPECT_EQ(seen["made"].substr(0, 4), "1 1 ");
  EXPECT_NE(seen["made"].find("x"), std::string::npos);
  EXPECT_EQ(seen["made"].substr(seen["made"].find_last_of(',') + 1), "500x300");
  EXPECT_EQ(seen["madeFails"], "0");
  EXPECT_EQ(seen["modal"], "7");
  EXPECT_EQ(seen["modalSeen"].substr(0, 2), "1 ") << "shown while modal";
  EXPECT_EQ(seen["modalSeen"].substr(seen["modalSeen"].find_last_of(',') + 1), "500x300");
  EXPECT_EQ(seen["modalFreed"], "1");
  EXPECT_EQ(seen["modalFails"], "-1");
  EXPECT_EQ(seen["icon"], "#ff0000");
}


// ---- the first window on a desktop ----

// "x,y,w,h" of a rectangle, as the results below carry them.
std::string RectText(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + "," + std::to_string(r.width()) + "," +
         std::to_string(r.height());
}

QRect RectFrom(const std::string& text) {
  int v[4] = {0, 0, -1, -1};
  std::istringstream in(text);
  char comma = 0;
  in >> v[0] >> comma >> v[1] >> comma >> v[2] >> comma >> v[3];
  return QRect(v[0], v[1], v[2], v[3]);
}

// The framework's first window, sized by the manifest, on the display of
// $DISPLAY (managed by a window manager): args are the library, the results
// file, the manifest's width, height, minimum width and minimum height
// (each left out of the manifest when empty), "show" or "later" (the
// window starts unshown and comes with message 2039, as hosts show it) and
// "sub" or "main" (the window is the application's main form).
// Once the manager has framed the window, the results ("name value" lines)
// give the available area, the window as the widget and as the X server
// have it, and its close button; then the loop runs until closing the
// window ends the process.
VLTEST_CHILD_MAIN(firstwindow) {
  platform::Module lib = platform::Module::Load(args.at(0));
  if (!lib) return 3;
  auto bind = [&](const char* name) {
    void* p = lib.FindSymbol(name);
    if (p == nullptr) std::exit(4);
    return p;
  };
  reinterpret_cast<decltype(&InitApplication)>(bind("InitApplication"))(0, nullptr);
  nlohmann::json formSet = {{"hideheadbar", "false"}};
  if (!args.at(2).empty()) formSet["form_width"] = args.at(2);
  if (!args.at(3).empty()) formSet["form_height"] = args.at(3);
  if (!args.at(4).empty()) formSet["min_width"] = std::stoi(args.at(4));
  if (!args.at(5).empty()) formSet["min_height"] = std::stoi(args.at(5));
  const bool later = args.at(6) == "later";
  const int32_t asMainForm = args.at(7) == "main" ? 1 : 0;
  const nlohmann::json manifest = {
      {"indexpage", "about:blank"}, {"apptitle", "First window"}, {"whencloseneedask", "false"}, {"form", formSet}};
  if (!reinterpret_cast<decltype(&InitWebCore)>(bind("InitWebCore"))(0, asMainForm, nullptr, manifest.dump().c_str())) {
    return 5;
  }
  static int hostObject = 0;
  const uint32_t handle = reinterpret_cast<decltype(&InitMainForm)>(bind("InitMainForm"))(
      later ? 0 : 1, &hostObject, hostara::TProcWebBrowserEventEx{&NoEvent, nullptr}, "");
  if (later) {
    QApplication::processEvents();
    if (!platform::PostMessage(handle, 2039, 1, 0)) return 11;
  }
  auto* form = static_cast<QWidget*>(reinterpret_cast<decltype(&GetFormWidget)>(bind("GetFormWidget"))(handle));
  if (form == nullptr) return 6;
  auto* close = form->findChild<QToolButton*>("btnClose");
  if (close == nullptr) return 7;
  const bool framed = vltest::WaitUntil(
      [&] {
        QApplication::processEvents();
        return form->isVisible() && close->isVisible() && vltest::WindowFramed(form->winId());
      });
  if (!framed) return 8;
  // What the window posted to itself while it was shown has run.
  for (int round = 0; round < 3; ++round) {
    bool seen = false;
    QMetaObject::invokeMethod(form, [&] { seen = true; }, Qt::QueuedConnection);
    vltest::WaitUntil([&] {
      QApplication::processEvents();
      return seen;
    });
  }
  // The window as the X server has it.
  const std::string info = vltest::RunTool({"xwininfo", "-id", std::to_string(form->winId())});
  int x[4] = {0, 0, -1, -1};
  int found = 0;
  for (const char* key : {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"}) {
    const size_t at = info.find(key);
    if (at != std::string::npos) x[found++] = std::stoi(info.substr(at + std::strlen(key)));
  }
  std::ofstream out(args.at(1) + ".tmp");
  out << "work " << RectText(form->screen()->availableGeometry()) << "\n";
  out << "geometry " << RectText(form->geometry()) << "\n";
  out << "frame " << RectText(form->frameGeometry()) << "\n";
  out << "x " << (found == 4 ? RectText(QRect(x[0], x[1], x[2], x[3])) : std::string("none")) << "\n";
  out << "close " << RectText(QRect(close->mapToGlobal(QPoint(0, 0)), close->size())) << "\n";
  out.close();
  const QImage shot = vltest::GrabDisplay(std::getenv("DISPLAY"), "first_window_" + fs::path(args.at(1)).stem().string());
  if (shot.isNull()) return 9;
  fs::rename(args.at(1) + ".tmp", args.at(1));
  reinterpret_cast<decltype(&AppRun)>(bind("AppRun"))();
  return 10;  // the loop ended without the window's end
}

// A manifest asking for more than a 1280x800 screen, managed by openbox:
// the first window is cut to the available area and lies within it, its
// close button where the mouse reaches it, and a click there closes the
// window (and the process with its last window). A size that fits is kept.
// A minimum larger than the size makes the window that large, cut to the
// area and centred as well, also when the window is shown later by the
// host; a width or height of 0 or below is no size (800 or 600 stand).
TEST(FirstWindow, TheManifestsSizeIsCutToTheScreenAndItsCloseButtonCloses) {
  vltest::VirtualDisplay display({"-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  if (!display.ok()) GTEST_SKIP() << "no virtual display";
  std::error_code ec;
  platform::ChildProcess wm = platform::ChildProcess::Start({"openbox", {"--sm-disable"}, {}, {"DISPLAY=" + display.name()}}, ec);
  if (!wm.valid()) GTEST_SKIP() << "no openbox";
  const bool named = vltest::WaitUntil(
      [&] {
        return vltest::RunTool({"env", "DISPLAY=" + display.name(), "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})
                   .find("window id") != std::string::npos;
      });
  // A manager that has just named itself may still drop a map request.
  ASSERT_TRUE(named && vltest::WindowManagerTakesWindows(display.name()));
  const fs::path folder = vltest::TempDir() / "first";
  fs::create_directories(folder);
  fs::copy_file(vltest::BinDir() / "libHostara.so", folder / "libHostara.so", fs::copy_options::overwrite_existing);
  std::vector<std::string> environment{"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", "QTWEBENGINE_DISABLE_SANDBOX=1"};
  // The process ends with its last window, as the framework ends it: the
  // engine's caches are left to the end of the process, not checked here.
  if (const char* asan = ::getenv("ASAN_OPTIONS")) {
    environment.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
  }
  struct Case {
    std::string name;  // also the results file's
    std::string width, height, minWidth, minHeight;
    bool later;
    QSize want;
    bool asMainForm = false;
  };
  const QRect work(0, 0, 1280, 800);
  const Case cases[] = {
      {"1400x900", "1400", "900", "", "", false, {1280, 800}},
      {"1400x600", "1400", "600", "", "", false, {1280, 600}},
      {"900x600", "900", "600", "", "", false, {900, 600}},
      {"800x600 min 1100x650", "800", "600", "1100", "650", false, {1100, 650}},
      {"800x600 min 1100x650 as the main form", "800", "600", "1100", "650", false, {1100, 650}, true},
      {"min 1100x650 only", "", "", "1100", "650", false, {1100, 650}},
      {"400x300 min 1000x700 shown later", "400", "300", "1000", "700", true, {1000, 700}},
      {"800x600 min 1500x900", "800", "600", "1500", "900", false, {1280, 800}},
      {"900x500 min 600x300", "900", "500", "600", "300", false, {900, 500}},
      {"width 0", "0", "500", "", "", false, {800, 500}},
      {"width -5", "-5", "500", "", "", false, {800, 500}},
      {"height 0", "900", "0", "", "", false, {900, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = c.name;
    std::replace(file.begin(), file.end(), ' ', '_');
    const fs::path results = folder / (file + ".txt");
    vltest::Child child = vltest::SpawnChild(
        "firstwindow",
        {(folder / "libHostara.so").string(), results.string(), c.width, c.height, c.minWidth, c.minHeight,
         c.later ? "later" : "show", c.asMainForm ? "main" : "sub"},
        environment);
    int code = -1;
    vltest::WaitUntil([&] { return fs::exists(results) || (code = child.Wait(std::chrono::milliseconds::zero())) != -1; });
    ASSERT_TRUE(fs::exists(results)) << "the child wrote no results; its exit: " << code;
    std::map<std::string, std::string> seen;
    std::istringstream lines(vltest::ReadFile(results));
    for (std::string line; std::getline(lines, line);) {
      const size_t space = line.find(' ');
      seen[line.substr(0, space)] = line.substr(space + 1);
    }
    EXPECT_EQ(seen["work"], RectText(work));
    // Cut where larger, exact where it fits, centred in the area.
    const QRect want(work.left() + (work.width() - c.want.width()) / 2,
                     work.top() + (work.height() - c.want.height()) / 2, c.want.width(), c.want.height());
    EXPECT_EQ(seen["geometry"], RectText(want));
    EXPECT_TRUE(work.contains(RectFrom(seen["frame"]))) << seen["frame"];
    EXPECT_TRUE(work.contains(RectFrom(seen["x"]))) << "on the display: " << seen["x"];
    const QRect close = RectFrom(seen["close"]);
    EXPECT_TRUE(work.contains(close)) << "close button at " << seen["close"];
    // The close button, clicked where it shows; again while the process
    // runs (a click before the display drew the button is not taken).
    const QPoint at = close.center();
    const auto clickUntil = std::chrono::steady_clock::now() + vltest::kHangBound;
    while (code == -1 && std::chrono::steady_clock::now() < clickUntil) {
      vltest::RunTool({"env", "DISPLAY=" + display.name(), "xdotool", "mousemove", std::to_string(at.x()),
                       std::to_string(at.y()), "click", "1"});
      code = child.Wait(std::chrono::seconds(4));  // a click not taken is given again after it (the loop bounds the wait)
    }
    if (code == -1) child.Kill(SIGKILL);
    EXPECT_EQ(code, 255) << "the close button at " << seen["close"] << " closes the window and the process";
    if (code == -1) child.Wait();
  }
  ::kill(static_cast<pid_t>(wm.pid()), SIGTERM);
  if (!wm.Wait(vltest::kHangBound)) wm.Kill();
}

}  // namespace

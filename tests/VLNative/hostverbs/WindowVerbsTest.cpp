// The host window verbs through the built libVLNative.so on a virtual X
// display with a window manager (openbox): a top-level window carrying the
// framework's handle property, checked with xdotool and xprop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "VLNative/host/VLNativeTestHost.h"
#include "platform/MainThread.h"
#include "platform/Process.h"
#include "support/TestSupport.h"
#include "support/WindowManager.h"
#include "support/XvfbServer.h"

namespace fs = std::filesystem;
using nlohmann::json;

// Caches the font and bus libraries of an X display keep for the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

namespace {

// The handle the test host's view reports for its window.
constexpr uint32_t kViewHandle = 4711;

void Serve(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  platform::RunMainLoop(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return std::chrono::steady_clock::now() > until;
      },
      std::chrono::milliseconds(5));
}

bool ServeUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = vltest::kHangBound) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    Serve(std::chrono::milliseconds(50));
  }
  return done();
}

// One display, window manager, application and window for the program.
struct Desktop {
  vltest::VirtualDisplay display;
  platform::ChildProcess wm;
  std::unique_ptr<QApplication> app;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<vltest::VLNativeHost> host;
  bool framed = false;  // the manager framed the window and Qt knows its frame

  Desktop() {
    if (!display.ok()) return;
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::error_code ec;
    wm = platform::ChildProcess::Start({"openbox", {"--sm-disable"}, {}, {}}, ec);
    // The manager is up once it names itself on the root window.
    vltest::WaitUntil([] { return vltest::RunTool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; },
                      vltest::kHangBound);
    // A manager that has just named itself may still drop a map request.
    const bool takesWindows = vltest::WindowManagerTakesWindows();
    static int argc = 1;
    static char arg0[] = "host";
    static char* argv[] = {arg0, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
    window = std::make_unique<QWidget>();
    window->setWindowTitle("host window");
    auto* layout = new QVBoxLayout(window.get());
    layout->addWidget(new QLabel("page area", window.get()));
    window->resize(400, 300);
    window->move(30, 40);
    window->show();
    window->windowHandle()->setProperty("vlWindowHandle", kViewHandle);
    // Managed: the manager has framed the window, and Qt knows the frame.
    framed = takesWindows && ServeUntil([&] {
      const std::string info = vltest::RunTool({"xwininfo", "-id", Id()});
      return vltest::WindowFramed(window->winId()) && info.find("Relative upper-left X:  0") == std::string::npos &&
             window->frameGeometry() != window->geometry();
    });
    // A short look: the manager's last configure events, if any, are taken
    // in before the host starts; each test then waits on what it checks.
    Serve(std::chrono::milliseconds(300));
    host = std::make_unique<vltest::VLNativeHost>();
  }
  ~Desktop() {
    host.reset();
    window.reset();
    app.reset();
    if (wm.valid()) {
      wm.Kill();
    }
  }
  std::string Id() const { return std::to_string(window->winId()); }
};

// Made for the first test that needs it, ended after the last test: the
// window manager and the display do not outlive the program.
std::unique_ptr<Desktop>& DesktopSlot() {
  static auto* slot = new std::unique_ptr<Desktop>();
  return *slot;
}

Desktop& TheDesktop() {
  if (!DesktopSlot()) DesktopSlot() = std::make_unique<Desktop>();
  return *DesktopSlot();
}

class DesktopEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { DesktopSlot().reset(); }
};
[[maybe_unused]] ::testing::Environment* const kDesktopEnvironment =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment());

// The client area: {x, y, width, height}; the position as xwininfo gives
// it in screen coordinates (xdotool counts the manager's frame offset twice
// under a reparenting manager), the size as xdotool gives it.
std::vector<int> ClientGeometry(const std::string& id) {
  std::smatch m;
  const std::string info = vltest::RunTool({"xwininfo", "-id", id});
  static const std::regex abs(R"(Absolute upper-left X:\s+(-?\d+)\s+Absolute upper-left Y:\s+(-?\d+))");
  if (!std::regex_search(info, m, abs)) return {};
  std::vector<int> out{std::stoi(m[1]), std::stoi(m[2])};
  const std::string text = vltest::RunTool({"xdotool", "getwindowgeometry", id});
  static const std::regex size(R"(Geometry: (\d+)x(\d+))");
  if (!std::regex_search(text, m, size)) return {};
  out.push_back(std::stoi(m[1]));
  out.push_back(std::stoi(m[2]));
  return out;
}

// The manager's frame borders: left, right, top, bottom.
std::vector<int> FrameExtents(const std::string& id) {
  const std::string text = vltest::RunTool({"xprop", "-id", id, "_NET_FRAME_EXTENTS"});
  std::smatch m;
  static const std::regex nums(R"(= (\d+), (\d+), (\d+), (\d+))");
  if (!std::regex_search(text, m, nums)) return {};
  return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

bool Maximized(const std::string& id) {
  const std::string state = vltest::RunTool({"xprop", "-id", id, "_NET_WM_STATE"});
  return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
         state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}

class WindowVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!d_.display.ok() || !d_.wm.valid() || !d_.host) GTEST_SKIP() << "no virtual display with openbox";
    ASSERT_TRUE(d_.framed) << "the window manager did not frame the host window\n"
                           << vltest::RunTool({"xwininfo", "-id", d_.Id()})
                           << vltest::RunTool({"xprop", "-id", d_.Id(), "WM_STATE", "_NET_FRAME_EXTENTS"});
  }
  std::string Call(const std::string& verb, const vltest::Headers& headers = {}) {
    return d_.host->Call(verb, headers).body;
  }
  json Box() { return json::parse(Call("WindowBox")); }
  Desktop& d_ = TheDesktop();
};

TEST_F(WindowVerbs, MoveBoxMaximizeAndRestore) {
  const std::string id = d_.Id();
  const json before = Box();
  ASSERT_TRUE(before.contains("width")) << before.dump();

  // Moved, the size kept.
  ASSERT_EQ(Call("WindowMove", {{"x", "100"}, {"y", "50"}, {"width", "0"}, {"height", "0"}}), "true");
  ASSERT_TRUE(ServeUntil([&] { return Box()["left"] == 100 && Box()["top"] == 50; })) << Box().dump();
  const json moved = Box();
  EXPECT_EQ(moved["width"], before["width"]);
  EXPECT_EQ(moved["height"], before["height"]);
  EXPECT_EQ(moved["right"], 100 + moved["width"].get<int>());
  EXPECT_EQ(moved["bottom"], 50 + moved["height"].get<int>());
  // The box is the frame: the client area lies inside it by the manager's borders.
  const std::vector<int> extents = FrameExtents(id);
  ASSERT_EQ(extents.size(), 4u);
  std::vector<int> client;
  ASSERT_TRUE(ServeUntil([&] {
    client = ClientGeometry(id);
    return client.size() == 4 && client[0] == 100 + extents[0] && client[1] == 50 + extents[2];
  })) << (client.size() == 4 ? std::to_string(client[0]) + "," + std::to_string(client[1]) : "no geometry") << " extents "
       << extents[0] << "," << extents[1] << "," << extents[2] << "," << extents[3] << "\n"
       << vltest::RunTool({"xdotool", "getwindowgeometry", id}) << vltest::RunTool({"xwininfo", "-id", id});
  EXPECT_EQ(client[2] + extents[0] + extents[1], moved["width"].get<int>());
  EXPECT_EQ(client[3] + extents[2] + extents[3], moved["height"].get<int>());

  // A new size is the frame's size.
  ASSERT_EQ(Call("WindowMove", {{"x", "60"}, {"y", "70"}, {"width", "500"}, {"height", "360"}}), "true");
  ASSERT_TRUE(ServeUntil([&] {
    const json b = Box();
    return b["left"] == 60 && b["top"] == 70 && b["width"] == 500 && b["height"] == 360;
  })) << Box().dump();
  ASSERT_TRUE(ServeUntil([&] {
    client = ClientGeometry(id);
    return client.size() == 4 && client[2] == 500 - extents[0] - extents[1] && client[3] == 360 - extents[2] - extents[3];
  }));

  // Maximize: letter case ignored; dragging and resizing refused meanwhile.
  EXPECT_EQ(Call("WindowIsZoomed"), "false");
  ASSERT_EQ(Call("WindowCommand", {{"command", "MAX"}}), "true");
  ASSERT_TRUE(ServeUntil([&] { return Maximized(id) && Call("WindowIsZoomed") == "true"; }))
      << vltest::RunTool({"xprop", "-id", id, "_NET_WM_STATE"}) << Call("WindowIsZoomed") << d_.window->windowState();
  for (const char* refused : {"caption", "hitleft", "HitBottomRight"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(Call("WindowCommand", {{"command", refused}}), "false");
  }
  EXPECT_EQ(Call("WindowCommand", {{"command", "nonsense"}}), "false");
  d_.window->grab().save(QString::fromStdString((vltest::TempDir() / "maximized.png").string()));
  ASSERT_EQ(Call("WindowCommand", {{"command", "restore"}}), "true");
  ASSERT_TRUE(ServeUntil([&] { return !Maximized(id) && Call("WindowIsZoomed") == "false"; }));
  EXPECT_EQ(Call("WindowCommand", {{"command", "nonsense"}}), "false");

  // Minimize and back.
  ASSERT_EQ(Call("WindowCommand", {{"command", "min"}}), "true");
  ASSERT_TRUE(ServeUntil([&] {
    return vltest::RunTool({"xprop", "-id", id, "_NET_WM_STATE"}).find("_NET_WM_STATE_HIDDEN") != std::string::npos &&
           Call("WindowIsIconic") == "true";
  }));
  ASSERT_EQ(Call("WindowCommand", {{"command", "restore"}}), "true");
  ASSERT_TRUE(ServeUntil([&] { return Call("WindowIsIconic") == "false"; }));
  EXPECT_EQ(Call("WindowBringToTop"), "true");
}

TEST_F(WindowVerbs, TheParentChainEndsAtTheTopLevelWindow) {
  // A native child window carrying the handle: the verbs act on its
  // top-level window.
  d_.window->windowHandle()->setProperty("vlWindowHandle", QVariant());
  auto* child = new QWidget(d_.window.get());
  child->setAttribute(Qt::WA_NativeWindow);
  child->resize(50, 50);
  child->show();
  ASSERT_NE(child->windowHandle(), nullptr);
  child->windowHandle()->setProperty("vlWindowHandle", kViewHandle);
  const QRect frame = d_.window->frameGeometry();
  const json box = Box();
  EXPECT_EQ(box["left"], frame.x());
  EXPECT_EQ(box["top"], frame.y());
  EXPECT_EQ(box["width"], frame.width());
  EXPECT_EQ(box["height"], frame.height());
  child->windowHandle()->setProperty("vlWindowHandle", QVariant());
  // No window carries the handle: nothing to act on.
  EXPECT_EQ(Call("WindowBox"), "{}");
  EXPECT_EQ(Call("WindowMove", {{"x", "1"}, {"y", "1"}}), "false");
  EXPECT_EQ(Call("WindowCommand", {{"command", "max"}}), "false");
  d_.window->windowHandle()->setProperty("vlWindowHandle", kViewHandle);
  delete child;
}

TEST_F(WindowVerbs, AMarkedWidgetLeadsToItsTopLevelWindow) {
  // The framework marks the form widget holding the view, not its native
  // window: a plain child widget with the handle stands for that.
  d_.window->windowHandle()->setProperty("vlWindowHandle", QVariant());
  auto* panel = new QWidget(d_.window.get());
  panel->setProperty("vlWindowHandle", kViewHandle);
  const QRect frame = d_.window->frameGeometry();
  const json box = Box();
  EXPECT_EQ(box["left"], frame.x());
  EXPECT_EQ(box["width"], frame.width());
  EXPECT_EQ(box["height"], frame.height());
  EXPECT_EQ(Call("WindowIsZoomed"), "false");
  delete panel;
  EXPECT_EQ(Call("WindowBox"), "{}");
  d_.window->windowHandle()->setProperty("vlWindowHandle", kViewHandle);
}

}  // namespace

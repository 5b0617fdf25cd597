// The navigator under a reparenting window manager (openbox), as users run
// it: top-level windows are the manager's clients inside its frames. Hosted
// mode over a decorated host form (forms found in screen order, a minimised
// and restored form gets its overlay back, the host's focused line edit
// keeps the focus), the desktop look-ups over the fake desktop's managed
// window, the real Lumivar over the fake desktop beside another program's
// window, and a hosted guide whose form shows (again, or for the first time
// after the guide started) while the user works in another program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLineEdit>
#include <QScreen>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>
#include <thread>

#include "FakeDesktop.h"
#include "guide/Lumivar/DesktopIcons.h"
#include "guide/Lumivar/f_FunctionNavigation.h"
#include "platform/Process.h"
#include "platform/x11/Input.h"
#include "platform/x11/Windows.h"
#include "support/TestSupport.h"
#include "support/WindowManager.h"
#include "support/XvfbServer.h"
// After gtest, Qt and the project's headers: Xlib defines None, Bool and
// Status as macros.
#include "LumivarRoad.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#ifdef VORELTA_SANITIZE
// fontconfig and the message-bus library keep caches for the life of the
// process; those are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
#endif

namespace {
namespace fs = std::filesystem;
namespace x11 = platform::x11;
using lumivar::TFunNavigation;
using namespace std::chrono_literals;

const QColor kBoxFill(225, 240, 255);  // the message box of the guide images

// The display, openbox and the application for the whole program: set up
// by the first suite that needs them and ended once, after the last test
// (Qt takes no second application on a second display in one process).
// The compositing manager is each case's own (StartCompositor).
struct Desk {
  std::unique_ptr<vltest::VirtualDisplay> display;
  platform::ChildProcess wm;
  platform::ChildProcess compositor;  // so that the overlay's translucent pixels blend (each case's own)
  QApplication* app = nullptr;
  bool ok = false;
};

Desk& TheDesk() {
  static Desk desk;
  return desk;
}

// Whether a selection of the screen has an owner (_NET_WM_CM_S0 once a
// compositor composites the screen).
bool Owned(const std::string& display, const char* selection) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, selection, False)) != 0;
  XCloseDisplay(d);
  return owned;
}
// A window manager manages the screen once it announces itself on the root
// (_NET_SUPPORTING_WM_CHECK): openbox does that after it has asked for the
// root's map requests. Its selection alone comes earlier, and a window mapped
// in between would stay unmanaged.
bool Managed(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool announced =
      XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1;
  if (data != nullptr) XFree(data);
  XCloseDisplay(d);
  return announced;
}

// A window's WM_STATE as the window manager set it: 1 normal, 3 iconic, 0
// none (withdrawn or never managed). Read on a connection of its own.
long WmState(x11::XWindow window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return -1;
  const Atom wmState = XInternAtom(d, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long state = 0;
  if (XGetWindowProperty(d, window, wmState, 0, 2, False, wmState, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && count >= 1 && format == 32) {
    state = reinterpret_cast<long*>(data)[0];
  }
  if (data != nullptr) XFree(data);
  XCloseDisplay(d);
  return state;
}

// The manager's own account of its clients' stacking order, bottom to top
// (_NET_CLIENT_LIST_STACKING), read on a connection of its own.
std::vector<unsigned long> ClientStacking() {
  std::vector<unsigned long> clients;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return clients;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), 0, 4096,
                         False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    clients.assign(ids, ids + count);
  }
  if (data != nullptr) XFree(data);
  XCloseDisplay(d);
  return clients;
}

// The root's mapped children, bottom to top, as the server has them: id,
// place, whether viewable, and the name, class and process of the window or
// of the client in it (for a manager's frame). Said when the screen shows
// something else than expected: a compositing manager's fault, or the
// windows'.
std::string RootChildren() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return "no display";
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::string text;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, children[i], &a) == 0) continue;
      if (a.map_state == IsUnmapped) continue;
      x11::XWindow named = children[i];
      for (x11::XWindow c : x11::ChildWindows(children[i])) {
        if (named == children[i] && (x11::WindowProcessId(c) != 0 || !x11::WindowTitle(c).empty())) named = c;
      }
      const std::string name = x11::WindowTitle(named) + "/" + x11::WindowClass(named) + " pid " +
                               std::to_string(x11::WindowProcessId(named));
      text += "\n  " + std::to_string(children[i]) + " " + std::to_string(a.x) + "," + std::to_string(a.y) + " " +
              std::to_string(a.width) + "x" + std::to_string(a.height) + (a.map_state == IsViewable ? " viewable" : " unviewable") +
              (a.override_redirect ? " override" : "") + " " + name;
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(d);
  return text;
}

std::string Names(const std::vector<unsigned long>& clients, const std::vector<std::pair<unsigned long, const char*>>& known);

// Whether the manager has `upper` above `lower`.
bool StackedAbove(x11::XWindow upper, x11::XWindow lower) {
  const auto clients = ClientStacking();
  const auto u = std::find(clients.begin(), clients.end(), upper);
  const auto l = std::find(clients.begin(), clients.end(), lower);
  return u != clients.end() && l != clients.end() && u > l;
}

// Handles events until `condition` holds; the bound only catches a hang.
bool Pump(const std::function<bool()>& condition, std::chrono::milliseconds timeout = vltest::kHangBound) {
  return vltest::WaitUntil([&] {
    QApplication::processEvents();
    return condition();
  }, timeout);
}

QImage Shot(const std::string& name) {
  QApplication::processEvents();
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  const fs::path shots = vltest::BinDir().parent_path() / "screenshots" / "guide";
  fs::create_directories(shots);
  shot.save(QString::fromStdString((shots / (name + ".png")).string()), "PNG");
  return shot;
}

const QColor kPanel(0x40, 0x60, 0xa0);

bool ShowsBox(const QImage& shot) {
  for (int y = 0; y < shot.height(); y += 4)
    for (int x = 0; x < shot.width(); x += 4)
      if (QColor(shot.pixel(x, y)) == kBoxFill) return true;
  return false;
}

// Types a word of lower-case letters with XTest, as the keyboard would.
void Type(const std::string& word) {
  for (char c : word) x11::SendKey(static_cast<unsigned>(c - 'a' + 'A'), 0);
}

class GuideUnderWm : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    Desk& d = TheDesk();
    if (d.display) return;  // set up by an earlier suite
    d.display = std::make_unique<vltest::VirtualDisplay>();
    if (!d.display->ok()) return;
    ::setenv("DISPLAY", d.display->name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::error_code ec;
    d.wm = platform::ChildProcess::Start({"openbox", {"--sm-disable"}, {}, {}}, ec);
    if (!d.wm.valid()) return;
    if (!vltest::WaitUntil([&] { return Managed(d.display->name()); }) || !vltest::WindowManagerTakesWindows()) return;
    static int argc = 1;
    static char name[] = "guide_wm_tests";
    static char* argv[] = {name, nullptr};
    d.app = new QApplication(argc, argv);
    d.ok = true;
  }
  // A compositing manager of the case's own, started once the last one has
  // let go of the screen. One that ran through earlier cases may keep a
  // window it never got a picture of (a desktop mapped and gone again
  // before it was painted, on a loaded machine): the server hands that
  // window's id again to the next case's fake desktop, whose window the
  // compositor then paints as nothing but its grey root, above every other
  // window, for the rest of the program.
  static bool StartCompositor(Desk& d) {
    if (d.compositor.valid()) d.compositor.Kill();
    if (!vltest::WaitUntil([&] { return !Owned(d.display->name(), "_NET_WM_CM_S0"); })) return false;
    std::error_code ec;
    d.compositor = platform::ChildProcess::Start({"xcompmgr", {"-n"}, {}, {}}, ec);
    return d.compositor.valid() &&
           vltest::WaitUntil([&] { return Owned(d.display->name(), "_NET_WM_CM_S0"); });
  }
  static void EndDesk(Desk& d) {
    delete d.app;
    d.app = nullptr;
    if (d.compositor.valid()) d.compositor.Kill();
    if (d.wm.valid()) d.wm.Kill();
    d.display.reset();
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(TheDesk().ok) << "no virtual display with openbox";
    ASSERT_TRUE(StartCompositor(TheDesk())) << "no compositing manager";
  }
};

// Ends the desk after the program's last test.
class DeskEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { GuideUnderWm::EndDesk(TheDesk()); }
};
[[maybe_unused]] auto* const g_desk = ::testing::AddGlobalTestEnvironment(new DeskEnvironment);

// A decorated host form "Form1" with a panel and a line edit, shown unless
// told otherwise.
struct HostForm {
  std::unique_ptr<QWidget> form = std::make_unique<QWidget>();
  QFrame* panel;
  QLineEdit* edit;
  explicit HostForm(const QRect& geometry, bool shown = true) {
    form->setObjectName("Form1");
    form->setWindowTitle("host form");
    form->setGeometry(geometry);
    panel = new QFrame(form.get());
    panel->setObjectName("Panel1");
    panel->setGeometry(20, 20, 200, 120);
    panel->setStyleSheet("background: #4060a0");
    edit = new QLineEdit(form.get());
    edit->setObjectName("Edit1");
    edit->setGeometry(20, 200, 200, 28);
    if (shown) form->show();
  }
};

TEST_F(GuideUnderWm, AHostedGuideFollowsItsFormThroughTheWindowManager) {
  const std::string prog = (vltest::TempDir() / "wm-hosted").string() + "/";
  fs::create_directories(prog + "Guide");
  ASSERT_EQ(platform::RunAndWait({vltest::BinDir() / "vlguideimages", {prog}, {}, {}}, vltest::kHangBound).exitCode, 0);
  vltest::WriteFile(
      prog + "Guide/Hosted.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Guide ID=\"Wm\">\n <Forms>\n  <Form ID=\"Main\">\n"
      "   <MaskLayer Image=\"Guide\\Image\\maskBackground.png\" AlphaBlend=\"150\"/>\n"
      "   <MessageBox Image=\"Guide\\Image\\MessageBox.png\" Width=\"300\" Height=\"150\"/>\n"
      "   <Pointer Image=\"Guide\\Image\\Pointer.png\"/>\n"
      "   <HighLight Image=\"" + prog + "Guide/Image/HighLight.png\" ExtendRect=\"-4,-4,4,4\"/>\n"
      "  </Form>\n </Forms>\n <GuideSteps>\n"
      "  <Step ID=\"panel\" FormID=\"Main\" FindPath=\"Form1,Panel1\">\n"
      "   <Content Title=\"panel\">宿主窗口</Content>\n  </Step>\n </GuideSteps>\n</Guide>\n");

  HostForm host(QRect(100, 100, 600, 400));
  // Another form of the same name, beside it.
  auto twin = std::make_unique<QWidget>();
  twin->setObjectName("Form1");
  twin->setWindowTitle("twin form");
  twin->setGeometry(760, 100, 200, 150);
  twin->show();
  ASSERT_TRUE(Pump([&] { return host.form->isVisible() && twin->isVisible(); }));

  // Forms of one name: the one raised last is found, each time.
  TFunNavigation nav;
  for (QWidget* raised : {twin.get(), host.form.get(), twin.get()}) {
    SCOPED_TRACE(raised == twin.get() ? "twin raised" : "host form raised");
    QWidget* other = raised == twin.get() ? host.form.get() : twin.get();
    raised->raise();
    raised->activateWindow();
    ASSERT_TRUE(Pump([&] {
      return QApplication::activeWindow() == raised &&
             StackedAbove(static_cast<x11::XWindow>(raised->winId()), static_cast<x11::XWindow>(other->winId()));
    }));
    ASSERT_TRUE(nav.FindControlPath("Form1"));
    EXPECT_EQ(nav.FoundControl(), raised);
  }
  twin.reset();

  // The guide over the active form, whose line edit has the focus.
  host.form->activateWindow();
  ASSERT_TRUE(Pump([&] { return QApplication::activeWindow() == host.form.get(); }));
  host.edit->setFocus();
  ASSERT_TRUE(nav.LoadGuide(prog, "Guide/Hosted.xml")) << nav.LastError();
  nav.StartOnForm(host.form.get());
  ASSERT_TRUE(nav.Active()) << nav.LastError();
  ASSERT_TRUE(Pump([&] { return nav.isVisible() && nav.OverlayWindow() != 0 && WmState(nav.OverlayWindow()) == 1; }));
  ASSERT_TRUE(Pump([&] { return QApplication::activeWindow() == host.form.get() && nav.TargetAreaShowing(); }))
      << "active " << (QApplication::activeWindow() == host.form.get()) << ", target area showing "
      << nav.TargetAreaShowing() << ", the manager's stacking, bottom to top: "
      << Names(ClientStacking(), {{static_cast<x11::XWindow>(host.form->winId()), "form"}, {nav.OverlayWindow(), "overlay"}})
      << "; the root's children:" << RootChildren();
  // The overlay over the form: the panel seen through the cut, the box.
  const QPoint panelCentre = host.panel->mapToGlobal(QPoint(100, 60));
  auto overlayOverForm = [&](const QImage& shot) {
    return ShowsBox(shot) && QColor(shot.pixel(panelCentre)) == kPanel;
  };
  ASSERT_TRUE(Pump([&] { return overlayOverForm(Shot("hosted_wm_started")); }));
  Type("ab");
  ASSERT_TRUE(Pump([&] { return host.edit->text() == "ab"; })) << host.edit->text().toStdString();

  // A press on the overlay outside its buttons brings the form to the front;
  // the line edit keeps the focus and gets what is typed next.
  int pressesHandled = 0;
  struct Counter : QObject {
    int* count;
    explicit Counter(int* c) : count(c) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == TFunNavigation::BringToFrontEventType()) ++*count;
      return false;
    }
  } counter(&pressesHandled);
  nav.installEventFilter(&counter);
  const QPoint outside = host.form->mapToGlobal(QPoint(560, 360));
  ASSERT_TRUE(x11::SetCursorPos(outside.x(), outside.y()));
  x11::MouseLeftDown();
  x11::MouseLeftUp();
  ASSERT_TRUE(Pump([&] { return pressesHandled == 1; }));
  QApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), host.edit);
  Type("cd");
  EXPECT_TRUE(Pump([&] { return host.edit->text() == "abcd"; })) << host.edit->text().toStdString();

  // Minimised: the overlay goes with the form. Restored and active again:
  // the overlay is back on the screen (not left minimised), and the line
  // edit still has the focus.
  host.edit->setFocus();  // as it was (whatever the press did)
  host.form->showMinimized();
  ASSERT_TRUE(Pump([&] { return WmState(static_cast<x11::XWindow>(host.form->winId())) == 3; }));
  ASSERT_TRUE(Pump([&] { return !nav.isVisible(); }));  // the navigator has seen it
  ASSERT_TRUE(Pump([&] { return !ShowsBox(Shot("hosted_wm_minimised")); }));
  host.form->showNormal();
  host.form->activateWindow();
  ASSERT_TRUE(Pump([&] {
    return WmState(static_cast<x11::XWindow>(host.form->winId())) == 1 &&
           QApplication::activeWindow() == host.form.get();
  }));
  EXPECT_TRUE(Pump([&] { return nav.isVisible() && WmState(nav.OverlayWindow()) == 1; }))
      << WmState(nav.OverlayWindow());
  EXPECT_TRUE(Pump([&] { return overlayOverForm(Shot("hosted_wm_restored")); }));
  EXPECT_TRUE(nav.TargetAreaShowing());
  EXPECT_EQ(QApplication::focusWidget(), host.edit);
  Type("ef");
  EXPECT_TRUE(Pump([&] { return host.edit->text() == "abcdef"; })) << host.edit->text().toStdString();
  nav.removeEventFilter(&counter);
  nav.Stop();
}

// The form of a hosted guide hidden and shown again, as a host does with
// its windows: the manager forgets the overlay's owner when the form goes,
// and stacks the form on top when it comes back. The overlay is above the
// form again by itself, with the form seen through its cut.
TEST_F(GuideUnderWm, AHostedGuideStaysAboveItsFormShownAgain) {
  const std::string prog = (vltest::TempDir() / "wm-shown-again").string() + "/";
  fs::create_directories(prog + "Guide");
  ASSERT_EQ(platform::RunAndWait({vltest::BinDir() / "vlguideimages", {prog}, {}, {}}, vltest::kHangBound).exitCode, 0);
  vltest::WriteFile(
      prog + "Guide/Hosted.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Guide ID=\"Again\">\n <Forms>\n  <Form ID=\"Main\">\n"
      "   <MaskLayer Image=\"Guide\\Image\\maskBackground.png\" AlphaBlend=\"150\"/>\n"
      "   <MessageBox Image=\"Guide\\Image\\MessageBox.png\" Width=\"300\" Height=\"150\"/>\n"
      "   <Pointer Image=\"Guide\\Image\\Pointer.png\"/>\n"
      "   <HighLight Image=\"" + prog + "Guide/Image/HighLight.png\" ExtendRect=\"-4,-4,4,4\"/>\n"
      "  </Form>\n </Forms>\n <GuideSteps>\n"
      "  <Step ID=\"panel\" FormID=\"Main\" FindPath=\"Form1,Panel1\">\n"
      "   <Content Title=\"panel\">宿主窗口</Content>\n  </Step>\n </GuideSteps>\n</Guide>\n");
  HostForm host(QRect(100, 100, 600, 400));
  const auto form = [&] { return static_cast<x11::XWindow>(host.form->winId()); };
  ASSERT_TRUE(Pump([&] { return host.form->isVisible() && WmState(form()) == 1; }));
  TFunNavigation nav;
  ASSERT_TRUE(nav.LoadGuide(prog, "Guide/Hosted.xml")) << nav.LastError();
  nav.StartOnForm(host.form.get());
  ASSERT_TRUE(nav.Active()) << nav.LastError();
  const QPoint panelCentre = host.panel->mapToGlobal(QPoint(100, 60));
  const auto overlayOverForm = [&](const std::string& shot) {
    const QImage picture = Shot(shot);
    return ShowsBox(picture) && QColor(picture.pixel(panelCentre)) == kPanel;
  };
  ASSERT_TRUE(Pump([&] { return nav.isVisible() && nav.OverlayWindow() != 0 && WmState(nav.OverlayWindow()) == 1; }));
  ASSERT_TRUE(Pump([&] { return StackedAbove(nav.OverlayWindow(), form()) && overlayOverForm("hosted_again_started"); }));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    host.form->hide();
    ASSERT_TRUE(Pump([&] { return WmState(form()) == 0 && !x11::IsWindowEnabled(form()); }));
    host.form->show();
    ASSERT_TRUE(Pump([&] { return WmState(form()) == 1; }));
    ASSERT_TRUE(Pump([&] {
      return StackedAbove(nav.OverlayWindow(), form()) && overlayOverForm("hosted_again_shown");
    })) << "the manager's stacking, bottom to top: " << RootChildren();
    EXPECT_EQ(x11::TransientFor(nav.OverlayWindow()), form());
  }
  nav.Stop();
}

// The desktop's windows are clients of the manager too: the look-ups find
// the fake desktop's list view in its frame, and the icon in it.
TEST_F(GuideUnderWm, TheDesktopLookUpsFindTheManagedDesktop) {
  for (int arrangement : {1, 4}) {
    SCOPED_TRACE(arrangement);
    lumivartest::FakeDesktop desktop({"--arrangement=" + std::to_string(arrangement), "--icon=Mail,40,40,CC3333"});
    ASSERT_TRUE(desktop.ok());
    // Managed: the top-level window sits in a frame of the manager.
    ASSERT_TRUE(vltest::WaitUntil([&] { return WmState(desktop.top()) == 1; }));
    EXPECT_NE(x11::ParentWindow(desktop.top()), x11::RootXWindow());
    EXPECT_EQ(x11::TopLevelOf(desktop.list()), desktop.top());
    lumivar::TDesktopListView finder;
    EXPECT_EQ(finder.FindDesktopListView(), desktop.list());
    lumivar::ResetDesktopItemCache();
    // A message answered later than the limit (a loaded machine) ends a
    // look-up as timed out, no answer about the icon: asked again then,
    // until the desktop answers (bounded only against a hang).
    using State = lumivar::TDesktopIconScan::EState;
    State state = State::TimedOut;
    lumivar::TIconRect rect;
    ASSERT_TRUE(vltest::WaitUntil([&] {
      lumivar::TDesktopIconScan scan(finder.FindDesktopListView(), "Mail");
      state = scan.Run(std::chrono::steady_clock::duration::max());
      rect = scan.Rect();
      return state != State::TimedOut;
    }));
    ASSERT_EQ(state, State::Found);
    EXPECT_EQ(rect, (lumivar::TIconRect{40, 40, 112, 112}));
  }
}

// ---- Lumivar over the desktop, beside another program's window --------------

// A plain window of another program at a place it asks for (the manager
// honours a user-given position), which tells the clicks it gets: each
// press adds a line to <stop>.clicks. Ends once <stop> exists.
VLTEST_CHILD_MAIN(clickable_window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 2;
  const int x = std::stoi(args.at(1)), y = std::stoi(args.at(2));
  const int w = std::stoi(args.at(3)), h = std::stoi(args.at(4));
  XSetWindowAttributes a{};
  a.background_pixel = std::stoul(args.at(5), nullptr, 16);
  a.event_mask = ButtonPressMask | KeyPressMask;
  const Window window = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                                      static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWBackPixel | CWEventMask, &a);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = w;
  hints.height = h;
  XSetWMNormalHints(d, window, &hints);
  XStoreName(d, window, "other program");
  XMapWindow(d, window);
  XSync(d, False);
  vltest::WriteFile(args.at(0) + ".id", std::to_string(window));
  std::string clicks, keys;
  while (!fs::exists(args.at(0))) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ButtonPress || e.type == KeyPress) {
        const long time = static_cast<long>(e.type == ButtonPress ? e.xbutton.time : e.xkey.time);
        XChangeProperty(d, window, XInternAtom(d, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&time), 1);
        XFlush(d);
      }
      if (e.type == ButtonPress) {
        clicks += "click\n";
        vltest::WriteFile(args.at(0) + ".clicks", clicks);
      }
      if (e.type == KeyPress) {
        keys += "key\n";
        vltest::WriteFile(args.at(0) + ".keys", keys);
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  XCloseDisplay(d);
  return 0;
}

class ClickableWindow {
 public:
  ClickableWindow(const QRect& place, const std::string& colour) {
    static int serial = 0;
    stop_ = vltest::TempDir() / ("clickable-" + std::to_string(++serial));
    child_ = vltest::SpawnChild("clickable_window",
                                {stop_.string(), std::to_string(place.x()), std::to_string(place.y()),
                                 std::to_string(place.width()), std::to_string(place.height()), colour});
    const fs::path id = stop_.string() + ".id";
    if (vltest::WaitUntil([&] { return fs::exists(id) && !vltest::ReadFile(id).empty(); }))
      window_ = std::stoul(vltest::ReadFile(id));
  }
  ~ClickableWindow() {
    vltest::WriteFile(stop_, "");
    child_.Wait();
  }
  x11::XWindow window() const { return window_; }
  size_t Clicks() const { return Lines(".clicks"); }
  size_t Keys() const { return Lines(".keys"); }

 private:
  size_t Lines(const char* suffix) const {
    const fs::path file = stop_.string() + suffix;
    if (!fs::exists(file)) return 0;
    const std::string text = vltest::ReadFile(file);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  fs::path stop_;
  vltest::Child child_;
  x11::XWindow window_ = 0;
};

// Asks the manager to activate a window, as a task bar does.
void ActivateThroughManager(x11::XWindow window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager or task bar
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
}

std::string Names(const std::vector<unsigned long>& clients, const std::vector<std::pair<unsigned long, const char*>>& known) {
  std::string text;
  for (unsigned long c : clients) {
    const char* name = "?";
    for (const auto& [id, n] : known)
      if (id == c) name = n;
    text += std::string(text.empty() ? "" : ", ") + name;
  }
  return text;
}

struct DesktopRow {
  const char* name;
  std::vector<std::string> args;  // besides the icons
  bool framed;                    // the list view lies away from the screen's origin
};

void PrintTo(const DesktopRow& row, std::ostream* out) { *out << row.name; }

class LumivarUnderWm : public GuideUnderWm, public ::testing::WithParamInterface<DesktopRow> {};

// Under the manager the overlay stays directly above the desktop, below
// another program's window, whatever the user does: the other window is
// seen undimmed and takes its clicks, and the cut shows the icon wherever
// the manager put the desktop's list view.
TEST_P(LumivarUnderWm, TheOverlayStaysDirectlyAboveTheDesktopBelowAnotherProgram) {
  using namespace lumivartest;
  const DesktopRow& row = GetParam();
  const fs::path prog = vltest::TempDir() / "wm-road";
  ASSERT_TRUE(PrepareLumivarFolder(prog));
  vltest::WriteFile(prog / "Guide" / "DesktopIco.xml",
                    Guide(Step("mail", "Mail") + Step("tax", "Tax Client"), "ACPreView", "", "上一步"));
  std::vector<std::string> args = row.args;
  for (const char* icon : {"--icon=Mail,40,40,CC3333", "--icon=Tax Client,40,160,33CC33", "--icon=Notes,40,280,CCCC33"})
    args.push_back(icon);
  lumivartest::FakeDesktop desktop(args);
  ASSERT_TRUE(desktop.ok());
  ASSERT_TRUE(vltest::WaitUntil([&] { return WmState(desktop.top()) == 1; }));
  const QColor kOther(0x20, 0xA0, 0xA0);
  const QRect otherPlace(650, 450, 300, 200);
  ClickableWindow other(otherPlace, "20A0A0");
  ASSERT_NE(other.window(), 0u);
  ASSERT_TRUE(vltest::WaitUntil([&] { return WmState(other.window()) == 1; }));
  const x11::Rect otherRect = x11::WindowRect(other.window());
  const QPoint otherCentre(otherRect.x + otherRect.width / 2, otherRect.y + otherRect.height / 2);
  // Where the icons are on the screen: the list view's origin plus theirs.
  const x11::Rect list = x11::WindowRect(desktop.list());
  ASSERT_EQ(list.x != 0 || list.y != 0, row.framed) << list.x << "," << list.y;
  const QPoint mail(list.x + 40, list.y + 40), tax(list.x + 40, list.y + 160);
  // Inside an icon, near two opposite corners.
  auto cutOn = [](const QImage& s, QPoint icon, const QColor& colour) {
    return At(s, icon.x() + 2, icon.y() + 2) == colour && At(s, icon.x() + 69, icon.y() + 69) == colour;
  };

  auto lumivar = StartLumivarIn(prog);
  x11::XWindow overlay = 0;
  ASSERT_TRUE(vltest::WaitUntil([&] {
    for (x11::XWindow w : x11::TopLevelWindows())
      if (x11::WindowProcessId(w) == lumivar.pid() && x11::IsWindowEnabled(w) && WmState(w) == 1) overlay = w;
    return overlay != 0;
  }));
  const std::vector<unsigned long> wanted{desktop.top(), overlay, other.window()};
  const std::vector<std::pair<unsigned long, const char*>> known{
      {desktop.top(), "desktop"}, {overlay, "overlay"}, {other.window(), "other"}};
  // The manager's order (bottom to top) becomes desktop, overlay, other and
  // stays so for a while (a late request of the overlay would change it).
  auto expectOrder = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_TRUE(vltest::WaitUntil([&] { return ClientStacking() == wanted; }))
        << Names(ClientStacking(), known);
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(250ms);
      EXPECT_EQ(ClientStacking(), wanted) << Names(ClientStacking(), known);
    }
  };
  // The program starts and paints in a second or two on a quiet machine;
  // the bound only catches a hang (a loaded machine takes far longer).
  auto await = [&](const std::function<bool(const QImage&)>& what) {
    QImage shot, previous;
    vltest::WaitUntil([&] {
      previous = shot;
      shot = GrabScreen();
      return what(shot) && shot == previous;
    });
    return shot;
  };
  const std::string shots = std::string("lumivar_wm_") + row.name;

  // The first step has "下一步" alone; the second "上一步" too.
  QImage shot = await([&](const QImage& s) { return cutOn(s, mail, kMail) && Buttons(s).size() == 1; });
  SaveShot(shot, shots + "_started");
  ASSERT_TRUE(cutOn(shot, mail, kMail)) << "lumivar " << lumivar.pid() << (lumivar.Wait(0ms) ? " ended" : " runs")
                                        << ", desktop " << desktop.pid() << ", this " << ::getpid() << RootChildren();
  expectOrder("Start");

  auto buttons = Buttons(shot);
  ASSERT_EQ(buttons.size(), 1u);
  Click(QPoint(buttons.back().center().x(), buttons.back().bottom() - 3));  // "下一步"
  shot = await([&](const QImage& s) { return cutOn(s, tax, kTax) && Buttons(s).size() == 2; });
  SaveShot(shot, shots + "_next");
  EXPECT_TRUE(cutOn(shot, tax, kTax));
  expectOrder("下一步");

  buttons = Buttons(shot);
  ASSERT_EQ(buttons.size(), 2u);
  Click(QPoint(buttons.front().center().x(), buttons.front().bottom() - 3));  // "上一步"
  shot = await([&](const QImage& s) { return cutOn(s, mail, kMail) && Buttons(s).size() == 1; });
  EXPECT_TRUE(cutOn(shot, mail, kMail));
  expectOrder("上一步");

  // A hover over a button repaints the overlay.
  buttons = Buttons(shot);
  ASSERT_EQ(buttons.size(), 1u);
  const QPoint next = buttons.back().center();
  auto hot = [&](const QImage& s) {
    const QRect r = Bounds(s, kButtonHot);
    return !r.isNull() && r.contains(next);
  };
  x11::SetCursorPos(next.x(), next.y());
  shot = await(hot);
  SaveShot(shot, shots + "_hover");
  EXPECT_FALSE(Bounds(shot, kButtonHot).isNull());
  expectOrder("hover");

  ActivateThroughManager(other.window());
  expectOrder("the other window activated");

  // A press on the dim layer, then a hover over the button again, which
  // the overlay handles after the press.
  const QPoint dim(960, 40);
  ASSERT_TRUE(Near(At(shot, dim.x(), dim.y()), Dimmed(kBackground))) << "no dim layer there";
  Click(dim);
  shot = await([&](const QImage& s) { return Bounds(s, kButtonHot).isNull(); });
  x11::SetCursorPos(next.x(), next.y());
  shot = await(hot);
  EXPECT_TRUE(hot(shot));
  expectOrder("a press on the dim layer");

  // The other window, undimmed, takes a click; the cut is the icon's.
  shot = await([&](const QImage& s) { return At(s, otherCentre.x(), otherCentre.y()) == kOther; });
  SaveShot(shot, shots + "_other_above");
  EXPECT_EQ(At(shot, otherCentre.x(), otherCentre.y()), kOther);
  EXPECT_TRUE(cutOn(shot, mail, kMail));
  EXPECT_TRUE(Near(At(shot, tax.x() + 8, tax.y() + 8), Dimmed(kTax)));
  const size_t clicks = other.Clicks();
  Click(otherCentre);
  EXPECT_TRUE(vltest::WaitUntil([&] { return other.Clicks() == clicks + 1; }));
  EXPECT_FALSE(lumivar.Wait(0ms).has_value());
  lumivar.Kill();
}


INSTANTIATE_TEST_SUITE_P(
    Desktops, LumivarUnderWm,
    ::testing::Values(DesktopRow{"DesktopWindow", {}, false},
                      // An ordinary window in the manager's frame.
                      DesktopRow{"FramedWindow", {"--framed"}, true}),
    [](const ::testing::TestParamInfo<DesktopRow>& param) { return std::string(param.param.name); });

// ---- A hosted guide beside another program's window --------------------------

// A folder with the guide images and a guide of one step on the host form's
// panel, "Guide/Hosted.xml".
std::string HostedGuideFolder(const std::string& name) {
  const std::string prog = (vltest::TempDir() / name).string() + "/";
  fs::create_directories(prog + "Guide");
  if (platform::RunAndWait({vltest::BinDir() / "vlguideimages", {prog}, {}, {}}, vltest::kHangBound).exitCode != 0)
    return {};
  vltest::WriteFile(
      prog + "Guide/Hosted.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Guide ID=\"Beside\">\n <Forms>\n  <Form ID=\"Main\">\n"
      "   <MaskLayer Image=\"Guide\\Image\\maskBackground.png\" AlphaBlend=\"150\"/>\n"
      "   <MessageBox Image=\"Guide\\Image\\MessageBox.png\" Width=\"300\" Height=\"150\"/>\n"
      "   <Pointer Image=\"Guide\\Image\\Pointer.png\"/>\n"
      "   <HighLight Image=\"" + prog + "Guide/Image/HighLight.png\" ExtendRect=\"-4,-4,4,4\"/>\n"
      "  </Form>\n </Forms>\n <GuideSteps>\n"
      "  <Step ID=\"panel\" FormID=\"Main\" FindPath=\"Form1,Panel1\">\n"
      "   <Content Title=\"panel\">宿主窗口</Content>\n  </Step>\n </GuideSteps>\n</Guide>\n");
  return prog;
}

// Lets the overlay answer every stacking change and the manager carry out
// every request, round after round, until a round changes the manager's
// stacking no more; the bound only catches a hang.
bool Settle() {
  return vltest::WaitUntil([] {
    const auto before = ClientStacking();
    QApplication::processEvents();
    x11::Sync();
    if (!vltest::WindowManagerCaughtUp()) return false;
    QApplication::processEvents();
    return ClientStacking() == before;
  });
}

// Whether the screen comes to show what `what` asks for on a picture that
// the next grab shows again (the compositing manager has painted what the
// stacking became), kept as `name`; the bound only catches a hang.
bool ScreenShows(const std::string& name, const std::function<bool(const QImage&)>& what) {
  QImage shot, previous;
  return Pump([&] {
    previous = shot;
    shot = Shot(name);
    return what(shot) && shot == previous;
  });
}

// The manager's stacking has `overlay` directly above `form`, and `other`
// (0: none) above both.
bool OverlayRightAbove(x11::XWindow overlay, x11::XWindow form, x11::XWindow other) {
  const auto clients = ClientStacking();  // bottom to top
  const auto o = std::find(clients.begin(), clients.end(), overlay);
  const auto f = std::find(clients.begin(), clients.end(), form);
  if (o == clients.end() || f == clients.end() || o != f + 1) return false;
  if (other == 0) return true;
  const auto x = std::find(clients.begin(), clients.end(), other);
  return x != clients.end() && x > o;
}

// The user goes to another program's window and types in it: the manager
// activates it, and the program notes the time of the keys it gets
// (_NET_WM_USER_TIME), as programs do.
void TypeInto(const ClickableWindow& other) {
  ActivateThroughManager(other.window());
  ASSERT_TRUE(Pump([&] { return x11::FocusWindow() == other.window(); }));
  const size_t keys = other.Keys();
  Type("ab");
  ASSERT_TRUE(Pump([&] { return other.Keys() == keys + 2; }));
}

const QColor kOtherProgram(0x20, 0xA0, 0xA0);
// Over the host form's lower right corner, away from its panel and from the
// guide's message box.
const QRect kOtherPlace(480, 380, 400, 250);

struct ShowRow {
  const char* name;
  bool withoutActivating;  // the host shows its form with WA_ShowWithoutActivating
};

void PrintTo(const ShowRow& row, std::ostream* out) { *out << row.name; }

class HostedBesideAnotherProgram : public GuideUnderWm, public ::testing::WithParamInterface<ShowRow> {};

// The host shows its form again while the user types in another program: the
// manager keeps the focus there and maps the form below that window. The
// overlay goes directly above the form and stays below the other window,
// which is seen undimmed and takes its clicks; so again after the next hide
// and show; and once the user activates the form, the overlay comes to the
// front with it.
TEST_P(HostedBesideAnotherProgram, TheFormShownAgainUnderItKeepsTheOverlayBelowIt) {
  const ShowRow& row = GetParam();
  const std::string prog = HostedGuideFolder(std::string("wm-beside-") + row.name);
  ASSERT_FALSE(prog.empty());
  HostForm host(QRect(100, 100, 600, 400));
  const auto form = [&] { return static_cast<x11::XWindow>(host.form->winId()); };
  ASSERT_TRUE(Pump([&] { return host.form->isVisible() && WmState(form()) == 1; }));
  TFunNavigation nav;
  ASSERT_TRUE(nav.LoadGuide(prog, "Guide/Hosted.xml")) << nav.LastError();
  nav.StartOnForm(host.form.get());
  ASSERT_TRUE(nav.Active()) << nav.LastError();
  ASSERT_TRUE(Pump([&] { return nav.isVisible() && nav.OverlayWindow() != 0 && WmState(nav.OverlayWindow()) == 1; }));
  ASSERT_TRUE(Pump([&] { return OverlayRightAbove(nav.OverlayWindow(), form(), 0); }));
  const x11::XWindow overlay = nav.OverlayWindow();

  ClickableWindow other(kOtherPlace, "20A0A0");
  ASSERT_NE(other.window(), 0u);
  ASSERT_TRUE(Pump([&] { return WmState(other.window()) == 1; }));
  // Where the other window lies over the form: dimmed while the overlay is
  // above it.
  const x11::Rect otherRect = x11::WindowRect(other.window());
  const QRect shared = QRect(otherRect.x, otherRect.y, otherRect.width, otherRect.height) & host.form->geometry();
  ASSERT_FALSE(shared.isEmpty());
  const QPoint overlap = shared.center();
  const QPoint panelCentre = host.panel->mapToGlobal(QPoint(100, 60));
  const std::vector<std::pair<unsigned long, const char*>> known{
      {form(), "form"}, {overlay, "overlay"}, {other.window(), "other"}};
  auto stacking = [&] {
    return "the manager's stacking, bottom to top: " + Names(ClientStacking(), known) + "; the root's children:" +
           RootChildren();
  };
  if (row.withoutActivating) host.form->setAttribute(Qt::WA_ShowWithoutActivating);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(TypeInto(other));
    host.form->hide();
    ASSERT_TRUE(Pump([&] { return WmState(form()) == 0 && !x11::IsWindowEnabled(form()); }));
    host.form->show();
    ASSERT_TRUE(Pump([&] { return WmState(form()) == 1; }));
    ASSERT_TRUE(Settle());
    ASSERT_EQ(x11::FocusWindow(), other.window()) << "the manager was to keep the focus in the other program";
    EXPECT_TRUE(OverlayRightAbove(overlay, form(), other.window())) << stacking();
    EXPECT_EQ(x11::TransientFor(overlay), form());
    // On the screen: the other window undimmed over the form and the
    // overlay, the form's panel through the cut, and the message box.
    EXPECT_TRUE(ScreenShows(std::string("hosted_beside_") + row.name + "_shown_" + std::to_string(round),
                            [&](const QImage& shot) {
                              return QColor(shot.pixel(overlap)) == kOtherProgram &&
                                     QColor(shot.pixel(panelCentre)) == kPanel && ShowsBox(shot);
                            }))
        << stacking();
    const size_t clicks = other.Clicks();
    ASSERT_TRUE(x11::SetCursorPos(overlap.x(), overlap.y()));
    x11::MouseLeftDown();
    x11::MouseLeftUp();
    EXPECT_TRUE(Pump([&] { return other.Clicks() == clicks + 1; })) << "the click went elsewhere; " << stacking();
  }

  // The user activates the form: the overlay comes to the front with it,
  // over the other program.
  ActivateThroughManager(form());
  ASSERT_TRUE(Pump([&] { return QApplication::activeWindow() == host.form.get(); }));
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(OverlayRightAbove(overlay, form(), 0)) << stacking();
  EXPECT_TRUE(StackedAbove(overlay, other.window())) << stacking();
  EXPECT_TRUE(ScreenShows(std::string("hosted_beside_") + row.name + "_activated", [&](const QImage& shot) {
    return QColor(shot.pixel(overlap)) != kOtherProgram && QColor(shot.pixel(panelCentre)) == kPanel &&
           ShowsBox(shot);
  })) << stacking();
  nav.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Shows, HostedBesideAnotherProgram,
    ::testing::Values(ShowRow{"PlainShow", false}, ShowRow{"ShowWithoutActivating", true}),
    [](const ::testing::TestParamInfo<ShowRow>& param) { return std::string(param.param.name); });

struct FirstShowRow {
  const char* name;
  bool besideAnotherProgram;  // the user types in another program when the form first shows
};

void PrintTo(const FirstShowRow& row, std::ostream* out) { *out << row.name; }

class HostedBeforeFirstShow : public GuideUnderWm, public ::testing::WithParamInterface<FirstShowRow> {};

// A guide started on a form the host has not shown yet: the overlay comes up
// directly above the form once it shows (below the other program's window
// when the user is there), and so again after the form is hidden and shown.
TEST_P(HostedBeforeFirstShow, TheOverlayComesUpAboveTheForm) {
  const FirstShowRow& row = GetParam();
  const std::string prog = HostedGuideFolder(std::string("wm-first-show-") + row.name);
  ASSERT_FALSE(prog.empty());
  std::unique_ptr<ClickableWindow> other;
  if (row.besideAnotherProgram) {
    other = std::make_unique<ClickableWindow>(kOtherPlace, "20A0A0");
    ASSERT_NE(other->window(), 0u);
    ASSERT_TRUE(Pump([&] { return WmState(other->window()) == 1; }));
  }
  const x11::XWindow otherWindow = other ? other->window() : 0;
  HostForm host(QRect(100, 100, 600, 400), false);
  TFunNavigation nav;
  ASSERT_TRUE(nav.LoadGuide(prog, "Guide/Hosted.xml")) << nav.LastError();
  nav.StartOnForm(host.form.get());
  ASSERT_TRUE(nav.Active()) << nav.LastError();
  ASSERT_TRUE(Pump([&] { return nav.isVisible() && nav.OverlayWindow() != 0 && WmState(nav.OverlayWindow()) == 1; }));
  const x11::XWindow overlay = nav.OverlayWindow();
  const auto form = [&] { return static_cast<x11::XWindow>(host.form->winId()); };
  auto stacking = [&] {
    return "the manager's stacking, bottom to top: " +
           Names(ClientStacking(), {{form(), "form"}, {overlay, "overlay"}, {otherWindow, "other"}}) +
           "; the root's children:" + RootChildren();
  };

  for (const char* show : {"first", "again"}) {
    SCOPED_TRACE(show);
    if (other) {
      ASSERT_NO_FATAL_FAILURE(TypeInto(*other));
    }
    host.form->show();
    ASSERT_TRUE(Pump([&] { return WmState(form()) == 1; }));
    ASSERT_TRUE(Settle());
    if (other) {
      ASSERT_EQ(x11::FocusWindow(), other->window()) << "the manager was to keep the focus in the other program";
    }
    EXPECT_TRUE(OverlayRightAbove(overlay, form(), otherWindow)) << stacking();
    EXPECT_EQ(x11::TransientFor(overlay), form());
    // The form's panel through the cut (the highlight follows the form to
    // where the manager put it), the message box, and the other window
    // undimmed where it lies over the form.
    const QPoint panelCentre = host.panel->mapToGlobal(QPoint(100, 60));
    QPoint overlap;
    if (other) {
      const x11::Rect r = x11::WindowRect(other->window());
      const QRect shared = QRect(r.x, r.y, r.width, r.height) & host.form->geometry();
      ASSERT_FALSE(shared.isEmpty());
      overlap = shared.center();
    }
    EXPECT_TRUE(ScreenShows(std::string("hosted_first_show_") + row.name + "_" + show, [&](const QImage& shot) {
      return QColor(shot.pixel(panelCentre)) == kPanel && ShowsBox(shot) &&
             (!other || QColor(shot.pixel(overlap)) == kOtherProgram);
    })) << stacking();
    host.form->hide();
    ASSERT_TRUE(Pump([&] { return WmState(form()) == 0 && !x11::IsWindowEnabled(form()); }));
  }
  nav.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    FirstShows, HostedBeforeFirstShow,
    ::testing::Values(FirstShowRow{"Alone", false}, FirstShowRow{"BesideAnotherProgram", true}),
    [](const ::testing::TestParamInfo<FirstShowRow>& param) { return std::string(param.param.name); });

}  // namespace

// The X11 stand-ins against real X clients on a virtual display: windows
// made by a second process, XTest input seen by an X client, key grabs held
// by another client, and messages that follow a window's property.
#include <gtest/gtest.h>
// After gtest: Xlib defines None, Bool and Status as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/MessageWindow.h"
#include "platform/x11/HotKeys.h"
#include "platform/x11/Input.h"
#include "platform/x11/WindowMessages.h"
#include "platform/x11/Windows.h"
#include "platform/x11/XvfbDisplay.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
namespace x11 = platform::x11;
using namespace std::chrono_literals;

// Static initialisation registers the environment before the tests run, and GoogleTest owns and
// deletes it. `false` leaves the compositor out.
[[maybe_unused]] auto* const g_display = ::testing::AddGlobalTestEnvironment(new vltest::XvfbEnvironment(false));

constexpr uint32_t kTriple = platform::WM_USER + 1;
constexpr unsigned VK_F11 = 0x7A;
constexpr unsigned VK_F12 = 0x7B;

// Creates a window without mapping it; requests may stay in Xlib's buffer until the caller syncs.
// override_redirect keeps a window manager from moving or reparenting it, so the coordinates and
// stacking the tests count on hold.
Window MakeWindow(Display* d, Window parent, const char* cls, const char* title, int x, int y, int w, int h) {
  XSetWindowAttributes a{};
  a.background_pixel = 0x336699;
  a.override_redirect = True;
  Window win = XCreateWindow(d, parent, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
  XClassHint hint{const_cast<char*>("vltest"), const_cast<char*>(cls)};
  XSetClassHint(d, win, &hint);
  XStoreName(d, win, title);
  // Xlib reads 32-bit property data as an array of long, even where long has 64 bits, so an int
  // would not do here.
  const long pid = ::getpid();
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  return win;
}

// A second X client: top-level "Alpha" (two children) above "Beta"
// (unmapped), "Gamma" on top; Alpha's answering message window. Writes the
// window ids into args[0], waits until args[1] exists.
VLTEST_CHILD_MAIN(x_client) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 2;
  const Window root = DefaultRootWindow(d);
  // A new window goes on top of its siblings, so the creation order Beta, Alpha, Gamma gives the
  // stacking from bottom to top, and child2 lies above child1.
  Window beta = MakeWindow(d, root, "VLTestB", "Beta", 0, 0, 100, 100);
  Window alpha = MakeWindow(d, root, "VLTestA", "Alpha", 10, 20, 300, 200);
  Window child1 = MakeWindow(d, alpha, "VLTestChild1", "One", 0, 0, 100, 100);
  Window child2 = MakeWindow(d, alpha, "VLTestChild2", "Two", 150, 50, 100, 100);
  Window gamma = MakeWindow(d, root, "VLTestG", "Gamma", 500, 400, 50, 50);
  XMapWindow(d, child1);
  XMapWindow(d, child2);
  XMapWindow(d, alpha);
  XMapWindow(d, gamma);
  // The ids are used over other connections, so the server must have handled these requests before
  // the ids are given out.
  XSync(d, False);
  auto window = platform::MessageWindow::Create("VLTestAnswer", "", [](const platform::WindowMessage& m) -> int64_t {
    return m.message == kTriple ? static_cast<int64_t>(m.wParam) * 3 : 0;
  });
  x11::PublishMessageWindow(alpha, window->handle());
  x11::Sync();
  // Written under another name and then renamed: the parent waits for the file to exist and must
  // not read half a line of ids.
  std::ofstream(args.at(0) + ".tmp") << alpha << ' ' << beta << ' ' << child1 << ' ' << child2 << ' ' << gamma;
  fs::rename(args.at(0) + ".tmp", args.at(0));
  while (!fs::exists(args.at(1))) std::this_thread::sleep_for(20ms);
  XCloseDisplay(d);
  return 0;
}

// Another client holding Shift+Ctrl+F12; ends when args[0] exists.
VLTEST_CHILD_MAIN(key_holder) {
  // args[1] is created once the grab is held, so the parent can wait for it before it tries the
  // same key. A failed grab ends the child with 3, without that file.
  auto keys = x11::HotKeys::Create();
  if (!keys || !keys->RegisterHotKey(1, x11::MOD_SHIFT | x11::MOD_CONTROL, VK_F12)) return 3;
  vltest::WriteFile(args.at(1), "held");
  while (!fs::exists(args.at(0))) std::this_thread::sleep_for(20ms);
  return 0;
}

struct ClientWindows {
  x11::XWindow alpha = 0, beta = 0, child1 = 0, child2 = 0, gamma = 0;
};

// Runs a fresh x_client for each test. SetUp waits for the ids file, TearDown creates the stop
// file and expects the child to exit with 0, so a test that ends the child itself has to leave
// another one in child_.
class X11Client : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x11::Connected());
    const fs::path ids = vltest::TempDir() / "ids";
    // A leftover ids file would end the wait below with old window ids, and a leftover stop file
    // would let the child exit at once.
    fs::remove(ids);
    fs::remove(stop_);
    child_ = vltest::SpawnChild("x_client", {ids.string(), stop_.string()});
    ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(ids); }));
    std::istringstream in(vltest::ReadFile(ids));
    in >> w_.alpha >> w_.beta >> w_.child1 >> w_.child2 >> w_.gamma;
  }
  void TearDown() override {
    vltest::WriteFile(stop_, "");
    EXPECT_EQ(child_.Wait(), 0);
  }
  fs::path stop_ = vltest::TempDir() / "stop";
  vltest::Child child_;
  ClientWindows w_;
};

TEST_F(X11Client, WindowsOfAnotherProcessInStackingOrder) {
  const auto top = x11::TopLevelWindows();
  // A window that is not in the list gets the index top.size(), which is why Gamma's presence is
  // asserted before the order is compared.
  auto position = [&](x11::XWindow w) { return std::find(top.begin(), top.end(), w) - top.begin(); };
  ASSERT_LT(position(w_.gamma), static_cast<long>(top.size()));
  EXPECT_LT(position(w_.gamma), position(w_.alpha));  // topmost first
  EXPECT_LT(position(w_.alpha), position(w_.beta));
  EXPECT_EQ(x11::ChildWindows(w_.alpha), (std::vector<x11::XWindow>{w_.child2, w_.child1}));
  EXPECT_EQ(x11::ParentWindow(w_.child1), w_.alpha);
  EXPECT_EQ(x11::TopLevelOf(w_.child2), w_.alpha);

  EXPECT_EQ(x11::WindowClass(w_.alpha), "VLTestA");
  EXPECT_EQ(x11::WindowTitle(w_.alpha), "Alpha");
  EXPECT_EQ(x11::WindowClass(w_.child2), "VLTestChild2");
  EXPECT_EQ(x11::WindowProcessId(w_.alpha), child_.pid());
  // The rectangle is in root coordinates: Alpha's origin 10,20 plus the child's offset 150,50
  // gives 160,70.
  EXPECT_EQ(x11::WindowRect(w_.child2), (x11::Rect{160, 70, 100, 100}));

  EXPECT_TRUE(x11::IsWindow(w_.beta));
  EXPECT_FALSE(x11::IsWindowEnabled(w_.beta));
  EXPECT_TRUE(x11::IsWindowEnabled(w_.alpha));

  // Child2 covers x 160 to 259 and y 70 to 169, so it is hit at 170,80. At 50,180 the point is
  // inside Alpha but below child1, which ends at y 119. No mapped top-level window covers 900,10,
  // and that is reported as 0.
  EXPECT_EQ(x11::WindowFromPoint(170, 80), w_.child2);
  EXPECT_EQ(x11::WindowFromPoint(50, 180), w_.alpha);
  EXPECT_EQ(x11::WindowFromPoint(510, 410), w_.gamma);
  EXPECT_EQ(x11::WindowFromPoint(900, 10), 0u);

  EXPECT_EQ(x11::WorkArea(), (x11::Rect{0, 0, 1024, 768}));

  // A window that went away is no window, and asking about it is harmless.
  vltest::WriteFile(stop_, "");
  ASSERT_EQ(child_.Wait(), 0);
  EXPECT_TRUE(vltest::WaitUntil([&] { return !x11::IsWindow(w_.alpha); }));
  EXPECT_EQ(x11::WindowClass(w_.alpha), "");
  EXPECT_EQ(x11::WindowProcessId(w_.alpha), 0);
  EXPECT_TRUE(x11::ChildWindows(w_.alpha).empty());
  // The stop file already exists, so this child makes its windows and exits by itself; TearDown
  // then gets its 0.
  child_ = vltest::SpawnChild("x_client", {(vltest::TempDir() / "ids2").string(), stop_.string()});  // for TearDown
}

TEST_F(X11Client, RestackingAndTransientFor) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window mine = MakeWindow(d, DefaultRootWindow(d), "VLTestMine", "Mine", 0, 0, 400, 300);
  XMapRaised(d, mine);
  XSync(d, False);
  auto order = [] { return x11::TopLevelWindows(); };
  auto index = [&](x11::XWindow w) {
    auto top = order();
    return std::find(top.begin(), top.end(), w) - top.begin();
  };
  ASSERT_LT(index(mine), index(w_.gamma));

  ASSERT_TRUE(x11::RestackAbove(mine, w_.beta));
  EXPECT_EQ(index(mine) + 1, index(w_.beta));  // directly above
  EXPECT_GT(index(mine), index(w_.alpha));
  EXPECT_EQ(x11::WindowFromPoint(5, 5), mine);           // Beta is below, nothing else there
  EXPECT_EQ(x11::WindowFromPoint(50, 100), w_.child1);   // Alpha covers it

  ASSERT_TRUE(x11::RestackAbove(mine, 0));
  EXPECT_EQ(index(mine), static_cast<long>(order().size()) - 1);

  ASSERT_TRUE(x11::SetTransientFor(mine, w_.alpha));
  EXPECT_EQ(x11::TransientFor(mine), w_.alpha);
  ASSERT_TRUE(x11::SetTransientFor(mine, 0));
  EXPECT_EQ(x11::TransientFor(mine), 0u);
  XDestroyWindow(d, mine);
  XCloseDisplay(d);
}

TEST_F(X11Client, FocusRaisingAndTheStackingWatch) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window mine = MakeWindow(d, DefaultRootWindow(d), "VLTestMine", "Mine", 0, 0, 400, 300);
  XMapRaised(d, mine);
  XSync(d, False);
  auto index = [](x11::XWindow w) {
    auto top = x11::TopLevelWindows();
    return std::find(top.begin(), top.end(), w) - top.begin();
  };

  // The focus is told as the top-level window that holds it.
  ASSERT_TRUE(x11::SetFocusWindow(w_.child2));
  EXPECT_EQ(x11::FocusWindow(), w_.alpha);
  ASSERT_TRUE(x11::SetFocusWindow(mine));
  EXPECT_EQ(x11::FocusWindow(), mine);
  ASSERT_TRUE(x11::RaiseWindow(w_.alpha));
  EXPECT_EQ(index(w_.alpha), 0);
  EXPECT_FALSE(x11::RaiseWindow(0));

  // Every kind of change of the top-level order by another client is told.
  auto watch = x11::StackingWatch::Create();
  ASSERT_NE(watch, nullptr);
  // The raise above happened before the watch was created and must not be reported, or the first
  // case could pass without its own change.
  EXPECT_FALSE(watch->TakeChanges());  // nothing yet
  // Waits up to 50 ms per try for the descriptor, then asks the watch whatever poll() returned,
  // until a change is told or WaitUntil gives up.
  auto told = [&] {
    return vltest::WaitUntil([&] {
      pollfd p{watch->fd(), POLLIN, 0};
      ::poll(&p, 1, 50);
      return watch->TakeChanges();
    });
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  Window extra = 0;
  // The cases run in order and build on each other: Alpha was raised last, so raising `mine`
  // really moves it; Gamma is mapped again after the unmap; the last case destroys the window the
  // one before it made.
  const Case cases[] = {
      {"raised", [&] { XRaiseWindow(d, mine); }},
      {"restacked above a sibling", [&] { x11::RestackAbove(mine, w_.beta); }},
      {"lowered", [&] { XLowerWindow(d, mine); }},
      {"unmapped", [&] { XUnmapWindow(d, w_.gamma); }},
      {"mapped", [&] { XMapWindow(d, w_.gamma); }},
      {"created", [&] { extra = MakeWindow(d, DefaultRootWindow(d), "VLTestExtra", "Extra", 0, 0, 10, 10); }},
      {"destroyed", [&] { XDestroyWindow(d, extra); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // The changes go out over two connections, `d` and the module's own, so both are synced before
    // the watch is asked.
    XSync(d, False);
    x11::Sync();
    EXPECT_TRUE(told());
  }
  XDestroyWindow(d, mine);
  XCloseDisplay(d);
}

TEST_F(X11Client, MessagesFollowTheWindowsProperty) {
  EXPECT_NE(x11::MessageWindowOf(w_.alpha), 0u);
  // 14 * 3 = 42 shows that the message reached the handler in the child by way of the property on
  // Alpha. Beta has no such property.
  auto result = x11::SendMessageTimeout(w_.alpha, kTriple, 14, 0, vltest::kHangBound);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.result, 42);
  EXPECT_EQ(x11::SendMessageTimeout(w_.beta, kTriple, 1, 0, vltest::kHangBound).status, platform::SendStatus::NoWindow);
  EXPECT_EQ(x11::SendMessageTimeout(0x7fffff, kTriple, 1, 0, vltest::kHangBound).status,
            platform::SendStatus::NoWindow);
}

TEST(X11Input, XTestMovesClicksAndTypesForAnXClient) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window win = MakeWindow(d, DefaultRootWindow(d), "VLTestInput", "Input", 100, 100, 200, 200);
  XSelectInput(d, win, ButtonPressMask | ButtonReleaseMask | KeyPressMask);
  XMapRaised(d, win);
  XSync(d, False);

  ASSERT_TRUE(x11::SetCursorPos(150, 160));
  x11::Point p;
  ASSERT_TRUE(x11::GetCursorPos(&p));
  EXPECT_EQ(p, (x11::Point{150, 160}));
  // Nothing else here gives this window the keyboard focus, so without this the typed key would
  // not be sure to reach it. The sync is needed because the input is sent over another connection.
  XSetInputFocus(d, win, RevertToParent, CurrentTime);
  XSync(d, False);
  ASSERT_TRUE(x11::MouseLeftDown());
  ASSERT_TRUE(x11::MouseLeftUp());
  ASSERT_TRUE(x11::SendKey('Q', x11::MOD_SHIFT | x11::MOD_CONTROL));

  std::vector<XEvent> events;
  ASSERT_TRUE(vltest::WaitUntil([&] {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      events.push_back(e);
    }
    return events.size() >= 3;
  }));
  ASSERT_EQ(events[0].type, ButtonPress);
  EXPECT_EQ(events[0].xbutton.button, 1u);
  // Relative to the window at 100,100: 150 - 100 = 50 and 160 - 100 = 60.
  EXPECT_EQ(events[0].xbutton.x, 50);
  EXPECT_EQ(events[0].xbutton.y, 60);
  EXPECT_EQ(events[1].type, ButtonRelease);
  // Shift and Ctrl go down before Q; Q arrives with both held.
  const XEvent* q = nullptr;
  for (const auto& e : events) {
    if (e.type == KeyPress && XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0) == XK_q) q = &e;
  }
  // `q` points into `events`. Reading goes on only while q is null, so the vector cannot grow and
  // move the event afterwards.
  ASSERT_TRUE(vltest::WaitUntil([&] {
    while (q == nullptr && XPending(d) > 0) {
      events.emplace_back();
      XNextEvent(d, &events.back());
      if (events.back().type == KeyPress && XLookupKeysym(&events.back().xkey, 0) == XK_q) q = &events.back();
    }
    return q != nullptr;
  }));
  EXPECT_EQ(q->xkey.state & (ShiftMask | ControlMask), static_cast<unsigned>(ShiftMask | ControlMask));
  XCloseDisplay(d);
}

TEST(X11HotKeys, AKeyHeldByAnotherClientIsTakenAndPressesArriveAsHotKeys) {
  const uint32_t atom = x11::GlobalAddAtom("RegMy_TOOL_HOTKEY");
  ASSERT_GE(atom, 0xC000u);
  // Same atom for a different case: the names are compared without regard to case. The id is the
  // offset from 0xC000, so 0xC005 would give 5.
  EXPECT_EQ(x11::GlobalAddAtom("regmy_tool_hotkey"), atom);
  const int id = static_cast<int>(atom - 0xC000);

  const fs::path stop = vltest::TempDir() / "stop-holder";
  const fs::path held = vltest::TempDir() / "held";
  auto holder = vltest::SpawnChild("key_holder", {stop.string(), held.string()});
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(held); }));

  auto keys = x11::HotKeys::Create();
  ASSERT_NE(keys, nullptr);
  // The refusal must not use up the id, since the next line registers another key under it.
  EXPECT_FALSE(keys->RegisterHotKey(id, x11::MOD_SHIFT | x11::MOD_CONTROL, VK_F12));  // taken
  ASSERT_TRUE(keys->RegisterHotKey(id, x11::MOD_SHIFT | x11::MOD_CONTROL, VK_F11));
  EXPECT_FALSE(keys->RegisterHotKey(id, x11::MOD_ALT, VK_F11));  // the id is in use

  // Sent first, so a wrongly matched press would come in ahead of the right one; the count and the
  // modifiers below would show it.
  ASSERT_TRUE(x11::SendKey(VK_F11, x11::MOD_SHIFT));  // not the registered combination
  ASSERT_TRUE(x11::SendKey(VK_F11, x11::MOD_SHIFT | x11::MOD_CONTROL));
  std::vector<x11::HotKeyEvent> events;
  ASSERT_TRUE(vltest::WaitUntil([&] {
    auto more = keys->ReadEvents();
    events.insert(events.end(), more.begin(), more.end());
    return !events.empty();
  }));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, id);
  EXPECT_EQ(events[0].virtualKey, VK_F11);
  EXPECT_EQ(events[0].modifiers, x11::MOD_SHIFT | x11::MOD_CONTROL);

  // Once the other client lets go, the key can be had.
  vltest::WriteFile(stop, "");
  // The X server releases a client's grabs when its connection closes, so the holder must be gone
  // before F12 is tried again.
  ASSERT_EQ(holder.Wait(), 0);
  ASSERT_TRUE(keys->UnregisterHotKey(id));
  EXPECT_FALSE(keys->UnregisterHotKey(id));
  EXPECT_TRUE(keys->RegisterHotKey(id, x11::MOD_SHIFT | x11::MOD_CONTROL, VK_F12));
}

}  // namespace

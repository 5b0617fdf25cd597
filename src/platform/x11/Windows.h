// The X11 window system as the guide overlay sees windows: top-level windows
// in stacking order, their children, classes, titles and owning processes,
// the window at a point, restacking and transient-for, and the work area.
//
// Functions use one process-wide connection to the display named by
// $DISPLAY, opened on first use (Connected() tells whether that worked; all
// functions then answer "none"). X errors about windows that went away are
// absorbed: a window that vanished is simply not a window any more.
// Call from one thread (the GUI thread).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace platform::x11 {

using XWindow = unsigned long;  // the X resource id; 0 = none

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

bool Connected();
XWindow RootXWindow();
// Whether a window manager runs on the screen (one owns its WM_Sn selection).
bool WindowManagerRuns();

// The top-level windows, topmost first (the order of "next window below"):
// the children of the root when no window manager runs; under one, the
// clients (the windows with WM_STATE) in their frames' stacking order, and
// the root's children that hold no client (windows the manager leaves
// alone) as themselves.
std::vector<XWindow> TopLevelWindows();
// Children of a window, topmost first.
std::vector<XWindow> ChildWindows(XWindow window);
XWindow ParentWindow(XWindow window);  // 0 for the root or a window that is gone
// The top-level window (one of TopLevelWindows) a window belongs to: under a
// window manager the client that holds it, or that its frame holds.
XWindow TopLevelOf(XWindow window);

// WM_CLASS's class part ("" when unset).
std::string WindowClass(XWindow window);
// _NET_WM_NAME (UTF-8), else WM_NAME.
std::string WindowTitle(XWindow window);
bool IsWindow(XWindow window);
// Enabled = mapped (a window that cannot show cannot be used).
bool IsWindowEnabled(XWindow window);
// The process that owns a window (_NET_WM_PID); 0 when it does not say.
ProcessId WindowProcessId(XWindow window);
// Position in root coordinates and size; nullopt-like empty rect when gone.
Rect WindowRect(XWindow window);

// The deepest viewable window that takes input at a root point (input shapes
// are honoured); 0 when none (the root itself counts as none).
XWindow WindowFromPoint(int x, int y);

// Puts `window` directly above `sibling` (both top-level) in the stacking
// order; without a sibling, at the bottom. Under a window manager both are
// requests the manager grants as it sees fit (openbox takes "above a
// sibling" as a plain raise).
bool RestackAbove(XWindow window, XWindow sibling);
bool SetTransientFor(XWindow window, XWindow owner);
XWindow TransientFor(XWindow window);

// What the window manager made of a top-level window (its WM_STATE):
// unmanaged while it does not manage the window (unmapped, or no manager
// runs), else shown normally or iconic (minimised).
enum class ManagedState { Unmanaged, Normal, Iconic };
ManagedState WindowManagedState(XWindow window);
// Whether the window's next mapping asks to come up iconic or normal (the
// initial state of its WM_HINTS); its other hints stay.
bool SetInitialState(XWindow window, bool iconic);

// Gives a window the keyboard focus (it must be viewable).
bool SetFocusWindow(XWindow window);
// The top-level window that holds the keyboard focus (0 when none).
XWindow FocusWindow();
// Puts a top-level window at the top of the stacking order.
bool RaiseWindow(XWindow window);

// The primary screen's work area (_NET_WORKAREA when a window manager
// publishes it, else the whole screen).
Rect WorkArea();

// Flushes requests and waits until the server has handled them.
void Sync();

// Tells about changes of the top-level stacking order made by any client:
// a window restacked, mapped, unmapped, created or destroyed under the root.
// It has a connection of its own; a program watches fd() (a QSocketNotifier
// in a Qt program) and calls TakeChanges when it is readable.
class StackingWatch {
 public:
  // nullptr when the display cannot be opened.
  static std::unique_ptr<StackingWatch> Create();
  StackingWatch(const StackingWatch&) = delete;
  StackingWatch& operator=(const StackingWatch&) = delete;
  ~StackingWatch();

  int fd() const;
  // Reads what arrived (does not wait); true when the order may have changed.
  bool TakeChanges();

  struct Impl;

 private:
  explicit StackingWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::x11

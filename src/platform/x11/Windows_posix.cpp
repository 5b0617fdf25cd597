/*
 * Asks the X server about windows and sends it changes, over one shared connection. The usual path
 * is to get the connection, return an empty answer without it, open an ErrorTrap, make the
 * requests and then ask trap.error(), whose round trip shows whether the window vanished
 * meanwhile. Under a window manager the root's children may be frames, so ClientOf and TopLevelOf
 * translate between a frame and the client inside it. The trap state is global and has no lock,
 * which ties these calls to one thread. StackingWatch opens its own connection, so its events do
 * not mix with the shared one's.
 */
#include "platform/x11/Windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "platform/x11/XConnection.h"

namespace platform::x11 {
namespace detail {
namespace {

// First X error code since the outermost trap opened, 0 for none. Nested traps share it, so an
// inner error() also reports a failure from earlier in the outer trap.
int g_firstError = 0;
int g_trapDepth = 0;
// The handler that was in force before the outermost trap.
XErrorHandler g_outerHandler = nullptr;

// Returning lets the program go on, where Xlib's default handler would exit. Xlib ignores the
// value returned.
int RecordError(Display*, XErrorEvent* event) {
  if (g_firstError == 0) g_firstError = event->error_code;
  return 0;
}

}  // namespace

// Errors about windows that vanished between two requests are part of normal
// life here: they are recorded for the trap around the request, never fatal.
void InstallErrorHandler() {
  // Runs once per process, so a handler that a toolkit sets later is not replaced by further
  // calls; a trap covers that case.
  static const bool installed = [] {
    XSetErrorHandler(&RecordError);
    return true;
  }();
  (void)installed;
}

// The result of the first call is kept, failure included: after a failed open, later calls return
// nullptr without trying again.
Display* SharedDisplay() {
  static Display* display = [] {
    InstallErrorHandler();
    return XOpenDisplay(nullptr);
  }();
  return display;
}

// Another library of the process (a toolkit) may set its own handler after
// ours; a trap puts ours in place for its requests and gives the handler
// back afterwards.
ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  InstallErrorHandler();
  if (g_trapDepth++ == 0) {
    // Errors of requests sent before the trap must reach the handler that was in force for them.
    // Without this sync they would arrive later and count as the trap's own.
    if (display_ != nullptr) XSync(display_, False);
    g_outerHandler = XSetErrorHandler(&RecordError);
    g_firstError = 0;
  }
}

ErrorTrap::~ErrorTrap() {
  // X errors arrive some time after their requests, so those of the trap's last requests are
  // awaited while RecordError is still in place.
  if (display_ != nullptr) XSync(display_, False);
  if (--g_trapDepth == 0 && g_outerHandler != nullptr && g_outerHandler != &RecordError) {
    XSetErrorHandler(g_outerHandler);
  }
}

int ErrorTrap::error() {
  if (display_ != nullptr) XSync(display_, False);
  return g_firstError;
}

// False makes the server create a missing atom, so a name no client has used yet still gives a
// valid one.
Atom InternAtom(Display* display, const char* name) { return XInternAtom(display, name, False); }

}  // namespace detail

namespace {
using detail::ErrorTrap;
using detail::SharedDisplay;

// One 32-bit property value (CARDINAL or WINDOW); false when unset.
bool ReadCardinal(Display* display, XWindow window, Atom property, Atom type, unsigned long* value) {
  ErrorTrap trap(display);
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Length 1 asks for the first 32-bit item. A longer property, such as WM_STATE with its two
  // fields, still gives count 1 and leaves the remainder in `after`.
  const int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format,
                                        &count, &after, &data);
  bool ok = status == Success && actualType == type && format == 32 && count == 1 && data != nullptr;
  // Xlib hands out format 32 items as longs, whatever the size of long, hence the cast.
  if (ok) *value = *reinterpret_cast<unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return ok && trap.error() == 0;
}

std::vector<XWindow> QueryChildren(XWindow window) {
  std::vector<XWindow> result;
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0) return result;
  ErrorTrap trap(display);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
    // The server lists bottom to top.
    for (unsigned int i = count; i > 0; --i) result.push_back(children[i - 1]);
  }
  if (children != nullptr) XFree(children);
  // An error discards the whole list, so callers get a complete list or an empty one.
  if (trap.error() != 0) result.clear();
  return result;
}

// Whether a window manager runs on the display's screen: one owns the
// screen's WM_Sn selection.
bool ManagerRuns(Display* display) {
  // Screen 0 gives "WM_S0".
  const std::string selection = "WM_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, detail::InternAtom(display, selection.c_str())) != None;
}

// Whether a window carries WM_STATE: a client window of the window manager.
// Call inside an error trap.
bool HasWmState(Display* display, XWindow window) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Length 0 fetches no data: the reply's type alone tells whether the property exists, and it is
  // None when it does not.
  const int status = XGetWindowProperty(display, window, detail::InternAtom(display, "WM_STATE"), 0, 0, False,
                                        AnyPropertyType, &actualType, &format, &count, &after, &data);
  if (data != nullptr) XFree(data);
  return status == Success && actualType != None;
}

// The client a window manager's frame holds: the first window with WM_STATE
// below it, nearest levels first (a frame holds its client directly or a
// level or two down); 0 when there is none. Call inside an error trap.
XWindow ClientBelow(Display* display, XWindow frame) {
  std::vector<XWindow> level{frame};
  // Four rounds test the levels from the frame's children down to their great-grandchildren. The
  // frame itself is not tested here; ClientOf does that first.
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<XWindow> next;
    for (XWindow parent : level) {
      Window root = 0, up = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display, parent, &root, &up, &children, &count) != 0) {
        for (unsigned int i = count; i > 0; --i) next.push_back(children[i - 1]);
      }
      if (children != nullptr) XFree(children);
    }
    // The whole level is gathered before any of it is tested, so a client one level down wins over
    // one nested deeper in a sibling.
    for (XWindow window : next) {
      if (HasWmState(display, window)) return window;
    }
    level = std::move(next);
  }
  return 0;
}

// What a child of the root stands for among the top-level windows: under a
// window manager, a frame stands for the client it holds; a window that is
// no frame (a client not reparented, a window the manager does not manage)
// stands for itself. Call inside an error trap.
XWindow ClientOf(Display* display, XWindow rootChild) {
  if (HasWmState(display, rootChild)) return rootChild;
  const XWindow client = ClientBelow(display, rootChild);
  return client != 0 ? client : rootChild;
}

}  // namespace

bool Connected() { return SharedDisplay() != nullptr; }

bool WindowManagerRuns() {
  Display* display = SharedDisplay();
  return display != nullptr && ManagerRuns(display);
}

XWindow RootXWindow() {
  Display* display = SharedDisplay();
  return display != nullptr ? DefaultRootWindow(display) : 0;
}

std::vector<XWindow> TopLevelWindows() {
  std::vector<XWindow> windows = QueryChildren(RootXWindow());
  Display* display = SharedDisplay();
  if (display == nullptr || !ManagerRuns(display)) return windows;
  // A window that goes meanwhile answers no property and no children: it
  // stands for itself, as it would have a moment earlier.
  ErrorTrap trap(display);
  // Replacing in place keeps the stacking order of the frames for their clients.
  for (XWindow& window : windows) window = ClientOf(display, window);
  return windows;
}

std::vector<XWindow> ChildWindows(XWindow window) { return QueryChildren(window); }

XWindow ParentWindow(XWindow window) {
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0 || window == RootXWindow()) return 0;
  ErrorTrap trap(display);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  const bool ok = XQueryTree(display, window, &root, &parent, &children, &count) != 0;
  if (children != nullptr) XFree(children);
  return ok && trap.error() == 0 ? parent : 0;
}

// Climbs parent by parent. With a button in client C in frame F, the button has no WM_STATE, its
// parent C has it, and C is returned. Starting at F, the parent is the root, so ClientOf looks
// down and finds C as well. The root itself, or a window that vanishes on the way, ends the climb
// with 0.
XWindow TopLevelOf(XWindow window) {
  const XWindow root = RootXWindow();
  Display* display = SharedDisplay();
  const bool managed = display != nullptr && ManagerRuns(display);
  while (window != 0) {
    if (managed) {
      ErrorTrap trap(display);
      if (HasWmState(display, window) && trap.error() == 0) return window;  // the client itself, or inside it
    }
    const XWindow parent = ParentWindow(window);
    if (parent == root) {
      if (!managed) return window;
      ErrorTrap trap(display);
      const XWindow client = ClientOf(display, window);  // a frame, or a window the manager leaves alone
      return trap.error() == 0 ? client : 0;
    }
    window = parent;
  }
  return 0;
}

std::string WindowClass(XWindow window) {
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0) return {};
  ErrorTrap trap(display);
  XClassHint hint{};
  std::string result;
  if (XGetClassHint(display, window, &hint) != 0) {
    if (hint.res_class != nullptr) result = hint.res_class;
  }
  // Xlib allocates both strings, so both are freed although just the class is used.
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return trap.error() == 0 ? result : std::string();
}

std::string WindowTitle(XWindow window) {
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0) return {};
  ErrorTrap trap(display);
  const Atom utf8 = detail::InternAtom(display, "UTF8_STRING");
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string result;
  // The length counts 32-bit units: 4096 of them are 16384 bytes, and a longer title is cut there.
  // A property that is set but empty gives an empty title without trying WM_NAME.
  if (XGetWindowProperty(display, window, detail::InternAtom(display, "_NET_WM_NAME"), 0, 4096, False, utf8,
                         &actualType, &format, &count, &after, &data) == Success &&
      actualType == utf8 && format == 8 && data != nullptr) {
    result.assign(reinterpret_cast<char*>(data), count);
  } else {
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) result = name;
    if (name != nullptr) XFree(name);
  }
  if (data != nullptr) XFree(data);
  return trap.error() == 0 ? result : std::string();
}

bool IsWindow(XWindow window) {
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0) return false;
  ErrorTrap trap(display);
  XWindowAttributes attributes{};
  const bool ok = XGetWindowAttributes(display, window, &attributes) != 0;
  return ok && trap.error() == 0;
}

bool IsWindowEnabled(XWindow window) {
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0) return false;
  ErrorTrap trap(display);
  XWindowAttributes attributes{};
  const bool ok = XGetWindowAttributes(display, window, &attributes) != 0;
  // A mapped window inside an unmapped parent is IsUnviewable, not IsUnmapped, and so counts as
  // enabled.
  return ok && trap.error() == 0 && attributes.map_state != IsUnmapped;
}

ProcessId WindowProcessId(XWindow window) {
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0) return 0;
  unsigned long pid = 0;
  if (!ReadCardinal(display, window, detail::InternAtom(display, "_NET_WM_PID"), XA_CARDINAL, &pid)) return 0;
  return static_cast<ProcessId>(pid);
}

Rect WindowRect(XWindow window) {
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0) return {};
  ErrorTrap trap(display);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0) return {};
  int x = 0, y = 0;
  Window child = 0;
  // Translating the window's own (0, 0) adds up the offsets of its ancestors. A client at (5, 20)
  // in a borderless frame at (100, 50) gives (105, 70); its attributes alone would give the
  // position within the frame.
  if (XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) == 0) return {};
  if (trap.error() != 0) return {};
  return Rect{x, y, attributes.width, attributes.height};
}

XWindow WindowFromPoint(int x, int y) {
  Display* display = SharedDisplay();
  if (display == nullptr) return 0;
  ErrorTrap trap(display);
  const Window root = DefaultRootWindow(display);
  Window current = root;
  // Each round goes one level down, to the child of `current` that holds the point. The point is
  // translated from the root every time, so cx and cy need not be carried over. The limit ends the
  // walk even if the tree keeps changing.
  for (int depth = 0; depth < 64; ++depth) {
    int cx = 0, cy = 0;
    Window child = 0;
    if (XTranslateCoordinates(display, root, current, x, y, &cx, &cy, &child) == 0 || child == 0) break;
    current = child;
  }
  if (trap.error() != 0) return 0;
  return current == root ? 0 : current;
}

bool RestackAbove(XWindow window, XWindow sibling) {
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0) return false;
  ErrorTrap trap(display);
  XWindowChanges changes{};
  // CWSibling may be set only along with a sibling. Without one, Below means under all siblings,
  // that is, the bottom.
  unsigned int mask = CWStackMode;
  if (sibling != 0) {
    changes.sibling = sibling;
    changes.stack_mode = Above;
    mask |= CWSibling;
  } else {
    changes.stack_mode = Below;
  }
  // A framed client is no sibling of other clients, so the server may refuse a plain restack with
  // BadMatch. This call then sends the request to the root for the manager instead. A true result
  // means that no X error came, not that the order changed.
  XReconfigureWMWindow(display, window, DefaultScreen(display), mask, &changes);
  return trap.error() == 0;
}

bool SetTransientFor(XWindow window, XWindow owner) {
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0) return false;
  ErrorTrap trap(display);
  if (owner != 0) {
    // The server stores the owner's id without checking that such a window exists.
    XSetTransientForHint(display, window, owner);
  } else {
    XDeleteProperty(display, window, XA_WM_TRANSIENT_FOR);
  }
  return trap.error() == 0;
}

XWindow TransientFor(XWindow window) {
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0) return 0;
  ErrorTrap trap(display);
  Window owner = 0;
  if (XGetTransientForHint(display, window, &owner) == 0) owner = 0;
  return trap.error() == 0 ? owner : 0;
}

ManagedState WindowManagedState(XWindow window) {
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0) return ManagedState::Unmanaged;
  const Atom wmState = detail::InternAtom(display, "WM_STATE");
  // Its first field is the state (its second the icon window).
  unsigned long state = WithdrawnState;
  // The property's type is the WM_STATE atom too, so the same atom is passed as name and as type.
  if (!ReadCardinal(display, window, wmState, wmState, &state)) return ManagedState::Unmanaged;
  if (state == NormalState) return ManagedState::Normal;
  // WithdrawnState, or a value not known here, counts as unmanaged.
  return state == IconicState ? ManagedState::Iconic : ManagedState::Unmanaged;
}

bool SetInitialState(XWindow window, bool iconic) {
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0) return false;
  ErrorTrap trap(display);
  XWMHints* hints = XGetWMHints(display, window);
  // Stands in when the window has no hints yet: all flags are clear, so StateHint becomes the only
  // one set.
  XWMHints none{};
  XWMHints& use = hints != nullptr ? *hints : none;
  use.flags |= StateHint;
  use.initial_state = iconic ? IconicState : NormalState;
  // Writes the whole property anew, which is why the hints read above are changed and sent back
  // rather than replaced.
  XSetWMHints(display, window, &use);
  if (hints != nullptr) XFree(hints);
  return trap.error() == 0;
}

bool SetFocusWindow(XWindow window) {
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0) return false;
  ErrorTrap trap(display);
  // A window that is not viewable makes the server answer BadMatch, which gives false. With
  // CurrentTime the request is not dropped as older than the last focus change.
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  return trap.error() == 0;
}

XWindow FocusWindow() {
  Display* display = SharedDisplay();
  if (display == nullptr) return 0;
  ErrorTrap trap(display);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // None and PointerRoot are special focus values, not windows, and must not enter the climb.
  if (trap.error() != 0 || focus == None || focus == PointerRoot) return 0;
  // The focus often lies on a child inside the client, so it is taken up to its top-level window.
  return TopLevelOf(focus);
}

bool RaiseWindow(XWindow window) {
  Display* display = SharedDisplay();
  if (display == nullptr || window == 0) return false;
  ErrorTrap trap(display);
  XRaiseWindow(display, window);
  // True means that the server reported no error; a manager that redirects the request may still
  // decide otherwise.
  return trap.error() == 0;
}

Rect WorkArea() {
  Display* display = SharedDisplay();
  if (display == nullptr) return {};
  const Window root = DefaultRootWindow(display);
  Rect screen{0, 0, DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display))};
  ErrorTrap trap(display);
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The property holds x, y, width and height for each desktop in turn; reading four items takes
  // the first desktop's. For a 1920x1080 screen with a 40-pixel bar on top they would be 0, 40,
  // 1920, 1040.
  if (XGetWindowProperty(display, root, detail::InternAtom(display, "_NET_WORKAREA"), 0, 4, False, XA_CARDINAL,
                         &actualType, &format, &count, &after, &data) == Success &&
      actualType == XA_CARDINAL && format == 32 && count >= 4 && data != nullptr) {
    const auto* values = reinterpret_cast<const long*>(data);
    Rect area{static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
              static_cast<int>(values[3])};
    // An area without extent is ignored, and the whole screen stays the answer.
    if (area.width > 0 && area.height > 0) screen = area;
  }
  if (data != nullptr) XFree(data);
  return screen;
}

void Sync() {
  Display* display = SharedDisplay();
  // False keeps events already queued on the connection.
  if (display != nullptr) XSync(display, False);
}

}  // namespace platform::x11

namespace platform::x11 {

// Owns the watch's connection, which the destructor closes. Defined here so that the header needs
// no Xlib types.
struct StackingWatch::Impl {
  Display* display = nullptr;
};

std::unique_ptr<StackingWatch> StackingWatch::Create() {
  // The watch may be created before SharedDisplay was ever called, so the handler is installed
  // here too.
  detail::InstallErrorHandler();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  // Waits until the server has taken the selection, so a change made after Create returns is
  // reported.
  XSync(display, False);
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<StackingWatch>(new StackingWatch(std::move(impl)));
}

StackingWatch::StackingWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StackingWatch::~StackingWatch() { XCloseDisplay(impl_->display); }

int StackingWatch::fd() const { return ConnectionNumber(impl_->display); }

bool StackingWatch::TakeChanges() {
  bool changed = false;
  // Reads until nothing is pending. Events that Xlib has already moved into its own queue no
  // longer make fd() readable, so any left behind could wait unseen until the next change.
  // XPending does not block, and XNextEvent is called only when an event is there.
  while (XPending(impl_->display) > 0) {
    XEvent event;
    XNextEvent(impl_->display, &event);
    switch (event.type) {
      // ConfigureNotify also comes for plain moves and resizes, so true means that the order is
      // worth reading again, not that it differs. Several events in one call give a single true.
      case ConfigureNotify:
      case MapNotify:
      case UnmapNotify:
      case CreateNotify:
      case DestroyNotify:
      case ReparentNotify:
      case CirculateNotify:
        changed = true;
        break;
      default:
        break;
    }
  }
  return changed;
}

}  // namespace platform::x11

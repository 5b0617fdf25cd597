/*
 * Asks the window manager of an X display what it has done, by reading the properties and the
 * parent it gives to windows. Each public function opens a connection of its own, does its work,
 * syncs and closes it again, so no connection is shared between calls; when the display can't be
 * opened the answer is false. Two of them create a probe window and poll it, the other two act on
 * a caller's window, which may vanish at any moment, and so hold a QuietErrors meanwhile.
 */
#include "support/WindowManager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/TestSupport.h"

namespace vltest {

namespace {

Display* Open(const std::string& display) { return XOpenDisplay(display.empty() ? nullptr : display.c_str()); }

// A window that is gone answers with an error, which is no reason to end
// the program: errors are ignored while one is in place.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

// Xlib keeps one error handler for the whole process, so the previous one is put back at scope
// end. Copying is barred because a second destructor would restore it again at the wrong time.
struct QuietErrors {
  QuietErrors() : previous(XSetErrorHandler(&IgnoreError)) {}
  ~QuietErrors() { XSetErrorHandler(previous); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
  XErrorHandler previous;
};

// WM_STATE's state of `window`: 1 normal, 3 iconic, 0 when it has none.
long WmState(Display* d, Window window) {
  const Atom wmState = XInternAtom(d, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long state = 0;
  if (XGetWindowProperty(d, window, wmState, 0, 2, False, wmState, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count >= 1 && format == 32) {
    // Xlib hands out format 32 items as an array of long, even where long has 64 bits, so the data
    // is read as long and not as a 32-bit type.
    state = reinterpret_cast<long*>(data)[0];
  }
  if (data != nullptr) XFree(data);
  return state;
}

bool HasFrameExtents(Display* d, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A missing property also returns Success, with a count of 0; only four 32-bit values, one for
  // each side of the frame, count as an answer.
  const bool has = XGetWindowProperty(d, window, XInternAtom(d, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                                      XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
                   data != nullptr && count == 4 && format == 32;
  if (data != nullptr) XFree(data);
  return has;
}

bool Reparented(Display* d, Window window) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, window, &root, &parent, &children, &count) == 0) return false;
  if (children != nullptr) XFree(children);
  // A window starts as a child of the root; a parent other than the root means it was put inside
  // another window.
  return parent != 0 && parent != root;
}

}  // namespace

bool WindowManagerTakesWindows(const std::string& display, std::chrono::milliseconds timeout) {
  Display* d = Open(display);
  if (d == nullptr) return false;
  const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool managed = false;
  while (!managed && std::chrono::steady_clock::now() < until) {
    XMapWindow(d, probe);
    XSync(d, False);
    // Not the bound of the wait (`timeout` is): a map request the manager
    // dropped is sent again after this pause.
    managed = WaitUntil([&] { return WmState(d, probe) == 1; }, std::chrono::milliseconds(500));
  }
  XDestroyWindow(d, probe);
  XSync(d, False);
  XCloseDisplay(d);
  return managed;
}

bool WindowManagerCaughtUp(const std::string& display, std::chrono::milliseconds timeout) {
  Display* d = Open(display);
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  // The probe is new in each call and never mapped, so extents found on it can't stem from an
  // earlier request.
  const Window probe = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = d;
  event.xclient.window = probe;
  event.xclient.message_type = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
  event.xclient.format = 32;
  // With these masks on the root window the event reaches the client that selected them there,
  // which is the window manager.
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(d, False);
  const bool answered = WaitUntil([&] { return HasFrameExtents(d, probe); }, timeout);
  XDestroyWindow(d, probe);
  XSync(d, False);
  XCloseDisplay(d);
  return answered;
}

bool WindowFramed(unsigned long window, const std::string& display) {
  Display* d = Open(display);
  if (d == nullptr) return false;
  const QuietErrors quiet;
  const bool framed = WmState(d, window) == 1 && HasFrameExtents(d, window) && Reparented(d, window);
  // Errors arrive asynchronously; the sync brings them in while `quiet` still ignores them.
  XSync(d, False);
  XCloseDisplay(d);
  return framed;
}

bool ReportBounds(unsigned long window, int x, int y, int width, int height, const std::string& display) {
  Display* d = Open(display);
  if (d == nullptr) return false;
  const QuietErrors quiet;
  XEvent event{};
  XConfigureEvent& c = event.xconfigure;
  c.type = ConfigureNotify;
  c.display = d;
  c.event = window;
  c.window = window;
  c.x = x;
  c.y = y;
  c.width = width;
  c.height = height;
  c.border_width = 0;
  c.above = None;
  c.override_redirect = False;
  // A nonzero result says only that the event could be encoded for sending; an error for a window
  // that is gone comes later, in the sync.
  const bool sent = XSendEvent(d, window, False, StructureNotifyMask, &event) != 0;
  XSync(d, False);
  XCloseDisplay(d);
  return sent;
}

}  // namespace vltest

// The process-wide Xlib connection shared by the X11 stand-ins, and the
// error trap around requests that may name windows that went away.
#pragma once

#include <X11/Xlib.h>

namespace platform::x11::detail {

// Makes X errors recorded for ErrorTrap instead of ending the process.
void InstallErrorHandler();

// nullptr when $DISPLAY cannot be opened.
Display* SharedDisplay();

// While alive, X errors on any connection are recorded instead of ending
// the process; error() waits for the server's answers and tells the first.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  ~ErrorTrap();
  int error();  // 0 = none (calls XSync)

 private:
  Display* display_;
};

Atom InternAtom(Display* display, const char* name);

}  // namespace platform::x11::detail

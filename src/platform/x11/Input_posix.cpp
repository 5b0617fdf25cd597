/*
 * Gives input by asking the X server to fake it, and translates between Windows virtual keys and X
 * key symbols. Sending a key goes from virtual key to key symbol to the key code of the current
 * keyboard mapping, and fails if a step has no answer. The faking calls first check that XTEST is
 * there, then end with a sync so that the server has handled the events on return. Reading the
 * cursor position needs no extension, just the shared connection.
 */
#include "platform/x11/Input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

#include "platform/x11/XConnection.h"

namespace platform::x11 {
namespace {
using detail::SharedDisplay;

bool HaveXTest(Display* display) {
  // Asked once; the first answer is kept for the life of the process, whatever display later calls
  // pass.
  static const bool have = [display] {
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(display, &event, &error, &major, &minor) != 0;
  }();
  return have;
}

Display* TestDisplay() {
  Display* display = SharedDisplay();
  // The null test comes first, so the extension is not queried, and its answer not stored, without
  // a display.
  return display != nullptr && HaveXTest(display) ? display : nullptr;
}

// Searched in both directions, so each code and each symbol should appear once; the first match
// wins.
constexpr std::array<std::pair<unsigned, unsigned long>, 22> kNamedKeys{{
    {0x08, XK_BackSpace}, {0x09, XK_Tab},   {0x0D, XK_Return}, {0x10, XK_Shift_L}, {0x11, XK_Control_L},
    {0x12, XK_Alt_L},     {0x1B, XK_Escape}, {0x20, XK_space},  {0x21, XK_Prior},   {0x22, XK_Next},
    {0x23, XK_End},       {0x24, XK_Home},  {0x25, XK_Left},   {0x26, XK_Up},      {0x27, XK_Right},
    {0x28, XK_Down},      {0x2D, XK_Insert}, {0x2E, XK_Delete}, {0x5B, XK_Super_L}, {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock}, {0x13, XK_Pause},
}};

bool FakeKey(Display* display, unsigned long keysym, bool down) {
  // A symbol that the keyboard mapping does not carry has key code 0, and nothing is sent.
  const KeyCode code = XKeysymToKeycode(display, keysym);
  if (code == 0) return false;
  return XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime) != 0;
}

}  // namespace

unsigned long VirtualKeyToKeySym(unsigned virtualKey) {
  // Letters give the lower-case symbol, since a virtual key names a key and not a character: 'C'
  // becomes XK_c, and Shift is passed separately.
  if (virtualKey >= 'A' && virtualKey <= 'Z') return XK_a + (virtualKey - 'A');
  if (virtualKey >= '0' && virtualKey <= '9') return XK_0 + (virtualKey - '0');
  // For example 0x74 is 4 past 0x70 and gives XK_F5.
  if (virtualKey >= 0x70 && virtualKey <= 0x87) return XK_F1 + (virtualKey - 0x70);  // F1..F24
  for (const auto& [vk, keysym] : kNamedKeys) {
    if (vk == virtualKey) return keysym;
  }
  return 0;
}

unsigned KeySymToVirtualKey(unsigned long keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return static_cast<unsigned>('A' + (keysym - XK_a));
  // Both letter cases lead to the same virtual key, so XK_c and XK_C give 'C'.
  if (keysym >= XK_A && keysym <= XK_Z) return static_cast<unsigned>('A' + (keysym - XK_A));
  if (keysym >= XK_0 && keysym <= XK_9) return static_cast<unsigned>('0' + (keysym - XK_0));
  if (keysym >= XK_F1 && keysym <= XK_F24) return static_cast<unsigned>(0x70 + (keysym - XK_F1));
  for (const auto& [vk, sym] : kNamedKeys) {
    if (sym == keysym) return vk;
  }
  return 0;
}

bool GetCursorPos(Point* point) {
  Display* display = SharedDisplay();
  if (display == nullptr || point == nullptr) return false;
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  // Zero means that the pointer is on another screen than this root window; `*point` is then left
  // as it was.
  if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX, &winY, &mask) == 0)
    return false;
  *point = Point{rootX, rootY};
  return true;
}

bool SetCursorPos(int x, int y) {
  Display* display = TestDisplay();
  if (display == nullptr) return false;
  const bool ok = XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime) != 0;
  XSync(display, False);
  return ok;
}

// The button stays down until MouseLeftUp, so moving the cursor in between makes a drag.
bool MouseLeftDown() {
  Display* display = TestDisplay();
  if (display == nullptr) return false;
  const bool ok = XTestFakeButtonEvent(display, 1, True, CurrentTime) != 0;
  XSync(display, False);
  return ok;
}

bool MouseLeftUp() {
  Display* display = TestDisplay();
  if (display == nullptr) return false;
  const bool ok = XTestFakeButtonEvent(display, 1, False, CurrentTime) != 0;
  XSync(display, False);
  return ok;
}

// Modifiers go down before the key and come up after it in reverse order. 'V' with MOD_CONTROL
// sends Control down, V down, V up, Control up.
bool SendKey(unsigned virtualKey, unsigned modifiers) {
  Display* display = TestDisplay();
  const unsigned long keysym = VirtualKeyToKeySym(virtualKey);
  if (display == nullptr || keysym == 0) return false;
  bool ok = true;
  // FakeKey stands before `&& ok` so that it runs even after an earlier failure.
  if (modifiers & MOD_SHIFT) ok = FakeKey(display, XK_Shift_L, true) && ok;
  if (modifiers & MOD_CONTROL) ok = FakeKey(display, XK_Control_L, true) && ok;
  if (modifiers & MOD_ALT) ok = FakeKey(display, XK_Alt_L, true) && ok;
  ok = FakeKey(display, keysym, true) && ok;
  ok = FakeKey(display, keysym, false) && ok;
  // Releases run whatever `ok` says, so that a failed key press does not leave a modifier held;
  // their results do not change the answer.
  if (modifiers & MOD_ALT) FakeKey(display, XK_Alt_L, false);
  if (modifiers & MOD_CONTROL) FakeKey(display, XK_Control_L, false);
  if (modifiers & MOD_SHIFT) FakeKey(display, XK_Shift_L, false);
  XSync(display, False);
  return ok;
}

}  // namespace platform::x11

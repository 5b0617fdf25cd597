/*
 * Turns hot keys into X key grabs and the KeyPress events they cause back into ids. The table of
 * registrations ties the two together: registering adds an entry once its grabs succeed, reading
 * matches presses against the entries, and unregistering or destruction uses them to release the
 * grabs. All of this runs on one private display connection, which must stay open until the last
 * grab is released.
 */
#include "platform/x11/HotKeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <map>

#include "platform/MessageWindow.h"
#include "platform/x11/Input.h"
#include "platform/x11/XConnection.h"

namespace platform::x11 {
namespace {

// Caps Lock and Num Lock must not stop a hot key: each key is grabbed with
// every combination of them.
constexpr unsigned kIgnoredMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned XMask(unsigned modifiers) {
  unsigned mask = 0;
  if (modifiers & MOD_SHIFT) mask |= ShiftMask;
  if (modifiers & MOD_CONTROL) mask |= ControlMask;
  if (modifiers & MOD_ALT) mask |= Mod1Mask;
  return mask;
}

// The reverse of XMask. Lock bits are dropped: Ctrl+Alt pressed with Num Lock on still gives
// MOD_CONTROL | MOD_ALT, which is 3.
unsigned Modifiers(unsigned state) {
  unsigned modifiers = 0;
  if (state & ShiftMask) modifiers |= MOD_SHIFT;
  if (state & ControlMask) modifiers |= MOD_CONTROL;
  if (state & Mod1Mask) modifiers |= MOD_ALT;
  return modifiers;
}

// `mask` holds X bits for grabbing and ungrabbing; `modifiers` holds the same choice as MOD_* bits
// for matching presses.
struct Registration {
  KeyCode code = 0;
  unsigned mask = 0;
  unsigned modifiers = 0;
  unsigned virtualKey = 0;
};

}  // namespace

uint32_t GlobalAddAtom(std::string_view name) { return platform::RegisterWindowMessage(name); }

void GlobalDeleteAtom(uint32_t) {}

struct HotKeys::Impl {
  Display* display = nullptr;
  std::map<int, Registration> registrations;

  void Ungrab(const Registration& r) {
    const Window root = DefaultRootWindow(display);
    for (unsigned extra : kIgnoredMasks) XUngrabKey(display, r.code, r.mask | extra, root);
    // Sends the buffered requests and waits until the server has handled them, so the keys are
    // free on return.
    XSync(display, False);
  }
};

std::unique_ptr<HotKeys> HotKeys::Create() {
  detail::InstallErrorHandler();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  return std::unique_ptr<HotKeys>(new HotKeys(std::move(impl)));
}

HotKeys::HotKeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HotKeys::~HotKeys() {
  for (const auto& [id, registration] : impl_->registrations) impl_->Ungrab(registration);
  XCloseDisplay(impl_->display);
}

bool HotKeys::RegisterHotKey(int id, unsigned modifiers, unsigned virtualKey) {
  if (impl_->registrations.count(id) != 0) return false;  // the id is in use
  const unsigned long keysym = VirtualKeyToKeySym(virtualKey);
  if (keysym == 0) return false;
  Registration r;
  r.code = XKeysymToKeycode(impl_->display, keysym);
  // The current keyboard mapping has no key for this symbol.
  if (r.code == 0) return false;
  r.mask = XMask(modifiers);
  // Other bits are removed because ReadEvents compares for equality with the result of Modifiers,
  // which yields these three alone.
  r.modifiers = modifiers & (MOD_SHIFT | MOD_CONTROL | MOD_ALT);
  r.virtualKey = virtualKey;
  const Window root = DefaultRootWindow(impl_->display);
  int error = 0;
  {
    // A refused grab comes back as an asynchronous protocol error, not as a result of XGrabKey, so
    // the trap spans all the grabs.
    detail::ErrorTrap trap(impl_->display);
    for (unsigned extra : kIgnoredMasks) {
      XGrabKey(impl_->display, r.code, r.mask | extra, root, False, GrabModeAsync, GrabModeAsync);
    }
    error = trap.error();
  }
  if (error != 0) {  // BadAccess: another client holds the combination
    detail::ErrorTrap trap(impl_->display);
    // Some of the lock combinations may have been granted before one was refused; releasing the
    // whole set leaves no partial hot key behind.
    impl_->Ungrab(r);
    return false;
  }
  impl_->registrations[id] = r;
  return true;
}

bool HotKeys::UnregisterHotKey(int id) {
  auto it = impl_->registrations.find(id);
  if (it == impl_->registrations.end()) return false;
  detail::ErrorTrap trap(impl_->display);
  impl_->Ungrab(it->second);
  // Erased last, since Ungrab reads the entry.
  impl_->registrations.erase(it);
  return true;
}

int HotKeys::fd() const { return ConnectionNumber(impl_->display); }

std::vector<HotKeyEvent> HotKeys::ReadEvents() {
  std::vector<HotKeyEvent> events;
  // XPending also flushes and reads what has arrived, so XNextEvent finds an event queued and does
  // not block.
  while (XPending(impl_->display) > 0) {
    XEvent event{};
    XNextEvent(impl_->display, &event);
    if (event.type != KeyPress) continue;
    const unsigned modifiers = Modifiers(event.xkey.state);
    for (const auto& [id, r] : impl_->registrations) {
      if (r.code == event.xkey.keycode && r.modifiers == modifiers) {
        events.push_back(HotKeyEvent{id, r.virtualKey, modifiers});
        break;
      }
    }
  }
  return events;
}

}  // namespace platform::x11

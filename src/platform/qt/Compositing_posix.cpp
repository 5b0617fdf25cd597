/*
 * Asks the X server whether a compositing manager runs, by looking for an owner of that manager's
 * per-screen selection. Without a Qt GUI application or an X connection, or when a query fails,
 * the answer is no; on a platform other than xcb it is yes without asking.
 */
#include "platform/qt/Compositing.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdlib>
#include <string>

namespace platform::qt {

bool TranslucentWindowsSupported() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (app == nullptr) return false;
  if (QGuiApplication::platformName() != "xcb") return true;  // composed by the platform itself
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) return false;
  // A compositing manager owns the selection _NET_WM_CM_S<screen>.
  int screen = 0;
  if (const char* display = std::getenv("DISPLAY")) {
    const std::string name = display;
    const size_t dot = name.rfind('.');
    // ":0.1" gives screen 1; in "a.b:0" the dot precedes the colon, so the screen stays 0.
    if (dot != std::string::npos && dot > name.rfind(':')) screen = std::atoi(name.c_str() + dot + 1);
  }
  const std::string atomName = "_NET_WM_CM_S" + std::to_string(screen);
  // The 1 asks for an existing atom only: a name that no client has interned has no owner either.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(atomName.size()), atomName.c_str()), nullptr);
  if (atom == nullptr) return false;
  const xcb_atom_t selection = atom->atom;
  std::free(atom);
  if (selection == XCB_ATOM_NONE) return false;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
  if (owner == nullptr) return false;
  const bool composited = owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  return composited;
}

}  // namespace platform::qt

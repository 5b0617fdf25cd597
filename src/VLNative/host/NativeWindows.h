// The host window verbs: a page minimizes, maximizes, restores, closes,
// drags, resizes, moves and raises the top-level window that hosts it.
//
// The request's context names its window by the framework's handle; the
// window is the QWindow of this process carrying that handle as its dynamic
// property "vlWindowHandle" (the framework sets it on its forms' windows),
// and from there the top of its parent chain. All of it runs on the Qt main
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <QPointer>
#include <QWindow>

#include "VLNative/core/WebNativeMeths.h"

namespace vlnative {

// The top-level window of this process whose window (or a window below it)
// carries `handle`; nullptr when none does.
QWindow* FindHostWindow(uint32_t handle);

// The operations on one window. Geometry is the frame's, in screen
// coordinates.
class TWindowMethod {
 public:
  QPointer<QWindow> Handle;

  // {"top","bottom","left","right","width","height"}; "{}" without a window.
  std::u16string Box();
  bool BringToTop();
  // "min", "max", "restore", "close" (queued: they happen after the answer);
  // "caption" and "hit…" start the system's move or resize, refused while
  // the window is maximized. Letter case is ignored.
  bool Command(std::string_view command);
  bool IsIconic();
  bool IsZoomed();
  // Moves the frame to (x, y); a width or height of 0 keeps that size.
  bool Move(int x, int y, int width, int height);
};

void AddWindowVerbs(const std::function<void(const char*, TWebVerb)>& add);

}  // namespace vlnative

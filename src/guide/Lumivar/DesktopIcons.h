// Where the desktop's icons are: the desktop list view, found by the four
// look-ups over the window tree, and an icon's rectangle read from the list
// view's process through list-view messages and memory blocks reserved in
// that process.
//
// The icons of a real Linux desktop are not published anywhere; only a
// desktop that serves the list-view stand-in (the fake desktop) answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/x11/Windows.h"

namespace lumivar {

using platform::x11::XWindow;

inline constexpr uint32_t LVM_GETITEMCOUNT = 0x1004;
inline constexpr uint32_t LVM_GETITEMRECT = 0x100E;
inline constexpr uint32_t LVM_GETITEMTEXTA = 0x102D;
inline constexpr int LVIR_BOUNDS = 0;

// A rectangle by its edges (list-view client coordinates).
struct TIconRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool operator==(const TIconRect&) const = default;
};

// The desktop list view, cached until it is no window or no longer enabled.
class TDesktopListView {
 public:
  XWindow FindDesktopListView();
  void Forget() { cached_ = 0; }

  // The four look-ups, each alone (0 when it finds nothing).
  static XWindow LookUpFirstChild();
  static XWindow LookUpProgmanChain();
  static XWindow LookUpWalk();
  static XWindow LookUpWorkerW();

 private:
  XWindow cached_ = 0;
};

// The rectangle of the first icon labelled exactly `label`; false when there
// is no list view, the list view's process refuses its memory, or no icon
// has the label. A desktop that answers is scanned to its last icon (one
// round trip per icon before the one found; none but one after it is found
// while the item count holds); the first message left without an answer
// for kDesktopMessageLimit ends the look-up with false.
inline constexpr std::chrono::milliseconds kDesktopMessageLimit{500};
bool FindDesktopIcon(XWindow listView, const std::string& label, TIconRect* rect);

// The process-wide item cache: the item count and the index of the last
// icon found (count 0 and index -1 at start).
struct TDesktopItemCache {
  int Count = 0;
  int Index = -1;
};
TDesktopItemCache DesktopItemCache();
void ResetDesktopItemCache();

// Whether the item records use the 64-bit layout (decided once per process).
bool DesktopItems64Bit();

}  // namespace lumivar

// Waiting for a window manager on a virtual display. A manager that has just
// named itself on the root window (_NET_SUPPORTING_WM_CHECK) may still drop
// a map request; a window shown then stays unmapped and unframed. Tests that
// need managed windows wait until the manager has taken a probe window, and
// check that their own window was framed before they use it.
#pragma once

#include <chrono>
#include <string>

#include "support/TestSupport.h"

namespace vltest {

// Whether the manager of `display` ("" for $DISPLAY) takes new windows: a
// probe window is mapped again and again until the manager has taken it
// (WM_STATE normal), at most for `timeout`.
bool WindowManagerTakesWindows(const std::string& display = {},
                               std::chrono::milliseconds timeout = kHangBound);

// Whether the manager has taken `window` (an X window id) into a frame of
// its own: WM_STATE normal, _NET_FRAME_EXTENTS set and the window reparented.
bool WindowFramed(unsigned long window, const std::string& display = {});

// Whether the manager has handled every request that reached the server
// before this call, from any client: it is asked for the frame extents of a
// window it does not manage (_NET_REQUEST_FRAME_EXTENTS), which it answers
// in turn with the requests before it; the wait for the answer is bounded by
// `timeout`. A client that sends through a connection of its own flushes it
// first (a Qt program: after its events ran).
bool WindowManagerCaughtUp(const std::string& display = {}, std::chrono::milliseconds timeout = kHangBound);

// Sends `window` the report a window manager gives a client it placed: a
// ConfigureNotify sent as an event, with the bounds in root coordinates.
// A report sent this way stands for one the manager sends late, for bounds
// the client has since asked to change.
bool ReportBounds(unsigned long window, int x, int y, int width, int height, const std::string& display = {});

}  // namespace vltest

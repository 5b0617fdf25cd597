// Whether the window system shows translucent top-level windows blended
// with what lies beneath them. On X11 that takes a running compositing
// manager; without one a translucent window's clear pixels show black.
// Needs a QGuiApplication.
#pragma once

namespace platform::qt {

bool TranslucentWindowsSupported();

}  // namespace platform::qt

// One virtual display for the whole test program, with a compositing
// manager so that the overlay's translucent pixels blend as on a desktop.
#include "platform/x11/XvfbDisplay.h"

namespace {
[[maybe_unused]] auto* const g_display = ::testing::AddGlobalTestEnvironment(new vltest::XvfbEnvironment(true));
}  // namespace

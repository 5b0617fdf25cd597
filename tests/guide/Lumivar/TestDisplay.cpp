// One virtual display for the whole test program, with a compositing
// manager so that the overlay's translucent pixels blend as on a desktop.
#include "platform/x11/XvfbDisplay.h"

namespace {
[[maybe_unused]] auto* const g_display = ::testing::AddGlobalTestEnvironment(new vltest::XvfbEnvironment(true));
}  // namespace

#ifdef VORELTA_SANITIZE
// fontconfig and the message-bus library keep caches for the life of the
// process (Qt never finalises them); those are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
#endif

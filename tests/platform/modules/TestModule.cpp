// A small library that the module tests load at run time.
#include "platform/Export.h"

namespace {
int calls = 0;
}  // namespace

VL_EXPORT int VLTestAdd(int a, int b) { return a + b; }

// Counts its calls: a fresh count after unloading and loading again shows
// that the library really left the process.
VL_EXPORT int VLTestNextCall() { return ++calls; }

// Not exported: hidden like everything without VL_EXPORT.
int VLTestHidden() { return 42; }

// A library that cannot be bound: it needs a function that nothing provides.
// Loading it must fail at once rather than at the first call.
#include "platform/Export.h"

extern "C" int VLTestNowhere(int);

VL_EXPORT int VLTestBroken(int x) { return VLTestNowhere(x); }

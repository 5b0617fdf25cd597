// A library that carries resources and a version given by its build, for the
// resource and version tests.
#include "platform/Export.h"

VL_EXPORT int VLResourceProbe() { return 7; }

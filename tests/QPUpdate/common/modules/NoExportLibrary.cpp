// A library that exports something, but not GetUpdateRequestInfo.
#include "platform/Export.h"

VL_EXPORT int QPTestSomethingElse() { return 1; }

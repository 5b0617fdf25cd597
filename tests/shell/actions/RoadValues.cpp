// The machine id the road test expects, computed with the framework's own
// routine apart from the test's HTTP server (zlib's `intf` type and the
// interface namespace cannot meet in one unit).
#include "RoadValues.h"

#include "Hostara/core/MachineTextUtils.h"

namespace roadtest {

std::string MachineId() { return hostara::GetMachineID(); }

}  // namespace roadtest

// Values the road test computes with the system's own routines, apart from
// the test's HTTP server (zlib's `intf` type and the interface namespace
// cannot meet in one unit).
#include "RoadValues.h"

#include "Hostara/core/MachineTextUtils.h"
#include "shell/core/uProtectedSettings.h"

namespace roadtest {

std::string ProtectedValue(const std::string& value) { return shell::EncryptString(value); }

std::string MachineId() { return hostara::GetMachineID(); }

}  // namespace roadtest

#pragma once

#include <string>

namespace roadtest {

// The machine id the framework publishes as Orlath/Net/Mac.
std::string MachineId();

}  // namespace roadtest

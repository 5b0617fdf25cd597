#pragma once

#include <string>

namespace roadtest {

// A protected setting's stored form under the context key.
std::string ProtectedValue(const std::string& value);
// The machine id the framework publishes as Orlath/Net/Mac.
std::string MachineId();

}  // namespace roadtest

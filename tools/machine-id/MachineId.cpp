// vlmachineid
//
// Prints the machine id the framework publishes as Orlath/Net/Mac (the
// network cards' addresses, else the GUID kept in VLCommon.ini, made on
// first need), computed with the framework's own routine under this
// process's environment.
#include <cstdio>
#include <string>

#include "Hostara/core/MachineTextUtils.h"

int main() {
  const std::string id = hostara::GetMachineID();
  if (id.empty()) return 1;
  std::printf("%s\n", id.c_str());
  return 0;
}

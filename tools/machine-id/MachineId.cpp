// vlmachineid
//
// Prints the machine id the framework publishes as Orlath/Net/Mac (the
// network cards' addresses, else the GUID kept in VLCommon.ini, made on
// first need), computed with the framework's own routine under this
// process's environment. It takes no argument: any (--help too) gives the
// usage line and exit code 2, and no id is computed or printed.
#include <cstdio>
#include <string>

#include "Hostara/core/MachineTextUtils.h"
#include "ToolArgs.h"

int main(int argc, char** argv) {
  const int parsed = toolargs::RunTool("vlmachineid", "vlmachineid (takes no argument)", [&] {
    toolargs::ArgReader(argc, argv).End();
    return 0;
  });
  if (parsed != 0) return parsed;
  const std::string id = hostara::GetMachineID();
  if (id.empty()) return 1;
  std::printf("%s\n", id.c_str());
  return 0;
}

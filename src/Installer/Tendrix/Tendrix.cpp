// The daemon installer: no window; one run, exit code 0.
#include <string>
#include <vector>

#include "Installer/Tendrix/DaemonInstallService.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return installer::TendrixMain(arguments);
}

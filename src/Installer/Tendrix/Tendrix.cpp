// The daemon installer: no window; one run, exit code 0.
#include <clocale>
#include <string>
#include <vector>

#include "Installer/Tendrix/DaemonInstallService.h"

int main(int argc, char** argv) {
  // Archive entry names are converted to UTF-8 through the C library's
  // character set.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return installer::TendrixMain(arguments);
}

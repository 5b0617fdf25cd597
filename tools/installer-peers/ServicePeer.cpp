// A service program: records each start as a line "<pid> <arguments>" in
// <program>.starts beside itself, then runs until it is asked to end
// (SIGTERM). With --ignore-term it ignores that request and runs until it is
// killed.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/Paths.h"
#include "platform/Process.h"

int main(int argc, char** argv) {
  bool ignoreTerm = false;
  std::string line = std::to_string(platform::CurrentProcessId());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ignore-term") ignoreTerm = true;
    line += " " + arg;
  }
  if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
  {
    const std::filesystem::path program = platform::ProgramPath();
    std::ofstream out(program.string() + ".starts", std::ios::app);
    out << line << "\n";
  }
  for (;;) ::pause();
}

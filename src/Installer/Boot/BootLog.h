// The boot program's log: Log/<program file name>.log beside the program,
// one line "[yyyy/mm/dd hh:nn:ss][<thread id>]  msg" CR LF per message.
// Written only when `debugswitch` of QPConfig.ini reads "1" (read once).
// The file is opened (appended) at the first line and stays open for the
// life of the process; lines are written under one lock; empty messages
// are skipped and write errors ignored.
#pragma once

#include <filesystem>
#include <string_view>

namespace installer {

void BootLog(std::string_view message);
// The file the lines go to.
std::filesystem::path BootLogFile();

}  // namespace installer

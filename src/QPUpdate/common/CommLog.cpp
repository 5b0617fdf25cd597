/*
 * Reads the communication switches and product versions from two different netauth.ini files, one
 * in the log module's folder and one in the program's folder. WriteCommLog passes each text to the
 * debug log and then asks IsCommDebug whether to append it to a second log as well, so a changed
 * switch takes effect at the next entry.
 */
#include "QPUpdate/common/CommLog.h"

#include <fstream>

#include "QPUpdate/common/UpgradeLog.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace qpupdate {
namespace fs = std::filesystem;

fs::path LibraryNetAuthIni() { return LogModuleDir() / "netauth.ini"; }

fs::path CommLogFile() { return LogModuleDir() / "mrtqvd.log"; }

bool IsCommDebug() {
  return platform::SameText(platform::ini::ReadString(LibraryNetAuthIni(), "system", "isdebug", "false"), "true");
}

bool IsForceNetTest() {
  return platform::ini::ReadString(LibraryNetAuthIni(), "system", "forcenettest", "false") == "true";
}

void ReadProductVersion(std::string_view productCode, std::string& version, std::string& updateTime) {
  const fs::path ini = platform::ProgramDir() / "netauth.ini";
  version = platform::ini::ReadString(ini, productCode, "version", "");
  updateTime = platform::ini::ReadString(ini, productCode, "updatetime", "");
}

void WriteCommLog(std::string_view text) {
  WriteDebugLog(text);
  try {
    if (!IsCommDebug()) return;
    // Binary mode keeps the CR LF pairs as written; text mode on Windows would add another CR.
    std::ofstream out(CommLogFile(), std::ios::binary | std::ios::app);
    out << "时间:" << platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now()) << "\r\n  " << text << "\r\n";
  } catch (...) {
  }
}

}  // namespace qpupdate

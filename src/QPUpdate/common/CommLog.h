// Switches and log of the communication layer.
//
// netauth.ini beside the library, section `system`, read afresh at every use:
//   isdebug       "true" in any letter case = on: WriteCommLog also writes
//                 mrtqvd.log; no speed test; retried transfers are shown;
//   forcenettest  exactly "true" = on: a speed test is always asked for.
// A missing file turns both off.
// netauth.ini in the host program's folder holds one section per product
// with `version` and `updatetime`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qpupdate {

bool IsCommDebug();
bool IsForceNetTest();

// Version and update time of `productCode` from the host folder's netauth.ini
// (empty when missing).
void ReadProductVersion(std::string_view productCode, std::string& version, std::string& updateTime);

// WriteDebugLog, and with isdebug on also an entry in mrtqvd.log:
//   "时间:<date time>" CR LF "  <text>" CR LF
// Errors while writing mrtqvd.log are ignored.
void WriteCommLog(std::string_view text);

// The two files (for tests and diagnostics).
std::filesystem::path LibraryNetAuthIni();
std::filesystem::path CommLogFile();

}  // namespace qpupdate

// Small stateless utilities of the upgrade library and the update service:
// folders, the OS name, network-card addresses, processes, text lists, the
// product-version normaliser, request-file names and the server host of an
// address. Texts are 8-bit ("ANSI", UTF-8 on this platform).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "platform/MessageWindow.h"
#include "platform/Process.h"

namespace qpupdate {

using TStringList = std::vector<std::string>;

// ---- Folders (program and work folders end with "/") ----------------------

std::string GetAppPath();
// The folder standing in for the Windows folder and its drive: the drive
// root (no trailing "/").
std::string GetWindowsDir();
std::string GetWindowsDrive();
// <drive>/Vorelta/mrtqvdtemp/, created; the host program's folder when it
// cannot be made.
std::string GetWorkTempPath();
// <drive>/Vorelta/mrtqvdtemp/Temp/, created when possible, returned anyway.
std::string GetWorkTempSubPath();
bool FolderExists(const std::filesystem::path& path);

// ---- Version block, system ----------------------------------------------------

// The version-value names, numbered 1 to 9 as callers ask for them:
// ProductName, ProductVersion, FileDescription, LegalCopyright, FileVersion,
// CompanyName, LegalTradeMarks, InternalName, OriginalFileName.
inline constexpr const char* kVersionValueNames[9] = {
    "ProductName", "ProductVersion", "FileDescription", "LegalCopyright", "FileVersion",
    "CompanyName", "LegalTradeMarks", "InternalName",   "OriginalFileName"};
// Value number `index` (1..9) of the file's version resource, read from the
// language block 080403A8 only; empty for another index, a file without a
// version or a missing value.
std::string GetFileVersionString(const std::filesystem::path& fileName, int index);

// ---- System -----------------------------------------------------------------

// The platform families that the system-name table knows.
enum class OSPlatform { Win32s, Win9x, WinNT, Other };
// The name for a platform and version (the fixed table); `versionText` is
// what GetOSVersionText gives, used by the NT fallback row.
std::string OSNameFor(OSPlatform platform, int major, int minor, std::string_view versionText);
// "<major>.<minor> build <patch> <rest>" of the running kernel, trimmed.
std::string GetOSVersionText();
// This platform is none of the table's: the operating system's own pretty
// name (os-release), else "Linux " + GetOSVersionText().
std::string GetOSName();

// The address of network card `serviceName` (its device name, "eth0") as
// upper-case hex without separators: the permanent address when `current`
// is false (the current one when the driver reports none, as the machine id
// reads it), else the current one; empty on any failure.
std::string GetAdapterMAC(std::string_view serviceName, bool current);
// "00E04C6A1B2C" -> "00-E0-4C-6A-1B-2C"; empty for an empty or odd text.
std::string FormatMAC(std::string_view hex);
// Appends the formatted permanent address of every network card.
void GetNetworkCardMACs(TStringList& list);

// "yyyy-MM-dd hh:mm:ss"; throws std::invalid_argument on a text that does
// not fit.
platform::TDateTime ParseDateTime(std::string_view text);

// ---- Processes --------------------------------------------------------------

using ProcessId = platform::ProcessId;

// The first running process whose program file is exactly `fullPath`.
bool FindProcessByPath(const std::filesystem::path& fullPath, ProcessId& processId);
std::string GetProcessImagePath(ProcessId processId);
// Ends the process; true when it is gone (or could not be seen at all).
bool TerminateProcessById(ProcessId processId);
// Ends it and waits up to `milliseconds`; 0 when it is gone in time, else an
// error code (ETIMEDOUT, EPERM).
int TerminateProcessAndWait(ProcessId processId, int milliseconds);
// Windows are the platform's message windows. The first window, in the
// order of enumeration (creation), that process `processId` owns; 0 for
// process 0 or a process without windows.
platform::WindowHandle GetProcessMainWindow(ProcessId processId);
// The first window of the process that owns GetProcessMainWindow(processId)
// whose class is `className` (without case); 0 when there is none or the
// process has no window at all.
platform::WindowHandle FindProcessWindowByClass(ProcessId processId, std::string_view className);
// Starts `programFile` in its own folder with the parameter text as its one
// argument, exactly as given (never through a shell). An empty text gives no
// argument.
bool CreateProcess_KQMS(const std::filesystem::path& programFile, std::string_view parameterText,
                        ProcessId& processId);

// ---- Texts and lists ----------------------------------------------------------

// The encoding named by an XML declaration at the start of `bytes` ("GBK",
// "UTF-8", ...); "" when there is none.
std::string DeclaredEncoding(const std::string& bytes);

// Splits the trimmed text at `delimiter` and at every character 1..32;
// double-quoted items keep blanks and delimiters ("" inside is one quote).
// Items are trimmed and empty ones dropped. An empty or blank text leaves
// the list untouched.
void SplitTrimmed(std::string_view text, TStringList& list, char delimiter);
// The items joined by `delimiter`; an item holding a character 0..32, a
// double quote or the delimiter is written in double quotes.
std::string DelimitedText(const TStringList& list, char delimiter);
std::string CutAtSeparator(std::string& source, std::string_view separator, bool remove);
bool IsAllDigits(std::string_view text);

// "V" + 2-digit major + "." + 1-digit minor + "." + 3-digit build, or "".
bool SplitVersion(std::string_view version, std::string& major, std::string& minor, std::string& build);
std::string NormalizeVersion(std::string_view version);
// "1001=V1.2.3;1002=1.0.0" -> "1001=V01.2.003;1002=".
std::string NormalizeProductList(std::string_view productList);

// "name=value" lines of the section in file order; the list is replaced.
// Nothing happens when the file does not exist.
void ReadIniSectionValues(const std::filesystem::path& iniFile, std::string_view section, TStringList& list);
std::string DecodeBase64Text(std::string_view text);
// "http://" + the host of the address (its scheme when it is written with
// "https://").
std::string GetHostUrl(std::string_view address);

// The parameter-list reader that trims keys and leaves the value of a last
// item without ";" escaped (readers of QPService.cfg).
std::string GetParamValueTrimmed(std::string_view text, std::string_view key);

// ---- Files and buffers ----------------------------------------------------------

// name + yyyymmddhhnnsszzz + "_wrap_" + pid + "_" + tid + extension; a name
// that already holds "_wrap_" comes back unchanged.
std::string MakeWrapFileName(std::string_view fileName);
// Replaces the file's content by `text` (bytes as they are); false for an
// empty text or on an error (logged). Serialised within the process.
bool SaveXmlFile(const std::filesystem::path& fileName, std::string_view text);
void DeleteFileLogged(const std::filesystem::path& fileName);

// A zero-terminated copy handed across the library boundary; released with
// FreeBuffer.
char* CopyToBuffer(std::string_view text);
bool FreeBuffer(char* buffer);

// The fixed size of the caller-owned text buffers of the exports, NUL
// included; every copy into one is cut to fit.
inline constexpr size_t kExportBufferSize = 102400;
// Copies `text` into `buffer` of `size` bytes, cut so the NUL fits.
void CopyToFixedBuffer(std::string_view text, char* buffer, size_t size = kExportBufferSize);
// The text in a fixed buffer, read up to its NUL or its end.
std::string ReadFixedBuffer(const char* buffer, size_t size = kExportBufferSize);

}  // namespace qpupdate

/*
 * Helpers around the update client: work folders, system and version texts, process lookup and
 * ending, list and address parsing, and file and buffer handling. Most functions stand alone and
 * answer a failure with an empty text, zero or false; ParseDateTime throws instead. Lists are
 * split by SplitTrimmed and joined by DelimitedText, and NormalizeProductList runs an item list
 * through both with the version functions between them. The one shared state is the lock that lets
 * a single thread at a time write in SaveXmlFile.
 */
#include "QPUpdate/common/f_PublicFunc.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "QPUpdate/common/CommLog.h"
#include "QPUpdate/common/CommuniConfig.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "base/codecs/uTBase64.h"
#include "platform/FileVersion.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/MachineId.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace qpupdate {
namespace fs = std::filesystem;

namespace {

// The cast matters where char is signed: bytes of a multi-byte character would be negative and
// count as blanks.
bool IsSpaceOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }


// A file that cannot be opened gives an empty text, the same as an empty first line.
std::string ReadFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Serialises the writing of request files within the process.
std::mutex& SaveLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// The declaration must start at the first byte, so a byte order mark or blank before it gives an
// empty result. For <?xml version="1.0" encoding="GBK"?> the answer is GBK, in the spelling the
// text uses.
std::string DeclaredEncoding(const std::string& bytes) {
  if (bytes.rfind("<?xml", 0) != 0) return {};
  const size_t end = bytes.find("?>");
  if (end == std::string::npos) return {};
  const std::string declaration = bytes.substr(0, end);
  const size_t at = declaration.find("encoding");
  if (at == std::string::npos) return {};
  const size_t quote = declaration.find_first_of("\"'", at);
  if (quote == std::string::npos) return {};
  // The value ends at the same kind of quote that opened it, so both single and double quotes
  // work.
  const size_t close = declaration.find(declaration[quote], quote + 1);
  if (close == std::string::npos) return {};
  return declaration.substr(quote + 1, close - quote - 1);
}

// ---- Folders ------------------------------------------------------------------

std::string GetAppPath() { return getCurAppPath(); }

std::string GetWindowsDir() { return platform::known::WindowsDir().string(); }

std::string GetWindowsDrive() { return platform::DriveRoot().string(); }

std::string GetWorkTempPath() {
  const fs::path dir = platform::known::VoreltaRoot() / platform::known::kUpdateCacheDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The folder itself is tested rather than the creation's error code. When it is not there, the
  // program's folder serves instead.
  if (!fs::is_directory(dir, ec)) return GetAppPath();
  return IncludeTrailingSlash(dir.string());
}

// Unlike GetWorkTempPath there is no fallback: the text is returned even when the folder could not
// be created.
std::string GetWorkTempSubPath() {
  const fs::path dir = platform::known::VoreltaRoot() / platform::known::kUpdateCacheDir / "Temp";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return IncludeTrailingSlash(dir.string());
}

// A link that leads to a folder counts as a folder here, while the deleting functions treat it as
// a link.
bool FolderExists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// ---- System ---------------------------------------------------------------------

std::string OSNameFor(OSPlatform platform, int major, int minor, std::string_view versionText) {
  // The version is read as the decimal number major.minor, the minor's
  // digits being the fraction: 4.10 reads as 4.1, 4.90 as 4.9.
  std::string fraction = std::to_string(minor);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // The loop above keeps at least one digit, so minor 0 gives "4.0", while 4 and 10 give "4.1" and
  // thus Windows 98.
  const std::string number = std::to_string(major) + "." + fraction;
  switch (platform) {
    case OSPlatform::Win32s:
      return "Windows 32";
    case OSPlatform::Win9x:
      if (number == "4.0") return "Windows 95";
      if (number == "4.1") return "Windows 98";
      if (number == "4.9") return "Windows Me";
      return "Windows 9x";
    case OSPlatform::WinNT: {
      static const std::pair<const char*, const char*> rows[] = {
          {"3.51", "NT 3.51"}, {"4.0", "NT 4.0"},      {"5.0", "2000"}, {"5.1", "xp系统"}, {"5.2", "2003"},
          {"6.0", "vista系统"}, {"6.1", "7"},          {"6.2", "8"},    {"6.3", "8.1"},    {"6.4", "10"}};
      for (const auto& [n, suffix] : rows)
        if (number == n) return std::string("Windows ") + suffix;
      // A number without a row gives the caller's version text after a space.
      return " " + std::string(versionText);
    }
    case OSPlatform::Other:
      break;
  }
  return {};
}

std::string GetFileVersionString(const fs::path& fileName, int index) {
  // The index counts from 1, and the range test keeps the lookup index - 1 inside the nine names.
  if (index < 1 || index > 9) return {};
  const auto info = platform::ReadFileVersionInfo(fileName);
  if (!info) return {};
  return info->Value(platform::kVersionLanguageBlock, kVersionValueNames[index - 1]);
}

std::string GetOSVersionText() {
  // "6.1.0-18-amd64" -> "6.1 build 0 -18-amd64"
  const std::string release = platform::Trim(ReadFirstLine("/proc/sys/kernel/osrelease"));
  if (release.empty()) return {};
  int major = 0, minor = 0, build = 0;
  size_t at = 0;
  // Reads digits from `at` and leaves `at` on the first character that is none. A part that is
  // absent keeps its 0, so "6.1-rc" gives "6.1 build 0 -rc".
  const auto number = [&](int& out) {
    size_t n = 0;
    while (at < release.size() && release[at] >= '0' && release[at] <= '9') {
      out = out * 10 + (release[at++] - '0');
      ++n;
    }
    return n > 0;
  };
  number(major);
  // The comma keeps both steps under the if: the dot is skipped and a number read only when a dot
  // is there.
  if (at < release.size() && release[at] == '.') ++at, number(minor);
  if (at < release.size() && release[at] == '.') ++at, number(build);
  // Trim drops the blank left at the end when nothing follows the numbers.
  return platform::Trim(fmt::format("{}.{} build {} {}", major, minor, build, release.substr(at)));
}

std::string GetOSName() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=". One matching pair of quotes is stripped below, and an
    // empty name lets the search go on to the fallback.
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  return "Linux " + GetOSVersionText();
}

// Pairs of digits are joined by dashes: "0A1B2C" gives "0A-1B-2C". An odd length cannot be paired
// and gives an empty text; the characters themselves are not examined.
std::string FormatMAC(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return {};
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += '-';
    out.append(hex.substr(i, 2));
  }
  return out;
}

// Removes the dashes, which gives the form FormatMAC takes.
std::string GetAdapterMAC(std::string_view serviceName, bool current) {
  std::string hex;
  for (char c : platform::NetworkCardAddress(serviceName, current))
    if (c != '-') hex += c;
  return hex;
}

// Appends to the list; what the caller already had in it stays.
void GetNetworkCardMACs(TStringList& list) {
  for (const std::string& mac : platform::NetworkCardMacs()) list.push_back(mac);
}

platform::TDateTime ParseDateTime(std::string_view text) {
  // Only the full "yyyy-MM-dd hh:mm:ss" shape, with the date separator "-".
  const std::optional<platform::TDateTime> value =
      text.size() >= 10 && text[4] == '-' ? platform::ParseDateTime(text) : std::nullopt;
  // This is the failure path for a wrong shape as well as for a text the parser rejects. The
  // length test above comes before text[4] is read, so short texts end here too.
  if (!value) throw std::invalid_argument("'" + std::string(text) + "' is not a valid date and time");
  return *value;
}

// ---- Processes -------------------------------------------------------------------

platform::WindowHandle GetProcessMainWindow(ProcessId processId) {
  // Without this test, id 0 would match a window that is listed with no process id. Otherwise the
  // first window in the listing's order wins.
  if (processId == 0) return 0;
  for (const platform::WindowInfo& window : platform::EnumWindows())
    if (window.pid == processId) return window.handle;
  return 0;
}

platform::WindowHandle FindProcessWindowByClass(ProcessId processId, std::string_view className) {
  const platform::WindowHandle main = GetProcessMainWindow(processId);
  // A process without a window ends here, before the search by class.
  if (main == 0) return 0;
  return platform::FindProcessWindow(className, platform::GetWindowProcessId(main));
}

// The file name narrows the candidates and the full path decides, so a program of the same name in
// another folder does not match. `processId` is written only on success.
bool FindProcessByPath(const fs::path& fullPath, ProcessId& processId) {
  for (const platform::ProcessInfo& p : platform::FindProcessesByName(fullPath.filename().string())) {
    // A process whose program cannot be read compares as empty.
    if (!p.exePath.empty() && p.exePath == fullPath) {
      processId = p.pid;
      return true;
    }
  }
  return false;
}

std::string GetProcessImagePath(ProcessId processId) { return platform::ProcessExePath(processId).string(); }

namespace {
// Shared by the two functions below. The program's path is looked up first and handed over
// together with the id.
platform::EndResult EndById(ProcessId processId, std::chrono::milliseconds wait) {
  const fs::path exe = platform::ProcessExePath(processId);
  // A process whose program cannot be seen is taken as gone.
  if (exe.empty()) return platform::EndResult::NotRunning;
  return platform::EndProcess(processId, exe, wait);
}
}  // namespace

bool TerminateProcessById(ProcessId processId) {
  // With no waiting time the process may well still be running when the call returns, which is why
  // StillRunning counts as success below.
  const platform::EndResult r = EndById(processId, std::chrono::milliseconds(0));
  return r == platform::EndResult::Ended || r == platform::EndResult::NotRunning ||
         r == platform::EndResult::StillRunning;  // signalled; the kill cannot be refused
}

// The result is an errno value: 0 when the process is gone, ETIMEDOUT when it outlived the wait,
// and EPERM when ending it was denied or the id belongs to another program.
int TerminateProcessAndWait(ProcessId processId, int milliseconds) {
  switch (EndById(processId, std::chrono::milliseconds(milliseconds))) {
    case platform::EndResult::Ended:
    case platform::EndResult::NotRunning:
      return 0;
    case platform::EndResult::StillRunning:
      return ETIMEDOUT;
    case platform::EndResult::Denied:
    case platform::EndResult::OtherProgram:
      break;
  }
  return EPERM;
}

bool CreateProcess_KQMS(const fs::path& programFile, std::string_view parameterText, ProcessId& processId) {
  platform::Command command;
  command.program = programFile;
  // The whole text becomes one argument; it is not split at blanks. An empty text adds no
  // argument.
  if (!parameterText.empty()) command.args.emplace_back(parameterText);
  command.workingDir = programFile.parent_path();
  std::error_code error;
  const ProcessId pid = platform::StartDetached(command, error);
  // `processId` keeps its old value when the start fails.
  if (pid <= 0) return false;
  processId = pid;
  return true;
}

// ---- Texts and lists ----------------------------------------------------------------

void SplitTrimmed(std::string_view text, TStringList& list, char delimiter) {
  // A NUL ends the text, as it ends the character string the splitter walks.
  const std::string trimmed = platform::Trim(text.substr(0, text.find('\0')));
  // A blank text leaves the caller's list as it was; any other text replaces the content.
  if (trimmed.empty()) return;
  list.clear();
  // The view points into `trimmed`, which must live until the loop is done.
  const std::string_view s = trimmed;
  size_t p = 0;
  const auto skipBlanks = [&] {
    while (p < s.size() && IsSpaceOrControl(s[p])) ++p;
  };
  skipBlanks();
  // Blanks separate items just as the delimiter does: "a b;c" gives a, b and c. Each round uses up
  // at least one character, since an empty item arises only in front of a delimiter, which is then
  // skipped.
  while (p < s.size()) {
    std::string item;
    // Inside quotes blanks and delimiters belong to the item. A missing closing quote lets the
    // item run to the end of the text.
    if (s[p] == '"') {
      ++p;
      while (p < s.size()) {
        if (s[p] == '"') {
          // A doubled quote stands for one quote character: "a;""b" in quotes gives a;"b as a
          // single item.
          if (p + 1 < s.size() && s[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += s[p++];
      }
    } else {
      const size_t start = p;
      while (p < s.size() && !IsSpaceOrControl(s[p]) && s[p] != delimiter) ++p;
      item.assign(s.substr(start, p - start));
    }
    list.push_back(std::move(item));
    skipBlanks();
    if (p < s.size() && s[p] == delimiter) {
      if (p + 1 == s.size()) list.emplace_back();
      ++p;
      skipBlanks();
    }
  }
  // Items are trimmed, quoted ones too, and empty ones dropped, so "a;;b;" ends as a and b. Going
  // backwards keeps an erase from shifting items not yet visited.
  for (size_t i = list.size(); i-- > 0;) {
    list[i] = platform::Trim(list[i]);
    if (list[i].empty()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// The counterpart of SplitTrimmed: an item with a blank, a quote or the delimiter is put in quotes
// and its inner quotes are doubled, so x"y is written as "x""y".
std::string DelimitedText(const TStringList& list, char delimiter) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += delimiter;
    const std::string& item = list[i];
    bool quote = false;
    for (char c : item)
      if (IsSpaceOrControl(c) || c == '"' || c == delimiter) quote = true;
    if (!quote) {
      out += item;
      continue;
    }
    out += '"';
    for (char c : item) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string CutAtSeparator(std::string& source, std::string_view separator, bool remove) {
  // An empty separator counts as not found. Searching for it would match at 0, and a caller
  // cutting in a loop would get empty heads without end.
  const size_t at = separator.empty() ? std::string::npos : source.find(separator);
  if (at == std::string::npos) {
    // Without a separator the whole text is the head, and `remove` empties the source. A loop that
    // cuts until the source is empty thus also gets the last part.
    std::string whole = source;
    if (remove) source.clear();
    return whole;
  }
  std::string head = source.substr(0, at);
  if (remove) source.erase(0, at + separator.size());
  return head;
}

// An empty text gives true, so a caller that needs a number must test for emptiness itself.
bool IsAllDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool SplitVersion(std::string_view version, std::string& major, std::string& minor, std::string& build) {
  if (version.empty()) return false;
  // The first character is dropped unseen; NormalizeVersion checks that it is a V before calling.
  const std::string_view rest = version.substr(1);
  const size_t p1 = rest.find('.');
  if (p1 == std::string_view::npos) return false;
  const size_t p2 = rest.find('.', p1 + 1);
  if (p2 == std::string_view::npos) return false;
  // The outputs are written before the lengths are checked, so they have no meaning when the
  // result is false.
  major = rest.substr(0, p1);
  minor = rest.substr(p1 + 1, p2 - p1 - 1);
  build = rest.substr(p2 + 1);
  if (major.empty() || major.size() > 2 || minor.size() != 1 || build.empty() || build.size() > 3) return false;
  if (major.size() == 1) major = "0" + major;
  // The length check above leaves 1 to 3 characters, so the subtraction cannot wrap around.
  // "V5.2.17" ends as "05", "2" and "017".
  build = std::string(3 - build.size(), '0') + build;
  return true;
}

// "v5.2.17" becomes "V05.2.017". The fixed widths give each normalized version the same length.
std::string NormalizeVersion(std::string_view version) {
  if (version.empty() || (version[0] != 'V' && version[0] != 'v')) return {};
  std::string major, minor, build;
  if (!SplitVersion(version, major, minor, build)) return {};
  return "V" + major + "." + minor + "." + build;
}

std::string NormalizeProductList(std::string_view productList) {
  TStringList items;
  SplitTrimmed(productList, items, ';');
  for (std::string& item : items) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    // A version that cannot be normalized leaves "name=" with nothing behind it, while an item
    // without "=" stays unchanged: "a=V5.2.17;b" gives "a=V05.2.017;b".
    item = item.substr(0, eq + 1) + NormalizeVersion(std::string_view(item).substr(eq + 1));
  }
  return DelimitedText(items, ';');
}

void ReadIniSectionValues(const fs::path& iniFile, std::string_view section, TStringList& list) {
  std::error_code ec;
  // A missing file leaves the list alone, while a file that exists replaces its content, even if
  // the section yields nothing.
  if (!fs::exists(iniFile, ec)) return;
  platform::IniFile ini(iniFile);
  list.clear();
  for (const auto& [key, value] : ini.ReadSectionValues(section)) list.push_back(key + "=" + value);
}

std::string DecodeBase64Text(std::string_view text) {
  codecs::TBase64 base64;
  std::string out;
  base64.DecodeData(text, out);  // what was decoded before a fault is kept
  return out;
}

std::string GetHostUrl(std::string_view address) {
  if (address.empty()) return {};
  std::string rest(address);
  std::string scheme = "http://";
  SplitScheme(rest, scheme);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // Cutting at the colon takes the port and any path behind it: "host:8080/app" becomes "host".
  // The next cut is for an address with a path but no port.
  if (const size_t colon = rest.find(':'); colon != std::string::npos) rest.resize(colon);
  if (const size_t slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  return scheme + rest;
}

// Differs from GetParamValue in two ways: blanks around keys are ignored on both sides, and a last
// item without ";" is returned as written. For key a, " a =x&eq%y;" gives "x=y", but without the
// ";" it gives "x&eq%y".
std::string GetParamValueTrimmed(std::string_view text, std::string_view key) {
  const std::string wanted = platform::Trim(key);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t sep = rest.find(';');
    const std::string_view piece = rest.substr(0, sep);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos && platform::Trim(piece.substr(0, eq)) == wanted) {
      const std::string_view value = piece.substr(eq + 1);
      if (sep == std::string_view::npos) return std::string(value);  // a last item stays escaped
      if (!value.empty()) return UnescapeParamValue(value);
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return {};
}

// ---- Files and buffers ---------------------------------------------------------------

std::string MakeWrapFileName(std::string_view fileName) {
  // A name that already carries the mark is returned as it is, so repeated calls do not stack
  // marks.
  if (fileName.find("_wrap_") != std::string_view::npos) return std::string(fileName);
  const size_t slash = fileName.find_last_of("/\\");
  const size_t dot = fileName.rfind('.');
  // A dot counts as an extension only behind the last slash; in "/a.b/file" the mark goes to the
  // end of the name.
  const size_t split = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)
                           ? dot
                           : fileName.size();
  // Time to the millisecond, process id and thread id keep names from parallel writers apart:
  // "a.xml" becomes "a_wrap_", the three parts, then ".xml".
  return fmt::format("{}{}_wrap_{}_{}{}", fileName.substr(0, split),
                     platform::FormatDateTime("yyyymmddhhnnsszzz", platform::Now()), platform::CurrentProcessId(),
                     platform::CurrentThreadId(), fileName.substr(split));
}

bool SaveXmlFile(const fs::path& fileName, std::string_view text) {
  // An empty text is refused before anything is touched, so an existing file survives.
  if (text.empty()) return false;
  std::lock_guard guard(SaveLock());
  std::error_code ec;
  if (fileName.has_parent_path()) fs::create_directories(fileName.parent_path(), ec);
  // Removing the old entry first means a link at this name is replaced instead of its target being
  // overwritten.
  fs::remove(fileName, ec);
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing writes out what is still buffered, so the test below also sees a failure such as a
  // full disk.
  out.close();
  if (!out) {
    WriteCommLog("[SaveXmlFile]" + fmt::format("Cannot create file \"{}\". {}", fileName.string(), std::strerror(errno)));
    return false;
  }
  return true;
}

void DeleteFileLogged(const fs::path& fileName) {
  std::error_code ec;
  // A file that is already gone is no failure and is not logged.
  if (!fs::exists(fs::symlink_status(fileName, ec))) return;
  if (!fs::remove(fileName, ec) || ec)
    WriteCommLog(fmt::format("删除文件[{}]失败:{}", fileName.string(), ec.message()));
}

// The caller owns the buffer and must hand it to FreeBuffer, which matches the new[] here. The
// extra byte holds the closing NUL.
char* CopyToBuffer(std::string_view text) {
  char* buffer = new char[text.size() + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return buffer;
}

bool FreeBuffer(char* buffer) {
  // delete[] accepts a null pointer, so null is allowed here.
  delete[] buffer;
  return true;
}

void CopyToFixedBuffer(std::string_view text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  // One byte is kept for the closing NUL: "abcdef" into a buffer of 4 leaves "abc". The cut counts
  // bytes, not characters, and bytes behind the NUL are left as they were.
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Reading stops at the first NUL or after `size` bytes, so a field filled to its end without a NUL
// is read whole and not overrun.
std::string ReadFixedBuffer(const char* buffer, size_t size) {
  if (buffer == nullptr) return {};
  size_t n = 0;
  while (n < size && buffer[n] != '\0') ++n;
  return std::string(buffer, n);
}

}  // namespace qpupdate

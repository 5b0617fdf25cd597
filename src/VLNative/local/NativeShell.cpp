/*
 * Finds the user's XDG folders, reads and writes shell links as desktop entry files, and reports
 * drives and their space. A link is loaded as lines, changed by key and written back whole. Its
 * Exec text passes through two layers: RawExec quotes the arguments and Set escapes the result, so
 * readers undo them in reverse, Get first and ParseDesktopExec second. Lookups that fail give
 * empty text, false or -1.
 */
#include "VLNative/local/NativeShell.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "VLNative/core/NativeHost.h"
#include "VLNative/json/GJsonIntf.h"
#include "VLNative/local/NativeFiles.h"
#include "platform/AtomicFile.h"
#include "platform/Drives.h"
#include "platform/Environment.h"
#include "platform/ServiceManager.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;

namespace vlnative {
namespace {

std::string Home() { return platform::env::Get("HOME").value_or("/"); }

// Takes the variable only when it holds an absolute path; an unset, empty or relative value leads
// to the fallback under the home folder, such as "/home/u/.config".
std::string XdgDir(const char* variable, const char* fallback) {
  const auto v = platform::env::Get(variable);
  if (v && !v->empty() && (*v)[0] == '/') return *v;
  return Home() + "/" + fallback;
}

std::string ConfigHome() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
std::string DataHome() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

// XDG_DESKTOP_DIR of user-dirs.dirs ("$HOME/x" or an absolute path), as
// xdg-user-dir reads it.
std::optional<std::string> UserDirsDesktop() {
  std::ifstream in(ConfigHome() + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    if (line.compare(b, 16, "XDG_DESKTOP_DIR=") != 0) continue;
    std::string value = line.substr(b + 16);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // With the home folder "/home/u", "$HOME/Desk" becomes "/home/u/Desk"; 5 is the length of
    // "$HOME".
    if (value.rfind("$HOME", 0) == 0) value = Home() + value.substr(5);
    // The first XDG_DESKTOP_DIR line decides: a relative value ends the search, and GetDesktopDir
    // then falls back to "Desktop" in the home folder.
    if (value.empty() || value[0] != '/') return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// ---- desktop entries --------------------------------------------------------

std::string QuoteArg(const std::string& arg) {
  // Quotes only when needed: a b$c becomes "a b\$c", while 50% becomes 50%% without quotes. An
  // empty argument becomes a bare pair of quotes, without which it would vanish from the command
  // line.
  std::string out;
  const bool quote = arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';  // a field code's sign
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The string-value escapes of a desktop entry.
std::string EscapeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Reverses EscapeValue and also reads "\s" as a space. Of an unknown escape the character after
// the backslash stays, and a lone backslash at the end is kept.
std::string UnescapeValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char n = text[++i];
      switch (n) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        default: out += n;
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

// A desktop entry held as its lines, so that comments, other groups and keys this code doesn't
// know survive a change. Set relies on a "[Desktop Entry]" line being there: Load refuses files
// without one, and CreateLink puts it in first.
struct TDesktopEntry {
  std::vector<std::string> lines;

  static std::optional<TDesktopEntry> Load(const fs::path& file) {
    // Only a regular file is read: a FIFO or a device is no entry.
    std::string bytes;
    bool exists = false;
    if (!platform::ReadWholeFile(file, bytes, exists) || !exists) return std::nullopt;
    TDesktopEntry e;
    bool header = false;
    std::istringstream in(bytes);
    std::string line;
    while (std::getline(in, line)) {
      // Drops the CR of CRLF files, which would otherwise spoil the header comparison; Save writes
      // plain LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "[Desktop Entry]") header = true;
      e.lines.push_back(line);
    }
    if (!header) return std::nullopt;
    return e;
  }

  // The line index of `key` in the [Desktop Entry] group.
  std::optional<size_t> Find(std::string_view key) const {
    bool inGroup = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (!l.empty() && l[0] == '[') {
        // Other groups, such as "[Desktop Action new]", may hold an Exec of their own, which must
        // not be taken for the link's.
        inGroup = l == "[Desktop Entry]";
        continue;
      }
      if (!inGroup) continue;
      const size_t eq = l.find('=');
      if (eq == std::string::npos) continue;
      std::string name = l.substr(0, eq);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      // The whole name must match, so "Name[de]" is not "Name"; the first match wins.
      if (name == key) return i;
    }
    return std::nullopt;
  }

  std::string Get(std::string_view key) const {
    const auto i = Find(key);
    if (!i) return {};
    const std::string& l = lines[*i];
    // The first "=" ends the key, so later ones belong to the value.
    size_t v = l.find('=') + 1;
    while (v < l.size() && l[v] == ' ') ++v;
    return UnescapeValue(std::string_view(l).substr(v));
  }

  void Set(const std::string& key, std::string_view value) {
    const std::string line = key + "=" + EscapeValue(value);
    if (const auto i = Find(key)) {
      lines[*i] = line;
      return;
    }
    // After the group's last line.
    size_t at = lines.size();
    bool inGroup = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      // The new line goes before the next group's header, or at the end if there is none: with a
      // header, one key and a second header, at becomes 2.
      if (!lines[i].empty() && lines[i][0] == '[') {
        if (inGroup) {
          at = i;
          break;
        }
        inGroup = lines[i] == "[Desktop Entry]";
      }
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
  }

  bool Save(const fs::path& file) const {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    std::string error;
    return platform::ReplaceFileAtomically(file, text, error);
  }
};

std::string RawExec(const std::vector<std::string>& args) {
  std::string exec;
  for (const std::string& a : args) {
    if (!exec.empty()) exec += ' ';
    exec += QuoteArg(a);
  }
  return exec;
}

const char* DriveTypeName(platform::DriveType type) {
  switch (type) {
    case platform::DriveType::Removable: return "removable";
    case platform::DriveType::Fixed: return "fixed";
    case platform::DriveType::Remote: return "removable";
    case platform::DriveType::CdRom: return "remote";
    case platform::DriveType::RamDisk: return "ramdisk";
    default: return nullptr;
  }
}

std::optional<fs::space_info> Space(std::string_view drive) {
  if (drive.empty()) return std::nullopt;
  // The error_code overload makes a missing drive give no value instead of an exception.
  std::error_code ec;
  const fs::space_info space = fs::space(LocalPath(drive), ec);
  if (ec) return std::nullopt;
  return space;
}

}  // namespace

// ---- special folders --------------------------------------------------------

std::string GetSystemDrive() { return "C:"; }

std::string GetDesktopDir(bool /*common*/) {
  // One desktop here, the user's.
  if (const auto d = UserDirsDesktop()) return *d;
  return Home() + "/Desktop";
}

std::string GetFontsDir() { return DataHome() + "/fonts"; }

std::string GetProgramsDir(bool common) {
  return common ? std::string("/usr/share/applications") : DataHome() + "/applications";
}

std::string GetSendToDir() { return {}; }

std::string GetStartMenuDir(bool common) { return GetProgramsDir(common); }

std::string GetStartupDir(bool common) {
  return common ? std::string("/etc/xdg/autostart") : ConfigHome() + "/autostart";
}

// ---- links ------------------------------------------------------------------------

std::string DesktopExec(const std::vector<std::string>& args) { return RawExec(args); }

std::vector<std::string> ParseDesktopExec(std::string_view exec) {
  std::vector<std::string> args;
  std::string cur;
  // Set once an argument has begun, even an empty one: a "" b gives three arguments, while a run
  // of spaces adds none.
  bool have = false;
  bool inQuote = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (inQuote) {
      // Inside quotes a backslash yields the next character as it is, matching QuoteArg; outside
      // them it is an ordinary character.
      if (c == '\\' && i + 1 < exec.size()) {
        cur += exec[++i];
      } else if (c == '"') {
        inQuote = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      inQuote = true;
      have = true;
    } else if (c == ' ' || c == '\t') {
      if (have) args.push_back(cur);
      cur.clear();
      have = false;
    } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      cur += '%';
      ++i;
      have = true;
    } else {
      cur += c;
      have = true;
    }
  }
  // Also takes the last argument when its closing quote is missing.
  if (have) args.push_back(cur);
  // "%%" inside quotes too.
  for (std::string& a : args) {
    for (size_t p = a.find("%%"); p != std::string::npos; p = a.find("%%", p + 1)) a.erase(p, 1);
  }
  return args;
}

std::string GetPathFromLink(std::string_view linkFile) {
  if (linkFile.empty()) return {};
  const auto e = TDesktopEntry::Load(LocalPath(linkFile));
  if (!e) return {};
  const auto args = ParseDesktopExec(e->Get("Exec"));
  return args.empty() ? std::string() : args.front();
}

std::string GetWorkPathFromLink(std::string_view linkFile) {
  if (linkFile.empty()) return {};
  const auto e = TDesktopEntry::Load(LocalPath(linkFile));
  return e ? e->Get("Path") : std::string();
}

bool SetPathOfLink(std::string_view linkFile, std::string_view path) {
  if (linkFile.empty()) return false;
  const fs::path file = LocalPath(linkFile);
  auto e = TDesktopEntry::Load(file);
  if (!e) return false;
  auto args = ParseDesktopExec(e->Get("Exec"));
  if (args.empty()) {
    args.emplace_back(path);
  } else {
    // Only the program changes; its arguments stay and are quoted anew: "/opt/a b" -x with the
    // path /opt/c becomes /opt/c -x. The Path key keeps its old folder.
    args.front() = std::string(path);
  }
  e->Set("Exec", RawExec(args));
  return e->Save(file);
}

bool CreateLink(std::string_view linkFile, std::string_view programPath, std::string_view programArgs,
                std::string_view description) {
  if (platform::UpperCase(ExtractFileExt(linkFile)) != ".LNK") return false;
  const fs::path file = HostPath(linkFile);
  // An empty program still takes the first place, written as a pair of quotes, so the first
  // argument can't slide into it.
  std::vector<std::string> args{programPath.empty() ? std::string() : HostPath(programPath).string()};
  for (std::string& a : platform::SplitCommandLine(programArgs)) args.push_back(std::move(a));
  const std::string workDir = ExtractFileDir(programPath);
  TDesktopEntry e;
  // Starts afresh rather than loading, so the keys of an existing file of that name are not
  // carried over. The order of the Set calls is the order of the lines.
  e.lines = {"[Desktop Entry]", "Type=Application"};
  e.Set("Name", ChangeFileExt(ExtractFileName(linkFile), ""));
  e.Set("Exec", RawExec(args));
  if (!workDir.empty()) e.Set("Path", LocalPath(workDir).string());
  if (!description.empty()) e.Set("Comment", description);
  return e.Save(file);
}

// ---- drives -------------------------------------------------------------------------

std::u16string GetAllDrivers() {
  vljson::IJsonArrayPtr list = vljson::NewJsonArray();
  for (const platform::DriveInfo& d : platform::ListDrives()) {
    const char* type = DriveTypeName(d.type);
    // A drive whose type has no name here is left out of the list.
    if (type == nullptr) continue;
    vljson::IJsonObjectPtr rec = vljson::NewJsonObject();
    rec->PutString(u"name", platform::Utf8ToUtf16(std::string{d.letter, ':'}));
    rec->PutString(u"type", platform::Utf8ToUtf16(type));
    list->AddObject(rec);
  }
  return list->ToStrictJson();
}

int64_t DiskFree(std::string_view drive) {
  const auto sv = Space(drive);
  if (!sv) return -1;
  // This is the space an unprivileged process may use, which can be less than the free space; -1
  // keeps a failure apart from a full disk's 0.
  return static_cast<int64_t>(sv->available);
}

int64_t DiskSize(std::string_view drive) {
  const auto sv = Space(drive);
  if (!sv) return -1;
  return static_cast<int64_t>(sv->capacity);
}

}  // namespace vlnative

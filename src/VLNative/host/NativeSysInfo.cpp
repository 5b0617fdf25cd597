/*
 * Collects facts about the machine for pages and answers them as compact UTF-16 JSON, and searches
 * the disk for the engine library, whose path is a plain string. The JSON functions take values
 * from platform calls and from text files of the system, put them in an ordered object or array,
 * so keys keep the order in which they are added, and pass that to Dump as the last step. A text
 * file that cannot be read gives an empty value, an absent key or a fallback. Nothing is kept here
 * between calls.
 */
#include "VLNative/host/NativeSysInfo.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "VLNative/core/NativeHost.h"
#include "base/numtext/NumberText.h"
#include "platform/AtomicFile.h"
#include "platform/Environment.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/MachineId.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;

namespace vlnative {
namespace {

// Names from the system need not be valid UTF-8, on which dump would throw by default; `replace`
// puts U+FFFD for the bad bytes, so the page still gets its record.
std::u16string Dump(const nlohmann::ordered_json& value) {
  return platform::Utf8ToUtf16(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// "6.1.0-18-amd64" -> 6.1 (major and minor, formed as "%d.%d").
double KernelVersion(const char* release) {
  int major = 0;
  int minor = 0;
  // One number is enough: "6" leaves minor at 0 and gives 6.0. A release that does not begin with
  // a number gives 0.
  if (std::sscanf(release, "%d.%d", &major, &minor) < 1) return 0;
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d", major, minor);
  return numtext::ParseFloat(text).value_or(0);
}

std::string OsPrettyName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 matches only at the start of the line, so a commented line or a longer
    // key is passed over.
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    // The quotes go only as a matching pair: "Debian 12" in double or single quotes becomes Debian
    // 12. The size test keeps a lone quote character from counting as both ends of a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

// The user's locale: "zh_CN.UTF-8" -> language "zh", country "CN"; the
// plain C locale counts as "en" / "US".
void LocaleParts(std::string& language, std::string& country) {
  std::string locale;
  // The first variable that is not empty wins, in the order in which POSIX ranks them; one that is
  // set but empty counts as unset.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = platform::env::Get(name);
    if (value && !value->empty()) {
      locale = *value;
      break;
    }
  }
  // Cuts the encoding and the modifier: "de_DE@euro" becomes "de_DE", and "C.UTF-8" becomes "C",
  // which the next test then catches. Without either mark find_first_of gives npos and the whole
  // text stays.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") {
    language = "en";
    country = "US";
    return;
  }
  const size_t cut = locale.find('_');
  language = locale.substr(0, cut);
  // A locale without "_", such as "eo", has a language but an empty country.
  country = cut == std::string::npos ? std::string() : locale.substr(cut + 1);
}

std::string UserName() {
  if (std::string name = platform::CurrentUserName(); !name.empty()) return name;
  return platform::env::Get("USER").value_or("");
}

std::string HostName() { return platform::HostName(); }

std::string FirstIpv4(const std::string& host) { return platform::FirstIpv4Address(host); }

// A value of /proc/meminfo in bytes; -1 when it is missing.
long long MemInfoBytes(const std::string& text, const char* key) {
  // The line break before the key ties the match to the start of a line, so a key that is the tail
  // of a longer one is not taken. The text gets one in front as well, for a key on its first line.
  const std::string k = std::string("\n") + key + ":";
  const size_t at = ("\n" + text).find(k);
  if (at == std::string::npos) return -1;
  // `at` counts in the text with the added line break, hence the -1. For "MemFree: 5 kB", `k` has
  // 9 characters and `at` is 0, so reading starts at index 8, just after the colon. strtoll skips
  // the blanks and stops before "kB"; 5 becomes 5120 bytes.
  return std::strtoll(text.c_str() + at + k.size() - 1, nullptr, 10) * 1024;
}

// A file's text; empty when it cannot be read.
std::string FileText(const fs::path& file) {
  std::string bytes;
  bool exists = false;
  return platform::ReadWholeFile(file, bytes, exists) ? bytes : std::string();
}

// Whether `folder` holds CefLib/libcef.so; its path then.
std::string CefBeside(const fs::path& folder) {
  std::error_code ec;
  // A program named without a folder has an empty parent path; it finds nothing, rather than a
  // library in the current folder.
  if (folder.empty() || !fs::is_directory(folder, ec)) return {};
  const fs::path lib = folder / "CefLib" / "libcef.so";
  return fs::is_regular_file(lib, ec) ? lib.string() : std::string();
}

}  // namespace

std::u16string GetOSInfo() {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["version"] = KernelVersion(platform::KernelRelease().c_str());
  platform::NativeSystemInfo native;
  platform::GetNativeSystemInfo(&native);
  info["win64"] = native.processorArchitecture == platform::PROCESSOR_ARCHITECTURE_AMD64 ||
                  native.processorArchitecture == platform::PROCESSOR_ARCHITECTURE_IA64;
  const std::string name = OsPrettyName();
  // Without a PRETTY_NAME the key is left out, while the other keys are present even when their
  // value is empty.
  if (!name.empty()) info["name"] = name;
  std::string language;
  std::string country;
  LocaleParts(language, country);
  info["country"] = country;
  info["language"] = language;
  info["username"] = UserName();
  const std::string host = HostName();
  info["hostname"] = host;
  info["ip"] = FirstIpv4(host);
  return Dump(info);
}

std::u16string GetMacAddress(const fs::path& sysClassNet) {
  struct Card {
    std::string id, desc, mac;
  };
  std::vector<Card> cards;
  std::error_code ec;
  std::vector<std::string> names;
  // With `ec` given, a folder that cannot be opened yields no entries, and the answer is then an
  // empty array.
  for (const auto& entry : fs::directory_iterator(sysClassNet, ec)) names.push_back(entry.path().filename().string());
  // Directory order is arbitrary. Sorting by name first settles which interface is kept when two
  // share an address, so the answer is the same from call to call.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path dev = sysClassNet / name;
    if (!fs::exists(dev / "device", ec)) continue;  // loopback and virtual devices
    const std::string mac = platform::NetworkCardAddress(name, false, sysClassNet);
    if (mac.empty()) continue;
    if (std::any_of(cards.begin(), cards.end(), [&](const Card& c) { return c.mac == mac; })) continue;
    // The link's target ends in the driver's name: ".../bus/pci/drivers/e1000e" gives "e1000e". A
    // device without a driver link sets `ec` and is described by its interface name.
    std::string desc = fs::read_symlink(dev / "device" / "driver", ec).filename().string();
    if (ec || desc.empty()) desc = name;
    cards.push_back({name, desc, mac});
  }
  std::stable_sort(cards.begin(), cards.end(), [](const Card& a, const Card& b) { return a.mac < b.mac; });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Three pairs that each begin with a string are read by the JSON library as an object, not as an
  // array of arrays.
  for (const Card& c : cards) list.push_back({{"id", c.id}, {"desc", c.desc}, {"mac", c.mac}});
  return Dump(list);
}

std::u16string GetMemoryStatus() {
  const platform::MemoryCounts memory = platform::GetMemoryCounts();
  const unsigned long long totalPhys = memory.totalRam;
  const std::string meminfo = FileText("/proc/meminfo");
  long long avail = MemInfoBytes(meminfo, "MemAvailable");
  // Kernels before 3.14 have no MemAvailable line; free memory plus buffers stands in for it.
  if (avail < 0) avail = static_cast<long long>(memory.freeRam + memory.bufferRam);
  const auto availPhys = static_cast<unsigned long long>(avail);
  const unsigned long long totalSwap = memory.totalSwap;
  const unsigned long long freeSwap = memory.freeSwap;

  // The process's address space: its limit, else the user half of the
  // machine's addresses; what it maps now is in use.
  unsigned long long totalVirtual = sizeof(void*) == 8 ? 0x7FFFFFFFF000ULL : 0xC0000000ULL;
  // A limit can only lower the total; one above the machine's own range changes nothing.
  if (const auto limit = platform::AddressSpaceLimit(); limit && *limit < totalVirtual) totalVirtual = *limit;
  // The process's status file has the same "Key: number kB" lines as meminfo, so the same reader
  // serves. A missing VmSize gives -1, and usage at or above the total gives 0 available, where
  // the unsigned subtraction would otherwise wrap round.
  const long long usedVirtual = MemInfoBytes(FileText("/proc/self/status"), "VmSize");
  const unsigned long long availVirtual =
      usedVirtual > 0 && static_cast<unsigned long long>(usedVirtual) < totalVirtual
          ? totalVirtual - static_cast<unsigned long long>(usedVirtual)
          : 0;

  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  // Whole percent in use, rounded down: 8000 total and 2000 available give 6000 * 100 / 8000 = 75.
  // The min keeps the subtraction from wrapping when the available count exceeds the total, and a
  // total of 0 is answered before the division.
  status["Usage"] = totalPhys == 0 ? 0 : static_cast<int>((totalPhys - std::min(availPhys, totalPhys)) * 100 / totalPhys);
  status["totalPhys"] = totalPhys;
  status["availPhys"] = availPhys;
  status["totalPageFile"] = totalPhys + totalSwap;
  status["availPageFile"] = availPhys + freeSwap;
  status["totalVirtual"] = totalVirtual;
  status["availVirtual"] = availVirtual;
  return Dump(status);
}

std::string FindCefLib(std::string_view version) {
  // The version names a folder: no separators, no way up.
  if (version.empty() || version.find_first_of("/\\") != std::string_view::npos || version == "." ||
      version == "..") {
    return {};
  }
  const fs::path root = platform::known::VoreltaRoot();
  std::error_code ec;
  const fs::path common = root / "CommonFiles" / "Ceflib" / std::string(version) / "libcef.so";
  if (fs::is_regular_file(common, ec)) return common.string();
  if (version != "3.1650") return {};

  const fs::path keeper = root / "QPEnvUpdate" / "VLbgupKeeper.cfg";
  if (fs::is_regular_file(keeper, ec)) {
    // Parsing without exceptions: broken or empty text gives a discarded value, which is no array,
    // so the search goes on to the service configuration.
    const nlohmann::json list = nlohmann::json::parse(FileText(keeper), nullptr, false);
    if (list.is_array()) {
      for (const auto& item : list) {
        // The order matters: on a const object `item["exe"]` is valid only for a key that exists,
        // and `get` throws for a value that is no string. An entry of another shape is skipped.
        if (!item.is_object() || !item.contains("exe") || !item["exe"].is_string()) continue;
        const std::string found = CefBeside(LocalPath(item["exe"].get<std::string>()).parent_path());
        if (!found.empty()) return found;
      }
    }
  }
  const fs::path service = root / "QPEnvUpdate" / "QPService.cfg";
  if (fs::is_regular_file(service, ec)) {
    platform::IniFile ini(service);
    // In this section the keys are the program paths; their values play no part.
    for (const auto& [key, value] : ini.ReadSectionValues("QPUpdateInfo")) {
      (void)value;
      const std::string found = CefBeside(LocalPath(key).parent_path());
      if (!found.empty()) return found;
    }
  }
  return {};
}

}  // namespace vlnative

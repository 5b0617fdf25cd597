/*
 * Builds one text from the addresses of the network cards found in a sysfs folder. Control runs
 * from the joined id to the list of cards and on to a single card, whose address comes from an
 * ethtool request or, failing that, from its `address` file. Both sources pass through the same
 * formatter, so they compare and sort alike. A source that gives nothing yields an empty string,
 * on which the caller falls back or skips the card.
 */
#include "platform/MachineId.h"
#include "platform/UniqueFd.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>

namespace platform {
namespace fs = std::filesystem;

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char Upper(char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; }

// Also true for an empty string; "00-00-00-00-00-00" is the case it is meant to catch.
bool AllZero(const std::string& formatted) {
  return std::all_of(formatted.begin(), formatted.end(), [](char c) { return c == '0' || c == '-'; });
}

// A missing or unreadable file gives an empty line. getline drops the newline, which
// FormatMacAddress would reject as a foreign character.
std::string ReadFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The factory address the driver reports for card `name` (ETHTOOL_GPERMADDR),
// formatted; empty when the driver has none.
std::string PermanentAddress(const std::string& name) {
  // IFNAMSIZ counts the closing zero. The copy into ifr_name below brings none along and relies on
  // this limit and on the zeroed ifreq.
  if (name.size() >= IFNAMSIZ) return {};
  const UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return {};
  // The request is a header (command, size) followed by room for the
  // address bytes; built and read back byte-wise.
  constexpr __u32 kMaxBytes = 32;
  unsigned char buffer[offsetof(ethtool_perm_addr, data) + kMaxBytes] = {};
  const __u32 command = ETHTOOL_GPERMADDR;
  std::memcpy(buffer + offsetof(ethtool_perm_addr, cmd), &command, sizeof command);
  // On the way in, the size field tells how much room follows the header; afterwards it holds the
  // address length, so it is read back below.
  std::memcpy(buffer + offsetof(ethtool_perm_addr, size), &kMaxBytes, sizeof kMaxBytes);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  ifr.ifr_data = reinterpret_cast<char*>(buffer);
  const int rc = ::ioctl(sock.get(), SIOCETHTOOL, &ifr);
  __u32 size = 0;
  std::memcpy(&size, buffer + offsetof(ethtool_perm_addr, size), sizeof size);
  if (rc != 0 || size == 0 || size > kMaxBytes) return {};

  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  const unsigned char* bytes = buffer + offsetof(ethtool_perm_addr, data);
  for (__u32 i = 0; i < size; ++i) {
    // High half first: the byte 0x1A becomes "1", then "A".
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 0xF];
  }
  return FormatMacAddress(hex);
}

}  // namespace

std::string FormatMacAddress(std::string_view address) {
  std::string digits;
  for (char c : address) {
    if (IsHexDigit(c)) {
      digits += Upper(c);
    } else if (c != ':' && c != '-') {
      return {};
    }
  }
  if (digits.empty() || digits.size() % 2 != 0) return {};
  std::string out;
  // The digits "001A2B" become "00-1A-2B".
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (i > 0) out += '-';
    out.append(digits, i, 2);
  }
  return out;
}

std::string NetworkCardAddress(std::string_view name, bool current, const fs::path& sysClassNet) {
  // A device name, never a path: no separators, no "." or "..".
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return {};
  const fs::path card = sysClassNet / std::string(name);
  std::error_code ec;
  if (!fs::is_directory(card, ec)) return {};
  // For a replaced folder the driver is not asked, since it would answer for the machine's own
  // card of that name.
  std::string mac = !current && sysClassNet == kSysClassNet ? PermanentAddress(std::string(name)) : std::string();
  if (mac.empty() || AllZero(mac)) mac = FormatMacAddress(ReadFirstLine(card / "address"));
  if (mac.empty() || AllZero(mac)) return {};
  return mac;
}

std::vector<std::string> NetworkCardMacs(const fs::path& sysClassNet) {
  std::vector<std::string> macs;
  std::error_code ec;
  // An unopenable folder gives an empty list; an error while advancing ends the loop with the
  // cards found so far.
  for (fs::directory_iterator it(sysClassNet, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path card = it->path();
    const std::string name = card.filename().string();
    if (name == "lo") continue;
    // Physical cards hang off a bus device; virtual ones have no such link.
    std::error_code linkError;
    if (!fs::exists(card / "device", linkError)) continue;

    std::string mac = NetworkCardAddress(name, false, sysClassNet);
    if (mac.empty()) continue;
    macs.push_back(std::move(mac));
  }
  // Upper-case text only, so the plain order is the order without case.
  std::sort(macs.begin(), macs.end());
  return macs;
}

std::string NetworkCardMachineId(const fs::path& sysClassNet) {
  std::string id;
  for (const std::string& mac : NetworkCardMacs(sysClassNet)) {
    if (!id.empty()) id += '|';
    id += mac;
  }
  return id;
}

}  // namespace platform

// The machine's network-card addresses, the basis of its machine id.
//
// Only physical cards count: loopback and virtual devices (bridges, tunnels,
// container links, bonds), which have no `device` link in sysfs, are
// skipped. A card's permanent (factory) address is used where the driver
// reports one, so an address changed by the user or randomised by the network
// manager does not change the id; otherwise its current address.
//
// When the machine has no card the id is empty here; the stored fallback id
// is the caller's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The folder that lists the network devices.
inline const std::filesystem::path kSysClassNet = "/sys/class/net";

// "001a2b3c4d5e" or "00:1a:2b:3c:4d:5e" -> "00-1A-2B-3C-4D-5E": the hex
// digits in upper case, "-" after every pair but the last. Empty when the
// text holds no digits, an odd number of them, or anything but hex digits and
// ':' / '-' separators.
std::string FormatMacAddress(std::string_view address);

// The formatted addresses of the physical cards, sorted. `sysClassNet` is
// replaceable for tests; the permanent address is asked of the driver only
// for the real folder.
std::vector<std::string> NetworkCardMacs(const std::filesystem::path& sysClassNet = kSysClassNet);

// The address of card `name` (a device of `sysClassNet`, "eth0"), read as
// the machine id reads it: with `current` false the permanent address (asked
// of the driver for the real folder), else, or when the driver has none, the
// current one; with `current` true the current one. Formatted as
// FormatMacAddress; empty when there is no such card, `name` is not a plain
// device name, or the address is missing or all zeros.
std::string NetworkCardAddress(std::string_view name, bool current,
                               const std::filesystem::path& sysClassNet = kSysClassNet);

// The addresses of NetworkCardMacs joined by "|", for example
// "00-1A-2B-3C-4D-5E|F0-DE-F1-00-00-01"; empty when there is no card.
std::string NetworkCardMachineId(const std::filesystem::path& sysClassNet = kSysClassNet);

}  // namespace platform

// The native-method object's system information: the operating system, the
// network cards, the memory, and the browser engine's core library.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vlnative {

// {"version","win64","name","country","language","username","hostname","ip"}:
// the kernel's major.minor as a number, whether the system is 64-bit, the
// PRETTY_NAME of os-release, the user locale's country and language, the
// user, the host name and its first IPv4 address (empty when none).
std::u16string GetOSInfo();
// [{"id","desc","mac"}]: the physical network cards of `sysClassNet`, each
// permanent address once ("AA-BB-..."), sorted by address; "desc" is the
// device's driver name (else the interface name).
std::u16string GetMacAddress(const std::filesystem::path& sysClassNet = "/sys/class/net");
// {"Usage","totalPhys","availPhys","totalPageFile","availPageFile",
// "totalVirtual","availVirtual"} in bytes (page file: memory plus swap;
// virtual: this process's address space).
std::u16string GetMemoryStatus();
// The engine library "libcef.so" of `version`: in the common library folder
// of the drive, then (only for "3.1650") beside the programs of the keeper
// file and of the service configuration; empty when none.
std::string FindCefLib(std::string_view version);

}  // namespace vlnative

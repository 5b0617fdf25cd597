/*
 * Answers questions about the machine and its user through libc and kernel calls, keeping no state
 * of its own. The 64-bit layer and processor answers come instead from one environment variable,
 * read through SystemIs32Bit so that both agree. A failed lookup shows as false, an empty string,
 * zeros or no value.
 */
#include "platform/SystemInfo.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

bool SystemIs32Bit() {
  const char* value = std::getenv("VORELTA_NATIVE_SYSTEM");
  return value != nullptr && std::strcmp(value, "x86") == 0;
}

}  // namespace

bool IsWow64Process(ProcessId pid, bool* wow64) {
  // When the answer is false, the caller's flag is left untouched.
  if (wow64 == nullptr || !IsProcessRunning(pid)) return false;
  *wow64 = !SystemIs32Bit();
  return true;
}

void GetNativeSystemInfo(NativeSystemInfo* info) {
  if (info == nullptr) return;
  info->processorArchitecture = SystemIs32Bit() ? PROCESSOR_ARCHITECTURE_INTEL : PROCESSOR_ARCHITECTURE_AMD64;
}

std::string KernelRelease() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return u.release;
}

std::string CurrentUserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : std::string();
}

std::string HostName() {
  // gethostname may leave a truncated name unterminated; the zeroed last byte, held back from the
  // call, ends it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string FirstIpv4Address(const std::string& host) {
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return {};
  std::string ip;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr.s_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    ip = text;
    break;
  }
  ::freeaddrinfo(list);
  return ip;
}

MemoryCounts GetMemoryCounts() {
  struct sysinfo si {};
  MemoryCounts counts;
  if (::sysinfo(&si) != 0) return counts;
  // The kernel counts in blocks of mem_unit bytes: 1000 blocks of 4096 are 4096000 bytes. The
  // 64-bit unit keeps the products from overflowing where long has 32 bits.
  const auto unit = static_cast<uint64_t>(si.mem_unit == 0 ? 1 : si.mem_unit);
  counts.totalRam = si.totalram * unit;
  counts.freeRam = si.freeram * unit;
  counts.bufferRam = si.bufferram * unit;
  counts.totalSwap = si.totalswap * unit;
  counts.freeSwap = si.freeswap * unit;
  return counts;
}

std::optional<uint64_t> AddressSpaceLimit() {
  rlimit limit{};
  // rlim_cur is the soft limit, the one the kernel enforces.
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

void FillRandomBytes(void* data, size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  // getrandom may deliver fewer bytes than asked, or -1 when a signal interrupts it; the loop asks
  // again for the rest.
  for (size_t got = 0; got < size;) {
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
}

}  // namespace platform

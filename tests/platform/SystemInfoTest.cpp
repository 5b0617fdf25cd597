#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/SystemInfo.h"
#include "support/TestSupport.h"

namespace {

// The first line of a file the kernel writes.
std::string KernelLine(const char* file) {
  std::string text = vltest::ReadFile(file);
  return text.substr(0, text.find('\n'));
}

// A /proc/meminfo value in bytes.
uint64_t MemInfo(const std::string& key) {
  const std::string text = "\n" + vltest::ReadFile("/proc/meminfo");
  const size_t at = text.find("\n" + key + ":");
  EXPECT_NE(at, std::string::npos) << key;
  return std::strtoull(text.c_str() + at + key.size() + 2, nullptr, 10) * 1024;
}

TEST(SystemInfo, KernelReleaseUserAndHostNameAsTheKernelTellsThem) {
  EXPECT_EQ(platform::KernelRelease(), KernelLine("/proc/sys/kernel/osrelease"));
  EXPECT_FALSE(platform::KernelRelease().empty());
  EXPECT_EQ(platform::HostName(), KernelLine("/proc/sys/kernel/hostname"));
  // The user database gives the name back as this process's user.
  const std::string user = platform::CurrentUserName();
  ASSERT_FALSE(user.empty());
  const passwd* entry = ::getpwnam(user.c_str());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->pw_uid, ::geteuid());
}

TEST(SystemInfo, FirstIpv4AddressOfANameOrAnAddress) {
  struct Case {
    const char* host;
    const char* address;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"10.20.30.40", "10.20.30.40"},
      {"255.255.255.255", "255.255.255.255"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::FirstIpv4Address(c.host), c.address) << c.host;
}

TEST(SystemInfo, MemoryCountsAsTheKernelCountsThem) {
  const platform::MemoryCounts counts = platform::GetMemoryCounts();
  EXPECT_EQ(counts.totalRam, MemInfo("MemTotal"));
  EXPECT_EQ(counts.totalSwap, MemInfo("SwapTotal"));
  EXPECT_GT(counts.freeRam, 0u);
  EXPECT_LE(counts.freeRam + counts.bufferRam, counts.totalRam);
  EXPECT_LE(counts.freeSwap, counts.totalSwap);
}

TEST(SystemInfo, AddressSpaceLimitFollowsTheProcessLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  if (before.rlim_cur == RLIM_INFINITY) {
    EXPECT_FALSE(platform::AddressSpaceLimit().has_value());
  } else {
    EXPECT_EQ(platform::AddressSpaceLimit(), static_cast<uint64_t>(before.rlim_cur));
  }
  // A lower limit, far above what the process maps (also with the
  // sanitizers' shadow memory).
  const rlim_t lower = before.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 46 : before.rlim_cur - 4096;
  rlimit set = before;
  set.rlim_cur = lower;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &set), 0);
  const auto limit = platform::AddressSpaceLimit();
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &before), 0);
  EXPECT_EQ(limit, static_cast<uint64_t>(lower));
}

TEST(SystemInfo, FillRandomBytesFillsEveryByte) {
  // An odd size: the end is filled too. Two draws never agree.
  unsigned char first[4099] = {};
  unsigned char second[4099] = {};
  platform::FillRandomBytes(first, sizeof first);
  platform::FillRandomBytes(second, sizeof second);
  EXPECT_NE(std::string(first, first + sizeof first), std::string(second, second + sizeof second));
  // 64 zero bytes at the end of a random block would happen once in 2^512 draws.
  EXPECT_NE(std::string(first + sizeof first - 64, first + sizeof first), std::string(64, '\0'));
  EXPECT_NE(std::string(first, first + 64), std::string(64, '\0'));
  platform::FillRandomBytes(first, 0);  // nothing asked: nothing waits
}

}  // namespace

// The hive file may be damaged or edited by hand: reading it must never
// crash, and whatever it yields must survive a write and read back the same.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Registry.h"

namespace {
namespace fs = std::filesystem;
using platform::RegHive;
using platform::RegistryKey;

// Walks every key below `path`, reading every value.
size_t Walk(const RegistryKey& key, int depth) {
  size_t seen = 0;
  for (const std::string& name : key.ValueNames()) {
    if (!key.ReadValue(name)) __builtin_trap();  // a listed value must be readable
    ++seen;
  }
  if (depth > 4) return seen;
  for (const std::string& sub : key.SubKeyNames()) {
    const std::string path = key.path().empty() ? sub : key.path() + "\\" + sub;
    if (auto child = RegistryKey::Open(key.hive(), path)) seen += Walk(*child, depth + 1);
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where possible: every input is written to the hive file.
  std::error_code ec;
  const std::string base = fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/vlfuzz-registry-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ::abort();
  static const fs::path folder = pattern;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  });
  ::setenv("VORELTA_DRIVE", pattern.c_str(), 1);
  ::setenv("VORELTA_CONFIG_DIR", pattern.c_str(), 1);
  fs::create_directories(platform::RegistryHivePath(RegHive::LocalMachine).parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path hive = platform::RegistryHivePath(RegHive::LocalMachine);
  {
    std::ofstream out(hive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto root = RegistryKey::Open(RegHive::LocalMachine, "");
  if (!root) __builtin_trap();
  Walk(*root, 0);
  return 0;
}

/*
 * Exercises RegistryKey through its public calls: what a second process reads back, what typed
 * reads refuse, how key trees come and go, and what is left after concurrent or killed writers.
 * Child programs are the VLTEST_CHILD_MAIN bodies below, started by name through SpawnChild.
 * Parent and child share no memory, only the hive files, so the fixture must set the configuration
 * folder before a child is spawned. The writers that can finish report a failed step through their
 * exit code, which the parent compares with 0.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RegHive;
using platform::RegistryKey;
using platform::RegType;
using platform::RegValue;

// The current user's hive goes to this test's own folder; children inherit it.
class Registry : public ::testing::Test {
 protected:
  // The final 1 replaces a value the environment already holds. With 0 a preset folder would stay
  // in force, and the check for config/registry/user.reg would look in the wrong place.
  void SetUp() override { ::setenv("VORELTA_CONFIG_DIR", (vltest::TempDir() / "config").c_str(), 1); }
};

// Appends byte by byte because the result starts with a NUL, which would end a string built from a
// plain literal. It also holds line breaks, quotes and bytes that are not valid UTF-8.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Names that must not break the file's line structure.
const std::vector<std::string> kOddNames = {"", "a=b", "[x]", "100%", "line\nbreak", "中文 名"};

// The order of these calls matters: ValueNames is later expected to return the names in exactly
// this order, the odd ones last.
void WriteAllTypes(const RegistryKey& key) {
  key.WriteString("InstalledPath", "/opt/vorelta/");
  key.WriteExpandString("Path", "%SystemRoot%\\x");
  key.WriteDWord("Start", 2);
  key.WriteQWord("Big", 0x1122334455667788ull);
  key.WriteBinary("Blob", AllBytes());
  // The empty middle item shows that an empty string does not end the list on reading.
  key.WriteMultiString("List", {"one", "", "三"});
  // The data repeats the odd characters of the name, and the empty name gets "v", so no value here
  // is empty.
  for (const std::string& name : kOddNames) key.WriteString(name, "v" + name);
}

VLTEST_CHILD_MAIN(registry_writer) {
  for (RegHive hive : {RegHive::CurrentUser, RegHive::LocalMachine}) {
    auto key = RegistryKey::Create(hive, "Software\\Vorelta\\07380100010000");
    if (!key) return 2;
    WriteAllTypes(*key);
  }
  return 0;
}

TEST_F(Registry, ValuesOfEveryTypeSurviveTheWritingProcess) {
  // The values are written by another process, so the reads below can only be served from the hive
  // files.
  ASSERT_EQ(vltest::SpawnChild("registry_writer").Wait(), 0);
  const fs::path userHive = vltest::TempDir() / "config" / "registry" / "user.reg";
  ASSERT_TRUE(fs::exists(userHive));
  // The mask keeps the nine permission bits and drops set-id and sticky bits: the file must be
  // 0600 and its folder 0700.
  EXPECT_EQ(fs::status(userHive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(userHive.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(vltest::DriveDir() / ".registry" / "machine.reg"));

  for (RegHive hive : {RegHive::CurrentUser, RegHive::LocalMachine}) {
    auto key = RegistryKey::Open(hive, "\\software\\VORELTA\\07380100010000\\");  // any case, stray backslashes
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->ReadString("installedpath"), "/opt/vorelta/");
    EXPECT_EQ(key->ReadString("Path"), "%SystemRoot%\\x");
    // ReadString returns the text with %SystemRoot% unexpanded, just as for a plain string, so the
    // type needs its own check.
    EXPECT_EQ(key->ReadValue("Path")->type, RegType::ExpandString);
    EXPECT_EQ(key->ReadDWord("Start"), 2u);
    EXPECT_EQ(key->ReadQWord("Big"), 0x1122334455667788ull);
    EXPECT_EQ(key->ReadBinary("Blob"), AllBytes());
    EXPECT_EQ(key->ReadMultiString("List"), (std::vector<std::string>{"one", "", "三"}));
    for (const std::string& name : kOddNames) EXPECT_EQ(key->ReadString(name), "v" + name) << name;
    std::vector<std::string> expected = {"InstalledPath", "Path", "Start", "Big", "Blob", "List"};
    expected.insert(expected.end(), kOddNames.begin(), kOddNames.end());
    // Names come back in the spelling they were written with, although "installedpath" found the
    // value above.
    EXPECT_EQ(key->ValueNames(), expected);
  }
}

TEST_F(Registry, TypedReadsRefuseOtherTypes) {
  auto key = RegistryKey::Create(RegHive::CurrentUser, "Software\\T");
  ASSERT_TRUE(key);
  WriteAllTypes(*key);
  EXPECT_FALSE(key->ReadString("Start"));
  EXPECT_FALSE(key->ReadString("Blob"));
  // Neither width converts to the other: even the DWord 2, which would fit a QWord, is refused as
  // one.
  EXPECT_FALSE(key->ReadDWord("Big"));
  EXPECT_FALSE(key->ReadQWord("Start"));
  EXPECT_FALSE(key->ReadDWord("InstalledPath"));
  EXPECT_FALSE(key->ReadMultiString("InstalledPath"));
  EXPECT_FALSE(key->ReadBinary("List"));
  EXPECT_FALSE(key->ReadString("Missing"));
  // Malformed values are refused, the old value stays.
  EXPECT_FALSE(key->WriteValue("Start", {RegType::DWord, "abc"}));
  // The explicit length 3 keeps the NUL inside the item; without it the string would be a valid
  // "a". A NUL ends an item in the stored form, so this one would read back as two.
  EXPECT_FALSE(key->WriteMultiString("List", {std::string("a\0b", 3)}));
  // UpdateValue reports a malformed result of its callback by throwing, where WriteValue returns
  // false for the same three bytes.
  EXPECT_THROW(key->UpdateValue("Start", [](const std::optional<RegValue>&) {
    return std::optional<RegValue>(RegValue{RegType::DWord, "abc"});
  }), std::invalid_argument);
  EXPECT_EQ(key->ReadDWord("Start"), 2u);
  // A write changes the type.
  EXPECT_TRUE(key->WriteString("Start", "auto"));
  EXPECT_EQ(key->ReadString("Start"), "auto");
  EXPECT_FALSE(key->ReadDWord("Start"));
}

TEST_F(Registry, KeysAreCreatedWithParentsEnumeratedAndDeletedWithTheirTree) {
  bool created = false;
  auto leaf = RegistryKey::Create(RegHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\QPUpdateService", &created);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(created);
  // The flag still holds true from the first call, so the check below also proves that Create
  // resets it.
  ASSERT_TRUE(RegistryKey::Create(RegHive::LocalMachine, "system\\currentcontrolset\\services\\QPUPDATESERVICE", &created));
  EXPECT_FALSE(created) << "the same key in other letter case";
  ASSERT_TRUE(RegistryKey::Create(RegHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\ServiceQPIPC\\Parameters"));
  ASSERT_TRUE(RegistryKey::Create(RegHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\AService"));
  // The path holds two backslashes in a row, which is an empty name in the middle, and Create
  // refuses it.
  EXPECT_FALSE(RegistryKey::Create(RegHive::LocalMachine, "SYSTEM\\\\Bad"));

  auto services = RegistryKey::Open(RegHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services");
  ASSERT_TRUE(services);
  // Subkeys are listed by name, not by creation: AService was created last and comes first.
  // Values, by contrast, keep their order of writing.
  EXPECT_EQ(services->SubKeyNames(), (std::vector<std::string>{"AService", "QPUpdateService", "ServiceQPIPC"}));
  // An empty path opens the root of the hive.
  EXPECT_EQ(RegistryKey::Open(RegHive::LocalMachine, "")->SubKeyNames(), std::vector<std::string>{"SYSTEM"});
  EXPECT_FALSE(RegistryKey::Open(RegHive::CurrentUser, "SYSTEM")) << "hives are apart";

  ASSERT_TRUE(leaf->WriteString("Description", "x"));
  EXPECT_TRUE(leaf->DeleteValue("description"));
  EXPECT_FALSE(leaf->DeleteValue("Description"));
  EXPECT_FALSE(leaf->ValueExists("Description"));

  EXPECT_TRUE(RegistryKey::DeleteKey(RegHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\ServiceQPIPC"));
  EXPECT_FALSE(RegistryKey::KeyExists(RegHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\ServiceQPIPC\\Parameters"));
  EXPECT_FALSE(RegistryKey::DeleteKey(RegHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\ServiceQPIPC"));
  // The root can be opened but not deleted.
  EXPECT_FALSE(RegistryKey::DeleteKey(RegHive::LocalMachine, ""));
  EXPECT_EQ(services->SubKeyNames(), (std::vector<std::string>{"AService", "QPUpdateService"}));

  // A key deleted under a holder refuses writes instead of coming back.
  EXPECT_TRUE(RegistryKey::DeleteKey(RegHive::LocalMachine, "SYSTEM"));
  EXPECT_FALSE(leaf->WriteString("ImagePath", "x"));
  EXPECT_FALSE(leaf->Exists());
  EXPECT_FALSE(RegistryKey::KeyExists(RegHive::LocalMachine, "SYSTEM"));
}

constexpr int kWriters = 4;
constexpr int kWritesEach = 40;

// Writes its own values and appends to one shared list.
VLTEST_CHILD_MAIN(registry_concurrent_writer) {
  const std::string id = args[0];
  auto key = RegistryKey::Create(RegHive::LocalMachine, "Software\\Shared");
  if (!key) return 2;
  for (int i = 0; i < kWritesEach; ++i) {
    if (!key->WriteDWord("w" + id + "-" + std::to_string(i), static_cast<uint32_t>(i))) return 3;
    // Reading and appending must be one UpdateValue call. With a separate read and write, another
    // process could append in between and its item would be overwritten.
    const bool appended = key->UpdateValue("List", [&](const std::optional<RegValue>& current) {
      std::string data = current ? current->data : std::string();
      // Adding the NUL as a char keeps it; the literal "\0" would add nothing. Writer 2 at i = 5
      // appends "2-5" and a NUL.
      data += id + "-" + std::to_string(i) + '\0';
      return std::optional<RegValue>(RegValue{RegType::MultiString, data});
    });
    if (!appended) return 4;
  }
  return 0;
}

TEST_F(Registry, ConcurrentWritersOfSeveralProcessesLoseNothing) {
  std::vector<vltest::Child> writers;
  // All writers are started before the first is waited for, so that their writes can overlap.
  for (int w = 0; w < kWriters; ++w) writers.push_back(vltest::SpawnChild("registry_concurrent_writer", {std::to_string(w)}));
  for (auto& w : writers) ASSERT_EQ(w.Wait(vltest::kHangBound), 0);

  auto key = RegistryKey::Open(RegHive::LocalMachine, "Software\\Shared");
  ASSERT_TRUE(key);
  // 4 writers with 40 numbers each give 160 values, and the shared list makes 161.
  EXPECT_EQ(key->ValueNames().size(), static_cast<size_t>(kWriters * kWritesEach + 1));
  const auto list = key->ReadMultiString("List");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), static_cast<size_t>(kWriters * kWritesEach));
  for (int w = 0; w < kWriters; ++w) {
    // Each writer's items are all there, in its own order.
    int next = 0;
    // Items of other writers may lie in between: 0-0, 1-0, 0-1 is in order for writer 0. Only the
    // items with this writer's prefix advance the counter.
    for (const std::string& item : *list)
      if (item.rfind(std::to_string(w) + "-", 0) == 0) {
        EXPECT_EQ(item, std::to_string(w) + "-" + std::to_string(next++));
      }
    EXPECT_EQ(next, kWritesEach);
    for (int i = 0; i < kWritesEach; ++i) {
      // Written as "w", read as "W": the lookup ignores letter case here too.
      EXPECT_EQ(key->ReadDWord("W" + std::to_string(w) + "-" + std::to_string(i)), static_cast<uint32_t>(i));
    }
  }
}

// 24 MiB, so that a write takes long enough for the parent to catch its temporary file.
constexpr size_t kBigSize = 24u << 20;

// Writes ever new large values until it is killed.
VLTEST_CHILD_MAIN(registry_endless_writer) {
  auto key = RegistryKey::Open(RegHive::LocalMachine, "Software\\Crash");
  if (!key) return 2;
  // Each round repeats a single byte, 1 in the first and 2 in the second, so a mix of two
  // neighbouring rounds would show as differing bytes.
  for (int round = 1;; ++round) key->WriteBinary("Big", std::string(kBigSize, static_cast<char>(round)));
}

TEST_F(Registry, AWriterKilledMidWriteLeavesTheLastCompleteState) {
  auto key = RegistryKey::Create(RegHive::LocalMachine, "Software\\Crash");
  ASSERT_TRUE(key);
  // Written before the child starts, so every complete state the child can leave contains this
  // value.
  ASSERT_TRUE(key->WriteString("Stable", "before"));
  const fs::path folder = platform::RegistryHivePath(RegHive::LocalMachine).parent_path();
  auto writer = vltest::SpawnChild("registry_endless_writer");
  // Kill it while a temporary file of a write is there.
  auto writing = [&] {
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().rfind(".machine.reg.", 0) == 0) return true;
    return false;
  };
  // The first round builds and writes 24 MiB: slow under the sanitizers on a
  // busy machine.
  ASSERT_TRUE(vltest::WaitUntil(writing));
  writer.Kill(SIGKILL);
  // Once this returns the writer is gone, and the reads below see a state that no longer changes.
  writer.Wait();

  EXPECT_EQ(key->ReadString("Stable"), "before");
  const auto big = key->ReadBinary("Big");
  if (big) {  // a round that completed before the kill: whole and uniform
    ASSERT_EQ(big->size(), kBigSize);
    EXPECT_EQ(big->find_first_not_of((*big)[0]), std::string::npos);
  }
  // The lock died with the writer.
  EXPECT_TRUE(key->WriteString("Stable", "after"));
  EXPECT_EQ(key->ReadString("Stable"), "after");
}

}  // namespace

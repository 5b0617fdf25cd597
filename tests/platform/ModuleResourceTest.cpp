// Resources of module files and the version resource: a test peer built with
// resources and a version of its own, read by path, through a loaded module
// and through an address; missing resources; truncated and garbled files and
// blocks refused without reading past their end.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <filesystem>
#include <random>
#include <string>

#include "platform/FileVersion.h"
#include "platform/Module.h"
#include "platform/ModuleResource.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using platform::ResourceError;

namespace {

fs::path Peer() { return vltest::BinDir() / "libVLResourceModule.so"; }
std::string Source(const char* name) {
  return vltest::ReadFile(vltest::SourceDir() / "tests/platform/modules/resources" / name);
}

TEST(ModuleResource, PeerResourcesByPathByHandleAndByAddress) {
  ResourceError error = ResourceError::NotFound;
  auto xml = platform::ReadModuleResource(Peer(), "XML", "GUIDE", &error);
  ASSERT_TRUE(xml);
  EXPECT_EQ(error, ResourceError::None);
  EXPECT_EQ(*xml, Source("guide.xml"));
  // Types and names without case; a name with a dot; bytes 0..255 intact.
  EXPECT_EQ(platform::ReadModuleResource(Peer(), "xml", "Guide"), xml);
  EXPECT_EQ(platform::ReadModuleResource(Peer(), "ZIP", "SETUP.DATA"), Source("binary.bin"));
  // An empty blob leaves no section behind: it reads as no resource.
  EXPECT_FALSE(platform::ReadModuleResource(Peer(), "RAW", "EMPTY", &error));
  EXPECT_EQ(error, ResourceError::NotFound);

  // Loaded through a roundabout path: the handle finds the file the loader
  // mapped. (Not by bare name: under AddressSanitizer the loader searches
  // for the sanitizer's runtime, not for this program.)
  platform::Module module = platform::Module::Load(vltest::BinDir() / ".." / "bin" / "libVLResourceModule.so");
  ASSERT_TRUE(module) << module.error();
  EXPECT_EQ(fs::canonical(module.FilePath()), fs::canonical(Peer()));
  EXPECT_EQ(platform::ReadModuleResource(module, "XML", "GUIDE"), xml);
  auto* probe = module.Find<int()>("VLResourceProbe");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(platform::ReadModuleResource(reinterpret_cast<const void*>(probe), "XML", "GUIDE"), xml);

  // The test program's own resource, through an address inside it.
  static const int anchor = 0;
  EXPECT_EQ(platform::ReadModuleResource(&anchor, "TEXT", "SELF"), Source("guide.xml"));

  const auto ids = platform::ListModuleResources(Peer());
  std::vector<std::string> names;
  for (const auto& id : ids) names.push_back(id.type + "/" + id.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"VERSION/1", "XML/GUIDE", "ZIP/setup.data"}));
}

TEST(ModuleResource, MissingResourceFileOrModuleIsReportedNotThrown) {
  struct Case {
    fs::path path;
    const char* type;
    const char* name;
    ResourceError want;
  };
  vltest::WriteFile(vltest::TempDir() / "text.txt", "not a module at all, just text");
  const Case cases[] = {
      {Peer(), "XML", "MISSING", ResourceError::NotFound},
      {Peer(), "XM", "GUIDE", ResourceError::NotFound},
      {Peer(), "XML", "GUID", ResourceError::NotFound},
      {Peer(), "XML.GUIDE", "", ResourceError::NotFound},  // not a valid id at all
      {Peer(), "../x", "GUIDE", ResourceError::NotFound},
      {vltest::BinDir() / "libVLTestModule.so", "XML", "GUIDE", ResourceError::NotFound},
      {vltest::TempDir() / "absent.so", "XML", "GUIDE", ResourceError::NoFile},
      {vltest::TempDir(), "XML", "GUIDE", ResourceError::NoFile},
      {vltest::TempDir() / "text.txt", "XML", "GUIDE", ResourceError::NotAModule},
  };
  for (const Case& c : cases) {
    ResourceError error = ResourceError::None;
    EXPECT_FALSE(platform::ReadModuleResource(c.path, c.type, c.name, &error)) << c.path << " " << c.type;
    EXPECT_EQ(error, c.want) << c.path << " " << c.type << "/" << c.name;
  }
  platform::Module notLoaded;
  ResourceError error = ResourceError::None;
  EXPECT_FALSE(platform::ReadModuleResource(notLoaded, "XML", "GUIDE", &error));
  EXPECT_EQ(error, ResourceError::NoFile);
  EXPECT_EQ(platform::ResourceSectionName("XML", "GUIDE"), ".vlres.XML.GUIDE");
  EXPECT_EQ(platform::ResourceSectionName("X.Y", "GUIDE"), "");
}

// Every cut of the file, and random damage to its headers and section table,
// is refused or answered from intact bytes: never a crash, never a read past
// the end (the sanitizer build checks the latter).
TEST(ModuleResource, TruncatedAndGarbledModulesAreRefusedSafely) {
  const std::string bytes = vltest::ReadFile(Peer());
  const std::string xml = Source("guide.xml");
  const fs::path copy = vltest::TempDir() / "damaged.so";
  for (size_t cut : {size_t(0), size_t(3), size_t(16), size_t(63), size_t(64), bytes.size() / 2, bytes.size() - 1}) {
    vltest::WriteFile(copy, bytes.substr(0, cut));
    ResourceError error = ResourceError::None;
    EXPECT_FALSE(platform::ReadModuleResource(copy, "XML", "GUIDE", &error)) << "cut at " << cut;
    EXPECT_EQ(error, ResourceError::NotAModule) << "cut at " << cut;
    EXPECT_FALSE(platform::ReadFileVersionInfo(copy)) << "cut at " << cut;
  }
  Elf64_Ehdr header{};
  ASSERT_GT(bytes.size(), sizeof header);
  std::memcpy(&header, bytes.data(), sizeof header);
  std::mt19937 random(18);
  for (int round = 0; round < 400; ++round) {
    std::string damaged = bytes;
    // Damage the ELF header (offsets, counts, sizes) or the section table.
    const size_t tableAt = std::min<size_t>(header.e_shoff, bytes.size() - 1);
    for (int n = 0; n < 4; ++n) {
      const size_t at = round % 2 == 0 ? random() % 64 : tableAt + random() % (bytes.size() - tableAt);
      damaged[at] = static_cast<char>(random());
    }
    vltest::WriteFile(copy, damaged);
    const auto got = platform::ReadModuleResource(copy, "XML", "GUIDE");
    if (got) {
      EXPECT_LE(got->size(), damaged.size());
    }
    (void)platform::ListModuleResources(copy);
    (void)platform::ReadFileVersionInfo(copy);
  }
}

TEST(FileVersion, PeerCarriesTheVersionItsBuildGave) {
  const auto info = platform::ReadFileVersionInfo(Peer());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fileVersionMS, (2u << 16) | 3u);
  EXPECT_EQ(info->fileVersionLS, (45u << 16) | 6789u);
  EXPECT_EQ(info->FileVersionNumber(), "2.3.45.6789");
  EXPECT_EQ(info->Value("080403A8", "FileVersion"), "2.3.45.6789");
  EXPECT_EQ(info->QueryValue("\\StringFileInfo\\080403a8\\fileversion"), "2.3.45.6789");
  EXPECT_EQ(info->Value("080403A8", "CompanyName"), "Test \"Peer\" Co");
  EXPECT_EQ(info->Value("080403A8", "FileDescription"), "资源测试 C:\\peer\\x");
  EXPECT_EQ(info->Value("080403A8", "ProductVersion"), "V02.3.045") << "a given string replaces the default";
  EXPECT_EQ(info->Value("080403A8", "OriginalFileName"), "libVLResourceModule.so");
  EXPECT_EQ(info->Value("080403A8", "InternalName"), "VLResourceModule");
  EXPECT_EQ(info->Value("040904B0", "FileVersion"), "");
  EXPECT_EQ(info->QueryValue("StringFileInfo\\080403A8"), "");

  // Every deliverable carries the project's version; the test module too.
  const auto plain = platform::ReadFileVersionInfo(vltest::BinDir() / "libVLTestModule.so");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->fileVersionMS >> 16, 1u);
  EXPECT_EQ(plain->Value("080403A8", "FileVersion"), plain->FileVersionNumber());
  // The test program carries none (only programs and libraries that ship do).
  static const int anchor = 0;
  EXPECT_FALSE(platform::ReadFileVersionInfo(&anchor));
}

TEST(FileVersion, BlocksThatBreakTheLayoutAreRefusedWhole) {
  platform::FileVersionInfo info;
  info.fileVersionMS = 0x00010002;
  info.fileVersionLS = 0x00030004;
  info.tables.push_back({"080403A8", {{"FileVersion", "1.2.3.4"}, {"Empty", ""}, {"Eq", "a=b"}}});
  info.tables.push_back({"040904b0", {{"FileVersion", "english"}}});
  const std::string good = platform::BuildVersionResource(info);
  const auto parsed = platform::ParseVersionResource(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->FileVersionNumber(), "1.2.3.4");
  EXPECT_EQ(parsed->Value("080403a8", "eq"), "a=b");
  EXPECT_EQ(parsed->Value("040904B0", "FileVersion"), "english");
  ASSERT_EQ(parsed->tables.size(), 2u);
  EXPECT_EQ(parsed->tables[0].values.size(), 3u);

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string badSignature = good;
  badSignature[0] = 0x00;
  std::string badStructure = good;
  badStructure[6] = 0x02;
  const std::string fixed = good.substr(0, 16);
  const Case cases[] = {
      {"empty", ""},
      {"shorter than the fixed block", good.substr(0, 15)},
      {"other signature", badSignature},
      {"other structure version", badStructure},
      {"last line without a break", good.substr(0, good.size() - 1)},
      {"value before any block", fixed + "FileVersion=1\n"},
      {"block name not 8 hex digits", fixed + "[0804XXA8]\nA=1\n"},
      {"block name too long", fixed + "[080403A80]\nA=1\n"},
      {"line without =", fixed + "[080403A8]\nFileVersion\n"},
      {"empty name", fixed + "[080403A8]\n=1\n"},
      {"NUL inside", fixed + std::string("[080403A8]\nA=1\0x\n", 17)},
  };
  for (const Case& c : cases) EXPECT_FALSE(platform::ParseVersionResource(c.bytes)) << c.what;
  // A fixed block alone is a version without strings.
  const auto bare = platform::ParseVersionResource(fixed);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->tables.empty());

  platform::FileVersionInfo broken = info;
  broken.tables[0].values.push_back({"Two", "lines\nhere"});
  EXPECT_THROW(platform::BuildVersionResource(broken), std::invalid_argument);
}

}  // namespace

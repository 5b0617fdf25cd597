/*
 * Exercises the configuration store: how a name gets its file and kind, when a JSON file is read,
 * how ini files are read and written straight through, and where macros such as $(AppDir) expand.
 * The fixture writes a manifest, empties the shared store and loads the settings, in that order,
 * so a test begins with the macros known and no entries left from an earlier one. Tests register a
 * name with AppendConfig, fetch its section object with GetConfig or GetConfigEx, and then read
 * and write through that pointer.
 */
#include <gtest/gtest.h>

#include "Hostara/core/f_orlath.h"
#include "Hostara/core/uConfigsManage.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace hostara {
namespace {

// The store with a macro table holding AppDir (from a manifest's "macro").
class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(lib_);
    vltest::WriteFile(lib_ / "MainFest.cfg", R"({"macro":{"Sub":"sub"}})");
    GetConfigsManage().Clear();
    // The manifest has to be on disk before LoadSettings, since Sub comes from it. AppDir becomes
    // the folder of the program path given here with a slash at the end, so $(AppDir)$(Sub)/x
    // reads as prog_ + "/sub/x".
    ResetOrlath(TOrlathEnv{lib_, prog_ / "App", {}}).LoadSettings();
  }
  TConfigsManage& store_ = GetConfigsManage();
  // Members are initialised in declaration order, so dir_ has to stand before lib_ and prog_,
  // which are built from it.
  const fs::path dir_ = vltest::TempDir();
  const fs::path lib_ = dir_ / "lib";
  const fs::path prog_ = dir_ / "prog";
};

TEST_F(ConfigStore, KindFollowsTheExtensionAndNamesAreExact) {
  const struct {
    const char* name;
    const char* file;
    TConfigType type;  // after the first read
  } cases[] = {
      {"J", "x.CFG", CTJson}, {"I", "x.Ini", CTIni}, {"M", "", CTMemory}, {"T", "x.txt", CTMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty file name must stay empty; joined to dir_ it would name the folder instead of
    // meaning "no file".
    const std::string file = *c.file ? (dir_ / c.file).string() : "";
    if (!file.empty()) vltest::WriteFile(file, "{}");
    ASSERT_TRUE(store_.AppendConfig(c.name, file));
    store_.GetConfig(c.name)->GetParamsValue("s", "k", "");
    EXPECT_EQ(store_.GetConfig(c.name)->ConfigType(), c.type);
  }
  // A name already in use is refused and its first entry stays untouched, so J is still the JSON
  // configuration afterwards.
  EXPECT_FALSE(store_.AppendConfig("J", (dir_ / "y.ini").string()));
  EXPECT_EQ(store_.GetConfig("J")->ConfigType(), CTJson);
  EXPECT_EQ(store_.GetConfig("j"), nullptr);
  // Unlike GetConfig, which gives null for an unknown name, GetConfigEx creates a memory
  // configuration for it.
  EXPECT_EQ(store_.GetConfigEx("new")->ConfigType(), CTMemory);
}

TEST_F(ConfigStore, JsonLoadsLazilyOnceWithMacroExpansion) {
  const fs::path file = dir_ / "a.cfg";
  ASSERT_TRUE(store_.AppendConfig("A", file.string()));
  TBaseConfigSection* a = store_.GetConfig("A");
  // No file yet: defaults, and a write lives in memory until the load.
  EXPECT_EQ(a->GetParamsValue("System", "Title", "d"), "d");
  // The write succeeds without marking the section as parsed. The later load replaces it, which is
  // why Early reads as its default "gone" further down.
  EXPECT_TRUE(a->SetParamsValue("System", "Early", "lost"));
  EXPECT_FALSE(a->Parsed());

  vltest::WriteFile(file, R"({"System":{"Title":"T","Num":5,"Flag":true,"Obj":{"x":[1]},"Dir":"$(AppDir)$(Sub)/x"},
                             "Loose":"ignored"})");
  // This is the first read with the file present, so it triggers the load. Section and key are
  // matched without regard to case.
  EXPECT_EQ(a->GetParamsValue("SYSTEM", "title", "d"), "T");
  EXPECT_TRUE(a->Parsed());
  EXPECT_EQ(a->GetParamsValue("system", "Early", "gone"), "gone");
  // Values that are not strings come back as JSON text: 5 as "5", true as "true", an object in
  // compact form.
  EXPECT_EQ(a->GetParamsValue("system", "num", ""), "5");
  EXPECT_EQ(a->GetParamsValue("system", "flag", ""), "true");
  EXPECT_EQ(a->GetParamsValue("system", "obj", ""), R"({"x":[1]})");
  EXPECT_EQ(a->GetParamsValue("system", "dir", ""), prog_.string() + "/sub/x");
  // A top-level member that is not an object forms no section, so the default is returned.
  EXPECT_EQ(a->GetParamsValue("loose", "", "d"), "d");
  EXPECT_EQ(a->GetParamsValue("system", "missing", "d"), "d");

  // Later changes of the file are not seen; writes stay in memory.
  vltest::WriteFile(file, R"({"System":{"Title":"Changed"}})");
  EXPECT_EQ(a->GetParamsValue("system", "title", ""), "T");
  EXPECT_TRUE(a->SetParamsValue("System", "Title", ""));
  EXPECT_EQ(a->GetParamsValue("system", "title", "d"), "");  // stored empty value, not the default
  EXPECT_EQ(vltest::ReadFile(file), R"({"System":{"Title":"Changed"}})");
}

TEST_F(ConfigStore, JsonThatDoesNotParseIsAnEmptyConfiguration) {
  vltest::WriteFile(dir_ / "bad.cfg", "{not json");
  ASSERT_TRUE(store_.AppendConfig("B", (dir_ / "bad.cfg").string()));
  EXPECT_EQ(store_.GetConfig("B")->GetParamsValue("s", "k", "d"), "d");
  // A failed parse still counts as loaded; the section is then simply empty.
  EXPECT_TRUE(store_.GetConfig("B")->Parsed());
}

TEST_F(ConfigStore, IniReadsAndWritesTheFileAtEveryCall) {
  const fs::path file = dir_ / "sub" / "c.ini";
  ASSERT_TRUE(store_.AppendConfig("C", file.string()));
  TBaseConfigSection* c = store_.GetConfig("C");
  EXPECT_EQ(c->GetParamsValue("Sec", "Key", "$(AppDir)d"), "$(AppDir)d");  // no file: the default as given
  fs::create_directories(file.parent_path());
  EXPECT_TRUE(c->SetParamsValue("Sec", "Key", "$(AppDir)x"));
  // The macro is stored unexpanded and replaced only on reading, so the file keeps its $(AppDir)
  // text.
  EXPECT_NE(vltest::ReadFile(file).find("Key=$(AppDir)x"), std::string::npos);
  EXPECT_EQ(c->GetParamsValue("sec", "key", ""), prog_.string() + "/x");
  EXPECT_EQ(c->GetParamsValue("sec", "other", "$(Sub)"), "sub");  // a default from the file read is expanded too
  vltest::WriteFile(file, "[Sec]\nKey=edited\n");
  // An edit made outside the store shows at the next read, because ini values are not kept in
  // memory.
  EXPECT_EQ(c->GetParamsValue("Sec", "Key", ""), "edited");
  // An ini line needs both a section and a key, so writes lacking either are refused, and a read
  // without a section gives the default.
  EXPECT_FALSE(c->SetParamsValue("Sec", "", "v"));
  EXPECT_FALSE(c->SetParamsValue("", "Key", "v"));
  EXPECT_EQ(c->GetParamsValue("", "Key", "d"), "d");
  EXPECT_FALSE(c->SetParamsValue("Sec", "Key", "two\nlines"));  // would break the file
}

TEST_F(ConfigStore, MemoryConfigurationsKeepEmptyNames) {
  TBaseConfigSection* m = store_.GetConfigEx("Mem");
  EXPECT_TRUE(m->SetParamsValue("", "", "v"));
  EXPECT_EQ(m->GetParamsValue("", "", "d"), "v");
  EXPECT_TRUE(m->SetParamsValue("S", "K", "$(Sub)"));
  EXPECT_EQ(m->GetParamsValue("s", "k", ""), "$(Sub)");  // memory values are not expanded
}

}  // namespace
}  // namespace hostara

// Package installation: the manifest binding, file steps, packages made by
// the 7zz and zip tools installed into real folders, refused archives, the
// install manager's run with its rollback, and crash recovery from the
// journal after a child installing a package is killed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "QPUpdate/Voreltabgup/f_InstallManager.h"
#include "QPUpdate/common/f_InstallJournal.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "platform/DateTime.h"
#include "platform/FileOps.h"
#include "platform/MainThread.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace voreltabgup;

struct Entry {
  std::string xh, source, target, action, updatebz = "0";
};

std::string ManifestXml(const std::vector<Entry>& entries, const std::string& oldVersion = "V1.0.001",
                        const std::string& newVersion = "V1.0.002") {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UPDATE><UPDATE_FILE_BTXX><NSRSBH>91440000</NSRSBH>"
                    "<OLDVERSION>" + oldVersion + "</OLDVERSION><NEWVERSION>" + newVersion +
                    "</NEWVERSION><FILECOUNT>" + std::to_string(entries.size()) + "</FILECOUNT></UPDATE_FILE_BTXX>";
  for (const Entry& e : entries) {
    xml += "<UPDATE_FILE_MXXX><XH>" + e.xh + "</XH><SOURCEFILE>" + e.source + "</SOURCEFILE><NEWFILE>" + e.target +
           "</NEWFILE><ACTION>" + e.action + "</ACTION><UPDATEBZ>" + e.updatebz + "</UPDATEBZ></UPDATE_FILE_MXXX>";
  }
  return xml + "</UPDATE>\n";
}

void WriteTree(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files) {
    fs::create_directories((root / name).parent_path());
    vltest::WriteFile(root / name, bytes);
  }
}

// Every file and folder below `root` (paths relative, folders ending in
// "/") with the files' bytes; the parking folder is left out.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> result;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel.starts_with("_DeleteFiles")) continue;
    if (it->is_directory()) {
      result[rel + "/"] = "";
    } else {
      result[rel] = vltest::ReadFile(it->path());
    }
  }
  return result;
}

void RunTool(const std::string& tool, const std::vector<std::string>& args, const fs::path& dir) {
  const platform::RunResult r = platform::RunAndWait({tool, args, dir, {}}, vltest::kHangBound);
  ASSERT_FALSE(r.error) << tool << ": " << r.error.message();
  ASSERT_EQ(r.exitCode, 0) << tool;
}

// A package made by the real tool from `files` (the package's contents).
fs::path MakePackage(const std::string& kind, const fs::path& package, const std::map<std::string, std::string>& files) {
  const fs::path staging = package.string() + ".staging";
  fs::remove_all(staging);
  WriteTree(staging, files);
  fs::create_directories(package.parent_path());
  fs::remove(package);
  if (kind == "7z") {
    RunTool("7zz", {"a", "-bd", "-bso0", "-bsp0", "-y", package.string(), "."}, staging);
  } else {
    RunTool("zip", {"-r", "-q", "-y", package.string(), "."}, staging);
  }
  fs::remove_all(staging);
  return package;
}

// A ZIP written by Python's zipfile with entries exactly as named (or as
// symlinks / absolute names); `script` fills the ZipFile `z`.
fs::path MakeZipByScript(const fs::path& package, const std::string& script, const fs::path& manifest = {}) {
  fs::create_directories(package.parent_path());
  const std::string manifestText =
      manifest.empty() ? "'<UPDATE/>'" : "open('" + manifest.string() + "', encoding='utf-8').read()";
  const std::string program = "import zipfile, stat\nz = zipfile.ZipFile('" + package.string() +
                              "', 'w')\nz.writestr('update.xml', " + manifestText + ")\n" + script + "\nz.close()\n";
  RunTool("python3", {"-c", program}, package.parent_path());
  return package;
}

platform::ChildProcess StartProgram(const platform::Command& command) {
  std::error_code error;
  platform::ChildProcess child = platform::ChildProcess::Start(command, error);
  EXPECT_FALSE(error) << error.message();
  return child;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vltest::TempDir() / "install";
    app_ = root_ / "app";
    downloads_ = root_ / "downloads";
    fs::create_directories(app_);
    fs::create_directories(downloads_);
    SetInstallSleep(nullptr);
    SetOwnProgramFile("");
  }
  void TearDown() override {
    SetInstallSleep(nullptr);
    SetOwnProgramFile("");
    std::error_code ec;
    fs::permissions(app_ / "locked", fs::perms::owner_all, ec);
  }
  std::string AppDir() const { return app_.string() + "/"; }

  fs::path root_, app_, downloads_;
};

// ---- Manifest binding ----------------------------------------------------------------

TEST_F(InstallTest, ManifestReadsWritesAndCreatesMissingChildren) {
  const fs::path file = root_ / "update.xml";
  vltest::WriteFile(file,
                    "<UPDATE><UPDATE_FILE_BTXX><OLDVERSION>1</OLDVERSION><NEWVERSION>2</NEWVERSION></UPDATE_FILE_BTXX>"
                    "<UPDATE_FILE_MXXX><XH>7</XH><SOURCEFILE>a\\b.dll</SOURCEFILE><NEWFILE>first</NEWFILE>"
                    "<NEWFILE>second</NEWFILE><ACTION>REPLACE</ACTION><UPDATEBZ>x</UPDATEBZ></UPDATE_FILE_MXXX>"
                    "<UPDATE_FILE_MXXX><XH></XH></UPDATE_FILE_MXXX></UPDATE>");
  IXMLUPDATEType manifest = OpenInstallManifest(file);
  EXPECT_EQ(manifest->UPDATE_FILE_BTXX().OLDVERSION(), "1");
  EXPECT_EQ(manifest->UPDATE_FILE_BTXX().NSRSBH(), "");  // created empty
  EXPECT_THROW(manifest->UPDATE_FILE_BTXX().FILECOUNT(), std::runtime_error);
  const TXMLUPDATE_FILE_MXXXTypeList entries = manifest->UPDATE_FILE_MXXX();
  ASSERT_EQ(entries.Count(), 2);
  EXPECT_EQ(entries.Items(0).XH(), 7);
  EXPECT_EQ(entries.Items(0).NEWFILE().Count(), 2);
  EXPECT_EQ(entries.Items(0).NEWFILE().Items(0), "first");
  EXPECT_THROW(entries.Items(0).UPDATEBZ(), std::runtime_error);
  EXPECT_THROW(entries.Items(1).XH(), std::runtime_error);
  EXPECT_THROW(entries.Items(1).NEWFILE().Items(0), std::out_of_range);
  EXPECT_THROW(entries.Items(2), std::out_of_range);
  entries.Items(0).SetUPDATEBZ(1);
  entries.Add().SetXH(9);
  const fs::path saved = root_ / "saved.xml";
  SaveInstallManifest(saved, manifest);
  manifest.reset();  // the entries still hold the document
  EXPECT_EQ(entries.Count(), 3);
  IXMLUPDATEType again = OpenInstallManifest(saved);
  EXPECT_EQ(again->UPDATE_FILE_MXXX().Items(0).UPDATEBZ(), 1);
  EXPECT_EQ(again->UPDATE_FILE_MXXX().Items(2).XH(), 9);
  const std::string text = vltest::ReadFile(saved);
  EXPECT_NE(text.find("<NSRSBH"), std::string::npos);
  EXPECT_NE(text.find("<FILECOUNT"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
}

TEST_F(InstallTest, ManifestWithAnotherDocumentElementOrBrokenXmlIsRefused) {
  for (const char* text : {"<UPDATES/>", "<update/>", "<UPDATE><x></UPDATE>", ""}) {
    vltest::WriteFile(root_ / "m.xml", text);
    EXPECT_THROW(OpenInstallManifest(root_ / "m.xml"), std::runtime_error) << text;
  }
}

// ---- Packages ------------------------------------------------------------------------

TEST_F(InstallTest, PackagesOfBothKindsReplaceAddAndDeleteAndWriteTheRecord) {
  for (const std::string kind : {"7z", "zip"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(app_);
    WriteTree(app_, {{"bin/old.dll", "old dll"}, {"gone.txt", "to delete"}, {"keep.txt", "kept"}});
    const fs::path package = MakePackage(
        kind, downloads_ / ("pkg." + kind),
        {{"update.xml", ManifestXml({{"1", "bin\\old.dll", "bin\\old.dll", "Replace"},
                                      {"2", "new\\data.bin", "new/sub/data.bin", "add"},
                                      {"3", "gone.txt", "gone.txt", "DELETE"}})},
         {"bin/old.dll", "new dll"},
         {"new/data.bin", std::string(100000, 'd')}});
    TInstallProduct product("A_0", AppDir(), package.string(), nullptr, false);
    ASSERT_EQ(product.ExecuteUpdate(), 0) << product.ErrorMsg();
    EXPECT_EQ(product.State(), 3);
    EXPECT_EQ(vltest::ReadFile(app_ / "bin/old.dll"), "new dll");
    EXPECT_EQ(vltest::ReadFile(app_ / "new/sub/data.bin"), std::string(100000, 'd'));
    EXPECT_FALSE(fs::exists(app_ / "gone.txt"));
    EXPECT_EQ(vltest::ReadFile(app_ / "keep.txt"), "kept");
    const std::string record = "update_A_0_" + platform::FormatDateTime("yyyymmdd", platform::Now()) +
                               "_V1.0.001_V1.0.002.xml";
    ASSERT_TRUE(fs::exists(app_ / record));
    IXMLUPDATEType saved = OpenInstallManifest(app_ / record);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(saved->UPDATE_FILE_MXXX().Items(i).UPDATEBZ(), 1);

    // Rolling back gives the tree from before, parking folder aside.
    ASSERT_EQ(product.RestoreUpdate(), 0) << product.ErrorMsg();
    EXPECT_EQ(product.State(), 6);
    EXPECT_EQ(Snapshot(app_), (std::map<std::string, std::string>{
                                  {"bin/", ""}, {"bin/old.dll", "old dll"}, {"gone.txt", "to delete"},
                                  {"keep.txt", "kept"}}));
    EXPECT_EQ(product.FinishUpdate(true, true), 0);
    EXPECT_FALSE(fs::exists(package));
    EXPECT_FALSE(fs::exists(downloads_ / "pkg_Source"));
    EXPECT_FALSE(fs::exists(downloads_ / "pkg_Backup"));
  }
}

// A rollback puts back the bytes an old file had when the install began,
// also for an old file that another name in the install folder shares and
// that is written through that name after the install.
TEST_F(InstallTest, RollbackRestoresTheOldBytesOfAFileWrittenThroughItsOtherName) {
  WriteTree(app_, {{"shared.txt", "old shared"}, {"sole.txt", "old sole"}});
  fs::create_hard_link(app_ / "shared.txt", app_ / "alias.txt");
  const fs::path package = MakePackage(
      "zip", downloads_ / "p.zip",
      {{"update.xml", ManifestXml({{"1", "shared.txt", "shared.txt", "replace"}, {"2", "sole.txt", "sole.txt", "replace"}})},
       {"shared.txt", "new shared"},
       {"sole.txt", "new sole"}});
  TInstallProduct product("P", AppDir(), package.string(), nullptr, false);
  ASSERT_EQ(product.ExecuteUpdate(), 0) << product.ErrorMsg();
  EXPECT_EQ(vltest::ReadFile(app_ / "shared.txt"), "new shared");
  EXPECT_EQ(vltest::ReadFile(app_ / "sole.txt"), "new sole");
  EXPECT_EQ(vltest::ReadFile(app_ / "alias.txt"), "old shared");
  {
    // Written in place, as a program holding the file open would.
    std::ofstream out(app_ / "alias.txt", std::ios::binary | std::ios::in | std::ios::out);
    out << "OLD";
  }
  ASSERT_EQ(product.RestoreUpdate(), 0) << product.ErrorMsg();
  EXPECT_EQ(vltest::ReadFile(app_ / "shared.txt"), "old shared");
  EXPECT_EQ(vltest::ReadFile(app_ / "sole.txt"), "old sole");
  EXPECT_EQ(vltest::ReadFile(app_ / "alias.txt"), "OLD shared");
  // The backups went back: none is left behind.
  EXPECT_FALSE(fs::exists(downloads_ / "p_Backup" / "shared.txt"));
  EXPECT_FALSE(fs::exists(downloads_ / "p_Backup" / "sole.txt"));
}

// Preparation empties the work folders of the package, and removes the
// folders a killed run left while emptying them; links inside them are
// removed, never followed, and the folders of other packages stay.
TEST_F(InstallTest, PreparationEmptiesTheWorkFoldersAndRemovesWhatKilledRunsLeft) {
  const fs::path outside = root_ / "outside";
  WriteTree(outside, {{"keep.txt", "keep"}});
  const std::vector<std::string> stale = {"p_Source", "p_Backup", "p_Source.old-a1b2c3", "p_Backup.old-XyZ123"};
  for (const std::string& folder : stale) {
    WriteTree(downloads_ / folder, {{"stale.txt", "stale"}, {"deep/er/stale.bin", "stale"}});
    fs::create_directory_symlink(outside, downloads_ / folder / "link");
  }
  const std::vector<std::string> others = {"q_Source.old-a1b2c3", "p_Source.old-toolong", "p_Sourcex.old-a1b2c3"};
  for (const std::string& folder : others) WriteTree(downloads_ / folder, {{"other.txt", "other"}});
  const fs::path package = MakePackage(
      "7z", downloads_ / "p.7z",
      {{"update.xml", ManifestXml({{"1", "f.txt", "f.txt", "add"}})}, {"f.txt", "new f"}});
  TInstallProduct product("P", AppDir(), package.string(), nullptr, false);
  ASSERT_EQ(product.PrepareUpdate(), 0) << product.ErrorMsg();
  EXPECT_EQ(Snapshot(downloads_ / "p_Source"),
            (std::map<std::string, std::string>{{"f.txt", "new f"}, {"update.xml", ManifestXml({{"1", "f.txt", "f.txt", "add"}})}}));
  EXPECT_TRUE(Snapshot(downloads_ / "p_Backup").empty());
  for (const char* folder : {"p_Source.old-a1b2c3", "p_Backup.old-XyZ123"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(downloads_ / folder))) << folder;
  for (const std::string& folder : others) EXPECT_EQ(vltest::ReadFile(downloads_ / folder / "other.txt"), "other");
  EXPECT_EQ(vltest::ReadFile(outside / "keep.txt"), "keep");
  // Nothing else is left beside the package.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"p.7z", "p_Source", "p_Backup", "q_Source.old-a1b2c3", "p_Source.old-toolong",
                                          "p_Sourcex.old-a1b2c3"}));
  ASSERT_EQ(product.ExecuteUpdate(), 0) << product.ErrorMsg();
  EXPECT_EQ(vltest::ReadFile(app_ / "f.txt"), "new f");
}

TEST_F(InstallTest, ZipWithBackslashAndGbkNamesInstalls) {
  // Names as a Windows packer writes them: backslash separators, and a GBK
  // name without the UTF-8 flag.
  vltest::WriteFile(root_ / "m.xml", ManifestXml({{"1", "bin\\tool.dll", "bin\\tool.dll", "add"},
                                                  {"2", "数据.txt", "数据.txt", "add"}}));
  const fs::path package = MakeZipByScript(
      downloads_ / "w.zip",
      "z.writestr('bin\\\\tool.dll', 'tool')\n"
      "class Gbk(zipfile.ZipInfo):\n"
      "  def _encodeFilenameFlags(self): return ('数据.txt'.encode('gbk'), 0)\n"
      "z.writestr(Gbk('x'), 'gbk')",
      root_ / "m.xml");
  TInstallProduct product("P", AppDir(), package.string(), nullptr, false);
  ASSERT_EQ(product.ExecuteUpdate(), 0) << product.ErrorMsg();
  EXPECT_EQ(vltest::ReadFile(app_ / "bin/tool.dll"), "tool");
  EXPECT_EQ(vltest::ReadFile(app_ / "数据.txt"), "gbk");
}

// A manifest is read in the encoding its declaration names: GBK (also when
// labelled GB2312) names non-ASCII files as well as UTF-8 does, and the
// install record is written in UTF-8 and says so.
TEST_F(InstallTest, ManifestInItsDeclaredEncodingNamesNonAsciiFiles) {
  for (const std::string encoding : {"UTF-8", "GBK", "GB2312", "gb2312"}) {
    SCOPED_TRACE(encoding);
    fs::remove_all(app_);
    fs::remove_all(downloads_);
    fs::create_directories(app_ / "文档");
    vltest::WriteFile(app_ / "文档" / "升级说明.txt", "旧说明");
    std::string xml = ManifestXml({{"1", "文档\\升级说明.txt", "文档\\升级说明.txt", "replace"},
                                   {"2", "新增\\说明二.txt", "新增\\说明二.txt", "add"}});
    xml.replace(xml.find("UTF-8"), 5, encoding);
    if (encoding != "UTF-8") xml = platform::ConvertCodePage(xml, "UTF-8", "GBK");
    const fs::path package = MakePackage(
        "7z", downloads_ / "g.7z",
        {{"update.xml", xml}, {"文档/升级说明.txt", "新说明"}, {"新增/说明二.txt", "说明二"}});
    TInstallProduct product("P", AppDir(), package.string(), nullptr, false);
    ASSERT_EQ(product.ExecuteUpdate(), 0) << product.ErrorMsg();
    EXPECT_EQ(vltest::ReadFile(app_ / "文档" / "升级说明.txt"), "新说明");
    EXPECT_EQ(vltest::ReadFile(app_ / "新增" / "说明二.txt"), "说明二");
    const std::string record = vltest::ReadFile(product.RecordFile());
    EXPECT_NE(record.find("encoding=\"UTF-8\""), std::string::npos) << record;
    EXPECT_NE(record.find("文档\\升级说明.txt"), std::string::npos) << record;
    EXPECT_NE(record.find("<UPDATEBZ>1</UPDATEBZ>"), std::string::npos);
  }
}

// Manifest paths name files without regard to letter case, on both sides:
// the package's file is found under any case, an existing file is replaced
// or deleted under its existing name, a new file goes into the existing
// folder, and the rollback puts every old file back under its own name.
TEST_F(InstallTest, ManifestPathsMatchWithoutLetterCase) {
  WriteTree(app_, {{"bin/app.txt", "old app"}, {"bin/old.txt", "old"}, {"Data/Set.ini", "old set"}});
  const auto before = Snapshot(app_);
  std::vector<Entry> entries = {{"1", "Bin\\App.txt", "BIN\\APP.TXT", "replace"},
                                {"2", "NEW\\Fresh.txt", "Bin\\Fresh.txt", "add"},
                                {"3", "gone.txt", "bin\\OLD.TXT", "delete"},
                                {"4", "data\\set.ini", "data\\set.ini", "Replace"}};
  const std::map<std::string, std::string> files = {{"update.xml", ManifestXml(entries)},
                                                    {"bin/app.txt", "new app"},
                                                    {"new/fresh.txt", "fresh"},
                                                    {"DATA/SET.INI", "new set"}};
  const fs::path package = MakePackage("7z", downloads_ / "case.7z", files);
  {
    TInstallProduct product("P", AppDir(), package.string(), nullptr, false);
    ASSERT_EQ(product.ExecuteUpdate(), 0) << product.ErrorMsg();
    std::map<std::string, std::string> after = Snapshot(app_);
    after.erase(fs::path(product.RecordFile()).filename().string());
    EXPECT_EQ(after, (std::map<std::string, std::string>{{"bin/", ""},
                                                         {"bin/app.txt", "new app"},
                                                         {"bin/Fresh.txt", "fresh"},
                                                         {"Data/", ""},
                                                         {"Data/Set.ini", "new set"}}));
    ASSERT_EQ(product.RestoreUpdate(), 0) << product.ErrorMsg();
    EXPECT_EQ(Snapshot(app_), before);
  }
}

// New folders of one package spelled in two letter cases are one folder,
// spelled as the first step names it: a later package finds every file in
// it under any spelling, and a rollback removes it whole.
TEST_F(InstallTest, NewFolderSpelledTwoWaysIsOneFolder) {
  WriteTree(app_, {{"P1/old.txt", "old"}});
  const auto before = Snapshot(app_);
  const fs::path first = MakePackage(
      "7z", downloads_ / "first.7z",
      {{"update.xml", ManifestXml({{"1", "n0.txt", "p1\\ADD2\\SUB\\N0.TXT", "add"},
                                   {"2", "n1.txt", "P1\\add2\\sub\\n1.txt", "add"},
                                   {"3", "n2.txt", "P1\\Add2\\n2.txt", "add"}})},
       {"n0.txt", "n0"},
       {"n1.txt", "n1"},
       {"n2.txt", "n2"}});
  const std::map<std::string, std::string> installed = {
      {"P1/", ""},           {"P1/old.txt", "old"}, {"P1/ADD2/", ""},           {"P1/ADD2/SUB/", ""},
      {"P1/ADD2/SUB/N0.TXT", "n0"}, {"P1/ADD2/SUB/n1.txt", "n1"}, {"P1/ADD2/n2.txt", "n2"}};
  {
    TInstallProduct product("P", AppDir(), first.string(), nullptr, false);
    ASSERT_EQ(product.ExecuteUpdate(), 0) << product.ErrorMsg();
    std::map<std::string, std::string> after = Snapshot(app_);
    after.erase(fs::path(product.RecordFile()).filename().string());
    EXPECT_EQ(after, installed);
    ASSERT_EQ(product.RestoreUpdate(), 0) << product.ErrorMsg();
    EXPECT_EQ(Snapshot(app_), before);
    ASSERT_EQ(product.ExecuteUpdate(), 0) << product.ErrorMsg();
  }
  const fs::path second = MakePackage(
      "7z", downloads_ / "second.7z",
      {{"update.xml", ManifestXml({{"1", "n0.txt", "P1\\add2\\sub\\n0.txt", "delete"}}, "V1.0.002", "V1.0.003")}});
  TInstallProduct product("P", AppDir(), second.string(), nullptr, false);
  ASSERT_EQ(product.ExecuteUpdate(), 0) << product.ErrorMsg();
  EXPECT_FALSE(fs::exists(app_ / "P1/ADD2/SUB/N0.TXT"));
  EXPECT_EQ(vltest::ReadFile(app_ / "P1/ADD2/SUB/n1.txt"), "n1");
}

TEST_F(InstallTest, ManifestCases) {
  struct Case {
    const char* name;
    std::string manifest;
    bool ok;
    const char* error;  // part of ErrorMsg when failing
  };
  const std::string noNewFile =
      "<UPDATE><UPDATE_FILE_BTXX><OLDVERSION>1</OLDVERSION><NEWVERSION>2</NEWVERSION></UPDATE_FILE_BTXX>"
      "<UPDATE_FILE_MXXX><XH>1</XH><SOURCEFILE>f.txt</SOURCEFILE><ACTION>add</ACTION><UPDATEBZ>0</UPDATEBZ>"
      "</UPDATE_FILE_MXXX></UPDATE>";
  const std::string twoNewFiles =
      "<UPDATE><UPDATE_FILE_BTXX><OLDVERSION>1</OLDVERSION><NEWVERSION>2</NEWVERSION></UPDATE_FILE_BTXX>"
      "<UPDATE_FILE_MXXX><XH>1</XH><SOURCEFILE>f.txt</SOURCEFILE><NEWFILE>one.txt</NEWFILE><NEWFILE>two.txt</NEWFILE>"
      "<ACTION>add</ACTION><UPDATEBZ>0</UPDATEBZ></UPDATE_FILE_MXXX></UPDATE>";
  const Case cases[] = {
      {"no entries", ManifestXml({}), true, ""},
      {"no NEWFILE", noNewFile, false, "[TInstallFile.PrepareUpdate]"},
      {"second NEWFILE ignored", twoNewFiles, true, ""},
      {"REPLACE", ManifestXml({{"1", "f.txt", "one.txt", "REPLACE"}}), true, ""},
      {"bad UPDATEBZ", ManifestXml({{"1", "f.txt", "one.txt", "add", "yes"}}), false, "[TInstallFile.PrepareUpdate]"},
      {"empty XH", ManifestXml({{"", "f.txt", "one.txt", "add"}}), false, "[TInstallFile.PrepareUpdate]"},
      {"other action", ManifestXml({{"1", "f.txt", "one.txt", "move"}}), false, "不支持的文件操作类型[move]"},
      {"missing source", ManifestXml({{"1", "nope.txt", "one.txt", "add"}}), false, "不存在"},
      {"target escapes", ManifestXml({{"1", "f.txt", "..\\out.txt", "add"}}), false, "目标文件路径"},
      {"source escapes", ManifestXml({{"1", "../f.txt", "one.txt", "replace"}}), false, "安装文件路径"},
      {"drive target outside", ManifestXml({{"1", "f.txt", "C:\\..\\..\\etc\\x", "add"}}), false, "目标文件路径"},
      {"drive source for replace", ManifestXml({{"1", "C:\\f.txt", "one.txt", "replace"}}), false, "不能用于"},
      {"version with slash", ManifestXml({}, "1/2", "3"), false, "版本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_);
    fs::create_directories(app_);
    vltest::WriteFile(app_ / "one.txt", "old one");
    const fs::path package =
        MakePackage("zip", downloads_ / "case.zip", {{"update.xml", c.manifest}, {"f.txt", "new f"}});
    TInstallProduct product("P", AppDir(), package.string(), nullptr, false);
    const int result = product.ExecuteUpdate();
    EXPECT_EQ(result == 0, c.ok) << product.ErrorMsg();
    if (!c.ok) {
      EXPECT_NE(product.ErrorMsg().find(c.error), std::string::npos) << product.ErrorMsg();
      EXPECT_EQ(product.State(), 4);
      EXPECT_EQ(vltest::ReadFile(app_ / "one.txt"), "old one");
      EXPECT_EQ(product.RestoreUpdate(), 3);
    } else {
      EXPECT_TRUE(fs::exists(product.RecordFile()));
    }
  }
  // The second NEWFILE is never written; REPLACE replaced.
  EXPECT_FALSE(fs::exists(app_ / "two.txt"));
  EXPECT_FALSE(fs::exists(root_ / "out.txt"));
}

TEST_F(InstallTest, RefusedPackagesWriteNothingOutsideTheirFolder) {
  vltest::WriteFile(app_ / "a.txt", "a");
  const auto before = Snapshot(app_);
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    const char* error;
  };
  const Case cases[] = {
      {"rar", [&] { vltest::WriteFile(downloads_ / "r.rar", "Rar!\x1a\x07\x00 junk"); return downloads_ / "r.rar"; },
       "不支持的压缩格式"},
      {"damaged 7z", [&] { vltest::WriteFile(downloads_ / "d.7z", "7z\xbc\xaf\x27\x1c junk"); return downloads_ / "d.7z"; },
       "解压失败：不支持的安装包压缩格式:"},
      {"no update.xml", [&] { return MakePackage("7z", downloads_ / "n.7z", {{"a.txt", "new"}}); }, "缺少安装配置文件"},
      {"dot-dot", [&] { return MakeZipByScript(downloads_ / "dd.zip", "z.writestr('../x', 'evil')"); }, "解压失败"},
      {"backslash dot-dot",
       [&] { return MakeZipByScript(downloads_ / "bd.zip", "z.writestr('..\\\\x', 'evil')"); }, "解压失败"},
      {"absolute", [&] { return MakeZipByScript(downloads_ / "ab.zip",
                                               "i = zipfile.ZipInfo('x'); i.filename = '" + (root_ / "abs").string() +
                                                   "'; z.writestr(i, 'evil')"); },
       "解压失败"},
      {"symlink", [&] {
         return MakeZipByScript(downloads_ / "sl.zip",
                                "i = zipfile.ZipInfo('etc'); i.create_system = 3; "
                                "i.external_attr = (stat.S_IFLNK | 0o777) << 16; z.writestr(i, '/etc')");
       }, "解压失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = c.make();
    TInstallProduct product("P", AppDir(), package.string(), nullptr, false);
    EXPECT_EQ(product.ExecuteUpdate(), -1);
    EXPECT_NE(product.ErrorMsg().find(c.error), std::string::npos) << product.ErrorMsg();
    EXPECT_EQ(Snapshot(app_), before);
  }
  EXPECT_FALSE(fs::exists(downloads_ / "x"));
  EXPECT_FALSE(fs::exists(root_ / "abs"));
  EXPECT_FALSE(fs::exists(downloads_ / "sl_Source" / "etc"));
}

// Runs the install of args[0] into args[1] as the owner of args[1] (root
// writes into read-only folders, so a root test drops to that user) and
// checks what a failing run must report: 0 when all held.
VLTEST_CHILD_MAIN(install_readonly) {
  struct stat st {};
  if (::stat(args.at(1).c_str(), &st) != 0) return 10;
  if (::geteuid() == 0 && (::setgid(st.st_gid) != 0 || ::setuid(st.st_uid) != 0)) return 11;
  // The copy into the read-only folder is tried again and again, a second
  // apart: the pauses are counted here, not slept.
  std::vector<std::chrono::milliseconds> sleeps;
  SetInstallSleep([&](std::chrono::milliseconds d) { sleeps.push_back(d); });
  TInstallProduct product("P", args.at(1), args.at(0), nullptr, false);
  std::vector<int> codes;
  product.SetOnNotify([&](int code, TInstallProduct*, TInstallFile*) { codes.push_back(code); });
  if (product.ExecuteUpdate() != -1) return 12;
  if (product.ErrorMsg().find("c.txt") == std::string::npos) return 13;
  if (std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(1000)) != 90) return 18;
  if (product.State() != 4 || product.Files()->Items(3)->State() != 4) return 14;
  if (codes != std::vector<int>{1, 3, 4, 3, 4, 3, 4, 3, 14, 4, 2}) return 15;
  if (product.RestoreUpdate() != 0) return 16;
  return product.State() == 6 ? 0 : 17;
}

TEST_F(InstallTest, ReadOnlyTargetFolderFailsAndTheRollbackRestoresEveryByte) {
  WriteTree(app_, {{"a.txt", "old a"}, {"b.txt", "old b"}, {"locked/c.txt", "old c"}});
  const auto before = Snapshot(app_);
  const fs::path package = MakePackage(
      "7z", downloads_ / "p.7z",
      {{"update.xml", ManifestXml({{"1", "a.txt", "a.txt", "replace"}, {"2", "n.txt", "sub/n.txt", "add"},
                                    {"3", "b.txt", "b.txt", "delete"}, {"4", "c.txt", "locked/c.txt", "replace"}})},
       {"a.txt", "new a"}, {"n.txt", "n"}, {"c.txt", "new c"}});
  if (::geteuid() == 0) {
    // The install runs as an ordinary user that owns the folders.
    vltest::LetOtherUsersReach(root_);
    for (const fs::path& top : {app_, downloads_}) {
      ASSERT_EQ(::chown(top.c_str(), 65534, 65534), 0);
      for (const auto& e : fs::recursive_directory_iterator(top)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    }
  }
  fs::permissions(app_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  vltest::Child child = vltest::SpawnChild("install_readonly", {package.string(), AppDir()});
  EXPECT_EQ(child.Wait(vltest::kHangBound), 0);
  fs::permissions(app_ / "locked", fs::perms::owner_all);
  EXPECT_EQ(Snapshot(app_), before);
}

VLTEST_CHILD_MAIN(hold_file) {
  uint32_t error = 0;
  platform::FileHold hold = platform::FileHold::Hold(args.at(0), platform::kDenyAll, error);
  if (!hold.held()) return 3;
  vltest::WriteFile(args.at(0) + ".held", "1");
  ::pause();
  return 0;
}

TEST_F(InstallTest, FileHeldByAnotherProcessFailsTheStepAndTheRollbackRestores) {
  WriteTree(app_, {{"a.txt", "old a"}, {"held.dll", "old held"}});
  const auto before = Snapshot(app_);
  const fs::path package = MakePackage(
      "zip", downloads_ / "p.zip",
      {{"update.xml", ManifestXml({{"1", "a.txt", "a.txt", "replace"}, {"2", "held.dll", "held.dll", "replace"}})},
       {"a.txt", "new a"}, {"held.dll", "new held"}});
  const fs::path marker = app_.string() + "/held.dll.held";
  vltest::Child holder = vltest::SpawnChild("hold_file", {(app_ / "held.dll").string()});
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(marker); }));
  fs::remove(marker);
  std::vector<std::chrono::milliseconds> sleeps;
  SetInstallSleep([&](std::chrono::milliseconds d) { sleeps.push_back(d); });
  TInstallProduct product("P", AppDir(), package.string(), nullptr, false);
  EXPECT_EQ(product.ExecuteUpdate(), -1);
  EXPECT_NE(product.ErrorMsg().find("held.dll"), std::string::npos) << product.ErrorMsg();
  EXPECT_EQ(vltest::ReadFile(app_ / "a.txt"), "new a");
  EXPECT_EQ(product.RestoreUpdate(), 0) << product.ErrorMsg();
  EXPECT_EQ(Snapshot(app_), before);
  holder.Kill(SIGKILL);
  holder.Wait();
}

// The permission bits (set-id included) of the file at `path`.
unsigned ModeOf(const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 07777; }

// The service's own program is replaced while it runs, by a whole copy
// renamed over its name: nothing is parked, the name never goes empty, and
// the running service stays the process that the look-up by its program's
// path finds (the upgrade library reaches it so), after the install and
// after the rollback, which renames the old program back over the name.
// Another running program the package replaces is ended first.
TEST_F(InstallTest, OwnProgramIsReplacedByARenameAndStaysReachableAndARunningTargetProgramIsEnded) {
  fs::copy_file("/bin/sleep", app_ / "tool");
  fs::copy_file("/bin/sleep", app_ / "self");
  const std::string oldSelf = vltest::ReadFile(app_ / "self");
  SetOwnProgramFile((app_ / "self").string());
  // Both live on (the test ends them) while a busy machine runs the checks.
  const std::string lifetime = std::to_string(vltest::kHangBound.count());
  platform::ChildProcess running = StartProgram({app_ / "tool", {lifetime}, app_, {}});
  ASSERT_TRUE(running.pid() > 0);
  ASSERT_TRUE(vltest::WaitUntil([&] { return platform::ProcessExePath(running.pid()) == app_ / "tool"; }));
  platform::ChildProcess own = StartProgram({app_ / "self", {lifetime}, app_, {}});
  ASSERT_TRUE(vltest::WaitUntil([&] { return platform::ProcessExePath(own.pid()) == app_ / "self"; }));
  const fs::path package = MakePackage(
      "7z", downloads_ / "p.7z",
      {{"update.xml", ManifestXml({{"1", "tool", "tool", "replace"}, {"2", "self", "self", "replace"}})},
       {"tool", "new tool"}, {"self", "new self"}});
  const auto ownReachable = [&] {
    platform::ProcessId found = 0;
    return qpupdate::FindProcessByPath(app_ / "self", found) && found == own.pid();
  };
  TInstallProduct product("P", AppDir(), package.string(), nullptr, false);
  ASSERT_EQ(product.ExecuteUpdate(), 0) << product.ErrorMsg();
  EXPECT_TRUE(vltest::WaitUntil([&] { return !platform::IsProcessRunning(running.pid()); }));
  EXPECT_TRUE(platform::IsProcessRunning(own.pid()));
  EXPECT_EQ(vltest::ReadFile(app_ / "self"), "new self");
  EXPECT_TRUE(ownReachable()) << platform::ProcessExePath(own.pid());
  EXPECT_TRUE(fs::is_empty(app_ / "_DeleteFiles")) << "a program was parked";

  ASSERT_EQ(product.RestoreUpdate(), 0) << product.ErrorMsg();
  EXPECT_EQ(vltest::ReadFile(app_ / "self"), oldSelf);
  EXPECT_EQ(ModeOf(app_ / "self"), 0755u);
  EXPECT_TRUE(platform::IsProcessRunning(own.pid()));
  EXPECT_TRUE(ownReachable()) << platform::ProcessExePath(own.pid());
  EXPECT_TRUE(fs::is_empty(app_ / "_DeleteFiles")) << "a program was parked";
  own.Kill();
  running.Wait(vltest::kHangBound);
}


// A package written by Python's zipfile, whose entries carry no execute bit
// unless a row asks for one: a file that replaces an existing one takes its
// bits, also when the old one is parked (the service's own program) or has
// a set-id bit; a new file keeps its entry's. The rollback puts every old
// file back with its own mode.
TEST_F(InstallTest, AReplacedFileKeepsItsModeAndANewFileItsEntrys) {
  struct Row {
    const char* name;
    std::optional<unsigned> oldMode;  // none: the package adds the file
    bool entryExecutable;
    unsigned expected;
  };
  const Row rows[] = {
      {"program", 0755, false, 0755},
      {"private", 0700, false, 0700},
      {"set-id", 04755, false, 0755},
      {"data", 0644, true, 0644},
      {"self", 0750, false, 0750},  // the service's own program
      {"added", std::nullopt, false, 0644},
      {"added-program", std::nullopt, true, 0755},
  };
  std::vector<Entry> entries;
  std::string script;
  for (const Row& row : rows) {
    entries.push_back({std::to_string(entries.size() + 1), row.name, row.name, row.oldMode ? "replace" : "add"});
    script += fmt::format("i = zipfile.ZipInfo('{}')\n", row.name);
    if (row.entryExecutable) script += "i.external_attr = 0o100755 << 16\n";
    script += fmt::format("z.writestr({}, '#!/bin/sh\\nexit {}\\n')\n",
                          row.entryExecutable ? "i" : "'" + std::string(row.name) + "'", entries.size());
    if (row.oldMode) {
      vltest::WriteFile(app_ / row.name, "#!/bin/sh\nexit 100\n");
      fs::permissions(app_ / row.name, static_cast<fs::perms>(*row.oldMode));
      ASSERT_EQ(ModeOf(app_ / row.name), *row.oldMode) << row.name;
    }
  }
  SetOwnProgramFile((app_ / "self").string());
  vltest::WriteFile(root_ / "update.xml", ManifestXml(entries));
  const fs::path package = MakeZipByScript(downloads_ / "modes.zip", script, root_ / "update.xml");
  TInstallProduct product("P", AppDir(), package.string(), nullptr, false);
  ASSERT_EQ(product.ExecuteUpdate(), 0) << product.ErrorMsg();
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++number;
    EXPECT_EQ(ModeOf(app_ / row.name), row.expected);
    if (row.expected & 0100) {
      const platform::RunResult run = platform::RunAndWait({app_ / row.name, {}, app_, {}}, vltest::kHangBound);
      EXPECT_FALSE(run.error) << run.error.message();
      EXPECT_EQ(run.exitCode, number) << "the new program runs";
    }
  }
  ASSERT_EQ(product.RestoreUpdate(), 0) << product.ErrorMsg();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.oldMode) {
      EXPECT_FALSE(fs::exists(app_ / row.name));
      continue;
    }
    EXPECT_EQ(vltest::ReadFile(app_ / row.name), "#!/bin/sh\nexit 100\n");
    EXPECT_EQ(ModeOf(app_ / row.name), *row.oldMode);
  }
}

TEST_F(InstallTest, ProgramThatKeepsComingBackFailsAfterTheBoundedStop) {
  fs::copy_file("/bin/sleep", app_ / "tool");
  const fs::path loop = app_ / "loop.sh";
  vltest::WriteFile(loop, "while true; do \"" + (app_ / "tool").string() + "\" 60; done\n");
  platform::ChildProcess keeper = StartProgram({"/bin/sh", {loop.string()}, app_, {}});
  // The program's process that runs now, other than `previous` (0: none).
  const auto toolRunning = [&](platform::ProcessId previous) -> platform::ProcessId {
    for (const auto& p : platform::EnumProcesses()) {
      if (p.exePath == app_ / "tool" && p.pid != previous) return p.pid;
    }
    return 0;
  };
  platform::ProcessId current = 0;
  ASSERT_TRUE(vltest::WaitUntil([&] { return (current = toolRunning(0)) != 0; }));
  // Every pause of the stop lasts until the loop has started the program
  // again, however slowly it does so on a busy machine. A new process is
  // waited for: the one just killed may still be listed for a moment.
  int sleeps = 0;
  SetInstallSleep([&](std::chrono::milliseconds d) {
    ++sleeps;
    std::this_thread::sleep_for(d / 10);
    platform::ProcessId next = 0;
    vltest::WaitUntil([&] { return (next = toolRunning(current)) != 0; });
    current = next;
  });
  const fs::path package = MakePackage(
      "zip", downloads_ / "p.zip", {{"update.xml", ManifestXml({{"1", "tool", "tool", "replace"}})}, {"tool", "x"}});
  TInstallProduct product("P", AppDir(), package.string(), nullptr, false);
  EXPECT_EQ(product.ExecuteUpdate(), -1);
  EXPECT_NE(product.ErrorMsg().find((app_ / "tool").string()), std::string::npos) << product.ErrorMsg();
  EXPECT_EQ(sleeps, 10);
  keeper.Kill();
  // Ended through the process's own handle: a listed one that has ended
  // meanwhile leaves its pid to whatever program the system gives it next.
  for (const auto& p : platform::EnumProcesses()) {
    if (p.exePath == app_ / "tool") platform::EndProcess(p.pid, app_ / "tool", std::chrono::milliseconds(0));
  }
}

TEST_F(InstallTest, CopyOfTheNewFileIsTried91Times) {
  const fs::path manifestFile = root_ / "m.xml";
  vltest::WriteFile(manifestFile, ManifestXml({{"1", "f.txt", "f.txt", "add"}}));
  const fs::path source = root_ / "src";
  WriteTree(source, {{"f.txt", "new"}});
  for (const bool recovers : {false, true}) {
    SCOPED_TRACE(recovers);
    IXMLUPDATEType manifest = OpenInstallManifest(manifestFile);
    TInstallFile step(source.string(), AppDir(), (root_ / "bk").string(), AppDir() + "_DeleteFiles",
                      manifest->UPDATE_FILE_MXXX().Items(0));
    ASSERT_EQ(step.PrepareUpdate(), 0) << step.ErrorMsg();
    uint32_t error = 0;
    platform::FileHold hold = platform::FileHold::Hold(source / "f.txt", platform::kDenyRead, error);
    ASSERT_TRUE(hold.held());
    std::vector<std::chrono::milliseconds> sleeps;
    SetInstallSleep([&](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      if (recovers && sleeps.size() == 5) hold.Release();
    });
    const int result = step.ExecuteUpdate();
    if (recovers) {
      EXPECT_EQ(result, 0) << step.ErrorMsg();
      EXPECT_EQ(sleeps.size(), 5u);
      EXPECT_EQ(step.State(), 3);
      EXPECT_EQ(vltest::ReadFile(app_ / "f.txt"), "new");
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(90, std::chrono::milliseconds(1000)));
      EXPECT_EQ(step.State(), 4);
      EXPECT_NE(step.ErrorMsg().find("复制[f.txt]文件失败:[32]"), std::string::npos) << step.ErrorMsg();
    }
  }
}

TEST_F(InstallTest, PackageAlteredAfterItsMd5WasTakenFails) {
  const fs::path package = MakePackage("zip", downloads_ / "p.zip",
                                       {{"update.xml", ManifestXml({{"1", "f.txt", "f.txt", "add"}})}, {"f.txt", "x"}});
  std::string out;
  {
    FILE* f = ::popen(("md5sum " + package.string()).c_str(), "r");
    char buf[64] = {};
    ASSERT_TRUE(fgets(buf, 33, f));
    ::pclose(f);
    out = buf;
  }
  TInstallProduct product("P", AppDir(), package.string(), nullptr, false);
  product.SetExpectedMd5(out);
  ASSERT_EQ(product.ExecuteUpdate(), 0) << product.ErrorMsg();
  ASSERT_EQ(product.RestoreUpdate(), 0);
  vltest::WriteFile(package, vltest::ReadFile(package) + "tail");
  EXPECT_EQ(product.ExecuteUpdate(), -1);
  EXPECT_NE(product.ErrorMsg().find("MD5"), std::string::npos);
  EXPECT_FALSE(fs::exists(app_ / "f.txt"));
}

// ---- Manager ---------------------------------------------------------------------------

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  void operator()(int code, TInstallProduct* product, TInstallFile*) {
    std::lock_guard lock(mutex);
    events.push_back(std::to_string(code) + (product ? product->ProductName() : ""));
  }
};

TEST_F(InstallTest, ManagerRollsBackEveryStartedProductWhenTheSecondFails) {
  WriteTree(app_, {{"one.txt", "old one"}, {"two.txt", "old two"}, {"three.txt", "old three"}});
  const auto before = Snapshot(app_);
  auto make = [&](const std::string& name, const std::string& key, const std::vector<Entry>& entries,
                  std::map<std::string, std::string> files) {
    files["update.xml"] = ManifestXml(entries);
    auto product = std::make_shared<TInstallProduct>(name, AppDir(), MakePackage("7z", downloads_ / (name + ".7z"), files).string(),
                                                     nullptr, false);
    product->SetSortKey(key);
    return product;
  };
  IInstallManager manager = NewInstallManager("0123456789ABCDEF0123456789ABCDEF");
  auto recorder = std::make_shared<Recorder>();
  manager->SetOnInstallNotify([recorder](int c, TInstallProduct* p, TInstallFile* s) { (*recorder)(c, p, s); });
  // Added out of order: the sort key decides, "!" before ".".
  ASSERT_EQ(manager->AddProduct(make("C", ".c", {{"1", "three.txt", "three.txt", "replace"}}, {{"three.txt", "new three"}})), 0);
  ASSERT_EQ(manager->AddProduct(make("B", "!b", {{"1", "two.txt", "two.txt", "replace"}, {"2", "nope", "x", "add"}},
                                     {{"two.txt", "new two"}})), 0);
  ASSERT_EQ(manager->AddProduct(make("A", "!a", {{"1", "one.txt", "one.txt", "replace"}, {"2", "n.txt", "d/n.txt", "add"}},
                                     {{"one.txt", "new one"}, {"n.txt", "n"}})), 0);
  EXPECT_EQ(manager->AddProduct(make("a", "x", {}, {})), -1);
  EXPECT_EQ(manager->InstallProduct("nobody"), -1);
  ASSERT_EQ(manager->InstallProduct(""), 0);
  EXPECT_EQ(manager->InstallProduct(""), -1);  // busy, or ... the run may have ended already
  ASSERT_TRUE(vltest::WaitUntil([&] { return !manager->Installing(); }, vltest::kHangBound));
  EXPECT_EQ(manager->Products()->Items(0)->ProductName(), "A");
  EXPECT_EQ(manager->Products()->Items(2)->OrderNo(), 2);
  // B's second step fails at preparation, before B changes anything.
  const std::vector<std::string> expected = {"0", "1A", "3A", "4A", "3A", "4A", "2A", "1B", "14B", "2B", "6",
                                             "7A", "9A", "10A", "9A", "10A", "8A",
                                             "12A", "13A", "12B", "13B", "12C", "13C", "11", "5"};
  EXPECT_EQ(recorder->events, expected);
  EXPECT_TRUE(manager->HadError());
  EXPECT_EQ(Snapshot(app_), before);
  EXPECT_TRUE(fs::exists(downloads_ / "A.7z"));  // nothing deleted after a rollback
}

// The packages of a product are ordered by their index as a number, also
// past the tenth; the frame's "!" and the case of the key keep their rule.
TEST_F(InstallTest, SortOrdersPackagesOfAProductByTheirNumber) {
  TInstallProducts list;
  const std::vector<std::string> keys = {".P1_10", ".P1_2", "!.F_1", ".p1_0", ".P1_11", ".P1_1", ".Q_0", "!.F_0",
                                         ".P1_9", ".P1_3"};
  for (const std::string& key : keys) {
    auto product = std::make_shared<TInstallProduct>(key, AppDir(), "", nullptr, false);
    product->SetSortKey(key);
    list.Add(product);
  }
  list.Sort();
  std::vector<std::string> order;
  for (int i = 0; i < list.Count(); ++i) {
    order.push_back(list.Items(i)->SortKey());
    EXPECT_EQ(list.Items(i)->OrderNo(), i);
  }
  const std::vector<std::string> expected = {"!.F_0", "!.F_1", ".p1_0", ".P1_1", ".P1_2", ".P1_3",
                                             ".P1_9", ".P1_10", ".P1_11", ".Q_0"};
  EXPECT_EQ(order, expected);
}

TEST_F(InstallTest, ManagerSequenceWithAStepFailingMidProduct) {
  WriteTree(app_, {{"one.txt", "old one"}, {"locked/two.txt", "old two"}, {"three.txt", "old three"}});
  const auto before = Snapshot(app_);
  IInstallManager manager = NewInstallManager("id");
  auto add = [&](const std::string& name, const std::vector<Entry>& entries, std::map<std::string, std::string> files) {
    files["update.xml"] = ManifestXml(entries);
    auto p = std::make_shared<TInstallProduct>(name, AppDir(), MakePackage("zip", downloads_ / (name + ".zip"), files).string(),
                                               nullptr, false);
    p->SetSortKey(name);
    ASSERT_EQ(manager->AddProduct(p), 0);
  };
  add("A", {{"1", "one.txt", "one.txt", "replace"}}, {{"one.txt", "new one"}});
  add("B", {{"1", "n.txt", "n.txt", "add"}, {"2", "two.txt", "locked/two.txt", "replace"}}, {{"n.txt", "n"}, {"two.txt", "new"}});
  add("C", {{"1", "three.txt", "three.txt", "replace"}}, {{"three.txt", "new three"}});
  uint32_t error = 0;
  platform::FileHold hold = platform::FileHold::Hold(app_ / "locked/two.txt", platform::kDenyAll, error);
  ASSERT_TRUE(hold.held());
  auto recorder = std::make_shared<Recorder>();
  manager->SetOnInstallNotify([recorder](int c, TInstallProduct* p, TInstallFile* s) { (*recorder)(c, p, s); });
  ASSERT_EQ(manager->InstallProduct(""), 0);
  ASSERT_TRUE(vltest::WaitUntil([&] { return !manager->Installing(); }, vltest::kHangBound));
  hold.Release();
  const std::vector<std::string> expected = {
      "0", "1A", "3A", "4A", "2A", "1B", "3B", "4B", "3B", "14B", "4B", "2B", "6",
      "7B", "9B", "10B", "9B", "10B", "8B", "7A", "9A", "10A", "8A",
      "12A", "13A", "12B", "13B", "12C", "13C", "11", "5"};
  EXPECT_EQ(recorder->events, expected);
  EXPECT_TRUE(manager->HadError());
  EXPECT_EQ(Snapshot(app_), before);
}

TEST_F(InstallTest, ManagerInstallsByNameAndDeletesWorkFilesOnlyWhenAsked) {
  for (const bool deleteWork : {true, false}) {
    SCOPED_TRACE(deleteWork);
    fs::remove_all(downloads_);
    IInstallManager manager = NewInstallManager("id");
    EXPECT_EQ(manager->InstallProduct(""), -1);
    EXPECT_EQ(manager->ErrorMsg(), "没有可安装的产品。");
    manager->SetDeleteWorkFiles(deleteWork);
    for (const std::string name : {"A", "B"}) {
      const fs::path pkg = MakePackage("zip", downloads_ / (name + ".zip"),
                                       {{"update.xml", ManifestXml({{"1", "f", name + ".txt", "add"}})}, {"f", name}});
      vltest::WriteFile(downloads_ / (name + ".cfg"), "cfg");
      ASSERT_EQ(manager->AddProduct(std::make_shared<TInstallProduct>(name, AppDir(), pkg.string(), nullptr, false)), 0);
    }
    ASSERT_EQ(manager->InstallProduct("b"), 0);
    ASSERT_TRUE(vltest::WaitUntil([&] { return !manager->Installing(); }, vltest::kHangBound));
    EXPECT_FALSE(manager->HadError());
    EXPECT_TRUE(fs::exists(app_ / "B.txt"));
    EXPECT_FALSE(fs::exists(app_ / "A.txt"));
    EXPECT_EQ(fs::exists(downloads_ / "B.zip"), !deleteWork);
    EXPECT_EQ(fs::exists(downloads_ / "B.cfg"), !deleteWork);
    EXPECT_EQ(fs::exists(downloads_ / "B_Source"), !deleteWork);
    EXPECT_TRUE(fs::exists(downloads_ / "A.zip"));
    fs::remove(app_ / "B.txt");
  }
}

TEST_F(InstallTest, StopInstallRunsTheMainThreadWorkThatAHandlerWaitsFor) {
  WriteTree(app_, {{"one.txt", "old one"}});
  const auto before = Snapshot(app_);
  IInstallManager manager = NewInstallManager("id");
  const fs::path pkg = MakePackage("zip", downloads_ / "A.zip",
                                   {{"update.xml", ManifestXml({{"1", "one.txt", "one.txt", "replace"}})},
                                    {"one.txt", "new one"}});
  ASSERT_EQ(manager->AddProduct(std::make_shared<TInstallProduct>("A", AppDir(), pkg.string(), nullptr, false)), 0);
  std::atomic<bool> waiting{false};
  std::atomic<int> ranOnMain{0};
  auto recorder = std::make_shared<Recorder>();
  manager->SetOnInstallNotify([&, recorder](int code, TInstallProduct* p, TInstallFile* s) {
    (*recorder)(code, p, s);
    if (code == inStepStart) {
      waiting = true;
      // As the upgrade window's handler does: wait for the main thread.
      platform::RunOnMainThread([&] { ++ranOnMain; });
    }
  });
  ASSERT_EQ(manager->InstallProduct(""), 0);
  ASSERT_TRUE(vltest::WaitUntil([&] { return waiting.load(); }));
  EXPECT_EQ(manager->StopInstall(), 0);
  EXPECT_EQ(ranOnMain, 1);
  EXPECT_FALSE(manager->Installing());
  ASSERT_FALSE(recorder->events.empty());
  EXPECT_EQ(recorder->events.back(), "5");
  // Cancelled after the step's start: nothing changed, or rolled back.
  EXPECT_EQ(Snapshot(app_), before);
  // The cancelled product failed and the run was rolled back.
  EXPECT_NE(std::find(recorder->events.begin(), recorder->events.end(), "6"), recorder->events.end());
  EXPECT_EQ(manager->Products()->Items(0)->State(), 6);
}

// ---- A nearly full disk --------------------------------------------------------------

// In a mount namespace of its own (and a user namespace when not root),
// mounts a 20 MiB tmpfs on args[0] and installs into args[2] from it:
// first args[3], whose files do not fit at all, then args[4] on a retry
// whose stale extraction (a failed run's, 19 MiB in many small files) leaves
// too little room until it is gone. The outcome of each goes into args[1]:
// "<result>\t<error>\t<extraction kept or gone>\t<space the disk holds
// once the run's clean-up is over>" per line. 77: no file system of its
// own to be had.
VLTEST_CHILD_MAIN(install_on_small_disk) {
  const fs::path disk = args.at(0);
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (::mount("vltest", disk.c_str(), "tmpfs", 0, "size=20m") != 0) return 77;
  std::string outcome;
  for (const std::string& source : {args.at(3), args.at(4)}) {
    const fs::path package = disk / fs::path(source).filename();
    fs::copy_file(source, package);
    if (source == args.at(4)) {
      const fs::path stale = fs::path(package).replace_extension().string() + "_Source";
      for (int i = 0; i < 4900; ++i)
        vltest::WriteFile(stale / ("d" + std::to_string(i % 7)) / ("s" + std::to_string(i) + ".bin"),
                          std::string(4096, 's'));
    }
    TInstallProduct product("P", args.at(2), package.string(), nullptr, false);
    const int result = product.ExecuteUpdate();
    // Whether the extraction is still there when the run ends without
    // its clean-up (a failed run keeps its work folders).
    const bool extracted = fs::exists(fs::path(package).replace_extension().string() + "_Source");
    outcome += std::to_string(result) + "\t" + product.ErrorMsg() + "\t" + (extracted ? "kept" : "gone");
    product.FinishUpdate(true, true);
    // With the package and the work folders deleted, no file of the run
    // may still hold a block of the disk.
    struct statvfs space {};
    if (::statvfs(disk.c_str(), &space) != 0) return 1;
    outcome += "\t" + std::to_string((space.f_blocks - space.f_bfree) * space.f_frsize / 1024) + " KiB held\n";
    // Written after each run: what the first left is there to see even
    // when the retry cannot be staged.
    vltest::WriteFile(args.at(1), outcome);
  }
  return 0;
}

// A retry on a disk that has room only once the failed run's extraction is
// gone extracts after it is gone; a package that does not fit fails with
// the system's reason and leaves no part of its extraction to fill the disk.
TEST_F(InstallTest, RetryOnANearlyFullDiskExtractsOnceTheStaleFolderIsGone) {
  WriteTree(app_, {{"big.bin", "old big"}});
  const std::string big(6u << 20, 'b');
  const fs::path fits = MakePackage(
      "zip", downloads_ / "p.zip",
      {{"update.xml", ManifestXml({{"1", "big.bin", "big.bin", "replace"}})}, {"big.bin", big}});
  const fs::path tooLarge = MakePackage(
      "zip", downloads_ / "large.zip",
      {{"update.xml", ManifestXml({{"1", "huge.bin", "huge.bin", "add"}})}, {"huge.bin", std::string(24u << 20, 'h')}});
  const fs::path disk = root_ / "disk";
  fs::create_directories(disk);
  const fs::path outcome = root_ / "outcome.txt";
  vltest::Child child =
      vltest::SpawnChild("install_on_small_disk", {disk.string(), outcome.string(), AppDir(), tooLarge.string(),
                                                   fits.string()});
  const int status = child.Wait(vltest::kHangBound);
  if (status == 77) GTEST_SKIP() << "no mount namespace with a tmpfs of its own can be had here";
  ASSERT_TRUE(fs::exists(outcome)) << "the failed run ended; the child's status: " << status;
  const std::string text = vltest::ReadFile(outcome);
  const size_t newline = text.find('\n');
  const std::string first = text.substr(0, newline);
  EXPECT_TRUE(first.starts_with("-1\t解压失败：不支持的安装包压缩格式:cannot write [")) << first;
  // Nothing of the failed run holds the disk: not a file still open.
  EXPECT_TRUE(first.ends_with("huge.bin]: No space left on device\tgone\t0 KiB held")) << first;
  ASSERT_EQ(status, 0) << "the retry was staged on a disk the failed run left empty";
  EXPECT_EQ(text.substr(newline + 1), "0\t\tkept\t0 KiB held\n");
  EXPECT_EQ(vltest::ReadFile(app_ / "big.bin"), big);
  EXPECT_FALSE(fs::exists(app_ / "huge.bin"));
}

// ---- Crash recovery ------------------------------------------------------------------

// Installs args[0] into args[1] and kills itself at the point args[2]:
// "before" (first step start), "after:<k>" (end of step k), "restore"
// (second restore of a run whose last step fails), "none".
VLTEST_CHILD_MAIN(install_and_die) {
  const std::string point = args.at(2);
  TInstallProduct product("P", args.at(1), args.at(0), nullptr, false);
  product.SetOnNotify([&](int code, TInstallProduct*, TInstallFile* step) {
    if (point == "before" && code == inStepStart) ::kill(::getpid(), SIGKILL);
    if (point.starts_with("after:") && code == inStepEnd && step &&
        step->Index() == std::stoi(point.substr(6)))
      ::kill(::getpid(), SIGKILL);
    if (point == "restore" && code == inStepRestoreEnd && step && step->Index() == 2) ::kill(::getpid(), SIGKILL);
  });
  const int result = product.ExecuteUpdate();
  if (result != 0) product.RestoreUpdate();
  return result == 0 ? 0 : 1;
}

TEST_F(InstallTest, KilledInstallIsUndoneByTheNextPreparationAndByRecovery) {
  std::map<std::string, std::string> old;
  std::map<std::string, std::string> contents;
  std::vector<Entry> entries;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    const std::string rel = (i % 3 == 0 ? "deep/" : "") + name;
    if (i % 4 != 1) old[rel] = "old " + std::to_string(i) + std::string(static_cast<size_t>(i * 100), 'o');
    contents[name] = "new " + std::to_string(i) + std::string(static_cast<size_t>(i * 50), 'n');
    entries.push_back({std::to_string(i + 1), name, rel, i % 4 == 1 ? "add" : (i % 4 == 2 ? "delete" : "replace")});
  }
  entries.push_back({"100", "newdir/x.bin", "newdir/a/b/x.bin", "add"});
  contents["newdir/x.bin"] = "x";
  entries.push_back({"101", "broken", "broken.bin", "add"});  // only for "restore": missing source fails? no: prepared
  entries.pop_back();
  for (const std::string point :
       {"before", "after:0", "after:20", "after:30", "after:40", "copy", "restore", "restore-recovery", "none"}) {
    SCOPED_TRACE(point);
    fs::remove_all(app_);
    fs::remove_all(downloads_);
    // "after:30": the package lies in its registration's package folder,
    // which the registry's product line no longer names.
    const std::string regId = "0123456789abcdef0123456789abcdef";
    const fs::path packages = point == "after:30" ? fs::path(qpupdate::PackageFolder(regId)) : downloads_;
    fs::remove_all(packages);
    WriteTree(app_, old);
    std::vector<Entry> run = entries;
    std::map<std::string, std::string> files = contents;
    if (point.starts_with("restore")) {
      // The last step fails: another process holds its target.
      fs::create_directories(app_ / "ro");
      vltest::WriteFile(app_ / "ro/r.txt", "old r");
      run.push_back({"200", "r.txt", "ro/r.txt", "replace"});
      files["r.txt"] = "new r";
    }
    if (point == "copy") {
      // A large file in the middle: the child is killed while it is copied.
      vltest::WriteFile(app_ / "big.bin", "old big");
      run.insert(run.begin() + 10, {"300", "big.bin", "big.bin", "replace"});
      files["big.bin"] = std::string(128u << 20, 'b');
    }
    const auto before = Snapshot(app_);
    files["update.xml"] = ManifestXml(run);
    const fs::path package = MakePackage("7z", packages / "p.7z", files);
    platform::FileHold hold;
    if (point.starts_with("restore")) {
      uint32_t error = 0;
      hold = platform::FileHold::Hold(app_ / "ro/r.txt", platform::kDenyAll, error);
      ASSERT_TRUE(hold.held());
    }
    vltest::Child child = vltest::SpawnChild("install_and_die", {package.string(), AppDir(),
                                                                  point == "restore-recovery" ? "restore" : point});
    if (point == "copy") {
      // The child unpacks the package and runs ten steps before it reaches
      // the copy: on a busy machine that may take long. The wait ends there,
      // or when the child has ended without it.
      int ended = -1;
      const bool seen = vltest::WaitUntil([&] {
        for (const auto& e : fs::directory_iterator(app_)) {
          if (e.path().filename().string().starts_with(".big.bin.copy-")) return true;
        }
        return (ended = child.Wait(std::chrono::milliseconds::zero())) != -1;
      }) && ended == -1;
      child.Kill(SIGKILL);
      EXPECT_TRUE(seen) << "the copy of big.bin into the program folder did not begin; the child's exit: " << ended;
      if (!seen) continue;
    }
    // Kill reaps the child itself.
    const int status = point == "copy" ? -1 : child.Wait();
    hold.Release();
    if (point == "none") {
      EXPECT_EQ(status, 0);
      for (const Entry& e : run) {
        if (e.action == "delete") continue;
        EXPECT_EQ(vltest::ReadFile(app_ / e.target), files[e.source]) << e.target;
      }
      continue;
    }
    if (point != "copy") {
      EXPECT_EQ(status, 128 + SIGKILL);
    }
    // Killed at the first step's start, nothing has changed yet.
    if (point != "before") {
      EXPECT_NE(Snapshot(app_), before);
    }
    if (point == "after:40") {
      // Killed while the install record was saved: its temporary file.
      const std::string journal = vltest::ReadFile(packages / "p_Backup" / kJournalName);
      const size_t at = journal.find("\"record\":\"") + 10;
      const fs::path record = journal.substr(at, journal.find('"', at) - at);
      ASSERT_EQ(record.parent_path(), app_);
      vltest::WriteFile(app_ / ("." + record.filename().string() + ".Ab12Cd"), "<UPDATE");
    }
    if (point == "restore-recovery" || point == "copy") {
      RecoverInstallJournals(downloads_.string());
    } else if (point == "after:20") {
      // The service's start-up recovery, over the client registry.
      const fs::path ini = root_ / "QPUpdate.ini";
      vltest::WriteFile(ini, "[UpgradeStatus_0123]\nA_0=curVer=1;upgradeVer=2;path=" + (downloads_ / "other.7z").string() +
                                 "," + package.string() + ";status=3\n");
      RecoverRegisteredInstalls(ini.string());
    } else if (point == "after:30") {
      const fs::path ini = root_ / "QPUpdate.ini";
      vltest::WriteFile(ini, "[ClientInfo]\n" + regId + "=path=" + AppDir() + ";\n[UpgradeStatus_" + regId +
                                 "]\nA=curVer=2;upgradeVer=2;path=;status=0\n");
      RecoverRegisteredInstalls(ini.string());
    } else {
      // The next preparation of the same package.
      TInstallProduct again("P", AppDir(), package.string(), nullptr, false);
      ASSERT_EQ(again.PrepareUpdate(), 0) << again.ErrorMsg();
    }
    EXPECT_EQ(Snapshot(app_), before);
    if (point.starts_with("restore") || point == "copy") continue;
    TInstallProduct normal("P", AppDir(), package.string(), nullptr, false);
    ASSERT_EQ(normal.ExecuteUpdate(), 0) << normal.ErrorMsg();
    EXPECT_EQ(vltest::ReadFile(app_ / "newdir/a/b/x.bin"), "x");
  }
}

}  // namespace

namespace {

// A batch's backups become trustworthy only with the "sealed" line that
// follows their sync: a step past the seal never had its target touched, and
// its backup (here cut short, as a power loss may leave it) must not be put
// back over the old file.
TEST_F(InstallTest, RecoveryPutsBackOnlyTheBackupsOfSealedSteps) {
  const fs::path backups = downloads_ / "p_Backup";
  fs::create_directories(backups);
  vltest::WriteFile(app_ / "a.txt", "new a");
  vltest::WriteFile(backups / "a.txt", "old a");
  vltest::WriteFile(app_ / "b.txt", "old b");
  vltest::WriteFile(backups / "b.txt", "");
  const auto step = [&](int i, const std::string& name) {
    return fmt::format(
        R"({{"op":"step","i":{},"sealed":true,"target":"{}","backup":"{}","existed":true,"backupOwned":true,"createdDir":""}})",
        i, (app_ / name).string(), (backups / name).string());
  };
  vltest::WriteFile(backups / kJournalName,
                    fmt::format("{}\n{}\n{}\n{}\n", R"({"op":"begin","installPath":"x","record":""})", step(0, "a.txt"),
                                R"({"op":"sealed","upto":0})", step(1, "b.txt")));
  std::string error;
  ASSERT_TRUE(RecoverInstallJournal(backups.string(), error)) << error;
  EXPECT_EQ(vltest::ReadFile(app_ / "a.txt"), "old a");
  EXPECT_EQ(vltest::ReadFile(app_ / "b.txt"), "old b");
}

// A package that brings a program again with the bytes it has, installed and
// left open (as a kill leaves it) by a build that set the program's mode
// only after its copy had the name: the program has its old bytes but no
// execute bit. The recovery puts the backup back for the mode as well, and
// the next install of the package leaves the program runnable.
TEST_F(InstallTest, AProgramWithItsBytesButNotItsModeIsPutBackByTheRecoveryAndTheRetry) {
  const std::string program = "#!/bin/sh\nexit 7\n";
  WriteTree(app_, {{"prog", program}, {"a.txt", "old a"}});
  fs::permissions(app_ / "prog", fs::perms(0755));
  const fs::path package = MakePackage(
      "zip", downloads_ / "p.zip",
      {{"update.xml", ManifestXml({{"1", "prog", "prog", "replace"}, {"2", "a.txt", "a.txt", "replace"}})},
       {"prog", program},
       {"a.txt", "new a"}});
  {
    TInstallProduct first("P", AppDir(), package.string(), nullptr, false);
    ASSERT_EQ(first.ExecuteUpdate(), 0) << first.ErrorMsg();
  }
  ASSERT_TRUE(qpupdate::InstallJournalOpen(BackupFolderOf(package.string())));
  fs::permissions(app_ / "prog", fs::perms(0644));

  std::string error;
  ASSERT_TRUE(RecoverInstallJournal(BackupFolderOf(package.string()), error)) << error;
  EXPECT_EQ(vltest::ReadFile(app_ / "a.txt"), "old a");
  EXPECT_EQ(vltest::ReadFile(app_ / "prog"), program);
  EXPECT_EQ(ModeOf(app_ / "prog"), 0755u) << "the recovery left the program without its mode";

  // The same state once more, now recovered by the retry's own preparation.
  {
    TInstallProduct first("P", AppDir(), package.string(), nullptr, false);
    ASSERT_EQ(first.ExecuteUpdate(), 0) << first.ErrorMsg();
  }
  fs::permissions(app_ / "prog", fs::perms(0644));
  TInstallProduct retry("P", AppDir(), package.string(), nullptr, false);
  ASSERT_EQ(retry.ExecuteUpdate(), 0) << retry.ErrorMsg();
  EXPECT_EQ(vltest::ReadFile(app_ / "a.txt"), "new a");
  EXPECT_EQ(ModeOf(app_ / "prog"), 0755u) << "the retry left the program without its mode";
  const platform::RunResult run = platform::RunAndWait({app_ / "prog", {}, app_, {}}, vltest::kHangBound);
  EXPECT_FALSE(run.error) << run.error.message();
  EXPECT_EQ(run.exitCode, 7);
}

}  // namespace

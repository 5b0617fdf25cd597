/*
 * Drives the settings loader through its sources: App.ini, the command line, manifest text from
 * the host, and the MainFest files. A test lays the sources out in a temporary library folder with
 * Put, then Load empties the configuration registry, resets the process-wide TOrlath object and
 * runs LoadSettings. The outcome is read back from ControlParams, from the configuration published
 * under "Orlath", or from the daily log. Because these objects belong to the process, a test that
 * skips the reset would see what an earlier one left. A refused manifest ends the process, so that
 * case runs in a child which reports through its exit code and a file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "Hostara/core/DialogService.h"
#include "Hostara/core/FrameLog.h"
#include "Hostara/core/f_orlath.h"
#include "Hostara/core/uConfigsManage.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

// Rows name only the fields they check.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace hostara {
namespace {

// A library folder and a host program "App" in a program folder.
class Settings : public ::testing::Test {
 protected:
  // The log is set up before a test loads settings, because some tests look for messages that
  // loading writes.
  void SetUp() override {
    fs::create_directories(lib_);
    fs::create_directories(prog_);
    InitFrameLog(lib_);
  }

  void Put(const std::string& name, const std::string& text) { vltest::WriteFile(lib_ / name, text); }

  // Clearing the registry first keeps Published from answering with a configuration of an earlier
  // load. The host's manifest text is assigned after the reset, since the reset supplies the
  // object that receives it, and before LoadSettings, which reads it. The returned reference is to
  // the process-wide object, so use it only until the next Load.
  TOrlath& Load(std::vector<std::string> params, const std::string& manifestText = "") {
    GetConfigsManage().Clear();
    TOrlath& orlath = ResetOrlath(TOrlathEnv{lib_, prog_ / "App", std::move(params)});
    orlath.ControlParams.sMainFestContent = manifestText;
    orlath.LoadSettings();
    return orlath;
  }

  std::string Published(const char* section, const char* key) {
    TBaseConfigSection* config = GetConfigsManage().GetConfig("Orlath");
    return config == nullptr ? "<none>" : config->GetParamsValue(section, key, "<absent>");
  }

  // Returns the whole current log, so a check finds a message wherever it stands and must search
  // for text specific to its own case.
  std::string LogText() {
    std::ifstream in(DailyLogFile(platform::Now()));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  const fs::path lib_ = vltest::TempDir() / "lib";
  const fs::path prog_ = vltest::TempDir() / "prog";
};

// One row: the sources present and the fields expected afterwards.
struct Row {
  // Shown by SCOPED_TRACE when a check fails, to tell which row it was. Designated initializers
  // must follow the order of declaration, so moving a field here means reordering the rows as
  // well.
  const char* name;
  const char* ini;         // App.ini beside the library; nullptr: none
  // As the rows use it, the first parameter selects the engine, the second is the start address
  // and the third a list of key=value pairs separated by semicolons.
  std::vector<std::string> params;
  const char* manifestText;  // handed in by the host
  const char* manifestDat;   // MainFest.Dat; nullptr: none
  const char* manifestCfg;   // MainFest.cfg; nullptr: none
  // An optional left out of a row is not compared. A value that is given is compared even when it
  // is false or zero.
  std::optional<std::string> title, url, productCode, version, frameCode, verUrl;
  std::optional<int> openMode;
  std::optional<bool> useCef, openAlony, hideHeadBar, preRun, inSubProc;
};

// A manifest saved by an editor as UTF-16 (either byte order, with its mark)
// or as UTF-8 with a mark loads like plain UTF-8, non-ASCII texts included.
TEST_F(Settings, ManifestsInUtf16AndWithAMarkLoad) {
  // The loop below splits each 16-bit unit arithmetically, so the bytes do not depend on the
  // machine's own byte order. The first Chinese character, U+7A0E, becomes 0E 7A in the
  // little-endian text and 7A 0E in the big-endian one; the opening brace becomes 7B 00 and 00 7B.
  const std::u16string text = u"{\"apptitle\":\"税务助手\",\"indexpage\":\"http://s/b/#/\"}";
  std::string little = "\xFF\xFE", big = "\xFE\xFF";
  for (const char16_t unit : text) {
    little += static_cast<char>(unit & 0xFF);
    little += static_cast<char>(unit >> 8);
    big += static_cast<char>(unit >> 8);
    big += static_cast<char>(unit & 0xFF);
  }
  // A hex escape runs on as long as hex digits follow. Here \xBF ends at the brace; a digit or a
  // letter from A to F in that place would be taken into the escape.
  const std::string utf8 = "\xEF\xBB\xBF{\"apptitle\":\"税务助手\",\"indexpage\":\"http://s/b/#/\"}";
  for (const auto& [name, bytes] : {std::pair{"UTF-16LE", little}, std::pair{"UTF-16BE", big}, std::pair{"UTF-8", utf8}}) {
    SCOPED_TRACE(name);
    std::error_code ignored;
    // All the source files go, so a round cannot succeed on the bytes of the round before. The
    // error_code overload keeps a failed removal from throwing.
    for (const char* f : {"App.ini", "MainFest.Dat", "MainFest.cfg"}) fs::remove(lib_ / f, ignored);
    Put("MainFest.cfg", bytes);
    std::string error;
    // TryLoadFromMainFest is called directly because it hands back the error text. LoadSettings
    // would end the whole test process on a manifest it refuses.
    TOrlath& orlath = ResetOrlath(TOrlathEnv{lib_, prog_ / "App", {}});
    ASSERT_TRUE(orlath.TryLoadFromMainFest(error)) << error;
    EXPECT_EQ(orlath.ControlParams.sGlobalTitle, "税务助手");
    EXPECT_EQ(orlath.ControlParams.surl, "http://s/b/#/");
  }
}

// Each source overrides the ones before it, field by field. In the row "manifest text over command
// line over ini" the title goes from IniT to CmdT to ManT and the open mode from 1 to 3 to 0. The
// version goes from 0.9 to 2.0 and stays there, because the manifest names none. DatT never
// appears, since the host's text is used in place of MainFest.Dat.
TEST_F(Settings, SourcesApplyInOrderDefaultsIniCommandLineManifest) {
  // The closing slash belongs to the value of $(AppDir): "$(AppDir)index.html" has no separator of
  // its own.
  const std::string appDir = prog_.string() + "/";
  const Row rows[] = {
      {.name = "defaults", .ini = nullptr, .params = {}, .manifestText = "", .manifestDat = nullptr,
       .manifestCfg = nullptr, .title = kDefaultTitle, .url = "", .productCode = "", .version = "0.0.0",
       .frameCode = "A01", .verUrl = "", .openMode = 2, .useCef = true, .openAlony = false, .hideHeadBar = true,
       .preRun = false, .inSubProc = false},
      {.name = "ini only; head bar forced hidden by the command-line step", .ini =
           "[system]\nTitle=IniT\nurl=http://i/a/x.html\nOpenMode=1\nHideHeadBar=0\nCore=1\n"
           "ProductCode=IP\nversion=1.0\nFrameCode=B02\nOpenAlony=1\n",
       .params = {}, .manifestText = "", .manifestDat = nullptr, .manifestCfg = nullptr, .title = "IniT",
       .url = "http://i/a/x.html", .productCode = "IP", .version = "1.0", .frameCode = "B02",
       .verUrl = "", .openMode = 1, .useCef = false, .openAlony = true,
       .hideHeadBar = true},
      {.name = "ini without Core overrides the IE of two parameters", .ini = "[system]\nTitle=IniT\n",
       .params = {"IE", "x"}, .manifestText = "", .manifestDat = nullptr, .manifestCfg = nullptr, .title = "IniT",
       .useCef = true, .preRun = false},
      {.name = "IE PreRun reads nothing", .ini = "[system]\nTitle=IniT\n", .params = {"IE", "PreRun"},
       .manifestText = R"({"apptitle":"ManT"})", .manifestDat = nullptr, .manifestCfg = nullptr, .title = "",
       .version = "", .frameCode = "", .useCef = false, .preRun = true, .inSubProc = true},
      {.name = "one parameter IE", .ini = nullptr, .params = {"IE"}, .manifestText = "", .manifestDat = nullptr,
       .manifestCfg = nullptr, .useCef = false},
      {.name = "three parameters", .ini = nullptr,
       .params = {"CEF", "http://h/a%20b/index.html", "Title=T;OpenMode=1;HideHeadBar=false;productCode=CP"},
       .manifestText = "", .manifestDat = nullptr, .manifestCfg = nullptr, .title = "T",
       .url = "http://h/a b/index.html", .productCode = "CP", .verUrl = "", .openMode = 1,
       .useCef = true, .openAlony = true, .hideHeadBar = false},
      {.name = "manifest text over command line over ini", .ini = "[system]\nTitle=IniT\nOpenMode=1\nversion=0.9\n",
       .params = {"CEF", "http://c/x", "Title=CmdT;OpenMode=3;Version=2.0"},
       .manifestText = R"({"apptitle":"ManT","form":{"openmode":"0"}})", .manifestDat = R"({"apptitle":"DatT"})",
       .manifestCfg = nullptr, .title = "ManT", .url = "http://c/x", .version = "2.0", .openMode = 0},
      {.name = "version address from a start address given on the command line", .ini = nullptr,
       .params = {"CEF", "http://h/a%20b/index.html?x=/y", "k=v"}, .manifestText = "{}", .manifestDat = nullptr,
       .manifestCfg = nullptr, .verUrl = "http://h/a b/index.html?x=/version.txt"},
      {.name = "MainFest.Dat before MainFest.cfg", .ini = nullptr, .params = {}, .manifestText = "",
       .manifestDat = R"({"apptitle":"DatT","productcode":"DP"})", .manifestCfg = R"({"apptitle":"CfgT"})",
       .title = "DatT", .productCode = "DP"},
      {.name = "MainFest.cfg", .ini = nullptr, .params = {}, .manifestText = "", .manifestDat = nullptr,
       .manifestCfg = R"({"AppTitle":"CfgT","Core":"ie","version":"3.1","indexpage":"http://s/b/#/"})",
       .title = "CfgT", .url = "http://s/b/#/", .version = "3.1", .verUrl = "http://s/b/version.txt",
       .useCef = false},
      {.name = "macros", .ini = nullptr, .params = {}, .manifestText = "", .manifestDat = nullptr,
       .manifestCfg = R"({"indexpage":"$(AppDir)index.html","areacode":"4403",
                          "macro":{"Host":"http://m"},"versionurl":"$(Host)/v.txt"})",
       .url = appDir + "index.html", .verUrl = "http://m/v.txt"},
      {.name = "no macro table: references stay", .ini = nullptr, .params = {}, .manifestText = "",
       .manifestDat = nullptr, .manifestCfg = R"({"indexpage":"$(AppDir)index.html"})",
       .url = "$(AppDir)index.html"},
      {.name = "hidden page control turns tabs into the same window", .ini = nullptr, .params = {},
       .manifestText = "", .manifestDat = nullptr,
       .manifestCfg = R"({"form":{"hidepagecontrol":"true","openmode":"2"}})", .openMode = 0},
  };
  // Rows are independent: each removes the files of the row before, writes its own and loads from
  // a fresh object, so rows can be added or moved freely.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    // Put below writes only the sources a row names. A file left over from the previous row would
    // be read as if this row had supplied it.
    for (const char* f : {"App.ini", "MainFest.Dat", "MainFest.cfg"}) fs::remove(lib_ / f, ignored);
    if (row.ini) Put("App.ini", row.ini);
    if (row.manifestDat) Put("MainFest.Dat", row.manifestDat);
    if (row.manifestCfg) Put("MainFest.cfg", row.manifestCfg);
    // Refers into the process-wide object, so it holds this row's values only until the next turn
    // of the loop loads again.
    const TControlParams& p = Load(row.params, row.manifestText).ControlParams;
    // The comparisons use EXPECT rather than ASSERT, so one wrong field does not hide the others
    // or stop the remaining rows.
    if (row.title) {
      EXPECT_EQ(p.sGlobalTitle, *row.title);
    }
    if (row.url) {
      EXPECT_EQ(p.surl, *row.url);
    }
    if (row.productCode) {
      EXPECT_EQ(p.ProductCode, *row.productCode);
    }
    if (row.version) {
      EXPECT_EQ(p.version, *row.version);
    }
    if (row.frameCode) {
      EXPECT_EQ(p.gsFrameCode, *row.frameCode);
    }
    if (row.verUrl) {
      EXPECT_EQ(p.sVerUrl, *row.verUrl);
    }
    if (row.openMode) {
      EXPECT_EQ(p.aOpenMode, *row.openMode);
    }
    // The condition asks whether the row gives a value, not whether that value is true. A row with
    // useCef = false still reaches the comparison.
    if (row.useCef) {
      EXPECT_EQ(p.gIsUseCef, *row.useCef);
    }
    if (row.openAlony) {
      EXPECT_EQ(p.bOpenAlony, *row.openAlony);
    }
    if (row.hideHeadBar) {
      EXPECT_EQ(p.FormParam.bHideHeadBar, *row.hideHeadBar);
    }
    if (row.preRun) {
      EXPECT_EQ(p.bIsPreRun, *row.preRun);
    }
    if (row.inSubProc) {
      EXPECT_EQ(p.bInSubProc, *row.inSubProc);
    }
  }
}

// Loading publishes a textual copy of the settings as one of its steps, and values filled in
// afterwards reach ControlParams only. Moving the publishing step would change what readers of the
// configuration see, which the title checks below detect.
TEST_F(Settings, PublishedConfigurationPrecedesTheLateDefaults) {
  Put("MainFest.cfg", R"({"appid":"A1","indexpage":"http://x/i.html","popform":"p.html",
                          "browser":{"enabledebuglog":true}})");
  const TControlParams& p = Load({}).ControlParams;
  EXPECT_EQ(p.sGlobalTitle, kDefaultTitle);
  EXPECT_EQ(Published("System", "Title"), "");  // published before the default applied
  // Section and key are spelled here in another case than in the neighbouring lookups and are
  // still found; a miss would give "<absent>".
  EXPECT_EQ(Published("system", "VER"), "");
  EXPECT_EQ(Published("System", "AppID"), "A1");
  EXPECT_EQ(Published("System", "IndexPage"), "http://x/i.html");
  EXPECT_EQ(Published("System", "PopForm"), "p.html");
  EXPECT_EQ(Published("System", "Core"), "CEF");
  // The manifest's boolean true is published as the text "1".
  EXPECT_EQ(Published("System", "Debug"), "1");
  EXPECT_EQ(Published("System", "Root"), "");
  // The value depends on the machine, so only its presence can be checked. Both checks are needed,
  // because the marker "<absent>" is itself a text that is not empty.
  EXPECT_FALSE(Published("Net", "Mac").empty());
  EXPECT_NE(Published("Net", "Mac"), "<absent>");
}

// Loads one manifest that touches many sections and mixes native JSON values with the same kinds
// of value written as text. Key names also vary in case, as in "buffERdir" and "RequestTimeOut",
// and are recognised all the same.
TEST_F(Settings, ManifestSectionsFormBrowserOfflineAndDynamicParameters) {
  // This file is reached in steps: the macro Root gives the program folder, the configs entry Prod
  // gives the file in it, and "Prod, sys, area" then selects section sys and key area, which
  // yields 4403. The spaces after the commas do not matter.
  vltest::WriteFile(prog_ / "prod.cfg", R"({"sys":{"area":"4403","code":"PC9"}})");
  // The raw string needs the delimiter J because the manifest contains a closing parenthesis
  // followed by a quote, as in "S $(Root)", which would end a plain raw string. It is interrupted
  // once to insert the real program folder.
  Put("MainFest.cfg", R"J({
    "macro": {"Root": ")J" + prog_.string() + R"J("},
    "browser": {"enabledebuglog": true, "popupmenus": ["a", 2, "c"], "remote_debugging_port": 9222,
                "enableprebuffer": false, "cache_path": "$(Root)/cache"},
    "configs": {"Prod": "$(Root)/prod.cfg"},
    "areacode": "Prod, sys, area",
    "productcode": "Prod,sys",
    "form": {"form_width": "1024", "form_height": "x", "fixed": true, "min_width": 300,
             "statusinfo": "S $(Root)", "hideborder": "TRUE", "hideactionbutton": "5"},
    "offlineset": {"buffERdir": "", "limitrequest": -1, "RequestTimeOut": 5000,
                   "HostSet": {"site": "http://Cache.Host/app/", "gone": ""}},
    "taskbaricomode": "x", "whencloseneedask": "false", "installtype": 3,
    "popform": "$(AreaCode)/pop.html"
  })J");
  TOrlath& orlath = Load({});
  const TControlParams& p = orlath.ControlParams;
  EXPECT_EQ(p.AreaCode, "4403");
  EXPECT_EQ(p.ProductCode, "");  // two parts: refused and logged
  EXPECT_NE(LogText().find("获取动态参数Prod,sys异常：参数必须是三项"), std::string::npos);
  EXPECT_EQ(p.PopForm, "4403/pop.html");  // AreaCode becomes a macro at the end
  // The number 2 in the menu list arrives as the text "2", so mixed arrays keep their length and
  // order.
  EXPECT_EQ(p.lstPopupMenus, (std::vector<std::string>{"a", "2", "c"}));
  EXPECT_EQ(p.Browser.remote_debugging_port, 9222);
  EXPECT_FALSE(p.Browser.EnablePreBuffer);
  EXPECT_EQ(p.Browser.cache_path, prog_.string() + "/cache");
  EXPECT_EQ(p.FormParam.iWidth, 1024);
  // The manifest gives the height as "x", which is no number, and the field ends up as 600 instead
  // of failing the load. The width "1024" is accepted although it is written as text.
  EXPECT_EQ(p.FormParam.iHeight, 600);
  EXPECT_TRUE(p.FormParam.bFixed);
  EXPECT_EQ(p.FormParam.iMinWidth, 300);
  EXPECT_EQ(p.FormParam.statusInfo, "S " + prog_.string());
  EXPECT_TRUE(p.FormParam.bHideBoard);
  EXPECT_EQ(p.FormParam.bHideActionButton, 5);
  // The buffer folder falls back to DataBuffer below the library folder, with a closing slash.
  EXPECT_EQ(p.BufferDir, lib_.string() + "/DataBuffer/");
  EXPECT_EQ(p.iLimitRequest, -1);
  EXPECT_EQ(p.iRequestTimeOut, 5000u);
  // Another text that is not a number: "x" leaves 1 here.
  EXPECT_EQ(p.iTaskbarICOMode, 1);
  EXPECT_FALSE(p.bWhenCloseNeedAsk);
  EXPECT_EQ(p.installType, 3);

  std::string host;
  // The address matches because it begins with the stored host when case is ignored. The function
  // returns the entry's name, and the output receives the host as the manifest spells it, not as
  // the address does.
  EXPECT_EQ(orlath.GetBufferDir("http://cache.host/APP/index.html", host), "site");
  EXPECT_EQ(host, "http://Cache.Host/app/");
  // The marker shows that a miss leaves the caller's variable as it was.
  host = "unchanged";
  EXPECT_EQ(orlath.GetBufferDir("http://other/", host), "");
  EXPECT_EQ(host, "unchanged");
  EXPECT_EQ(orlath.OffLineHosts().Items().size(), 1u);  // an empty value removes the name

  // Quotes around an item and spaces in place of commas are accepted too: the text still splits
  // into Prod, sys and code.
  EXPECT_EQ(orlath.GetDynamicParam("\"Prod\" sys code", "d"), "PC9");
  // The second argument "d" is not returned when the configuration name is unknown; the failure
  // goes to the log instead.
  EXPECT_EQ(orlath.GetDynamicParam("Nope,sys,code", "d"), "");
  EXPECT_NE(LogText().find("获取动态参数Nope,sys,code异常：未找到配置项Nope"), std::string::npos);
}

// A --type= parameter marks a child process of the browser engine, for which LoadSettings neither
// applies the sources nor publishes a configuration. Both files exist so that reading either would
// show in the title.
TEST_F(Settings, EngineSubProcessReadsNoSettings) {
  Put("App.ini", "[system]\nTitle=IniT\n");
  Put("MainFest.cfg", R"({"apptitle":"ManT"})");
  TOrlath& orlath = Load({"--type=renderer", "--lang=zh", "/prefetch:1"});
  EXPECT_TRUE(orlath.IsEngineSubProcess());
  EXPECT_EQ(orlath.ControlParams.sGlobalTitle, "");
  EXPECT_EQ(GetConfigsManage().GetConfig("Orlath"), nullptr);
}

// Unlike manifest keys, registry names are case-sensitive. Registering returns 1 for a new name
// and 0 for one in use, and the refused call leaves the first pointer in place.
TEST_F(Settings, RegistriesKeepNamesExactly) {
  TOrlath& orlath = Load({});
  int a = 0;
  int b = 0;
  EXPECT_EQ(orlath.RegContext("DorvContext", &a), 1);
  EXPECT_EQ(orlath.RegContext("DorvContext", &b), 0);
  EXPECT_EQ(orlath.GetContext("DorvContext"), &a);
  EXPECT_EQ(orlath.GetContext("dorvcontext"), nullptr);
  EXPECT_EQ(orlath.UnRegContext("DorvContext", &b), 1);  // the pointer is not compared
  // The name is already gone after the line above, so a second removal returns 0.
  EXPECT_EQ(orlath.UnRegContext("DorvContext", &a), 0);
  EXPECT_EQ(orlath.AppendForm("", &a), 0);
  EXPECT_EQ(orlath.AppendForm("main", &a), 1);
  EXPECT_EQ(orlath.GetForm("main"), &a);
  EXPECT_EQ(orlath.DeleteFrom(""), 0);
  EXPECT_EQ(orlath.DeleteFrom("main"), 1);
  // Both calls return the count after the change: 1, then back to 0.
  EXPECT_EQ(orlath.AddBubbleCnt(), 1);
  EXPECT_EQ(orlath.DecBubbleCnt(), 0);
}

// The child loads the settings with the manifest given by `args[1]`; a
// recording dialog service writes what it was asked to show to `args[2]`.
class RecordingDialog final : public IDialogService {
 public:
  explicit RecordingDialog(fs::path file) : file_(std::move(file)) {}
  // Joins caption and text with a bar, so the parent can check both with one comparison.
  void ShowError(const std::string& text, const std::string& caption) override {
    vltest::WriteFile(file_, caption + "|" + text);
  }

 private:
  fs::path file_;
};

// The recording service has to be installed before LoadSettings, because a refusal shows its
// message and ends the process inside that call.
VLTEST_CHILD_MAIN(bad_manifest) {
  const fs::path lib = args.at(0);
  SetDialogService(std::make_shared<RecordingDialog>(args.at(2)));
  InitFrameLog(lib);
  TOrlath& orlath = ResetOrlath(TOrlathEnv{lib, lib / "App", {}});
  orlath.ControlParams.sMainFestContent = args.at(1);
  orlath.LoadSettings();
  return 0;  // not reached when the manifest is refused
}

// Each case runs in its own child process, which may end without taking the test program with it.
// The message file shows what the user would have been told.
TEST_F(Settings, BadManifestShowsTheBoxAndEndsTheProcess) {
  const struct {
    const char* name;
    const char* fileText;  // MainFest.cfg, nullptr: none
    const char* hostText;  // handed in by the host
    // Also decides below whether a message is expected: any code but 0 must come with the text,
    // and 0 must come without it.
    int exitCode;
  } cases[] = {
      {"empty file", "", "", 255},
      {"file with an array", "[1,2]", "", 255},
      {"broken host text", nullptr, "{\"apptitle\":", 255},
      {"good file", R"({"apptitle":"x"})", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(lib_ / "MainFest.cfg", ignored);
    const fs::path dialog = vltest::TempDir() / "dialog.txt";
    // The good case expects that no message file exists, so the one written by the case before
    // must be gone.
    fs::remove(dialog, ignored);
    // A null pointer writes no file at all, while a pointer to an empty text writes a file with
    // nothing in it.
    if (c.fileText) Put("MainFest.cfg", c.fileText);
    vltest::Child child = vltest::SpawnChild("bad_manifest", {lib_.string(), c.hostText, dialog.string()});
    // Waiting comes first, since the message file is complete for certain only once the child has
    // ended.
    EXPECT_EQ(child.Wait(), c.exitCode);
    if (c.exitCode != 0) {
      EXPECT_EQ(vltest::ReadFile(dialog), std::string("错误|") + kManifestError);
    } else {
      EXPECT_FALSE(fs::exists(dialog));
    }
  }
}

}  // namespace
}  // namespace hostara

// Guide files and the guide history: forms, steps, value rules, history
// filtering and compaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "NavTestUtil.h"
#include "guide/nav/GuideModel.h"
#include "platform/IniFile.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"
#include "support/TestSupport.h"

using namespace guidenav;

namespace {

// Checks how a guide XML file becomes forms, steps and a history of steps already shown. Each test
// gets its own TGuideModel, a program folder and a guide folder under the temp directory. The
// usual path is LoadForms, which writes the file and builds the forms, then Parse, which reads
// steps that refer to those forms by ID and drops the ones the history names. RecordStep and
// RecordAllSteps write that history, so a later Parse sees their effect. Results come back through
// the model's Forms, Steps and LastError, the step count, and the log lines gathered in logs.
class GuideModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    navtest::EnsureGuiApp();
    prog = navtest::ProgramFolder();
    guideDir = (vltest::TempDir() / "guides").string() + "/";
    std::filesystem::create_directories(guideDir);
    model = std::make_unique<TGuideModel>(prog);
    // The sink belongs to this model object. A test that replaces model gets one without a sink,
    // so Logged cannot be used on it unless the sink is set again.
    model->LogSink = [this](const std::string& t) { logs.push_back(t); };
  }

  // Loads the forms of `xml` (the root's ID and Forms) as the loader does,
  // with the guide file written to guideDir/name.
  void LoadForms(const std::string& xml, const std::string& name = "DesktopIco.xml") {
    guidePath = guideDir + name;
    vltest::WriteFile(guidePath, xml);
    model->GuidePath = guidePath;
    // The history path follows the guide path: guides/DesktopIco.xml gives guides/DesktopIco.His.
    // Tests rely on this when they read or remove that file by name.
    model->HistoryPath = HistoryPathOf(guidePath);
    model->GuideFolder = guideDir;
    auto doc = guidexml::LoadXmlDocumentFromFile(guidePath);
    auto root = doc->DocumentElement();
    // A failed ASSERT returns from this helper alone. The calling test goes on, with no forms
    // built.
    ASSERT_TRUE(root);
    model->GuideID = platform::Trim(root->AttrText("ID"));
    auto forms = root->ChildNodes()->NodeByName("Forms");
    ASSERT_TRUE(forms);
    model->BuildForms(*forms, guideDir);
  }

  // Tests that parse a second time and then check the steps clear model->Steps first, so that what
  // they see comes from the new parse.
  bool Parse(const std::string& xml, int& count) { return model->ParseSteps(xml, count); }

  // Compares whole log lines, not parts of them, so a changed punctuation mark in a message makes
  // this false.
  bool Logged(const std::string& text) const {
    return std::find(logs.begin(), logs.end(), text) != logs.end();
  }

  std::string prog, guideDir, guidePath;
  std::unique_ptr<TGuideModel> model;
  std::vector<std::string> logs;
};

// The fragments go in unescaped: callers pass ready XML, and an entity such as &#10; in an ID
// reaches the XML reader as written. Empty steps still give a GuideSteps element, which is a
// different case from a guide without one.
std::string Guide(const std::string& forms, const std::string& steps, const std::string& id = "G1") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Guide ID=\"" + id + "\">\n<Forms>" + forms +
         "</Forms>\n<GuideSteps>" + steps + "</GuideSteps>\n</Guide>\n";
}

// A form that sets nothing, for tests where only the steps matter.
const std::string kForm = "<Form ID=\"F1\"/>";

}  // namespace

TEST_F(GuideModelTest, InheritedFormsAndOverlays) {
  const std::string forms =
      "<Form ID=\"A\"><MaskLayer AlphaBlend=\"200\"/><Pointer Margins=\"1,2,3,4\"/>"
      "<MessageBox Width=\"300\" Height=\"$64\"><Title ExtendRect=\"5,6,7,8\" VerAlign=\"vamid\" HorAlign=\"HARight\"/>"
      "<Message FontSize=\"9\" FontColor=\"$0000FF\"/><ScrollBar ExtendRect=\"-1,-2\"/></MessageBox>"
      "<HighLight AlphaBlend=\"40\" ExtendRect=\"-4,-4,4,4\"/></Form>"
      "<!-- a comment --><Form ID=\"\"/>"
      "<Form ID=\"B\" Inherited=\"A\"><HighLight Visible=\"false\"/></Form>"
      "<Form ID=\"C\" Inherited=\"D\"/>"
      "<Form ID=\"D\"/>";
  LoadForms(Guide(forms, ""));
  // Five Form elements and a comment go in and four forms come out: the comment and the form with
  // an empty ID are skipped.
  ASSERT_EQ(model->Forms.size(), 4u);
  const TContentCfg def = DefaultFace(prog);
  const TContentCfg& a = model->Forms[0].Face;
  // AlphaBlend of MaskLayer is read only together with Image.
  EXPECT_EQ(a.MaskStyle.Alpha, 100);
  EXPECT_EQ(a.PointerStyle.MarginLeft, 1);
  EXPECT_EQ(a.PointerStyle.MarginBottom, 4);
  EXPECT_EQ(a.MessageBoxStyle.Width, 300);
  // "$64" is hexadecimal: 6 * 16 + 4 = 100.
  EXPECT_EQ(a.MessageBoxStyle.Height, 100);
  EXPECT_EQ(a.TitleStyle.ExtendTop, 6);
  // Alignment names match without regard to case: "vamid" gives 1 and "HARight" gives 2.
  EXPECT_EQ(a.TitleStyle.VerAlign, 1);
  EXPECT_EQ(a.TitleStyle.HorAlign, 2);
  EXPECT_EQ(a.MessageBoxStyle.Font.FontSize, 9);
  EXPECT_EQ(a.MessageBoxStyle.Font.FontColor, 0xFFFF0000u);  // 0x00BBGGRR red
  EXPECT_EQ(a.MessageBoxStyle.Font.FontName, "宋体");
  EXPECT_EQ(a.ScrollBarStyle.ExtendLeft, -1);
  EXPECT_EQ(a.ScrollBarStyle.ExtendTop, -2);
  // "-1,-2" fills left and top; the two values not given stay at 0.
  EXPECT_EQ(a.ScrollBarStyle.ExtendRight, 0);
  EXPECT_EQ(a.HighLightStyle.Alpha, 40);
  EXPECT_EQ(a.HighLightStyle.Visible, 1);  // element given without Visible
  EXPECT_EQ(a.HighLightStyle.ExtendRight, 4);
  // The MaskLayer element names no Image, so the default one stays.
  EXPECT_EQ(a.MaskImage, def.MaskImage);

  // B starts from A and overlays only what it gives.
  TContentCfg expectB = a;
  // Comparing the whole face with a copy of A's also catches a field lost in inheritance, not just
  // the one B changes.
  expectB.HighLightStyle.Visible = 0;
  EXPECT_EQ(model->Forms[1].Face, expectB);
  // C names a form defined later: default face and the error text.
  EXPECT_EQ(model->Forms[2].ID, "C");
  EXPECT_EQ(model->Forms[2].Face, def);
  // D is built after C and is valid, yet C's message is still there: a later good form does not
  // clear LastError.
  EXPECT_EQ(model->LastError, "Guide中未找到Inherited定义的被继承窗口！");
}

TEST_F(GuideModelTest, ButtonsWithDefaultFontAndImagePaths) {
  QImage img(4, 12, QImage::Format_ARGB32);
  img.fill(Qt::red);
  // One picture goes under the guide folder and one under the program folder, so that the buttons
  // below exercise both places.
  navtest::SavePng(img, guideDir + "Image/next.png");
  navtest::SavePng(img, prog + "Guide/Image/prog.png");
  const std::string forms =
      "<Form ID=\"F1\"><Buttons FontName=\"DejaVu Sans\" FontSize=\"10\" FontColor=\"$FF0000\">"
      "<!-- c --><B1 Action=\"ACNext\" Caption=\" 下一步 \" Image=\"Image\\next.png\" Container=\"rcmsgbox\" "
      "VerAlign=\"VABottom\" HorAlign=\"HAMid\" x=\"-5\" y=\"7\" Width=\"80\" Height=\"24\"/>"
      "<B2 Action=\"ACClose\" FontName=\"NoSuchFont\" FontSize=\"x\" Image=\"Guide/Image/prog.png\" Container=\"bad\"/>"
      "<B3 Action=\"ACOpenWeb\" Image=\"missing.png\"/>"
      "</Buttons></Form>";
  LoadForms(Guide(forms, ""));
  ASSERT_EQ(model->Forms.size(), 1u);
  const auto& buttons = model->Forms[0].Buttons;
  // The buttons are named B1 to B3 here, and the comment among them does not count as one.
  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_EQ(buttons[0].Action, "ACNext");
  EXPECT_EQ(buttons[0].Caption, "下一步");
  // The attribute holds a single backslash, "Image\next.png"; the resolved path has a forward
  // slash.
  EXPECT_EQ(buttons[0].ImagePath, guideDir + "Image/next.png");
  EXPECT_EQ(buttons[0].Container, 1);
  EXPECT_EQ(buttons[0].Style.VerAlign, 2);
  EXPECT_EQ(buttons[0].Style.HorAlign, 1);
  EXPECT_EQ(buttons[0].Style.X, -5);
  EXPECT_EQ(buttons[0].Style.Height, 24);
  // "$FF0000" has its high byte in the blue place, so it becomes opaque blue, 0xFF0000FF. The
  // check needs DejaVu Sans to be installed, since a font that is not gives the fallback seen in
  // the next button.
  EXPECT_EQ(buttons[0].Style.Font, (TNavFont{"DejaVu Sans", 10, 0xFF0000FFu}));
  EXPECT_TRUE(buttons[0].Enabled && buttons[0].Visible);
  // Own attributes override the default font; a font not installed falls
  // back; a value that is no number or name leaves the field.
  EXPECT_EQ(buttons[1].Style.Font, (TNavFont{"宋体", 10, 0xFF0000FFu}));
  // An unknown container name leaves the field at 0; the button itself is kept.
  EXPECT_EQ(buttons[1].Container, 0);
  EXPECT_EQ(buttons[1].ImagePath, prog + "Guide/Image/prog.png");
  // An image found nowhere gives an empty path, and again the button stays in the list.
  EXPECT_EQ(buttons[2].ImagePath, "");
}

TEST_F(GuideModelTest, ValueRules) {
  // An empty optional means the text is refused as a whole: "12a" is not read as 12. Hex takes 32
  // bits and reads them as signed, so "$FFFFFFFF" is -1, while decimal 2147483648, one above
  // INT_MAX, is refused.
  struct IntCase {
    const char* text;
    std::optional<int> value;
  } ints[] = {{"12", 12},        {" 12 ", 12},     {"-7", -7},         {"$ff", 255},    {"$FFFFFFFF", -1},
              {"12a", {}},       {"", {}},         {"$", {}},          {"2147483647", 2147483647},
              {"2147483648", {}}, {"-2147483648", INT_MIN}, {"0x10", {}}, {"1 2", {}}};
  for (const auto& c : ints) EXPECT_EQ(ParseGuideInt(c.text), c.value) << c.text;
  // The input is 0x00BBGGRR: blue 33, green 22, red 11. Swapped into ARGB and made opaque, that is
  // 0xFF112233.
  EXPECT_EQ(WinColorToArgb(0x00332211), 0xFF112233u);
  // The top byte, AA, is dropped and does not become the alpha.
  EXPECT_EQ(WinColorToArgb(static_cast<int>(0xAA332211u)), 0xFF112233u);
  EXPECT_EQ(ArgbToWinColor(0xFF112233u), 0x00332211);
  EXPECT_EQ(ExpandLineBreaks("a\\nb\\\\nc\\"), "a\r\nb\\\r\nc\\");
  EXPECT_EQ(platform::Trim(" \t x y \r\n"), "x y");

  auto el = guidexml::CreateXmlElement("E");
  el->SetAttrText("B1", "TRUE");
  el->SetAttrText("B2", "1");
  el->SetAttrText("B3", "yes");
  el->SetAttrText("E", " hamid ");
  el->SetAttrText("F", "1,2");
  el->SetAttrText("G", "a,b,30,40,50");
  el->SetAttrText("N", "300");
  TAttrReader r(*el);
  // The start values differ from the expected results, so a reader that writes nothing is noticed:
  // b3 must go from 1 to 0 and e from 9 to 1.
  uint8_t b1 = 0, b2 = 0, b3 = 1, e = 9, byte = 0;
  // The return value tells that the attribute was read, not what it holds: "yes" returns true and
  // still stores 0.
  EXPECT_TRUE(r.ReadBool("B1", b1) && r.ReadBool("B2", b2) && r.ReadBool("B3", b3));
  EXPECT_EQ(b1, 1);
  EXPECT_EQ(b2, 1);
  EXPECT_EQ(b3, 0);
  EXPECT_TRUE(r.ReadEnum("E", HorAlignNames(), e));
  EXPECT_EQ(e, 1);
  EXPECT_TRUE(r.ReadByte("N", byte));
  // 300 = 256 + 44, so the value wraps and is not held at 255.
  EXPECT_EQ(byte, 44);  // low 8 bits
  int a = 9, b = 9, c = 9, d = 9;
  r.ReadFour("F", a, b, c, d);
  // Places missing at the end of the list keep what the caller had, here 9.
  EXPECT_EQ(std::vector<int>({a, b, c, d}), std::vector<int>({1, 2, 9, 9}));
  r.ReadFour("G", a, b, c, d);
  // A place that is given but is no number becomes 0, overwriting the 1 and 2 from before. The
  // fifth value is ignored.
  EXPECT_EQ(std::vector<int>({a, b, c, d}), std::vector<int>({0, 0, 30, 40}));
}

TEST_F(GuideModelTest, ImagePathResolution) {
  QImage img(3, 3, QImage::Format_ARGB32);
  img.fill(Qt::blue);
  const std::string base = guideDir;
  // both.png exists in both folders, so the result shows which one is searched first.
  navtest::SavePng(img, base + "both.png");
  navtest::SavePng(img, prog + "both.png");
  navtest::SavePng(img, prog + "Guide/only_prog.png");
  const std::string absolute = navtest::SavePng(img, vltest::TempDir() / "abs" / "a.png");
  struct Case {
    std::string value;
    std::optional<std::string> expect;
  } cases[] = {
      {"both.png", base + "both.png"},                      // base folder first
      {"Guide\\only_prog.png", prog + "Guide/only_prog.png"},  // backslashes mapped
      {absolute, absolute},                                 // exists as written
      {"missing.png", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveImagePath(c.value, base, prog), c.expect) << c.value;
  // A relative value that exists as written is replaced by the program
  // folder's file when that exists too.
  std::filesystem::current_path(vltest::TempDir());
  // The current folder set above makes "rel/r.png" exist as written. It is a setting of the whole
  // process, so tests run later in the same process see it too.
  navtest::SavePng(img, vltest::TempDir() / "rel" / "r.png");
  // This must run before the program folder gets its own rel/r.png. With no such file there, the
  // value comes back unchanged and still relative.
  EXPECT_EQ(ResolveImagePath("rel/r.png", "/nowhere/", prog), std::optional<std::string>("rel/r.png"));
  navtest::SavePng(img, prog + "rel/r.png");
  EXPECT_EQ(ResolveImagePath("rel/r.png", "/nowhere/", prog), std::optional<std::string>(prog + "rel/r.png"));
}

TEST_F(GuideModelTest, StepsAreReadWithTheirFormsFace) {
  const std::string forms = "<Form ID=\"F1\"><HighLight ExtendRect=\"1,1,1,1\"/>"
                            "<MessageBox Width=\"320\"/></Form>";
  const std::string steps =
      "<Step ID=\"s1\" FormID=\"F1\" ShowFlag=\"0\" FindPath=\"a,b\" MenuPath=\"m\" FunCaption=\"cap\\nx\" "
      "LightArea=\"10,20\" VerAlign=\"VATop\" HorAlign=\"haright\" ExecuteTime=\"EWhenNext\" "
      "ExecuteType=\"etclick\" FuncCode=\"fc\" RunParams=\"rp\" DesktopIcoNav=\" 回收站 \">"
      "<MessageBox Width=\"500\"/>"
      "<Content Title=\"标题\" URL=\"http://x/\">  第一行\\n第二行  </Content></Step>"
      "<step ID=\"lower\" FormID=\"F1\"/>"
      "<Step FormID=\"F1\"/>"
      "<Step ID=\"s2\" FormID=\"F1\" LightArea=\"a,b,30,40\"/>";
  const std::string xml = Guide(forms, steps);
  LoadForms(xml);
  int count = -1;
  ASSERT_TRUE(Parse(xml, count));
  // Four elements give two steps: <step> in lower case is not taken as a Step, and the third Step
  // has no ID. Element names are matched by case, unlike values such as "haright".
  EXPECT_EQ(count, 2);
  ASSERT_EQ(model->Steps.size(), 2u);
  const TStepsCfg& s = *model->Steps[0];
  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.FindPath, "a,b");
  EXPECT_EQ(s.MenuPath, "m");
  EXPECT_EQ(s.FunCaption, "cap\r\nx");
  // The blanks around the content are trimmed and the backslash-n inside becomes CR LF.
  EXPECT_EQ(s.Content, "第一行\r\n第二行");
  EXPECT_EQ(s.Title, "标题");
  EXPECT_EQ(s.URL, "http://x/");
  // The execute names map to numbers as well: "EWhenNext" gives 2 and "etclick" gives 1.
  EXPECT_EQ(s.ExecuteTime, 2);
  EXPECT_EQ(s.ExecuteType, 1);
  EXPECT_EQ(s.FuncCode, "fc");
  EXPECT_EQ(s.RunParams, "rp");
  EXPECT_EQ(s.DesktopIcoNav, "回收站");
  EXPECT_EQ(s.Face.HighLightStyle.X, 10);
  EXPECT_EQ(s.Face.HighLightStyle.Y, 20);
  // LightArea "10,20" sets X and Y, and the width not given stays 0. The area shares
  // HighLightStyle with the ExtendRect values that came from the form.
  EXPECT_EQ(s.Face.HighLightStyle.Width, 0);
  EXPECT_EQ(s.Face.HighLightStyle.VerAlign, 0);
  EXPECT_EQ(s.Face.HighLightStyle.HorAlign, 2);
  EXPECT_EQ(s.Face.HighLightStyle.ExtendLeft, 1);  // from the form
  EXPECT_EQ(s.Face.MessageBoxStyle.Width, 500);    // the step's own overlay
  EXPECT_EQ(model->Forms[0].Face.MessageBoxStyle.Width, 320);  // form unchanged
  const TParamsCfg& s2 = model->Steps[1]->Face.HighLightStyle;
  // The rule for lists of four applies here too: "a" and "b" become 0, and 30 and 40 are kept.
  EXPECT_EQ(std::vector<int>({s2.X, s2.Y, s2.Width, s2.Height}), std::vector<int>({0, 0, 30, 40}));
  EXPECT_EQ(s2.VerAlign, 1);  // the default face's middle
  EXPECT_TRUE(Logged("找到有效步数：2"));
}

TEST_F(GuideModelTest, ParseFailures) {
  int count = 0;
  // Nothing loaded yet.
  EXPECT_FALSE(Parse(Guide(kForm, ""), count));
  // No LoadForms has run yet, so the model has no forms for steps to refer to.
  EXPECT_TRUE(Logged("请先执行parseConfig加载必要的界面配置！"));
  LoadForms(Guide(kForm, ""));
  // No root element.
  EXPECT_FALSE(Parse("<?xml version=\"1.0\"?>", count));
  EXPECT_TRUE(Logged("未找到ＸＭＬ根结点！"));
  // No GuideSteps.
  EXPECT_FALSE(Parse("<Guide ID=\"G1\"><Forms/></Guide>", count));
  EXPECT_EQ(model->LastError, "Guide中未找到GuideSteps定义");
  // A step naming an unknown form stops the parse.
  EXPECT_FALSE(Parse(Guide(kForm, "<Step ID=\"a\" FormID=\"F1\"/><Step ID=\"b\" FormID=\"F9\"/>"
                                  "<Step ID=\"c\" FormID=\"F1\"/>"),
                     count));
  // Step a is valid, but the whole parse still returns false, and the message names b, the step
  // that failed.
  EXPECT_EQ(model->LastError, "当前向导步骤：ID=b 未找到对应的FormID");
  // Broken XML raises the reader's error to the caller.
  EXPECT_THROW(Parse("<Guide ID=\"G1\"><GuideSteps><Step ID=\"x\"></GuideSteps>", count), guidexml::XmlError);
}

TEST_F(GuideModelTest, AllShowFlagOneStepsAreRemovedAgain) {
  const std::string xml =
      Guide(kForm, "<Step ID=\"a\" FormID=\"F1\" ShowFlag=\"1\"/><Step ID=\"b\" FormID=\"F1\" ShowFlag=\"1\"/>");
  LoadForms(xml);
  int count = -1;
  EXPECT_TRUE(Parse(xml, count));
  // A step with ShowFlag 1 is valid but is not counted. With nothing else in the guide the count
  // is 0, the list is emptied, and Parse still returns true, so callers must look at the count as
  // well.
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(model->Steps.empty());
  EXPECT_EQ(model->LastError, "当前所有向导步骤已经提示过，不需要再提示!");
}

TEST_F(GuideModelTest, HistoryFiltersStepsAndShowFlagOneIgnoresIt) {
  const std::string xml = Guide(kForm,
                                "<Step ID=\"a\" FormID=\"F1\"/><Step ID=\"B\" FormID=\"F1\"/>"
                                "<Step ID=\"c\" FormID=\"F1\" ShowFlag=\"1\"/><Step ID=\"d\" FormID=\"F1\" ShowFlag=\"7\"/>");
  LoadForms(xml);
  EXPECT_EQ(model->HistoryFile(), guideDir + "DesktopIco.His");
  model->Steps.clear();
  ASSERT_TRUE(model->RecordStep("a"));
  ASSERT_TRUE(model->RecordStep("b"));  // history keys compare without case
  ASSERT_TRUE(model->RecordStep("c"));
  int count = 0;
  ASSERT_TRUE(Parse(xml, count));
  // The history drops a and B. Step c has ShowFlag 1, so it stays although recorded, but is not
  // counted; d, with flag 7, is not in the history and is the one counted. Count and list size
  // therefore differ: 1 and 2.
  EXPECT_EQ(count, 1);
  ASSERT_EQ(model->Steps.size(), 2u);
  EXPECT_EQ(model->Steps[0]->ID, "c");
  EXPECT_EQ(model->Steps[1]->ID, "d");
  EXPECT_TRUE(Logged("步骤：a已提示过，忽略之"));
  EXPECT_TRUE(Logged("步骤：B已提示过，忽略之"));
  // The file is the plain profile format.
  EXPECT_EQ(vltest::ReadFile(guideDir + "DesktopIco.His"), "[G1]\r\na=1\r\nb=1\r\nc=1\r\n");

  // Finishing records every step of the list.
  ASSERT_TRUE(model->RecordAllSteps());
  // The list held c and d. c was recorded before and does not appear twice; d is added at the end.
  EXPECT_EQ(platform::ini::ReadSection(model->HistoryFile(), "G1"),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  model->Steps.clear();
  ASSERT_TRUE(Parse(xml, count));
  // Now d is in the history as well. That leaves c, which does not count, so the list is emptied
  // as in the test above.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(model->LastError, "当前所有向导步骤已经提示过，不需要再提示!");
}

// Step and guide IDs that cannot be ini names as they stand: every step is
// recorded (the others too), the history file keeps its line structure and
// the next parse finds every step shown. Plain IDs keep their plain keys.
TEST_F(GuideModelTest, IdsThatAreNoIniNamesAreRecordedEscaped) {
  struct Case {
    const char* name;
    std::string guideID;
    std::vector<std::string> stepIDs;  // as XML attribute text
    std::string plainKey;               // a plain step ID's line, when expected in the file
  };
  const Case cases[] = {
      {"equals sign", "G1", {"tax=client", "plain"}, "plain=1"},
      {"line breaks", "G1", {"two&#10;lines", "cr&#13;here", "plain"}, "plain=1"},
      {"bracket and semicolon first", "G1", {"[section", ";comment", "mid[dle;", "plain"}, "plain=1"},
      {"blanks at the ends and percent", "G1", {" padded ", "100%", "%41", "A", "plain"}, "plain=1"},
      {"bracket in the guide ID", "Guide]One", {"plain", "other"}, ""},
      {"line break in the guide ID", "Guide&#10;Two", {"plain"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string steps;
    // A line break in an ID has to be written as &#10; or &#13;. XML turns a literal one in an
    // attribute into a space, and the case would test nothing.
    for (const std::string& id : c.stepIDs) steps += "<Step ID=\"" + id + "\" FormID=\"F1\"/>";
    const std::string xml = Guide(kForm, steps, c.guideID);
    // The cases share one history file name, so the old file must go and the model must be new;
    // otherwise keys and steps of the previous case would leak into this one.
    std::filesystem::remove(guideDir + "DesktopIco.His");
    model = std::make_unique<TGuideModel>(prog);
    LoadForms(xml);
    int count = 0;
    ASSERT_TRUE(Parse(xml, count));
    // Before anything is recorded, each step must count. This makes the 0 after recording mean
    // that the history was matched.
    ASSERT_EQ(count, static_cast<int>(c.stepIDs.size()));
    ASSERT_TRUE(model->RecordAllSteps());
    const std::string history = vltest::ReadFile(guideDir + "DesktopIco.His");
    // One section line and one line per step: nothing broke a line.
    EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), static_cast<long>(c.stepIDs.size() + 1)) << history;
    if (!c.plainKey.empty()) {
      // The line feed before and the carriage return after make this match a whole line, not the
      // tail of a longer key.
      EXPECT_NE(history.find("\n" + c.plainKey + "\r"), std::string::npos) << history;
    }
    model->Steps.clear();
    ASSERT_TRUE(Parse(xml, count));
    EXPECT_EQ(count, 0) << history;
    EXPECT_TRUE(model->Steps.empty());
  }
  // Step by step as Next records them, and the escaped names themselves.
  EXPECT_EQ(HistoryKey("tax=client"), "tax%3Dclient");
  // A closing bracket ends a section name but means nothing in a key, so it is kept here and
  // escaped (5D) in the section below.
  EXPECT_EQ(HistoryKey("a]b"), "a]b");
  EXPECT_EQ(HistorySection("a]b"), "a%5Db");
  // An empty name still gets a key that is not empty.
  EXPECT_EQ(HistoryKey(""), "%");
  // 41 is the hex code of 'A', so a percent sign kept as it stands could make these two IDs look
  // like one. The blanks and percent case above records both in one guide.
  EXPECT_NE(HistoryKey("%41"), HistoryKey("A"));
  const std::string xml = Guide(kForm, "<Step ID=\"x=1\" FormID=\"F1\"/><Step ID=\"y\" FormID=\"F1\"/>");
  std::filesystem::remove(guideDir + "DesktopIco.His");
  model = std::make_unique<TGuideModel>(prog);
  LoadForms(xml);
  // RecordStep takes the ID as the step holds it; callers do not escape it themselves.
  ASSERT_TRUE(model->RecordStep("x=1"));
  int count = 0;
  ASSERT_TRUE(Parse(xml, count));
  EXPECT_EQ(count, 1);
  ASSERT_EQ(model->Steps.size(), 1u);
  EXPECT_EQ(model->Steps[0]->ID, "y");
}

TEST_F(GuideModelTest, HistoryPaths) {
  EXPECT_EQ(HistoryPathOf("/a/b.c/guide.xml"), "/a/b.c/guide.His");
  // The dot found here is in the folder name b.c, so the result leaves that folder.
  EXPECT_EQ(HistoryPathOf("/a/b.c/guide"), "/a/b.His");  // up to the last '.'
  EXPECT_EQ(HistoryPathOf("guide"), "guide.His");
  // Without a guide path the history lies in the program folder.
  TGuideModel bare(prog);
  // The guide ID is the section name in the history file, so it is set before recording.
  bare.GuideID = "G";
  EXPECT_EQ(bare.HistoryFile(), prog + "Guide/GuideHis.dat");
  ASSERT_TRUE(bare.RecordStep("x"));
  EXPECT_EQ(platform::ini::ReadSection(prog + "Guide/GuideHis.dat", "G"), std::vector<std::string>{"x"});
}

TEST_F(GuideModelTest, DamagedOrMissingHistoryReadsAsEmpty) {
  const std::string xml = Guide(kForm, "<Step ID=\"a\" FormID=\"F1\"/>");
  LoadForms(xml);
  int count = 0;
  // Missing file.
  ASSERT_TRUE(Parse(xml, count));
  EXPECT_EQ(count, 1);
  // A file of binary junk and lines that are no key.
  model->Steps.clear();
  // The first byte is a zero, so the string below is built with a length; from a plain pointer it
  // would be empty. The "- 1" drops the terminator. When editing, keep a character that is no hex
  // digit after each \x escape, or the escape takes it in.
  static const char kJunk[] = "\x00\xff[G1\n=x\n\x01\x02garbage";
  vltest::WriteFile(model->HistoryFile(), std::string(kJunk, sizeof kJunk - 1));
  ASSERT_TRUE(Parse(xml, count));
  EXPECT_EQ(count, 1);
  // A history folder in place of the file: reads empty, a write fails.
  model->Steps.clear();
  // The junk file has to go first, as a folder cannot be made under a name that a file holds.
  std::filesystem::remove(model->HistoryFile());
  std::filesystem::create_directories(model->HistoryFile());
  ASSERT_TRUE(Parse(xml, count));
  EXPECT_EQ(count, 1);
  // The write failure is reported by the return value, though reading the same path passed as an
  // empty history.
  EXPECT_FALSE(model->RecordStep("a"));
}

TEST_F(GuideModelTest, HistoryOver2000KeysIsCompactedToCurrentSteps) {
  std::string steps;
  // Six current steps, of which cur0 to cur4 go into the history below. cur5 is left out, so one
  // step remains to be shown.
  for (int i = 0; i < 6; ++i) steps += "<Step ID=\"cur" + std::to_string(i) + "\" FormID=\"F1\"/>";
  const std::string xml = Guide(kForm, steps);
  LoadForms(xml);
  std::string his = "[Other]\nk=1\n[G1]\n";
  for (int i = 0; i < 1996; ++i) his += "old" + std::to_string(i) + "=1\n";
  for (int i = 0; i < 5; ++i) his += "cur" + std::to_string(i) + "=1\n";
  vltest::WriteFile(model->HistoryFile(), his);
  // 1996 old keys and 5 current ones make 2001, one over the limit. The check makes sure the
  // reader sees that many before the parse.
  ASSERT_EQ(platform::ini::ReadSection(model->HistoryFile(), "G1").size(), 2001u);
  int count = 0;
  ASSERT_TRUE(Parse(xml, count));
  EXPECT_EQ(count, 1);
  // Compaction keeps the keys of steps in the current guide and drops the old ones. cur5 is not
  // added, because it has not been recorded.
  EXPECT_EQ(platform::ini::ReadSection(model->HistoryFile(), "G1"),
            (std::vector<std::string>{"cur0", "cur1", "cur2", "cur3", "cur4"}));
  // The guide's own section is compacted; other sections in the file keep their keys.
  EXPECT_EQ(platform::ini::ReadString(model->HistoryFile(), "Other", "k", ""), "1");

  // Exactly 2000 keys stay as they are.
  model->Steps.clear();
  his = "[G1]\n";
  for (int i = 0; i < 2000; ++i) his += "old" + std::to_string(i) + "=1\n";
  vltest::WriteFile(model->HistoryFile(), his);
  ASSERT_TRUE(Parse(xml, count));
  EXPECT_EQ(platform::ini::ReadSection(model->HistoryFile(), "G1").size(), 2000u);
}

TEST_F(GuideModelTest, ShowFlagTwoUsesTheLocator) {
  const std::string xml = Guide(kForm,
                                "<Step ID=\"found\" FormID=\"F1\" ShowFlag=\"2\" FindPath=\"ok\"/>"
                                "<Step ID=\"lost\" FormID=\"F1\" ShowFlag=\"2\" FindPath=\"nope\"/>");
  LoadForms(xml);
  std::vector<std::string> asked;
  // With ShowFlag 2 the model asks this callback whether the step has a target, and false drops
  // the step. The callback sets the error text itself, and the parse leaves it in LastError.
  model->Locator = [&](TStepsCfg& step) {
    asked.push_back(step.ID + ":" + step.FindPath);
    if (step.FindPath == "ok") return true;
    model->SetError("步骤:" + step.ID + " 无法按路径：" + step.FindPath + " 找到对应控件！");
    return false;
  };
  int count = 0;
  ASSERT_TRUE(Parse(xml, count));
  // Each step is asked for once, in file order.
  EXPECT_EQ(asked, (std::vector<std::string>{"found:ok", "lost:nope"}));
  EXPECT_EQ(count, 1);
  ASSERT_EQ(model->Steps.size(), 1u);
  EXPECT_EQ(model->Steps[0]->ID, "found");
  EXPECT_EQ(model->LastError, "步骤:lost 无法按路径：nope 找到对应控件！");
  EXPECT_TRUE(Logged("步骤：lost为无效导航点，忽略之"));
}

TEST_F(GuideModelTest, GbkEncodedGuide) {
  const std::string utf8 =
      "<?xml version=\"1.0\" encoding=\"GBK\"?>\n<Guide ID=\"向导\"><Forms><Form ID=\"窗体\"/></Forms>"
      "<GuideSteps><Step ID=\"步骤一\" FormID=\"窗体\"><Content Title=\"欢迎使用\">点击这里\\n继续</Content></Step>"
      "</GuideSteps></Guide>";
  const std::string gbk = platform::Utf8ToGbk(utf8);
  // Guards the test itself: if the conversion changed nothing, the rest would pass without reading
  // any GBK.
  ASSERT_NE(gbk, utf8);
  LoadForms(gbk);
  EXPECT_EQ(model->GuideID, "向导");
  ASSERT_EQ(model->Forms.size(), 1u);
  EXPECT_EQ(model->Forms[0].ID, "窗体");
  int count = 0;
  // The parse gets the raw GBK bytes as a string, while LoadForms read them from a file, so both
  // ways of loading must follow the declared encoding.
  ASSERT_TRUE(Parse(gbk, count));
  ASSERT_EQ(model->Steps.size(), 1u);
  EXPECT_EQ(model->Steps[0]->ID, "步骤一");
  EXPECT_EQ(model->Steps[0]->Title, "欢迎使用");
  EXPECT_EQ(model->Steps[0]->Content, "点击这里\r\n继续");
  ASSERT_TRUE(model->RecordStep(model->Steps[0]->ID));
  // The section and key names must survive the way through the history file and come back as
  // UTF-8, equal to the IDs in the model.
  EXPECT_EQ(platform::ini::ReadSection(model->HistoryFile(), "向导"), std::vector<std::string>{"步骤一"});
}

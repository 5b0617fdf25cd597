// A guide file read into the model and one of its steps drawn: the path a
// navigator takes from the file to the overlay picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "NavTestUtil.h"
#include "guide/nav/GuideModel.h"
#include "guide/nav/NavText.h"
#include "guide/nav/NavView.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"
#include "support/TestSupport.h"

using namespace guidenav;

namespace {

// Reads a guide file as the navigator does: the forms, then the steps.
void ReadGuide(TGuideModel& model, const std::string& path, const std::string& formsFolder) {
  model.GuidePath = path;
  model.HistoryPath = navtest::ProgramFolder() + "Guide/none.His";
  auto doc = guidexml::LoadXmlDocumentFromFile(path);
  model.GuideID = platform::Trim(doc->DocumentElement()->AttrText("ID"));
  model.BuildForms(*doc->DocumentElement()->ChildNodes()->NodeByName("Forms"), formsFolder);
  int count = 0;
  ASSERT_TRUE(model.ParseSteps(vltest::ReadFile(path), count));
  ASSERT_GT(count, 0);
}

// A 1024 x 768 view of a step: its face, its images and its title.
void ViewStep(TNavigatorView& view, TStepsCfg& step, int index) {
  view.WindowSize = QSize(1024, 768);
  view.TargetArea = TArea{0, 0, 1024, 768};
  view.Face = step.Face;
  view.Step = &step;
  view.StepIndex = index;
  view.MaskImage.LoadFromFile(view.Face.MaskImage);
  view.HighLightImage.LoadFromFile(view.Face.HighLightImage);
  view.PointerImage.LoadFromFile(view.Face.PointerImage);
  view.MessageBoxImage.LoadFromFile(view.Face.MessageBoxImage);
  view.SetTitle(step.Title);
}

}  // namespace

TEST(GuideToPicture, AStepOfAGbkGuideIsDrawn) {
  navtest::EnsureGuiApp();
  const std::string prog = navtest::ProgramFolder();
  navtest::MakeGuideImages(prog);
  const std::string guideDir = prog + "Guide/";
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"GBK\"?>\n"
      "<Guide ID=\"DesktopGuide\">\n"
      " <Forms>\n"
      "  <Form ID=\"Main\">\n"
      "   <MaskLayer Image=\"Image\\maskBackground.png\" AlphaBlend=\"120\"/>\n"
      "   <MessageBox Width=\"380\" Height=\"200\" Margins=\"0,0,0,-30\">\n"
      "    <Title FontName=\"宋体\" FontSize=\"14\" FontColor=\"$8B0000\"/>\n"
      "    <Message FontName=\"宋体\" FontSize=\"11\" FontColor=\"$333333\"/>\n"
      "   </MessageBox>\n"
      "   <HighLight ExtendRect=\"-6,-6,6,6\" FontName=\"宋体\" FontSize=\"10\" FontColor=\"$FFFFFF\"/>\n"
      "   <Buttons FontName=\"宋体\" FontSize=\"10\" FontColor=\"$FFFFFF\">\n"
      "    <Next Action=\"ACNext\" Caption=\"下一步\" Container=\"RCMsgBox\" VerAlign=\"VABottom\" HorAlign=\"HARight\" "
      "x=\"-14\" y=\"-10\" Width=\"90\" Height=\"28\"/>\n"
      "    <Prev Action=\"ACPreView\" Caption=\"上一步\" Container=\"RCMsgBox\" VerAlign=\"VABottom\" HorAlign=\"HARight\" "
      "x=\"-114\" y=\"-10\" Width=\"90\" Height=\"28\"/>\n"
      "   </Buttons>\n"
      "  </Form>\n"
      " </Forms>\n"
      " <GuideSteps>\n"
      "  <Step ID=\"recycle\" FormID=\"Main\" DesktopIcoNav=\"回收站\" FunCaption=\"回收站\" VerAlign=\"VABottom\" "
      "HorAlign=\"HAMid\">\n"
      "   <Content Title=\"回收站\">删除的文件先放在这里，清空之前随时可以还原。\\n双击图标打开回收站。</Content>\n"
      "  </Step>\n"
      " </GuideSteps>\n"
      "</Guide>\n";
  const std::string path = guideDir + "DesktopIco.xml";
  vltest::WriteFile(path, platform::Utf8ToGbk(xml));

  TGuideModel model(prog);
  model.GuideFolder = guideDir;
  model.GuidePath = path;
  model.HistoryPath = HistoryPathOf(path);
  auto doc = guidexml::LoadXmlDocumentFromFile(path);
  model.GuideID = platform::Trim(doc->DocumentElement()->AttrText("ID"));
  model.BuildForms(*doc->DocumentElement()->ChildNodes()->NodeByName("Forms"), guideDir);
  int count = 0;
  ASSERT_TRUE(model.ParseSteps(vltest::ReadFile(path), count));
  ASSERT_EQ(count, 1);
  const TStepsCfg& step = *model.Steps[0];
  EXPECT_EQ(step.Face.MaskImage, guideDir + "Image/maskBackground.png");
  EXPECT_EQ(step.Face.MaskStyle.Alpha, 120);

  // What applying the step does: its face, its images, its texts, the
  // form's buttons; the desktop icon stands at (120, 90).
  TNavigatorView view(prog);
  view.WindowSize = QSize(1024, 640);
  view.TargetArea = TArea{0, 0, 1024, 640};
  view.Face = step.Face;
  view.Step = &step;
  view.StepIndex = 0;
  view.MaskImage.LoadFromFile(view.Face.MaskImage);
  view.HighLightImage.LoadFromFile(view.Face.HighLightImage);
  view.PointerImage.LoadFromFile(view.Face.PointerImage);
  view.MessageBoxImage.LoadFromFile(view.Face.MessageBoxImage);
  view.Face.HighLightStyle.Visible = 1;
  view.SetTitle(step.Title);
  view.SetMessage(step.Content);
  for (const auto& button : model.FindForm(step.FormID)->Buttons) ASSERT_TRUE(view.AddButton(button));
  view.Highlight = TArea{120, 90, 72, 80};
  ASSERT_TRUE(view.Paint());
  const QImage& pic = view.Picture();
  navtest::SaveScreenshot(pic, "guide_step_recycle_bin");

  EXPECT_EQ(view.TitleLines().size(), 1);
  // Two paragraphs: the backslash-n of the guide starts a new line.
  ASSERT_GE(view.AllLines().size(), 2);
  EXPECT_EQ(view.AllLines().last(), QString::fromUtf8("双击图标打开回收站。"));
  // "上一步" is not drawn on the first step, "下一步" is.
  const TButtonState& next = view.Buttons[3];
  const TButtonState& prev = view.Buttons[4];
  ASSERT_EQ(prev.Action, "ACPreView");
  EXPECT_EQ(view.ButtonAt(QPoint(prev.X + 5, prev.Y + 5)), -1);
  EXPECT_EQ(view.ButtonAt(QPoint(next.X + 5, next.Y + 5)), 3);
  EXPECT_EQ(QColor(pic.pixel(next.X + 1, next.Y + 1)), navtest::kButtonBlocks[0]);
  const TArea box = view.MessageBoxRect();
  EXPECT_EQ(next.X + next.Width, box.X + box.W - 14);
  // The mask at the guide's alpha.
  EXPECT_NEAR(qAlpha(pic.pixel(1000, 620)), 120, 1);
}

// The demo guide of the main road with a message too long for its box: the
// text scrolls inside the area above the box's buttons and never runs under
// them.
TEST(GuideToPicture, TheDemoGuidesLongMessageEndsAboveItsButtons) {
  navtest::EnsureGuiApp();
  const std::string prog = navtest::ProgramFolder();
  navtest::MakeGuideImages(prog);
  const std::string path = prog + "Guide/DesktopIco.xml";
  vltest::WriteFile(path, vltest::ReadFile(vltest::SourceDir() / "tools" / "guide-demo" / "DesktopIco.xml"));

  TGuideModel model(prog);
  ReadGuide(model, path, prog);
  if (HasFatalFailure()) return;

  for (size_t i = 0; i < model.Steps.size(); ++i) {
    TStepsCfg& step = *model.Steps[i];
    SCOPED_TRACE(step.ID);
    TNavigatorView view(prog);
    ViewStep(view, step, static_cast<int>(i));
    std::string message;
    for (int n = 0; n < 12; ++n) message += step.Content + "\n";
    view.SetMessage(message);
    for (const auto& button : model.FindForm(step.FormID)->Buttons) ASSERT_TRUE(view.AddButton(button));
    view.Highlight = TArea{40, 40, 72, 72};
    ASSERT_TRUE(view.Paint());
    if (i == 0) navtest::SaveScreenshot(view.Picture(), "demo_guide_long_message");

    ASSERT_GT(view.AllLines().size(), view.VisibleLines().size());  // it scrolls
    int buttonsTop = INT32_MAX;
    for (const TButtonState& b : view.Buttons) {
      if (!b.ScrollPart && view.ButtonAt(QPoint(b.X + 2, b.Y + 2)) >= 0) buttonsTop = std::min(buttonsTop, b.Y);
    }
    ASSERT_NE(buttonsTop, INT32_MAX);
    const TRectI area = view.MessageArea();
    const int lineHeight = MessageLineHeight(GuideQFont(view.Face.MessageBoxStyle.Font));
    const int textBottom = area.Top + lineHeight * static_cast<int>(view.VisibleLines().size());
    EXPECT_LE(area.Bottom, buttonsTop) << area.Bottom << " " << buttonsTop;
    // A partly shown last line may be cut by at most a few pixels.
    EXPECT_LE(textBottom, buttonsTop + 6) << textBottom << " " << buttonsTop;
  }
}

// Guide numbers near the integer limits in the four-integer values: each is
// held where it is read, so the geometry's sums stay integers (the sanitizer
// build checks every one) and the message keeps its text.
TEST(GuideToPicture, FourIntegerValuesNearTheLimitsStillGiveTheMessage) {
  navtest::EnsureGuiApp();
  const std::string prog = navtest::ProgramFolder();
  navtest::MakeGuideImages(prog);
  const std::string huge = "-2147483647,-2147483647,2147483647,2147483647";
  const std::string max4 = "2147483647,2147483647,2147483647,2147483647";
  struct Case {
    const char* name;
    std::string title, message, margins, lightArea;
  };
  const Case cases[] = {
      {"message extend", "", " ExtendRect=\"" + huge + "\"", "0,0,0,-30", ""},
      {"title extend", " ExtendRect=\"" + huge + "\"", "", "0,0,0,-30", ""},
      {"box margins", "", "", max4, ""},
      {"box margins low", "", "", "-2147483648,-2147483648,-2147483648,-2147483648", ""},
      {"light area", "", "", "0,0,0,-30", " LightArea=\"" + max4 + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = prog + "Guide/Limits.xml";
    vltest::WriteFile(path,
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Guide ID=\"Limits\">\n <Forms>\n  <Form ID=\"Main\">\n"
                      "   <MessageBox Width=\"380\" Height=\"200\" Margins=\"" + c.margins + "\">\n"
                      "    <Title FontName=\"宋体\" FontSize=\"14\"" + c.title + "/>\n"
                      "    <Message FontName=\"宋体\" FontSize=\"11\"" + c.message + "/>\n"
                      "   </MessageBox>\n   <HighLight ExtendRect=\"" + huge + "\"/>\n"
                      "   <Pointer Margins=\"" + max4 + "\"/>\n"
                      "  </Form>\n </Forms>\n <GuideSteps>\n"
                      "  <Step ID=\"s\" FormID=\"Main\" VerAlign=\"VABottom\" HorAlign=\"HARight\"" + c.lightArea + ">\n"
                      "   <Content Title=\"标题\">说明文字</Content>\n  </Step>\n </GuideSteps>\n</Guide>\n");
    TGuideModel model(prog);
    ReadGuide(model, path, prog);
    if (HasFatalFailure()) return;
    ASSERT_EQ(model.Steps.size(), 1u);
    TStepsCfg& step = *model.Steps[0];
    const int limit = TAttrReader::kFourLimit;
    EXPECT_EQ(step.Face.HighLightStyle.ExtendLeft, -limit);
    EXPECT_EQ(step.Face.PointerStyle.MarginRight, limit);

    TNavigatorView view(prog);
    ViewStep(view, step, 0);
    view.Face.HighLightStyle.Visible = 1;
    view.SetMessage(step.Content);
    view.Highlight = TArea{120, 90, 72, 80};
    if (!c.lightArea.empty()) {
      // As the navigator places a LightArea: within the located target.
      const TParamsCfg& light = step.Face.HighLightStyle;
      EXPECT_EQ(light.Width, limit);
      view.Highlight = AlignBox(view.Highlight, light.X, light.Y, light.Width, light.Height, light.VerAlign,
                                light.HorAlign, view.Highlight);
    }
    ASSERT_TRUE(view.Paint());
    ASSERT_EQ(view.AllLines().size(), 1);
    EXPECT_EQ(view.AllLines().front(), QString::fromUtf8("说明文字"));
  }
}

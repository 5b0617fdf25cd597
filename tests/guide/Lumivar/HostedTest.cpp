// The navigator in hosted mode, in this process on the virtual display: a
// Qt host form of named panels and buttons, steps that name its widgets by
// path, and the overlay following the form.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GuiApp.h"
#include "guide/Lumivar/f_FunctionNavigation.h"
#include "platform/Process.h"
#include "platform/x11/Input.h"
#include "platform/x11/Windows.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using guidenav::TArea;
using lumivar::TFunNavigation;
using namespace std::chrono_literals;

// Writes small guides into a temporary program folder, starts them on a form in the same process
// and checks what the navigator then shows: highlight, found control, hooked menu item and window
// order. The base fixture makes the folder, the images and the form; a test loads a guide before
// it starts it, and the menu tests add a bar on top of that. Highlights are relative to the form,
// while the target area is in screen coordinates. Tracking and window changes arrive as events, so
// checks that depend on them wait in Pump, whereas stepping and form destruction are checked at
// once.
QApplication& App() { return lumivartest::GuiApp(); }

// Handles events until `condition` holds; the bound only catches a hang.
bool Pump(const std::function<bool()>& condition, std::chrono::milliseconds timeout = vltest::kHangBound) {
  return vltest::WaitUntil([&] {
    // The windows belong to this thread, so a condition on them can only come true if events are
    // handled between two checks.
    QApplication::processEvents();
    return condition();
  }, timeout);
}

// The extra text lands inside the opening Step tag and must start with a blank, as in "
// ShowFlag=\"2\"". Nothing is escaped, so the arguments have to be valid XML attribute text
// already.
std::string HostedStep(const std::string& id, const std::string& findPath, const std::string& extra = "") {
  return "  <Step ID=\"" + id + "\" FormID=\"Main\" FindPath=\"" + findPath + "\"" + extra +
         ">\n   <Content Title=\"" + id + "\">宿主窗口 " + id + "</Content>\n  </Step>\n";
}

// The program folder must end in a slash, because the highlight image's path is glued straight
// onto it. The other images are given relative to that folder and with backslashes, so loading
// covers both ways of writing a path.
std::string HostedGuide(const std::string& prog, const std::string& steps) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Guide ID=\"Hosted\">\n <Forms>\n  <Form ID=\"Main\">\n"
         "   <MaskLayer Image=\"Guide\\Image\\maskBackground.png\" AlphaBlend=\"150\"/>\n"
         "   <MessageBox Image=\"Guide\\Image\\MessageBox.png\" Width=\"300\" Height=\"150\"/>\n"
         "   <Pointer Image=\"Guide\\Image\\Pointer.png\"/>\n"
         "   <HighLight Image=\"" + prog + "Guide/Image/HighLight.png\" ExtendRect=\"-4,-4,4,4\"/>\n"
         "   <Buttons FontName=\"宋体\" FontSize=\"10\" FontColor=\"$FFFFFF\">\n"
         "    <Next Action=\"ACNext\" Caption=\"下一步\" Image=\"Guide\\Image\\button.png\" Container=\"RCMsgBox\" "
         "VerAlign=\"VABottom\" HorAlign=\"HARight\" x=\"-10\" y=\"-10\" Width=\"80\" Height=\"26\"/>\n"
         "   </Buttons>\n  </Form>\n </Forms>\n <GuideSteps>\n" + steps + " </GuideSteps>\n</Guide>\n";
}

// Form1 at (100, 100), 600 x 400: Panel1 (20, 20, 300 x 200) holding
// Button1 (10, 10, 100 x 30), and Panel2 (340, 20, 200 x 200).
struct HostForm {
  std::unique_ptr<QWidget> form = std::make_unique<QWidget>();
  // The form owns the panels and the button as Qt children: once the form is reset, these pointers
  // must not be used.
  QFrame* panel1;
  QPushButton* button1;
  QFrame* panel2;
  HostForm() {
    form->setObjectName("Form1");
    // Without a frame the form's content starts at exactly (100, 100), so positions can be worked
    // out from the numbers here.
    form->setWindowFlags(Qt::FramelessWindowHint);
    form->setGeometry(100, 100, 600, 400);
    panel1 = new QFrame(form.get());
    panel1->setObjectName("Panel1");
    panel1->setGeometry(20, 20, 300, 200);
    panel1->setStyleSheet("background: #4060a0");
    button1 = new QPushButton("Button1", panel1);
    button1->setObjectName("Button1");
    button1->setGeometry(10, 10, 100, 30);
    panel2 = new QFrame(form.get());
    panel2->setObjectName("Panel2");
    panel2->setGeometry(340, 20, 200, 200);
    panel2->setStyleSheet("background: #a06040");
    form->show();
  }
};

// Members are built before SetUp runs, so the form is already shown when the folder and the images
// are made. The navigator starts without a guide; a test brings its own through Load.
class Hosted : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    // The trailing slash is needed, since file names are appended to this string directly.
    prog_ = (vltest::TempDir() / "hosted").string() + "/";
    fs::create_directories(prog_ + "Guide");
    // The helper program creates the pictures the guides refer to. It has to finish before the
    // first Load, and a failure here ends the test at once.
    ASSERT_EQ(platform::RunAndWait({vltest::BinDir() / "vlguideimages", {prog_}, {}, {}}, vltest::kHangBound).exitCode, 0);
    ASSERT_TRUE(Pump([&] { return host_.form->isVisible(); }));
  }
  // Overwrites the same guide file on every call, so a test can load several guides one after the
  // other, and the history file keeps its name. The steps text may hold several steps joined
  // together.
  bool Load(const std::string& steps) {
    vltest::WriteFile(prog_ + "Guide/Hosted.xml", HostedGuide(prog_, steps));
    return nav_.LoadGuide(prog_, "Guide/Hosted.xml");
  }
  // Saves the screen twice: in the test's temporary folder, and in a screenshots folder beside the
  // binaries, where a later run replaces the picture of the same name.
  void Shot(const std::string& name) {
    QApplication::processEvents();
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    shot.save(QString::fromStdString(vltest::TempDir().string() + "/" + name + ".png"), "PNG");
    const fs::path shots = vltest::BinDir().parent_path() / "screenshots" / "guide";
    fs::create_directories(shots);
    shot.save(QString::fromStdString((shots / (name + ".png")).string()), "PNG");
  }

  std::string prog_;
  QApplication& app_ = App();  // before any widget
  HostForm host_;
  // Declared last and so destroyed first, while the host form is still there unless the test has
  // reset it.
  TFunNavigation nav_;
};

TEST_F(Hosted, StartOnFormHighlightsTheNamedControl) {
  ASSERT_TRUE(Load(HostedStep("button", "Form1,Panel1,Button1") + HostedStep("panel2", "Form1,Panel2")));
  nav_.StartOnForm(host_.form.get());
  EXPECT_EQ(nav_.LastError(), "");
  ASSERT_TRUE(nav_.Active());
  EXPECT_FALSE(nav_.DesktopMode());
  EXPECT_EQ(nav_.View().TargetArea, (TArea{100, 100, 600, 400}));
  // Panel1 at 20 plus the button's own 10 gives 30 in the form; the highlight adds one pixel,
  // hence 31. Panel2 at (340, 20) becomes (341, 21) below in the same way.
  EXPECT_EQ(nav_.View().Highlight, (TArea{31, 31, 100, 30}));
  EXPECT_EQ(nav_.FoundControl(), host_.button1);
  ASSERT_TRUE(Pump([&] { return nav_.isVisible(); }));
  Shot("hosted_step1_button");

  nav_.RunAction("ACNext");
  EXPECT_EQ(nav_.View().Highlight, (TArea{341, 21, 200, 200}));
  // Moving on from a step records it in the history file next to the guide, under the step's ID.
  EXPECT_NE(vltest::ReadFile(prog_ + "Guide/Hosted.His").find("button=1"), std::string::npos);
  Shot("hosted_step2_panel");
  nav_.RunAction("ACNext");  // past the last step
  EXPECT_FALSE(nav_.Active());
  EXPECT_FALSE(nav_.isVisible());
}

struct PathCase {
  const char* path;
  bool found;
  TArea highlight;
};

// Adds the table row to the fixture, so each path is tried with a fresh form, folder and
// navigator.
class ControlPaths : public Hosted, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ControlPaths, FindControlPath) {
  ASSERT_TRUE(Load(HostedStep("form", "Form1")));
  nav_.StartOnForm(host_.form.get());
  const PathCase& c = GetParam();
  // Starting the guide has already put the highlight on the whole form. It is emptied here so that
  // a path that finds nothing can be seen to leave it alone.
  nav_.View().Highlight = TArea{};
  EXPECT_EQ(nav_.FindControlPath(c.path), c.found);
  EXPECT_EQ(nav_.View().Highlight, c.highlight);
}

// A path may skip levels: with its empty part dropped, the third row goes from Form1 straight to
// Button1. When a later part is missing, the last control reached counts as found, so "Missing"
// gives Panel1. The first part has to match a form, or nothing is found at all.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlPaths,
    ::testing::Values(PathCase{"Form1", true, {1, 1, 600, 400}},
                      PathCase{"Form1,Panel1,Button1", true, {31, 31, 100, 30}},
                      PathCase{" Form1 , , Button1 ", true, {31, 31, 100, 30}},  // parts trimmed, empty dropped
                      PathCase{"Form1,Panel1,Missing", true, {21, 21, 300, 200}},  // the panel
                      PathCase{"Form1,Panel2", true, {341, 21, 200, 200}},
                      PathCase{"form1,Panel1", false, {}},  // names are exact
                      PathCase{"Nope,Panel1", false, {}}, PathCase{"", false, {}}, PathCase{" , ", false, {}}));

TEST_F(Hosted, AnUnknownFormFailsTheStepAndIsDroppedAtParseWithShowFlag2) {
  // With ShowFlag 2 the control is looked for while the guide is being parsed, so the first step
  // is already gone before any start. The load itself still succeeds.
  ASSERT_TRUE(Load(HostedStep("dropped", "Nope,Button1", " ShowFlag=\"2\"") + HostedStep("kept", "Form1,Panel2")));
  ASSERT_EQ(nav_.Model().Steps.size(), 1u);
  EXPECT_EQ(nav_.Model().Steps[0]->ID, "kept");

  // Without the flag the same path survives loading, and the failure shows only when the step is
  // started.
  ASSERT_TRUE(Load(HostedStep("unknown", "Nope,Button1")));
  nav_.StartOnForm(host_.form.get());
  EXPECT_EQ(nav_.LastError(), "步骤:unknown 无法按路径：Nope,Button1 找到对应控件！");
}

TEST_F(Hosted, LightAreaPlacesTheHighlightInTheControlUnlessItHasNoSize) {
  // The first area has width 0, so it is ignored and the whole button is highlighted. The second
  // is placed inside the button, and the third has no path and so no control to be placed in.
  ASSERT_TRUE(Load(HostedStep("zero", "Form1,Panel1,Button1", " LightArea=\"5,5,0,20\"") +
                   HostedStep("inside", "Form1,Panel1,Button1", " LightArea=\"5,6,40,20\" VerAlign=\"VATop\" HorAlign=\"HALeft\"") +
                   HostedStep("free", "", " LightArea=\"10,20,50,60\" VerAlign=\"VATop\" HorAlign=\"HALeft\"")));
  nav_.StartOnForm(host_.form.get());
  EXPECT_EQ(nav_.View().Highlight, (TArea{31, 31, 100, 30}));
  nav_.Next();
  // The button's highlight starts at 31, and the area's offset of 5 and 6 is added to it: 36 and
  // 37. The size is the area's own.
  EXPECT_EQ(nav_.View().Highlight, (TArea{36, 37, 40, 20}));
  nav_.Next();  // no path: placed in the whole target area
  // Placed in the target area the offsets stay 10 and 20; the extra pixel seen with controls is
  // not added here.
  EXPECT_EQ(nav_.View().Highlight, (TArea{10, 20, 50, 60}));
}

TEST_F(Hosted, TheTargetAreaFollowsTheFormAndItsDestructionStopsTheGuide) {
  ASSERT_TRUE(Load(HostedStep("button", "Form1,Panel1,Button1")));
  nav_.StartOnForm(host_.form.get());
  ASSERT_TRUE(nav_.Active());
  host_.form->move(220, 150);
  // The navigator learns of the move through events, so the new position has to be waited for.
  // Only the target area changes.
  ASSERT_TRUE(Pump([&] { return nav_.View().TargetArea == TArea{220, 150, 600, 400}; }))
      << nav_.View().TargetArea.X << "," << nav_.View().TargetArea.Y;
  EXPECT_EQ(nav_.View().Highlight, (TArea{31, 31, 100, 30}));  // relative to the form
  Shot("hosted_moved");

  // Destroying the form must stop the guide within this very call, which is why the checks below
  // do not pump. The loaded steps go too.
  host_.form.reset();
  EXPECT_FALSE(nav_.Active());
  EXPECT_EQ(nav_.TargetForm(), nullptr);
  EXPECT_TRUE(nav_.Model().Steps.empty());
  nav_.TrackingTick();  // nothing left to touch
  EXPECT_FALSE(nav_.isVisible());
}

TEST_F(Hosted, WithoutATargetFormHostedStartThrows) {
  ASSERT_TRUE(Load(HostedStep("button", "Form1,Panel1,Button1")));
  EXPECT_THROW(nav_.Start(), std::runtime_error);
  // The check above proves only the type of the exception; starting again gives access to its
  // text.
  try {
    nav_.Start();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "向导中未设置目标窗口");
  }
}

}  // namespace

namespace {

TEST_F(Hosted, TheInterfaceDrivesTheNavigator) {
  vltest::WriteFile(prog_ + "Guide/Hosted.xml",
                    HostedGuide(prog_, "  <Step ID=\"web\" FormID=\"Main\" FindPath=\"Form1,Panel2\">\n"
                                       "   <Content Title=\"T\" URL=\"https://example.invalid/help\">M</Content>\n"
                                       "  </Step>\n"));
  void* raw = nullptr;
  ASSERT_EQ(nav_.QueryInterface(lumivar::IFunNavigation::IID, &raw), intf::S_OK);
  auto* nav = static_cast<lumivar::IFunNavigation*>(raw);
  EXPECT_EQ(nav->AddRef(), -1);  // no reference counting: the host owns the window
  EXPECT_EQ(nav->Release(), -1);
  // Starts as a non-null pointer, so the check after the failed query proves that the navigator
  // itself cleared it.
  void* other = &raw;
  EXPECT_EQ(nav_.QueryInterface(intf::GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, &other), intf::E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);

  ASSERT_TRUE(nav->LoadGuide(prog_, "Guide/Hosted.xml"));
  std::string text;
  nav->GetGuideID(text);
  EXPECT_EQ(text, "Hosted");
  nav->StartOnForm(host_.form.get());
  EXPECT_TRUE(nav->IsActive());
  nav->GetTitle(text);
  EXPECT_EQ(text, "T");
  nav->SetTitle("Another");
  nav->GetTitle(text);
  EXPECT_EQ(text, "Another");

  // The rectangle is shifted by one pixel, from (10, 20) to (11, 21). The layout call below is
  // relative to that highlight and adds no further pixel: 11 + 2 = 13 and 21 + 3 = 24.
  nav->SetHighlightRect(10, 20, 30, 40);
  EXPECT_EQ(nav_.View().Highlight, (TArea{11, 21, 30, 40}));
  nav->SetHighlightLayout(2, 3, 10, 8, 0, 0);  // inside the current highlight
  EXPECT_EQ(nav_.View().Highlight, (TArea{13, 24, 10, 8}));

  // Events: a custom action goes to OnButtonClick, "ACOpenWeb" to OnOpenURL.
  std::string clicked, url;
  // The handler receives actions that are not built in. The sender it gets must be the same
  // interface pointer the host obtained from QueryInterface.
  nav->SetOnButtonClick([&](lumivar::IFunNavigation* sender, const std::string& action, std::string&,
                            const std::string&) {
    EXPECT_EQ(sender, nav);
    clicked = action;
  });
  nav->SetOnOpenURL([&](lumivar::IFunNavigation*, const std::string& u, std::string&) { url = u; });
  nav_.RunAction("ACCustom");
  nav_.RunAction("ACOpenWeb");
  EXPECT_EQ(clicked, "ACCustom");
  EXPECT_EQ(url, "https://example.invalid/help");

  // Styles and buttons.
  lumivar::TNavStyle style;
  style.Alpha = 77;
  const std::string before = nav_.View().Face.MaskImage;
  // A missing picture is no failure here: the call returns true and applies the style, and only
  // the image path keeps its former value.
  EXPECT_TRUE(nav->SetMaskLayer(prog_ + "Guide/Image/none.png", style));
  EXPECT_EQ(nav_.View().Face.MaskImage, before);  // no such file: the path stays
  EXPECT_EQ(nav_.View().Face.MaskStyle.Alpha, 77);
  lumivar::TNavButtonDesc button;
  button.Action = "ACExtra";
  button.Width = 60;
  button.Height = 20;
  button.ImagePath = prog_ + "Guide/Image/none.png";
  const size_t count = nav_.View().Buttons.size();
  // Unlike the mask, a button is refused when its picture does not exist. The count below grows by
  // one, which shows that the refused call added nothing.
  EXPECT_FALSE(nav->AddButton(button));
  button.ImagePath = prog_ + "Guide/Image/button.png";
  EXPECT_TRUE(nav->AddButton(button));
  EXPECT_EQ(nav_.View().Buttons.size(), count + 1);

  // OnButtonVisible gets the host's user data with each form button.
  int hostData = 0;
  std::vector<void*> seen;
  // The callback answers whether a button is shown, so returning false for "ACExtra" hides it. The
  // pointer after it is handed back unchanged with each question.
  nav->SetOnButtonVisible(
      [&](void* userData, std::string& action, std::string&) {
        seen.push_back(userData);
        return action != "ACExtra";
      },
      &hostData);
  lumivar::TOnNavButtonVisible event;
  void* data = nullptr;
  nav->GetOnButtonVisible(event, data);
  EXPECT_EQ(data, &hostData);
  nav->Refresh();
  // Without this check the loop below would pass even if the refresh had not asked about a single
  // button.
  ASSERT_FALSE(seen.empty());
  for (void* d : seen) EXPECT_EQ(d, &hostData);
  nav->ClearButtons();
  nav->Stop();
  EXPECT_FALSE(nav->IsActive());
}

}  // namespace

namespace {

// Sends the event straight to the widget instead of moving the real pointer, so it arrives
// whatever window lies on top at that spot. The event carries both the local and the screen
// position.
void PressAt(QWidget& widget, QPoint at) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), widget.mapToGlobal(QPointF(at)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&widget, &press);
}

TEST_F(Hosted, APressOutsideTheButtonsActivatesTheFormOrStopsWithoutOne) {
  ASSERT_TRUE(Load(HostedStep("button", "Form1,Panel1,Button1")));
  nav_.StartOnForm(host_.form.get());
  ASSERT_TRUE(nav_.Active());
  auto other = std::make_unique<QWidget>();
  other->setGeometry(0, 0, 50, 50);
  other->show();
  other->activateWindow();
  // The other window must really be active first; otherwise the check after the press could pass
  // just because the form had been active all along.
  ASSERT_TRUE(Pump([&] { return QApplication::activeWindow() == other.get(); }));

  PressAt(nav_, QPoint(1000, 740));  // no button there
  ASSERT_TRUE(Pump([&] { return QApplication::activeWindow() == host_.form.get(); }));
  EXPECT_TRUE(nav_.Active());

  // With no form left to activate, the same press ends the guide instead.
  nav_.SetTargetForm(nullptr);
  PressAt(nav_, QPoint(1000, 740));
  EXPECT_TRUE(Pump([&] { return !nav_.Active(); }));
}

}  // namespace

// ---- Menu paths ------------------------------------------------------------------

namespace {

using guidemenu::TVlMenuItem;
using guidemenu::TVlMenuItems;

// A host's menu bar over the items: laid out left to right over its width.
class TestMenuBar : public guidemenu::TMenuBar {
 public:
  explicit TestMenuBar(QWidget* parent) : guidemenu::TMenuBar(parent) {
    items_.Host = this;
    // The item list needs its host widget and a direction before it can be laid out; the host is
    // this bar.
    items_.Style.Direction = guidemenu::ldLeftToRight;
    items_.Style.Color = QColor(235, 235, 235);
  }
  TVlMenuItems& TopItems() override { return items_; }
  // The name is what a MenuPath is matched against, the caption is only what is drawn. Works for
  // the bar's own list and for an item's sub-items alike.
  TVlMenuItem* Add(TVlMenuItems& list, const std::string& name, const std::string& caption) {
    TVlMenuItem* item = list.Add(caption);
    item->Name = name;
    item->Style.Caption.FontName = "DejaVu Sans";
    item->Style.Caption.Padding = guidemenu::TMBPadding{10, 4, 10, 4};
    item->Style.Background.Colors[guidemenu::isOpened] = QColor(90, 130, 210);
    return item;
  }
  // Lays the items out over the bar's present size. The fixture calls it after adding items,
  // because the tests read the items' rectangles and compare them with the highlight.
  void Relayout() {
    items_.Layout(guidemenu::TMBRect{0, 0, width(), height()});
    update();
  }

 protected:
  void resizeEvent(QResizeEvent*) override { Relayout(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    items_.Paint(painter);
  }

 private:
  TVlMenuItems items_;
};

// Form1's bar MenuBar1 at (20, 240), 560 x 30: "File" (mnFile) with New,
// Open and a hidden Secret below it, "Help" (mnHelp) without sub-items.
class HostedMenu : public Hosted {
 protected:
  void SetUp() override {
    // The base SetUp comes first, as it prepares the folder and waits for the form to be visible.
    Hosted::SetUp();
    bar_ = new TestMenuBar(host_.form.get());
    bar_->setObjectName("MenuBar1");
    bar_->setGeometry(20, 240, 560, 30);
    file_ = bar_->Add(bar_->TopItems(), "mnFile", "File");
    bar_->Add(file_->SubItems(), "mnNew", "New");
    open_ = bar_->Add(file_->SubItems(), "mnOpen", "Open");
    bar_->Add(file_->SubItems(), "mnSecret", "Secret")->Visible = false;
    help_ = bar_->Add(bar_->TopItems(), "mnHelp", "Help");
    bar_->Relayout();
    // A child added to a form that is already shown stays hidden until it is shown itself.
    bar_->show();
    nav_.LogSink = [this](const std::string& line) { log_.push_back(line); };
  }
  // A rectangle of `from` in the highlight's coordinates (the form's, plus
  // the one pixel SetHighlightRect adds).
  TArea InForm(QWidget* from, const QRect& r) const {
    const QPoint p = from->mapTo(host_.form.get(), r.topLeft());
    return TArea{p.x() + 1, p.y() + 1, r.width(), r.height()};
  }
  // Right and Bottom are taken as lying just outside the item, so Left 10 and Right 50 give a
  // width of 40.
  static QRect Rect(const TVlMenuItem* item) {
    const auto& r = item->ItemRect;
    return QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top);
  }

  // Valid only as long as the bar lives; a test that destroys the form or removes an item must not
  // follow these pointers afterwards.
  TestMenuBar* bar_ = nullptr;
  TVlMenuItem* file_ = nullptr;
  TVlMenuItem* open_ = nullptr;
  TVlMenuItem* help_ = nullptr;
  std::vector<std::string> log_;
};

TEST_F(HostedMenu, AMenuPathHighlightsTheItemOrItsDropDownAndHooksTheItem) {
  ASSERT_TRUE(Load(HostedStep("help", "Form1,MenuBar1", " MenuPath=\"mnHelp\"") +
                   HostedStep("open", "Form1,MenuBar1", " MenuPath=\" mnFile , mnOpen \"") +
                   HostedStep("plain", "Form1,Panel2")));
  nav_.StartOnForm(host_.form.get());
  EXPECT_EQ(nav_.LastError(), "");
  // One part: the top-level item in the bar; nothing shown, nothing hooked.
  EXPECT_EQ(nav_.View().Highlight, InForm(bar_, Rect(help_)));
  // The found control is the bar even though the highlight is on one of its items, since items are
  // not widgets.
  EXPECT_EQ(nav_.FoundControl(), bar_);
  EXPECT_EQ(nav_.HookedMenuItem(), nullptr);
  EXPECT_FALSE(file_->SubItems().DropDownShowing());

  // Into the drop-down: shown without a message loop of its own, its item
  // hooked, the highlight across the drop-down at the item's height.
  nav_.RunAction("ACNext");
  EXPECT_EQ(nav_.LastError(), "");
  ASSERT_TRUE(file_->SubItems().DropDownShowing());
  guidemenu::TPopupPanel& panel = file_->SubItems().Panel();
  EXPECT_EQ(panel.ModalLoops(), 0);
  // The hooked item is the one whose drop-down was opened, not the last part of the path. The
  // navigator is then its single listener.
  EXPECT_EQ(nav_.HookedMenuItem(), file_);
  EXPECT_EQ(file_->ListenerCount(), 1);
  const TArea item = InForm(&panel, Rect(open_));
  // Position and width come from the drop-down, top and height from the item, so the highlight is
  // a full-width row.
  EXPECT_EQ(nav_.View().Highlight, (TArea{InForm(&panel, panel.rect()).X, item.Y, panel.width(), item.H}));
  // The bar covers 240 to 269 in the form. InForm makes its top 241, so the right side is 241 + 30
  // - 1 = 270, and an item whose shifted top is above 270 in value starts at 270 or lower on the
  // screen.
  EXPECT_GT(item.Y, InForm(bar_, bar_->rect()).Y + bar_->height() - 1);  // below the bar
  ASSERT_TRUE(Pump([&] { return nav_.isVisible() && panel.isVisible(); }));
  Shot("hosted_menu_dropdown");

  // The next step releases the item: the drop-down closes, the overlay no
  // longer listens.
  nav_.RunAction("ACNext");
  EXPECT_EQ(nav_.HookedMenuItem(), nullptr);
  EXPECT_FALSE(file_->SubItems().DropDownShowing());
  EXPECT_EQ(file_->ListenerCount(), 0);
  // Closing the drop-down must also reset the item's opened state, or it would still be painted in
  // its opened colour.
  EXPECT_FALSE(file_->Opened);
  // Previous hooks it again; Stop releases it.
  nav_.Previous();
  EXPECT_EQ(nav_.HookedMenuItem(), file_);
  nav_.Stop();
  EXPECT_EQ(nav_.HookedMenuItem(), nullptr);
  EXPECT_FALSE(file_->SubItems().DropDownShowing());
}

TEST_F(HostedMenu, AHookedItemThatGoesAwayIsReleased) {
  ASSERT_TRUE(Load(HostedStep("open", "Form1,MenuBar1", " MenuPath=\"mnFile,mnOpen\"")));
  nav_.StartOnForm(host_.form.get());
  // The item to remove is "mnFile", although the path ends at "mnOpen": the hook sits on the owner
  // of the drop-down.
  ASSERT_EQ(nav_.HookedMenuItem(), file_);
  bar_->TopItems().Remove(file_);  // tells its listeners first
  EXPECT_EQ(nav_.HookedMenuItem(), nullptr);
  EXPECT_NE(std::find(log_.begin(), log_.end(), "菜单mnFile被释放!"), log_.end());
  nav_.Stop();  // nothing left to release
  EXPECT_FALSE(nav_.Active());
}

TEST_F(HostedMenu, TheFormGoingAwayWithItsBarWhileAnItemIsHookedStopsTheGuide) {
  ASSERT_TRUE(Load(HostedStep("open", "Form1,MenuBar1", " MenuPath=\"mnFile,mnOpen\"")));
  nav_.StartOnForm(host_.form.get());
  ASSERT_EQ(nav_.HookedMenuItem(), file_);
  host_.form.reset();  // the bar, its items and the drop-down go with it
  // The items died with the form, so the fixture's pointers are cleared before anything can follow
  // them.
  bar_ = nullptr;
  file_ = open_ = help_ = nullptr;
  EXPECT_EQ(nav_.HookedMenuItem(), nullptr);
  EXPECT_FALSE(nav_.Active());
  EXPECT_EQ(nav_.TargetForm(), nullptr);
  // A tracking tick may still come after the form is gone; it has to cope with having neither a
  // target nor a hooked item.
  nav_.TrackingTick();
}

TEST_F(HostedMenu, MenuPathsThatFindNothing) {
  struct Case {
    const char* findPath;
    const char* menuPath;
    const char* lookUpError;  // what FindMenuRect leaves
  };
  const Case cases[] = {
      {"Form1,MenuBar1", "mnFile,mnNope", "MenuBar1中没找到对应菜单mnFile,mnNope"},
      {"Form1,MenuBar1", "mnFile,mnSecret", "MenuBar1中没找到对应菜单mnFile,mnSecret"},  // hidden
      {"Form1,MenuBar1", "mnHelp,mnAbout", "MenuBar1中没找到对应菜单mnHelp,mnAbout"},   // no sub-items
      {"Form1,MenuBar1", "mnfile", "MenuBar1中没找到对应菜单mnfile"},                   // names are exact
      {"Form1,MenuBar1", ",", "MenuBar1中没找到对应菜单,"},  // no part
      {"Form1,Panel2", "mnFile", "Panel2不是一个TMenuBar控件，路径mnFile无法查找"},
  };
  // For each row the step's own message ends up in LastError, covering the more exact one from the
  // look-up, which is therefore searched for in the log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.menuPath);
    ASSERT_TRUE(Load(HostedStep("m", c.findPath, std::string(" MenuPath=\"") + c.menuPath + "\"")));
    // Messages from the previous row are removed, so a match below belongs to this one.
    log_.clear();
    nav_.StartOnForm(host_.form.get());
    EXPECT_EQ(nav_.LastError(), std::string("步骤:m 按菜单路径：") + c.menuPath + "找到了一个无效区域!");
    EXPECT_NE(std::find(log_.begin(), log_.end(), c.lookUpError), log_.end());
    EXPECT_EQ(nav_.View().Highlight, TArea{});
    EXPECT_EQ(nav_.HookedMenuItem(), nullptr);
    EXPECT_FALSE(file_->SubItems().DropDownShowing());  // what the look-up opened is closed again
    EXPECT_FALSE(file_->Opened);
    nav_.Stop();
  }
  // The look-up alone answers an empty rectangle.
  EXPECT_TRUE(nav_.FindMenuRect(host_.panel2, "mnFile").isEmpty());
  EXPECT_EQ(nav_.LastError(), "Panel2不是一个TMenuBar控件，路径mnFile无法查找");
  EXPECT_TRUE(nav_.FindMenuRect(bar_, "mnFile,mnNope").isEmpty());
  EXPECT_EQ(nav_.LastError(), "MenuBar1中没找到对应菜单mnFile,mnNope");
}

}  // namespace

// ---- Tracking requests and the developer window's reload ---------------------------

namespace {

namespace x11 = platform::x11;
using XWindow = x11::XWindow;

// Topmost first; -1 when not a top-level window.
int StackIndex(XWindow window) {
  // A smaller index is nearer the front, so index(overlay) + 1 == index(form) means that the form
  // lies directly below the overlay, with nothing between them.
  const auto windows = x11::TopLevelWindows();
  const auto it = std::find(windows.begin(), windows.end(), window);
  return it == windows.end() ? -1 : static_cast<int>(it - windows.begin());
}

// A window of another program (the "plain_window" child of the road tests),
// mapped raised over a rectangle until the object goes.
class ForeignWindow {
 public:
  ForeignWindow(int x, int y, int w, int h) {
    // Gives each window its own stop and id files, so that a second one in the same test does not
    // read the first one's id.
    static int serial = 0;
    stop_ = vltest::TempDir() / ("hosted-cover-" + std::to_string(++serial));
    child_ = vltest::SpawnChild("plain_window", {stop_.string(), std::to_string(x), std::to_string(y),
                                                 std::to_string(w), std::to_string(h)});
    const fs::path id = stop_.string() + ".id";
    // The file can exist for a moment before its content is written, so waiting for its existence
    // alone could read an empty text. If the child does not report in time, the id stays 0, which
    // the caller has to check.
    if (vltest::WaitUntil([&] { return fs::exists(id) && !vltest::ReadFile(id).empty(); }))
      window_ = std::stoul(vltest::ReadFile(id));
  }
  ~ForeignWindow() {
    // The stop file tells the child to end; waiting for it keeps its process from outliving the
    // object.
    vltest::WriteFile(stop_, "");
    child_.Wait();
  }
  XWindow window() const { return window_; }

 private:
  fs::path stop_;
  vltest::Child child_;
  XWindow window_ = 0;
};

// Another program's window covers the host form and the overlay; the form
// is activated again: the overlay comes back in front with the form right
// below it. When the form moves, it stays right below the overlay.
TEST_F(Hosted, ACoveredFormThatIsActivatedBringsTheOverlayBack) {
  ASSERT_TRUE(Load(HostedStep("button", "Form1,Panel1,Button1")));
  nav_.StartOnForm(host_.form.get());
  ASSERT_TRUE(nav_.Active());
  ASSERT_TRUE(Pump([&] { return nav_.isVisible() && nav_.OverlayWindow() != 0; }));
  const XWindow overlay = nav_.OverlayWindow();
  const auto form = static_cast<XWindow>(host_.form->winId());
  ASSERT_TRUE(Pump([&] { return QApplication::activeWindow() == host_.form.get(); }));
  EXPECT_TRUE(nav_.TargetAreaShowing());
  // No request left from the start: the cover comes while nothing happens.
  ASSERT_TRUE(Pump([&] { return !nav_.TrackingTimer().isActive(); }));

  // The cover reaches from (80, 80) to (720, 520), 20 pixels past the form on every side, so no
  // part of the form is left showing.
  ForeignWindow cover(80, 80, 640, 440);
  ASSERT_NE(cover.window(), 0u);
  ASSERT_TRUE(Pump([&] { return StackIndex(cover.window()) >= 0 && StackIndex(cover.window()) < StackIndex(overlay); }))
      << StackIndex(cover.window()) << " " << StackIndex(overlay) << " " << StackIndex(form);
  EXPECT_FALSE(nav_.TargetAreaShowing());
  // The focus goes to the other program, then back to the form.
  ASSERT_TRUE(x11::SetFocusWindow(cover.window()));
  x11::Sync();
  // Qt has to notice the loss of focus first. Only then is giving it back an activation that the
  // navigator can react to.
  ASSERT_TRUE(Pump([&] { return QApplication::activeWindow() == nullptr; }));
  // As a window manager activates a window the user clicks.
  ASSERT_TRUE(x11::SetFocusWindow(form));
  x11::Sync();
  // An overlay missing from the list has index -1, and -1 + 1 would match a form at index 0; the
  // first test rules that out. The others ask for the overlay above the cover and the form right
  // below the overlay.
  ASSERT_TRUE(Pump([&] {
    return StackIndex(overlay) >= 0 && StackIndex(overlay) < StackIndex(cover.window()) &&
           StackIndex(overlay) + 1 == StackIndex(form);
  })) << StackIndex(overlay) << " " << StackIndex(form) << " " << StackIndex(cover.window());
  EXPECT_EQ(QApplication::activeWindow(), host_.form.get());
  EXPECT_TRUE(nav_.TargetAreaShowing());
  EXPECT_TRUE(nav_.isVisible());
  Shot("hosted_brought_back");

  // A window of the application put between overlay and form; the form moves.
  auto between = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
  between->setGeometry(0, 0, 60, 60);
  between->show();
  ASSERT_TRUE(Pump([&] { return between->isVisible(); }));
  const auto betweenWindow = static_cast<XWindow>(between->winId());
  ASSERT_TRUE(x11::RestackAbove(betweenWindow, form));
  x11::Sync();
  // Makes sure the order is really broken before the form moves; otherwise the wait below would be
  // met without the navigator doing anything.
  ASSERT_NE(StackIndex(overlay) + 1, StackIndex(form));
  host_.form->move(140, 120);
  EXPECT_TRUE(Pump([&] { return StackIndex(overlay) + 1 == StackIndex(form); }))
      << StackIndex(overlay) << " " << StackIndex(betweenWindow) << " " << StackIndex(form);
}

// Forms are looked up topmost first; ShowOnForm without a form takes the
// application's main form.
TEST_F(Hosted, FormsAreSearchedInStackingOrderAndShowOnFormTakesTheMainForm) {
  auto twin = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
  twin->setObjectName("Form1");
  twin->setGeometry(300, 300, 200, 150);
  twin->show();
  ASSERT_TRUE(Pump([&] { return twin->isVisible(); }));
  const auto form = static_cast<XWindow>(host_.form->winId());
  const auto twinWindow = static_cast<XWindow>(twin->winId());
  // The order is switched back and forth, so a look-up that went by age or by the first match
  // remembered would fail in one of the rounds.
  for (bool twinOnTop : {true, false, true}) {
    SCOPED_TRACE(twinOnTop ? "twin on top" : "host form on top");
    ASSERT_TRUE(x11::RaiseWindow(twinOnTop ? twinWindow : form));
    // Waits until the server has carried out the raise, because the look-up that follows depends
    // on the new order.
    x11::Sync();
    ASSERT_TRUE(nav_.FindControlPath("Form1"));
    EXPECT_EQ(nav_.FoundControl(), twinOnTop ? twin.get() : host_.form.get());
  }

  lumivar::SetApplicationMainForm(nullptr);
  // With neither an argument nor a main form there is nothing to show on, which is reported by an
  // exception.
  EXPECT_THROW(nav_.ShowOnForm(nullptr), std::runtime_error);
  lumivar::SetApplicationMainForm(host_.form.get());
  nav_.ShowOnForm(nullptr);
  EXPECT_EQ(nav_.TargetForm(), host_.form.get());
  EXPECT_TRUE(nav_.Active());
  nav_.Stop();
  // The setting is shared by the whole program and must not go on pointing at a form that is
  // destroyed with this test.
  lumivar::SetApplicationMainForm(nullptr);
}

TEST_F(Hosted, RaisingTheForegroundChainPutsTheFocusedWindowAndItsOwnersOnTop) {
  ASSERT_TRUE(Load(HostedStep("button", "Form1,Panel1,Button1")));
  nav_.StartOnForm(host_.form.get());
  ASSERT_TRUE(nav_.Active());
  // A dialog owned by the form has the focus; another window covers both.
  auto* dialog = new QWidget(host_.form.get(), Qt::Dialog | Qt::FramelessWindowHint);
  dialog->setGeometry(150, 150, 200, 100);
  dialog->show();
  auto cover = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
  cover->setGeometry(50, 50, 700, 500);
  cover->show();
  ASSERT_TRUE(Pump([&] { return dialog->isVisible() && cover->isVisible(); }));
  const auto formWindow = static_cast<XWindow>(host_.form->winId());
  const auto dialogWindow = static_cast<XWindow>(dialog->winId());
  const auto coverWindow = static_cast<XWindow>(cover->winId());
  // The chain is followed through the owner the X server knows for a window, so the dialog must
  // really be registered as belonging to the form.
  ASSERT_EQ(x11::TransientFor(dialogWindow), formWindow);
  ASSERT_TRUE(x11::SetFocusWindow(dialogWindow));
  ASSERT_TRUE(x11::RaiseWindow(coverWindow));
  x11::Sync();
  ASSERT_EQ(x11::FocusWindow(), dialogWindow);
  // Both windows have to lie under the cover at this point, or the raise would have nothing to
  // show.
  ASSERT_LT(StackIndex(coverWindow), StackIndex(formWindow));
  ASSERT_LT(StackIndex(coverWindow), StackIndex(dialogWindow));

  // The timer as the tick that raised the chain left it, read as that tick
  // ends (connected after the navigator's own handler): the raise itself
  // changes the activation, whose requests start the timer again at once.
  struct AfterRaise {
    // The starting values are ones the checks below reject, so they cannot pass without a recorded
    // tick.
    bool seen = false;
    bool active = true;
    int interval = 0;
    int requests = -1;
  } afterRaise;
  QObject::connect(&nav_.TrackingTimer(), &QTimer::timeout, &nav_, [&] {
    // Ticks are passed over until the raise request has been dealt with, and just the first such
    // tick is kept; later ones would show the timer after new requests.
    if (afterRaise.seen || (nav_.TrackingRequests() & TFunNavigation::kRaiseChain) != 0) return;
    afterRaise = {true, nav_.TrackingTimer().isActive(), nav_.TrackingTimer().interval(), nav_.TrackingRequests()};
  });
  nav_.RequestTracking(TFunNavigation::kRaiseChain);
  EXPECT_TRUE(nav_.TrackingTimer().isActive());
  ASSERT_TRUE(Pump([&] { return (nav_.TrackingRequests() & TFunNavigation::kRaiseChain) == 0; }));
  ASSERT_TRUE(afterRaise.seen);
  // The owner on top of the cover, the windows it owns above it (the
  // overlay, and the focused dialog over all), the focus where it was; the
  // request is gone and the timer waits at 50 ms.
  x11::Sync();
  EXPECT_LT(StackIndex(dialogWindow), StackIndex(nav_.OverlayWindow()));
  EXPECT_LT(StackIndex(nav_.OverlayWindow()), StackIndex(formWindow));
  EXPECT_LT(StackIndex(formWindow), StackIndex(coverWindow));
  // Raising changes the window order only; the focus must stay on the dialog.
  EXPECT_EQ(x11::FocusWindow(), dialogWindow);
  EXPECT_FALSE(afterRaise.active);
  EXPECT_EQ(afterRaise.interval, 50);
  EXPECT_EQ(afterRaise.requests & TFunNavigation::kBusy, 0);
  Shot("hosted_raised_chain");
}

TEST_F(Hosted, TheDeveloperWindowReloadsTheGuideFromDiskAndStartsIt) {
  std::vector<std::string> log;
  nav_.LogSink = [&](const std::string& line) { log.push_back(line); };
  nav_.RefreshDeveloperWindow();
  lumivar::TDeveloperForm* developer = nav_.DeveloperForm();
  ASSERT_NE(developer, nullptr);
  auto logged = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };

  // Nothing loaded yet.
  developer->CommandButton(lumivar::TDeveloperForm::kReloadGuide)->click();
  EXPECT_TRUE(logged("当前没有可加载的向导文件"));
  EXPECT_FALSE(nav_.Active());

  ASSERT_TRUE(Load(HostedStep("first", "Form1,Panel1,Button1") + HostedStep("second", "Form1,Panel2")));
  nav_.StartOnForm(host_.form.get());
  // Goes on to the second step, so that the return to index 0 after the reload can be told from
  // staying where it was.
  nav_.RunAction("ACNext");
  ASSERT_EQ(nav_.CurrentIndex(), 1);
  // The author edits the guide: the first step now points at Panel2.
  vltest::WriteFile(prog_ + "Guide/Hosted.xml",
                    HostedGuide(prog_, HostedStep("edited", "Form1,Panel2") + HostedStep("second", "Form1,Panel1")));
  developer->CommandButton(lumivar::TDeveloperForm::kReloadGuide)->click();
  EXPECT_TRUE(logged("引导配置文件：" + prog_ + "Guide/Hosted.xml已重新加载"));
  EXPECT_TRUE(nav_.Active());
  EXPECT_EQ(nav_.CurrentIndex(), 0);
  ASSERT_NE(nav_.CurrentStep(), nullptr);
  EXPECT_EQ(nav_.CurrentStep()->ID, "edited");
  EXPECT_EQ(nav_.View().Highlight, (TArea{341, 21, 200, 200}));
  // The guide's own folder is kept: the reloaded history file is the same.
  EXPECT_EQ(nav_.Model().HistoryPath, prog_ + "Guide/Hosted.His");
  Shot("hosted_reloaded");
}

}  // namespace

namespace {

TEST_F(HostedMenu, TheDeveloperNamesGiveTheMenuPathOfABarInAPanel) {
  auto* panel3 = new QFrame(host_.form.get());
  // The bar sits in a panel rather than on the form itself, which is what makes it appear in
  // brackets behind the panel's name in the expected paths.
  panel3->setObjectName("Panel3");
  panel3->setGeometry(20, 290, 560, 60);
  auto* bar2 = new TestMenuBar(panel3);
  bar2->setObjectName("MenuBar2");
  bar2->setGeometry(10, 10, 400, 30);
  TVlMenuItem* edit = bar2->Add(bar2->TopItems(), "mnEdit", "Edit");
  bar2->Add(edit->SubItems(), "mnCopy", "Copy");
  bar2->Relayout();
  panel3->show();
  ASSERT_TRUE(Pump([&] { return bar2->isVisible(); }));
  const QPoint onEdit = bar2->mapToGlobal(Rect(edit).center());
  // The bar is 400 wide and holds one short item, so x = 390 is still on the bar but past its
  // items.
  const QPoint pastItems = bar2->mapToGlobal(QPoint(390, 15));

  struct Case {
    QPoint at;
    const char *namePath, *classPath, *findPath, *menuPath;
  };
  // Only over an item does FindPath name the bar and MenuPath get filled; elsewhere FindPath names
  // the panel. The point (500, 50) is in the panel but off the bar, which ends at x = 410 and y =
  // 40. The class reads guidemenu::TMenuBar because TestMenuBar declares no meta object of its
  // own.
  const Case cases[] = {
      {onEdit, "Form1, Panel3[MenuBar2]", "QWidget, QFrame[guidemenu::TMenuBar]", "Form1,MenuBar2", "mnEdit"},
      {pastItems, "Form1, Panel3[MenuBar2]", "QWidget, QFrame[guidemenu::TMenuBar]", "Form1,Panel3", ""},
      {panel3->mapToGlobal(QPoint(500, 50)), "Form1, Panel3[MenuBar2]", "QWidget, QFrame[guidemenu::TMenuBar]",
       "Form1,Panel3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.findPath);
    ASSERT_TRUE(x11::SetCursorPos(c.at.x(), c.at.y()));
    std::string classPath, findPath, namePath, menuPath;
    // The order of the four outputs differs from that of the Case fields. All are strings, so a
    // swap would compile and show only as wrong results.
    nav_.GetControlUnderCursor(classPath, findPath, namePath, menuPath);
    EXPECT_EQ(namePath, c.namePath);
    EXPECT_EQ(classPath, c.classPath);
    EXPECT_EQ(findPath, c.findPath);
    EXPECT_EQ(menuPath, c.menuPath);
  }
  // The developer window's attribute text carries the menu path.
  ASSERT_TRUE(x11::SetCursorPos(onEdit.x(), onEdit.y()));
  nav_.RefreshDeveloperWindow();
  ASSERT_NE(nav_.DeveloperForm(), nullptr);
  EXPECT_EQ(nav_.DeveloperForm()->FindPathEdit()->text(),
            QString("FindPath=\"Form1,MenuBar2\" MenuPath=\"mnEdit\" "));
}

}  // namespace

// Message text, scroll bar, runtime buttons and the input rules.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QPainter>
#include <QTimer>

#include "NavTestUtil.h"
#include "guide/nav/NavText.h"
#include "guide/nav/NavView.h"
#include "support/TestSupport.h"

using namespace guidenav;

namespace {

// Every character 10 px wide: wrap results read as character counts.
int Ten(char32_t) { return 10; }

// Decodes the literals as UTF-8, since the expected lines include CJK text.
QStringList L(std::initializer_list<const char*> lines) {
  QStringList out;
  for (const char* l : lines) out << QString::fromUtf8(l);
  return out;
}

// Gives each test a view of 800 x 600 with the mask and box images loaded. No test here sets a
// highlight target, so the checks concern the message box and the buttons alone.
class TextButtonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    navtest::EnsureGuiApp();
    prog = navtest::ProgramFolder();
    // The images have to be on disk before the LoadFromFile calls below and before a test adds a
    // button.
    navtest::MakeGuideImages(prog);
    view = std::make_unique<TNavigatorView>(prog);
    view->WindowSize = QSize(800, 600);
    view->TargetArea = TArea{0, 0, 800, 600};
    view->Face.TitleStyle.Font = TNavFont{"DejaVu Sans", 12, 0xFF000000u};
    view->Face.MessageBoxStyle.Font = TNavFont{"DejaVu Sans", 10, 0xFF202020u};
    view->Face.MessageBoxStyle.Width = 300;
    view->Face.MessageBoxStyle.Height = 140;
    view->Face.MaskStyle.Alpha = 100;
    view->MaskImage.LoadFromFile(view->Face.MaskImage);
    view->MessageBoxImage.LoadFromFile(view->Face.MessageBoxImage);
    view->OnAction = [this](TButtonState& b) { actions.push_back(b.Action); };
  }

  // A button of the form placed in the target area at (x, y).
  TButtonState FormButton(const std::string& action, int x, int y) {
    TButtonState b;
    b.Action = action;
    b.Caption = action;
    b.Style.X = x;
    b.Style.Y = y;
    b.Style.Width = 80;
    b.Style.Height = 24;
    b.Style.Font = TNavFont{"DejaVu Sans", 9, 0xFFFFFFFFu};
    return b;
  }

  // Joins the numbered lines with breaks and puts none after the last one. A trailing break would
  // add an empty line, as the "line\r\n" wrap case shows, and LongMessage(20) would no longer give
  // a total of 20.
  std::string LongMessage(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += (i ? "\r\n" : "") + std::string("line ") + std::to_string(i + 1);
    return text;
  }

  std::string prog;
  std::unique_ptr<TNavigatorView> view;
  // Action names in the order they ran, filled by the OnAction callback; empty means that no
  // button has run one.
  std::vector<std::string> actions;
};

}  // namespace

TEST(MessageText, VisibleLineRule) {
  struct Case {
    int total, lh, area, visible;
  } cases[] = {
      {10, 16, 100, 6},  // 4 px left: 16 - 4 = 12 > 6
      {10, 16, 110, 7},  // 14 px left: 16 - 14 = 2, the cut line counts
      {10, 16, 106, 7},  // exactly 6 px cut
      {10, 16, 105, 6},  // 7 px cut
      {10, 16, 96, 6},   // no partial line
      {6, 16, 100, 6},   // fits
      {10, 16, 0, 0},
      {0, 16, 100, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VisibleLineCount(c.total, c.lh, c.area), c.visible) << c.total << " " << c.area;
}

TEST(MessageText, WrapRule) {
  struct Case {
    const char* text;
    int width;
    QStringList lines;
  } cases[] = {
      {"aaa bbb ccc", 50, L({"aaa", "bbb", "ccc"})},
      {"aa bb cc", 50, L({"aa bb", "cc"})},             // the blank that fits
      {"abcde fg", 50, L({"abcde", "fg"})},             // a blank that does not fit breaks there
      {"ab    cd", 30, L({"ab", "cd"})},                // blanks at a break are dropped
      {"abcdefghijkl", 50, L({"abcde", "fghij", "kl"})},  // over-long word
      {"a abcdefgh", 50, L({"a", "abcde", "fgh"})},
      {"中文中文中文中文", 50, L({"中文中文中", "文中文"})},  // between CJK characters
      {"ab中文cdefg", 50, L({"ab中", "文cdef", "g"})},   // only between two CJK characters
      {"中abcdefg", 50, L({"中abcd", "efg"})},          // CJK next to Latin: no break there
      {"a\r\nb", 50, L({"a", "b"})},
      {"a\r\n\r\nb", 50, L({"a", "", "b"})},
      {"a\nb\rc", 50, L({"a", "b", "c"})},
      {"line\r\n", 50, L({"line", ""})},
      {"abc", 0, L({"a", "b", "c"})},                   // no room: one character a line
  };
  // A width of 50 holds five characters. In "ab中文cdefg" the nine characters do not fit, so the
  // line breaks between the two CJK characters; the remaining "文cdefg" has six, and being without
  // a further break point it is cut after five.
  for (const auto& c : cases) EXPECT_EQ(WrapText(QString::fromUtf8(c.text), c.width, Ten), c.lines) << c.text;
  // Surrogate pairs stay whole.
  const QString emoji = QString::fromUtf8("\U0001F600\U0001F600\U0001F600");
  // Each emoji is two QChars but one char32_t, so it measures 10 px. A width of 20 holds two of
  // them: three emoji make two lines, and the first has a size of 4 QChars.
  EXPECT_EQ(WrapText(emoji, 20, Ten).size(), 2);
  EXPECT_EQ(WrapText(emoji, 20, Ten)[0].size(), 4);
}

TEST(MessageText, ScrollFormulas) {
  EXPECT_EQ(ThumbY(0, 10, 100, 200), 100);
  EXPECT_EQ(ThumbY(9, 10, 100, 200), 200);
  EXPECT_EQ(ThumbY(3, 10, 100, 200), 133);
  EXPECT_EQ(ThumbY(0, 1, 100, 200), 100);
  EXPECT_EQ(DragFirstLine(100, 10, 100, 200), 0);
  EXPECT_EQ(DragFirstLine(200, 10, 100, 200), 9);
  EXPECT_EQ(DragFirstLine(150, 10, 100, 200), 5);
  // Just above the bottom the proportion reaches the line count: the last
  // line is the most there is.
  EXPECT_EQ(DragFirstLine(199, 10, 100, 200), 9);
}

TEST_F(TextButtonsTest, TextLayoutInTheBox) {
  view->SetTitle("A title");
  // The C++ literal holds a backslash followed by an n, not a line break; ExpandLineBreaks has to
  // turn the pair into a break for the two lines expected below.
  view->SetMessage(ExpandLineBreaks("first\\nsecond"));  // a guide's Content as read
  view->Face.TitleStyle.HorAlign = 2;
  ASSERT_TRUE(view->Paint());
  EXPECT_EQ(view->TitleLines(), L({"A title"}));
  EXPECT_EQ(view->AllLines(), L({"first", "second"}));
  EXPECT_EQ(view->VisibleCount(), 2);
  EXPECT_FALSE(view->NeedsScroll());
  const TRectI content = view->BoxPlace.Content;
  EXPECT_EQ(view->TitleArea().Top, content.Top);
  EXPECT_EQ(view->MessageArea().Top, view->TitleArea().Bottom + 1);
  EXPECT_EQ(view->LineHeight(), MessageLineHeight(GuideQFont(view->Face.MessageBoxStyle.Font)));
  // A right-aligned title ends at the title area's right edge.
  const QImage& pic = view->Picture();
  // Looks for the rightmost dark, opaque pixel in the title rows. The scan runs 5 px past the
  // content edge to catch text that sticks out, yet stops short of the box's own border, which is
  // dark enough to match too. If no glyph is found the value stays -1 and the lower bound fails.
  int rightmost = -1;
  for (int x = content.Left; x < content.Right + 5; ++x)
    for (int y = view->TitleArea().Top; y < view->TitleArea().Bottom; ++y)
      if (qGray(pic.pixel(x, y)) < 100 && qAlpha(pic.pixel(x, y)) > 200) rightmost = std::max(rightmost, x);
  EXPECT_GE(rightmost, content.Right - 4);
  EXPECT_LT(rightmost, content.Right);
  // No scroll parts when the text fits, and the wheel does nothing.
  EXPECT_EQ(view->ButtonAt(QPoint(view->Buttons[0].X + 2, view->Buttons[0].Y + 2)), -1);
  EXPECT_FALSE(view->Wheel(-120));
  navtest::SaveScreenshot(pic, "text_title_right");
}

TEST_F(TextButtonsTest, ScrollingClampsAndDragsToTheEnds) {
  view->SetMessage(LongMessage(20));
  ASSERT_TRUE(view->Paint());
  ASSERT_TRUE(view->NeedsScroll());
  const int total = view->TotalCount(), visible = view->VisibleCount();
  EXPECT_EQ(total, 20);
  EXPECT_LT(visible, total);
  EXPECT_EQ(view->VisibleLines().first(), "line 1");
  {
    // The arrow block (apex on row 3, widest on row 8) is turned by 180
    // degrees for "PageDown": its widest row is then row 3.
    const QImage& pic = view->Picture();
    const TButtonState& up = view->Buttons[0];
    const TButtonState& down = view->Buttons[1];
    // The arrow has a grey value of 20, while the darkest of the three block colours is about 55,
    // so a limit of 40 picks out the arrow whatever state the button is in.
    auto dark = [&](int x, int y) { return qGray(pic.pixel(x, y)) < 40; };
    EXPECT_TRUE(dark(up.X + 6, up.Y + 3));
    EXPECT_FALSE(dark(up.X + 2, up.Y + 3));
    EXPECT_TRUE(dark(up.X + 2, up.Y + 8));
    // Turning a 12 x 12 block by 180 degrees moves (x, y) to (11 - x, 11 - y). The pixel at (2, 3)
    // therefore comes from (9, 8) inside the wide row, and the apex at (6, 3) lands on (5, 8),
    // which is why x is 5 below and not 6.
    EXPECT_TRUE(dark(down.X + 2, down.Y + 3));
    EXPECT_FALSE(dark(down.X + 2, down.Y + 8));
    EXPECT_TRUE(dark(down.X + 5, down.Y + 8));
  }
  // Thirty steps exceed the 20 lines on purpose, to show the clamp. Scrolling ends with the last
  // line at the top of the area, not with the last full page, so a single line stays visible.
  for (int i = 0; i < 30; ++i) view->Scroll(1);
  EXPECT_EQ(view->FirstLine(), total - 1);
  EXPECT_EQ(view->VisibleLines(), L({"line 20"}));
  EXPECT_EQ(view->Buttons[2].Y, view->TrackBottom());  // thumb at the bottom
  for (int i = 0; i < 30; ++i) view->Scroll(-1);
  EXPECT_EQ(view->FirstLine(), 0);
  EXPECT_EQ(view->Buttons[2].Y, view->TrackTop());
  EXPECT_TRUE(view->Wheel(-120));
  EXPECT_EQ(view->FirstLine(), 1);
  EXPECT_TRUE(view->Wheel(120));
  EXPECT_EQ(view->FirstLine(), 0);

  // Drag the thumb: press on it, move, release.
  const TButtonState& thumb = view->Buttons[2];
  ASSERT_EQ(thumb.Action, "PagePos");
  const QPoint onThumb(thumb.X + 2, thumb.Y + 2);
  // The move makes the thumb the hot button before it is pressed, the same order in which real
  // mouse input arrives.
  view->MouseMove(onThumb);
  ASSERT_EQ(view->HotIndex(), 2);
  EXPECT_TRUE(view->MousePress(onThumb));
  EXPECT_TRUE(view->Dragging());
  view->MouseMove(QPoint(onThumb.x(), view->TrackBottom() + 500));
  EXPECT_EQ(view->FirstLine(), total - 1);
  // One pixel above the end the drag must still give index 19 and not 20, which would be past the
  // last line and leave nothing to show.
  view->MouseMove(QPoint(onThumb.x(), view->TrackBottom() - 1));
  EXPECT_EQ(view->FirstLine(), total - 1);
  EXPECT_FALSE(view->VisibleLines().isEmpty());
  view->MouseMove(QPoint(onThumb.x(), -500));
  EXPECT_EQ(view->FirstLine(), 0);
  // The release lies far outside the thumb and must end the drag all the same.
  view->MouseRelease(QPoint(onThumb.x(), -500));
  EXPECT_FALSE(view->Dragging());
  EXPECT_TRUE(actions.empty());  // scroll parts run no action
  navtest::SaveScreenshot(view->Picture(), "text_scroll_bar");

  // A track without room does not drag.
  view->SetTrack(50, 50);
  view->DragThumb(10);
  EXPECT_EQ(view->FirstLine(), 0);
}

TEST_F(TextButtonsTest, PressOnOneButtonReleaseOnAnotherRunsTheSecond) {
  ASSERT_TRUE(view->AddButton(FormButton("ACNext", 100, 500)));
  ASSERT_TRUE(view->AddButton(FormButton("ACClose", 300, 500)));
  ASSERT_TRUE(view->Paint());
  const QPoint a(110, 510), b(310, 510);
  view->MouseMove(a);
  // Stops here when no button is hot: -1 cast to size_t would become a huge index in the next
  // lines.
  ASSERT_GE(view->HotIndex(), 0);
  EXPECT_EQ(view->Buttons[static_cast<size_t>(view->HotIndex())].Action, "ACNext");
  EXPECT_EQ(view->Buttons[static_cast<size_t>(view->HotIndex())].State, 1);
  // The hot block is drawn.
  EXPECT_EQ(QColor(view->Picture().pixel(100 + 40, 500 + 1)), navtest::kButtonBlocks[1]);
  // No Paint call stands between the input and the pixel checks, so the picture has to follow the
  // button state by itself. Block 1 shows the hot state and block 2 the pressed one.
  EXPECT_TRUE(view->MousePress(a));
  EXPECT_EQ(QColor(view->Picture().pixel(100 + 40, 500 + 1)), navtest::kButtonBlocks[2]);
  view->MouseMove(b);
  view->MouseRelease(b);
  EXPECT_EQ(actions, std::vector<std::string>{"ACClose"});
  // Without a move in between, the button under the mouse at release wins.
  view->MouseMove(a);
  view->MousePress(a);
  view->MouseRelease(b);
  EXPECT_EQ(actions, (std::vector<std::string>{"ACClose", "ACClose"}));
  // A press outside every button is not the buttons'.
  view->MouseMove(QPoint(5, 5));
  EXPECT_FALSE(view->MousePress(QPoint(5, 5)));
  navtest::SaveScreenshot(view->Picture(), "buttons_hot_pressed");
}

TEST_F(TextButtonsTest, PreviewButtonOnTheFirstStepAndMissingImages) {
  TButtonState missing = FormButton("ACOpenWeb", 10, 10);
  missing.ImagePath = "Guide/Image/none.png";
  // The image does not exist, so the button is refused and not appended; the count of five below
  // is three scroll parts plus the two accepted buttons.
  EXPECT_FALSE(view->AddButton(missing));
  ASSERT_TRUE(view->AddButton(FormButton("ACPreView", 100, 500)));
  ASSERT_TRUE(view->AddButton(FormButton("ACNext", 300, 500)));
  ASSERT_EQ(view->Buttons.size(), 5u);  // three scroll parts first
  EXPECT_EQ(view->Buttons[3].Action, "ACPreView");
  EXPECT_EQ(view->Buttons[4].Action, "ACNext");
  EXPECT_EQ(view->Buttons[4].ImagePath, prog + "Guide/Image/button.png");
  // The 30 px high picture holds three state blocks, so one block is 10 px.
  EXPECT_EQ(view->Buttons[4].BlockHeight, 10);
  view->StepIndex = 0;
  ASSERT_TRUE(view->Paint());
  // On step 0 the "ACPreView" button must be gone in every respect: not hit, not drawn, and
  // without effect on release. It keeps its slot in Buttons, and on step 1 it is found again at
  // index 3.
  EXPECT_EQ(view->ButtonAt(QPoint(110, 510)), -1);
  EXPECT_NE(QColor(view->Picture().pixel(140, 501)), navtest::kButtonBlocks[0]);
  EXPECT_EQ(QColor(view->Picture().pixel(340, 501)), navtest::kButtonBlocks[0]);
  view->MouseMove(QPoint(110, 510));
  view->MouseRelease(QPoint(110, 510));
  EXPECT_TRUE(actions.empty());
  view->StepIndex = 1;
  ASSERT_TRUE(view->Paint());
  EXPECT_EQ(view->ButtonAt(QPoint(110, 510)), 3);
  EXPECT_EQ(QColor(view->Picture().pixel(140, 501)), navtest::kButtonBlocks[0]);
  // OnButtonVisible decides for form buttons, not for scroll parts.
  view->OnButtonVisible = [](void*, std::string& action, std::string& caption) {
    caption = "changed";
    return action != "ACNext";
  };
  // ButtonAt alone triggers the callback, with no Paint in between. The caption is passed by
  // reference, so the new text ends up in the stored button even though the button is hidden.
  EXPECT_EQ(view->ButtonAt(QPoint(310, 510)), -1);
  EXPECT_EQ(view->Buttons[4].Caption, "changed");
  // Clearing removes the form buttons but keeps the three scroll parts, and resets the hot index
  // so that it cannot point at a removed button.
  view->ClearButtons();
  EXPECT_EQ(view->Buttons.size(), 3u);
  EXPECT_EQ(view->HotIndex(), -1);
}

TEST_F(TextButtonsTest, ButtonPlacementInContainers) {
  // Container 1 places a button relative to the message box, 2 relative to the message area.
  // Alignment 2 starts from the far edge and 1 from the middle; the style's X and Y are then
  // added, so -10 and -8 move the button inwards. Half of 80 x 24 gives the 40 and 12 subtracted
  // for the centred one.
  TButtonState inBox = FormButton("ACNext", -10, -8);
  inBox.Container = 1;
  inBox.Style.VerAlign = 2;
  inBox.Style.HorAlign = 2;
  TButtonState inArea = FormButton("ACClose", 0, 0);
  inArea.Container = 2;
  inArea.Style.VerAlign = 1;
  inArea.Style.HorAlign = 1;
  ASSERT_TRUE(view->AddButton(inBox));
  ASSERT_TRUE(view->AddButton(inArea));
  view->SetMessage("text");
  ASSERT_TRUE(view->Paint());
  const TArea box = view->MessageBoxRect();
  EXPECT_EQ(view->Buttons[3].X, box.X + box.W - 80 - 10);
  EXPECT_EQ(view->Buttons[3].Y, box.Y + box.H - 24 - 8);
  const TRectI area = view->MessageArea();
  EXPECT_EQ(view->Buttons[4].X, area.Left + area.Width() / 2 - 40);
  EXPECT_EQ(view->Buttons[4].Y, area.Top + area.Height() / 2 - 12);
}

TEST_F(TextButtonsTest, HeldPageDownRepeatsUnderAnEventLoop) {
  view->SetMessage(LongMessage(40));
  ASSERT_TRUE(view->Paint());
  ASSERT_TRUE(view->NeedsScroll());
  const TButtonState& down = view->Buttons[1];
  ASSERT_EQ(down.Action, "PageDown");
  EXPECT_EQ(down.Rotation, 180);
  const QPoint on(down.X + 3, down.Y + 3);
  view->MouseMove(on);
  ASSERT_EQ(view->HotIndex(), 1);
  ASSERT_TRUE(view->MousePress(on));
  EXPECT_EQ(view->FirstLine(), 1);  // the press scrolls once
  EXPECT_TRUE(view->RepeatTimer().isActive());
  EXPECT_EQ(view->RepeatTimer().interval(), 500);
  // Wait, in a Qt event loop, for three ticks of the held button.
  QEventLoop loop;
  // Calling quit does not cut off the current timeout signal, so the view's own handler has also
  // run for the third tick when exec returns. Using the loop as context ends this connection
  // together with the loop, before the view and its timer go away.
  int ticks = 0;
  QObject::connect(&view->RepeatTimer(), &QTimer::timeout, &loop, [&] {
    if (++ticks == 3) loop.quit();
  });
  // Limits the wait to 20 seconds: if the repeat timer stalls, the tick count fails instead of the
  // test hanging.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, [&] { loop.quit(); });
  guard.start(20000);
  loop.exec();
  ASSERT_EQ(ticks, 3);
  // One line from the press plus three from the ticks. The first delay of 500 ms has by now given
  // way to the 200 ms repeat.
  EXPECT_EQ(view->FirstLine(), 4);
  EXPECT_EQ(view->RepeatTimer().interval(), 200);
  view->MouseRelease(on);
  EXPECT_FALSE(view->RepeatTimer().isActive());
  // A tick without the button held stops the timer.
  view->RepeatTimer().start(200);
  view->RepeatTick();
  EXPECT_FALSE(view->RepeatTimer().isActive());
  EXPECT_EQ(view->FirstLine(), 4);
}

TEST(NavigatorInput, AltF4IsSwallowed) {
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    bool swallowed;
  } cases[] = {
      {Qt::Key_F4, Qt::AltModifier, true},
      {Qt::Key_F4, Qt::AltModifier | Qt::KeypadModifier, true},
      {Qt::Key_F4, Qt::AltModifier | Qt::ShiftModifier, false},
      {Qt::Key_F4, Qt::NoModifier, false},
      {Qt::Key_F3, Qt::AltModifier, false},
  };
  // The keypad flag is ignored, while Shift added to Alt lets the key through. The function is
  // static, so neither a view nor the GUI application is needed.
  for (const auto& c : cases) EXPECT_EQ(TNavigatorView::SwallowKey(c.key, c.mods), c.swallowed);
}

// Draws without the view but still uses the fixture, whose SetUp creates the GUI application that
// fonts need and registers the font substitutions.
TEST_F(TextButtonsTest, GlyphTextIsDrawnInTheFontsColour) {
  QImage img(300, 80, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels; without the fill the colour counts below would mean
  // nothing.
  img.fill(Qt::transparent);
  {
    // The painter lives in its own block so that it has finished before the pixels are read.
    QPainter p(&img);
    DrawTextLines(p, L({"中文 Text", "second"}), TRectI{10, 10, 290, 70}, 0, 0, TNavFont{"宋体", 12, 0xFFFF0000u}, 1, 1);
    // Nothing for an empty rectangle.
    DrawTextLines(p, L({"x"}), TRectI{0, 0, 0, 20}, 0, 0, TNavFont{"宋体", 12, 0xFF00FF00u}, 0, 0);
  }
  int red = 0, green = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = QColor::fromRgba(img.pixel(x, y));
      // Faint edge pixels of the smoothed glyphs are left out by the alpha limit. The count is
      // only a lower bound, because the exact number depends on the font in use.
      if (c.alpha() > 128 && c.red() > 200 && c.green() == 0 && c.blue() == 0) ++red;
      // Green is used only by the call with the empty rectangle, so a single such pixel shows that
      // it drew something.
      if (c.green() > 200) ++green;
    }
  EXPECT_GT(red, 100);
  EXPECT_EQ(green, 0);
  navtest::SaveScreenshot(img, "glyph_text");
}

// The skinned button rendered in each state and probed on its pixels: face,
// border and caption colours per colour style and skin, the gradient, the
// glyph cells, the disabled skins, grouping, keys and the 8-bit rule.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QMenu>
#include <QFontMetrics>
#include <QPainter>
#include <QTest>
#include <QWidget>
#include <cmath>
#include <memory>

#include "QPUpdate/Voreltabgup/qt/ModalSpeedButton.h"
#include "base/widgets/QtTestApp.h"

namespace {

using namespace voreltabgup;

// QColor::rgb() gives alpha 255, so a result can be compared whole with the QRgb that
// QImage::pixel returns for an opaque pixel.
QRgb Rgb(TColor c) { return ToQColor(c).rgb(); }

// Band i of the 32 from `a` to `b`: each channel a + i (b - a) / 31, rounded.
QRgb Band(TColor a, TColor b, int i) {
  const QColor x = ToQColor(a), y = ToQColor(b);
  // Dividing by 31.0 rather than 32 makes band 0 exactly `from` and band 31 exactly `to`, and
  // keeps the fraction until lround. Falling channels work too: 255 to 0 at band 10 is 255 - 82.26
  // = 172.74, so 173.
  auto channel = [i](int from, int to) { return static_cast<int>(std::lround(from + i * (to - from) / 31.0)); };
  return qRgb(channel(x.red(), y.red()), channel(x.green(), y.green()), channel(x.blue(), y.blue()));
}

// Gives each test a parent widget with one button on it. The parent is not shown here, so tests
// that need focus, real clicks or shortcuts show it themselves; the others work on what Render()
// returns.
class SkinnedButton : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs its application object before the first QWidget is constructed, so this has to come
    // first.
    vltest::qt::EnsureApp();
    parent = std::make_unique<QWidget>();
    parent->resize(300, 120);
    button = new TModalSpeedButton(parent.get());
    button->setGeometry(10, 10, 67, 22);
  }
  // The depth override is static and so outlives the fixture. Without this reset the 8 or 24 set
  // by one test would reach the tests that run after it in the same process.
  void TearDown() override { TModalSpeedButton::SetScreenDepthOverride(0); }
  // Sends the enter event directly, so hovering does not depend on where the real pointer is.
  // sendEvent handles the event before it returns, which is why it may live on the stack and the
  // caller may render at once.
  void Hover(TModalSpeedButton* b) {
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(b, &enter);
  }
  void Leave(TModalSpeedButton* b) {
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(b, &leave);
  }
  // A large bold caption, so that its strokes have pixels of the pure
  // font colour.
  void BigCaption() {
    QFont font = button->font();
    font.setPixelSize(18);
    font.setBold(true);
    button->setFont(font);
    button->SetCaption("H");
  }
  // Whether the caption's area (away from the border) has the colour.
  bool HasPixel(const QImage& image, QRgb colour) {
    // On the 67 x 22 button this scans columns 8 to 58 and rows 3 to 18. The match is exact, so
    // antialiased edge pixels of the caption do not count; that is why BigCaption is needed first.
    for (int y = 3; y < image.height() - 3; ++y)
      for (int x = 8; x < image.width() - 8; ++x)
        if (image.pixel(x, y) == colour) return true;
    return false;
  }
  std::unique_ptr<QWidget> parent;
  // Owned by `parent` through Qt's parent-child tree, so it must not be deleted separately.
  TModalSpeedButton* button = nullptr;
};

TEST_F(SkinnedButton, NewButtonHasTheDefaults) {
  EXPECT_EQ(button->size(), QSize(67, 22));
  EXPECT_EQ(button->Style(), bsModern);
  EXPECT_EQ(button->Color(), 0xFCDBC9u);
  EXPECT_EQ(button->SkinIndex(), -1);
  EXPECT_EQ(button->focusPolicy(), Qt::StrongFocus);
  // The fixture sets the size of its own button with setGeometry, so an untouched one is needed to
  // show that 67 x 22 comes from the constructor.
  TModalSpeedButton fresh;
  EXPECT_EQ(fresh.size(), QSize(67, 22));
}

TEST_F(SkinnedButton, ColourStylesPaintFaceAndBorder) {
  struct Case {
    TModalColorStyle style;
    // `light` and `shadow` are the left and right edges of a raised flat button and change sides
    // when it is pressed. kNoColor in `down` or `hot` means the face colour is kept in that state.
    TColor face, light, shadow, down, hot;
    bool flat;
    TModalSpeedButtonStyle look;
  };
  const Case cases[] = {
      {lcsGold, 0x00C0C0, 0x00FFFF, 0x008080, kNoColor, 0x00DFDF, false, bsModern},
      {lcsChrome, 0xC0C0C0, 0xFFFFFF, 0x808080, kNoColor, kNoColor, false, bsModern},
      {lcsBlue, 0xFF8000, 0xFFFF00, 0xFF0000, kNoColor, kNoColor, false, bsModern},
      {lcsRed, 0x0000FF, 0xC0C0FF, 0x0000C0, kNoColor, kNoColor, false, bsModern},
      {lcsUltraFlat1, clBtnFace, 0xB59284, 0xB59284, 0xB59284, 0xDED3D6, true, bsNormal},
      {lcsUltraFlat2, clBtnFace, 0x000000, 0x000000, 0x24DABC, 0x8CF6E4, true, bsNormal},
      {lcsAqua, 0xECCE94, 0xFCE6D4, 0x000000, kNoColor, kNoColor, false, bsModern},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.style));
    // A new button per case, so that no down or hot state carries over from the style before.
    // Being a local, it leaves the parent's child list when it is destroyed, and the parent does
    // not delete it again.
    TModalSpeedButton b(parent.get());
    b.setGeometry(10, 40, 67, 22);
    b.SetColorStyle(c.style);
    EXPECT_EQ(b.Flat(), c.flat);
    EXPECT_EQ(b.Style(), c.look);
    EXPECT_EQ(b.ColorWhenDown(), c.down);
    QImage normal = b.Render();
    if (c.look == bsModern) {
      // Light to face over the rows 2 to 5 (3 rows: bands overlap and the
      // last band over a row wins: 10, 20, 30), face to light over the
      // rows 5 to 21 (16 rows: row 5 band 1, row 19 band 29), inside the
      // inner frame of the face colour and the outline.
      EXPECT_EQ(normal.pixel(33, 2), Band(c.light, c.face, 10));
      // The band indices follow from starts at i * rows / 31, cut to whole rows. With 3 rows,
      // bands 0 to 10 start on the first row (10 * 3 / 31 = 0), 11 to 20 on the second and 21 to
      // 30 on the third, and the last one painted stays visible.
      EXPECT_EQ(normal.pixel(33, 4), Band(c.light, c.face, 30));
      EXPECT_EQ(normal.pixel(33, 5), Band(c.face, c.light, 1));
      // The same rule over 16 rows: 29 * 16 / 31 = 14, so band 29 starts on row 5 + 14 = 19, while
      // band 30 already starts on row 20.
      EXPECT_EQ(normal.pixel(33, 19), Band(c.face, c.light, 29));
      EXPECT_EQ(normal.pixel(33, 1), Rgb(c.face));
      EXPECT_EQ(normal.pixel(33, 20), Rgb(c.face));
      EXPECT_EQ(normal.pixel(33, 0), Rgb(c.shadow));
      EXPECT_EQ(normal.pixel(0, 11), Rgb(c.shadow));
      b.SetDown(true);
      const QImage pressed = b.Render();
      // Pressed without a down colour keeps the face, the second gradient
      // starts a row lower (rows 6 to 21, row 6 band 2); the inner frame
      // turns to the shadow colour.
      EXPECT_EQ(pressed.pixel(33, 6), Band(c.face, c.light, 2));
      EXPECT_EQ(pressed.pixel(33, 1), Rgb(c.shadow));
      // The button is raised again before hovering, so the next probe shows the hot look alone.
      b.SetDown(false);
      Hover(&b);
      // Of the modern styles in the table, gold alone has a hot colour; the others must show the
      // same gradient hot as normal.
      EXPECT_EQ(b.Render().pixel(33, 5), Band(IsColor(c.hot) ? c.hot : c.face, c.light, 1));
    } else {
      // Flat: the face to the edge until hot or pressed.
      EXPECT_EQ(normal.pixel(33, 11), Rgb(c.face));
      EXPECT_EQ(normal.pixel(0, 11), Rgb(c.face));
      Hover(&b);
      const QImage hot = b.Render();
      EXPECT_EQ(hot.pixel(33, 11), Rgb(c.hot));
      EXPECT_EQ(hot.pixel(0, 11), Rgb(c.light));
      EXPECT_EQ(hot.pixel(66, 11), Rgb(c.shadow));
      // Hot is ended before pressing, so the pressed colours are probed without the hover state.
      Leave(&b);
      b.SetDown(true);
      const QImage pressed = b.Render();
      EXPECT_EQ(pressed.pixel(33, 11), Rgb(c.down));
      EXPECT_EQ(pressed.pixel(0, 11), Rgb(c.shadow));
      // The bottom edge takes the light colour and the left edge the shadow colour, the reverse of
      // the raised look, which makes the button appear sunken.
      EXPECT_EQ(pressed.pixel(33, 21), Rgb(c.light));
    }
  }
}

TEST_F(SkinnedButton, AColourStyleEndsTheSkin) {
  button->SetSkinIndex(3);
  button->SetColorStyle(lcsChrome);
  EXPECT_EQ(button->SkinIndex(), -1);
  EXPECT_EQ(button->Color(), 0xC0C0C0u);
}

TEST_F(SkinnedButton, CustomStyleLeavesTheColours) {
  // Neither value is a default or comes from the style table above, so a colour style that wrote
  // its own colours would be noticed.
  button->SetColor(0x123456);
  button->SetLightColor(0x654321);
  button->SetColorStyle(lcsCustom);
  EXPECT_EQ(button->Color(), 0x123456u);
  EXPECT_EQ(button->LightColor(), 0x654321u);
}

TEST_F(SkinnedButton, SkinsPaintFaceBorderAndCaptionInEveryState) {
  BigCaption();
  parent->show();
  for (int skin = 0; skin < kSkinCount; ++skin) {
    SCOPED_TRACE(skin);
    const TSkinEntry& e = kSkins[static_cast<size_t>(skin)];
    button->SetSkinIndex(skin);
    Leave(button);
    // The previous pass ends with the button down, so it has to be raised before the normal look
    // is rendered.
    button->SetDown(false);
    ASSERT_EQ(button->Style(), bsNormal);
    // A skin without a border shows its face colour right to the edge; pressed, that edge follows
    // ColorWhenDown instead.
    const QRgb raisedLeft = e.HasBorder ? Rgb(e.Border) : Rgb(e.Color);
    QImage normal = button->Render();
    // Pixel (3, 3) lies inside the border but left of the caption, so it shows the plain face
    // colour in each state.
    EXPECT_EQ(normal.pixel(3, 3), Rgb(e.Color));
    EXPECT_EQ(normal.pixel(0, 11), raisedLeft);
    EXPECT_TRUE(HasPixel(normal, Rgb(e.FontColor)));
    Hover(button);
    QImage hot = button->Render();
    EXPECT_EQ(hot.pixel(3, 3), Rgb(e.HotTrackColor));
    Leave(button);
    button->SetDown(true);
    QImage pressed = button->Render();
    EXPECT_EQ(pressed.pixel(3, 3), Rgb(e.ColorWhenDown));
    EXPECT_EQ(pressed.pixel(0, 11), e.HasBorder ? Rgb(e.Border) : Rgb(e.ColorWhenDown));
    if (skin == 12) {
      vltest::qt::SaveShot(normal, "skinned-button-skin12-normal");
      vltest::qt::SaveShot(hot, "skinned-button-skin12-hot");
      vltest::qt::SaveShot(pressed, "skinned-button-skin12-pressed");
    }
  }
}

TEST_F(SkinnedButton, FocusKeepsTheHotLookAndDrawsTheFocusBorder) {
  button->SetSkinIndex(9);
  auto* other = new TModalSpeedButton(parent.get());
  other->setGeometry(100, 10, 67, 22);
  parent->show();
  parent->activateWindow();
  // A widget has keyboard focus only while its window is active, so the hasFocus() check below
  // depends on this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(parent.get()));
  button->setFocus();
  ASSERT_TRUE(button->hasFocus());
  Hover(button);
  Leave(button);
  // The pointer has left, yet the button stays hot because it still has the focus. Hot ends once
  // focus moves to `other` further down.
  EXPECT_TRUE(button->Hot());
  QImage focused = button->Render();
  vltest::qt::SaveShot(focused, "skinned-button-skin9-focused");
  EXPECT_EQ(focused.pixel(3, 3), Rgb(kSkins[9].HotTrackColor));
  EXPECT_EQ(focused.pixel(0, 11), Rgb(kSkins[9].BorderFocusColor));
  // A bold focus border is two pixels wide.
  button->SetBoldFocusBorder(true);
  button->SetBorderFocusColor(0x0000FF);
  focused = button->Render();
  EXPECT_EQ(focused.pixel(1, 11), Rgb(0x0000FF));
  // Column 2 is the first one inside the two-pixel border and still shows the skin's hot colour.
  EXPECT_EQ(focused.pixel(2, 11), Rgb(kSkins[9].HotTrackColor));
  other->setFocus();
  EXPECT_FALSE(button->Hot());
  EXPECT_EQ(button->Render().pixel(3, 3), Rgb(kSkins[9].Color));
}

TEST_F(SkinnedButton, DisabledSkinsAndCaption) {
  BigCaption();
  button->SetSkinIndex(12);
  button->setEnabled(false);
  // While disabled, SkinIndex() reports the substituted disabled skin, 16 for 12 and 6 for 2, not
  // the one that was set. The chosen index has to be kept through this, since enabling brings it
  // back.
  EXPECT_EQ(button->SkinIndex(), 16);
  QImage disabled = button->Render();
  vltest::qt::SaveShot(disabled, "skinned-button-skin12-disabled");
  EXPECT_EQ(disabled.pixel(3, 3), Rgb(kSkins[16].Color));
  EXPECT_TRUE(HasPixel(disabled, Rgb(button->DisableFontColor())));
  button->setEnabled(true);
  EXPECT_EQ(button->SkinIndex(), 12);
  EXPECT_EQ(button->Render().pixel(3, 3), Rgb(kSkins[12].Color));
  button->SetSkinIndex(2);
  button->setEnabled(false);
  EXPECT_EQ(button->SkinIndex(), 6);
  button->setEnabled(true);
  EXPECT_EQ(button->SkinIndex(), 2);
}

TEST_F(SkinnedButton, ChangingASkinColourLeavesTheSkin) {
  button->SetSkinIndex(12);
  button->SetLightColor(0x00FF00);
  // Leaving the skin drops the index but not the colours: the face and shadow keep the values of
  // skin 12, and the light colour alone is the new one.
  EXPECT_EQ(button->SkinIndex(), -1);
  EXPECT_EQ(button->Color(), kSkins[12].Color);
  EXPECT_EQ(button->ShadowColor(), kSkins[12].Border);
  EXPECT_EQ(button->Render().pixel(0, 11), Rgb(0x00FF00));
  // Not a skin colour: the skin stays.
  button->SetSkinIndex(4);
  button->SetColor(0x111111);
  button->SetDisableFontColor(0x222222);
  EXPECT_EQ(button->SkinIndex(), 4);
}

TEST_F(SkinnedButton, GlyphStripCells) {
  // Four cells of 16 x 16: red, green, blue, yellow.
  QImage strip(64, 16, QImage::Format_ARGB32);
  const QRgb cells[] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 0)};
  // The temporary QPainter ends with its statement, so the strip is no longer being painted on
  // when it is handed to the button.
  for (int i = 0; i < 4; ++i) QPainter(&strip).fillRect(i * 16, 0, 16, 16, cells[i]);
  button->SetStyle(bsNormal);
  button->SetGlyph(strip);
  // The count was never set: it comes from the strip itself, here 64 / 16 = 4 square cells.
  EXPECT_EQ(button->NumGlyphs(), 4);
  // Centred: (67 - 16) / 2 = 25, (22 - 16) / 2 = 3; the cell's middle.
  auto cell = [&](int shift) { return button->Render().pixel(25 + 8 + shift, 3 + 8 + shift); };
  EXPECT_EQ(cell(0), cells[0]);
  Hover(button);
  EXPECT_EQ(cell(0), cells[3]);
  button->SetDown(true);
  // The button is still hot here, so the down cell takes precedence over the hot one. In strip
  // order the cells are normal, disabled, down and hot.
  EXPECT_EQ(cell(1), cells[2]);
  button->SetDown(false);
  Leave(button);
  button->setEnabled(false);
  EXPECT_EQ(cell(0), cells[1]);
  button->SetGlyph(QImage());
  EXPECT_EQ(button->NumGlyphs(), 0);
}

// Calls LayoutButton directly on a paint state, with no widget involved. Expected places are
// computed from the font's own metrics, so they hold for whatever font the machine supplies.
TEST_F(SkinnedButton, CaptionAndGlyphPlaces) {
  // A 16 x 16 glyph of two cells; the caption's size from the font.
  QImage strip(32, 16, QImage::Format_ARGB32);
  strip.fill(Qt::red);
  TModalPaintState s;
  s.Font = button->font();
  s.Glyph = strip;
  s.NumGlyphs = 2;
  s.Caption = "OK";
  const QFontMetrics m(s.Font);
  const int W = 100, H = 40, gW = 16, gH = 16, tH = m.height();
  struct Case {
    TModalSpeedButtonLayout layout;
    TModalAlignment align;
    int textX, textY, glyphX, glyphY;
  };
  // The caption is measured with a space as the gap to the glyph: in front for a glyph on the
  // left, behind for the other layouts. With tWl = 24, for example, a centred left glyph starts at
  // (100 - 24 - 16) / 2 = 30 and the text at 46.
  const int tWl = m.horizontalAdvance(" OK"), tWr = m.horizontalAdvance("OK ");
  const Case cases[] = {
      {blGlyphLeft, taLeftJustify, gW + 4, (H - tH) / 2, 4, (H - gH) / 2},
      {blGlyphLeft, taRightJustify, W - 4 - tWl, (H - tH) / 2, W - 4 - tWl - gW, (H - gH) / 2},
      {blGlyphLeft, taCenter, (W - tWl - gW) / 2 + gW, (H - tH) / 2, (W - tWl - gW) / 2, (H - gH) / 2},
      {blGlyphRight, taLeftJustify, 4, (H - tH) / 2, tWr + 4, (H - gH) / 2},
      {blGlyphRight, taRightJustify, W - 4 - tWr - gW, (H - tH) / 2, W - 4 - gW, (H - gH) / 2},
      {blGlyphRight, taCenter, (W - tWr - gW) / 2, (H - tH) / 2, (W - tWr - gW) / 2 + tWr, (H - gH) / 2},
      {blGlyphTop, taCenter, (W - tWr) / 2, (H - tH - gH) / 2 + gH, (W - gW) / 2, (H - tH - gH) / 2},
      {blGlyphBottom, taRightJustify, W - 4 - tWr, (H - tH - gH) / 2, W - 4 - gW, (H - tH - gH) / 2 + tH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout) * 10 + static_cast<int>(c.align));
    s.Layout = c.layout;
    s.Alignment = c.align;
    // `s` is reused across the cases and the previous pass left Down true, which could shift the
    // result.
    s.Down = false;
    TModalLayoutResult r = LayoutButton(s, W, H);
    EXPECT_EQ(r.TextX, c.textX);
    EXPECT_EQ(r.TextY, c.textY);
    EXPECT_EQ(r.GlyphX, c.glyphX);
    EXPECT_EQ(r.GlyphY, c.glyphY);
    // Pressed in the normal style: everything one pixel right and down.
    s.Down = true;
    s.Style = bsNormal;
    r = LayoutButton(s, W, H);
    EXPECT_EQ(r.TextX, c.textX + 1);
    EXPECT_EQ(r.GlyphY, c.glyphY + 1);
    s.Style = bsEncarta;
    // The one-pixel shift belongs to the normal style; pressed in bsEncarta the glyph stays in
    // place.
    EXPECT_EQ(LayoutButton(s, W, H).GlyphY, c.glyphY);
  }
}

TEST_F(SkinnedButton, GradientBands) {
  QImage image(40, 62, QImage::Format_RGB32);
  // The black ground lets the untouched columns be told from painted ones at row 30, where the
  // gradient is no longer black.
  image.fill(Qt::black);
  DrawGradient(image, QColor(0, 0, 0), QColor(248, 124, 62), 0, 62);
  // 32 bands over 62 rows: band i covers the rows 2i to 2i + 2 and the
  // next band paints over its last row; its colour moves by a 31st of the
  // difference per band. The 32nd band starts at the bottom: empty.
  EXPECT_EQ(image.pixel(2, 0), qRgb(0, 0, 0));
  EXPECT_EQ(image.pixel(2, 1), qRgb(0, 0, 0));
  // The end colour is chosen so that the steps are whole: 248 / 31 = 8, 124 / 31 = 4 and 62 / 31 =
  // 2. Row 30 is then band 15 with (120, 60, 30), and row 61 is band 30.
  EXPECT_EQ(image.pixel(2, 2), qRgb(8, 4, 2));
  EXPECT_EQ(image.pixel(20, 30), qRgb(120, 60, 30));
  EXPECT_EQ(image.pixel(36, 61), qRgb(240, 120, 60));
  // Columns 0, 1 and the last three stay untouched.
  EXPECT_EQ(image.pixel(1, 30), qRgb(0, 0, 0));
  EXPECT_EQ(image.pixel(37, 30), qRgb(0, 0, 0));
}

TEST_F(SkinnedButton, GroupedButtonsAndAllowAllUp) {
  auto* second = new TModalSpeedButton(parent.get());
  second->setGeometry(100, 10, 67, 22);
  button->SetGroupIndex(1);
  second->SetGroupIndex(1);
  int clicks = 0;
  QObject::connect(second, &QAbstractButton::clicked, [&] { ++clicks; });
  parent->show();
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_TRUE(button->Down());
  QTest::mouseClick(second, Qt::LeftButton);
  EXPECT_TRUE(second->Down());
  EXPECT_FALSE(button->Down());
  EXPECT_EQ(clicks, 1);
  // The down button stays down...
  QTest::mouseClick(second, Qt::LeftButton);
  EXPECT_TRUE(second->Down());
  // ...unless all may be up.
  second->SetAllowAllUp(true);
  QTest::mouseClick(second, Qt::LeftButton);
  EXPECT_FALSE(second->Down());
  EXPECT_FALSE(button->Down());
  // Clicks are reported even when the down state does not change: one for going down, one while
  // staying down and one for coming up.
  EXPECT_EQ(clicks, 3);
  // An ungrouped button is down only while pressed.
  auto* plain = new TModalSpeedButton(parent.get());
  plain->setGeometry(200, 10, 67, 22);
  // A child created after its parent was shown stays hidden until it is shown itself.
  plain->show();
  QTest::mousePress(plain, Qt::LeftButton);
  EXPECT_TRUE(plain->Down());
  QTest::mouseRelease(plain, Qt::LeftButton);
  EXPECT_FALSE(plain->Down());
}

TEST_F(SkinnedButton, EnterAndSpaceClickAndADisabledButtonDoesNot) {
  int clicks = 0;
  QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
  parent->show();
  QTest::keyPress(button, Qt::Key_Space);
  EXPECT_TRUE(button->Down());
  QTest::keyRelease(button, Qt::Key_Space);
  EXPECT_FALSE(button->Down());
  QTest::keyClick(button, Qt::Key_Return);
  // One click from releasing Space and one from Return.
  EXPECT_EQ(clicks, 2);
  button->setEnabled(false);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 2);
}

TEST_F(SkinnedButton, AcceleratorClicksAndRestoresTheDownState) {
  button->SetCaption("确定(&O)");
  int clicks = 0;
  bool downDuringClick = false;
  QObject::connect(button, &QAbstractButton::clicked, [&] {
    ++clicks;
    // Read inside the handler because the button is already up again when keyClick returns.
    downDuringClick = button->Down();
  });
  parent->show();
  parent->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(parent.get()));
  // The key goes to the parent, not the button, so the click can come only through the caption's
  // &O shortcut. Qt matches such shortcuts in the active window, hence the wait above.
  QTest::keyClick(parent.get(), Qt::Key_O, Qt::AltModifier);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(downDuringClick);
  EXPECT_FALSE(button->Down());
  button->setEnabled(false);
  QTest::keyClick(parent.get(), Qt::Key_O, Qt::AltModifier);
  EXPECT_EQ(clicks, 1);
}

TEST_F(SkinnedButton, PopupArrowOnlyWithAMenu) {
  QImage arrow(6, 4, QImage::Format_ARGB32);
  arrow.fill(Qt::red);
  button->SetStyle(bsNormal);
  button->SetGlyphArrow(arrow);
  // At (W - 6 - 5, (H - 4) / 2).
  EXPECT_NE(button->Render().pixel(67 - 6 - 5 + 2, 9 + 1), qRgb(255, 0, 0));
  QMenu menu;
  button->SetPopupMenu(&menu);
  // The arrow starts at column 67 - 6 - 5 = 56 and row (22 - 4) / 2 = 9, so (58, 10) lies inside
  // its 6 x 4 pixels.
  EXPECT_EQ(button->Render().pixel(67 - 6 - 5 + 2, 9 + 1), qRgb(255, 0, 0));
}

TEST_F(SkinnedButton, EightBitScreenForcesTheNormalStyle) {
  TModalSpeedButton::SetScreenDepthOverride(8);
  button->SetStyle(bsModern);
  EXPECT_EQ(button->Style(), bsNormal);
  button->SetColorStyle(lcsGold);
  // Gold brings bsModern with it at greater depths, as the style table shows, so the 8-bit rule
  // also has to hold when the look is set through a colour style.
  EXPECT_EQ(button->Style(), bsNormal);
  TModalSpeedButton::SetScreenDepthOverride(24);
  button->SetAlignment(taLeftJustify);
  button->SetStyle(bsModern);
  EXPECT_EQ(button->Style(), bsModern);
  // Switching to the modern style also replaces the left alignment set just before it, so the
  // order of these two calls matters.
  EXPECT_EQ(button->Alignment(), taCenter);
}

}  // namespace

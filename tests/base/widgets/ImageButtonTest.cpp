// Image buttons painted on the off-screen platform, checked on the pixels
// of their parent's grab (the parent is white, so what the button leaves
// transparent shows white).
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QFontMetrics>
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <QWidget>
#include <memory>

#include "QtTestApp.h"
#include "base/widgets/f_KqmsImageButton.h"

namespace {
using widgets::TPNGImageButton;
using widgets::TPNGImageButtonEx;

constexpr QRgb kWhite = 0xffffffff;
constexpr QRgb kRed = 0xffff0000;
constexpr QRgb kGreen = 0xff00ff00;
constexpr QRgb kBlue = 0xff0000ff;
constexpr QRgb kYellow = 0xffffff00;

// The colour includes its alpha: fromRgba keeps it, where the plain QColor constructor from a QRgb
// would make the image opaque.
QImage Solid(int w, int h, QRgb colour, QImage::Format format = QImage::Format_ARGB32) {
  QImage image(w, h, format);
  image.fill(QColor::fromRgba(colour));
  return image;
}

// A 10 x 30 image whose row y has the colour (8y, 255 - 8y, y).
QImage Rows(QImage::Format format = QImage::Format_ARGB32) {
  // Each row has its own colour, so a painted pixel tells which source row it came from. The
  // largest value, 8 * 29 = 232, still fits a colour channel.
  QImage image(10, 30, format);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 10; ++x) image.setPixel(x, y, qRgb(8 * y, 255 - 8 * y, y));
  }
  return image;
}

// Gives each test a fresh white parent. The buttons are created with plain new and belong to that
// parent, which deletes them, and positions in a grab are the parent's coordinates.
class ImageButton : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs its application object before the first widget is created.
    vltest::qt::EnsureApp();
    parent = std::make_unique<QWidget>();
    parent->resize(320, 200);
    QPalette palette = parent->palette();
    palette.setColor(QPalette::Window, Qt::white);
    parent->setPalette(palette);
    parent->setAutoFillBackground(true);
  }
  // The parent's pixels, the button placed at `at`.
  QImage Grab() { return parent->grab().toImage().convertToFormat(QImage::Format_ARGB32); }
  std::unique_ptr<QWidget> parent;
};

TEST_F(ImageButton, SmallImageCentredLargeImageSqueezedFromTheTopLeft) {
  auto* button = new TPNGImageButton(parent.get());
  // AutoSize is on by default and would shrink the button to the 20 x 20 image.
  button->SetAutoSize(false);
  button->setGeometry(10, 10, 50, 50);
  button->SetPngImg(Solid(20, 20, kRed));
  EXPECT_EQ(button->size(), QSize(50, 50));
  QImage shot = Grab();
  vltest::qt::SaveShot(shot, "imagebutton-centred");
  // The margin is (50 - 20) / 2 = 15, so the image covers 15 to 34 in both directions. The pixels
  // at 14 and 35 are the first ones outside it.
  EXPECT_EQ(shot.pixel(10 + 15, 10 + 15), kRed);
  EXPECT_EQ(shot.pixel(10 + 34, 10 + 34), kRed);
  EXPECT_EQ(shot.pixel(10 + 14, 10 + 15), kWhite);
  EXPECT_EQ(shot.pixel(10 + 15, 10 + 35), kWhite);

  // 100 x 80, its left half green and right half blue: all of it squeezed into 50 x 50.
  QImage large(100, 80, QImage::Format_ARGB32);
  large.fill(QColor::fromRgba(kGreen));
  // The temporary painter ends with this statement, so the drawing is finished before the image is
  // handed on.
  QPainter(&large).fillRect(50, 0, 50, 80, QColor::fromRgba(kBlue));
  button->SetPngImg(large);
  button->resize(50, 50);  // AutoSize is off
  shot = Grab();
  // The first and last pixels of the button show the two ends of the large image, and the pixel
  // just right of it shows that nothing is drawn beyond the button.
  EXPECT_EQ(shot.pixel(10, 10), kGreen);
  EXPECT_EQ(shot.pixel(10 + 49, 10 + 49), kBlue);
  EXPECT_EQ(shot.pixel(10 + 50, 10 + 25), kWhite);

  // AutoSize takes the normal image's size.
  auto* sized = new TPNGImageButton(parent.get());
  sized->SetPngImg(Solid(33, 17, kRed));
  EXPECT_EQ(sized->size(), QSize(33, 17));
}

TEST_F(ImageButton, WithoutImageADashedFrame) {
  auto* button = new TPNGImageButton(parent.get());
  button->setGeometry(20, 20, 40, 30);
  const QImage shot = Grab();
  vltest::qt::SaveShot(shot, "imagebutton-empty");
  int black = 0, white = 0;
  // Walks along the top edge of the frame and adds each pixel to one of the two counters.
  for (int x = 20; x < 60; ++x) (shot.pixel(x, 20) == 0xff000000 ? black : white)++;
  EXPECT_GT(black, 10);  // dashes
  EXPECT_GT(white, 5);   // and gaps
  EXPECT_EQ(shot.pixel(20, 35), 0xff000000);
  EXPECT_EQ(shot.pixel(40, 35), kWhite);  // nothing inside
}

TEST_F(ImageButton, DisabledShowsAThirdOfTheOpacityAndEnabledAgainTheImage) {
  auto* button = new TPNGImageButton(parent.get());
  button->move(0, 0);
  QImage image = Solid(20, 20, kRed);
  image.setPixel(0, 0, qRgba(0, 0, 255, 200));
  button->SetPngImg(image);
  button->setEnabled(false);
  // No disabled image was set, so the button must have made one from the normal image.
  ASSERT_FALSE(button->PngDisabled().isNull());
  // Alpha is divided by three and rounded down: 255 gives 85 and 200 gives 66.
  EXPECT_EQ(qAlpha(button->PngDisabled().pixel(5, 5)), 85);
  EXPECT_EQ(qAlpha(button->PngDisabled().pixel(0, 0)), 66);
  QImage shot = Grab();
  vltest::qt::SaveShot(shot, "imagebutton-disabled");
  const QRgb faded = shot.pixel(5, 5);
  EXPECT_EQ(qRed(faded), 255);
  // Over white, green is 255 * (1 - 85 / 255) = 170; blending may round by one.
  EXPECT_NEAR(qGreen(faded), 170, 1);  // a third of red over white
  button->setEnabled(true);
  // Fading works on a copy, so the normal image comes back at full strength.
  EXPECT_EQ(Grab().pixel(5, 5), kRed);

  // An image without alpha gets one; a palette image stays unfaded.
  EXPECT_EQ(qAlpha(TPNGImageButton::MakeDisabledImage(Solid(2, 2, kRed, QImage::Format_RGB32)).pixel(1, 1)), 85);
  // Pixels of an indexed image are numbers into a colour table and have no alpha of their own to
  // divide.
  const QImage palette = Solid(4, 4, kRed).convertToFormat(QImage::Format_Indexed8);
  EXPECT_EQ(TPNGImageButton::MakeDisabledImage(palette).pixel(1, 1), kRed);
}

TEST_F(ImageButton, StretchKeepsTheBandsUnscaled) {
  const QImage source = Rows(QImage::Format_RGB32);  // no alpha
  // The arguments after the source are the target width and height, then the height of the bands
  // at top and bottom and the width of those at the sides; 0 means no side bands.
  const QImage out = TPNGImageButton::StretchWithBands(source, 10, 100, 10, 0);
  ASSERT_EQ(out.size(), QSize(10, 100));
  for (int y = 0; y < 10; ++y) EXPECT_EQ(out.pixel(3, y), source.pixel(3, y)) << y;
  // The bottom band keeps its distance from the end: the target is 100 - 30 = 70 rows taller, so
  // row 90 shows source row 20.
  for (int y = 90; y < 100; ++y) EXPECT_EQ(out.pixel(3, y), source.pixel(3, y - 70)) << y;
  // The middle: 10 rows over 80, to the nearest row with halves to the even one.
  struct Row {
    int target, source;
  };
  // Target row y takes source row 10 + (y - 10) / 8, rounded. Row 14 is at 0.5 and stays at 10,
  // row 22 at 1.5 goes to 12, and row 30 at 2.5 also goes to 12. Row 89 would round to 20, which
  // belongs to the bottom band, so it is held at 19.
  for (const Row r : {Row{10, 10}, Row{13, 10}, Row{14, 10} /* 0.5 */, Row{15, 11}, Row{22, 12} /* 1.5 */,
                      Row{30, 12} /* 2.5 */, Row{31, 13},
                      Row{89, 19} /* 9.875: the last row, no seam */}) {
    EXPECT_EQ(out.pixel(3, r.target), source.pixel(3, r.source)) << r.target;
  }
  // A source without alpha must give an opaque result.
  EXPECT_EQ(qAlpha(out.pixel(0, 50)), 255);

  // Bands on both sides: columns kept the same way.
  const QImage both = TPNGImageButton::StretchWithBands(Rows(), 40, 100, 10, 3);
  ASSERT_EQ(both.size(), QSize(40, 100));
  // Row 95 lies in the bottom band and maps to 95 - 70 = 25. All columns of a source row have the
  // same colour, so this pixel checks the row and not the column.
  EXPECT_EQ(both.pixel(39, 95), source.pixel(9, 25));

  // Painted by the button: the bands as they are; FixedHeight 50 at 100 has no bands.
  auto* button = new TPNGImageButton(parent.get());
  button->SetPngImg(source);
  button->SetAutoSize(false);
  button->setGeometry(0, 0, 10, 100);
  button->SetStretch(true);
  button->SetFixedHeight(10);
  QImage shot = Grab();
  vltest::qt::SaveShot(shot, "imagebutton-bands");
  // The first and last row of each band, compared with the image stretched directly above.
  for (int y : {0, 9, 90, 99}) EXPECT_EQ(shot.pixel(5, y), out.pixel(5, y)) << y;
  button->SetFixedHeight(50);
  shot = Grab();
  EXPECT_EQ(shot.pixel(5, 0), source.pixel(5, 0));
  EXPECT_EQ(shot.pixel(5, 99), source.pixel(5, 29));
  // With the whole image scaled from 30 to 100 rows, row 9 comes from around source row 3.
  EXPECT_NE(shot.pixel(5, 9), source.pixel(5, 9));  // scaled from the first row on
  button->SetFixedHeight(-4);
  // A negative height is stored as 0.
  EXPECT_EQ(button->FixedHeight(), 0);
}

TEST_F(ImageButton, TileIconAndPopupArrow) {
  QImage tile = Solid(10, 10, kRed);
  // The blue corner marks where each copy of the tile begins.
  tile.setPixel(0, 0, kBlue);
  auto* button = new TPNGImageButton(parent.get());
  button->SetPngImg(tile);
  button->SetAutoSize(false);
  button->setGeometry(0, 0, 35, 25);
  button->SetTile(true);
  QImage shot = Grab();
  // Copies start at every multiple of 10. Those at the right and bottom edges are cut off, since
  // 35 x 25 is not a multiple of the tile size.
  for (QPoint p : {QPoint(0, 0), QPoint(10, 0), QPoint(20, 20), QPoint(30, 10)}) EXPECT_EQ(shot.pixel(p), kBlue) << p.x();
  EXPECT_EQ(shot.pixel(33, 23), kRed);

  auto* icon = new TPNGImageButton(parent.get());
  icon->SetPngImg(Solid(50, 40, kRed));
  icon->move(100, 0);
  icon->SetIcon(Solid(4, 4, kGreen));
  icon->SetPopupArrow(Solid(6, 6, kBlue));
  shot = Grab();
  // The icon is centred on the image: (50 - 4) / 2 = 23 across and (40 - 4) / 2 = 18 down.
  EXPECT_EQ(shot.pixel(100 + 23, 18), kGreen);
  EXPECT_EQ(shot.pixel(100 + 50 - 6 - 5, 17), kRed);  // no menu, no arrow
  QMenu menu;
  icon->SetPopupMenu(&menu);
  icon->SetIconOffset(10, 0);
  shot = Grab();
  vltest::qt::SaveShot(shot, "imagebutton-tile-icon-arrow");
  // The arrow ends 5 pixels before the right edge, so it starts at 50 - 6 - 5 = 39, and it is
  // centred vertically at (40 - 6) / 2 = 17.
  EXPECT_EQ(shot.pixel(100 + 50 - 6 - 5, 17), kBlue);
  // The offset of 10 moves the icon from 23 to 33.
  EXPECT_EQ(shot.pixel(100 + 33, 18), kGreen);
}

// The button steps through its images as the mouse enters, presses and releases. A state whose
// image is missing falls back to one that has content, so a button with only a normal image never
// turns blank.
TEST_F(ImageButton, OnlyANormalImageStaysThroughHoverPressAndRelease) {
  auto* button = new TPNGImageButton(parent.get());
  button->SetPngImg(Solid(20, 20, kRed));
  int clicks = 0;
  QObject::connect(button, &TPNGImageButton::OnClick, [&] { ++clicks; });
  // The event is sent by hand, so hovering does not depend on a real pointer position.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(button, &enter);
  EXPECT_EQ(button->CurrentImage().pixel(1, 1), kRed);
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(button->CurrentImage().pixel(1, 1), kRed);
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(button->CurrentImage().pixel(1, 1), kRed);
  EXPECT_EQ(clicks, 1);

  // With the other images: over, down, then up.
  button->SetPngOver(Solid(20, 20, kYellow));
  button->SetPngDown(Solid(20, 20, kGreen));
  button->SetPngUp(Solid(20, 20, kBlue));
  QCoreApplication::sendEvent(button, &enter);
  EXPECT_EQ(button->CurrentImage().pixel(1, 1), kYellow);
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(button->CurrentImage().pixel(1, 1), kGreen);
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(button->CurrentImage().pixel(1, 1), kBlue);
  // Released while the up image is shown already (no down image): the next
  // image with content, the over image.
  button->SetPngDown(QImage());
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(5, 5));
  // The press finds no down image, so the up image from the last release stays.
  EXPECT_EQ(button->CurrentImage().pixel(1, 1), kBlue);
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(button->CurrentImage().pixel(1, 1), kYellow);
  // A disabled button fires no click.
  button->setEnabled(false);
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  // Three presses and releases on the enabled button; the click after disabling adds none.
  EXPECT_EQ(clicks, 3);
}

TEST_F(ImageButton, CaptionCentredAndGreyWhileDisabled) {
  auto* button = new TPNGImageButtonEx(parent.get());
  button->SetPngImg(Solid(290, 48, kBlue));
  button->move(10, 10);
  QFont font = button->font();
  font.setPixelSize(19);
  font.setBold(true);
  button->setFont(font);
  button->SetFontColor(Qt::white);
  button->SetCaption("Enter");
  const QFontMetrics metrics(font);
  // AutoSize made the button 290 x 48. The position is the top left corner of the text's box,
  // measured with the same font as the button's.
  EXPECT_EQ(button->CaptionPos(),
            QPoint((290 - metrics.horizontalAdvance("Enter")) / 2, (48 - metrics.height()) / 2));
  QImage shot = Grab();
  vltest::qt::SaveShot(shot, "imagebutton-caption");
  // Counts the pixels that pass the test within the button's area of the parent, x from 10 to 299
  // and y from 10 to 57.
  auto count = [&](const QImage& image, auto test) {
    int n = 0;
    for (int y = 10; y < 58; ++y)
      for (int x = 10; x < 300; ++x) n += test(image.pixel(x, y)) ? 1 : 0;
    return n;
  };
  const QRect text(QPoint(10, 10) + button->CaptionPos(), QSize(metrics.horizontalAdvance("Enter"), metrics.height()));
  int whiteInside = 0, whiteOutside = 0;
  for (int y = 10; y < 58; ++y) {
    for (int x = 10; x < 300; ++x) {
      // The image is solid blue, so pure white can only come from the caption. Smoothed letter
      // edges are mixed with blue and are not counted.
      if (shot.pixel(x, y) != kWhite) continue;
      (text.contains(x, y) ? whiteInside : whiteOutside)++;
    }
  }
  EXPECT_GT(whiteInside, 20);
  // White outside the text box would mean that the caption is drawn somewhere other than where
  // CaptionPos says.
  EXPECT_EQ(whiteOutside, 0);

  button->SetAlignment(TPNGImageButtonEx::TAlignment::taLeftJustify);
  button->SetCaptionOffset(3, -2);
  // Left alignment starts 2 pixels from the edge, and the offset is then added in both directions.
  EXPECT_EQ(button->CaptionPos(), QPoint(2 + 3, (48 - metrics.height()) / 2 - 2));

  button->setEnabled(false);
  shot = Grab();
  // The faded blue over the white parent is still bluish, so it adds no pure white; a white pixel
  // here would be a caption still in its normal colour.
  EXPECT_EQ(count(shot, [](QRgb p) { return p == kWhite; }), 0);
}

TEST_F(ImageButton, GroupedButtonsAreDownOneAtATime) {
  TPNGImageButtonEx* buttons[2];
  for (int i = 0; i < 2; ++i) {
    buttons[i] = new TPNGImageButtonEx(parent.get());
    buttons[i]->SetPngImg(Solid(30, 20, kBlue));
    buttons[i]->SetPngOver(Solid(30, 20, kYellow));
    buttons[i]->SetPngDown(Solid(30, 20, kGreen));
    // Buttons with the same parent and group index release each other, so the one with index 2
    // below must stay untouched.
    buttons[i]->SetGroupIndex(1);
    buttons[i]->move(40 * i, 0);
  }
  auto* other = new TPNGImageButtonEx(parent.get());  // another group
  other->SetPngImg(Solid(30, 20, kBlue));
  other->SetPngDown(Solid(30, 20, kGreen));
  other->SetGroupIndex(2);
  other->SetDown(true);

  QTest::mouseClick(buttons[0], Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(buttons[0]->Down());
  // Without a group the release would go on to another image, as in the hover and press test
  // above.
  EXPECT_EQ(buttons[0]->CurrentImage().pixel(1, 1), kGreen);  // release left it down
  QTest::mouseClick(buttons[1], Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(buttons[1]->Down());
  EXPECT_FALSE(buttons[0]->Down());
  // Being released by the other button also puts the normal image back.
  EXPECT_EQ(buttons[0]->CurrentImage().pixel(1, 1), kBlue);
  EXPECT_TRUE(other->Down());

  // Hovering the down button keeps its image.
  QEnterEvent enter(QPointF(5, 5), QPointF(45, 5), QPointF(45, 5));
  // The event's first point is relative to the button and the other two to its surroundings: the
  // button stands at x = 40, hence 45.
  QCoreApplication::sendEvent(buttons[1], &enter);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(buttons[1], &leave);
  EXPECT_EQ(buttons[1]->CurrentImage().pixel(1, 1), kGreen);
  const QImage shot = Grab();
  vltest::qt::SaveShot(shot, "imagebutton-group");
  EXPECT_EQ(shot.pixel(45, 5), kGreen);
  EXPECT_EQ(shot.pixel(5, 5), kBlue);

  // Down set by the program releases the group and keeps the image.
  buttons[0]->SetDown(true);
  EXPECT_FALSE(buttons[1]->Down());
  EXPECT_EQ(buttons[1]->CurrentImage().pixel(1, 1), kBlue);
  // A click would show the green down image here; SetDown changes the state but leaves the picture
  // alone.
  EXPECT_EQ(buttons[0]->CurrentImage().pixel(1, 1), kBlue);
}

}  // namespace

// The shadow's picture: the premultiply table, the in-place blur, the
// template cut for a 593 x 396 form (hand-computed for no blur, a reviewed
// golden picture for two passes), rebuilds only on a new size, and the
// form's image pasted into the centre.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "QtTestApp.h"
#include "base/widgets/f_ShadowPicture.h"
#include "support/TestSupport.h"

namespace {

using widgets::TShadowPicture;

TEST(ShadowPicture, PremultiplyTable) {
  EXPECT_EQ(widgets::PremultiplyTable(255, 128), 128);
  EXPECT_EQ(widgets::PremultiplyTable(128, 128), 64);  // 16384 / 255
  EXPECT_EQ(widgets::PremultiplyTable(0, 200), 0);
  EXPECT_EQ(widgets::PremultiplyTable(255, 255), 255);
}

TEST(ShadowPicture, BlurWorksInPlaceWithClampedDiagonals) {
  QImage image(3, 3, QImage::Format_ARGB32_Premultiplied);
  const int start[3][3] = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x)
      reinterpret_cast<QRgb*>(image.scanLine(y))[x] = qRgba(start[y][x], start[y][x], start[y][x], 200);
  TShadowPicture::Blur(image, 1);
  // Worked by hand: each pixel reads the new values above and to its left.
  const int expected[3][3] = {{30, 40, 45}, {55, 58, 63}, {65, 68, 69}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) {
      SCOPED_TRACE(y * 3 + x);
      const QRgb p = reinterpret_cast<const QRgb*>(image.constScanLine(y))[x];
      EXPECT_EQ(qBlue(p), expected[y][x]);
      EXPECT_EQ(qRed(p), expected[y][x]);
      EXPECT_EQ(qAlpha(p), 200);
    }
}

QRgb Raw(const QImage& image, int x, int y) { return reinterpret_cast<const QRgb*>(image.constScanLine(y))[x]; }

TEST(ShadowPicture, WithoutBlurTheShadowIsTwoValued) {
  TShadowPicture shadow;
  shadow.SetBlurAmount(0);
  ASSERT_TRUE(shadow.BuildForSize(593, 396));
  const QImage& p = shadow.Picture();
  ASSERT_EQ(p.size(), QSize(625, 428));
  // Outside the form's place (16..608 x 16..411) nothing shows; its top
  // row is the template's coloured row 16: opaque black.
  int wrong = 0;
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < p.width(); ++x) {
      const bool inForm = x >= 16 && x <= 608 && y >= 16 && y <= 411;
      if (!inForm && Raw(p, x, y) != 0) ++wrong;
      if (y == 16 && inForm && Raw(p, x, y) != 0xFF000000u) ++wrong;
    }
  EXPECT_EQ(wrong, 0);
  // The template: row 16 coloured, column 16 not (white, alpha 0).
  EXPECT_EQ(Raw(shadow.Template(), 40, 16), 0xFF000000u);
  EXPECT_EQ(Raw(shadow.Template(), 16, 40), 0x00FFFFFFu);
  EXPECT_EQ(Raw(shadow.Template(), 119, 40), 0u);

  // The form's image pasted into the centre, opaque.
  QImage form(593, 396, QImage::Format_RGB32);
  form.fill(QColor(10, 20, 30));
  shadow.PaintFormImage(form);
  EXPECT_EQ(Raw(shadow.Picture(), 16, 16), qRgb(10, 20, 30));
  EXPECT_EQ(Raw(shadow.Picture(), 608, 411), qRgb(10, 20, 30));
  EXPECT_EQ(Raw(shadow.Picture(), 15, 16), 0u);
  EXPECT_EQ(Raw(shadow.Picture(), 609, 411), 0u);
  // A snapshot that does not leave 18 pixels is not pasted.
  QImage big(610, 396, QImage::Format_RGB32);
  big.fill(Qt::red);
  shadow.PaintFormImage(big);
  EXPECT_EQ(Raw(shadow.Picture(), 16, 16), qRgb(10, 20, 30));
}

TEST(ShadowPicture, ShadowColourIsPremultiplied) {
  TShadowPicture shadow;
  shadow.SetBlurAmount(0);
  shadow.SetShadowColor(QColor(200, 100, 50));
  ASSERT_TRUE(shadow.BuildForSize(100, 60));
  EXPECT_EQ(Raw(shadow.Picture(), 50, 16), qRgba(200, 100, 50, 255));
  EXPECT_EQ(Raw(shadow.Picture(), 50, 5), 0u);
}

TEST(ShadowPicture, RebuildsOnlyForANewSize) {
  TShadowPicture shadow;
  EXPECT_TRUE(shadow.BuildForSize(300, 200));
  EXPECT_FALSE(shadow.BuildForSize(300, 200));
  EXPECT_EQ(shadow.Builds(), 1);
  EXPECT_TRUE(shadow.BuildForSize(320, 200));
  EXPECT_EQ(shadow.Builds(), 2);
  EXPECT_EQ(shadow.Picture().size(), QSize(352, 232));
  shadow.NeedRebuild();
  EXPECT_TRUE(shadow.BuildForSize(320, 200));
  EXPECT_EQ(shadow.Builds(), 3);
}

TEST(ShadowPicture, TwoBlurPassesMatchTheReviewedPicture) {
  vltest::qt::EnsureApp();
  TShadowPicture shadow;
  ASSERT_TRUE(shadow.BuildForSize(593, 396));
  const QImage picture = shadow.Picture().convertToFormat(QImage::Format_ARGB32);
  vltest::qt::SaveShot(picture, "shadow-picture-593x396-blur2");
  // With a white form pasted, over a light grey, as a reviewer sees it (and
  // its lower right corner four times as large).
  TShadowPicture shown;
  shown.BuildForSize(593, 396);
  QImage form(593, 396, QImage::Format_RGB32);
  form.fill(Qt::white);
  shown.PaintFormImage(form);
  QImage over(picture.size(), QImage::Format_RGB32);
  over.fill(QColor(200, 200, 200));
  {
    QPainter painter(&over);
    painter.drawImage(0, 0, shown.Picture());
  }
  vltest::qt::SaveShot(over, "shadow-picture-593x396-blur2-on-grey");
  vltest::qt::SaveShot(over.copy(625 - 48, 428 - 48, 48, 48).scaled(192, 192), "shadow-picture-corner-x4");
  const QImage golden =
      QImage(QString::fromStdString((vltest::SourceDir() / "tests/base/widgets/golden/shadow-593x396-blur2.png").string()))
          .convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(golden.size(), picture.size());
  int differing = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if (qAlpha(golden.pixel(x, y)) != qAlpha(picture.pixel(x, y))) ++differing;
  EXPECT_EQ(differing, 0);
  // The shadow fades outward: the alpha grows from the outer edge inward.
  const int mid = 428 / 2;
  EXPECT_EQ(qAlpha(picture.pixel(0, mid)), 0);
  EXPECT_LT(qAlpha(picture.pixel(10, mid)), qAlpha(picture.pixel(15, mid)));
  EXPECT_GT(qAlpha(picture.pixel(15, mid)), 0);
}

}  // namespace

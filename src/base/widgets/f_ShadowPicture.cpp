/*
 * Composes a shadow frame in two stages and keeps both images. BuildForSize makes the template on
 * its first call, then recomposes the picture only when the size changes or the rebuild flag is
 * set. PaintFormImage writes into that picture, so it has to follow a build. The blur runs on a
 * white square whose blue channel later becomes the alpha, which is why colour is applied last.
 */
#include "base/widgets/f_ShadowPicture.h"

#include <algorithm>
#include <array>

namespace widgets {

namespace {

const std::array<uint8_t, 256 * 256>& Table() {
  static const auto table = [] {
    std::array<uint8_t, 256 * 256> t{};
    for (int i = 0; i < 256; ++i)
      for (int j = 0; j < 256; ++j) t[static_cast<size_t>(i * 256 + j)] = static_cast<uint8_t>(i * j / 255);
    return t;
  }();
  return table;
}

// The cast needs a 32-bit format. The non-const scanLine detaches a shared image; the const
// overload reads without copying.
QRgb* Line(QImage& image, int y) { return reinterpret_cast<QRgb*>(image.scanLine(y)); }
const QRgb* Line(const QImage& image, int y) { return reinterpret_cast<const QRgb*>(image.constScanLine(y)); }

}  // namespace

// Both arguments must lie in 0..255, as the index is unchecked. 128 and 128 give 16384 / 255 = 64.
uint8_t PremultiplyTable(int i, int j) { return Table()[static_cast<size_t>(i * 256 + j)]; }

void TShadowPicture::Blur(QImage& bitmap, int passes) {
  const int w = bitmap.width(), h = bitmap.height();
  for (int d = 1; d <= passes; ++d) {
    for (int y = 0; y < h; ++y) {
      const int up = std::max(0, y - d), down = std::min(h - 1, y + d);
      for (int x = 0; x < w; ++x) {
        const int left = std::max(0, x - d), right = std::min(w - 1, x + d);
        // Away from the edges the upper pair already holds this pass's results and the lower pair
        // does not, so the scan order affects the outcome. In the template's first pass, (15, 15)
        // has one white neighbour, (16, 16), and becomes 255 / 4 = 63.
        const QRgb a = Line(bitmap, up)[left], b = Line(bitmap, up)[right];
        const QRgb c = Line(bitmap, down)[left], e = Line(bitmap, down)[right];
        const int red = (qRed(a) + qRed(b) + qRed(c) + qRed(e)) / 4;
        const int green = (qGreen(a) + qGreen(b) + qGreen(c) + qGreen(e)) / 4;
        const int blue = (qBlue(a) + qBlue(b) + qBlue(c) + qBlue(e)) / 4;
        QRgb& p = Line(bitmap, y)[x];
        p = qRgba(red, green, blue, qAlpha(p));
      }
    }
  }
}

void TShadowPicture::BuildTemplate() {
  // Raw premultiplied pixels: what is written is what is kept.
  FBuferBmp = QImage(kTemplateSize, kTemplateSize, QImage::Format_ARGB32_Premultiplied);
  FBuferBmp.fill(0);
  for (int y = 16; y <= 118; ++y)
    for (int x = 16; x <= 118; ++x) Line(FBuferBmp, y)[x] = qRgba(255, 255, 255, 0);
  FNeedRebuildBlend = true;
  Blur(FBuferBmp, FBlurAmount);
  const int r = FShadowColor.red(), g = FShadowColor.green(), b = FShadowColor.blue();
  for (int y = 0; y < kTemplateSize; ++y) {
    for (int x = 0; x < kTemplateSize; ++x) {
      // The bounds as the shadow has always had them: row 16 is coloured,
      // column 16 is not.
      if (!(x < 16 || x >= 119 || y <= 16 || y >= 119)) continue;
      QRgb& p = Line(FBuferBmp, y)[x];
      // Read before p is overwritten. With a black shadow, 63 becomes (0, 0, 0, 63); the skipped
      // centre keeps alpha 0.
      const int alpha = qBlue(p);
      p = qRgba(PremultiplyTable(r, alpha), PremultiplyTable(g, alpha), PremultiplyTable(b, alpha), alpha);
    }
  }
}

bool TShadowPicture::BuildForSize(int W, int H) {
  if (FBuferBmp.isNull()) BuildTemplate();
  if (W <= 0 || H <= 0) return false;
  if (FBlendBmp.width() != W + 32 || FBlendBmp.height() != H + 32) {
    FNeedRebuildBlend = true;
    FBlendBmp = QImage(W + 32, H + 32, QImage::Format_ARGB32_Premultiplied);
    // The slices never write the whole centre, so it must start transparent.
    FBlendBmp.fill(0);
  }
  if (!FNeedRebuildBlend) return false;
  FNeedRebuildBlend = false;
  FPreWidth = W;
  FPreHeight = H;
  ++FBuilds;
  const QImage& t = FBuferBmp;
  // The four corners.
  auto corner = [&](int sx, int sy, int dx, int dy) {
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        if (dx + x < FBlendBmp.width() && dy + y < FBlendBmp.height())
          Line(FBlendBmp, dy + y)[dx + x] = Line(t, sy + y)[sx + x];
      }
  };
  corner(0, 0, 0, 0);
  corner(kTemplateSize - 32, 0, W, 0);
  corner(0, kTemplateSize - 32, 0, H);
  corner(kTemplateSize - 32, kTemplateSize - 32, W, H);
  // Top and bottom edges: the template's middle column.
  for (int k = 0; k <= 16; ++k) {
    // Template row 118 lands on H + 15, just as the lower corners map row 103 to H, so edges and
    // corners meet seamlessly.
    const QRgb top = Line(t, k)[65], bottom = Line(t, 118 + k)[65];
    QRgb* topLine = Line(FBlendBmp, k);
    QRgb* bottomLine = Line(FBlendBmp, H + 15 + k);
    // Runs zero times for W below 32, where the corners overlap and the later copy wins.
    for (int x = 31; x <= W - 1; ++x) {
      topLine[x] = top;
      bottomLine[x] = bottom;
    }
  }
  // Left and right sides: the template's middle row.
  const QRgb* middle = Line(t, 65);
  for (int y = 30; y <= H - 1; ++y) {
    QRgb* line = Line(FBlendBmp, y);
    for (int x = 0; x <= 15; ++x) line[x] = middle[x];
    if (y >= 31)
      for (int k = 0; k <= 16; ++k) line[W + 15 + k] = middle[118 + k];
  }
  return true;
}

void TShadowPicture::PaintFormImage(const QImage& form) {
  // Pasting needs 16 pixels beyond the form's size to stay in bounds; a picture that is too small
  // is left untouched.
  if (FBlendBmp.width() < form.width() + 18 || FBlendBmp.height() < form.height() + 18) return;
  const QImage source = form.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < source.height(); ++y) {
    const QRgb* from = Line(source, y);
    QRgb* to = Line(FBlendBmp, y + kMargin) + kMargin;
    for (int x = 0; x < source.width(); ++x) to[x] = from[x] | 0xFF000000u;
  }
}

}  // namespace widgets

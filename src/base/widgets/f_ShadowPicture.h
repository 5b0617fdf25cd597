// The picture of a drop shadow, as TFormShadow shows it: a blurred template
// of 135 x 135 pixels built once, cut into corners, edges and sides for a
// form of any size (the picture is 32 pixels wider and higher than the
// form), and the form's own image pasted into its centre. Pixels are
// premultiplied ARGB; the shadow's alpha is the template's blurred blue
// value.
#pragma once

#include <QColor>
#include <QImage>
#include <cstdint>

namespace widgets {

// i x j / 255 (integer division) for i, j in 0..255.
uint8_t PremultiplyTable(int i, int j);

class TShadowPicture {
 public:
  static constexpr int kTemplateSize = 135;
  static constexpr int kMargin = 16;

  // Blur passes with the distances 1 .. passes, in place: blue, green and
  // red of each pixel (rows from the top, pixels from the left) become the
  // mean of its four diagonal neighbours at that distance (coordinates
  // clamped to the image; integer division). Alpha stays.
  static void Blur(QImage& bitmap, int passes);

  int BlurAmount() const { return FBlurAmount; }
  void SetBlurAmount(int value) { FBlurAmount = value; }
  QColor ShadowColor() const { return FShadowColor; }
  // Takes effect in the template, which is built once.
  void SetShadowColor(const QColor& value) { FShadowColor = value; }

  // Builds the picture for a rectangular form of width x height: nothing
  // when the size is the one of the last build (false), unless a rebuild
  // was asked for.
  bool BuildForSize(int width, int height);
  void NeedRebuild() { FNeedRebuildBlend = true; }
  // Pastes the form's image into the centre (opaque) when the picture is at
  // least 18 pixels wider and higher than it.
  void PaintFormImage(const QImage& form);

  const QImage& Template() const { return FBuferBmp; }
  const QImage& Picture() const { return FBlendBmp; }
  // How often the picture was built.
  int Builds() const { return FBuilds; }

 private:
  void BuildTemplate();

  QImage FBuferBmp;
  QImage FBlendBmp;
  QColor FShadowColor = Qt::black;
  int FBlurAmount = 2;
  bool FNeedRebuildBlend = true;
  int FPreWidth = 0, FPreHeight = 0;
  int FBuilds = 0;
};

}  // namespace widgets

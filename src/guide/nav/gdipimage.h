// TGdipImage: a picture that renders at any size as a nine-patch image.
//
// A nine-patch image is a PNG with a one-pixel border: its top-left pixel is
// fully transparent; opaque marks (alpha 255) along the top row and left
// column say which columns and rows stretch, marks along the bottom row and
// right column where content belongs. The image may hold several equal
// blocks stacked vertically (the normal, hot and pressed looks of a button),
// one of which is rendered at a time. Any other image is plain: it has no
// rendered picture (Picture() is null) and draws as it was loaded.
//
// Coordinates: the origin image keeps its border; sizes, segments and the
// content rectangle are in the coordinates of the rendered picture (0-based,
// right and bottom exclusive).
#pragma once

#include <QByteArray>
#include <QImage>
#include <QRect>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

class QPainter;

namespace guidenav {

// The conversion error raised by Assign/AssignTo.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The class-library root that Assign and AssignTo dispatch on.
class TPersistent {
 public:
  virtual ~TPersistent() = default;
  virtual std::string ClassName() const = 0;
};

// A class-library bitmap: a QImage with its pixel-format setting.
class TBitmap : public TPersistent {
 public:
  enum TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };
  std::string ClassName() const override { return "TBitmap"; }
  QImage Image;
  TPixelFormat PixelFormat = pfDevice;
};

// A rectangle by its edges; Right and Bottom are exclusive.
struct TRectI {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool operator==(const TRectI&) const = default;
};

class TGdipImage : public TPersistent {
 public:
  struct TSegment {
    int Start = 0, End = 0;  // [Start, End)
    bool Stretch = false;
    bool operator==(const TSegment&) const = default;
  };

  TGdipImage() = default;
  TGdipImage(const TGdipImage&) = default;
  TGdipImage& operator=(const TGdipImage&) = default;
  std::string ClassName() const override { return "TGdipImage"; }

  // Loading. LoadFromFile and LoadFromStream raise std::runtime_error when
  // the data is no image.
  void LoadFromFile(const std::string& path);
  void LoadFromStream(std::istream& stream);
  void LoadFromClipboardFormat();
  // Takes a copy of a bitmap; `rawFormat` is what the reader reported
  // ("png", "jpeg", "bmp", "tiff", ...). A null image clears.
  void SetOrigin(const QImage& image, const QByteArray& rawFormat);

  // Saving the origin image in its raw format.
  void SaveToStream(std::ostream& stream) const;
  void SaveToFile(const std::string& path) const;
  void SaveToClipboardFormat() const;

  void Assign(const TPersistent* source);
  void AssignTo(TPersistent* destination) const;

  // Size of the current rectangle (all blocks together for the height).
  int GetWidth() const { return cur_.Width(); }
  int GetHeight() const { return cur_.Height(); }
  void SetWidth(int width);
  // Each block renders `height` high; with n > 1 blocks the total is
  // height * n + 1.
  void SetHeight(int height);

  // The rendered picture of the current block (runs the analysis when
  // needed); null for a plain image.
  const QImage& Picture();
  // Renders block n (1-based) when it is not the current one.
  const QImage& Block(int n);
  int BlockCount() const { return blockCount_; }
  void SetBlockCount(int count);
  int CurrentBlock() const { return block_; }

  // The content rectangle mapped to the current size when a picture can be
  // rendered, otherwise the current rectangle.
  TRectI ContentRect();
  // Draws at (x, y): the rendered picture for a nine-patch image, the origin
  // image scaled to the current size for a plain one.
  void DrawAt(QPainter& painter, int x, int y);
  // Draws the picture stretched into a rectangle.
  void Draw(QPainter& painter, const QRect& rect);
  // Same origin image and raw format.
  bool Equals(const TGdipImage& other) const { return rawFormat_ == other.rawFormat_ && origin_ == other.origin_; }
  // What DrawAt draws, as an image.
  QImage DrawnImage();
  // Block n as drawn: the rendered block of a nine-patch image, the block's
  // part of the origin image at the current block size for a plain one.
  QImage DrawnBlock(int n);

  bool Empty() const { return origin_.isNull(); }
  bool GetEmpty() { return Picture().isNull(); }
  bool GetTransparent() const { return false; }
  bool Enabled() const { return !origin_.isNull(); }
  bool Loaded() const { return loaded_; }
  bool NinePatchDraw() const { return nine_; }
  void SetNinePatchDraw(bool on);
  const QImage& Origin() const { return origin_; }
  const QByteArray& RawFormat() const { return rawFormat_; }
  // Changes the origin image in place (mirroring); the analysis runs again.
  void MirrorOrigin(bool horizontal, bool vertical);

  // Analysis results (valid after Picture()).
  const std::vector<TSegment>& HorSegments() const { return hor_; }
  const std::vector<TSegment>& VerSegments() const { return ver_; }
  const std::vector<TSegment>& HorDest() const { return horDest_; }
  const std::vector<TSegment>& VerDest() const { return verDest_; }
  int FixedWidth() const { return fixedW_; }
  int FixedHeight() const { return fixedH_; }

  std::function<void()> OnChange;
  intptr_t Tag = 0;

 private:
  static std::string TrimExtension(const std::string& path);
  void Changed() const;
  void ResetAnalysis();
  void Analyse();
  void RenderBlock(int block);
  void TakeCopy(const QImage& image, const QByteArray& rawFormat);
  int BlockHeight() const;  // source rows per block (inner coordinates)

  QImage origin_;          // as loaded, border included
  QByteArray rawFormat_;
  bool loaded_ = false;
  bool nineWanted_ = true;  // SetNinePatchDraw
  bool nine_ = true;
  bool analysed_ = false;
  TRectI inner_;           // the picture part of the origin image
  TRectI cur_;             // the rectangle the picture renders to (0-based)
  std::vector<TSegment> hor_, ver_, horDest_, verDest_;
  int fixedW_ = 0, fixedH_ = 0;
  TRectI contentSrc_, contentDest_;
  bool hasContent_ = false;
  int blockCount_ = 1;
  int block_ = 0;
  QImage image_;
};

}  // namespace guidenav

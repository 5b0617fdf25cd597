/*
 * Keeps an image with its raw format and draws it at a current size, either as a nine-patch PNG,
 * whose border marks say which parts stretch, or as a plain scaled picture. Loading and assigning
 * go through TakeCopy, which resets the size and drops everything derived from the old pixels. The
 * first request for a picture runs Analyse, which turns the marks into source and destination
 * segments, and RenderBlock then paints them into one cached image. Changes of size, block count,
 * mode or mirroring only discard that cache, so the work is repeated on the next drawing. Saving
 * uses the unscaled original and the encoder of its raw format.
 */
#include "guide/nav/gdipimage.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>
#include <system_error>

#include "platform/TextConv.h"

namespace guidenav {

namespace {

// Gives each format one spelling, so the later comparisons with "png" and the encoder list need no
// aliases: "JPG" becomes "jpeg" and "TIF" becomes "tiff".
QByteArray NormalFormat(QByteArray format) {
  format = format.toLower();
  if (format == "jpg") return "jpeg";
  if (format == "tif") return "tiff";
  return format;
}

// The encoder for a raw format; empty when the format has none.
QByteArray EncoderFor(const QByteArray& rawFormat) {
  if (rawFormat == "bmp" || rawFormat == "jpeg" || rawFormat == "png" || rawFormat == "tiff") return rawFormat;
  return {};
}

// Removes the file when it goes out of scope, whatever happened.
struct TempFileGuard {
  std::filesystem::path path;
  ~TempFileGuard() {
    // The error_code overload keeps remove from throwing; an exception leaving a destructor would
    // end the program.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// Walks `count` pixels of one row or column: runs of marks (alpha 255) are
// stretchable segments, runs of unmarked pixels (alpha 0) fixed ones; other
// alpha values continue the current run.
std::vector<TGdipImage::TSegment> Segments(const std::function<int(int)>& alphaAt, int count, int& fixedSum) {
  // Segments are half-open and follow each other without gaps, because a new one starts only where
  // the kind changes. For 40 pixels with marks at 10 to 29 the result is fixed 0-10, stretch
  // 10-30, fixed 30-40, and fixedSum is 20.
  std::vector<TGdipImage::TSegment> segments;
  fixedSum = 0;
  for (int i = 0; i < count; ++i) {
    const int a = alphaAt(i);
    bool stretch;
    if (a == 255) stretch = true;
    else if (a == 0) stretch = false;
    else if (!segments.empty()) stretch = segments.back().Stretch;
    else stretch = false;
    if (segments.empty() || segments.back().Stretch != stretch) segments.push_back({i, i + 1, stretch});
    else segments.back().End = i + 1;
  }
  for (const auto& s : segments) {
    if (!s.Stretch) fixedSum += s.End - s.Start;
  }
  return segments;
}

// The content range along a row or column of `count` pixels: the first mark
// starts it, the first unmarked pixel after it ends it. False when there is
// no proper range.
bool ContentRange(const std::function<int(int)>& alphaAt, int count, int& start, int& end) {
  // start stays -1 until a mark is seen, which makes the final test fail for an unmarked line. end
  // begins at count, so a range that runs up to the edge needs no closing pixel. Partly
  // transparent pixels neither start nor end a range.
  start = -1;
  end = count;
  for (int i = 0; i < count; ++i) {
    const int a = alphaAt(i);
    if (start < 0) {
      if (a == 255) start = i;
    } else if (a == 0) {
      end = i;
      break;
    }
  }
  return start >= 0 && start < end;
}

// Destination segments for a destination of `size`, the source stretching by
// `factor`; the last segment ends at `size`.
std::vector<TGdipImage::TSegment> DestSegments(const std::vector<TGdipImage::TSegment>& source, double factor,
                                               int size) {
  std::vector<TGdipImage::TSegment> dest;
  int pos = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    const int len = source[i].End - source[i].Start;
    int out = source[i].Stretch ? static_cast<int>(std::lround(len * factor)) : len;
    // The last segment takes whatever is left, which absorbs the rounding of the earlier ones.
    // Lengths 10, 20, 10 with factor 4 and size 100 give 10, 80, 10. When the fixed parts alone
    // exceed the size, the remainder can be zero or negative, and RenderBlock skips such a
    // segment.
    if (i + 1 == source.size()) out = size - pos;
    dest.push_back({pos, pos + out, source[i].Stretch});
    pos += out;
  }
  return dest;
}

// Spreads the space left after the fixed parts over the stretchable ones: fixed 20, inner 40 and
// current 100 give (100 - 20) / (40 - 20) = 4. The test against inner also prevents a division by
// zero when nothing is stretchable.
double ScaleFactor(int fixed, int inner, int current) {
  if (fixed < inner && fixed < current) return double(current - fixed) / double(inner - fixed);
  return 1.0;
}

// Maps a source edge through the segment it falls in.
int MapEdge(int edge, const std::vector<TGdipImage::TSegment>& src, const std::vector<TGdipImage::TSegment>& dst) {
  // Fixed segments keep the offset and stretched ones scale it: edge 20 in source 10-30, drawn at
  // 10-90, has offset 10 and maps to 10 + 10 * 80 / 20 = 50.
  for (size_t i = 0; i < src.size() && i < dst.size(); ++i) {
    if (edge >= src[i].Start && edge < src[i].End) {
      const int offset = edge - src[i].Start;
      if (!src[i].Stretch) return dst[i].Start + offset;
      const int srcLen = src[i].End - src[i].Start;
      return dst[i].Start + static_cast<int>(std::lround(double(offset) * (dst[i].End - dst[i].Start) / srcLen));
    }
  }
  // Segment ends are exclusive, so an edge equal to the full source length matches no segment and
  // maps to the end of the destination.
  return dst.empty() ? 0 : dst.back().End;
}

}  // namespace

// TakeCopy does not call this itself; its callers do so once the new state is complete.
void TGdipImage::Changed() const {
  if (OnChange) OnChange();
}

// Clears only what Analyse and RenderBlock derive. The original, the current size and the
// nine-patch flag stay, so the next request can rebuild the rest from them.
void TGdipImage::ResetAnalysis() {
  analysed_ = false;
  block_ = 0;
  hor_.clear();
  ver_.clear();
  horDest_.clear();
  verDest_.clear();
  fixedW_ = fixedH_ = 0;
  contentSrc_ = contentDest_ = TRectI{};
  hasContent_ = false;
  image_ = QImage();
}

// Common path of every load and assignment. A size set earlier is lost, because cur_ returns to
// the natural size of the new image; a null image empties the object.
void TGdipImage::TakeCopy(const QImage& image, const QByteArray& rawFormat) {
  ResetAnalysis();
  if (image.isNull()) {
    origin_ = QImage();
    rawFormat_.clear();
    inner_ = cur_ = TRectI{};
    return;
  }
  origin_ = image.copy();
  rawFormat_ = NormalFormat(rawFormat);
  loaded_ = true;
  // Every load starts from the caller's setting; the analysis may then find
  // the image plain. Only a possible nine-patch loses its border.
  nine_ = nineWanted_;
  // The same conditions as in Analyse, tested early because the natural size depends on them. A 42
  // x 22 PNG with a transparent corner pixel loses its one-pixel border and starts at 40 x 20; any
  // other image starts at its full size.
  const bool ninePatch = nine_ && rawFormat_ == "png" && origin_.width() > 2 && origin_.height() > 2 &&
                         qAlpha(origin_.pixel(0, 0)) == 0;
  const int inset = ninePatch ? 1 : 0;
  inner_ = TRectI{inset, inset, origin_.width() - inset, origin_.height() - inset};
  cur_ = TRectI{0, 0, inner_.Width(), inner_.Height()};
}

void TGdipImage::SetOrigin(const QImage& image, const QByteArray& rawFormat) {
  TakeCopy(image, rawFormat);
  Changed();
}

// A file that cannot be read throws before SetOrigin is reached, so the previous image stays in
// place and no change is reported.
void TGdipImage::LoadFromFile(const std::string& path) {
  QImageReader reader(QString::fromStdString(path));
  reader.setAutoTransform(false);
  const QByteArray format = reader.format();
  QImage image = reader.read();
  if (image.isNull()) throw std::runtime_error("Cannot load the image " + path);
  SetOrigin(image, format);
}

// Reads the stream from its beginning, wherever it stood, by way of a temporary file. An empty
// stream ends in the exception below, since inserting no characters sets the output's fail bit.
void TGdipImage::LoadFromStream(std::istream& stream) {
  // The state is cleared first because seekg does nothing on a stream whose fail bit is set.
  stream.clear();
  stream.seekg(0);
  // The guard is declared outside the inner block: that block closes the output before the file is
  // read, while the file itself is removed only when the method ends, also after an exception.
  TempFileGuard temp{std::filesystem::temp_directory_path() / QUuid::createUuid().toString().toStdString()};
  {
    std::ofstream out(temp.path, std::ios::binary | std::ios::trunc);
    out << stream.rdbuf();
    if (!out) throw std::runtime_error("Cannot write the temporary image file");
  }
  LoadFromFile(temp.path.string());
}

// "memorybmp" has no encoder and is not "png", so a pasted image is drawn plain and the save
// methods skip it. A clipboard without an image empties the object.
void TGdipImage::LoadFromClipboardFormat() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QImage image = clipboard ? clipboard->image() : QImage();
  SetOrigin(image, "memorybmp");
}

// Encodes into memory first, so a failed encoding leaves the stream untouched. Nothing is reported
// to the caller when there is nothing to write.
void TGdipImage::SaveToStream(std::ostream& stream) const {
  if (origin_.isNull()) return;
  const QByteArray encoder = EncoderFor(rawFormat_);
  if (encoder.isEmpty()) return;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, encoder);
  if (!writer.canWrite() || !writer.write(origin_)) return;
  stream.write(bytes.constData(), bytes.size());
}

// The extension only decides whether the path is accepted; the encoder is chosen by the raw format
// of the loaded image.
void TGdipImage::SaveToFile(const std::string& path) const {
  const std::string ext = platform::LowerCase(TrimExtension(path));
  if (ext != ".png" && ext != ".jpg" && ext != ".bmp") {
    // Icon, GIF and metafile formats have no encoder: refused before the file
    // is touched, like every other extension.
    throw std::runtime_error("不支持的保存格式:" + ext);
  }
  // An image without an encoder (empty, or a memory bitmap) is not saved,
  // and an existing file stays as it is.
  if (origin_.isNull() || EncoderFor(rawFormat_).isEmpty()) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot create file " + path);
  SaveToStream(out);
}

std::string TGdipImage::TrimExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot);
  while (!ext.empty() && static_cast<unsigned char>(ext.back()) <= ' ') ext.pop_back();
  return ext;
}

// Publishes the original at its own size, not the scaled picture, converted to premultiplied ARGB.
void TGdipImage::SaveToClipboardFormat() const {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard || origin_.isNull()) return;
  QImage bitmap(origin_.size(), QImage::Format_ARGB32_Premultiplied);
  bitmap.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the bitmap is handed to the clipboard.
    QPainter p(&bitmap);
    p.drawImage(0, 0, origin_);
  }
  clipboard->setImage(bitmap);
}

// Takes over pixels and raw format only; block count and nine-patch setting remain those of this
// object. An unsupported source throws before anything changes.
void TGdipImage::Assign(const TPersistent* source) {
  if (!source) {
    TakeCopy(QImage(), {});
  } else if (auto* bitmap = dynamic_cast<const TBitmap*>(source)) {
    TakeCopy(bitmap->Image, "memorybmp");
  } else if (auto* other = dynamic_cast<const TGdipImage*>(source)) {
    TakeCopy(other->origin_, other->rawFormat_);
  } else {
    throw EConvertError("Cannot assign a " + source->ClassName() + " to a " + ClassName());
  }
  Changed();
}

void TGdipImage::AssignTo(TPersistent* destination) const {
  if (auto* bitmap = dynamic_cast<TBitmap*>(destination)) {
    switch (origin_.format()) {
      case QImage::Format_RGB555:
      case QImage::Format_RGB16:
      case QImage::Format_ARGB8555_Premultiplied: bitmap->PixelFormat = TBitmap::pf16bit; break;
      case QImage::Format_RGB888:
      case QImage::Format_BGR888: bitmap->PixelFormat = TBitmap::pf24bit; break;
      case QImage::Format_RGB32:
      case QImage::Format_ARGB32:
      case QImage::Format_ARGB32_Premultiplied: bitmap->PixelFormat = TBitmap::pf32bit; break;
      case QImage::Format_Mono:
      case QImage::Format_MonoLSB: bitmap->PixelFormat = TBitmap::pf1bit; break;
      case QImage::Format_Indexed8: bitmap->PixelFormat = TBitmap::pf8bit; break;
      default: bitmap->PixelFormat = TBitmap::pfCustom; break;
    }
    // Drawing may run the analysis and fill the cache, which a const method cannot do on itself,
    // so a copy does the drawing. The bitmap receives the picture at the current size, not the
    // original.
    TGdipImage self(*this);
    QImage canvas(std::max(0, GetWidth()), std::max(0, GetHeight()), QImage::Format_ARGB32_Premultiplied);
    if (!canvas.isNull()) {
      canvas.fill(Qt::transparent);
      QPainter p(&canvas);
      self.DrawAt(p, 0, 0);
    }
    bitmap->Image = canvas;
  } else if (auto* other = dynamic_cast<TGdipImage*>(destination)) {
    other->TakeCopy(origin_, rawFormat_);
    other->Changed();
  } else {
    throw EConvertError("Cannot assign a " + ClassName() + " to a " +
                        (destination ? destination->ClassName() : std::string("nil")));
  }
  Changed();
}

void TGdipImage::SetWidth(int width) {
  if (cur_.Right == cur_.Left + width) return;
  cur_.Right = cur_.Left + width;
  ResetAnalysis();
  Changed();
}

void TGdipImage::SetHeight(int height) {
  // With several blocks, height is that of one block. The extra 1 disappears in the integer
  // division that recovers it: height 30 with 3 blocks stores 91, and 91 / 3 is 30 again.
  const int bottom = blockCount_ > 1 ? cur_.Top + height * blockCount_ + 1 : cur_.Top + height;
  if (cur_.Bottom == bottom) return;
  cur_.Bottom = bottom;
  ResetAnalysis();
  Changed();
}

// The lower bound keeps the divisions by blockCount_ valid. The total height in cur_ is not
// adapted, so each block's share changes until SetHeight is called. OnChange is not called.
void TGdipImage::SetBlockCount(int count) {
  if (count < 1) count = 1;
  if (count > 255) count = 255;
  if (count == blockCount_) return;
  blockCount_ = count;
  ResetAnalysis();
}

// The wish is stored apart from nine_ because Analyse clears nine_ for images that turn out plain;
// TakeCopy restores it from the wish for the next image.
void TGdipImage::SetNinePatchDraw(bool on) {
  nineWanted_ = on;
  if (nine_ == on) return;
  nine_ = on;
  ResetAnalysis();
}

// Border marks are mirrored together with the picture, so the segments must be found again. The
// size does not change, so cur_ stays valid.
void TGdipImage::MirrorOrigin(bool horizontal, bool vertical) {
  if (origin_.isNull() || (!horizontal && !vertical)) return;
  origin_ = origin_.mirrored(horizontal, vertical);
  ResetAnalysis();
}

// Leaves out the two border rows: a 62-pixel image with 3 blocks has blocks of 20. Remaining rows
// that do not fill a block are ignored.
int TGdipImage::BlockHeight() const { return (origin_.height() - 2) / blockCount_; }

void TGdipImage::Analyse() {
  ResetAnalysis();
  // Must follow ResetAnalysis, which clears the flag. It is set before the early returns so that a
  // plain image is not analysed again on every request.
  analysed_ = true;
  if (origin_.isNull() || !nine_ || rawFormat_ != "png") {
    nine_ = false;
    return;
  }
  const QImage px = origin_.convertToFormat(QImage::Format_ARGB32);
  const int w = px.width(), h = px.height();
  // Every pixel read is inside the image: a nine-patch needs a border and at
  // least one picture pixel, a smaller image is plain.
  if (qAlpha(px.pixel(0, 0)) != 0 || w < 3 || h < 3) {
    nine_ = false;
    return;
  }
  nine_ = true;
  auto alpha = [&px](int x, int y) { return qAlpha(px.pixel(x, y)); };
  const int iw = w - 2, ih = h - 2;

  // Stretch row: the first row with a non-transparent pixel among x = 1..w-2.
  int row = -1;
  for (int y = 0; y < h && row < 0; ++y) {
    for (int x = 1; x <= w - 2; ++x) {
      if (alpha(x, y) != 0) {
        row = y;
        break;
      }
    }
  }
  // Indexes are shifted by one, so segments count from the first picture pixel inside the border.
  // Without any mark there is one fixed segment; as the last segment, it still fills the whole
  // width in DestSegments.
  if (row >= 0) hor_ = Segments([&](int i) { return alpha(i + 1, row); }, iw, fixedW_);
  else hor_ = {{0, iw, false}}, fixedW_ = iw;

  // Stretch column: the first column with a non-transparent pixel among
  // rows 1..h-2.
  int col = -1;
  for (int x = 0; x < w && col < 0; ++x) {
    for (int y = 1; y <= h - 2; ++y) {
      if (alpha(x, y) != 0) {
        col = x;
        break;
      }
    }
  }
  if (col >= 0) ver_ = Segments([&](int i) { return alpha(col, i + 1); }, ih, fixedH_);
  else ver_ = {{0, ih, false}}, fixedH_ = ih;

  // Content marks along the bottom row and the right column.
  int cl = 0, cr = 0, ct = 0, cb = 0;
  const bool horContent = ContentRange([&](int i) { return alpha(i + 1, h - 1); }, iw, cl, cr);
  const bool verContent = ContentRange([&](int i) { return alpha(w - 1, i + 1); }, ih, ct, cb);
  // Both directions must be marked; a range in only one of them leaves the content rectangles at
  // their reset values.
  hasContent_ = horContent && verContent;
  if (hasContent_) contentSrc_ = TRectI{cl, ct, cr, cb};

  // Stacked blocks: the stretch column is read over block 1 only; each block
  // renders with the same segments at its own offset.
  int blockH = ih;
  if (blockCount_ > 1) {
    blockH = BlockHeight();
    std::vector<TSegment> clipped;
    // The fixed sum is counted again for the clipped list. With 3 blocks of 20 and segments fixed
    // 0-5, stretch 5-15, fixed 15-60, the last is cut to 15-20 and the sum falls from 50 to 10.
    fixedH_ = 0;
    for (TSegment s : ver_) {
      if (s.Start >= blockH) break;
      s.End = std::min(s.End, blockH);
      if (!s.Stretch) fixedH_ += s.End - s.Start;
      clipped.push_back(s);
    }
    ver_ = clipped;
    if (ver_.empty()) ver_ = {{0, blockH, false}}, fixedH_ = blockH;
  }

  const int curW = cur_.Width();
  const int curH = cur_.Height() / blockCount_;
  horDest_ = DestSegments(hor_, ScaleFactor(fixedW_, iw, curW), curW);
  // Measured against one block, not the whole stack: fixed 10, block height 20 and current height
  // 30 give factor 2, so 5, 10, 5 becomes 5, 20, 5.
  verDest_ = DestSegments(ver_, ScaleFactor(fixedH_, blockH, curH), curH);
  if (hasContent_) {
    contentDest_ = TRectI{MapEdge(contentSrc_.Left, hor_, horDest_), MapEdge(contentSrc_.Top, ver_, verDest_),
                          MapEdge(contentSrc_.Right, hor_, horDest_), MapEdge(contentSrc_.Bottom, ver_, verDest_)};
  }
  RenderBlock(1);
}

// Needs the segments from Analyse. It replaces the single cached image and records its block
// number, even when the result is null because the image is plain or the size is empty.
void TGdipImage::RenderBlock(int block) {
  block_ = block;
  const int curW = cur_.Width();
  const int curH = cur_.Height() / blockCount_;
  if (!nine_ || curW <= 0 || curH <= 0) {
    image_ = QImage();
    return;
  }
  QImage out(curW, curH, QImage::Format_ARGB32);
  out.fill(Qt::transparent);
  // Moves the source rows down to the wanted block; with a block height of 20, block 2 reads its
  // row 5 from image row 5 + 1 + 20 = 26.
  const int blockOffset = blockCount_ > 1 ? (block - 1) * BlockHeight() : 0;
  {
    QPainter p(&out);
    // Source mode writes each part's pixels with their alpha instead of blending them with the
    // canvas.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    for (size_t i = 0; i < hor_.size() && i < horDest_.size(); ++i) {
      for (size_t j = 0; j < ver_.size() && j < verDest_.size(); ++j) {
        const TSegment &sh = hor_[i], &sv = ver_[j], &dh = horDest_[i], &dv = verDest_[j];
        if (dh.End <= dh.Start || dv.End <= dv.Start) continue;
        // A copy of the source part, so that smoothing never samples the
        // border marks or a neighbouring part.
        const QImage part = origin_.copy(sh.Start + 1, sv.Start + 1 + blockOffset, sh.End - sh.Start, sv.End - sv.Start);
        p.drawImage(QRect(dh.Start, dv.Start, dh.End - dh.Start, dv.End - dv.Start), part);
      }
    }
  }
  image_ = out;
}

// The reference is to the one cached image, so it shows the block rendered last, and a later Block
// call or setter changes what it refers to.
const QImage& TGdipImage::Picture() {
  if (!analysed_) Analyse();
  return image_;
}

// Numbers outside the range are clamped to the first or last block. Only one block is cached, so
// alternating between two renders each time.
const QImage& TGdipImage::Block(int n) {
  if (!analysed_) Analyse();
  if (n < 1) n = 1;
  if (n > blockCount_) n = blockCount_;
  if (n != block_) RenderBlock(n);
  return image_;
}

// Calling Picture first makes sure the analysis has run. Plain images have no rendered picture and
// get the full current rectangle.
TRectI TGdipImage::ContentRect() {
  if (!Picture().isNull()) return contentDest_;
  return cur_;
}

// Picture must run before nine_ is tested, because the analysis may find the image plain and clear
// the flag.
QImage TGdipImage::DrawnImage() {
  const QImage& picture = Picture();
  if (nine_) return picture;
  if (origin_.isNull() || cur_.Width() <= 0 || cur_.Height() <= 0) return QImage();
  if (origin_.width() == cur_.Width() && origin_.height() == cur_.Height())
    return origin_.convertToFormat(QImage::Format_ARGB32);
  return origin_.convertToFormat(QImage::Format_ARGB32)
      .scaled(cur_.Width(), cur_.Height(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QImage TGdipImage::DrawnBlock(int n) {
  if (!analysed_) Analyse();
  if (nine_) return Block(n);
  if (origin_.isNull() || blockCount_ < 1) return QImage();
  n = std::clamp(n, 1, blockCount_);
  // A plain image has no border, so its full height is divided: 90 rows in 3 blocks give 30 each,
  // and block 2 starts at row 30.
  const int srcH = origin_.height() / blockCount_;
  const int w = cur_.Width(), h = cur_.Height() / blockCount_;
  if (srcH <= 0 || w <= 0 || h <= 0) return QImage();
  const QImage part = origin_.copy(0, (n - 1) * srcH, origin_.width(), srcH).convertToFormat(QImage::Format_ARGB32);
  if (part.size() == QSize(w, h)) return part;
  return part.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Fits the picture, already rendered at the current size, into the rectangle without altering that
// size. A nine-patch is therefore scaled as a whole here, its fixed parts included, when the two
// sizes differ.
void TGdipImage::Draw(QPainter& painter, const QRect& rect) {
  const QImage picture = DrawnImage();
  if (picture.isNull() || rect.isEmpty()) return;
  // Saving and restoring keeps the smoothing hint from leaking into the caller's later drawing.
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter.drawImage(rect, picture);
  painter.restore();
}

// Draws at the current size with no further scaling, so the painter's settings need no change.
void TGdipImage::DrawAt(QPainter& painter, int x, int y) {
  const QImage picture = DrawnImage();
  if (!picture.isNull()) painter.drawImage(x, y, picture);
}

}  // namespace guidenav

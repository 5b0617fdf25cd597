// TGdipImage: nine-patch analysis, segment scaling, blocks, loading and
// saving, assigning.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "NavTestUtil.h"
#include "guide/nav/gdipimage.h"
#include "support/TestSupport.h"

using namespace guidenav;

namespace {

class GdipImageTest : public ::testing::Test {
 protected:
  void SetUp() override { navtest::EnsureGuiApp(); }
  std::string Path(const std::string& name) { return (vltest::TempDir() / name).string(); }
};

// Colours by region, so a rendered pixel tells where it came from.
const QColor kLeft(200, 0, 0), kMid(0, 200, 0), kRight(0, 0, 200);

QImage ThreeColumns() {
  // 30 x 10 picture: columns 0-9 red (fixed), 10-19 green (stretch), 20-29
  // blue (fixed); rows all fixed except 4-5.
  return navtest::NinePatch(30, 10, 10, 20, 4, 6, 5, 25, 2, 8,
                            [](int x, int) { return x < 10 ? kLeft : x < 20 ? kMid : kRight; });
}

}  // namespace

TEST_F(GdipImageTest, OpaqueTopLeftPixelIsAPlainImage) {
  QImage img(20, 10, QImage::Format_ARGB32);
  img.fill(QColor(10, 20, 30, 255));
  TGdipImage g;
  g.LoadFromFile(navtest::SavePng(img, Path("plain.png")));
  EXPECT_TRUE(g.Picture().isNull());
  EXPECT_FALSE(g.NinePatchDraw());
  EXPECT_EQ(g.GetWidth(), 20);
  EXPECT_EQ(g.GetHeight(), 10);
  EXPECT_EQ(g.ContentRect(), (TRectI{0, 0, 20, 10}));  // the current rectangle
  // Drawing shows the origin image at the current size.
  g.SetWidth(40);
  const QImage drawn = g.DrawnImage();
  EXPECT_EQ(drawn.size(), QSize(40, 10));
  EXPECT_EQ(drawn.pixelColor(39, 9), QColor(10, 20, 30));
  QImage target(50, 50, QImage::Format_ARGB32);
  target.fill(Qt::white);
  {
    QPainter p(&target);
    g.Draw(p, QRect(10, 10, 30, 30));
  }
  EXPECT_EQ(target.pixelColor(10, 10), QColor(10, 20, 30));
  EXPECT_EQ(target.pixelColor(39, 39), QColor(10, 20, 30));
  EXPECT_EQ(target.pixelColor(40, 40), QColor(Qt::white));
  // A nine-patch PNG written as JPEG is no nine-patch.
  TGdipImage j;
  j.LoadFromFile(navtest::SavePng(ThreeColumns(), Path("x.png")));
  j.SetOrigin(ThreeColumns(), "jpeg");
  EXPECT_TRUE(j.Picture().isNull());
}

TEST_F(GdipImageTest, OneStretchColumnWidenedKeepsTheFixedColumns) {
  TGdipImage g;
  g.LoadFromFile(navtest::SavePng(ThreeColumns(), Path("nine.png")));
  EXPECT_EQ(g.GetWidth(), 30);
  EXPECT_EQ(g.GetHeight(), 10);
  g.SetWidth(300);
  g.SetHeight(40);
  const QImage& pic = g.Picture();
  ASSERT_EQ(pic.size(), QSize(300, 40));
  EXPECT_TRUE(g.NinePatchDraw());
  EXPECT_EQ(g.FixedWidth(), 20);
  EXPECT_EQ(g.HorDest(), (std::vector<TGdipImage::TSegment>{{0, 10, false}, {10, 290, true}, {290, 300, false}}));
  EXPECT_EQ(g.VerDest(), (std::vector<TGdipImage::TSegment>{{0, 4, false}, {4, 36, true}, {36, 40, false}}));
  // The fixed columns keep their colours and width; the stretched column
  // takes the rest.
  for (int y : {0, 20, 39}) {
    EXPECT_EQ(pic.pixelColor(0, y), kLeft);
    EXPECT_EQ(pic.pixelColor(9, y), kLeft);
    EXPECT_EQ(pic.pixelColor(10, y), kMid);
    EXPECT_EQ(pic.pixelColor(289, y), kMid);
    EXPECT_EQ(pic.pixelColor(290, y), kRight);
    EXPECT_EQ(pic.pixelColor(299, y), kRight);
  }
  // No border mark leaks into the picture.
  for (int x = 0; x < 300; ++x) ASSERT_NE(pic.pixelColor(x, 0), QColor(0, 0, 0)) << x;
  // Content [5,25) x [2,8): 5 in the fixed part stays, 25 in the fixed right
  // part keeps its distance to the right edge; rows map likewise.
  EXPECT_EQ(g.ContentRect(), (TRectI{5, 2, 295, 38}));
  navtest::SaveScreenshot(pic, "gdipimage_stretch_column");

  // Narrower than the fixed parts: nothing scales, the last part is cut.
  g.SetWidth(15);
  EXPECT_EQ(g.Picture().width(), 15);
  EXPECT_EQ(g.Picture().pixelColor(9, 0), kLeft);
}

TEST_F(GdipImageTest, ContentRectThroughStretchSegment) {
  // Content edges inside the stretchable part scale with it.
  const QImage img = navtest::NinePatch(20, 20, 0, 20, 0, 20, 5, 15, 10, 20,
                                        [](int, int) { return QColor(1, 2, 3); });
  TGdipImage g;
  g.LoadFromFile(navtest::SavePng(img, Path("c.png")));
  g.SetWidth(40);
  g.SetHeight(60);
  EXPECT_EQ(g.ContentRect(), (TRectI{10, 30, 30, 60}));
  // Without content marks the content rectangle is empty.
  const QImage none = navtest::NinePatch(20, 20, 0, 20, 0, 20, 0, 0, 0, 0, [](int, int) { return QColor(1, 2, 3); });
  TGdipImage n;
  n.LoadFromFile(navtest::SavePng(none, Path("n.png")));
  EXPECT_EQ(n.ContentRect(), TRectI{});
}

TEST_F(GdipImageTest, ThreeBlocksWithSetHeight) {
  // Three stacked 12 x 10 blocks (red, green, blue), rows 3-6 of each block
  // stretch (marked in block 1).
  const QColor colours[3] = {QColor(250, 0, 0), QColor(0, 250, 0), QColor(0, 0, 250)};
  QImage img = navtest::NinePatch(12, 30, 2, 10, 3, 7, 0, 12, 0, 10,
                                  [&](int, int y) { return colours[y / 10]; });
  TGdipImage g;
  g.LoadFromFile(navtest::SavePng(img, Path("button.png")));
  g.SetBlockCount(3);
  g.SetHeight(30);
  EXPECT_EQ(g.GetHeight(), 91);
  const QImage& b1 = g.Block(1);
  ASSERT_EQ(b1.size(), QSize(12, 30));
  EXPECT_EQ(g.VerDest(), (std::vector<TGdipImage::TSegment>{{0, 3, false}, {3, 27, true}, {27, 30, false}}));
  for (int y = 0; y < 30; ++y) ASSERT_EQ(b1.pixelColor(6, y), colours[0]) << y;
  const QImage b3 = g.Block(3);
  for (int y = 0; y < 30; ++y) ASSERT_EQ(b3.pixelColor(6, y), colours[2]) << y;
  EXPECT_EQ(g.CurrentBlock(), 3);
  EXPECT_EQ(g.Block(2).pixelColor(0, 29), colours[1]);
  navtest::SaveScreenshot(b3, "gdipimage_block3");
}

TEST_F(GdipImageTest, TinyImagesAndMarksAtTheEdge) {
  // 1 x 1 and 2 x 2 transparent PNGs, and marks in the corner pixels.
  for (int size : {1, 2, 3}) {
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    img.setPixelColor(size - 1, size - 1, QColor(0, 0, 0, 255));
    TGdipImage g;
    g.LoadFromFile(navtest::SavePng(img, Path("tiny" + std::to_string(size) + ".png")));
    g.SetWidth(10);
    g.SetHeight(10);
    (void)g.Picture();
    (void)g.ContentRect();
    g.SetBlockCount(3);
    (void)g.Block(3);
  }
  // A half-transparent mark continues the current run.
  QImage img = navtest::NinePatch(6, 2, 1, 5, 0, 2, 0, 6, 0, 2, [](int, int) { return QColor(9, 9, 9); });
  img.setPixelColor(3, 0, QColor(0, 0, 0, 128));
  TGdipImage g;
  g.LoadFromFile(navtest::SavePng(img, Path("half.png")));
  (void)g.Picture();
  EXPECT_EQ(g.HorSegments(), (std::vector<TGdipImage::TSegment>{{0, 1, false}, {1, 5, true}, {5, 6, false}}));
}

TEST_F(GdipImageTest, StreamLoadLeavesNoTemporaryFile) {
  const auto tmp = std::filesystem::temp_directory_path();
  auto count = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) n += e.path().filename().string().starts_with("{");
    return n;
  };
  const size_t before = count();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  ThreeColumns().save(&buffer, "PNG");
  std::istringstream in(std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
  in.seekg(7);  // read from the stream's start wherever it stands
  TGdipImage g;
  g.LoadFromStream(in);
  EXPECT_EQ(g.GetWidth(), 30);
  EXPECT_EQ(g.RawFormat(), "png");
  EXPECT_EQ(count(), before);
  // A stream that holds no image: an error, and still no file left.
  std::istringstream junk("not an image");
  EXPECT_THROW(g.LoadFromStream(junk), std::runtime_error);
  EXPECT_EQ(count(), before);
  EXPECT_EQ(g.GetWidth(), 30);  // the image stays as it was
}

TEST_F(GdipImageTest, SaveKeepsTheOriginFormat) {
  ASSERT_TRUE(QImageWriter::supportedImageFormats().contains("tiff")) << "qt6-image-formats-plugins missing";
  QImage src(33, 17, QImage::Format_RGB32);
  src.fill(QColor(40, 80, 120));
  struct Case {
    const char* format;
    const char* file;
    const char* saveAs;
  } cases[] = {{"JPEG", "o.jpg", "s.jpg"}, {"TIFF", "o.tif", "s.png"}, {"BMP", "o.bmp", "s.bmp"}, {"PNG", "o.png", "s.png"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(src.save(QString::fromStdString(Path(c.file)), c.format)) << c.format;
    TGdipImage g;
    g.LoadFromFile(Path(c.file));
    g.SetWidth(5);  // the rendered size does not matter: the origin is saved
    g.SaveToFile(Path(c.saveAs));
    QImageReader reader(QString::fromStdString(Path(c.saveAs)));
    EXPECT_EQ(reader.format(), QByteArray(c.format).toLower()) << c.format;
    EXPECT_EQ(reader.read().size(), QSize(33, 17)) << c.format;
    std::ostringstream out;
    g.SaveToStream(out);
    EXPECT_FALSE(out.str().empty());
  }
}

TEST_F(GdipImageTest, UnsupportedSaveFormatsTouchNoFile) {
  TGdipImage g;
  g.LoadFromFile(navtest::SavePng(ThreeColumns(), Path("a.png")));
  for (const char* ext : {".jpeg", ".gif", ".ico", ".emf", ".wmf", ".tiff", ""}) {
    const std::string path = Path(std::string("out") + ext);
    vltest::WriteFile(path, "old");
    try {
      g.SaveToFile(path);
      ADD_FAILURE() << ext;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("不支持的保存格式:") + ext);
    }
    EXPECT_EQ(vltest::ReadFile(path), "old") << ext;
  }
  // Upper case and trailing blanks of the extension.
  g.SaveToFile(Path("UP.PNG"));
  EXPECT_EQ(QImageReader(QString::fromStdString(Path("UP.PNG"))).format(), "png");
  // An empty image writes nothing; a memory bitmap has no encoder.
  TGdipImage empty;
  std::ostringstream out;
  empty.SaveToStream(out);
  TBitmap bmp;
  bmp.Image = QImage(4, 4, QImage::Format_RGB32);
  TGdipImage mem;
  mem.Assign(&bmp);
  mem.SaveToStream(out);
  EXPECT_TRUE(out.str().empty());
  const std::string kept = Path("kept.png");
  vltest::WriteFile(kept, "old");
  mem.SaveToFile(kept);
  empty.SaveToFile(kept);
  EXPECT_EQ(vltest::ReadFile(kept), "old");
}

TEST_F(GdipImageTest, AssignAndAssignTo) {
  struct TOther : TPersistent {
    std::string ClassName() const override { return "TMetafile"; }
  } other;
  TGdipImage g;
  int changes = 0;
  g.OnChange = [&] { ++changes; };
  g.LoadFromFile(navtest::SavePng(ThreeColumns(), Path("a.png")));
  EXPECT_EQ(changes, 1);
  try {
    g.Assign(&other);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TMetafile to a TGdipImage");
  }
  try {
    g.AssignTo(&other);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TGdipImage to a TMetafile");
  }
  try {
    g.AssignTo(nullptr);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TGdipImage to a nil");
  }
  // To another image: the origin is copied over.
  TGdipImage copy;
  EXPECT_FALSE(copy.Equals(g));
  g.AssignTo(&copy);
  EXPECT_TRUE(copy.Equals(g));
  EXPECT_EQ(copy.RawFormat(), "png");
  // To a bitmap: 32-bit, the picture at the current size.
  g.SetWidth(60);
  TBitmap bmp;
  g.AssignTo(&bmp);
  EXPECT_EQ(bmp.PixelFormat, TBitmap::pf32bit);
  EXPECT_EQ(bmp.Image.size(), QSize(60, 10));
  EXPECT_EQ(bmp.Image.pixelColor(59, 5), kRight);
  // From a bitmap, and from none.
  TGdipImage h;
  h.Assign(&bmp);
  EXPECT_EQ(h.GetWidth(), 60);
  const int before = changes;
  g.Assign(nullptr);
  EXPECT_TRUE(g.Empty());
  EXPECT_FALSE(g.Enabled());
  EXPECT_EQ(changes, before + 1);
  // 24-bit and 8-bit origins.
  TBitmap b24;
  h.SetOrigin(QImage(3, 3, QImage::Format_RGB888), "bmp");
  h.AssignTo(&b24);
  EXPECT_EQ(b24.PixelFormat, TBitmap::pf24bit);
  h.SetOrigin(QImage(3, 3, QImage::Format_Indexed8), "bmp");
  h.AssignTo(&b24);
  EXPECT_EQ(b24.PixelFormat, TBitmap::pf8bit);
}

TEST_F(GdipImageTest, Clipboard) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  ASSERT_NE(clipboard, nullptr);
  TGdipImage g;
  g.LoadFromFile(navtest::SavePng(ThreeColumns(), Path("a.png")));
  g.SaveToClipboardFormat();
  TGdipImage back;
  back.LoadFromClipboardFormat();
  EXPECT_EQ(back.Origin().size(), QSize(32, 12));
  EXPECT_EQ(back.Origin().pixelColor(1, 1), kLeft);
}

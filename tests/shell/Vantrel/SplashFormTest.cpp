// The splash window off screen: the built-in picture, a program's own
// picture with its animation placed by the settings, screenshots kept.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "base/widgets/QtTestApp.h"
#include "shell/Vantrel/frmSplashForm.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using shell::TfrmSplashFrm;

namespace {

using vltest::qt::EnsureApp;
using vltest::qt::SaveShot;

// A one-frame GIF of `w`×`h` pixels of one colour, written by hand: a
// two-colour table and LZW codes of 3 bits (a clear code every two pixels
// keeps the code size from growing).
std::string SolidGif(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  // The string is built in file order: header, screen size, colour table, image descriptor, LZW
  // data, trailer. Both sizes must fit in 16 bits.
  std::string out = "GIF89a";
  // GIF stores numbers low byte first, so 320 goes out as 0x40 0x01.
  auto u16 = [&](int v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  u16(w);
  u16(h);
  // The explicit length 3 keeps the two zero bytes, which would otherwise end the literal.
  out += std::string("\x80\x00\x00", 3);  // global table of 2 colours
  // Entry 0 is the wanted colour and entry 1 an unused black, so each pixel is code 0.
  out += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), 0, 0, 0};
  out.push_back(',');
  u16(0);
  u16(0);
  u16(w);
  u16(h);
  out.push_back(0);
  // With size 2, codes 0 to 3 are colours, 4 clears the table and 5 ends the data, and codes start
  // 3 bits wide.
  out.push_back(2);  // LZW minimum code size
  std::vector<int> codes;
  const int pixels = w * h;
  for (int i = 0; i < pixels; ++i) {
    if (i % 2 == 0) codes.push_back(4);
    codes.push_back(0);
  }
  codes.push_back(5);
  std::string data;
  uint32_t acc = 0;
  int bits = 0;
  // Codes are packed from the lowest bit up. Two pixels give 4, 0, 0, 5, which is 0xA04 in 12
  // bits: byte 0x04, then the leftover 0x0A.
  for (int c : codes) {
    acc |= static_cast<uint32_t>(c) << bits;
    bits += 3;
    while (bits >= 8) {
      data.push_back(static_cast<char>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) data.push_back(static_cast<char>(acc & 0xFF));
  // GIF data comes in blocks of at most 255 bytes, each after its length byte. A 40×30 image has
  // 1801 codes, so 676 bytes in blocks of 255, 255 and 166.
  for (size_t i = 0; i < data.size(); i += 255) {
    const size_t n = std::min<size_t>(255, data.size() - i);
    out.push_back(static_cast<char>(n));
    out += data.substr(i, n);
  }
  // A zero length ends the blocks.
  out.push_back(0);
  out.push_back(';');
  return out;
}

// An existing folder is accepted with its contents, so each case passes its own name.
fs::path Folder(const std::string& name) {
  const fs::path dir = vltest::TempDir() / name;
  fs::create_directories(dir / "Image");
  return dir;
}

void WriteFlash(const fs::path& dir, int w, int h, const QColor& colour) {
  QImage flash(w, h, QImage::Format_RGB32);
  flash.fill(colour);
  // A failed save leaves only this helper; the calling test runs on, already marked as failed.
  ASSERT_TRUE(flash.save(QString::fromStdString((dir / "Image" / "Flash.png").string())));
}

// Each channel may differ by at most 7; alpha is ignored.
bool Near(QRgb a, const QColor& b) {
  return std::abs(qRed(a) - b.red()) < 8 && std::abs(qGreen(a) - b.green()) < 8 && std::abs(qBlue(a) - b.blue()) < 8;
}

}  // namespace

TEST(SplashForm, BuiltInPictureWithoutFlashPng) {
  EnsureApp();
  const fs::path dir = Folder("plain");
  // Without a picture of its own the animation settings are not used.
  vltest::WriteFile(dir / "Image" / "config.ini", "[flash]\ngifImage=a.gif\n");
  // The GIF is valid, so a null movie can't be put down to a missing file.
  vltest::WriteFile(dir / "Image" / "a.gif", SolidGif(10, 10, 255, 0, 0));
  TfrmSplashFrm form(dir);
  form.show();
  EXPECT_EQ(form.size(), QSize(505, 395));
  EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(form.movie(), nullptr);
  EXPECT_FALSE(form.gifImage()->isVisible());
  const QImage shot = form.grab().toImage();
  SaveShot(shot, "splash_builtin");
  EXPECT_FALSE(Near(shot.pixel(10, 10), Qt::white)) << "the built-in picture is painted";
}

TEST(SplashForm, OwnPictureSizesTheFormAndTheAnimationIsPlaced) {
  EnsureApp();
  struct Case {
    std::string name;
    std::string ini;
    QPoint expected;  // top-left of the animation
  };
  // Picture 320×240, animation 40×30: centred at (140, 105).
  const Case cases[] = {
      {"centred", "[flash]\ngifImage=anim.gif\n", {140, 105}},
      {"placed", "[flash]\ngifImage=anim.gif\nAnimationSpeed=100\ngifLeft=20\ngifTop=30\n", {20, 30}},
      {"left-only", "[flash]\ngifImage=anim.gif\ngifLeft=7\n", {7, 105}},
  };
  const QColor background(0, 160, 0);
  const QColor animation(200, 30, 30);
  for (const auto& c : cases) {
    const fs::path dir = Folder("own-" + c.name);
    WriteFlash(dir, 320, 240, background);
    vltest::WriteFile(dir / "Image" / "anim.gif", SolidGif(40, 30, 200, 30, 30));
    vltest::WriteFile(dir / "Image" / "config.ini", c.ini);
    TfrmSplashFrm form(dir);
    form.show();
    // Handles pending events before geometry and pixels are checked.
    QApplication::processEvents();
    EXPECT_EQ(form.size(), QSize(320, 240)) << c.name;
    ASSERT_NE(form.movie(), nullptr) << c.name;
    EXPECT_EQ(form.gifImage()->geometry(), QRect(c.expected, QSize(40, 30))) << c.name;
    const QImage shot = form.grab().toImage();
    SaveShot(shot, "splash_" + c.name);
    // The middle of the 40×30 animation, (160, 120) when centred.
    EXPECT_TRUE(Near(shot.pixel(c.expected + QPoint(20, 15)), animation)) << c.name;
    // Five pixels past the right and bottom edges, where the picture must show again.
    EXPECT_TRUE(Near(shot.pixel(c.expected + QPoint(45, 35)), background)) << c.name;
    // Three pixels outside the top-left corner; the smallest offset, 7, still leaves x at 4,
    // inside the picture.
    EXPECT_TRUE(Near(shot.pixel(c.expected - QPoint(3, 3)), background)) << c.name;
  }
  // The default speed.
  const fs::path dir = Folder("speed");
  WriteFlash(dir, 100, 100, background);
  vltest::WriteFile(dir / "Image" / "anim.gif", SolidGif(4, 4, 1, 2, 3));
  vltest::WriteFile(dir / "Image" / "config.ini", "[flash]\ngifImage=anim.gif\n");
  // The form is never shown here: the movie and its speed must be set once the constructor
  // returns.
  TfrmSplashFrm form(dir);
  ASSERT_NE(form.movie(), nullptr);
  // QMovie speed is a percentage, so 250 plays at two and a half times the normal rate.
  EXPECT_EQ(form.movie()->speed(), 250);
}

TEST(SplashForm, MissingAnimationFileShowsThePictureOnly) {
  EnsureApp();
  const fs::path dir = Folder("missing-gif");
  WriteFlash(dir, 200, 150, QColor(0, 0, 200));
  vltest::WriteFile(dir / "Image" / "config.ini", "[flash]\ngifImage=none.gif\n");
  TfrmSplashFrm form(dir);
  form.show();
  // The size still follows Flash.png although the configured GIF doesn't exist.
  EXPECT_EQ(form.size(), QSize(200, 150));
  EXPECT_EQ(form.movie(), nullptr);
  EXPECT_FALSE(form.gifImage()->isVisible());
}

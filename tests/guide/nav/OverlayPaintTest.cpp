// The overlay picture: mask, see-through cut, highlight frame, pointer and
// message box at 1920 x 1080, and the geometry rules behind them.
#include <gtest/gtest.h>

#include <sstream>

#include "NavTestUtil.h"
#include "guide/nav/NavGeometry.h"
#include "guide/nav/NavView.h"
#include "support/TestSupport.h"

using namespace guidenav;

namespace {

class OverlayPaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    navtest::EnsureGuiApp();
    prog = navtest::ProgramFolder();
    navtest::MakeGuideImages(prog);
    view = std::make_unique<TNavigatorView>(prog);
    view->WindowSize = QSize(1920, 1080);
    view->TargetArea = TArea{0, 0, 1920, 1080};
    view->Face.HighLightStyle.Visible = 1;
    view->Face.TitleStyle.Font = TNavFont{"DejaVu Sans", 12, 0xFF000000u};
    view->Face.MessageBoxStyle.Font = TNavFont{"DejaVu Sans", 10, 0xFF202020u};
    view->Face.MessageBoxStyle.Width = 360;
    view->Face.MessageBoxStyle.Height = 180;
    view->MaskImage.LoadFromFile(view->Face.MaskImage);
    view->HighLightImage.LoadFromFile(view->Face.HighLightImage);
    view->PointerImage.LoadFromFile(view->Face.PointerImage);
    view->MessageBoxImage.LoadFromFile(view->Face.MessageBoxImage);
    view->SetTitle("Recycle Bin");
    view->SetMessage("Deleted files wait here until you empty the bin.\r\nOpen it to restore a file.");
  }

  static std::string Bytes(const TGdipImage& image) {
    std::ostringstream out;
    image.SaveToStream(out);
    return out.str();
  }

  std::string prog;
  std::unique_ptr<TNavigatorView> view;
};

struct QuadrantCase {
  const char* name;
  TArea target;
  bool mirrorH, mirrorV;
};

}  // namespace

TEST_F(OverlayPaintTest, TargetsInEachQuadrantAndNone) {
  const QuadrantCase cases[] = {
      {"top_left", {200, 150, 64, 64}, false, false},
      {"top_right", {1600, 150, 64, 64}, true, false},
      {"bottom_left", {200, 850, 64, 64}, false, true},
      {"bottom_right", {1700, 960, 64, 64}, true, true},
      {"none", {0, 0, 0, 0}, false, false},
  };
  const std::string lightBefore = Bytes(view->HighLightImage);
  const std::string pointerBefore = Bytes(view->PointerImage);
  const int lightW = view->HighLightImage.GetWidth(), pointerW = view->PointerImage.GetWidth();
  for (uint8_t maskAlpha : {uint8_t(100), uint8_t(0), uint8_t(255)}) {
    for (uint8_t cutAlpha : {uint8_t(0), uint8_t(60)}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " mask " + std::to_string(maskAlpha) + " cut " + std::to_string(cutAlpha));
        view->Face.MaskStyle.Alpha = maskAlpha;
        view->Face.HighLightStyle.Alpha = cutAlpha;
        view->Highlight = c.target;
        view->MarkDirty();
        ASSERT_TRUE(view->Paint());
        const QImage& pic = view->Picture();
        ASSERT_EQ(pic.size(), QSize(1920, 1080));
        const bool target = c.target.W > 0;

        // The mask's own alpha (opaque black) scaled by the mask alpha, far
        // from the frame, pointer and box.
        const QPoint far = c.target.X < 960 ? QPoint(1900, c.target.Y < 540 ? 1060 : 20)
                                            : QPoint(20, c.target.Y < 540 ? 1060 : 20);
        EXPECT_NEAR(qAlpha(pic.pixel(far)), maskAlpha, 1);
        // The box image always lies inside the area.
        const TArea box = view->MessageBoxRect();
        EXPECT_EQ(box.W, 360);
        EXPECT_EQ(box.H, 180);
        EXPECT_GE(box.X, 0);
        EXPECT_GE(box.Y, 0);
        EXPECT_LE(box.X + box.W, 1920);
        EXPECT_LE(box.Y + box.H, 1080);
        // The box's fill is drawn where the layout says.
        EXPECT_EQ(QColor(pic.pixel(box.X + box.W / 2, box.Y + 5)), navtest::kBoxFill);

        if (target) {
          EXPECT_EQ(view->PointerPlace.MirrorH, c.mirrorH);
          EXPECT_EQ(view->PointerPlace.MirrorV, c.mirrorV);
          const TRectI& r = view->PointerPlace.R;
          // The box's near corner touches the pointer's far corner.
          EXPECT_EQ(c.mirrorH ? view->BoxPlace.X.Right : view->BoxPlace.X.Left, r.Right);
          // The pointer hangs from the middle of the target's edge towards
          // the centre.
          EXPECT_EQ(r.Top, c.mirrorV ? c.target.Y : c.target.Y + c.target.H);
          // The frame's content spans the target exactly (no extend).
          EXPECT_EQ(view->FrameRect.X, c.target.X - 8);
          EXPECT_EQ(view->FrameRect.W, c.target.W + 16);
          const QPoint centre(c.target.X + c.target.W / 2, c.target.Y + c.target.H / 2);
          // The frame's border is drawn opaque around the cut.
          EXPECT_EQ(QColor(pic.pixel(c.target.X - 4, centre.y())), navtest::kFrameBorder);
          // Inside the cut: the frame's see-through pixel (alpha A) over the
          // mask copy with alpha A scaled by the mask alpha.
          const double a = cutAlpha / 255.0, m = cutAlpha * maskAlpha / 255.0 / 255.0;
          EXPECT_NEAR(qAlpha(pic.pixel(centre)), std::lround(255 * (a + m * (1 - a))), 1);
          // A pointer pixel lies between the target and the box.
          const int px = (r.Left + r.Right) / 2, py = (r.Top + r.Bottom) / 2;
          EXPECT_EQ(QColor(pic.pixel(px, py)), navtest::kPointerColor);
        } else {
          // No target: the box is centred, no frame and no pointer.
          EXPECT_EQ(box.X + 10 + (view->BoxPlace.C.Right - view->BoxPlace.C.Left) / 2, 960);
          EXPECT_NEAR(qAlpha(pic.pixel(960, 100)), maskAlpha, 1);
        }
        // The images are as loaded after every paint.
        EXPECT_EQ(Bytes(view->HighLightImage), lightBefore);
        EXPECT_EQ(Bytes(view->PointerImage), pointerBefore);
        EXPECT_EQ(view->HighLightImage.GetWidth(), lightW);
        EXPECT_EQ(view->PointerImage.GetWidth(), pointerW);
        if (maskAlpha == 100 && cutAlpha == 0) navtest::SaveScreenshot(pic, std::string("overlay_") + c.name);
      }
    }
  }
}

TEST_F(OverlayPaintTest, TheMaskUnderTheCutCarriesAScaledByTheMaskAlpha) {
  // Without the frame drawn on top, the mask copy alone shows the cut.
  view->Face.HighLightStyle.Visible = 0;
  view->Face.HighLightStyle.Alpha = 60;
  view->Face.MaskStyle.Alpha = 100;
  view->Highlight = TArea{400, 300, 100, 50};
  ASSERT_TRUE(view->Paint());
  const QImage& pic = view->Picture();
  EXPECT_NEAR(qAlpha(pic.pixel(450, 325)), 60 * 100 / 255, 1);
  EXPECT_NEAR(qAlpha(pic.pixel(400, 300)), 60 * 100 / 255, 1);  // the cut's corner
  EXPECT_NEAR(qAlpha(pic.pixel(395, 325)), 100, 1);              // the frame's border: mask
  // A colour key that no frame pixel has leaves the mask uniform.
  view->Face.HighLightStyle.ColorKey = 0x123456;
  ASSERT_TRUE(view->Paint());
  EXPECT_NEAR(qAlpha(view->Picture().pixel(450, 325)), 100, 1);
}

TEST_F(OverlayPaintTest, ExtendValuesMoveTheFramesInnerEdges) {
  view->Face.HighLightStyle.ExtendLeft = -10;
  view->Face.HighLightStyle.ExtendTop = -5;
  view->Face.HighLightStyle.ExtendRight = 10;
  view->Face.HighLightStyle.ExtendBottom = 5;
  view->Highlight = TArea{400, 300, 100, 50};
  ASSERT_TRUE(view->Paint());
  EXPECT_EQ(view->FrameRect, (TArea{400 - 10 - 8, 300 - 5 - 8, 100 + 20 + 16, 50 + 10 + 16}));
  // The cut now starts 10 px left of the target.
  EXPECT_EQ(qAlpha(view->Picture().pixel(391, 325)), 0);
  EXPECT_EQ(QColor(view->Picture().pixel(388, 325)), navtest::kFrameBorder);
}

TEST_F(OverlayPaintTest, AFailedPaintKeepsThePreviousPictureAndRestoresTheImages) {
  TButtonState button;
  button.Action = "ACNext";
  ASSERT_TRUE(view->AddButton(button));
  view->Highlight = TArea{1600, 900, 64, 64};
  ASSERT_TRUE(view->Paint());
  const QImage before = view->Picture().copy();
  const std::string lightBefore = Bytes(view->HighLightImage);
  const int lightW = view->HighLightImage.GetWidth();
  // A host callback that fails while the buttons are drawn, after the frame
  // was resized and the pointer mirrored.
  view->OnButtonVisible = [](void*, std::string&, std::string&) -> bool { throw std::runtime_error("host failed"); };
  view->Highlight = TArea{100, 100, 64, 64};
  EXPECT_FALSE(view->Paint());
  EXPECT_EQ(view->Picture(), before);
  EXPECT_EQ(Bytes(view->HighLightImage), lightBefore);
  EXPECT_EQ(view->HighLightImage.GetWidth(), lightW);
  // An overlay without size cannot paint either.
  view->OnButtonVisible = nullptr;
  view->WindowSize = QSize(0, 0);
  EXPECT_FALSE(view->Paint());
  EXPECT_EQ(view->Picture(), before);
}

TEST(OverlayGeometry, AlignmentRule) {
  const TArea c{10, 20, 100, 50};
  struct Case {
    int v, h;
    TArea expect;
  } cases[] = {
      {0, 0, {10 + 3, 20 + 4, 31, 11}},
      {1, 1, {10 + 50 - 15 + 3, 20 + 25 - 5 + 4, 31, 11}},
      {2, 2, {10 + 100 - 31 + 3, 20 + 50 - 11 + 4, 31, 11}},
      {7, 9, {-1, -2, 31, 11}},  // other values leave the coordinate
  };
  for (const auto& k : cases) EXPECT_EQ(AlignBox(c, 3, 4, 31, 11, k.v, k.h, TArea{-1, -2, 0, 0}), k.expect);
  // Halves round toward zero.
  EXPECT_EQ(AlignBox(TArea{0, 0, -5, -5}, 0, 0, 3, 3, 1, 1).X, -2 - 1);
}

TEST(OverlayGeometry, PointerPullAndBoxClamp) {
  // Pointer 20 x 20 under a wide target left of centre: pulled right
  // towards the box, but not past the target's right edge.
  const TRectI pc{0, 0, 20, 20}, box{0, 0, 200, 100};
  TPointerPlace p = PlacePointer(TArea{100, 100, 200, 40}, pc, box, 1000, 800);
  EXPECT_FALSE(p.MirrorH);
  // Box left = 500 - 100 - 5 = 395; R.right = 200 + 20 = 220; d = 175;
  // limit = 300 - 200 = 100.
  EXPECT_EQ(p.R, (TRectI{300, 140, 320, 160}));
  EXPECT_EQ(p.PX, 300);
  // Mirrored: pulled left, at most to the target's left edge.
  p = PlacePointer(TArea{700, 100, 200, 40}, pc, box, 1000, 800);
  EXPECT_TRUE(p.MirrorH);
  EXPECT_EQ(p.R.Left, 700);
  EXPECT_EQ(p.R.Right, 680);
  // A box that would leave the area is pushed back when moved both ways.
  const TBoxPlace b = PlaceMessageBox(TRectI{10, 10, 210, 110}, 0, 0, 0, 0, 220, 120, 1000, 800, true,
                                      TRectI{950, 770, 990, 790});
  EXPECT_EQ(b.BoxRect.X + b.BoxRect.W, 1000);
  EXPECT_EQ(b.BoxRect.Y + b.BoxRect.H, 800);
  // Margins grow the content rectangle; the text area is without them.
  const TBoxPlace m = PlaceMessageBox(TRectI{10, 10, 210, 110}, -4, -4, 4, 4, 220, 120, 1000, 800, false, {});
  EXPECT_EQ(m.C, (TRectI{6, 6, 214, 114}));
  EXPECT_EQ(m.X, (TRectI{396, 346, 604, 454}));
  EXPECT_EQ(m.Content, (TRectI{400, 350, 600, 450}));
  EXPECT_EQ(m.BoxRect, (TArea{390, 340, 220, 120}));
}

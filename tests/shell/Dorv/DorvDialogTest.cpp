// The chooser's dialog and its decisions, in-process on the off-screen
// platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include "base/widgets/QtTestApp.h"
#include "shell/Dorv/Dorv.h"
#include "shell/Dorv/f_CustomDlgNew.h"
#include "support/TestSupport.h"

namespace {
using dorv::Tfrm_CustomDlgNew;
using Args = std::vector<std::string>;

// Tests the chooser's dialog and the functions around its answer. The dialog tests build a
// Tfrm_CustomDlgNew, read its widgets' geometry and painted pixels, click its buttons inside
// exec() and follow the shadow form that goes with it. They call EnsureApp first, since Qt allows
// no widget before the application object exists. The last test passes plain argument lists to the
// decision functions and needs no widget.
const char* kQuestion = "检测到您本机有两个办税环境，请选择：";

TEST(DorvDialog, LayoutCaptionsAndColours) {
  vltest::qt::EnsureApp();
  Tfrm_CustomDlgNew dialog;
  dialog.SetTitle(QString::fromUtf8(kQuestion));
  EXPECT_EQ(dialog.size(), QSize(419, 246));
  EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8(kQuestion));
  EXPECT_EQ(dialog.lblSysTitle->text(), QString::fromUtf8(kQuestion));
  EXPECT_EQ(dialog.lblSysTitle->pos(), QPoint(16, 9));
  EXPECT_EQ(dialog.PNGImageButtonEx1->Caption(), QString::fromUtf8("进入Oxbrindle（安全U盾）"));
  EXPECT_EQ(dialog.PNGImageButtonEx2->Caption(), QString::fromUtf8("进入硬盘版"));
  EXPECT_EQ(dialog.PNGImageButtonEx1->geometry(), QRect(64, 32, 290, 48));
  EXPECT_EQ(dialog.PNGImageButtonEx2->geometry(), QRect(64, 120, 290, 48));
  EXPECT_EQ(dialog.sbtn_Close->geometry(), QRect(71, 3, 24, 24));
  EXPECT_EQ(dialog.kqmsPnlTopRight->width(), 100);
  EXPECT_EQ(dialog.pnl_Titile->height(), 44);
  EXPECT_TRUE(dialog.sbtn_Max->isHidden());
  EXPECT_TRUE(dialog.sbtn_restore->isHidden());
  EXPECT_TRUE(dialog.PNGImageButtonEx1->font().bold());
  EXPECT_EQ(dialog.PNGImageButtonEx1->font().pixelSize(), 19);

  dialog.show();
  // In Format_RGB32 a pixel reads back with full alpha, as qRgb builds it, so whole pixels can be
  // compared with ==.
  const QImage shot = dialog.grab().toImage().convertToFormat(QImage::Format_RGB32);
  vltest::qt::SaveShot(shot, "dorv-dialog");
  // The title bar's line, white body, the buttons' blue around their captions.
  EXPECT_EQ(shot.pixel(200, 1 + 43), qRgb(202, 202, 202));
  EXPECT_EQ(shot.pixel(200, 30), qRgb(255, 255, 255));
  EXPECT_EQ(shot.pixel(30, 150), qRgb(255, 255, 255));
  // Button positions are relative to the body, so a picture row adds the 1 pixel frame and the 44
  // pixel title bar: 1 + 44 + 32 = 77 and 1 + 44 + 120 = 165.
  for (int top : {1 + 44 + 32, 1 + 44 + 120}) {
    const QRgb blue = shot.pixel(1 + 64 + 8, top + 24);
    EXPECT_GT(qBlue(blue), 180);
    EXPECT_LT(qRed(blue), 100);
    int white = 0;  // the bold white caption
    for (int x = 1 + 64; x < 1 + 64 + 290; ++x) {
      for (int y = top; y < top + 48; ++y) white += shot.pixel(x, y) == qRgb(255, 255, 255) ? 1 : 0;
    }
    EXPECT_GT(white, 50) << top;
  }
  // The question is written in the title bar, dark grey.
  int dark = 0;
  // The label sits at (16, 9) inside the frame, so its text starts at (17, 10) in the picture.
  for (int x = 17; x < 300; ++x) {
    for (int y = 10; y < 34; ++y) dark += qRed(shot.pixel(x, y)) < 120 ? 1 : 0;
  }
  EXPECT_GT(dark, 50);
}

TEST(DorvDialog, ButtonsGiveTheChoices) {
  vltest::qt::EnsureApp();
  struct Case {
    const char* name;
    int expected;
  };
  for (const Case& c : {Case{"disk", 1}, Case{"installed", 0}, Case{"close", -1}}) {
    SCOPED_TRACE(c.name);
    Tfrm_CustomDlgNew dialog;
    widgets::TPNGImageButton* target = c.expected == 1   ? dialog.PNGImageButtonEx1
                                       : c.expected == 0 ? static_cast<widgets::TPNGImageButton*>(dialog.PNGImageButtonEx2)
                                                         : dialog.sbtn_Close;
    // exec() blocks, so the click is queued beforehand and runs once the dialog's own event loop
    // turns. The point (10, 10) lies inside the 24 x 24 close button as well as the large ones.
    QTimer::singleShot(0, target, [target] { QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(10, 10)); });
    EXPECT_EQ(Tfrm_CustomDlgNew::ChoiceOf(dialog.exec()), c.expected);
  }
}

TEST(DorvDialog, ShadowShownWithTheDialogAndFollowingIt) {
  vltest::qt::EnsureApp();
  auto* dialog = new Tfrm_CustomDlgNew();
  widgets::TFormShadow* shadow = dialog->FormShadow;
  ASSERT_NE(shadow, nullptr);
  // A QPointer turns null when its object is destroyed, which lets the end of the test see that
  // deleting the dialog took the shadow along.
  const QPointer<widgets::TFormShadow> alive(shadow);
  EXPECT_TRUE(shadow->Options().cursorShows) << "the chooser's options";
  dialog->show();
  // The shadow comes 20 ms after the dialog.
  EXPECT_TRUE(vltest::WaitUntil([&] {
    // The shadow's delay needs a running event loop, and this test has no exec(), so each round of
    // the wait turns it by hand.
    QApplication::processEvents();
    return shadow->FActive();
  }));
  const int s = widgets::TFormShadow::kShadowSize;
  EXPECT_EQ(shadow->geometry(), dialog->frameGeometry().adjusted(-s, -s, s, s));
  dialog->move(40, 60);
  QApplication::processEvents();
  EXPECT_EQ(shadow->geometry(), QRect(40 - s, 60 - s, 419 + 2 * s, 246 + 2 * s));
  delete dialog;
  EXPECT_TRUE(alive.isNull());
}

TEST(DorvDecisions, DeviceModeSwitchAndShellArguments) {
  EXPECT_TRUE(dorv::DeviceModeRequested({"x", "RUNMODE=KVT"}));
  EXPECT_TRUE(dorv::DeviceModeRequested({"a;runmode=kvt;b"}));
  // The parameters are searched one by one: joined together, these two would read "runmode=kvt".
  EXPECT_FALSE(dorv::DeviceModeRequested({"runmode=kv", "t"}));
  EXPECT_FALSE(dorv::DeviceModeRequested({}));
  struct Case {
    Args params;
    std::string added;
    Args expected;
  };
  // The added text is trimmed and joined to the first parameter with ";", so the count of
  // parameters stays the same. With no parameter, or an empty first one, it stands alone without a
  // leading ";".
  for (const Case& c : std::vector<Case>{{{}, "runmode=kvt", {"runmode=kvt"}},
                                         {{"a", "b"}, "runmode=kvt", {"a;runmode=kvt", "b"}},
                                         {{"a b", "c"}, " runmode=kvt ", {"a b;runmode=kvt", "c"}},
                                         {{"a", "b"}, "", {"a", "b"}},
                                         {{""}, "runmode=kvt", {"runmode=kvt"}},
                                         {{}, "", {}}}) {
    EXPECT_EQ(dorv::ShellArguments(c.params, c.added), c.expected);
  }
}

}  // namespace

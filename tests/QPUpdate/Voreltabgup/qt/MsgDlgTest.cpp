// The message box on the off-screen platform: the width rule, the answers
// of every kind, Escape, the details pane, and the layout of its buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <functional>

#include "QPUpdate/Voreltabgup/qt/FormFont.h"
#include "QPUpdate/Voreltabgup/qt/ModalSpeedButton.h"
#include "QPUpdate/Voreltabgup/qt/f_MsgDlgBox.h"
#include "base/widgets/f_ShadowFrame.h"
#include "base/widgets/QtTestApp.h"
#include "support/TestSupport.h"

namespace {

using namespace voreltabgup;

// Runs `act` on the box once it is open (from the box's own modal loop).
void WhenOpen(QPointer<Tfrm_MsgDlg>& ref, std::function<void(Tfrm_MsgDlg&)> act) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, &ref, act] {
    Tfrm_MsgDlg* box = ref.data();
    if (box == nullptr || !box->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    act(*box);
  });
  timer->start();
}

class MsgDlg : public ::testing::Test {
 protected:
  void SetUp() override { vltest::qt::EnsureApp(); }
};

TEST_F(MsgDlg, WidthRule) {
  struct Case {
    int w, width;
    bool wrapped;
    int labelWidth, lines;
  };
  const Case cases[] = {
      {200, 300, false, 200, 1},  // narrow texts keep 300
      {213, 300, false, 213, 1},  // 280 - l is not above
      {214, 301, false, 214, 1},
      {300, 387, false, 300, 1},  // 300 + 67 + 20
      {413, 500, false, 413, 1},  // 480 - l still fits
      {414, 500, true, 413, 2},
      {826, 500, true, 413, 2},
      {827, 500, true, 413, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    const TMsgWidth r = MessageWidth(c.w, 67);
    EXPECT_EQ(r.WindowWidth, c.width);
    EXPECT_EQ(r.Wrapped, c.wrapped);
    EXPECT_EQ(r.LabelWidth, c.labelWidth);
    if (c.wrapped) {
      EXPECT_EQ(r.Lines, c.lines);
    }
  }
}

TEST_F(MsgDlg, BoxesTakeTheirWidthFromTheMessage) {
  const int lineHeight = QFontMetrics(FormFont(15)).height();
  {
    Tfrm_MsgDlg box(0, "短消息", "");
    EXPECT_EQ(box.width(), 300);
    EXPECT_EQ(box.height(), 35 + 80 + 46);
    EXPECT_EQ(box.lblMsg->pos(), QPoint(67, 14));
    EXPECT_FALSE(box.lblMsg->wordWrap());
  }
  {
    // A text between the limits: the box is the label's width + 87.
    Tfrm_MsgDlg box(0, "检测到您的软件有更新，请保存数据", "");
    const int w = box.lblMsg->width();
    ASSERT_GT(w, 213);
    ASSERT_LE(w, 413);
    EXPECT_EQ(box.width(), w + 67 + 20);
  }
  {
    const QString text = QString("检测到您的软件有更新，为了确保业务数据的正确性，请保存业务数据后，点击确定升级软件。").repeated(3);
    Tfrm_MsgDlg box(2, text, "");
    EXPECT_EQ(box.width(), 500);
    EXPECT_TRUE(box.lblMsg->wordWrap());
    EXPECT_EQ(box.lblMsg->width(), 413);
    const int w = QFontMetrics(box.lblMsg->font()).horizontalAdvance(text + "  ");
    const int lines = (w + 412) / 413;
    // The width divided into lines, or what the wrapped text really needs
    // when its breaks leave the lines shorter.
    const int labelHeight = std::max(lines * lineHeight, box.lblMsg->heightForWidth(413));
    EXPECT_EQ(box.lblMsg->height(), labelHeight);
    EXPECT_GE(labelHeight, lines * lineHeight);
    // The message pane grows past 80 by what the label needs.
    const int need = labelHeight + 14 + 10;
    EXPECT_EQ(box.pnlMsg->height(), std::max(80, need));
    EXPECT_EQ(box.height(), 35 + box.pnlMsg->height() + 46);
    box.show();
    vltest::qt::SaveShot(box.grab().toImage(), "msgdlg-long-warning");
  }
}

TEST_F(MsgDlg, EveryButtonAnswersAndEscapeGivesThree) {
  struct Case {
    int kind;
    int button;  // 1 left, 2 centre, 3 right
    int answer;
  };
  const Case cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {3, 3, 3}, {4, 1, 1},
                        {4, 2, 2}, {4, 3, 3}, {5, 1, 1}, {5, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind * 10 + c.button);
    QPointer<Tfrm_MsgDlg> ref;
    QString caption;
    WhenOpen(ref, [&](Tfrm_MsgDlg& box) {
      TModalSpeedButton* b = c.button == 1 ? box.sBtnLeft : c.button == 2 ? box.sBtnCenter : box.sBtnRight;
      caption = b->Caption();
      QTest::mouseClick(b, Qt::LeftButton);
    });
    EXPECT_EQ(ShowMsgDlgRef(ref, c.kind, "消息", ""), c.answer);
    EXPECT_TRUE(ref.isNull());
    if (c.kind == 5 && c.button == 3) {
      EXPECT_EQ(caption, "否(&N)");
    }
  }
  for (int kind = 0; kind <= 5; ++kind) {
    SCOPED_TRACE(kind);
    QPointer<Tfrm_MsgDlg> ref;
    WhenOpen(ref, [](Tfrm_MsgDlg& box) { QTest::keyClick(&box, Qt::Key_Escape); });
    EXPECT_EQ(ShowMsgDlgRef(ref, kind, "消息", ""), 3);
    // The caller's cancel.
    WhenOpen(ref, [](Tfrm_MsgDlg& box) { box.reject(); });
    EXPECT_EQ(ShowMsgDlgRef(ref, kind, "消息", ""), 3);
  }
}

TEST_F(MsgDlg, KindsShowTheirTitleIconAndButtonsInPlace) {
  struct Case {
    int kind;
    const char* title;
    bool centre, right;
  };
  const Case cases[] = {{0, "提示信息", false, false}, {1, "错误信息", false, false}, {2, "警告信息", false, false},
                        {3, "确认信息", false, true},  {4, "确认信息", true, true},    {5, "确认信息", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Tfrm_MsgDlg box(c.kind, "消息", "");
    EXPECT_EQ(box.windowTitle(), c.title);
    EXPECT_EQ(box.lblSysTitle->text(), c.title);
    QLabel* icon = c.kind == 0 ? box.imgInfo : c.kind == 1 ? box.imgError : c.kind == 2 ? box.imgWarn : box.imgConfirm;
    EXPECT_TRUE(icon->isVisibleTo(&box));
    EXPECT_EQ(box.sBtnCenter->isVisibleTo(&box), c.centre);
    EXPECT_EQ(box.sBtnRight->isVisibleTo(&box), c.right);
    const int W = box.width();
    if (!c.right) {
      EXPECT_EQ(box.sBtnLeft->x(), W - 67 - 16);
    } else {
      EXPECT_EQ(box.sBtnRight->x(), W - 67 - 16);
      if (c.centre) {
        EXPECT_EQ(box.sBtnCenter->x(), box.sBtnRight->x() - 67 - 8);
        EXPECT_EQ(box.sBtnLeft->x(), box.sBtnCenter->x() - 67 - 8);
      } else {
        EXPECT_EQ(box.sBtnLeft->x(), box.sBtnRight->x() - 67 - 8);
      }
    }
    EXPECT_FALSE(box.sBtnDetail->isVisibleTo(&box));
    EXPECT_TRUE(box.windowFlags() & Qt::Tool);
    EXPECT_TRUE(box.windowFlags() & Qt::FramelessWindowHint);
  }
}

TEST_F(MsgDlg, DetailsToggleAddsAndRemovesTheirPane) {
  {
    Tfrm_MsgDlg blank(0, "消息", "  \r\n\t ");
    EXPECT_FALSE(blank.HasDetails());
    EXPECT_FALSE(blank.sBtnDetail->isVisibleTo(&blank));
  }
  Tfrm_MsgDlg box(4, "下载失败", "第一行\n第二行");
  ASSERT_TRUE(box.HasDetails());
  ASSERT_TRUE(box.sBtnDetail->isVisibleTo(&box));
  EXPECT_EQ(box.sBtnDetail->Caption(), "显示详细信息");
  // Left of the first button, clear of it; four buttons do not fit in 300
  // pixels, so the box grows until the details button is 8 from the left.
  EXPECT_EQ(box.sBtnDetail->x() + box.sBtnDetail->width() + 8, box.sBtnLeft->x());
  EXPECT_EQ(box.sBtnDetail->x(), 8);
  EXPECT_EQ(box.sBtnRight->x(), box.width() - 67 - 16);
  // At 300 the first button sits at 300 - 16 - 3 x 67 - 2 x 8 = 67 and the
  // details button would start at 67 - 80 - 8 = -21: 29 pixels more.
  EXPECT_EQ(box.width(), 329);
  {
    // Two buttons leave room: the width stays.
    Tfrm_MsgDlg two(3, "下载失败", "原因");
    EXPECT_EQ(two.width(), 300);
    EXPECT_EQ(two.sBtnDetail->x(), 300 - 16 - 67 - 8 - 67 - 8 - 80);
  }
  EXPECT_EQ(box.Shadow->ParentForm(), &box);
  box.show();
  EXPECT_TRUE(box.Shadow->FPreActive());
  EXPECT_TRUE(vltest::WaitUntil([&] {
    QApplication::processEvents();
    return box.Shadow->FActive();
  }));
  EXPECT_EQ(box.Shadow->geometry(), box.geometry().adjusted(-16, -16, 16, 16));
  const int closed = box.height();
  QImage frame = box.grab().toImage();
  // The one-pixel grey frame around the white body.
  EXPECT_EQ(frame.pixel(0, closed / 2), qRgb(127, 127, 127));
  EXPECT_EQ(frame.pixel(box.width() - 1, 60), qRgb(127, 127, 127));
  EXPECT_EQ(frame.pixel(30, 100), qRgb(255, 255, 255));
  QTest::mouseClick(box.sBtnDetail, Qt::LeftButton);
  EXPECT_EQ(box.height(), closed + 150);
  EXPECT_TRUE(box.DetailsShown());
  EXPECT_EQ(box.sBtnDetail->Caption(), "隐藏详细信息");
  EXPECT_EQ(box.moInfo->toPlainText(), "第一行\n第二行");
  vltest::qt::SaveShot(box.grab().toImage(), "msgdlg-kind4-details");
  QTest::mouseClick(box.sBtnDetail, Qt::LeftButton);
  EXPECT_EQ(box.height(), closed);
  EXPECT_EQ(box.sBtnDetail->Caption(), "显示详细信息");
  vltest::qt::SaveShot(box.grab().toImage(), "msgdlg-kind4");
}

}  // namespace

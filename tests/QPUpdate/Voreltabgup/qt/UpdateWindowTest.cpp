// The upgrade window on the off-screen platform, driven by its progress flow
// TfrmUpdate: download at half, installation, the two failures with the
// cancel button, the minimise button (the run goes on), the window's places
// and colours. Each stage is grabbed and kept as a screenshot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include "QPUpdate/Voreltabgup/f_QPEnvDownloadMgr.h"
#include "QPUpdate/Voreltabgup/qt/ModalSpeedButton.h"
#include "QPUpdate/Voreltabgup/qt/f_UpdateWindow.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "base/widgets/QtTestApp.h"
#include "base/widgets/f_KqmsImageButton.h"
#include "base/widgets/f_ShadowFrame.h"
#include "support/TestSupport.h"

namespace {

using namespace voreltabgup;

// Three packages of one product; the second half received.
void HalfwayList(TSQInfos& list) {
  TSQInfo& product = list.Add("reg", "P1");
  for (int i = 0; i < 3; ++i)
    product.AddPackage("http://127.0.0.1/p" + std::to_string(i), "", "100", "V01.0.00" + std::to_string(i),
                       "V01.0.00" + std::to_string(i + 1));
  list.ItemIndex = 0;
  list[0].CurrentPackage = 1;
}

bool IsReddish(QRgb p) { return qRed(p) > 180 && qGreen(p) < 120 && qBlue(p) < 120; }

int CountPixels(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& test) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (test(image.pixel(x, y))) ++n;
  return n;
}

class UpdateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    vltest::qt::EnsureApp();
    qpupdate::ConfigureUpgradeLog(vltest::TempDir() / "log", "svc", true);
    window = std::make_unique<TUpdateWindow>();
    form = std::make_unique<TfrmUpdate>(*window, [] { return true; });
    window->SetOnFormShow([this] { form->FormShow(); });
    window->SetOnCancel([this] { ++finishes; });
  }
  void TearDown() override {
    form.reset();
    window.reset();
    qpupdate::ResetUpgradeLog();
  }
  QImage Shot(const std::string& name) {
    QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    vltest::qt::SaveShot(image, name);
    return image;
  }
  std::unique_ptr<TUpdateWindow> window;
  std::unique_ptr<TfrmUpdate> form;
  int finishes = 0;
};

TEST_F(UpdateWindow, FormLaidOutAsDesigned) {
  EXPECT_EQ(window->size(), QSize(593, 396));
  EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(window->imgDownload->geometry(), QRect(52, 20, 220, 220));
  EXPECT_EQ(window->imgDownload->pixmap().size(), QSize(220, 220));
  EXPECT_TRUE(window->imgDownload->pixmap().hasAlphaChannel());
  EXPECT_EQ(window->imgBackgrd->pixmap().size(), QSize(593, 396));
  EXPECT_EQ(window->imgProgBack->geometry(), QRect(18, 320, 556, 18));
  EXPECT_EQ(window->lblStatus->geometry(), QRect(296, 200, 289, 49));
  EXPECT_EQ(window->lblStatus->palette().color(QPalette::WindowText), QColor(Qt::red));
  EXPECT_TRUE(window->lblStatus->wordWrap());
  EXPECT_EQ(window->lblStatus->alignment() & Qt::AlignVertical_Mask, Qt::AlignVCenter);
  EXPECT_EQ(window->PNGImageButtonEx1->geometry(), QRect(556, 4, 33, 29));
  EXPECT_EQ(window->btnCancel->geometry(), QRect(498, 352, 67, 30));
  EXPECT_EQ(window->btnCancel->Style(), bsNormal);
  EXPECT_EQ(window->btnCancel->HotTrackColor(), 0xB9610Eu);
  EXPECT_EQ(window->TrackWidth(), kProgressTrackWidth);
  // Centred on the screen.
  const QRect area = window->screen()->availableGeometry();
  EXPECT_LE(std::abs(window->geometry().center().x() - area.center().x()), 1);
  EXPECT_LE(std::abs(window->geometry().center().y() - area.center().y()), 1);
}

TEST_F(UpdateWindow, StagesOfARun) {
  EXPECT_FALSE(window->Shadow->FActive());
  form->SetForeground(true);
  ASSERT_TRUE(window->isVisible());
  // Showing switched the shadow on: it comes 20 ms later, 16 pixels
  // larger on every side.
  EXPECT_TRUE(window->Shadow->FPreActive());
  EXPECT_EQ(window->Shadow->ParentForm(), window.get());
  ASSERT_TRUE(vltest::WaitUntil([&] {
    QApplication::processEvents();
    return window->Shadow->FActive();
  }));
  EXPECT_EQ(window->Shadow->geometry(), window->geometry().adjusted(-16, -16, 16, 16));
  EXPECT_EQ(window->Shadow->Picture().size(), QSize(625, 428));
  // Showing ran the flow's FormShow: texts empty, bar 1 pixel, no cancel.
  EXPECT_TRUE(window->lblCurProg->text().isEmpty());
  EXPECT_EQ(window->imgProgFore->width(), 1);
  EXPECT_FALSE(window->btnCancel->isVisible());

  // Download at half.
  TSQInfos list;
  HalfwayList(list);
  ASSERT_TRUE(form->BeginDownloadNotice());
  form->DownloadProgress(list, 50, 100);
  form->UpdateProgress();
  EXPECT_EQ(window->lblCurProg->text(), "下载进度 50% ");
  EXPECT_EQ(window->lblCount->text(), "正在下载升级包...");
  EXPECT_EQ(window->imgProgFore->width(), 278);
  QImage shot = Shot("update-window-download-50");
  const QImage bar(":/voreltabgup/progress-bar.png");
  const QImage track(":/voreltabgup/progress-track.png");
  const int row = 329;
  EXPECT_EQ(shot.pixel(18, row), bar.pixel(0, 9) | 0xff000000);
  EXPECT_EQ(shot.pixel(18 + 277, row), bar.pixel(0, 9) | 0xff000000);
  EXPECT_EQ(shot.pixel(18 + 278, row), track.pixel(0, 9));
  EXPECT_EQ(shot.pixel(18 + 555, row), track.pixel(0, 9));
  // The percentage text is drawn left of the track, above it.
  EXPECT_GT(CountPixels(shot, QRect(18, 280, 120, 17), [](QRgb p) { return qGray(p) < 100; }), 20);
  EXPECT_FALSE(window->btnCancel->isVisible());

  // Installation.
  TInstallProgressProduct product;
  product.OrderNo = 0;
  product.FileIndex = 1;
  product.FileCount = 4;
  form->InstallProgress(0, 2, &product);
  form->UpdateProgress();
  EXPECT_EQ(window->lblCount->text(), "正在安装升级包...");
  // Half of the first of two products: 12.5 % rounds to the even 12.
  EXPECT_EQ(window->lblCurProg->text(), "安装进度 12%");
  EXPECT_EQ(window->imgProgFore->width(), 12 * 556 / 100);
  Shot("update-window-install");

  // Installation failure: the red text and the cancel button.
  form->InstallProgress(14, 2, nullptr);
  form->UpdateProgress();
  EXPECT_TRUE(window->lblStatus->text().startsWith("安装失败\n"));
  ASSERT_TRUE(window->btnCancel->isVisible());
  shot = Shot("update-window-install-failed");
  EXPECT_GT(CountPixels(shot, window->lblStatus->geometry(), IsReddish), 30);
  // The cancel button in its colour $CA8B42 with white text.
  const QRect cancel = window->btnCancel->geometry();
  EXPECT_EQ(shot.pixel(cancel.left() + 3, cancel.top() + 3), qRgb(0x42, 0x8B, 0xCA));
  EXPECT_GT(CountPixels(shot, cancel, [](QRgb p) { return qGray(p) > 200; }), 10);
  QTest::mouseClick(window->btnCancel, Qt::LeftButton);
  EXPECT_EQ(finishes, 1);
}

TEST_F(UpdateWindow, DownloadFailureShowsItsTextAndTheCancelButton) {
  form->SetForeground(true);
  TSQInfos list;
  HalfwayList(list);
  ASSERT_TRUE(form->BeginDownloadNotice());
  form->DownloadFailed();
  form->UpdateProgress();
  EXPECT_EQ(window->lblStatus->text(), "下载失败，请检查网络连接后重试。\n如果问题仍然存在，请联系软件开发商。");
  EXPECT_TRUE(window->btnCancel->isVisible());
  const QImage shot = Shot("update-window-download-failed");
  EXPECT_GT(CountPixels(shot, window->lblStatus->geometry(), IsReddish), 30);
  // Further notices of the run change nothing.
  EXPECT_FALSE(form->BeginDownloadNotice());
  // Showing the window again starts clean.
  window->HideWindow();
  form->SetForeground(false);
  form->SetForeground(true);
  EXPECT_FALSE(window->btnCancel->isVisible());
  EXPECT_TRUE(window->lblStatus->text().isEmpty());
}

TEST_F(UpdateWindow, MinimiseButtonMinimisesWhileTheRunGoesOn) {
  form->SetForeground(true);
  auto* button = window->PNGImageButtonEx1;
  // Hover, press and release: the button shows its state images.
  const QRect place = button->geometry();
  button->hide();
  const QImage under = window->grab(place).toImage().convertToFormat(QImage::Format_ARGB32);
  button->show();
  auto expected = [&](const char* resource) {
    QImage image = under;
    QPainter(&image).drawImage(0, 0, QImage(resource));
    return image;
  };
  auto grabbed = [&] { return window->grab(place).toImage().convertToFormat(QImage::Format_ARGB32); };
  EXPECT_EQ(grabbed(), expected(":/voreltabgup/minimise-normal.png"));
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(button, &enter);
  EXPECT_EQ(grabbed(), expected(":/voreltabgup/minimise-over.png"));
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(grabbed(), expected(":/voreltabgup/minimise-down.png"));
  vltest::qt::SaveShot(grabbed(), "update-window-minimise-pressed");
  EXPECT_FALSE(window->isMinimized());
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(5, 5));
  // No PngUp: the hover image after the release.
  EXPECT_EQ(grabbed(), expected(":/voreltabgup/minimise-over.png"));
  EXPECT_TRUE(window->isMinimized());
  EXPECT_EQ(finishes, 0);
  // The run goes on: the next notice reaches the minimised window.
  TSQInfos list;
  HalfwayList(list);
  ASSERT_TRUE(form->BeginDownloadNotice());
  form->DownloadProgress(list, 50, 100);
  form->UpdateProgress();
  EXPECT_EQ(window->imgProgFore->width(), 278);
  // The download notices of the foreground run leave it minimised.
  TDownloadRec record;
  for (uint8_t step : {uint8_t(dsBegin), uint8_t(dsWorking), uint8_t(dsWorking)}) {
    record.Step = step;
    form->DoDownloadNotify(record);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->isMinimized());
  }
  // Only a new foreground after the end of the old one shows it again.
  form->SetForeground(false);
  EXPECT_FALSE(window->isVisible());
  form->SetForeground(true);
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->isMinimized());
  // A disabled button does not minimise.
  window->ShowWindow();
  EXPECT_FALSE(window->isMinimized());
  button->setEnabled(false);
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(window->isMinimized());
}

}  // namespace

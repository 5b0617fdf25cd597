// The drop shadow follows its form on the off-screen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QWidget>
#include <memory>

#include "QtTestApp.h"
#include "base/widgets/f_ShadowFrame.h"

namespace {
using widgets::TFormShadow;

TEST(FormShadow, FollowsTheFormsMoveResizeAndVisibility) {
  vltest::qt::EnsureApp();
  auto form = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
  form->setGeometry(100, 80, 200, 120);
  auto* shadow = new TFormShadow(form.get());
  const QPointer<TFormShadow> alive(shadow);
  shadow->SetParentForm(form.get());
  EXPECT_FALSE(shadow->FActive());
  form->show();
  EXPECT_FALSE(shadow->isVisible());

  shadow->SetActive(true);
  const int s = TFormShadow::kShadowSize;
  EXPECT_TRUE(shadow->FActive());
  EXPECT_TRUE(shadow->isVisible());
  EXPECT_EQ(shadow->geometry(), QRect(100 - s, 80 - s, 200 + 2 * s, 120 + 2 * s));

  form->move(300, 200);
  QApplication::processEvents();
  EXPECT_EQ(shadow->geometry(), QRect(300 - s, 200 - s, 200 + 2 * s, 120 + 2 * s));
  form->resize(250, 90);
  QApplication::processEvents();
  EXPECT_EQ(shadow->geometry(), QRect(300 - s, 200 - s, 250 + 2 * s, 90 + 2 * s));

  // The shadow: dark next to the form, fading outward, clear at its edge.
  const QImage picture = shadow->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  QImage composed(picture.size(), QImage::Format_ARGB32);
  composed.fill(Qt::white);
  {
    QPainter painter(&composed);
    painter.drawImage(0, 0, picture);
    painter.drawImage(s, s, form->grab().toImage());
  }
  vltest::qt::SaveShot(composed, "form-shadow");
  EXPECT_EQ(qAlpha(picture.pixel(picture.width() / 2, 0)), 0);
  EXPECT_GT(qAlpha(picture.pixel(picture.width() / 2, s - 1)), qAlpha(picture.pixel(picture.width() / 2, s / 2)));

  form->hide();
  EXPECT_FALSE(shadow->isVisible());
  form->show();
  EXPECT_TRUE(shadow->isVisible());
  form->showMinimized();
  QApplication::processEvents();
  EXPECT_FALSE(shadow->isVisible());
  EXPECT_TRUE(shadow->FActive());
  form->showNormal();
  QApplication::processEvents();
  EXPECT_TRUE(shadow->isVisible());

  shadow->SetActive(false);
  EXPECT_FALSE(shadow->isVisible());
  EXPECT_FALSE(shadow->FActive());

  // Freed with the form.
  form.reset();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
}

}  // namespace

// The drop shadow follows its form on the off-screen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QWidget>
#include <atomic>
#include <memory>
#include <thread>

#include "platform/MessageWindow.h"
#include "support/TestSupport.h"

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

bool WaitWithEvents(const std::function<bool()>& condition) {
  return vltest::WaitUntil([&] {
    QApplication::processEvents();
    return condition();
  });
}

TEST(FormShadow, FrameworkOptionsDelayTheShowAnswer2028AndComeBackOnTheCursor) {
  vltest::qt::EnsureApp();
  auto form = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
  form->setGeometry(120, 90, 220, 140);
  form->show();
  auto* shadow = new TFormShadow(form.get(), TFormShadow::FrameworkOptions());
  shadow->SetParentForm(form.get());
  ASSERT_NE(shadow->Handle(), 0u);
  const int s = TFormShadow::kShadowSize;

  // Switched on: the wish is recorded at once, the shadow comes after the
  // delay, placed where the form is by then.
  shadow->SetActive(true);
  EXPECT_TRUE(shadow->FPreActive());
  EXPECT_FALSE(shadow->FActive());
  form->move(240, 160);
  QApplication::processEvents();
  EXPECT_FALSE(shadow->isVisible()) << "moves during the delay do not show it";
  ASSERT_TRUE(WaitWithEvents([&] { return shadow->FActive(); }));
  EXPECT_TRUE(shadow->isVisible());
  EXPECT_EQ(shadow->geometry(), QRect(240 - s, 160 - s, 220 + 2 * s, 140 + 2 * s));

  // Switching off at once cancels a pending show.
  shadow->SetActive(false);
  shadow->SetActive(true);
  shadow->SetActive(false);
  EXPECT_FALSE(shadow->isVisible());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  QApplication::processEvents();
  EXPECT_FALSE(shadow->FActive());
  EXPECT_FALSE(shadow->isVisible());
  shadow->SetActive(true);
  ASSERT_TRUE(WaitWithEvents([&] { return shadow->isVisible(); }));

  // 2028 from another thread (through the message layer) rebuilds the
  // shadow at the form, wherever the shadow window was put.
  shadow->move(0, 0);
  std::atomic<bool> answered{false};
  std::thread sender([&] {
    answered = platform::SendMessageTimeout(shadow->Handle(), TFormShadow::kResetMessage, 0, 0,
                                            std::chrono::seconds(5))
                   .ok();
  });
  EXPECT_TRUE(WaitWithEvents([&] { return answered.load(); }));
  sender.join();
  EXPECT_EQ(shadow->ResetCount(), 1);
  EXPECT_EQ(shadow->geometry(), QRect(240 - s, 160 - s, 220 + 2 * s, 140 + 2 * s));
  // Another message is answered and ignored.
  answered = false;
  std::thread other([&] {
    answered = platform::SendMessageTimeout(shadow->Handle(), 2029, 0, 0, std::chrono::seconds(5)).ok();
  });
  EXPECT_TRUE(WaitWithEvents([&] { return answered.load(); }));
  other.join();
  EXPECT_EQ(shadow->ResetCount(), 1);

  // The cursor over the form brings back a shadow the window system hid;
  // a hidden form keeps it hidden.
  shadow->hide();
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(form.get(), &enter);
  EXPECT_TRUE(shadow->isVisible());
  form->hide();
  EXPECT_FALSE(shadow->isVisible());
  QApplication::sendEvent(form.get(), &enter);
  EXPECT_FALSE(shadow->isVisible());
  form->show();
  EXPECT_TRUE(shadow->isVisible());

  // Without the option the cursor changes nothing.
  auto plainForm = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
  plainForm->setGeometry(400, 300, 100, 80);
  plainForm->show();
  auto* plain = new TFormShadow(plainForm.get());
  plain->SetParentForm(plainForm.get());
  EXPECT_EQ(plain->Handle(), 0u);
  plain->SetActive(true);
  EXPECT_TRUE(plain->isVisible()) << "no delay by default";
  plain->hide();
  QApplication::sendEvent(plainForm.get(), &enter);
  EXPECT_FALSE(plain->isVisible());
}

}  // namespace

// A drop shadow for a borderless window: a translucent, frameless companion
// window behind the form that paints a soft shadow around it and follows
// the form's moves, resizes, showing, hiding and minimising. Where the
// window system cannot blend translucent windows (X11 without a compositing
// manager) the shadow stays hidden.
//
// Programs differ in a few points, chosen by TShadowOptions; the defaults
// show the shadow at once and answer no messages.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "platform/MessageWindow.h"

class QTimer;

namespace widgets {

struct TShadowOptions {
  // Time between switching the shadow on and its showing; 0 shows it at
  // once. After the delay the shadow is placed at the form's geometry of
  // that moment and shown behind it, however the form moved meanwhile.
  int showDelayMs = 0;
  // The form's activation and the cursor entering the form show the shadow
  // again behind the form while the form is showing (and hide it when the
  // form is not), as the window system may have hidden or restacked it.
  bool cursorShows = false;
  // The shadow has a message window of its own (class "TFormShadow") that
  // answers message 2028 by rebuilding the shadow at the form (ResetShadow).
  bool answersReset = false;
};

class TFormShadow : public QWidget {
  Q_OBJECT

 public:
  // The width of the shadow around the form, in pixels.
  static constexpr int kShadowSize = 12;

  // The message that rebuilds the shadow (with TShadowOptions::answersReset).
  static constexpr uint32_t kResetMessage = 2028;
  // What the browser framework's windows use: a 200 ms show delay, the
  // cursor messages and message 2028.
  static TShadowOptions FrameworkOptions();

  // Hidden and not yet attached to a form. The owner frees it.
  explicit TFormShadow(QWidget* owner = nullptr);
  TFormShadow(QWidget* owner, const TShadowOptions& options);
  ~TFormShadow() override;

  const TShadowOptions& Options() const { return FOptions; }
  // The shadow's message window; 0 without TShadowOptions::answersReset.
  platform::WindowHandle Handle() const;

  // Attaches the shadow to `form` (nullptr detaches it): takes the form's
  // position and size and follows it from then on.
  void SetParentForm(QWidget* form);
  QWidget* ParentForm() const { return FForm; }
  // Shows the shadow behind the form (true) or hides it (false).
  void SetActive(bool value);
  // Rebuilds the shadow at the form's current geometry (the framework's
  // windows ask for it when they get their shadow back after minimising).
  void ResetShadow();
  // Whether the shadow is switched on (with a show delay: once the delay
  // has passed).
  bool FActive() const { return FActiveValue; }
  // The owner's last wish (SetActive's last value).
  bool FPreActive() const { return FPreActiveValue; }
  // How often the shadow was rebuilt by ResetShadow.
  int ResetCount() const { return FResetCount; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // Matches the form's geometry and visibility.
  void Follow();
  void OnShowTimer();

  TShadowOptions FOptions;
  QPointer<QWidget> FForm;
  bool FActiveValue = false;
  bool FPreActiveValue = false;
  int FResetCount = 0;
  QTimer* FShowTimer = nullptr;
  std::unique_ptr<platform::MessageWindow> FWindow;
};

}  // namespace widgets

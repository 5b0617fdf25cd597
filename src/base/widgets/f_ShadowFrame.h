// A drop shadow for a borderless window: a translucent, frameless,
// click-through companion window 16 pixels larger than the form on every
// side, kept just below it. An event filter on the form follows its moves,
// resizes, showing, hiding, minimising and activation; the picture is the
// blurred template of TShadowPicture cut for the form's size, with the
// form's own image pasted into its centre 200 ms after a change. Where the
// window system cannot blend translucent windows (X11 without a compositing
// manager) the shadow window stays hidden.
//
// Programs differ in a few points, chosen by TShadowOptions; the defaults
// are the update service's.
#pragma once

#include <QColor>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "base/widgets/f_ShadowPicture.h"
#include "platform/MessageWindow.h"

class QTimer;

namespace widgets {

struct TShadowOptions {
  // Time between switching the shadow on (Active true) and its showing.
  int showDelayMs = 20;
  // The cursor entering or changing over the form is taken like the form's
  // activation, and both show the shadow only while the form is showing
  // (and hide it otherwise), as the window system may have hidden or
  // restacked it.
  bool cursorShows = false;
  // The shadow has a message window of its own (class "TFormShadow") that
  // answers message 2028 by rebuilding the shadow at the form (ResetShadow).
  bool answersReset = false;
  // The shadow is placed and shown at the form's position whenever the
  // show timer switches it on, after every RefreshFormFrame and on every
  // move, whatever flags the placement carried before.
  bool forcedPlacement = false;
};

class TFormShadow : public QWidget {
  Q_OBJECT

 public:
  // The width of the shadow around the form, in pixels.
  static constexpr int kShadowSize = TShadowPicture::kMargin;
  // The message that rebuilds the shadow (with TShadowOptions::answersReset).
  static constexpr uint32_t kResetMessage = 2028;

  // Placement flags, as a window-position record carries them.
  static constexpr uint32_t SWP_NOSIZE = 0x1;
  static constexpr uint32_t SWP_NOMOVE = 0x2;
  static constexpr uint32_t SWP_NOZORDER = 0x4;
  static constexpr uint32_t SWP_NOACTIVATE = 0x10;
  static constexpr uint32_t SWP_FRAMECHANGED = 0x20;
  static constexpr uint32_t SWP_SHOWWINDOW = 0x40;
  static constexpr uint32_t SWP_HIDEWINDOW = 0x80;

  // What the browser framework's windows use: a 200 ms show delay, the
  // cursor rule, message 2028 and the forced placement.
  static TShadowOptions FrameworkOptions();
  // What the chooser's dialog uses: the cursor rule.
  static TShadowOptions ChooserOptions();

  // Hidden and not yet attached to a form; freed with `owner` (when given).
  explicit TFormShadow(QWidget* owner = nullptr);
  TFormShadow(QWidget* owner, const TShadowOptions& options);
  ~TFormShadow() override;

  const TShadowOptions& Options() const { return FOptions; }
  // The shadow's message window; 0 without TShadowOptions::answersReset.
  platform::WindowHandle Handle() const;

  // Attaches the shadow to `form` (nullptr detaches it).
  void SetParentForm(QWidget* form);
  QWidget* ParentForm() const { return FForm; }
  // true: the shadow comes after the show delay; false: hidden at once.
  void SetActive(bool value);
  // Whether the shadow is switched on (after the show delay).
  bool FActive() const { return FActiveValue; }
  // The owner's latest wish (SetActive's last value).
  bool FPreActive() const { return FPreActiveValue; }
  int ShadowOffset() const { return FShadowOffset; }
  // Shifts the shadow right and down.
  void SetShadowOffset(int value);
  QColor ShadowColor() const { return FPicture.ShadowColor(); }
  // Takes effect in the template, which is built once.
  void SetShadowColor(const QColor& value);
  int BlurAmount() const { return FPicture.BlurAmount(); }
  void SetBlurAmount(int value) { FPicture.SetBlurAmount(value); }

  // Replays a change of nothing at the form (no move, no size, no z-order):
  // the form's follow rules place the shadow; `flags` may add
  // SWP_SHOWWINDOW or SWP_HIDEWINDOW.
  void RefreshFormFrame(uint32_t flags);
  // Rebuilds the shadow at the form's current geometry (the framework's
  // windows ask for it when they get their shadow back after minimising).
  void ResetShadow();

  // The shadow's picture (premultiplied ARGB), as the window paints it.
  const QImage& Picture() const { return FPicture.Picture(); }
  // How often the picture was built, the show timer was started and the
  // form's image was taken.
  int Builds() const { return FPicture.Builds(); }
  int ShowTimerStarts() const { return FShowTimerStarts; }
  int FormImages() const { return FFormImages; }
  // How often the shadow was rebuilt by ResetShadow.
  int ResetCount() const { return FResetCount; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // A change of the form's place, size, stacking or visibility.
  struct TWindowPos {
    bool insertAfter = false;
    int x = 0, y = 0, cx = 0, cy = 0;
    uint32_t flags = 0;
    // The form's size before the change; -1: its size now.
    int oldWidth = -1, oldHeight = -1;
  };
  enum class TTimerJob { Show, Repaint, Watchdog };

  bool FormShowing() const;
  bool FormNormal() const;
  void ShowShadowWindow();
  void HideShadowWindow();
  void PlaceShadow(int x, int y);
  void SetShowdownPos(int x, int y, bool forceShow, uint32_t flags);
  void BuildForSize(int width, int height);
  void FormChanging(const TWindowPos& p);
  void FormChanged(const TWindowPos& p);
  // The form's change as the form's messages would report it.
  void FormPosChange(const TWindowPos& p);
  void HandleSize();
  void StartTimer(TTimerJob job, int ms);
  void OnTimer();
  void OnShowTimer();
  void OnRepaintTimer();
  void OnWatchdog();
  void ScheduleRepaint();
  void PaintFormImage();
  void Detach();

  TShadowOptions FOptions;
  QPointer<QWidget> FForm;
  uint32_t FShowFlag = SWP_SHOWWINDOW;
  bool FActiveValue = false;
  bool FPreActiveValue = false;
  bool FNeedCheckedWnd = false;
  int FShadowOffset = 0;
  int FPreWidth = 0, FPreHeight = 0;
  QSize FFormBmpSize;
  TShadowPicture FPicture;
  QTimer* FUpdateShadowTimer = nullptr;
  TTimerJob FTimerJob = TTimerJob::Show;
  int FShowTimerStarts = 0;
  int FFormImages = 0;
  int FResetCount = 0;
  std::unique_ptr<platform::MessageWindow> FWindow;
};

}  // namespace widgets

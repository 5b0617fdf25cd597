// TZoomForm: moves and resizes a borderless form by dragging one of its
// controls. It takes over the control's mouse events; while the user drags,
// a frame form (a separate borderless top-most window showing only a red
// outline) shows the new bounds, and the form takes them when the mouse is
// released. Sizing keeps the form at least 100 x 100. A move can also be
// started from another object of the form (`EnableWindowMove`), driven by
// the mouse events (`RMAuto`) or by a 100 ms timer that follows the held
// button (`RMHandwork`). The framework's own windows size themselves by
// their hit test and make no TZoomForm.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <optional>

namespace hostara {

enum TRunMode { RMAuto = 0, RMHandwork = 1 };

// The frame form: frameless, stay-on-top, never activated and never taking
// the mouse; only a red outline of `kLine` pixels is part of the window,
// so whatever lies inside shows through, with or without a compositor.
class TZoomBorder : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kLine = 1;
  static QColor Color();

  TZoomBorder();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
};

class TZoomForm : public QObject {
  Q_OBJECT

 public:
  static constexpr int kBand = 8;
  static constexpr int kMinWidth = 100;
  static constexpr int kMinHeight = 100;
  static constexpr int kTimerInterval = 100;  // ms between the timer's checks
  static constexpr int kSwitchOffGuard = 600;  // ms after switching off before a move may start

  explicit TZoomForm(QObject* owner = nullptr);
  ~TZoomForm() override;

  // The hit code (10-17, or -1 inside) of control point (x, y) in a control
  // `width` x `height`; coordinates below 1 count as 1.
  static int HitCode(int width, int height, int x, int y);
  // The form's new bounds when a drag in direction `dir` went from `from`
  // to `to` (control coordinates).
  static QRect SizeRect(const QRect& form, int dir, QPoint from, QPoint to);

  // Takes over the mouse of `control` (nullptr gives it back) and enables
  // sizing.
  void SetMouseEventControl(QWidget* control);
  // Starts a move at (x, y): without an object the point is in the
  // control's coordinates; with one, in `object`'s.
  void EnableWindowMove(QWidget* object, int x, int y);
  // Begins tracking the mouse from control point (x, y).
  void BeginControl(int x, int y);
  // The frame for a resize by the drag's direction to control point (x, y).
  void DrawSizeRect(int x, int y);
  // The frame for a move to control point (x, y); `force` shows it.
  void MoveWindow(int x, int y, bool force);
  // The form takes the showing frame's bounds (only its place when
  // `onlyMove`): the ones this component last gave the frame, not what the
  // frame window reports, which may lag behind; the frame is hidden
  // afterwards.
  void SetFormBound(bool onlyMove);
  // Hides the frame.
  void ClearSizeRect();
  // The next move shows the frame even before the mouse left its start.
  void ForceShowBoard();

  // Switches sizing (and moving) on or off.
  void SetTranSizeEnable(bool enable);
  bool TranSizeEnable() const { return FTranSizeEnable; }
  void SetRunMode(TRunMode mode) { FRunMode = mode; }
  TRunMode RunMode() const { return FRunMode; }

  // The frame form (nullptr before sizing was first enabled).
  QWidget* Frame() const { return Fborder; }
  bool IsControling() const { return FIsControling; }
  bool IsMoving() const { return FFormMoveAction; }
  bool TimerActive() const { return FChkEnable->isActive(); }
  // The form moved or resized: the outermost window of the control.
  QWidget* Form() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ControlMouseDown(QWidget* control, QPoint p);
  bool ControlMouseMove(QWidget* control, QPoint p, Qt::MouseButtons buttons);
  bool ControlMouseUp(QWidget* control);
  // The frame for a resize / move to control point (x, y).
  QRect SizeTarget(int x, int y) const;
  QRect MoveTarget(int x, int y) const;
  // Gives the frame window `r`.
  void PlaceFrame(const QRect& r);
  void OnTimer();
  void ReleaseCapture();
  void ShowFrame();

  int FMinWidth = kMinWidth;
  int FMinHeight = kMinHeight;
  int FOldX = 0, FOldY = 0, FX = 0, FY = 0;
  bool FReSizeing = false;
  std::optional<std::chrono::steady_clock::time_point> FpreOptTime;  // the last switch-off; none: never
  QTimer* FChkEnable;  // child "FChkEnable", stopped at start
  TRunMode FRunMode = RMAuto;
  bool FTranSizeEnable = false;
  TZoomBorder* Fborder = nullptr;
  QRect FFrameRect;  // the bounds last given to the frame
  QPointer<QWidget> FControlObj;
  QPoint FMovingPos{-1, -1};
  QPoint FPreMovingPos{-1, -1};
  QPoint FScreenPos{-1, -1};
  bool FFormMoveAction = false;
  int FmouoseDir = -1;
  bool FEnableShowRect = false;
  bool FIsControling = false;
};

}  // namespace hostara

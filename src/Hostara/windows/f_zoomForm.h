// TZoomForm: moves and resizes a borderless form by dragging one of its
// controls. While the mouse is held a rubber-band frame shows the new
// bounds; the form takes them when the mouse is released. Sizing keeps the
// form at least 100 x 100. The framework's own windows size themselves by
// their hit test and make no TZoomForm.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

class QRubberBand;

namespace hostara {

class TZoomForm : public QObject {
  Q_OBJECT

 public:
  static constexpr int kBand = 8;
  static constexpr int kMinWidth = 100;
  static constexpr int kMinHeight = 100;

  explicit TZoomForm(QObject* owner = nullptr);
  ~TZoomForm() override;

  // The hit code (10-17, or -1 inside) of control point (x, y) in a control
  // `width` x `height`; coordinates below 1 count as 1.
  static int HitCode(int width, int height, int x, int y);
  // The form's new bounds when a drag in direction `dir` went from `from`
  // to `to` (control coordinates).
  static QRect SizeRect(const QRect& form, int dir, QPoint from, QPoint to);

  // Takes over the mouse of `control` (nullptr gives it back).
  void SetMouseEventControl(QWidget* control);
  // The frame shown during a drag (nullptr when none was shown yet).
  QRubberBand* Frame() const { return Fborder; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* Form() const;

  QPointer<QWidget> FControlObj;
  QRubberBand* Fborder = nullptr;
  QPoint FStart;
  int FmouoseDir = -1;
  bool FIsControling = false;
};

}  // namespace hostara

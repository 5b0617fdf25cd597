// A drop shadow for a borderless window: a translucent, frameless companion
// window behind the form that paints a soft shadow around it and follows
// the form's moves, resizes, showing, hiding and minimising. Where the
// window system cannot blend translucent windows (X11 without a compositing
// manager) the shadow stays hidden.
#pragma once

#include <QPointer>
#include <QWidget>

namespace widgets {

class TFormShadow : public QWidget {
  Q_OBJECT

 public:
  // The width of the shadow around the form, in pixels.
  static constexpr int kShadowSize = 12;

  // Hidden and not yet attached to a form. The owner frees it.
  explicit TFormShadow(QWidget* owner = nullptr);
  ~TFormShadow() override;

  // Attaches the shadow to `form` (nullptr detaches it): takes the form's
  // position and size and follows it from then on.
  void SetParentForm(QWidget* form);
  QWidget* ParentForm() const { return FForm; }
  // Shows the shadow behind the form (true) or hides it (false).
  void SetActive(bool value);
  // Rebuilds the shadow at the form's current geometry (the framework's
  // windows ask for it when they get their shadow back after minimising).
  void ResetShadow() { Follow(); }
  // Whether the shadow is switched on.
  bool FActive() const { return FActiveValue; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // Matches the form's geometry and visibility.
  void Follow();

  QPointer<QWidget> FForm;
  bool FActiveValue = false;
};

}  // namespace widgets

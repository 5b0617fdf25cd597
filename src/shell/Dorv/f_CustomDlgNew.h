// The chooser's dialog: a borderless 419 x 246 window with a title bar (the
// question, a close button) and two large buttons, one for the portable
// disk's environment and one for the environment installed on this
// computer. It carries a drop shadow and is dragged by its title bar.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QWidget>

#include "base/widgets/f_KqmsImageButton.h"
#include "base/widgets/f_ShadowFrame.h"

namespace dorv {

class Tfrm_CustomDlgNew : public QDialog {
  Q_OBJECT

 public:
  // The modal results of the buttons.
  static constexpr int mrYes = 6;     // the disk's environment
  static constexpr int mrNo = 7;      // the installed environment
  static constexpr int mrCancel = 2;  // closed

  explicit Tfrm_CustomDlgNew(QWidget* owner = nullptr);
  ~Tfrm_CustomDlgNew() override;

  // Sets the window title and shows it in the title bar.
  void SetTitle(const QString& title);

  // The choice a modal result stands for: 1 (yes), 0 (no) or -1.
  static int ChoiceOf(int modalResult);

  QWidget* pnlBody = nullptr;
  QWidget* pnl_Titile = nullptr;
  QLabel* lblSysTitle = nullptr;
  QWidget* kqmsPnlTopRight = nullptr;
  widgets::TPNGImageButton* sbtn_restore = nullptr;
  widgets::TPNGImageButton* sbtn_Max = nullptr;
  widgets::TPNGImageButton* sbtn_Close = nullptr;
  QWidget* pnl_client = nullptr;
  widgets::TPNGImageButtonEx* PNGImageButtonEx1 = nullptr;
  widgets::TPNGImageButtonEx* PNGImageButtonEx2 = nullptr;
  QWidget* pnl_bottom = nullptr;
  widgets::TFormShadow* FormShadow = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate();
  void FormActivate();
  void sbtn_MaxClick();
  void sbtn_restoreClick();
};

// The dialog's fonts: the family of the design where installed, else a CJK
// sans-serif font of this machine.
QFont DialogFont(int pixelSize, bool bold = false);

}  // namespace dorv

// Tfrm_MsgDlg: the update service's own modal message box. A borderless tool
// window (no taskbar button) with a one-pixel grey frame, a coloured title
// bar that drags the box, an icon, the message, up to three skinned buttons
// and a collapsible details pane. Kinds and answers:
//
//   0 information, 1 error, 2 warning: "确定(&O)" -> 1
//   3 confirm: "确定(&O)" -> 1, "取消" -> 3
//   4 confirm: "是(&Y)" -> 1, "否(&N)" -> 2, "取消" -> 3
//   5 confirm: "是(&Y)" -> 1, "否(&N)" -> 3
//
// Escape, or a caller that closes the box with the cancel result, gives 3.
// The box is as wide as its message asks (MessageWidth) and 150 pixels
// higher while its details show.
#pragma once

#include <QDialog>
#include <QPointer>

class QLabel;
class QTextEdit;

namespace widgets {
class TFormShadow;
}

namespace voreltabgup {

class TModalSpeedButton;

// How the message label of width `w` at left `l` sizes the box.
struct TMsgWidth {
  int WindowWidth = 300;
  bool Wrapped = false;
  int LabelWidth = 0;  // the label's width when wrapped, else w
  int Lines = 1;       // text lines when wrapped
};
TMsgWidth MessageWidth(int w, int l);

class Tfrm_MsgDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kDetailHeight = 150;

  // A box of `kind` (0-5) with `text` and `details`, laid out and centred,
  // not yet shown.
  Tfrm_MsgDlg(int kind, const QString& text, const QString& details);
  ~Tfrm_MsgDlg() override;

  // Shows the box modal and answers 1, 2 or 3 as the kinds list.
  int Execute();

  bool HasDetails() const { return FHasDetails; }
  bool DetailsShown() const;
  // The details button's action: shows or hides the details pane.
  void ToggleDetails();

  QLabel* lblMsg = nullptr;
  QLabel* lblSysTitle = nullptr;
  QWidget* pnl_body = nullptr;
  QWidget* pnl_title = nullptr;
  QWidget* pnlMsg = nullptr;
  QWidget* pnlDetail = nullptr;
  QWidget* pnlButton = nullptr;
  QTextEdit* moInfo = nullptr;
  QLabel* imgInfo = nullptr;
  QLabel* imgError = nullptr;
  QLabel* imgWarn = nullptr;
  QLabel* imgConfirm = nullptr;
  TModalSpeedButton* sBtnLeft = nullptr;
  TModalSpeedButton* sBtnCenter = nullptr;
  TModalSpeedButton* sBtnRight = nullptr;
  TModalSpeedButton* sBtnDetail = nullptr;
  widgets::TFormShadow* Shadow = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Pressed(int button);
  void SetHeight();
  void Arrange();

  int FKind = 0;
  bool FHasDetails = false;
  int FButton = 0;
};

// Shows a box and answers as Tfrm_MsgDlg::Execute; the box is freed first.
int ShowMsgDlg(int kind, const QString& text, const QString& details = {});
// The same, with the open box kept in `ref` (so that another handler can
// close it with reject(), the cancel result); `ref` is empty afterwards.
int ShowMsgDlgRef(QPointer<Tfrm_MsgDlg>& ref, int kind, const QString& text, const QString& details = {});

}  // namespace voreltabgup

// TUpdateWindow: the upgrade window on Qt Widgets, the view of the progress
// flow TfrmUpdate. A frameless, always-on-top window of 593 x 396 centred on
// the screen: background, download picture, the fixed warning, the stage
// text, the red failure text, the percentage text, the progress track with
// its bar, the minimise button and the cancel button that shows after a
// failure. A left press on the background or the picture drags the window;
// the minimise button only minimises (the run goes on); the cancel button
// asks the owner to finish the update. Showing the window switches its
// shadow on.
#pragma once

#include <QWidget>
#include <functional>

#include "QPUpdate/Voreltabgup/f_UpdateForm.h"

class QLabel;

namespace widgets {
class TFormShadow;
class TPNGImageButtonEx;
}  // namespace widgets

namespace voreltabgup {

class TModalSpeedButton;

class TUpdateWindow : public QWidget, public IUpdateView {
  Q_OBJECT

 public:
  TUpdateWindow();
  ~TUpdateWindow() override;

  // Runs when the window comes up (the flow's FormShow).
  void SetOnFormShow(std::function<void()> handler) { FOnFormShow = std::move(handler); }
  // Runs on the cancel button (FinishUpdate(true) of the owner).
  void SetOnCancel(std::function<void()> handler) { FOnCancel = std::move(handler); }

  // IUpdateView.
  void SetCountText(const std::string& text) override;
  void SetCurProgText(const std::string& text) override;
  void SetStatusText(const std::string& text) override;
  void SetBarWidth(int width) override;
  int TrackWidth() const override;
  void SetCancelVisible(bool visible) override;
  bool IsVisible() const override;
  void ShowWindow() override;
  void HideWindow() override;
  void MinimiseWindow() override;

  QLabel* imgBackgrd = nullptr;
  QLabel* imgDownload = nullptr;
  QLabel* imgInstall = nullptr;
  QLabel* lblCaption = nullptr;
  QLabel* lblWarning = nullptr;
  QLabel* lblCount = nullptr;
  QLabel* lblStatus = nullptr;
  QLabel* lblCurProg = nullptr;
  QLabel* imgProgBack = nullptr;
  QLabel* imgProgFore = nullptr;
  widgets::TPNGImageButtonEx* PNGImageButtonEx1 = nullptr;
  TModalSpeedButton* btnCancel = nullptr;
  widgets::TFormShadow* Shadow = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> FOnFormShow;
  std::function<void()> FOnCancel;
};

}  // namespace voreltabgup

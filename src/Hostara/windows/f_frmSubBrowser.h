// TfrmSubBrowser: every visible browser window (the first window of a host,
// windows that pages open, modal windows, embedded windows, pop-up
// bubbles). Adds to TMainForm the registration with the main form, the
// tray icon of the application's main window with close-to-tray and the
// close confirmation, the focus hand-back of pop-up bubbles, click
// forwarding of embedded windows, the tray blink while bubbles are open and
// the debug buttons.
#pragma once

#include <QTimer>
#include <chrono>

#include "Hostara/windows/f_mainForm.h"

class QPushButton;

namespace hostara {

// Opens the developer window of `view` (once; later calls bring it up).
void ShowDevTools(TMyBrowser* view);

class TfrmSubBrowser : public TMainForm {
  Q_OBJECT

 public:
  TfrmSubBrowser(const TOpenNewFormSet& set, TProcWebBrowserEventEx onWebEvent);
  ~TfrmSubBrowser() override;

  // The application's main window (the first window when the host did not
  // make the hidden form its main form); nullptr when none.
  static TfrmSubBrowser* AppMainForm();
  static void SetAppMainForm(TfrmSubBrowser* form);

  // Close-to-tray of the application's main window in tray modes 0 and 3.
  bool MinimizeToTray();
  // The tray's "open": the application's main window restored, in front.
  static void RestoreFromTray();
  void MinWindow() override;
  // One tick of the tray blink (500 ms while bubbles are open).
  void TrayBlinkTick();
  int32_t FIcoIdx = 0;
  // Tray icon: created (mode 0 or 3) and still hidden (mark 100).
  bool FHasTray = false;
  int32_t FTrayMark = 0;
  // Starts the automatic close (bubbles: also the tray blink).
  void SetAutoCloseTime(int delayMs);
  QPushButton* DebugButton() const { return Button1; }
  // Nothing asks for the application's main window again: its page loads
  // again as soon as its render process ends, once per page that loaded (a
  // page whose process ends again before it loads waits for the next
  // showing of the window).
  void PageProcessEnded(TMyBrowser* view) override;

 protected:
  void showEvent(QShowEvent* event) override;
  bool CloseQuery() override;
  void OnClosed() override;
  void FormActivate() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateTray();
  void BringFront(uint64_t wParam);

  QWidget* FcurActiveWnd = nullptr;
  std::chrono::steady_clock::time_point FInitPopTime;
  QPushButton* Button1 = nullptr;  // developer window
  QPushButton* Button2 = nullptr;  // close
  QPushButton* Button3 = nullptr;  // reload
  QTimer tmrAutoClose;
};

}  // namespace hostara

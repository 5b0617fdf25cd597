// The navigator's developer window: a global hot key pressed over a widget
// of the application shows the widget's name path, class path and a
// ready-made FindPath attribute; the window also reloads the guide, deletes
// the history file, clears its log and copies the FindPath text.
//
// The hot key is registered when the window is built, and the window is
// built on the hot key (or by a caller that refreshes it directly).
#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QWidget>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/x11/HotKeys.h"

namespace lumivar {

class TFunNavigation;

// Shortcut values: the virtual key in the low 13 bits, Shift 0x2000, Ctrl
// 0x4000, Alt 0x8000.
using TShortCut = unsigned;
inline constexpr TShortCut scShift = 0x2000;
inline constexpr TShortCut scCtrl = 0x4000;
inline constexpr TShortCut scAlt = 0x8000;
// Tried in this order.
inline constexpr std::array<TShortCut, 5> kDeveloperShortCuts = {
    scShift | scCtrl | 0x7B, scShift | scCtrl | 0x7A, scShift | scCtrl | 0x79, scShift | scCtrl | 0x78,
    scShift | scCtrl | 0x77};
// "Shift+Ctrl+F12".
std::string ShortCutToText(TShortCut shortCut);

// The four texts of GetControlUnderCursor.
struct TControlNames {
  std::string ClassPath, FindPath, NamePath, MenuPath;
};

class TDeveloperForm : public QWidget {
 public:
  enum Command { kReloadGuide = 1, kDeleteHistory = 2, kClearLog = 3, kCopyFindPath = 4 };

  explicit TDeveloperForm(TFunNavigation& navigator);
  ~TDeveloperForm() override;

  QLineEdit* NameEdit() const { return edits_[0]; }
  QLineEdit* ClassEdit() const { return edits_[1]; }
  QLineEdit* FindPathEdit() const { return edits_[2]; }
  QPlainTextEdit* Memo() const { return memo_; }
  QPushButton* CommandButton(Command command) const { return buttons_[static_cast<size_t>(command) - 1]; }

  // Registers the first shortcut of the list that the window system grants
  // and logs it; false when none could be had.
  bool RegisterFirstShortCut();
  bool RegisterShortCut(TShortCut shortCut);
  void ReleaseShortCut();
  int HotKeyId() const { return hotKeyId_; }
  TShortCut RegisteredShortCut() const { return registered_; }

  void Fill(const TControlNames& names);
  void RunCommand(int command);
  // Called with the hot-key presses that arrived.
  std::function<void()> OnShortCut;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ReadHotKeys();

  TFunNavigation& navigator_;
  std::array<QLineEdit*, 3> edits_{};
  QPlainTextEdit* memo_ = nullptr;
  std::array<QPushButton*, 4> buttons_{};
  std::unique_ptr<platform::x11::HotKeys> hotKeys_;
  std::unique_ptr<QSocketNotifier> notifier_;
  int hotKeyId_ = 0;
  TShortCut registered_ = 0;
};

}  // namespace lumivar

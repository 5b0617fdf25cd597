/*
 * Shows a developer the names of the widget under the mouse and runs a few maintenance commands on
 * the navigator. A global hot key arrives through a descriptor that a socket notifier watches;
 * ReadHotKeys matches the press and calls OnShortCut, through which the navigator collects the
 * names and hands them to Fill. Button clicks take another path: the number in a button's Tag
 * property goes to RunCommand, which works on the navigator, the log or the clipboard.
 * Registration starts with ReleaseShortCut, so the window holds at most one hot key.
 */
#include "guide/Lumivar/DeveloperForm.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>

#include <filesystem>

#include "guide/Lumivar/f_FunctionNavigation.h"
#include "guide/nav/NavConfig.h"
#include "platform/TextEdit.h"
#include "platform/x11/Input.h"

namespace lumivar {
namespace x11 = platform::x11;

namespace {

constexpr char kAtomName[] = "RegMy_TOOL_HOTKEY";
constexpr int kWidth = 500;
constexpr int kHeight = 450;

// Used both to register a shortcut and to compare arriving presses, so the two agree on the mask:
// 0x607B gives MOD_SHIFT | MOD_CONTROL.
unsigned Modifiers(TShortCut shortCut) {
  unsigned modifiers = 0;
  if (shortCut & scShift) modifiers |= x11::MOD_SHIFT;
  if (shortCut & scCtrl) modifiers |= x11::MOD_CONTROL;
  if (shortCut & scAlt) modifiers |= x11::MOD_ALT;
  return modifiers;
}

}  // namespace

std::string ShortCutToText(TShortCut shortCut) {
  std::string text;
  if (shortCut & scShift) text += "Shift+";
  if (shortCut & scCtrl) text += "Ctrl+";
  if (shortCut & scAlt) text += "Alt+";
  const unsigned key = shortCut & 0x1FFF;
  // For 0x607B the low 13 bits are 0x7B, and 0x7B - 0x6F = 12 gives "Shift+Ctrl+F12". The range
  // runs from F1 (0x70) to F24 (0x87).
  if (key >= 0x70 && key <= 0x87) return text + "F" + std::to_string(key - 0x6F);
  if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9')) return text + static_cast<char>(key);
  return text + "#" + std::to_string(key);
}

// Keeps a reference to the navigator, which must outlive the window. No hot key is registered
// here; the navigator sets OnShortCut first and then calls RegisterFirstShortCut.
TDeveloperForm::TDeveloperForm(TFunNavigation& navigator) : QWidget(nullptr), navigator_(navigator) {
  setWindowTitle(QString::fromUtf8("控件名称查找结果"));
  setObjectName("DeveloperForm");
  resize(kWidth, kHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect s = screen->geometry();
    move(s.x() + (s.width() - kWidth) / 2, s.y() + (s.height() - kHeight) / 2);
  }
  QFont font(QString::fromUtf8(guidenav::kDefaultFontName));
  font.setPointSize(9);
  setFont(font);
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, Qt::black);
  setPalette(palette);

  const QFontMetrics metrics(font);
  const int labelWidth = metrics.horizontalAdvance(QString::fromUtf8("名称层次:")) + 10;
  const char* labels[3] = {"名称层次:", "控件类名:", "FindPath:"};
  const char* initial[3] = {"鼠标定位控件后按Ctrl+Shift+F12 可取控件名称！ ", "", ""};
  int top = 10;
  QLineEdit* last = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto* label = new QLabel(QString::fromUtf8(labels[i]), this);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setGeometry(10, top, labelWidth, 25);
    auto* edit = new QLineEdit(QString::fromUtf8(initial[i]), this);
    // QRect::right() is the last column inside the rectangle, hence the + 1 before the gap of 10.
    const int left = label->geometry().right() + 1 + 10;
    edit->setGeometry(left, top - 2, kWidth - left - 25, 20);
    // RunCommand finds the edit to copy from by this tooltip, so the "FindPath:" label and the
    // text compared there must change together.
    edit->setToolTip(QString::fromUtf8(labels[i]));
    edits_[static_cast<size_t>(i)] = edit;
    last = edit;
    top += 30;
  }
  memo_ = new QPlainTextEdit(QString::fromUtf8("日志信息显示区"), this);
  // The last edit has top 68 and height 20, so the memo starts at 93 and is 450 - 88 - 80 = 282
  // high. It ends at 375, leaving room for the buttons, whose lower edge is at 405.
  const int memoTop = last->geometry().top() + last->height() + 5;
  memo_->setGeometry(10, memoTop, kWidth - 45, kHeight - (last->geometry().top() + last->height()) - 80);
  memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  const char* captions[4] = {"重新加载向导", "删除浏览记录", "清空日志", "复制FindPath"};
  int left = 10;
  for (int i = 0; i < 4; ++i) {
    auto* button = new QPushButton(QString::fromUtf8(captions[i]), this);
    const int width = metrics.horizontalAdvance(button->text()) + 25;
    const int height = button->sizeHint().height();
    button->setGeometry(left, kHeight - height - 45, width, height);
    // Tags 1 to 4 are the values of Command, so the captions must keep the order of that enum;
    // CommandButton relies on it too.
    button->setProperty("Tag", i + 1);
    buttons_[static_cast<size_t>(i)] = button;
    left += width + 10;
  }
  for (QPushButton* button : buttons_) {
    connect(button, &QPushButton::clicked, this, [this, button] { RunCommand(button->property("Tag").toInt()); });
  }
}

// Gives the key back while hotKeys_ still exists. The members then go in reverse order of
// declaration, the notifier before the object whose descriptor it watches.
TDeveloperForm::~TDeveloperForm() { ReleaseShortCut(); }

// Edits and memo keep their distances to the form's edges, as anchored.
void TDeveloperForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F5) {
    navigator_.RefreshDeveloperWindow();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// The earlier shortcut is gone even when the new one is refused, so false means that none is
// registered. Passing 0 just releases.
bool TDeveloperForm::RegisterShortCut(TShortCut shortCut) {
  ReleaseShortCut();
  if (shortCut == 0) return false;
  if (!hotKeys_) {
    hotKeys_ = x11::HotKeys::Create();
    if (!hotKeys_) return false;
    notifier_ = std::make_unique<QSocketNotifier>(hotKeys_->fd(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { ReadHotKeys(); });
  }
  const uint32_t atom = x11::GlobalAddAtom(kAtomName);
  if (atom < 0xC000) return false;
  // The id is the atom's distance from 0xC000, for example 0xC005 gives 5; ReleaseShortCut adds
  // 0xC000 again to delete the atom.
  const int id = static_cast<int>(atom - 0xC000);
  if (!hotKeys_->RegisterHotKey(id, Modifiers(shortCut), shortCut & 0x1FFF)) return false;
  hotKeyId_ = id;
  registered_ = shortCut;
  return true;
}

// Released whenever a key is registered: the first name of the atom table
// gives id 0, which is a valid id.
void TDeveloperForm::ReleaseShortCut() {
  if (registered_ != 0 && hotKeys_) {
    hotKeys_->UnregisterHotKey(hotKeyId_);
    x11::GlobalDeleteAtom(static_cast<uint32_t>(hotKeyId_) + 0xC000);
  }
  // With registered_ at 0 a second release does nothing, as when the destructor follows an
  // explicit release.
  hotKeyId_ = 0;
  registered_ = 0;
}

bool TDeveloperForm::RegisterFirstShortCut() {
  for (TShortCut shortCut : kDeveloperShortCuts) {
    if (RegisterShortCut(shortCut)) {
      memo_->appendPlainText(QString::fromStdString("注册热键" + ShortCutToText(shortCut) + "成功！"));
      return true;
    }
  }
  return false;
}

// One activation can bring several presses, and each one that matches calls OnShortCut once. A
// shortcut registered from outside kDeveloperShortCuts is read here but triggers nothing. The
// handler may register the hot key anew during this loop, which keeps the same hotKeys_ object.
void TDeveloperForm::ReadHotKeys() {
  if (!hotKeys_) return;
  for (const x11::HotKeyEvent& event : hotKeys_->ReadEvents()) {
    // The shortcuts of the list, in order, against the key and modifiers.
    for (TShortCut shortCut : kDeveloperShortCuts) {
      if ((shortCut & 0x1FFF) == event.virtualKey && Modifiers(shortCut) == event.modifiers) {
        if (OnShortCut) OnShortCut();
        break;
      }
    }
  }
}

void TDeveloperForm::Fill(const TControlNames& names) {
  NameEdit()->setText(QString::fromStdString(names.NamePath));
  ClassEdit()->setText(QString::fromStdString(names.ClassPath));
  // The edit receives attribute text for a guide step, such as FindPath="MainForm,Panel1" followed
  // by a space, so that MenuPath can be appended directly.
  std::string text = "FindPath=\"" + names.FindPath + "\" ";
  if (!names.MenuPath.empty()) text += "MenuPath=\"" + names.MenuPath + "\" ";
  FindPathEdit()->setText(QString::fromStdString(text));
}

void TDeveloperForm::RunCommand(int command) {
  switch (command) {
    case kReloadGuide: {
      const std::string path = navigator_.Model().GuidePath;
      if (platform::Trim(path).empty()) {
        navigator_.LogText("当前没有可加载的向导文件");
        break;
      }
      // Folder and path are local copies because LoadGuide assigns these model fields while it
      // still works with its arguments.
      const std::string folder = navigator_.Model().GuideFolder;
      navigator_.LoadGuide(folder, path);
      navigator_.LogText("引导配置文件：" + path + "已重新加载");
      try {
        // Start throws when the loaded steps need a target form and none is set; the text goes to
        // the log instead of the exception leaving a Qt slot.
        navigator_.Start();
      } catch (const std::exception& e) {
        navigator_.LogText(e.what());
      }
      break;
    }
    case kDeleteHistory: {
      const std::string path = navigator_.Model().HistoryPath;
      std::error_code ec;
      // The error_code overloads report failure without throwing; an empty path, a missing file
      // and a failed removal all end in the same message.
      if (!path.empty() && std::filesystem::exists(path, ec) && std::filesystem::remove(path, ec)) {
        navigator_.LogText("已清除历史文件:" + path);
      } else {
        navigator_.LogText("当前历史文件为:[" + path + "] 清除失败！");
      }
      break;
    }
    case kClearLog:
      memo_->clear();
      break;
    case kCopyFindPath:
      for (QLineEdit* edit : edits_) {
        if (edit->toolTip() == QString::fromUtf8("FindPath:")) {
          edit->selectAll();
          QGuiApplication::clipboard()->setText(edit->selectedText());
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace lumivar

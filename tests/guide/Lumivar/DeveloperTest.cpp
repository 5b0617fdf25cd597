// The developer window in this process on the virtual display: its hot key
// against another X client that holds the first shortcut, XTest key presses
// over a host form, and its commands.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "GuiApp.h"
#include "guide/Lumivar/f_FunctionNavigation.h"
#include "platform/x11/HotKeys.h"
#include "platform/x11/Input.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
namespace x11 = platform::x11;
using lumivar::TDeveloperForm;
using lumivar::TFunNavigation;
using namespace std::chrono_literals;

// Builds a small form with a known layout, moves the real pointer over it and reads back the name,
// class and find paths the navigator reports there. The second test first lets a child process
// take the preferred key, so the developer window has to settle for the next one; that key is then
// sent through X and must fill the window's edits. Both tests share one fixture holding the form
// and the navigator. Qt events are handled in this thread, so a wait for a window or a key goes
// through Pump. The child stays alive until the test writes its stop file.
QApplication& App() { return lumivartest::GuiApp(); }

// Handles events until `condition` holds; the bound only catches a hang.
bool Pump(const std::function<bool()>& condition, std::chrono::milliseconds timeout = vltest::kHangBound) {
  return vltest::WaitUntil([&] {
    QApplication::processEvents();
    return condition();
  }, timeout);
}

// Another X client holding Shift+Ctrl+F12 until args[0] exists.
VLTEST_CHILD_MAIN(shortcut_holder) {
  // Exit code 3 tells that the key could not be taken. The held file is then not written, so the
  // parent fails in its wait instead of testing against a free key.
  auto keys = x11::HotKeys::Create();
  if (!keys || !keys->RegisterHotKey(7, x11::MOD_SHIFT | x11::MOD_CONTROL, 0x7B)) return 3;
  // Written only after the registration succeeded: once the parent sees this file, the key is
  // known to be taken.
  vltest::WriteFile(args.at(1), "held");
  while (!fs::exists(args.at(0))) std::this_thread::sleep_for(20ms);
  return 0;
}

class Developer : public ::testing::Test {
 protected:
  void SetUp() override {
    form_->setObjectName("Form1");
    // Without a frame the form's content starts exactly at (40, 40), which the tests rely on when
    // they add up screen positions.
    form_->setWindowFlags(Qt::FramelessWindowHint);
    form_->setGeometry(40, 40, 400, 300);
    auto* panel = new QFrame(form_.get());
    panel->setObjectName("Panel1");
    panel->setGeometry(20, 20, 300, 200);
    button_ = new QPushButton("Button1", panel);
    button_->setObjectName("Button1");
    button_->setGeometry(10, 10, 120, 40);
    form_->show();
    // The point (100, 100) lies in the button, which covers 70 to 189 across and 70 to 109 down.
    // Waiting until a widget is found there keeps a test from asking before the form can be hit.
    ASSERT_TRUE(Pump([&] { return form_->isVisible() && QApplication::widgetAt(QPoint(100, 100)) != nullptr; }));
  }
  void Shot(const std::string& name) {
    // Lets pending paints happen first, so the picture shows the current state.
    QApplication::processEvents();
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    shot.save(QString::fromStdString((vltest::TempDir() / (name + ".png")).string()), "PNG");
    const fs::path shots = vltest::BinDir().parent_path() / "screenshots" / "guide";
    fs::create_directories(shots);
    shot.save(QString::fromStdString((shots / (name + ".png")).string()), "PNG");
  }

  // Declared first, because a QApplication must exist before the widget below is built.
  QApplication& app_ = App();
  std::unique_ptr<QWidget> form_ = std::make_unique<QWidget>();
  QPushButton* button_ = nullptr;
  // Declared after the form and so destroyed before it.
  TFunNavigation nav_;
};

TEST_F(Developer, NamesUnderTheCursor) {
  struct Case {
    QPoint at;
    const char* namePath;
    const char* classPath;
    const char* findPath;
  };
  // The first point is 40 for the form, 30 for the panel and button offsets and 20 more: (90, 90),
  // which is (20, 20) inside the button. NamePath lists the whole chain, FindPath just the form
  // and the innermost control.
  const Case cases[] = {
      {{40 + 30 + 20, 40 + 30 + 20}, "Form1, Panel1, Button1", "QWidget, QFrame, QPushButton", "Form1,Button1"},
      {{40 + 200, 40 + 150}, "Form1, Panel1", "QWidget, QFrame", "Form1,Panel1"},
      {{40 + 380, 40 + 280}, "Form1", "", "Form1"},  // the form itself
      {{900, 700}, "", "", ""},                      // no widget of ours
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(x11::SetCursorPos(c.at.x(), c.at.y()));
    const auto names = nav_.ControlNamesUnderCursor();
    EXPECT_EQ(names.NamePath, c.namePath) << c.at.x() << "," << c.at.y();
    EXPECT_EQ(names.ClassPath, c.classPath);
    EXPECT_EQ(names.FindPath, c.findPath);
    EXPECT_EQ(names.MenuPath, "");
  }
}

TEST_F(Developer, TheWindowIsBuiltOnceAndTheHotKeyFallsBackWhenTaken) {
  const fs::path stop = vltest::TempDir() / "stop-holder";
  const fs::path held = vltest::TempDir() / "held";
  auto holder = vltest::SpawnChild("shortcut_holder", {stop.string(), held.string()});
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(held); }));

  // As the hot key would: built, F11 registered (F12 is held), logged.
  nav_.RefreshDeveloperWindow();
  TDeveloperForm* form = nav_.DeveloperForm();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->RegisteredShortCut(), lumivar::scShift | lumivar::scCtrl | 0x7A);
  // The expected id comes from adding the same atom name again, less 0xC000, where string atoms
  // begin.
  EXPECT_EQ(form->HotKeyId(), static_cast<int>(x11::GlobalAddAtom("RegMy_TOOL_HOTKEY") - 0xC000));
  EXPECT_TRUE(form->Memo()->toPlainText().contains(QString::fromUtf8("注册热键Shift+Ctrl+F11成功！")));
  EXPECT_EQ(form->windowTitle(), QString::fromUtf8("控件名称查找结果"));
  EXPECT_EQ(form->size(), QSize(500, 450));
  // A second refresh must reuse the window, yet it registers again, which is why the log line is
  // counted twice below.
  nav_.RefreshDeveloperWindow();
  EXPECT_EQ(nav_.DeveloperForm(), form);
  int built = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == QString::fromUtf8("控件名称查找结果")) ++built;
  }
  EXPECT_EQ(built, 1);
  EXPECT_EQ(form->Memo()->toPlainText().count(QString::fromUtf8("注册热键Shift+Ctrl+F11成功！")), 2);

  // The registered key pressed over the button fills the edits.
  form->FindPathEdit()->clear();
  ASSERT_TRUE(x11::SetCursorPos(40 + 30 + 20, 40 + 30 + 20));
  ASSERT_TRUE(x11::SendKey(0x7A, x11::MOD_SHIFT | x11::MOD_CONTROL));
  // The edit was emptied just before, so any text in it can only come from this key press.
  ASSERT_TRUE(Pump([&] { return !form->FindPathEdit()->text().isEmpty(); }));
  EXPECT_EQ(form->FindPathEdit()->text(), QString("FindPath=\"Form1,Button1\" "));
  EXPECT_EQ(form->NameEdit()->text(), QString("Form1, Panel1, Button1"));
  EXPECT_EQ(form->ClassEdit()->text(), QString("QWidget, QFrame, QPushButton"));
  Shot("developer_window");

  // Copy: the FindPath text on the clipboard.
  form->CommandButton(TDeveloperForm::kCopyFindPath)->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString("FindPath=\"Form1,Button1\" "));
  // Delete the history.
  const std::string his = (vltest::TempDir() / "Some.His").string();
  vltest::WriteFile(his, "[G]\na=1\n");
  // No guide is loaded in this test, so the history path is set by hand to give the command a file
  // to delete.
  nav_.Model().HistoryPath = his;
  form->CommandButton(TDeveloperForm::kDeleteHistory)->click();
  EXPECT_FALSE(fs::exists(his));
  // Clear the log.
  form->CommandButton(TDeveloperForm::kClearLog)->click();
  EXPECT_TRUE(form->Memo()->toPlainText().isEmpty());

  // Ends the child's loop; exit code 0 then confirms that it had held the key.
  vltest::WriteFile(stop, "");
  EXPECT_EQ(holder.Wait(), 0);
}

}  // namespace

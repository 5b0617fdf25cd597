/*
 * Implements the program's dialog and tray services with Qt widgets. InstallQtWindowServices
 * registers one object for each interface, and callers reach them through those interfaces. The
 * dialogs block in exec until answered, whereas the tray icon is created on first use and then
 * shared by the three tray methods. Its menu and clicks lead back to
 * TfrmSubBrowser::RestoreFromTray or to EndProcess.
 */
#include "Hostara/windows/WindowServices.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>

#include "Hostara/core/DialogService.h"
#include "Hostara/windows/f_frmSubBrowser.h"
#include "Hostara/windows/f_mainForm.h"

namespace hostara {

namespace {

class TQtDialogService final : public IDialogService {
 public:
  void ShowError(const std::string& text, const std::string& caption) override {
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
  }
};

class TQtWindowServices final : public IWindowServices {
 public:
  bool AskOkCancel(const std::string& text, const std::string& caption) override {
    QMessageBox box(QMessageBox::Question, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok | QMessageBox::Cancel);
    // Enter on the untouched box answers Cancel, so confirming takes a deliberate choice.
    box.setDefaultButton(QMessageBox::Cancel);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    // Closing the box without choosing a button counts as Cancel and gives false.
    return box.exec() == QMessageBox::Ok;
  }

  int32_t AskAbortRetryIgnore(const std::string& text, const std::string& caption) override {
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore);
    box.setDefaultButton(QMessageBox::Retry);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    switch (box.exec()) {
      case QMessageBox::Abort: return kAnswerAbort;
      case QMessageBox::Retry: return kAnswerRetry;
      default: return kAnswerIgnore;
    }
  }

  void ShowTray(bool visible) override {
    // Tested before Tray() so that no icon or menu is built on a desktop without a tray; the other
    // tray methods do the same.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    Tray()->setVisible(visible);
  }

  void ShowBalloon(const std::string& title, const std::string& text) override {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    Tray()->showMessage(QString::fromStdString(title), QString::fromStdString(text), QSystemTrayIcon::Information);
  }

  void SetTrayIcon(const std::string& name) override {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    // The only name treated specially: it puts a fully transparent icon in place, leaving the tray
    // entry itself visible. Any other name selects the application's window icon and is not looked
    // up.
    if (name == "emptyico") {
      QPixmap empty(16, 16);
      // A new QPixmap has undefined content, so it must be filled before use.
      empty.fill(Qt::transparent);
      Tray()->setIcon(QIcon(empty));
    } else {
      Tray()->setIcon(QApplication::windowIcon());
    }
  }

 private:
  // Creates the icon on first call, which needs a running QApplication. qApp owns the icon, and
  // the QPointer turns null if qApp deletes it. setContextMenu does not take ownership, so menu_
  // has to keep the menu alive. A new icon starts hidden until ShowTray(true).
  QSystemTrayIcon* Tray() {
    if (tray_ == nullptr) {
      tray_ = new QSystemTrayIcon(QApplication::windowIcon(), qApp);
      tray_->setToolTip(QApplication::applicationDisplayName());
      menu_ = std::make_unique<QMenu>();
      QObject::connect(menu_->addAction(QString::fromUtf8("打开(&O)")), &QAction::triggered,
                       [] { TfrmSubBrowser::RestoreFromTray(); });
      menu_->addSeparator();
      QObject::connect(menu_->addAction(QString::fromUtf8("退出软件(&E)")), &QAction::triggered, [this] {
        // Hidden first, so the icon is already gone from the tray when the process ends.
        tray_->hide();
        EndProcess();
      });
      tray_->setContextMenu(menu_.get());
      QObject::connect(tray_, &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason reason) {
        // A right click arrives as Context and is ignored here, because the context menu answers
        // it.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
          TfrmSubBrowser::RestoreFromTray();
        }
      });
    }
    return tray_;
  }

  QPointer<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
};

}  // namespace

// Constructing the services creates no Qt objects; those appear with the first call that needs
// them.
void InstallQtWindowServices() {
  SetDialogService(std::make_shared<TQtDialogService>());
  SetWindowServices(std::make_shared<TQtWindowServices>());
}

}  // namespace hostara

#include "Hostara/browser/ShownDialogs.h"

#include <QDialog>
#include <QPointer>
#include <algorithm>
#include <memory>
#include <string>

#include "Hostara/core/FrameLog.h"

namespace hostara {

namespace {

// Whether `up` is `w` or one of its ancestors.
bool Within(const QWidget* w, const QWidget* up) {
  for (; w != nullptr; w = w->parentWidget()) {
    if (w == up) return true;
  }
  return false;
}

// Frees `outer` once every dialog of `inner` is gone. Each of them is a
// question Qt built on the stack inside a handler of the outer dialog: it
// goes as that frame unwinds, and the outer dialog's deletion posted then
// runs once control is back in the loop that called the handler.
void FreeOnceQuestionsAreGone(QDialog* outer, const std::vector<QDialog*>& inner) {
  auto left = std::make_shared<std::vector<const QObject*>>(inner.begin(), inner.end());
  for (QDialog* question : inner) {
    QObject::connect(question, &QObject::destroyed, outer, [outer, left](QObject* gone) {
      left->erase(std::remove(left->begin(), left->end(), gone), left->end());
      if (left->empty()) outer->deleteLater();
    });
  }
}

}  // namespace

void CancelShownDialogs(const std::vector<QWidget*>& roots) {
  std::vector<QDialog*> shown;
  auto add = [&shown](QDialog* dialog) {
    if (dialog->isVisible() && std::find(shown.begin(), shown.end(), dialog) == shown.end()) {
      shown.push_back(dialog);
    }
  };
  for (QWidget* root : roots) {
    if (root == nullptr) continue;
    if (auto* dialog = qobject_cast<QDialog*>(root)) add(dialog);
    for (QDialog* dialog : root->findChildren<QDialog*>()) add(dialog);
  }
  if (shown.empty()) return;
  WriteLogText("释放时仍有对话框，取消：" + std::to_string(shown.size()));
  // How many shown dialogs each lies in: rejected from the deepest out.
  auto depth = [&shown](const QDialog* dialog) {
    return std::count_if(shown.begin(), shown.end(),
                         [dialog](const QDialog* other) { return other != dialog && Within(dialog, other); });
  };
  std::stable_sort(shown.begin(), shown.end(),
                   [&depth](const QDialog* a, const QDialog* b) { return depth(a) > depth(b); });
  struct Outer {
    QPointer<QDialog> dialog;
    bool freesItself = false;
    std::vector<QDialog*> inner;
  };
  std::vector<Outer> outermost;
  for (QDialog* dialog : shown) {
    if (depth(dialog) != 0) continue;
    Outer o{dialog, dialog->testAttribute(Qt::WA_DeleteOnClose), {}};
    for (QDialog* other : shown) {
      if (other != dialog && Within(other, dialog)) o.inner.push_back(other);
    }
    // A handler of it runs under a question: it must not free itself as it
    // is rejected, inside that question's loop.
    if (o.freesItself && !o.inner.empty()) dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    outermost.push_back(std::move(o));
  }
  std::vector<QPointer<QDialog>> order(shown.begin(), shown.end());
  for (const auto& dialog : order) {
    if (dialog) dialog->reject();
  }
  for (const Outer& o : outermost) {
    if (!o.dialog || (o.freesItself && o.inner.empty())) continue;
    o.dialog->setParent(nullptr, o.dialog->windowFlags());
    if (o.freesItself) FreeOnceQuestionsAreGone(o.dialog, o.inner);
  }
}

}  // namespace hostara

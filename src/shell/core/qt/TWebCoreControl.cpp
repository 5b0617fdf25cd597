/*
 * Shows a framework browser form inside a Qt panel and keeps both at the size of the owner. The
 * first SetUrl creates the form and takes its widget as a child; later calls only send the new
 * address. User context and the IE choice are passed on at creation, so they must be set before
 * the first address. Owner resizes travel through eventFilter and resizeEvent to FitForm, and
 * browser events return through the static Forward to the installed handler.
 */
#include "shell/core/qt/TWebCoreControl.h"

#include <QEvent>
#include <QPalette>
#include <stdexcept>

#include "platform/qt/QtMessagePoster.h"

namespace shell {

namespace {
constexpr uint32_t kFormEmbedded = 1124;
constexpr int64_t kOpenUrlHere = 10;
}  // namespace

TWebCoreControl::TWebCoreControl(THostara& hostara, QWidget* owner)
    : QWidget(owner), hostara_(hostara), getFormWidget_(hostara.Library(), "GetFormWidget") {
  if (owner == nullptr) throw std::invalid_argument("实例化TWebCoreControl时Owner不能为nil");
  setAutoFillBackground(true);
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  setFocusPolicy(Qt::TabFocus);
  setGeometry(owner->rect());
  // Qt doesn't tell a child about its parent's resize, so the panel watches the owner's events.
  owner->installEventFilter(this);
  show();
  window_ = platform::MessageWindow::Create(
      "TWebCoreControl", "", [this](const platform::WindowMessage& m) { return OnMessage(m); },
      platform::qt::QtMessagePoster(this));
}

TWebCoreControl::~TWebCoreControl() {
  // Cleared first, so that events raised while the form closes reach no handler.
  FOnWebBrowserEvent = {};
  if (parentWidget() != nullptr) parentWidget()->removeEventFilter(this);
  window_.reset();
  if (formWidget_) {
    formWidget_->hide();
    // Taken out of the panel's child list before the form that handed it out is closed.
    formWidget_->setParent(nullptr);
  }
  FWebCoreForm.reset();  // closes the browser form
}

WindowHandle TWebCoreControl::Handle() const { return window_ ? window_->handle() : 0; }

void TWebCoreControl::SetUrl(const std::string& url) {
  FUrl = url;
  if (!FWebCoreForm) {
    FWebCoreForm = hostara_.GetWebCoreForm(0, FuserContext, FUseIE, "", {&TWebCoreControl::Forward, this}, nullptr);
    FWebCoreForm->Show();
    formWidget_ = static_cast<QWidget*>(getFormWidget_.get()(FWebCoreForm->Handle()));
    if (formWidget_) {
      formWidget_->setParent(this);
      formWidget_->setWindowFlags(Qt::Widget);
      FitForm();
      // Qt hides a widget when its parent changes, so it must be shown again.
      formWidget_->show();
    }
    // Posted, not sent, so that the focus search runs from the message loop and not inside SetUrl.
    PostToWindow(Handle(), kFormEmbedded, 1, 1);
  }
  // Sent, not posted: the message carries a bare pointer into FUrl, which must stay unchanged
  // until the form has read it.
  SendToWindow(FWebCoreForm->Handle(), WMOpenUrl, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(FUrl.c_str())),
               kOpenUrlHere);
}

int32_t TWebCoreControl::WebID() {
  if (!FWebCoreForm) return 0;
  const TSendAnswer answer = SendToWindow(FWebCoreForm->Handle(), WMGetWebID, 1, Handle());
  // A failed send also resets the remembered id to 0.
  FCurWebID = answer.ok ? static_cast<int32_t>(answer.result) : 0;
  return FCurWebID;
}

bool TWebCoreControl::ExecuteJavaScript(int32_t webId, const std::string& sScript) {
  if (webId > 0 && hostara_.ExecuteJavaScript(webId, sScript)) return true;
  return hostara_.ExecuteJavaScript(WebID(), sScript);
}

void TWebCoreControl::FitForm() {
  if (formWidget_) formWidget_->setGeometry(0, 0, width(), height());
}

bool TWebCoreControl::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

void TWebCoreControl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FitForm();
}

void TWebCoreControl::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  if (FWebCoreForm) PostToWindow(FWebCoreForm->Handle(), WMSetWebFocuse, 1, Handle());
}

int64_t TWebCoreControl::OnMessage(const platform::WindowMessage& message) {
  if (message.message == kFormEmbedded && message.wParam == 1) {
    // Focus to the first control of the window that takes it.
    for (QWidget* child : window()->findChildren<QWidget*>()) {
      // Searches the whole top-level window, not just the panel. isVisibleTo also accepts controls
      // of a window that isn't shown yet.
      if ((child->focusPolicy() & Qt::TabFocus) != 0 && child->isEnabled() && child->isVisibleTo(window())) {
        child->setFocus(Qt::OtherFocusReason);
        break;
      }
    }
  }
  return 0;
}

void TWebCoreControl::Forward(void* data, void* /*sender*/, void* userContext, int32_t iEventType,
                              const char* sEventName, IAppContext* aAppContext) {
  auto* self = static_cast<TWebCoreControl*>(data);
  if (aAppContext != nullptr && aAppContext->WebID() > 0) self->FCurWebID = aAppContext->WebID();
  // Works on a copy, so the handler may replace or clear FOnWebBrowserEvent during its own call.
  const TProcWebBrowserEventEx handler = self->FOnWebBrowserEvent;
  if (handler.code != nullptr) handler.code(handler.data, self, userContext, iEventType, sEventName, aAppContext);
}

TWebCoreControl* IncWebControl(THostara& hostara, QWidget* aParentObj, void* userContext, bool aUseIE,
                               const std::string& sUrl, TProcWebBrowserEventEx aEvent, const std::string& sParams) {
  // The panel becomes a Qt child of `aParentObj`, which deletes it; callers must not.
  auto* control = new TWebCoreControl(hostara, aParentObj);
  control->SetRunParams(sParams);
  control->SetUseIE(aUseIE);
  control->SetOnWebBrowserEvent(aEvent);
  control->SetUserContext(userContext);
  control->SetUrl(sUrl);
  return control;
}

}  // namespace shell

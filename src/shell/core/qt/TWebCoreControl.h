// A panel of the shell's windows that shows a framework browser form as its
// child. The form is created on the first address, follows the panel's size
// and is closed when the panel goes. Inside one process the framework hands
// out the widget of a form by its handle (export GetFormWidget), which the
// panel takes as its child. The framework's engine routes the mouse wheel
// itself, so the panel forwards nothing.
//
// Use on the Qt thread; the framework calls the event forwarder there too.
#pragma once

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <memory>
#include <string>

#include "platform/MessageWindow.h"
#include "shell/core/u_cefInterface.h"

namespace shell {

namespace exports {
// The widget of a browser form of this process; null for an unknown handle.
using GetFormWidget = void*(WindowHandle form);
}  // namespace exports

class TWebCoreControl : public QWidget, public IWebIdSource {
 public:
  // Placed in `owner`, which it fills; raises std::invalid_argument
  // "实例化TWebCoreControl时Owner不能为nil" without one.
  TWebCoreControl(THostara& hostara, QWidget* owner);
  ~TWebCoreControl() override;

  void SetOnWebBrowserEvent(TProcWebBrowserEventEx handler) { FOnWebBrowserEvent = handler; }
  void SetRunParams(const std::string& params) { FRunParams = params; }
  void SetUseIE(bool useIE) { FUseIE = useIE; }
  void SetUserContext(void* userContext) { FuserContext = userContext; }

  const std::string& sUrl() const { return FUrl; }
  // Keeps the address, creates and embeds the form on first use, then
  // navigates the form there (3030).
  void SetUrl(const std::string& url);

  // The form's current web view (2038), 0 without a form.
  int32_t WebID() override;
  // The web view the last event of the form reported.
  int32_t CurWebID() const { return FCurWebID; }
  // 2025 to `webId`, or to the panel's current web view when that fails.
  bool ExecuteJavaScript(int32_t webId, const std::string& sScript);

  TAppForm* Form() const { return FWebCoreForm.get(); }
  QWidget* FormWidget() const { return formWidget_; }
  // The panel's message window (the forms post 1124 there).
  WindowHandle Handle() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  static void Forward(void* data, void* sender, void* userContext, int32_t iEventType, const char* sEventName,
                      IAppContext* aAppContext);
  int64_t OnMessage(const platform::WindowMessage& message);
  void FitForm();

  THostara& hostara_;
  TBoundExport<exports::GetFormWidget> getFormWidget_;
  std::unique_ptr<TAppForm> FWebCoreForm;
  QPointer<QWidget> formWidget_;
  TProcWebBrowserEventEx FOnWebBrowserEvent;
  std::string FUrl;
  std::string FRunParams;
  std::atomic<int32_t> FCurWebID{0};
  bool FUseIE = false;
  void* FuserContext = nullptr;
  std::unique_ptr<platform::MessageWindow> window_;
};

// A panel in `aParentObj` with its settings, then its address.
TWebCoreControl* IncWebControl(THostara& hostara, QWidget* aParentObj, void* userContext, bool aUseIE,
                               const std::string& sUrl, TProcWebBrowserEventEx aEvent, const std::string& sParams);

}  // namespace shell

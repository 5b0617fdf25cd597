// The `native` scheme on the engine: every request names the view whose
// page sent it (the view's request interceptor sets kViewHeader to the
// view's token), and a plug-in request naming no known view is refused.
// Requests of trusted frames go through the engine-independent handler
// (TWebNativeScheme), with that view, on a worker thread and
// their answers back into the engine's job; the reserved address of
// synchronous page calls goes to the view that owns the caller's token, on
// the UI thread; the page scripts of a view (native://vlpas/<token>/<n>) are
// fetched into its list on a worker thread.
//
// The engine's job has no status or headers: an answer of 400 or more fails
// the request (element loads and plain requests see an error). A request
// with the header "X-VL-Envelope: 1" gets the whole answer as JSON instead:
// {"status":n,"statusText":"..","headers":[[name,value],..],"body":"<base64>"}.
#pragma once

#include <QPointer>
#include <QWebEngineUrlSchemeHandler>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Hostara/native/WebNativeCall.h"

namespace hostara {

class TTrustedOrigins;
class TPageScriptList;

// The request header by which a view's interceptor names the view.
inline constexpr const char* kViewHeader = "X-VL-View";

// A synchronous page call as the scheme hands it to its view.
struct TSyncPageCall {
  std::string name;
  std::string argsJson;  // [[type, value] | null, ...]
  int32_t callerNo = 0;
};
// Answers a call: the text for the page, or nothing (the page gets undefined).
using TSyncCallTarget = std::function<std::optional<std::string>(const TSyncPageCall&)>;

class TNativeSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  explicit TNativeSchemeHandler(TTrustedOrigins& trusted, QObject* parent = nullptr);
  ~TNativeSchemeHandler() override;

  void requestStarted(QWebEngineUrlRequestJob* job) override;

  // Views register the token of their page script; unregistering makes
  // later calls with it fail. `pageUrl` answers the address of the view's
  // page (on the UI thread), which decides for file pages.
  void RegisterView(const std::string& token, TSyncCallTarget target, native::ViewPtr view,
                    std::shared_ptr<TPageScriptList> pageScripts = nullptr,
                    std::function<std::string()> pageUrl = nullptr);
  void UnregisterView(const std::string& token);

  // Requests that were refused because the initiator is not trusted.
  int RefusedCount() const { return refused_.load(); }

 private:
  void SyncCall(QWebEngineUrlRequestJob* job, const std::string& viewToken);
  void NativeRequest(QWebEngineUrlRequestJob* job, native::ViewPtr view);
  void PageScriptRequest(QWebEngineUrlRequestJob* job);

  TTrustedOrigins& trusted_;
  struct Entry {
    TSyncCallTarget target;
    native::ViewPtr view;
    std::shared_ptr<TPageScriptList> pageScripts;
    std::function<std::string()> pageUrl;
  };
  std::mutex lock_;
  std::map<std::string, Entry> views_;
  std::atomic<int> refused_{0};
};

}  // namespace hostara

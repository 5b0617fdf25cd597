// The `native` scheme on the engine: every request names the view whose
// page sent it (the view's request interceptor sets kViewHeader to the
// view's token), and a plug-in request naming no known view is refused.
// Requests of trusted frames go through the engine-independent handler
// (TWebNativeScheme), with that view, on a worker thread and their answers
// back into the engine's job, with the frame that asked (frames of the top
// page's origin name themselves in kFrameHeader); the page scripts of a view
// (native://vlpas/<token>/<n>) are fetched into its list on a worker thread.
//
// The engine's job has no status or headers: an answer of 400 or more fails
// the request (element loads and plain requests see an error). A request
// with the header "X-VL-Envelope: 1" gets the whole answer as JSON instead,
// typed kEnvelopeMimeType:
// {"status":n,"statusText":"..","headers":[[name,value],..],"body":"<base64>"}.
// File answers (status and type are all they carry) always come plain,
// streamed from disk, ranges included.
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
// The content type of an envelope answer.
inline constexpr const char* kEnvelopeMimeType = "application/x-vl-envelope+json";

class TNativeSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  explicit TNativeSchemeHandler(TTrustedOrigins& trusted, QObject* parent = nullptr);
  ~TNativeSchemeHandler() override;

  void requestStarted(QWebEngineUrlRequestJob* job) override;

  // Views register the token that their interceptor stamps on requests;
  // unregistering makes later requests with it fail. `pageUrl` answers the
  // address of the view's page (on the UI thread), which decides for file
  // pages.
  void RegisterView(const std::string& token, native::ViewPtr view,
                    std::shared_ptr<TPageScriptList> pageScripts = nullptr,
                    std::function<std::string()> pageUrl = nullptr);
  void UnregisterView(const std::string& token);

  // Requests that were refused because the initiator is not trusted.
  int RefusedCount() const { return refused_.load(); }

 private:
  void NativeRequest(QWebEngineUrlRequestJob* job, native::ViewPtr view, int64_t frameId);
  void PageScriptRequest(QWebEngineUrlRequestJob* job);

  TTrustedOrigins& trusted_;
  struct Entry {
    native::ViewPtr view;
    std::shared_ptr<TPageScriptList> pageScripts;
    std::function<std::string()> pageUrl;
  };
  std::mutex lock_;
  std::map<std::string, Entry> views_;
  std::atomic<int> refused_{0};
};

}  // namespace hostara

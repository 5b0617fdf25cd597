// The page objects `external`, `Form` and `Orlath` as one script injected
// into every page of a browser view at document creation, before the page's
// own scripts.
//
// Asynchronous calls travel over a QWebChannel object (TPageBridge).
// Synchronous calls are a synchronous XMLHttpRequest to a reserved address
// of the `native` scheme (kSyncCallPrefix) with the call in request headers;
// the scheme handler hands them to the view on the UI thread, and the answer
// comes back as the response: {"seq":n,"ok":true,"answer":"..."}. The page
// takes an answer only with its own sequence number, so a late answer is
// never taken for the next call. Callbacks (a call's first function
// argument, or the function of `RegisterFun`) stay in the page under a
// caller number; the view calls them back with `callJsFunObj`.
//
// XMLHttpRequests of the page to the `native` scheme (and to
// "http(s)://native//", sent there directly) ask the scheme for the whole
// answer as an envelope and show the page the plug-in's status, status
// text, headers and body; element loads get the plain body.
//
// The script defines nothing on a page whose address is not trusted; the
// bridge and the scheme check the page again on their side.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>
#include <vector>

namespace hostara {

inline constexpr const char* kSyncCallPrefix = "native://vlsync/";
inline constexpr const char* kBridgeObjectName = "vlhost";

// The synchronous page functions (compared without case).
bool IsSyncPageFunction(const std::string& name);

struct TPageScriptConfig {
  std::string token;                         // proves the view in synchronous calls
  std::vector<std::string> trustedOrigins;   // "http://host:port"
  std::vector<std::string> trustedFilePrefixes;  // "file:///folder/"
  // Page support script and plug-in addresses of `vlnative` / `vlapp`;
  // empty: the object is not defined.
  std::string ajaxScriptUrl;
  std::string vlnativeUrl;
  std::string vlappUrl;
};

// The whole injected script (the web channel's client script included).
std::string BuildPageObjectScript(const TPageScriptConfig& config);

// The page's end of the web channel. Calls arrive on the UI thread.
class TPageBridge : public QObject {
  Q_OBJECT
 public:
  using CallFn = std::function<void(const QString& name, const QString& argsJson, int callerNo)>;
  explicit TPageBridge(CallFn fn, QObject* parent = nullptr);

  // An asynchronous page call: the arguments as a JSON array whose entries
  // are [type, value] or null.
  Q_INVOKABLE void call(const QString& name, const QString& argsJson, int callerNo);
  // Round trip without work (measures the channel).
  Q_INVOKABLE QString echo(const QString& text) { return text; }

 signals:
  // Calls the page's callback `callerNo` with the values (a JSON array).
  void callJsFunObj(int callerNo, const QString& valuesJson);

 private:
  CallFn fn_;
};

}  // namespace hostara

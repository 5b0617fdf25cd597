// The page objects `external`, `Form` and `Orlath` as one script injected
// into every page of a browser view at document creation, before the page's
// own scripts.
//
// Asynchronous calls travel over a QWebChannel object (TPageBridge).
// Synchronous calls are a `prompt()` of the page (the engine's own blocking
// call from the page to its view) whose text is kSyncPromptMarker and the
// view's token, with the call in its default value; the view's page takes
// such a prompt on the UI thread, decides by the origin of the frame that
// asks, and answers through the prompt's result:
// {"seq":n,"ok":true,"answer":"..."}. The page takes an answer only with its
// own sequence number. Prompts without the marker are the page's own and
// show as ever. Callbacks (a call's first function argument, or the
// function of `RegisterFun`) stay in the page under a caller number; the
// view calls them back with `callJsFunObj`.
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
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hostara {

inline constexpr const char* kBridgeObjectName = "vlhost";
// The start of the prompt text of a synchronous page call.
inline constexpr const char* kSyncPromptMarker = "\x01vl-sync\x01";
// The request header by which a frame of the page's own origin names itself
// (its id in the top page's register of frames) on its `native:` requests.
inline constexpr const char* kFrameHeader = "X-VL-Frame";
// The synchronous call the page objects make as their document is created,
// before any of its scripts run: the view learns that a new document came,
// also at the address it had.
inline constexpr const char* kDocumentCameCall = "\x01document";
// The synchronous call by which a document names a page script (".pas") it
// ran, as the script's `load` event passes the document or the element
// itself (one out of the document, or in a shadow root), before its next
// script runs; its one argument is the script's address.
inline constexpr const char* kScriptRanCall = "\x01script-ran";

// The synchronous page functions (compared without case).
bool IsSyncPageFunction(const std::string& name);

// A synchronous page call as its prompt carries it.
struct TSyncPageCall {
  std::string token;     // the view's token, as the page script has it
  int64_t seq = 0;       // the page's sequence number, echoed in the answer
  std::string name;      // UTF-8
  std::string argsJson;  // [[type, value] | null, ...], UTF-8
  int32_t callerNo = 0;
};

// Whether a prompt text is a synchronous page call (starts with the marker).
bool IsSyncPrompt(const QString& text);
// The call of a marked prompt; nothing when it is malformed. The prompt's
// text is the marker and the token (the engine keeps only the first 10240
// characters of a prompt's text); its default value carries the call in
// lines: sequence number, percent-encoded name, caller number,
// percent-encoded arguments.
std::optional<TSyncPageCall> ParseSyncPrompt(const QString& text, const QString& defaultValue);
// The prompt text and default value the page script sends for a call
// (percent-encoding as the script's encodeURIComponent).
QString SyncPromptText(const std::string& token);
QString SyncPromptValue(const TSyncPageCall& call);
// The prompt's answer: {"seq":n,"ok":true,"answer":"..."}, or "ok":false
// without an answer (the page gets undefined).
QString SyncAnswerText(int64_t seq, const std::optional<std::string>& answer);

struct TPageScriptConfig {
  std::string token;                         // proves the view in synchronous calls
  std::vector<std::string> trustedOrigins;   // "http://host:port"
  std::vector<std::string> trustedFilePrefixes;  // "file:///folder/"
  // Page support script and plug-in addresses of `vlnative` / `vlapp`;
  // empty: the object is not defined.
  std::string ajaxScriptUrl;
  std::string vlnativeUrl;
  std::string vlappUrl;
  // The name of the top page's register of frames (BuildFrameScript).
  std::string frameKey;
};

// The whole injected script (the web channel's client script included).
std::string BuildPageObjectScript(const TPageScriptConfig& config);
// The script of every frame that gives frames of the trusted top page's
// origin their ids: the top page keeps them under `frameKey`, such a frame
// sends its id with its `native:` requests (kFrameHeader). Frames of other
// origins get none.
std::string BuildFrameScript(const TPageScriptConfig& config);
// Script for every frame's document, in a world of the view's own (the
// page's scripts neither see nor stop it): each page script the document
// runs is named to the view (kScriptRanCall) as it runs.
std::string BuildScriptRunScript(const TPageScriptConfig& config);
// Script for the view's top page that runs `code` in the frame `frameId`
// of its register; nothing when the frame is gone, shows another document
// or the page has no register.
std::string FrameRunScript(const std::string& frameKey, int64_t frameId, const std::string& code);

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

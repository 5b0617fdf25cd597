// The handler of the `native` URL scheme, without any browser engine: a
// request (method, URL, headers, body) goes in, an answer (status, status
// text, MIME type, header map, redirect URL, body) comes out. A browser view
// feeds its engine's requests through TWebNativeScheme and copies the
// answer back; nested requests of plug-ins run the same handler on their
// own thread.
//
// A URL names a file: `native://public//x` lies in the framework folder,
// `native://d//x` on drive d:, `native://host/x` below the browser root.
// A library file followed by a sub path (or asked with "nrequire") is a
// plug-in call, a ".zip" followed by a sub path an archive entry, anything
// else the file itself.
//
// Libraries are loaded and unloaded on the main thread through one
// injectable runner (the platform's main-thread queue by default; a browser
// installs its event loop). Only libraries that lie inside the framework
// folder or the browser root are loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Hostara/native/Gzip.h"
#include "Hostara/native/WebNativeCall.h"
#include "platform/Module.h"

namespace hostara::native {

// ---- process-wide settings ---------------------------------------------------

// Folder of the framework library (default: the folder of the module that
// holds this code).
void SetFrameworkFolder(const std::filesystem::path& folder);
std::filesystem::path FrameworkFolder();
// The browser-root function answers the root folder of a view; by default
// it answers the stored folder (first the framework folder).
void SetBrowserRootFolder(const std::filesystem::path& folder);
void SetBrowserRootFunction(std::function<std::filesystem::path(INativeView*)> fn);
std::filesystem::path BrowserRoot(INativeView* view);
// How work reaches the main thread: `isMain` tells whether the caller is
// on it, `run` runs a task there and returns when it has run (rethrowing its
// exception). Empty functions restore the platform's main-thread queue.
void SetMainThreadRunner(std::function<bool()> isMain, std::function<void(const std::function<void()>&)> run);
// Runs `method` on the main thread and waits (at once when on it).
void Synchronize(const std::function<void()>& method);
// What IWebContext::ProcessMessage runs (nothing by default).
void SetProcessMessageFunction(std::function<void()> fn);
// The process-wide session.
IntfPtr<intf::IWebSession> CommonSession();
// Frees every plug-in, archive and the common session (unit end).
void ReleaseNativeScheme();

// One loaded plug-in library.
class TNativePlugin {
 public:
  TNativePlugin() = default;
  TNativePlugin(const TNativePlugin&) = delete;
  TNativePlugin& operator=(const TNativePlugin&) = delete;
  ~TNativePlugin();  // unloads on the main thread

  bool LoadPlugin(const std::filesystem::path& APath);

  bool Handle() const { return FHandle.loaded(); }
  TNativeLoadResource* LoadResource() const { return FLoadResource; }
  TNativeResourceRequire* ResourceRequire() const { return FResourceRequire; }
  IntfPtr<intf::IWebSession> Session();
  const std::string& LastError() const { return FLastError; }
  std::atomic<int32_t> RefCount{0};

 private:
  std::string FLastError;
  std::filesystem::path FPath;
  platform::Module FHandle;
  TNativeLoadResource* FLoadResource = nullptr;
  TNativeResourceRequire* FResourceRequire = nullptr;
  std::mutex FSessionLock;
  IntfPtr<intf::IWebSession> FSession;
};
using PluginPtr = std::shared_ptr<TNativePlugin>;

// Number of plug-ins loaded now (for tests and diagnostics).
size_t LoadedPluginCount();

// The context of one plug-in call.
class TWebContext final : public TWebBase<intf::IWebContext, intf::IWebBase> {
 public:
  TWebContext(ViewPtr view, int64_t frameId);
  void SetPlugin(const PluginPtr& plugin) { FPlugin = plugin; }
  void ClearPlugin() { FPlugin.reset(); }

  int64_t GetFrameID() override { return FFrameId; }
  WebStr GetRootPath() override;
  IntfPtr<intf::IWebSession> GetSession() override;
  IntfPtr<intf::IWebSession> GetCommonSession() override { return CommonSession(); }
  uint32_t GetWindowHandle() override;
  void Invoke(const std::function<void()>& AMethod, bool InMainThread) override;
  bool CrackUrl(const WebStr& AUrl, TURLParts& AURLParts) override;
  WebStr URLEncode(const WebStr& ASrc) override;
  WebStr URLDecode(const WebStr& ASrc) override;
  void Eval(const WebStr& code) override;
  void Call(const WebStr& Method, const TWebArg* Args, int32_t count) override;
  void ProcessMessage() override;
  void OpenWindow(const WebStr&, int32_t, int32_t, uint32_t) override {}
  int32_t OpenModalWindow(const WebStr&, int32_t, int32_t) override { return -1; }
  void OpenFileDialog(const WebStr& title, const WebStr& defaultFileName, const WebStr& acceptTypes,
                      intf::IWebRunFileDialogCallback* callback) override;
  void OpenMultiFileDialog(const WebStr& title, const WebStr& defaultFileName, const WebStr& acceptTypes,
                           intf::IWebRunFileDialogCallback* callback) override;
  void SaveFileDialog(const WebStr& title, const WebStr& defaultFileName, const WebStr& acceptTypes,
                      intf::IWebRunFileDialogCallback* callback) override;
  void OpenFolderDialog(const WebStr&, const WebStr&, intf::IWebRunFileDialogCallback*) override {}

 private:
  void FileDialog(int32_t mode, const WebStr& title, const WebStr& defaultFileName, const WebStr& acceptTypes,
                  intf::IWebRunFileDialogCallback* callback);
  std::weak_ptr<TNativePlugin> FPlugin;
  ViewPtr FView;
  int64_t FFrameId = 0;
};

// The script IWebContext::Call runs: the page function is called only when
// the page defines it; texts are JavaScript string literals (JSON escaping,
// also U+2028, U+2029 and "</"). Throws "not support type: %d" / "not
// support interface: %d" for arguments it cannot write.
WebStr BuildCallScript(const WebStr& method, const TWebArg* args, int32_t count);
// A text as a JavaScript (and JSON) string literal.
WebStr JsStringLiteral(const WebStr& text);

// The answer the engine copies into its response.
struct TEngineResponse {
  int32_t status = 0;
  WebStr statusText;
  WebStr mimeType;
  std::vector<std::pair<WebStr, WebStr>> headers;
};

class TWebNativeScheme {
 public:
  // `schemeName` must be "native".
  TWebNativeScheme(ViewPtr view, int64_t frameId, const WebStr& schemeName, EngineRequestPtr request);

  // Handles the request; always true. `callback` (when given) is called
  // once, after all work, on every path.
  bool ProcessRequest(const std::function<void()>& callback = {});
  // `length` is the body's whole size, also beyond 4 GiB.
  void GetResponseHeaders(TEngineResponse& response, int64_t& length, WebStr& redirectUrl);
  // The next piece of the body, read straight from the body's bytes or
  // from its file (nothing is copied ahead). False when the body's file
  // can no longer be read.
  bool ReadResponse(void* dataOut, int64_t bytesToRead, int64_t& bytesRead,
                    const std::function<void()>& callback = {});

  const IntfPtr<intf::IWebResponse>& Response() const { return FResponse; }
  TWebResponse& ResponseObject() const;

 private:
  void Process();
  void PluginCall(const std::filesystem::path& file, const WebStr& displayPath, const WebStr& method,
                  const WebStr& subPath, const TURLParts& parts);
  void ZipEntry(const std::filesystem::path& file, const WebStr& subPath);
  void StaticFile(const std::filesystem::path& file);

  ViewPtr FView;
  int64_t FFrameId = 0;
  EngineRequestPtr FRequest;
  IntfPtr<intf::IWebResponse> FResponse;
  // The body's file opened for ReadResponse (none for bytes in memory).
  std::unique_ptr<std::ifstream> FResponseStream;
  uint64_t FReadPos = 0;
};

// A whole request through the handler, as a browser view or a test runs it.
struct TNativeAnswer {
  int32_t status = 0;
  std::string statusText;  // UTF-8
  std::string mimeType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string redirectUrl;
  std::string body;
  // With a file body asked by reference: the file that is the whole body
  // (`body` stays empty) and its size when the answer was made.
  std::filesystem::path bodyFile;
  uint64_t bodySize = 0;
};
// How an answer whose body is a file on disk comes back: read into `body`,
// or named by `bodyFile` for the caller to stream (a browser view hands
// the open file to its engine, so no file is held in memory).
enum class TFileBody { InMemory, ByReference };
TNativeAnswer RunNativeRequest(const EngineRequestPtr& request, const ViewPtr& view = nullptr, int64_t frameId = 0,
                               TFileBody fileBody = TFileBody::InMemory);


}  // namespace hostara::native

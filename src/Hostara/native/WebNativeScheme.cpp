/*
 * Answers requests of the native scheme by mapping a URL to a file on this machine and replying
 * from a plug-in library, an entry of a ZIP archive or the plain file. A handler works in a fixed
 * order: ProcessRequest builds the response, GetResponseHeaders reports status, headers and
 * length, and ReadResponse then hands out the body piece by piece. RunNativeRequest and
 * TWebRequest::Request drive that same sequence inside the process. Settings, loaded plug-ins and
 * opened archives are shared by all handlers and sit behind separate locks. Libraries are loaded
 * and unloaded through Synchronize, which may wait for the main thread, so the plug-in table must
 * not be locked at that moment.
 */
#include "Hostara/native/WebNativeScheme.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "platform/AtomicFile.h"
#include "platform/Drives.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace hostara::native {

namespace fs = std::filesystem;

namespace {

// ---- unit state ----------------------------------------------------------------

struct TZipArchive;

// The stored functions are copied out under the lock and called after it is released, so they may
// call back into this unit. The mutexes are not recursive; calling a setter or FrameworkFolder
// while holding the first one would deadlock.
struct UnitState {
  std::mutex lock;  // folders, functions, session
  fs::path frameworkFolder;
  fs::path browserRootFolder;
  std::function<fs::path(INativeView*)> browserRoot;
  std::function<bool()> isMain;
  std::function<void(const std::function<void()>&)> runOnMain;
  std::function<void()> processMessage;
  IntfPtr<intf::IWebSession> commonSession;

  std::mutex pluginLock;
  std::unordered_map<std::string, PluginPtr> plugins;  // key: path in lower case

  std::mutex archiveLock;
  // Entries stay until ReleaseNativeScheme. A request holds its own shared reference, so clearing
  // the map does not pull an archive away from a request that is reading it.
  std::unordered_map<std::string, std::shared_ptr<TZipArchive>> archives;
};

UnitState& Unit() {
  static UnitState* state = new UnitState();  // lives to process end: plug-ins may outlive static destruction order
  return *state;
}

// Passes the address of a function in this code, so the lookup starts from the module that
// contains it, which need not be the host program.
fs::path OwnFolder() { return platform::ModuleDir(reinterpret_cast<const void*>(&OwnFolder)); }

std::string KeyOf(const fs::path& path) { return platform::LowerCase(path.string()); }

// Whether `file` (links resolved) lies inside `folder`.
bool Inside(const fs::path& file, const fs::path& folder) {
  // An empty folder has no components to compare, so without this test the loop below would accept
  // every file.
  if (folder.empty()) return false;
  std::error_code ec;
  const fs::path f = fs::weakly_canonical(file, ec);
  if (ec) return false;
  const fs::path d = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto fi = f.begin();
  // Compares whole components, not characters: "/srv/app" must not match "/srv/application/x.so",
  // though it is a text prefix of it.
  for (auto di = d.begin(); di != d.end(); ++di) {
    if (di->empty()) continue;  // a trailing separator
    if (fi == f.end() || *fi != *di) return false;
    ++fi;
  }
  // At least one component must be left over, so the folder itself does not count as lying inside.
  return fi != f.end();
}

// A folder of this machine in the handler's Windows form: "/:" stands for
// the root, so the form holds a ":" and counts as absolute.
WebStr WindowsFormOf(const fs::path& folder) {
  // For example "/opt/fw" becomes "\opt\fw\" and then "/:\opt\fw\". FromAbsoluteForm undoes this.
  std::string s = folder.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  if (s.empty() || s.back() != '\\') s += '\\';
  return W("/:" + s);
}

// An absolute path of the Windows form mapped to this machine; empty when it
// names nothing.
fs::path FromAbsoluteForm(const WebStr& p) {
  // "/:\opt\fw\a.js" loses its first two characters and becomes "/opt/fw/a.js". A path with a
  // drive letter goes through the drive mapping instead. Everything else, including an unmapped
  // drive, gives an empty path, which Process answers with 404.
  std::string s = U8(p);
  if (s.rfind("/:", 0) == 0) {
    s.erase(0, 2);
    std::replace(s.begin(), s.end(), '\\', '/');
    if (s.empty() || s[0] != '/') s.insert(s.begin(), '/');
    return platform::ResolveCaseInsensitive(fs::path(s));
  }
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) {
    if (auto mapped = platform::DrivePath(s)) return *mapped;
  }
  return {};
}

bool SameTextW(const WebStr& a, const char* b) { return platform::SameText(U8(a), b); }

// ---- ZIP archives ----------------------------------------------------------------

struct TZipArchive {
  // Taken by the caller, not by Open or Extract. ZipEntry holds it across both, so the name list
  // cannot be rebuilt by another request between the lookup and the reading.
  std::mutex lock;
  fs::path path;
  fs::file_time_type mtime{};
  uintmax_t size = 0;
  // Used as a set: the value is always true and just the presence of a name counts.
  std::map<std::string, bool> entries;  // names as stored

  // Reads the directory (again when the file changed).
  bool Open() {
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    const auto n = fs::file_size(path, ec);
    if (ec) return false;
    // The cached names are reused while both time and size match. An archive without entries has
    // nothing to show that it was read, so it is read again on each call.
    if (!entries.empty() && t == mtime && n == size) return true;
    entries.clear();
    archive* a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    bool ok = archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK;
    archive_entry* entry = nullptr;
    while (ok) {
      const int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      // A warning still yields a usable entry, so the walk goes on; other results make the whole
      // open fail.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        ok = false;
        break;
      }
      if (const char* name = archive_entry_pathname(entry)) entries[name] = true;
      archive_read_data_skip(a);
    }
    archive_read_free(a);
    mtime = t;
    size = n;
    return ok;
  }

  // The entry's bytes; nothing when it does not extract.
  std::optional<std::string> Extract(const std::string& name) {
    // Uses a fresh reader because libarchive moves forward through the entries. The headers are
    // walked until the stored name matches exactly, and with duplicate names the first one wins.
    archive* a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    std::optional<std::string> result;
    if (archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK) {
      archive_entry* entry = nullptr;
      int r = 0;
      while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        const char* n = archive_entry_pathname(entry);
        if (n == nullptr || name != n) continue;
        std::string data;
        char buf[65536];
        la_ssize_t got = 0;
        while ((got = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(got));
        // Zero means the data ended normally. A negative count is a read error, and the partial
        // bytes are dropped so that the caller sees a failure, not a truncated entry.
        if (got == 0) result = std::move(data);
        break;
      }
    }
    archive_read_free(a);
    return result;
  }
};

// ---- JavaScript arguments -------------------------------------------------------

WebStr QuotedUtf8(const char* text, size_t n) { return JsStringLiteral(W(std::string_view(text, n))); }

// Turns one typed argument into JavaScript source: numbers and booleans go in bare, text goes in
// as a quoted literal, and null string pointers become the empty literal. A type with no case here
// throws, so BuildCallScript yields no script at all.
WebStr CallArg(const TWebArg& a) {
  switch (a.VType) {
    case TWebArg::vtInteger: return W(std::to_string(a.VInteger));
    case TWebArg::vtInt64: return W(std::to_string(a.VInt64));
    case TWebArg::vtBoolean: return a.VBoolean ? u"true" : u"false";
    case TWebArg::vtChar: return QuotedUtf8(&a.VChar, 1);
    case TWebArg::vtExtended: return W(FloatText(a.VExtended));
    // Currency is an integer scaled by 10000, so a stored 12500 is written as 1.25.
    case TWebArg::vtCurrency: return W(FloatText(static_cast<double>(a.VCurrency) / 10000.0));
    case TWebArg::vtString:
      // The first byte holds the length and the text follows without a terminator: the bytes 3,
      // 'a', 'b', 'c' give "abc".
      return a.VString == nullptr ? JsStringLiteral({})
                                  : QuotedUtf8(reinterpret_cast<const char*>(a.VString + 1), a.VString[0]);
    // Null is the one pointer value with a JavaScript form; other pointers fall through to the
    // throw below.
    case TWebArg::vtPointer:
      if (a.VPointer == nullptr) return u"null";
      break;
    case TWebArg::vtPChar:
      return a.VPChar == nullptr ? JsStringLiteral({}) : QuotedUtf8(a.VPChar, std::char_traits<char>::length(a.VPChar));
    case TWebArg::vtWideChar: return JsStringLiteral(WebStr(1, a.VWideChar));
    case TWebArg::vtPWideChar: return JsStringLiteral(a.VPWideChar == nullptr ? WebStr() : WebStr(a.VPWideChar));
    case TWebArg::vtAnsiString: return a.VAnsiString == nullptr ? JsStringLiteral({}) : JsStringLiteral(W(*a.VAnsiString));
    case TWebArg::vtWideString: return JsStringLiteral(a.VWideString == nullptr ? WebStr() : *a.VWideString);
    case TWebArg::vtUnicodeString: return JsStringLiteral(a.VUnicodeString == nullptr ? WebStr() : *a.VUnicodeString);
    case TWebArg::vtInterface: {
      IntfPtr<intf::IInterface> object(a.VInterface);
      // Script text is inserted unquoted, so it is evaluated as an expression and does not arrive
      // as a string.
      if (auto script = object.As<intf::IWebScript>()) return script->Script();
      throw std::runtime_error("not support interface: " + std::to_string(TWebArg::vtInterface));
    }
    default: break;
  }
  throw std::runtime_error("not support type: " + std::to_string(a.VType));
}

}  // namespace

// ---- settings --------------------------------------------------------------------

void SetFrameworkFolder(const fs::path& folder) {
  std::lock_guard<std::mutex> g(Unit().lock);
  Unit().frameworkFolder = folder;
}

fs::path FrameworkFolder() {
  std::lock_guard<std::mutex> g(Unit().lock);
  // The default is stored on first use, so later calls return the same folder until
  // SetFrameworkFolder changes it.
  if (Unit().frameworkFolder.empty()) Unit().frameworkFolder = OwnFolder();
  return Unit().frameworkFolder;
}

void SetBrowserRootFolder(const fs::path& folder) {
  std::lock_guard<std::mutex> g(Unit().lock);
  Unit().browserRootFolder = folder;
}

void SetBrowserRootFunction(std::function<fs::path(INativeView*)> fn) {
  std::lock_guard<std::mutex> g(Unit().lock);
  Unit().browserRoot = std::move(fn);
}

// The function wins over the stored folder, and the framework folder is the last resort. What the
// function returns is used as it is, even when empty.
fs::path BrowserRoot(INativeView* view) {
  std::function<fs::path(INativeView*)> fn;
  fs::path stored;
  {
    std::lock_guard<std::mutex> g(Unit().lock);
    fn = Unit().browserRoot;
    stored = Unit().browserRootFolder;
  }
  if (fn) return fn(view);
  // FrameworkFolder takes the same lock, so it has to be called after the block above has released
  // it.
  return stored.empty() ? FrameworkFolder() : stored;
}

// The runner must not return before the function it was given has run: LoadPlugin looks at the
// module handle right after Synchronize comes back.
void SetMainThreadRunner(std::function<bool()> isMain, std::function<void(const std::function<void()>&)> run) {
  std::lock_guard<std::mutex> g(Unit().lock);
  Unit().isMain = std::move(isMain);
  Unit().runOnMain = std::move(run);
}

void Synchronize(const std::function<void()>& method) {
  std::function<bool()> isMain;
  std::function<void(const std::function<void()>&)> run;
  {
    std::lock_guard<std::mutex> g(Unit().lock);
    isMain = Unit().isMain;
    run = Unit().runOnMain;
  }
  // Work already on the main thread is run directly; queueing it and waiting there would block the
  // thread that has to do it.
  const bool onMain = isMain ? isMain() : platform::IsMainThread();
  if (onMain) {
    method();
  } else if (run) {
    run(method);
  } else {
    // The method is captured by reference, so this relies on the call returning after the method
    // has finished.
    platform::RunOnMainThread([&method] { method(); });
  }
}

void SetProcessMessageFunction(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(Unit().lock);
  Unit().processMessage = std::move(fn);
}

IntfPtr<intf::IWebSession> CommonSession() {
  std::lock_guard<std::mutex> g(Unit().lock);
  // Created under the lock, so two first callers cannot end up with different sessions.
  if (!Unit().commonSession) Unit().commonSession = NewSession();
  return Unit().commonSession;
}

void ReleaseNativeScheme() {
  std::unordered_map<std::string, PluginPtr> plugins;
  {
    std::lock_guard<std::mutex> g(Unit().pluginLock);
    // The table is emptied under the lock, but the plug-ins are destroyed after it. Their
    // destructors wait for the main thread, which may itself need the table. A plug-in still
    // serving a request lives on through that request's reference.
    plugins.swap(Unit().plugins);
  }
  for (auto& [key, plugin] : plugins) {
    try {
      plugin.reset();
    } catch (...) {
    }
  }
  {
    std::lock_guard<std::mutex> g(Unit().archiveLock);
    Unit().archives.clear();
  }
  std::lock_guard<std::mutex> g(Unit().lock);
  Unit().commonSession.reset();
}

// Counts table entries, so a plug-in already taken out of the table but still held by a running
// request is not included.
size_t LoadedPluginCount() {
  std::lock_guard<std::mutex> g(Unit().pluginLock);
  return Unit().plugins.size();
}

// ---- TNativePlugin -----------------------------------------------------------------

bool TNativePlugin::LoadPlugin(const fs::path& APath) {
  FPath = APath;
  Synchronize([this] {
    // Drops whatever an earlier call loaded, so the object can be used for another path.
    FHandle.Unload();
    // The framework's own file is already loaded (loading it by path only
    // takes another reference); the host program's file is the program's
    // own module.
    std::error_code ec;
    // If the comparison itself fails it yields false, and the load by path below then supplies the
    // error text.
    if (fs::equivalent(FPath, platform::ProgramPath(), ec)) {
      FHandle = platform::Module::Program();
    } else {
      FHandle = platform::Module::Load(FPath);
    }
    FLastError = FHandle.loaded() ? std::string() : FHandle.error();
  });
  if (!FHandle.loaded()) return false;
  // Either export may be absent without failing the load; PluginCall tests the pointers before it
  // uses them.
  FLoadResource = FHandle.Find<TNativeLoadResource>("NativeLoadResource");
  FResourceRequire = FHandle.Find<TNativeResourceRequire>("NativeResourceRequire");
  return true;
}

TNativePlugin::~TNativePlugin() {
  {
    // The session goes first, because it may hold objects whose code lives in the library that is
    // unloaded below.
    std::lock_guard<std::mutex> g(FSessionLock);
    FSession.reset();
  }
  if (!FHandle.loaded()) return;
  // A destructor must not let an exception out, so a failing hop to the main thread is swallowed.
  try {
    Synchronize([this] { FHandle.Unload(); });
  } catch (...) {
  }
}

// One session per plug-in, made on first use and shared by every context of that plug-in; it is
// separate from CommonSession.
IntfPtr<intf::IWebSession> TNativePlugin::Session() {
  std::lock_guard<std::mutex> g(FSessionLock);
  if (!FSession) FSession = NewSession();
  return FSession;
}

// ---- TWebContext ---------------------------------------------------------------------

TWebContext::TWebContext(ViewPtr view, int64_t frameId) : FView(std::move(view)), FFrameId(frameId) {}

// Ends in a separator so that a caller can append a relative name. An empty root stays empty and
// does not turn into "/".
WebStr TWebContext::GetRootPath() {
  std::string root = BrowserRoot(FView.get()).string();
  if (!root.empty() && root.back() != '/') root += '/';
  return W(root);
}

IntfPtr<intf::IWebSession> TWebContext::GetSession() {
  // The context does not keep its plug-in loaded. Once PluginCall has cleared the link or the
  // plug-in is gone, a context that was kept around throws here.
  PluginPtr plugin = FPlugin.lock();
  if (!plugin) throw std::runtime_error("the plugin has been destoryed!");
  return plugin->Session();
}

uint32_t TWebContext::GetWindowHandle() { return FView ? FView->WindowHandle() : 0; }

void TWebContext::Invoke(const std::function<void()>& AMethod, bool InMainThread) {
  if (!AMethod) return;
  if (InMainThread) {
    Synchronize(AMethod);
  } else {
    AMethod();
  }
}

bool TWebContext::CrackUrl(const WebStr& AUrl, TURLParts& AURLParts) { return native::CrackUrl(AUrl, AURLParts); }
WebStr TWebContext::URLEncode(const WebStr& ASrc) { return native::URLEncode(ASrc); }
WebStr TWebContext::URLDecode(const WebStr& ASrc) { return native::URLDecode(ASrc); }

void TWebContext::Eval(const WebStr& code) {
  if (FView) FView->RunScript(FFrameId, code);
}

void TWebContext::Call(const WebStr& Method, const TWebArg* Args, int32_t count) {
  // Built before the view is tested, so an unsupported argument throws even when there is no view
  // to run the script.
  const WebStr script = BuildCallScript(Method, Args, count);
  if (FView) FView->RunScript(FFrameId, script);
}

void TWebContext::ProcessMessage() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(Unit().lock);
    fn = Unit().processMessage;
  }
  if (fn) fn();
}

// The modes are 0 for opening one file, 1 for several and 2 for saving. The callback and the types
// are checked before the view, so bad arguments throw even without one; with good arguments and no
// view, the callback is not called.
void TWebContext::FileDialog(int32_t mode, const WebStr& title, const WebStr& defaultFileName,
                             const WebStr& acceptTypes, intf::IWebRunFileDialogCallback* callback) {
  if (callback == nullptr) throw std::runtime_error("Assertion failure: no callback");
  std::vector<WebStr> types;
  size_t start = 0;
  // Empty pieces are dropped: ".png;;.jpg" gives two types. The last piece has no separator, so
  // its end is set to the text length, and start then steps past that length and ends the loop.
  while (start <= acceptTypes.size()) {
    size_t end = acceptTypes.find(u';', start);
    if (end == WebStr::npos) end = acceptTypes.size();
    if (end > start) types.push_back(acceptTypes.substr(start, end - start));
    start = end + 1;
  }
  if (types.empty()) throw std::runtime_error("Assertion failure: no accept types");
  if (!FView) return;
  // The callback is held until the dialog has reported, then let go (it
  // may belong to a plug-in that is unloaded later).
  auto keep = std::make_shared<IntfPtr<intf::IWebRunFileDialogCallback>>(callback);
  FView->RunFileDialog(mode, title, defaultFileName, types, [keep](const std::vector<WebStr>& paths) {
    // The slot is shared by all copies of this function. Emptying it before the call means a
    // second report finds no target and returns.
    IntfPtr<intf::IWebRunFileDialogCallback> target = std::move(*keep);
    keep->reset();
    if (!target) return;
    WebStr joined;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) joined += u';';
      joined += paths[i];
    }
    target->OnFileDialogDismissed(joined);
  });
}

void TWebContext::OpenFileDialog(const WebStr& title, const WebStr& defaultFileName, const WebStr& acceptTypes,
                                 intf::IWebRunFileDialogCallback* callback) {
  FileDialog(0, title, defaultFileName, acceptTypes, callback);
}
void TWebContext::OpenMultiFileDialog(const WebStr& title, const WebStr& defaultFileName, const WebStr& acceptTypes,
                                      intf::IWebRunFileDialogCallback* callback) {
  FileDialog(1, title, defaultFileName, acceptTypes, callback);
}
void TWebContext::SaveFileDialog(const WebStr& title, const WebStr& defaultFileName, const WebStr& acceptTypes,
                                 intf::IWebRunFileDialogCallback* callback) {
  FileDialog(2, title, defaultFileName, acceptTypes, callback);
}

// The result includes its own quotes and can be pasted into a script as an expression. Characters
// outside the escaped set, surrogate halves included, are copied unchanged.
WebStr JsStringLiteral(const WebStr& text) {
  static const char16_t* const kHex = u"0123456789abcdef";
  WebStr out;
  out.reserve(text.size() + 2);
  out += u'"';
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    switch (c) {
      case u'"': out += u"\\\""; break;
      case u'\\': out += u"\\\\"; break;
      case u'\n': out += u"\\n"; break;
      case u'\r': out += u"\\r"; break;
      case u'\t': out += u"\\t"; break;
      case u'\b': out += u"\\b"; break;
      case u'\f': out += u"\\f"; break;
      case u'/':
        // "</script>" must not end a script element the text sits in.
        if (i > 0 && text[i - 1] == u'<') {
          out += u"\\/";
        } else {
          out += c;
        }
        break;
      default:
        if (c < 0x20 || c == 0x2028 || c == 0x2029) {
          out += u"\\u";
          out += kHex[(c >> 12) & 15];
          out += kHex[(c >> 8) & 15];
          out += kHex[(c >> 4) & 15];
          out += kHex[c & 15];
        } else {
          out += c;
        }
    }
  }
  out += u'"';
  return out;
}

// For the method onData with 5 and the text x this gives: if (window["onData"]) onData(5,"x");;
// where the last semicolon is an empty statement. The guard looks the whole name up as one
// property of window, so a page without that function ignores the call instead of raising an
// error.
WebStr BuildCallScript(const WebStr& method, const TWebArg* args, int32_t count) {
  WebStr call = method + u"(";
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) call += u',';
    call += CallArg(args[i]);
  }
  call += u");";
  return u"if (window[" + JsStringLiteral(method) + u"]) " + call + u";";
}

// ---- TWebNativeScheme ----------------------------------------------------------------

TWebNativeScheme::TWebNativeScheme(ViewPtr view, int64_t frameId, const WebStr& schemeName, EngineRequestPtr request)
    : FView(std::move(view)), FFrameId(frameId), FRequest(std::move(request)) {
  if (schemeName != u"native") throw std::logic_error("Assertion failure: scheme name is not native");
  // Later steps use the request without a null test, so a missing one is replaced here.
  if (!FRequest) FRequest = std::make_shared<TEngineRequest>();
  CommonSession();
}

// Gives the concrete object behind the interface. It dereferences the response, so ProcessRequest
// must have run first; GetResponseHeaders and ReadResponse both depend on this.
TWebResponse& TWebNativeScheme::ResponseObject() const {
  return *static_cast<TWebResponse*>(static_cast<intf::IWebBase*>(FResponse.get())->Implementor());
}

// Starts from a fresh response and read position, so nothing of an earlier run remains. Exceptions
// become an error response, and the callback runs before this returns, once the response is
// complete. The result is true in every case; success or failure shows in the response status.
bool TWebNativeScheme::ProcessRequest(const std::function<void()>& callback) {
  FResponse = IntfPtr<intf::IWebResponse>(new TWebResponse());
  FResponseStream.reset();
  FReadPos = 0;
  try {
    Process();
  } catch (const std::exception& e) {
    FResponse->Error(W(e.what()));
  } catch (...) {
    FResponse->Error(u"unknown error");
  }
  if (callback) {
    try {
      callback();
    } catch (...) {
    }
  }
  return true;
}

void TWebNativeScheme::Process() {
  intf::IWebResponse& response = *FResponse;
  const WebStr method = FRequest->method;
  if (method.empty()) return response.BadRequest(u"method is empty!");

  WebStr url = FRequest->url;
  for (const char16_t* scheme : {u"https://", u"http://"}) {
    const WebStr prefix = WebStr(scheme) + u"native//";
    if (url.rfind(prefix, 0) == 0) {
      url = u"native://" + url.substr(prefix.size());
      break;
    }
  }
  TURLParts parts;
  if (!CrackUrl(url, parts) || !SameTextW(parts.Scheme, "native")) return response.BadRequest(u"url not correct!");

  // Decoded after the URL has been split, so an encoded "?" in a name does not start a query.
  WebStr p = URLDecode(parts.Path);
  std::replace(p.begin(), p.end(), u'/', u'\\');
  // Two leading separators mark an absolute path: the host "public" stands for the framework
  // folder and any other host is taken as a drive, so host "c" gives "c:" plus the path. With a
  // single separator the host is the first folder of a relative path: host "app" and "/js/a.js"
  // give "app\js\a.js".
  if (p.rfind(u"\\\\", 0) == 0) {
    if (parts.Host == u"public") {
      p = WindowsFormOf(FrameworkFolder()) + p;
    } else {
      p = parts.Host + u":" + p;
    }
  } else {
    p = parts.Host + p;
  }
  // Cleaned before anything is split off, so the file, library and entry names below all come from
  // the normalized path.
  std::optional<WebStr> cleaned = CleanPath(p);
  if (!cleaned) return response.BadRequest(u"url not correct!");
  p = *cleaned;
  if (const size_t hash = p.find(u'#'); hash != WebStr::npos) p.erase(hash);

  WebStr sub;
  // Splits a container from what is asked of it: "app\data.zip\img\a.png" leaves "app\data.zip"
  // and the sub path "img\a.png". The extensions are tried in list order, and the first one
  // present ends the search even when nothing follows it.
  for (const char16_t* ext : {u".dll", u".exe", u".zip"}) {
    const size_t k = p.find(ext);
    if (k == WebStr::npos) continue;
    const size_t slash = p.find(u'\\', k);
    if (slash != WebStr::npos) {
      sub = p.substr(slash + 1);
      p.erase(slash);
    }
    break;
  }

  const size_t lastSep = p.rfind(u'\\');
  const size_t nameStart = lastSep == WebStr::npos ? 0 : lastSep + 1;
  const size_t dot = p.rfind(u'.');
  WebStr ext;
  // The dot must lie in the last component: "v1.2\readme" has no extension. Lower case makes the
  // comparisons below work, and the case-insensitive lookup later finds the file under its real
  // spelling.
  if (dot != WebStr::npos && dot >= nameStart) {
    ext = W(platform::LowerCase(U8(p.substr(dot))));
    p.erase(dot);
  }
  if (p.empty()) return response.BadRequest(u"file ext is empty!");
  const bool isLibrary = ext == u".dll" || ext == u".exe";
  // The header map is passed along so that an encoding can be noted there; StaticFile looks in it
  // for Content-Encoding. For an archive entry ZipEntry replaces this type with the entry's own.
  response.SetMimeType(isLibrary ? u"application/nativecode" : MimeTypeOf(ext, response.GetHeaderMap().get()));

  fs::path file;
  const WebStr full = p + ext;
  // A colon marks the absolute form built above; names without one are looked up under the browser
  // root.
  if (p.find(u':') != WebStr::npos) {
    file = FromAbsoluteForm(full);
  } else {
    std::string rel = U8(full);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    file = platform::ResolveCaseInsensitive(BrowserRoot(FView.get()) / rel);
  }
  if (!file.empty() && isLibrary) {
    // The URL names the library in one fixed style, so its file name is converted to this
    // platform's module name, in the same folder, before the lookup.
    file = platform::ResolveCaseInsensitive(file.parent_path() / platform::PlatformModuleName(file.filename().string()));
  }
  std::error_code ec;
  if (file.empty() || !fs::is_regular_file(file, ec)) return response.Update(404, u"Not found!");

  // A library requested without a sub path and without the nrequire method is sent as a plain
  // file, and so is an archive without an entry name.
  if (isLibrary && (!sub.empty() || SameTextW(method, "nrequire"))) {
    PluginCall(file, W(file.string()), method, sub, parts);
  } else if (ext == u".zip" && !sub.empty()) {
    ZipEntry(file, sub);
  } else {
    StaticFile(file);
  }
}

// RefCount counts the calls in progress, while the table's shared pointer keeps the library loaded
// between calls. The plug-in is looked up or loaded, called with a request and context made for
// this one call, and unloaded afterwards if it agrees and no other call is using it.
void TWebNativeScheme::PluginCall(const fs::path& file, const WebStr& displayPath, const WebStr& method,
                                  const WebStr& subPath, const TURLParts& parts) {
  intf::IWebResponse& response = *FResponse;
  const std::string key = KeyOf(file);
  PluginPtr plugin;
  {
    std::lock_guard<std::mutex> g(Unit().pluginLock);
    auto it = Unit().plugins.find(key);
    if (it != Unit().plugins.end()) {
      plugin = it->second;
      // Raised under the table lock, so the unload check at the end, made under the same lock,
      // sees this call.
      ++plugin->RefCount;
    }
  }
  if (!plugin) {
    // Loaded without holding the table: loading waits for the main thread,
    // which may itself be handling a request.
    if (!Inside(file, FrameworkFolder()) && !Inside(file, BrowserRoot(FView.get()))) {
      const WebStr reason = u"the library lies outside the framework folder and the browser root";
      const intf::TWebArg args[] = {intf::Arg(displayPath), intf::Arg(reason)};
      return response.Error(FormatArgs(u"plugin [%s] load failed:%s", args, 2));
    }
    auto fresh = std::make_shared<TNativePlugin>();
    if (!fresh->LoadPlugin(file)) {
      const WebStr why = W(fresh->LastError());
      const intf::TWebArg args[] = {intf::Arg(displayPath), intf::Arg(why)};
      return response.Error(FormatArgs(u"plugin [%s] load failed:%s", args, 2));
    }
    // Required for nrequire calls too, so a library exporting only NativeResourceRequire is
    // refused.
    if (fresh->LoadResource() == nullptr) {
      const intf::TWebArg args[] = {intf::Arg(displayPath)};
      return response.Error(FormatArgs(u"plugin [%s] does not have export api: NativeLoadResource.", args, 1));
    }
    std::lock_guard<std::mutex> g(Unit().pluginLock);
    // If another request was faster, its entry is kept and used. The surplus copy was declared
    // before the guard, so it is destroyed, and its library released, after the lock is gone.
    auto [it, added] = Unit().plugins.emplace(key, fresh);
    plugin = it->second;  // another request may have loaded it meanwhile
    ++plugin->RefCount;
  }

  auto* request = new TWebRequest(FRequest, FView, FFrameId, parts.Query);
  IntfPtr<intf::IWebRequest> requestRef(request);
  auto* context = new TWebContext(FView, FFrameId);
  IntfPtr<intf::IWebContext> contextRef(context);
  context->SetPlugin(plugin);
  request->SetSubPath(subPath);
  request->SetURLParts(parts);
  // Unloading is the default; the library can clear this flag during the call to stay loaded.
  bool canUnload = true;
  const bool nrequire = SameTextW(method, "nrequire");

  std::string raised;
  bool didRaise = false;
  bool result = false;
  try {
    if (nrequire) {
      // A missing export counts as a false result and ends in the general failure answer below.
      result = plugin->ResourceRequire() != nullptr &&
               plugin->ResourceRequire()(contextRef.get(), requestRef.get(), FResponse.get());
    } else {
      result = plugin->LoadResource()(contextRef.get(), requestRef.get(), FResponse.get(), canUnload);
    }
  } catch (const std::exception& e) {
    didRaise = true;
    // Copied at once, because the text belongs to the exception, which ends with this handler.
    raised = e.what();
  } catch (...) {
    didRaise = true;
    raised = "unknown error";
  }
  // The request is valid for the duration of the call, even if the plug-in has kept a reference to
  // it.
  request->Invalidate();
  // A plug-in can reach itself through a nested request. The count is then 2, the inner call
  // leaves 1 behind, and the library stays loaded for the outer call.
  const int32_t left = --plugin->RefCount;

  // An exception overrides whatever the plug-in had already put in the response. Otherwise a
  // status it set is kept, and the returned flag decides only when the status is still 0.
  if (didRaise) {
    const WebStr why = W(raised);
    const intf::TWebArg args[] = {intf::Arg(displayPath), intf::Arg(why)};
    response.Error(FormatArgs(u"plugin [%s] load resource failed:%s", args, 2));
  } else if (response.GetStatus() == 0) {
    if (result) {
      response.OK({});
    } else {
      const intf::TWebArg args[] = {intf::Arg(displayPath)};
      response.Error(FormatArgs(u"plugin [%s] load resource failed!", args, 1));
    }
  }

  // Calls that raised and nrequire calls leave the plug-in loaded.
  if (!didRaise && canUnload && left < 1 && !nrequire) {
    context->ClearPlugin();
    std::lock_guard<std::mutex> g(Unit().pluginLock);
    // Checked again under the lock, since another request may have taken the plug-in after the
    // count was read, or the table may now hold a newer one under this key. The local reference
    // outlives the erase, so the library is not unloaded while the table is locked.
    auto it = Unit().plugins.find(key);
    if (it != Unit().plugins.end() && it->second == plugin && plugin->RefCount < 1) Unit().plugins.erase(it);
  }
  plugin.reset();  // the last reference unloads the library on the main thread
}

void TWebNativeScheme::ZipEntry(const fs::path& file, const WebStr& subPath) {
  intf::IWebResponse& response = *FResponse;
  std::shared_ptr<TZipArchive> zip;
  {
    std::lock_guard<std::mutex> g(Unit().archiveLock);
    // The map lock covers just finding or creating the slot. Reading happens under the archive's
    // own lock, so requests for different archives do not wait for each other.
    auto& slot = Unit().archives[KeyOf(file)];
    if (!slot) {
      slot = std::make_shared<TZipArchive>();
      slot->path = file;
    }
    zip = slot;
  }
  std::string name = U8(subPath);
  // Entry names are stored with forward slashes: "img\a.png" is looked up as "img/a.png", and the
  // match is exact, including case.
  std::replace(name.begin(), name.end(), '\\', '/');
  std::optional<std::string> data;
  {
    std::lock_guard<std::mutex> g(zip->lock);
    if (!zip->Open()) return response.Error(u"file unzip failed.");
    if (zip->entries.find(name) == zip->entries.end()) {
      response.SetStatus(404);
      response.SetStatusText(u"Not found");
      return;
    }
    data = zip->Extract(name);
  }
  if (!data) return response.Error(u"file unzip failed.");

  const size_t lastSep = subPath.rfind(u'\\');
  const size_t dot = subPath.rfind(u'.');
  // A dot in a folder name does not count, so "v1.2\readme" has no extension.
  const WebStr ext = (dot != WebStr::npos && (lastSep == WebStr::npos || dot > lastSep)) ? subPath.substr(dot) : WebStr();
  response.SetMimeType(MimeTypeOf(ext, response.GetHeaderMap().get()));
  // Entries of a type marked as gzip are unpacked a second time, after leaving the archive. Output
  // that unpacks to nothing leaves the stored bytes as the body.
  if (response.GetHeader(u"Content-Encoding") == u"gzip") {
    std::optional<std::string> plain = GunzipBytes(*data);
    if (!plain) return response.Error(u"file unzip failed.");
    if (!plain->empty()) data = std::move(plain);
  }
  static_cast<TWebPostData*>(static_cast<intf::IWebBase*>(response.GetBody().get())->Implementor())
      ->SetRaw(std::move(*data));
  response.OK({});
}

void TWebNativeScheme::StaticFile(const fs::path& file) {
  intf::IWebResponse& response = *FResponse;
  TWebResponse& r = ResponseObject();
  if (r.HasHeaderMap() && response.GetHeader(u"Content-Encoding") == u"gzip") {
    // Read whole, unlike the plain case below, because the body has to be unpacked before its
    // length is known.
    std::string bytes;
    bool exists = false;
    if (!platform::ReadWholeFile(file, bytes, exists)) bytes.clear();
    std::optional<std::string> plain = GunzipBytes(bytes);
    if (!plain) return response.Error(u"file unzip failed.");
    static_cast<TWebPostData*>(static_cast<intf::IWebBase*>(response.GetBody().get())->Implementor())
        ->SetRaw(std::move(*plain));
  } else {
    // The body is the file itself: it is read in pieces as it is sent, so
    // a file of any size is served without being held in memory.
    static_cast<TWebPostData*>(static_cast<intf::IWebBase*>(response.GetBody().get())->Implementor())
        ->SetFile(file);
  }
  response.OK({});
}

// Must follow ProcessRequest. A response without a body reports length 0, and callers use the
// length to decide whether to fetch a body at all.
void TWebNativeScheme::GetResponseHeaders(TEngineResponse& response, int64_t& length, WebStr& redirectUrl) {
  TWebResponse& r = ResponseObject();
  response.status = r.GetStatus();
  response.statusText = r.GetStatusText();
  response.mimeType = r.GetMimeType();
  response.headers.clear();
  if (r.HasHeaderMap()) {
    IntfPtr<intf::IWebStringMap> map = r.GetHeaderMap();
    for (int32_t i = 0; i < map->GetLength(); ++i) response.headers.emplace_back(map->GetKey(i), map->GetValue(i));
  }
  TWebPostData* body = r.BodyObject();
  length = body == nullptr ? 0 : static_cast<int64_t>(body->ByteSize());
  redirectUrl = r.GetRedirectUrl();
}

// Reads on from where the last call stopped. True with bytesRead 0 means the end of the body or
// that there was nothing to read; false means the file could not be read. The callback runs in
// either case.
bool TWebNativeScheme::ReadResponse(void* dataOut, int64_t bytesToRead, int64_t& bytesRead,
                                    const std::function<void()>& callback) {
  bytesRead = 0;
  bool ok = true;
  TWebPostData* body = ResponseObject().BodyObject();
  if (body != nullptr && dataOut != nullptr && bytesToRead > 0) {
    if (!body->File().empty()) {
      // Opened on the first read and kept, since the stream's own position carries the progress
      // from call to call.
      if (!FResponseStream) {
        FResponseStream = std::make_unique<std::ifstream>(body->File(), std::ios::binary);
        FReadPos = 0;
      }
      if (*FResponseStream) {
        FResponseStream->read(static_cast<char*>(dataOut), static_cast<std::streamsize>(bytesToRead));
        bytesRead = static_cast<int64_t>(FResponseStream->gcount());
        FReadPos += static_cast<uint64_t>(bytesRead);
      }
      // At the end of the file nothing is read but the end mark is set, so the result stays true.
      // A file that did not open has no such mark and gives false.
      ok = bytesRead > 0 || FResponseStream->eof();
    } else {
      const std::string& bytes = body->RawBytes();
      if (FReadPos < bytes.size()) {
        // With 100 bytes and pieces of 64, the first call copies 64 and the second min(64, 36) =
        // 36. The next finds the position at the end and copies nothing.
        const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(bytesToRead), bytes.size() - FReadPos);
        std::copy_n(bytes.data() + FReadPos, n, static_cast<char*>(dataOut));
        FReadPos += n;
        bytesRead = static_cast<int64_t>(n);
      }
    }
  }
  if (callback) callback();
  return ok;
}

// ---- nested requests ---------------------------------------------------------------

IntfPtr<intf::IWebResponse> TWebRequest::Request(intf::IWebRequest* ARequest) {
  Checked();
  if (ARequest == nullptr) throw std::runtime_error("request is invalid!");
  // The request must be backed by a TWebRequest; the cast does not check it.
  auto* target = static_cast<TWebRequest*>(static_cast<intf::IWebBase*>(ARequest)->Implementor());
  const EngineRequestPtr engine = target->Checked();
  // Ten redirects are followed, so up to eleven requests run; a redirect in the eleventh answer
  // gives the error.
  constexpr int kMaxRedirects = 10;
  for (int redirects = 0;; ++redirects) {
    TWebNativeScheme handler(FView, FFrameId, u"native", engine);
    handler.ProcessRequest();
    TEngineResponse head;
    int64_t length = 0;
    WebStr redirect;
    handler.GetResponseHeaders(head, length, redirect);
    if (!redirect.empty() && (head.status == 301 || head.status == 302)) {
      if (redirects >= kMaxRedirects) {
        IntfPtr<intf::IWebResponse> answer(new TWebResponse());
        answer->Error(u"too many redirects");
        return answer;
      }
      // Written into the target's own engine request, so that request keeps the redirected address
      // afterwards. Method and other fields carry over unchanged to the next round.
      engine->url = redirect;
      continue;
    }
    // The handler ends with this round, so the result is copied into a response of its own.
    IntfPtr<intf::IWebResponse> answer(new TWebResponse());
    answer->Update(head.status, head.statusText);
    answer->SetMimeType(head.mimeType);
    IntfPtr<intf::IWebStringMap> map = answer->GetHeaderMap();
    for (const auto& [k, v] : head.headers) map->Append(k, v);
    if (length > 0) {
      // The body is handed over as it is (bytes moved, a file body stays
      // the open file), so a nested request copies nothing.
      TWebPostData* from = handler.ResponseObject().BodyObject();
      auto* to = static_cast<TWebPostData*>(static_cast<intf::IWebBase*>(answer->GetBody().get())->Implementor());
      if (from == nullptr) throw std::runtime_error("read response error!");
      to->MoveFrom(*from);
      // Compared with the length announced before the move, so a body that changed in between
      // raises instead of being passed on.
      if (to->ByteSize() != static_cast<uint64_t>(length)) throw std::runtime_error("read response error!");
    }
    return answer;
  }
}

// ---- helpers ----------------------------------------------------------------------------

TNativeAnswer RunNativeRequest(const EngineRequestPtr& request, const ViewPtr& view, int64_t frameId,
                               TFileBody fileBody) {
  TWebNativeScheme handler(view, frameId, u"native", request);
  handler.ProcessRequest();
  TEngineResponse head;
  int64_t length = 0;
  WebStr redirect;
  // Redirects are not followed here, unlike in TWebRequest::Request; the target is just reported
  // in the answer.
  handler.GetResponseHeaders(head, length, redirect);
  TNativeAnswer answer;
  answer.status = head.status;
  answer.statusText = U8(head.statusText);
  answer.mimeType = U8(head.mimeType);
  for (const auto& [k, v] : head.headers) answer.headers.emplace_back(U8(k), U8(v));
  answer.redirectUrl = U8(redirect);
  TWebPostData* body = handler.ResponseObject().BodyObject();
  // Status, headers and redirect are already filled in, so an answer without a body is still
  // complete.
  if (body == nullptr || length <= 0) return answer;
  if (body->File().empty()) {
    answer.body = body->TakeBytes();  // moved, not copied
  } else if (fileBody == TFileBody::ByReference) {
    // The caller gets the path and the size as measured now, and reads the file itself.
    answer.bodyFile = body->File();
    answer.bodySize = static_cast<uint64_t>(length);
  } else {
    answer.body.resize(static_cast<size_t>(length));
    size_t got = 0;
    int64_t n = 0;
    // A read may return less than asked, so it is repeated until the buffer is full, a read fails
    // or nothing more comes. The buffer has the announced length, so bytes added to the file since
    // then are left out.
    while (got < answer.body.size() &&
           handler.ReadResponse(answer.body.data() + got, static_cast<int64_t>(answer.body.size() - got), n) && n > 0) {
      got += static_cast<size_t>(n);
    }
    // Trims the unused tail if the file turned out shorter: with 100 announced and 80 read, the
    // body keeps 80 bytes and no zero padding.
    answer.body.resize(got);
  }
  return answer;
}

}  // namespace hostara::native

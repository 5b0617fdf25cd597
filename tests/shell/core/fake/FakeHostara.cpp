// A stand-in for the browser framework library that the shell's tests copy
// beside their program folder as libHostara.so. It exports what the shell
// binds, records every call, keeps configurations the test sets, raises web
// events 9 and 10 on request, and has message windows for a web view, a
// browser form and its main form that record what the shell sends them.
//
// Test controls (C linkage, prefix Fake):
//   FakeSetConfig(config, section, key, value)     a configuration value
//   FakeRaiseEvent(type, name, callerNo, webId, typedJson, out, size)
//                                                  calls the main form's
//                                                  handler; `out` gets SetRetData
//   FakeWebView()                                  the web view's handle
//   FakeRegisterAfter(name, failures)              CallRegisterFun of `name`
//                                                  fails `failures` times first
//   FakeRecords(kind, out, size)                   recorded lines of a kind,
//                                                  "\n"-separated: calls,
//                                                  answers, scripts, log,
//                                                  forms, registered, sizes
//   FakeModulePath(out, size)                      this copy's file
//   FakeAnswerCount()                              answers the web view got
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Hostara/core/uHostaraContext.h"
#include "platform/MessageWindow.h"
#include "platform/Export.h"
#include "platform/Process.h"

#ifdef FAKE_WITH_QT
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QApplication>
#endif

namespace {

using hostara::IAppContext;
using hostara::IControlParamsInf;
using hostara::IJsCallerInf;

// A callback and the object it belongs to, passed by value across the library's C functions. A
// null code means no handler; both raise functions check for that before they call.
struct EventHandler {
  void (*code)(void* data, void* sender, void* userContext, int32_t, const char*, IAppContext*) = nullptr;
  void* data = nullptr;
};

// One lock guards all of it, and std::mutex is not recursive: a function that already holds the
// lock has to write to records directly, because Record would lock a second time and hang.
struct State {
  std::mutex lock;
  std::map<std::string, std::vector<std::string>> records;
  // config (exact case) -> "section/key" (without case) -> value
  std::map<std::string, std::map<std::string, std::string>> configs;
  // Plain pointers from RegContext; the caller keeps ownership and nothing here deletes them.
  std::map<std::string, void*> contexts;
  std::map<std::string, int> registerFailures;  // name -> failures left; absent: never registered
  EventHandler mainHandler;
  void* mainUserContext = nullptr;
  std::unique_ptr<platform::MessageWindow> webView;
  std::unique_ptr<platform::MessageWindow> mainForm;
  // Owns the windows behind the handles given out. Entries are only added, so a form's handle
  // stays valid after the shell has let the form go.
  std::vector<std::unique_ptr<platform::MessageWindow>> forms;
  // Form handle -> the handler and user context given to GetWebCoreForm. The form made by
  // InitMainForm has no entry; its handler is mainHandler.
  std::map<uint32_t, std::pair<EventHandler, void*>> formHandlers;
#ifdef FAKE_WITH_QT
  // The labels are not owned here. QPointer turns null when a label is deleted elsewhere, so a
  // late message finds nothing instead of a dangling pointer.
  std::map<uint32_t, QPointer<QLabel>> formWidgets;
#endif
};

State& S() {
  static auto* state = new State();  // lives as long as the library
  return *state;
}

// Takes the lock itself, so it must not be called while the lock is held.
void Record(const std::string& kind, const std::string& line) {
  std::lock_guard guard(S().lock);
  S().records[kind].push_back(line);
}

// The cast to unsigned char matters for UTF-8 bytes above 0x7F: where char is signed they are
// negative, and std::tolower is undefined for them.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Maps a null C string to an empty one, since constructing std::string from null is undefined.
std::string Text(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// Pointer-carrying messages are read only from this process.
std::string PointerText(const platform::WindowMessage& m, uint64_t address) {
  // An address means something only in the process that sent it, so a foreign sender or address 0
  // gives the marker text. Otherwise the text is copied into the result, and the sender's buffer
  // has to live only until the handler returns.
  if (m.senderPid != platform::CurrentProcessId() || address == 0) return "<refused>";
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(address));
}

// Answers 100 to the two messages it takes and 0 to others. 2029 carries a number in wParam and a
// text pointer in lParam; 2025 carries a script pointer in wParam.
int64_t WebViewHandler(const platform::WindowMessage& m) {
  if (m.message == 2029) {
    // The signed cast keeps a negative number readable as such. Number 5 with the text hi is
    // recorded as 5, a tab, hi.
    Record("answers", std::to_string(static_cast<int64_t>(m.wParam)) + "\t" +
                          PointerText(m, static_cast<uint64_t>(m.lParam)));
    return 100;
  }
  if (m.message == 2025) {
    Record("scripts", PointerText(m, m.wParam));
    return 100;
  }
  return 0;
}

// Declared ahead because FormHandler needs it, while the body depends on FakeWebView, which is
// defined among the exports further down.
uint32_t WebViewHandle();

// Every message is recorded under forms before it is answered, so the recorded order is the order
// of arrival. The window argument serves only to find the Qt label, hence maybe_unused for the
// build without Qt.
int64_t FormHandler([[maybe_unused]] uint32_t window, const platform::WindowMessage& m) {
  if (m.message == 3030) {
    const std::string url = PointerText(m, m.wParam);
    Record("forms", "3030\t" + url + "\t" + std::to_string(m.lParam));
#ifdef FAKE_WITH_QT
    QPointer<QLabel> label;
    {
      // The lock covers just the lookup; the label is used after it is released. A handle of 0 or
      // a form without a label leaves the pointer null, and the message is then only recorded.
      std::lock_guard guard(S().lock);
      for (const auto& [handle, widget] : S().formWidgets) {
        if (handle == window) label = widget;
      }
    }
    if (label) {
      // Queued, so the text changes on the label's own thread and only once that thread processes
      // events; a test has to run the event loop before it reads the text. The label can be
      // deleted in between, so the pointer is checked again.
      QMetaObject::invokeMethod(
          label, [label, url] { if (label) label->setText(QString::fromStdString("page: " + url)); },
          Qt::QueuedConnection);
    }
#endif
    return 0;
  }
  Record("forms", std::to_string(m.message) + "\t" + std::to_string(m.wParam) + "\t" + std::to_string(m.lParam));
  if (m.message == 2039 && m.wParam == 2) return 3;  // modal result
  // All forms share the single web view, which is created here if nothing has asked for it yet.
  if (m.message == 2038) return WebViewHandle();
  return 0;
}

// Serves the window of GetMainHandle. 3027 goes into the same forms list as the browser forms'
// messages, so a test can check its place among them.
int64_t MainFormHandler(const platform::WindowMessage& m) {
  if (m.message == 3027) {
    Record("forms", "3027\t" + std::to_string(m.wParam) + "\t" + std::to_string(m.lParam));
    return 0;
  }
  if (m.message == 6036) {
    const std::string script = PointerText(m, m.wParam);
    Record("scripts", "6036\t" + script);
    // The word broken in the script selects the failure path. Any other script answers 100 and
    // leaves the sender's buffer untouched; that includes a script from another process, which
    // reads as the refused marker, so lParam is never written for a foreign sender.
    if (script.find("broken") == std::string::npos) return 100;
    const std::string error = "[Error] (1:8): Syntax error in " + script;
    auto* buffer = reinterpret_cast<char*>(static_cast<uintptr_t>(m.lParam));
    // At most 102499 bytes are copied, which leaves room for the terminator in a buffer of 102500.
    const size_t n = std::min(error.size(), size_t{102500} - 1);
    std::memcpy(buffer, error.data(), n);
    buffer[n] = '\0';
    return -100;
  }
  return 0;
}

// Creates the window on the first call and returns the existing one afterwards, ignoring cls and
// handler then. Creating under the lock keeps two threads from making two windows for the same
// slot.
platform::WindowHandle EnsureWindow(std::unique_ptr<platform::MessageWindow>& window, const char* cls,
                                    platform::MessageHandler handler) {
  std::lock_guard guard(S().lock);
  if (!window) window = platform::MessageWindow::Create(cls, "fake", std::move(handler));
  return window->handle();
}

// A browser form's window; its handler knows the form's handle.
platform::WindowHandle NewFormWindow(std::unique_ptr<platform::MessageWindow>& window) {
  // The handler must exist before the window does, but the handle is known only afterwards. Both
  // share this cell: it holds 0 until the handle is stored below, and 0 matches no label. The slot
  // passed in has to be empty, or the old window and its old handler would be returned.
  auto self = std::make_shared<std::atomic<uint32_t>>(0);
  const platform::WindowHandle handle = EnsureWindow(
      window, "TfrmSubBrowser", [self](const platform::WindowMessage& m) { return FormHandler(*self, m); });
  *self = handle;
  return handle;
}

// Turns the JSON form of a call into typed parameters: paramTypes [0,4] with paramValues [7,"a"]
// becomes AddParams(0, 7) and AddParams(4, "a"). Parsing does not throw; text that is not a JSON
// object adds nothing. An object has to carry both arrays.
void AddTypedParams(IJsCallerInf* caller, const std::string& typedJson) {
  const nlohmann::json json = nlohmann::json::parse(typedJson, nullptr, false);
  if (!json.is_object()) return;
  const auto& types = json["paramTypes"];
  const auto& values = json["paramValues"];
  // Stops at the shorter array, so a type without a value, or a value without a type, is ignored.
  for (size_t i = 0; i < types.size() && i < values.size(); ++i) {
    const int type = types[i].get<int>();
    const auto& v = values[i];
    if (type == 0) caller->AddParams(0, static_cast<int32_t>(v.get<int64_t>()));
    else if (type == 1) caller->AddParams(1, v.get<bool>());
    else if (type == 3) caller->AddParams(3, v.get<double>());
    else caller->AddParams(4, (v.is_string() ? v.get<std::string>() : v.dump()).c_str());
  }
}

// Returns the full length even when the copy is cut, so a caller can detect truncation or ask for
// the size with a null buffer. With size 5, abcdefg is stored as abcd and 7 is returned.
int CopyOut(const std::string& text, char* out, int size) {
  if (out != nullptr && size > 0) {
    const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return static_cast<int>(text.size());
}

}  // namespace

// ---------------------------------------------------------------- framework exports

VL_EXPORT int32_t InitWebCore(uint32_t appHD, int32_t bIsMainForm, void* /*instance*/, const char* manifest) {
  Record("calls", "InitWebCore\t" + std::to_string(appHD) + "\t" + std::to_string(bIsMainForm) + "\t" + Text(manifest));
  return 1;
}

// Keeps the handler for FakeRaiseEvent; a second call replaces it. The returned form is a
// different window from the one GetMainHandle gives.
VL_EXPORT uint32_t InitMainForm(int32_t bNeedShowMain, void* userContext, EventHandler handler, const char* sParams) {
  Record("calls", "InitMainForm\t" + std::to_string(bNeedShowMain) + "\t" + Text(sParams));
  {
    std::lock_guard guard(S().lock);
    S().mainHandler = handler;
    S().mainUserContext = userContext;
  }
  std::unique_ptr<platform::MessageWindow> form;
  // Made before the lock is taken below, because EnsureWindow locks as well.
  const uint32_t handle = NewFormWindow(form);
  std::lock_guard guard(S().lock);
  S().forms.push_back(std::move(form));
  return handle;
}

VL_EXPORT void AppRun() { Record("calls", "AppRun"); }
VL_EXPORT void AppTerminate() { Record("calls", "AppTerminate"); }

// The address fail is the test's way to get handle 0; the call is recorded even then.
VL_EXPORT uint32_t GetWebCoreForm(uint32_t parent, void* userContext, int32_t bUseIE, const char* sUrl,
                                  EventHandler handler, IControlParamsInf* /*params*/) {
  Record("calls", "GetWebCoreForm\t" + std::to_string(parent) + "\t" + std::to_string(bUseIE) + "\t" + Text(sUrl));
  if (Text(sUrl) == "fail") return 0;
  std::unique_ptr<platform::MessageWindow> form;
  const uint32_t handle = NewFormWindow(form);
#ifdef FAKE_WITH_QT
  QPointer<QLabel> widget;
  // A QWidget cannot be built without an application object. Without one the null pointer is
  // stored, and GetFormWidget answers null for this form.
  if (qApp != nullptr) {
    widget = new QLabel("fake form");
    widget->setAutoFillBackground(true);
    widget->setAlignment(Qt::AlignCenter);
    // The panel test compares a pixel of its screenshot with this background colour, so the two
    // have to change together.
    widget->setStyleSheet("QLabel { background: #2a6fb0; color: white; font-size: 20px; }");
    widget->resize(300, 200);
  }
#endif
  std::lock_guard guard(S().lock);
  S().forms.push_back(std::move(form));
  S().formHandlers[handle] = {handler, userContext};
#ifdef FAKE_WITH_QT
  S().formWidgets[handle] = widget;
#endif
  return handle;
}

#ifdef FAKE_WITH_QT
VL_EXPORT void* GetFormWidget(uint32_t form) {
  std::lock_guard guard(S().lock);
  const auto it = S().formWidgets.find(form);
  // The pointer leaves as void*, so it is converted to QWidget* first: the receiver must cast it
  // back to exactly that type. A deleted label gives null, as an unknown form does.
  return it == S().formWidgets.end() ? nullptr : static_cast<QWidget*>(it->second.data());
}
#endif

VL_EXPORT uint32_t GetMainHandle() { return EnsureWindow(S().mainForm, "TMainForm", MainFormHandler); }

VL_EXPORT uint32_t InitApplication(uint32_t appHandle, void* /*instance*/) {
  Record("calls", "InitApplication\t" + std::to_string(appHandle));
  return 4242;
}

// Returns 0 and leaves out untouched for an unknown configuration, where def does not apply
// either. In a known configuration a missing key yields def and the result is 1.
VL_EXPORT int32_t GetControlParams(const char* config, const char* section, const char* key, const char* def, char* out,
                                   int32_t outSize) {
  std::string value;
  {
    std::lock_guard guard(S().lock);
    S().records["sizes"].push_back(std::to_string(outSize));
    const auto cfg = S().configs.find(Text(config));
    if (cfg == S().configs.end()) return 0;
    const auto it = cfg->second.find(Lower(Text(section)) + "/" + Lower(Text(key)));
    value = it == cfg->second.end() ? Text(def) : it->second;
  }
  if (out == nullptr || outSize <= 0) return 1;
  // Keeps one byte for the terminator, then steps back over UTF-8 continuation bytes. For two
  // ASCII letters and a three-byte character with outSize 5, n starts at 4, falls to 2 at the
  // character's lead byte, and only the two letters are copied.
  size_t n = std::min(value.size(), static_cast<size_t>(outSize) - 1);
  // Cut at a character boundary.
  while (n > 0 && n < value.size() && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
  return 1;
}

VL_EXPORT int32_t SetControlParams(const char* config, const char* section, const char* key, const char* value) {
  std::lock_guard guard(S().lock);
  // The first value set makes the configuration known to GetControlParams. Its name keeps its
  // case, while Form and Width are stored as form/width.
  S().configs[Text(config)][Lower(Text(section)) + "/" + Lower(Text(key))] = Text(value);
  return 1;
}

VL_EXPORT void GetAppContext(IAppContext** result) {
  if (result == nullptr) return;
  intf::IntfPtr<IAppContext> context = hostara::NewAppContext();
  // The local pointer gives up its reference on return; this extra one passes to the caller, who
  // has to release it.
  context->AddRef();
  *result = context.get();
}

// Shows no window and does not wait: it returns at once, -1 for the address fail and 7 for any
// other.
VL_EXPORT int32_t FormShowModal(void* /*userContext*/, int32_t bUseIE, const char* sUrl, EventHandler /*handler*/,
                                IAppContext* /*context*/) {
  Record("calls", "FormShowModal\t" + std::to_string(bUseIE) + "\t" + Text(sUrl));
  return Text(sUrl) == "fail" ? -1 : 7;
}

VL_EXPORT void WriteLog(const char* text) { Record("log", Text(text)); }

VL_EXPORT int32_t UpdateApp(const char* entryNames, int32_t installType) {
  Record("calls", "UpdateApp\t" + Text(entryNames) + "\t" + std::to_string(installType));
  return 1;
}

VL_EXPORT int32_t RegContext(const char* name, void* object) {
  std::lock_guard guard(S().lock);
  // emplace does not overwrite, so registering a taken name returns 0 and the first object stays.
  return S().contexts.emplace(Text(name), object).second ? 1 : 0;
}

VL_EXPORT int32_t UnRegContext(const char* name, void* object) {
  std::lock_guard guard(S().lock);
  const auto it = S().contexts.find(Text(name));
  // Only the registered object can remove its name; a different pointer under the same name
  // changes nothing.
  if (it == S().contexts.end() || it->second != object) return 0;
  S().contexts.erase(it);
  return 1;
}

VL_EXPORT void* GetContext(const char* name) {
  std::lock_guard guard(S().lock);
  const auto it = S().contexts.find(Text(name));
  return it == S().contexts.end() ? nullptr : it->second;
}

// Succeeds only for names prepared with FakeRegisterAfter. With 2 failures set, the first two
// calls return 0 and the third returns 1. Each attempt lands in registerCalls, only a successful
// one in registered as well.
VL_EXPORT int32_t CallRegisterFun(const char* name, IJsCallerInf* params) {
  std::string line = Text(name);
  for (int32_t i = 0; params != nullptr && i < params->FunCount(); ++i) {
    line += "\t" + std::to_string(params->GetFunParamType(i)) + ":" + params->GetFunParamValue(i);
  }
  std::lock_guard guard(S().lock);
  S().records["registerCalls"].push_back(line);
  const auto it = S().registerFailures.find(Text(name));
  if (it == S().registerFailures.end()) return 0;
  if (it->second > 0) {
    --it->second;
    return 0;
  }
  S().records["registered"].push_back(line);
  return 1;
}

// ---------------------------------------------------------------- test controls

VL_EXPORT void FakeSetConfig(const char* config, const char* section, const char* key, const char* value) {
  SetControlParams(config, section, key, value);
}

VL_EXPORT uint32_t FakeWebView() { return EnsureWindow(S().webView, "TWebView", WebViewHandler); }

namespace {
uint32_t WebViewHandle() { return FakeWebView(); }
}  // namespace

// Raises a web event at the handler a browser form was made with.
VL_EXPORT void FakeRaiseFormEvent(uint32_t form, int32_t type, const char* name, int32_t webId) {
  std::pair<EventHandler, void*> entry;
  {
    std::lock_guard guard(S().lock);
    const auto it = S().formHandlers.find(form);
    if (it == S().formHandlers.end()) return;
    // Copied out so that the handler runs without the lock and may call back into the exports.
    entry = it->second;
  }
  if (entry.first.code == nullptr) return;
  auto context = intf::MakeIntf<hostara::TAppcontext>(0, webId);
  entry.first.code(entry.first.data, nullptr, entry.second, type, name, context.get());
}

// Runs the handler on the calling thread, then copies what it set as return data, so an answer
// given later by another thread is not in out. Returns -1 without a handler, else the full length
// of that data.
VL_EXPORT int FakeRaiseEvent(int32_t type, const char* name, int32_t callerNo, int32_t webId, const char* typedJson,
                             char* out, int size) {
  EventHandler handler;
  void* userContext = nullptr;
  {
    std::lock_guard guard(S().lock);
    handler = S().mainHandler;
    userContext = S().mainUserContext;
  }
  if (handler.code == nullptr) return -1;
  auto context = intf::MakeIntf<hostara::TAppcontext>(callerNo, webId);
  // The call gets its parameters twice, as the raw JSON here and as typed values below, so a
  // handler may read either.
  context->Caller().SetCall(callerNo, webId, Text(name), Text(typedJson));
  AddTypedParams(&context->Caller(), Text(typedJson));
  handler.code(handler.data, nullptr, userContext, type, name, context.get());
  return CopyOut(context->Caller().GetRetData(), out, size);
}

VL_EXPORT void FakeRegisterAfter(const char* name, int failures) {
  std::lock_guard guard(S().lock);
  // Replaces an earlier count; 0 makes the very next call succeed.
  S().registerFailures[Text(name)] = failures;
}

// Each line ends with a newline, the last one too. A kind that was never recorded gives an empty
// text.
VL_EXPORT int FakeRecords(const char* kind, char* out, int size) {
  std::string text;
  {
    std::lock_guard guard(S().lock);
    for (const std::string& line : S().records[Text(kind)]) text += line + "\n";
  }
  return CopyOut(text, out, size);
}

VL_EXPORT int FakeModulePath(char* out, int size) {
  Dl_info info{};
  // Looks up the file from the function's own address, which tells apart several copies loaded
  // into one process. If the lookup fails, the zeroed info leaves the name null and the result is
  // empty.
  dladdr(reinterpret_cast<void*>(&FakeModulePath), &info);
  return CopyOut(info.dli_fname == nullptr ? "" : info.dli_fname, out, size);
}

// How many answers (2029) the web view has received.
VL_EXPORT int FakeAnswerCount() {
  std::lock_guard guard(S().lock);
  return static_cast<int>(S().records["answers"].size());
}

/*
 * Carries calls from native code to functions of a web page. CallFunction takes a callable value,
 * makes sure that its Invoke runs on the main thread, and Invoke turns the loosely typed values
 * into arguments for the page's context. Text that holds JSON travels as a script, so the page
 * gets a value and not a string. The means of reaching the main thread, a custom hook, Qt or the
 * platform queue, share one state that is made on first use and freed by ReleaseMainThreadPoster.
 */
#include "VLNative/core/AnonymousFunction.h"

#include <atomic>
#include <cassert>
#include <cmath>
#include <mutex>
#include <utility>
#include <stdexcept>

#include "VLNative/json/GJsonIntf.h"
#include "VLNative/json/GJsonText.h"
#include "platform/MainThread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

namespace vlnative {

using intf::IntfPtr;
using intf::TWebArg;
using intf::WebStr;

// ---- TWebValue ------------------------------------------------------------

bool TWebValue::AsBoolean() const {
  if (kind_ == Kind::Boolean) return std::get<bool>(value_);
  if (kind_ == Kind::Number) return std::get<double>(value_) != 0;
  if (kind_ == Kind::Text) return std::get<std::u16string>(value_) == u"true";
  return false;
}

double TWebValue::AsNumber() const {
  if (kind_ == Kind::Number) return std::get<double>(value_);
  if (kind_ == Kind::Boolean) return std::get<bool>(value_) ? 1 : 0;
  if (kind_ == Kind::Text) {
    double d = 0;
    // Text that is not a number falls through to 0.
    if (vljson::text::TryToFloat(std::get<std::u16string>(value_), d)) return d;
  }
  return 0;
}

std::u16string TWebValue::AsText() const {
  switch (kind_) {
    case Kind::Boolean: return std::get<bool>(value_) ? u"true" : u"false";
    case Kind::Number: {
      const double d = std::get<double>(value_);
      // Whole numbers are written without a fraction, so 3.0 gives "3". The limit lies just below
      // 2^53, about 9.007e15, up to which a double holds whole numbers exactly, and keeps the cast
      // within int64. Infinities and NaN fail the first test and go to FloatToText.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) {
        return vljson::text::IntegerToText(static_cast<std::int64_t>(d));
      }
      return vljson::text::FloatToText(d);
    }
    case Kind::Text: return std::get<std::u16string>(value_);
    default: return {};
  }
}

const CallablePtr& TWebValue::AsCallable() const {
  // Lets the method return a reference even when there is no callable. Otherwise the reference
  // points into this value and ends with it.
  static const CallablePtr none;
  return kind_ == Kind::Callable ? std::get<CallablePtr>(value_) : none;
}

// ---- main thread ----------------------------------------------------------

namespace {

struct TPosterState {
  std::mutex lock;
  std::function<bool()> isMain;
  std::function<void(std::function<void()>)> post;
  // The receiver of tasks posted through Qt: the plug-in's own object, so
  // that tasks still queued when the library unloads go with it and never
  // run code of an unloaded library.
  QObject* receiver = nullptr;
};
// Made by the first thread that needs it: a worker thread may post while the
// main thread first asks, and both must get the one state.
std::atomic<TPosterState*> g_poster{nullptr};
TPosterState& Poster() {
  TPosterState* state = g_poster.load(std::memory_order_acquire);
  if (state != nullptr) return *state;
  auto* made = new TPosterState;
  // If another thread stored its state first, the exchange fails and puts that pointer into state,
  // so both threads return the same object.
  if (g_poster.compare_exchange_strong(state, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread's state came first
  return *state;
}
// Each use of these macros calls Poster() again, so after a release the next use makes a new
// state.
#define g_posterLock (Poster().lock)
#define g_isMain (Poster().isMain)
#define g_post (Poster().post)

class TWebScript final : public intf::TInterfacedObject<intf::IWebScript> {
 public:
  explicit TWebScript(std::u16string text) : text_(std::move(text)) {}
  WebStr Script() override { return text_; }

 private:
  std::u16string text_;
};

bool NoFunction(const std::u16string& name) { return name.empty() || name == u"null" || name == u"undefined"; }

// Checks the characters and not the form: "1-2" passes and is left to TryToFloat, while words such
// as "NaN" are stopped here.
bool IsNumberChars(std::u16string_view t) {
  for (char16_t c : t) {
    if (!((c >= u'0' && c <= u'9') || c == u'-' || c == u'+' || c == u'.' || c == u'e' || c == u'E')) return false;
  }
  return !t.empty();
}

void CallPage(const IntfPtr<intf::IWebContext>& context, const std::u16string& name, const TWebArg* args,
              int32_t count) {
  if (context) context->Call(name, args, count);
}

}  // namespace

void SetMainThreadPoster(std::function<bool()> isMain, std::function<void(std::function<void()>)> post) {
  std::lock_guard lock(g_posterLock);
  g_isMain = std::move(isMain);
  g_post = std::move(post);
}

void ReleaseMainThreadPoster() {
  // Taking the pointer out first means that only one caller can delete the state. No other thread
  // may still be using the old state, its lock included.
  TPosterState* state = g_poster.exchange(nullptr, std::memory_order_acq_rel);
  if (state == nullptr) return;
  if (state->receiver != nullptr) {
    // Tasks not run yet are dropped with their receiver.
    QCoreApplication::removePostedEvents(state->receiver);
    delete state->receiver;
  }
  delete state;
}

bool OnMainThread() {
  std::function<bool()> isMain;
  {
    // The hook is copied under the lock and called outside it, so a hook that itself uses the
    // poster does not deadlock.
    std::lock_guard lock(g_posterLock);
    isMain = g_isMain;
  }
  if (isMain) return isMain();
  if (QCoreApplication* app = QCoreApplication::instance()) return QThread::currentThread() == app->thread();
  return platform::IsMainThread();
}

void PostToMainThread(std::function<void()> task) {
  std::function<void(std::function<void()>)> post;
  {
    std::lock_guard lock(g_posterLock);
    post = g_post;
  }
  if (post) {
    post(std::move(task));
  } else if (QCoreApplication* app = QCoreApplication::instance()) {
    QObject* receiver = nullptr;
    {
      std::lock_guard lock(g_posterLock);
      if (Poster().receiver == nullptr) {
        Poster().receiver = new QObject();
        // A QObject belongs to the thread that made it, here possibly a worker. Without the move,
        // queued tasks would wait for that worker's event loop and not run on the main thread.
        Poster().receiver->moveToThread(app->thread());
      }
      receiver = Poster().receiver;
    }
    // Queued events to one receiver run in posting order.
    QMetaObject::invokeMethod(receiver, std::move(task), Qt::QueuedConnection);
  } else {
    platform::QueueOnMainThread(std::move(task));
  }
}

// With Qt, done is tested before each wait and the wait ends only with an event, so whatever makes
// done true must also cause one, as a posted task does.
void ServeMainThreadUntil(const std::function<bool()>& done) {
  bool custom;
  {
    std::lock_guard lock(g_posterLock);
    custom = static_cast<bool>(g_post);
  }
  if (!custom && QCoreApplication::instance() != nullptr) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return;
  }
  platform::RunMainLoop(done, std::chrono::milliseconds(5));
}

// ---- scripts and JSON texts -------------------------------------------------

IntfPtr<intf::IWebScript> MakeWebScript(const std::u16string& text) { return intf::MakeIntf<TWebScript>(text); }

// Returns the text as strict JSON, or "" when it is not an object, array, number, true, false or
// null. So "[1,2]" and "12" are accepted, while "abc" and a quoted string give "" and callers pass
// them on as plain text.
std::u16string StrictJsonOf(const std::u16string& text) {
  const std::u16string_view t = vljson::text::Trim(text);
  if (t.empty()) return {};
  const char16_t first = t.front();
  if (first == u'{' || first == u'[') {
    const char16_t* end = t.data() + t.size();
    const char16_t* close = vljson::text::SkipNested(t.data(), end);
    if (close == end || close + 1 != end) return {};  // unclosed, or something after the value
  } else if (t == u"true" || t == u"false" || t == u"null") {
  } else {
    double d = 0;
    if (!IsNumberChars(t) || !vljson::text::TryToFloat(t, d)) return {};
  }
  try {
    return vljson::ParseJson(t)->ToStrictJson();
  } catch (const std::exception&) {
    return {};
  }
}

// ---- callbacks ------------------------------------------------------------

bool TMyAnonymousFunction::Named() const { return !NoFunction(FunctionName); }

void TMyAnonymousFunction::Invoke(const TWebValues& args) {
  if (!Named()) return;
  if (args.size() != 1) throw std::logic_error("one-argument callback called with " + std::to_string(args.size()));
  const TWebValue& v = args[0];
  TWebArg arg;
  // Declared outside the switch so that what arg is built from still exists when CallPage runs.
  IntfPtr<intf::IWebScript> script;
  std::u16string text;
  switch (v.kind()) {
    case TWebValue::Kind::Boolean: arg = intf::Arg(v.AsBoolean()); break;
    case TWebValue::Kind::Number: arg = intf::Arg(v.AsNumber()); break;
    case TWebValue::Kind::Text: {
      const std::u16string json = StrictJsonOf(v.AsText());
      if (!json.empty()) {
        script = MakeWebScript(json);
        arg = intf::Arg(static_cast<intf::IInterface*>(script.get()));
      } else {
        text = v.AsText();
        arg = intf::Arg(text);
      }
      break;
    }
    // Empty and callable values reach the page as null.
    default: script = MakeWebScript(u"null"); arg = intf::Arg(static_cast<intf::IInterface*>(script.get())); break;
  }
  CallPage(WebContext, FunctionName, &arg, 1);
}

void TMyAnonymousFunction2::Invoke(const TWebValues& args) {
  if (!Named()) return;
  if (args.size() != 2) throw std::logic_error("two-argument callback called with " + std::to_string(args.size()));
  TWebArg out[2];
  const std::u16string firstText = args[0].AsText();
  if (args[0].kind() == TWebValue::Kind::Boolean) {
    // A boolean keeps its type; other kinds go as text, so the number 3 arrives as "3".
    out[0] = intf::Arg(args[0].AsBoolean());
  } else {
    out[0] = intf::Arg(firstText);
  }
  const std::u16string secondText = args[1].AsText();
  const std::u16string_view t = vljson::text::Trim(secondText);
  // Unlike the one-argument callback, only text in brackets is tried as JSON, so "12" or "true"
  // stays a string here. Bracketed text that fails to parse is sent unchanged.
  const bool bracketed = t.size() >= 2 && ((t.front() == u'{' && t.back() == u'}') || (t.front() == u'[' && t.back() == u']'));
  IntfPtr<intf::IWebScript> script;
  if (bracketed) {
    const std::u16string json = StrictJsonOf(secondText);
    if (!json.empty()) script = MakeWebScript(json);
  }
  out[1] = script ? intf::Arg(static_cast<intf::IInterface*>(script.get())) : intf::Arg(secondText);
  CallPage(WebContext, FunctionName, out, 2);
}

void TWebRunFileDialogCallback::OnFileDialogDismissed(const WebStr& paths) {
  if (NoFunction(FunctionName)) return;
  vljson::IJsonArrayPtr array = vljson::NewJsonArray();
  size_t start = 0;
  // Splits at semicolons and skips empty parts: "a;;b" gives a and b. Empty input gives an empty
  // array, and the page is still called.
  while (start <= paths.size()) {
    size_t stop = paths.find(u';', start);
    if (stop == WebStr::npos) stop = paths.size();
    if (stop > start) array->AddString(paths.substr(start, stop - start));
    start = stop + 1;
  }
  const IntfPtr<intf::IWebScript> script = MakeWebScript(array->ToStrictJson());
  const TWebArg arg = intf::Arg(static_cast<intf::IInterface*>(script.get()));
  CallPage(WebContext, FunctionName, &arg, 1);
}

void CallFunction(const TWebValue& fn, const TWebValues& args) {
  if (!fn.IsCallable()) return;  // empty, null, parameter not found
  // A counted copy, which the task below captures along with args, so both outlive the caller's
  // values. On the main thread the call finishes before this returns; from other threads it runs
  // later.
  CallablePtr callable = fn.AsCallable();
  if (OnMainThread()) {
    callable->Invoke(args);
    return;
  }
  PostToMainThread([callable, args] { callable->Invoke(args); });
}

}  // namespace vlnative

// Page callbacks.
//
// A page hands a callback to a verb as the name of a global page function;
// native code keeps it as a TWebValue holding a callable and calls it with
// argument values whenever it reports (progress, completion, events), also
// long after the request was answered and from any thread. The call step
// (CallFunction) skips values that are no callable (empty, null, "parameter
// not found") and runs the callable on the main thread: at once when it is
// called there, else posted to it in order.
//
// The plug-in writes no script text for these calls: it hands values to
// IWebContext::Call, which writes texts as string literals. A text is given
// to the page as a value (unquoted) only when the plug-in's JSON model reads
// it whole as one value, and then in the model's strict re-written form.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/intf/WebNativeCall.h"

namespace vlnative {

class TAnonymousFunction;
using CallablePtr = std::shared_ptr<TAnonymousFunction>;

// A small value as native code passes it to callbacks.
class TWebValue {
 public:
  enum class Kind { Empty, Null, ParamNotFound, Boolean, Number, Text, Callable };

  TWebValue() = default;
  static TWebValue Null() { return TWebValue(Kind::Null); }
  static TWebValue ParamNotFound() { return TWebValue(Kind::ParamNotFound); }
  TWebValue(bool b) : kind_(Kind::Boolean), value_(b) {}
  TWebValue(int v) : kind_(Kind::Number), value_(static_cast<double>(v)) {}
  TWebValue(long long v) : kind_(Kind::Number), value_(static_cast<double>(v)) {}
  TWebValue(double v) : kind_(Kind::Number), value_(v) {}
  TWebValue(std::u16string text) : kind_(Kind::Text), value_(std::move(text)) {}
  TWebValue(const char16_t* text) : TWebValue(std::u16string(text)) {}
  TWebValue(CallablePtr f) : kind_(f ? Kind::Callable : Kind::Empty), value_(std::move(f)) {}

  Kind kind() const { return kind_; }
  bool IsCallable() const { return kind_ == Kind::Callable; }
  bool AsBoolean() const;
  double AsNumber() const;
  // The value's text form: "true"/"false", the number (integers without a
  // fraction), the text; empty for the other kinds.
  std::u16string AsText() const;
  const CallablePtr& AsCallable() const;

 private:
  explicit TWebValue(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Empty;
  std::variant<std::monostate, bool, double, std::u16string, CallablePtr> value_;
};

using TWebValues = std::vector<TWebValue>;

// A callable of native code.
class TAnonymousFunction {
 public:
  virtual ~TAnonymousFunction() = default;
  virtual void Invoke(const TWebValues& args) = 0;
};

// A page function by name, called with one argument.
class TMyAnonymousFunction : public TAnonymousFunction {
 public:
  TMyAnonymousFunction(intf::IntfPtr<intf::IWebContext> context, std::u16string functionName)
      : WebContext(std::move(context)), FunctionName(std::move(functionName)) {}
  void Invoke(const TWebValues& args) override;

  // Empty, "null" and "undefined" name no function.
  bool Named() const;

  intf::IntfPtr<intf::IWebContext> WebContext;
  std::u16string FunctionName;
};

// The two-argument form: (Boolean or text, text).
class TMyAnonymousFunction2 : public TMyAnonymousFunction {
 public:
  using TMyAnonymousFunction::TMyAnonymousFunction;
  void Invoke(const TWebValues& args) override;
};

// Receives a file dialog's paths and gives the page function an array.
class TWebRunFileDialogCallback final : public intf::TInterfacedObject<intf::IWebRunFileDialogCallback> {
 public:
  TWebRunFileDialogCallback(intf::IntfPtr<intf::IWebContext> context, std::u16string functionName)
      : WebContext(std::move(context)), FunctionName(std::move(functionName)) {}
  void OnFileDialogDismissed(const intf::WebStr& paths) override;

  intf::IntfPtr<intf::IWebContext> WebContext;
  std::u16string FunctionName;
};

// An IWebScript over a text: written into the page as it is.
intf::IntfPtr<intf::IWebScript> MakeWebScript(const std::u16string& text);

// The strict JSON form of `text` when the plug-in's JSON model reads it
// whole as one value; empty otherwise.
std::u16string StrictJsonOf(const std::u16string& text);

// The call step: calls `fn` when it holds a callable (on the main thread).
void CallFunction(const TWebValue& fn, const TWebValues& args);

// How work reaches the main thread: whether the caller is on it, and how a
// task is posted there (FIFO). By default the platform's main-thread queue.
// The plug-in's main thread is the Qt application's thread when there is a
// Qt application object, else the platform's main thread and its queue.
void SetMainThreadPoster(std::function<bool()> isMain, std::function<void(std::function<void()>)> post);
bool OnMainThread();
// Frees the poster's state (the library's last step).
void ReleaseMainThreadPoster();
void PostToMainThread(std::function<void()> task);
// On the main thread: serves its events until `done` holds (a nested event
// loop that sleeps while there is nothing to do).
void ServeMainThreadUntil(const std::function<bool()>& done);

}  // namespace vlnative

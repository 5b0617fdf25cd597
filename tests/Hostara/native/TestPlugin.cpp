// A plug-in library for the scheme handler's tests, loaded by path like any
// plug-in. The request method chooses what it does; it includes nothing of
// the framework but the shared interface header.
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/intf/WebNativeCall.h"

using intf::IntfPtr;
using intf::WebStr;

// The C linkage keeps the function's name unmangled, so a host can look it up by name after
// loading the library; the attribute exports it even when the build hides symbols by default.
#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> g_calls{0};  // calls since this copy of the library was loaded
// Keep fills this and the context below; Kept and KeptCall read them in later calls and so need a
// Keep first. Both live in the library's own data, which is why those methods clear CanUnload.
IntfPtr<intf::IWebRequest> g_keptRequest;
IntfPtr<intf::IWebContext> g_keptContext;
// Becomes "(waiting)" when Dialog starts, then the paths the callback delivers; DialogResult reads
// it in a later call.
WebStr g_dialogPaths = u"(none)";

// Digits and the minus sign are ASCII, so widening char by char gives correct UTF-16 text.
WebStr Num(long long v) {
  const std::string s = std::to_string(v);
  return WebStr(s.begin(), s.end());
}

// The same thread gives the same tag, so Invoke can return two of them to show where its function
// ran.
WebStr ThreadTag() {
  const std::string s = std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
  return WebStr(s.begin(), s.end());
}

// The count starts at 0 and Dialog hands over a bare new, so the receiver has to take a reference;
// the Release that brings the count back to 0 deletes the object.
class DialogCallback final : public intf::IWebRunFileDialogCallback {
 public:
  // Success adds a reference that the caller must release. An unknown id sets the out pointer to
  // null, so no stale pointer is left behind.
  intf::HRESULT QueryInterface(const intf::GUID& iid, void** out) override {
    if (iid == IID || iid == intf::IInterface::IID) {
      *out = this;
      AddRef();
      return intf::S_OK;
    }
    *out = nullptr;
    return intf::E_NOINTERFACE;
  }
  int32_t AddRef() override { return ++refs_; }
  // The new count is copied first because refs_ may not be read once the object has deleted
  // itself.
  int32_t Release() override {
    const int32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Runs code of this library after the opening call may have ended, so Dialog must have asked for
  // the library to stay loaded.
  void OnFileDialogDismissed(const WebStr& paths) override { g_dialogPaths = paths; }

 private:
  int32_t refs_ = 0;
};

class WebScript final : public intf::IWebScript {
 public:
  explicit WebScript(WebStr text) : text_(std::move(text)) {}
  intf::HRESULT QueryInterface(const intf::GUID& iid, void** out) override {
    if (iid == IID || iid == intf::IInterface::IID) {
      *out = this;
      AddRef();
      return intf::S_OK;
    }
    *out = nullptr;
    return intf::E_NOINTERFACE;
  }
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override {
    const int32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  WebStr Script() override { return text_; }

 private:
  WebStr text_;
  int32_t refs_ = 0;
};

}  // namespace

// One branch runs per call and mostly answers through the response body. False, NotFound and an
// unknown method return false, the others true unless they throw. CanUnload is cleared by the
// methods that leave state or a callback behind, or on request by Counter; otherwise the caller's
// value stands.
PLUGIN_EXPORT bool NativeLoadResource(intf::IWebContext* Context, intf::IWebRequest* Request,
                                      intf::IWebResponse* Response, bool& CanUnload) {
  // Counted before the method is looked at, so every call counts. Counter answering 1 again means
  // a fresh copy of the library was loaded.
  const int call = ++g_calls;
  const WebStr method = Request->GetMethod();
  IntfPtr<intf::IWebPostData> body = Response->GetBody();
  if (method == u"Header") {
    body->SetS(Request->GetHeader(u"x"));
  } else if (method == u"HeaderAt") {
    IntfPtr<intf::IWebStringMap> map = Request->GetHeaderMap();
    body->SetS(map->GetKey(1) + u"=" + map->GetValue(1));
  } else if (method == u"Param") {
    body->SetS(Request->GetParam(u"x"));
  } else if (method == u"Info") {
    body->SetS(Request->GetSubPath() + u"|" + Request->GetParamStr() + u"|" + Request->GetURLParts().Host + u"|" +
               Request->GetUrl());
  } else if (method == u"TypedI") {
    body->SetI(42);
  } else if (method == u"TypedB") {
    body->SetB(true);
  } else if (method == u"TypedD") {
    body->SetD(-1234.5);
  } else if (method == u"TypedDT") {
    // The whole part counts days from 1899-12-30, the fraction is the time: 0.25 of a day is 6
    // hours.
    body->SetDT(45322.25);  // 2024/01/31 06:00:00
  } else if (method == u"TypedJSON") {
    body->SetJSON(u"{\"a\":1}");
  } else if (method == u"Echo") {
    // The request body read back with every typed getter.
    IntfPtr<intf::IWebPostData> in = Request->GetBody();
    // The two floating values are scaled to whole numbers before the cast cuts off the rest: 1.25
    // gives 125, and the date 45322.25 gives 181289 quarter days.
    body->SetS(in->GetS() + u"|" + Num(in->GetI()) + u"|" + (in->GetB() ? u"T" : u"F") + u"|" +
               Num(static_cast<long long>(in->GetD() * 100)) + u"|" + Num(static_cast<long long>(in->GetDT() * 4)));
  } else if (method == u"Throw") {
    // Nothing here catches this, so the exception crosses the exported function into the caller.
    throw std::runtime_error("boom");
  } else if (method == u"False") {
    return false;
  } else if (method == u"NotFound") {
    const WebStr sub = Request->GetSubPath();
    // The argument is made from a named local that outlives UpdateFmt, so it doesn't matter
    // whether Arg copies the text. The last parameter is the number of arguments.
    const intf::TWebArg args[] = {intf::Arg(sub)};
    Response->UpdateFmt(404, u"[%s] not found!", args, 1);
    return false;
  } else if (method == u"Keep") {
    g_keptRequest = IntfPtr<intf::IWebRequest>(Request);
    g_keptContext = IntfPtr<intf::IWebContext>(Context);
    CanUnload = false;
  } else if (method == u"Kept") {
    // What a kept request and context still answer after their call.
    WebStr text = g_keptRequest->GetSubPath() + u"|" + (g_keptRequest->IsValid() ? u"valid" : u"invalid") + u"|";
    // Just GetMethod is guarded: when it raises a runtime_error, the message takes the place of
    // the method in the answer.
    try {
      text += g_keptRequest->GetMethod();
    } catch (const std::runtime_error& e) {
      const std::string m = e.what();
      text += WebStr(m.begin(), m.end());
    }
    body->SetS(text);
    CanUnload = false;
  } else if (method == u"Counter") {
    body->SetI(call);
    if (Request->GetHeader(u"keep") == u"1") CanUnload = false;
  } else if (method == u"Session") {
    Context->GetSession()->Append(u"k", Request->GetHeader(u"v"));
    Context->GetCommonSession()->Append(u"k", Request->GetHeader(u"v"));
    body->SetS(Context->GetSession()->GetEnumerate(u"k") + u"|" + Num(Context->GetSession()->GetLength()) + u"|" +
               Num(Context->GetCommonSession()->GetLength()));
    CanUnload = false;
  } else if (method == u"Invoke") {
    WebStr inside;
    // The lambda writes to a local that is read on the next line, so the answer depends on Invoke
    // having run it before returning.
    Context->Invoke([&] { inside = ThreadTag(); }, Request->GetHeader(u"main") == u"1");
    body->SetS(ThreadTag() + u"|" + inside);
  } else if (method == u"Call" || method == u"KeptCall") {
    // KeptCall: the call goes to the frame of the context that Keep kept.
    const WebStr text = Request->GetHeader(u"text");
    IntfPtr<intf::IWebScript> script(new WebScript(u"[1,2]"));
    // One argument of each of six kinds; the count passed to Call must match the array.
    const intf::TWebArg args[] = {intf::Arg(int32_t{1}), intf::Arg(true), intf::Arg(text), intf::Arg(nullptr),
                                  intf::Arg(2.5), intf::Arg(static_cast<intf::IInterface*>(script.get()))};
    intf::IWebContext* target = method == u"Call" ? Context : g_keptContext.get();
    target->Call(u"showResult", args, 6);
    body->SetS(Num(target->GetFrameID()));
    if (method == u"KeptCall") CanUnload = false;
  } else if (method == u"Dialog") {
    // Set before the dialog opens, so a callback that fires during the opening call isn't
    // overwritten.
    g_dialogPaths = u"(waiting)";
    // The header "mode": "0" one file, "2" a file to save, else several;
    // the header "name", when given, the file the dialog proposes.
    const WebStr mode = Request->GetHeader(u"mode");
    const WebStr name = Request->GetHeader(u"name");
    if (mode == u"0") {
      Context->OpenFileDialog(u"Pick one", name, u".txt;.md", new DialogCallback());
    } else if (mode == u"2") {
      Context->SaveFileDialog(u"Save as", name.empty() ? WebStr(u"new.txt") : name, u".txt", new DialogCallback());
    } else {
      Context->OpenMultiFileDialog(u"Pick", u"", u".txt;.md", new DialogCallback());
    }
    CanUnload = false;
  } else if (method == u"DialogResult") {
    body->SetS(g_dialogPaths);
    CanUnload = false;
  } else if (method == u"Redirect") {
    // n = redirects still to make; at 0 the chain ends.
    const WebStr n = Request->GetParam(u"n");
    // With n=2 the chain goes to n=1, then n=0, which answers "end"; a missing n ends it at once.
    const int left = n.empty() ? 0 : std::stoi(std::string(n.begin(), n.end()));
    if (left > 0) {
      // The parameter c is passed on at each hop and selects 303 instead of 302. The header lib is
      // read anew each time, so every request of the chain must carry it.
      Response->RedirectTo(u"native://public//" + Request->GetHeader(u"lib") + u"/methods?n=" + Num(left - 1) + (Request->GetParam(u"c").empty() ? u"" : u"&c=1"),
                           Request->GetParam(u"c").empty() ? 302 : 303);
    } else {
      body->SetS(u"end");
    }
  } else if (method == u"Nested") {
    // Names and values alternate in one flat array, and the count passed is of strings, not of
    // pairs.
    const WebStr headers[] = {u"lib", Request->GetHeader(u"lib")};
    IntfPtr<intf::IWebResponse> r = Request->Request(u"Redirect", Request->GetHeader(u"to"), headers, 2, false);
    body->SetS(Num(r->GetStatus()) + u"|" + r->GetStatusText() + u"|" + r->GetBody()->GetS());
  } else if (method == u"NestedHead") {
    // The answer of a nested request: status, size and the first bytes.
    IntfPtr<intf::IWebResponse> r = Request->Request(u"GET", Request->GetHeader(u"to"), nullptr, 0, false);
    IntfPtr<intf::IWebPostData> data = r->GetBody();
    char head[9];
    const uint32_t n = data->GetBytes(sizeof head, head);
    // The buffer has no terminating zero, so the text is built from exactly the n bytes read.
    body->SetS(Num(r->GetStatus()) + u"|" + Num(data->GetSize()) + u"|" + WebStr(head, head + n));
  } else if (method == u"NewOdd") {
    const WebStr headers[] = {u"a", u"b", u"c"};
    // Three strings leave the last name without a value. If New returns, the answer is true with a
    // body this method never touched.
    Request->New(u"GET", u"native://x/y", headers, 3, false);
  } else {
    const WebStr sub = Request->GetSubPath();
    const intf::TWebArg args[] = {intf::Arg(sub), intf::Arg(method)};
    Response->UpdateFmt(404, u"[%s] not found [%s] method!", args, 2);
    return false;
  }
  return true;
}

PLUGIN_EXPORT bool NativeResourceRequire(intf::IWebContext*, intf::IWebRequest* Request, intf::IWebResponse* Response) {
  Response->GetBody()->SetS(u"window.vlnative = {url: '" + Request->GetUrl() + u"'};");
  Response->SetMimeType(u"application/javascript");
  Response->OK(u"");
  return true;
}

/*
 * Holds the table of page verbs and the helpers they read requests and write answers with. The
 * table is built under a lock at first use: Fill adds the verbs defined here, then those of the
 * other modules, and each is wrapped so that the registry can call it with an untyped instance. A
 * typical verb reads its arguments from request headers through the Read helpers, asks the shared
 * native-method object to do the work, and finishes with one Answer helper. The table must outlive
 * the registry entries that point to its class.
 */
#include "VLNative/core/WebNativeMeths.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>
#include <stdexcept>

#include "QPUpdate/common/AES.h"
#include "VLNative/core/NativeKeys.h"
#include "VLNative/core/NativeMethod.h"
#include "VLNative/core/NativeTrace.h"
#include "platform/TextConv.h"
#include "VLNative/json/GJsonIntf.h"
#include "VLNative/json/GJsonText.h"
#include "VLNative/host/HostVerbs.h"
#include "VLNative/local/LocalVerbs.h"
#include "VLNative/modules/HotGatherMeths.h"
#include "VLNative/modules/OXBJobs.h"
#include "VLNative/modules/OXBMeths.h"
#include "VLNative/modules/VLAccountMeths.h"
#include "VLNative/modules/VLAppRepoMeths.h"
#include "VLNative/modules/WebFormMeths.h"
#include "VLNative/transfers/NativeTransfers.h"
#include "platform/DateTime.h"

namespace vlnative {

using intf::WebStr;

namespace {

struct TVerbTable {
  std::mutex lock;
  TWebClass cls;
};

void Fill(TWebClass& cls);

TVerbTable* g_table = nullptr;
std::mutex g_tableLock;

TVerbTable& Table() {
  // Fill runs with this lock held, so the functions it calls to add verbs must use the callback
  // they are given. Calling AddWebMethod or TWebMethodsClass from there would lock the same mutex
  // again and hang.
  std::lock_guard guard(g_tableLock);
  if (g_table == nullptr) {
    g_table = new TVerbTable;
    Fill(g_table->cls);
  }
  return *g_table;
}

TWebMethodCode Wrap(TWebVerb verb) {
  return [verb](void* self, intf::IWebContext* context, intf::IWebRequest* request, intf::IWebResponse* response) {
    // The cast is valid only for a pointer made by this class's create function, which returns a
    // TWebMethods as void*.
    verb(*static_cast<TWebMethods*>(self), context, request, response);
  };
}

// ---- the verbs of this library ------------------------------------------

void RunFileDialog(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                   intf::IWebResponse* response) {
  const std::u16string type = ReadText(request, u"type");
  const std::u16string title = ReadText(request, u"title");
  const std::u16string defaultName = ReadText(request, u"defaultFileName");
  const std::u16string accept = ReadText(request, u"acceptTypes");
  // The callback is built from the context and the page's "callback" text and goes to whichever
  // dialog is chosen. The verb's own answer only says that the dialog was asked for; it carries no
  // chosen file.
  const auto callback = intf::MakeIntf<TWebRunFileDialogCallback>(intf::IntfPtr<intf::IWebContext>(context),
                                                                  ReadText(request, u"callback"));
  // The type is compared exactly, letter case included, so "Open" ends in the error branch. The
  // folder dialog is the one kind that gets no accept types.
  if (type == u"open") {
    context->OpenFileDialog(title, defaultName, accept, callback.get());
  } else if (type == u"openm") {
    context->OpenMultiFileDialog(title, defaultName, accept, callback.get());
  } else if (type == u"save") {
    context->SaveFileDialog(title, defaultName, accept, callback.get());
  } else if (type == u"openfolder") {
    context->OpenFolderDialog(title, defaultName, callback.get());
  } else {
    response->GetBody()->SetB(false);
    response->SetMimeType(u"application/boolean");
    response->Error(u"不支持的类型:" + type + u"!");
    return;
  }
  AnswerBool(response, true);
}

// Decrypts the "encryptScript" header, trims it and answers whether anything is left. The script
// goes further only if the request also names an "onDone" function; without one, the boolean is
// the whole result.
void EvalEncryptScript(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                       intf::IWebResponse* response) {
  const std::string hex = U8(ReadText(request, u"encryptScript"));
  const std::string plain = qpupdate::DecryptHexText(hex, ScriptKey(), false, 0);
  std::u16string script(vljson::text::Trim(W(plain)));
  response->GetBody()->SetB(!script.empty());
  response->SetMimeType(u"application/boolean");
  if (!script.empty()) {
    std::u16string flat;
    flat.reserve(script.size());
    // Each tab and each CR LF pair becomes one space, so "a\r\n\tb" turns into "a", two spaces and
    // "b". A lone CR or a lone LF is kept as it is.
    for (size_t i = 0; i < script.size(); ++i) {
      if (script[i] == u'\t') {
        flat += u' ';
      } else if (script[i] == u'\r' && i + 1 < script.size() && script[i + 1] == u'\n') {
        flat += u' ';
        ++i;
      } else {
        flat += script[i];
      }
    }
    const std::u16string onDone = ReadText(request, u"onDone");
    if (!onDone.empty()) {
      // The decrypted function is the page's own script: its value is handed
      // to the page function.
      const auto code = MakeWebScript(u"(" + flat + u")()");
      const intf::TWebArg arg = intf::Arg(static_cast<intf::IInterface*>(code.get()));
      context->Call(onDone, &arg, 1);
    }
  }
  response->OK(u"");
}

void GetUrlParams(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                  intf::IWebResponse* response) {
  AnswerJson(response, UrlParamsJson(context, ReadText(request, u"url")));
}

void Log(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  NativeMethods().Log(ReadText(request, u"msg"));
  AnswerNone(response);
}

void CreateTimeStamp(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  AnswerText(response, NativeMethods().CreateTimeStamp());
}

void GetAreaCode(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  AnswerText(response, NativeMethods().GetAreaCode());
}

void SetAreaCode(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  NativeMethods().SetAreaCode(ReadText(request, u"value"));
  AnswerNone(response);
}

void GetDownloadDir(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  AnswerText(response, NativeMethods().GetDownloadDir());
}

void SetDownloadDir(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  NativeMethods().SetDownloadDir(ReadText(request, u"dir"));
  AnswerNone(response);
}

void GetDebugMode(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  AnswerBool(response, NativeMethods().GetDebugMode());
}

void SetDebugMode(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  // Anything but the exact text "true" switches the mode off, "True" and "1" included.
  NativeMethods().SetDebugMode(ReadBool(request, u"mode"));
  AnswerNone(response);
}

void GetMemStore(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  // The stored text goes out as the JSON body without a check here, so the store has to return
  // valid JSON.
  AnswerJson(response, NativeMethods().MemStore()->Get(ReadText(request, u"path")));
}

void SetMemStore(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  // The value is passed on as the raw header text, not through ReadJson, and the store's own
  // success flag becomes the answer.
  AnswerBool(response, NativeMethods().MemStore()->Set_(ReadText(request, u"path"), ReadText(request, u"value")));
}

// Order matters where names collide: the lookup ignores letter case and takes the first match, so
// a verb added earlier hides a later one of the same name.
void Fill(TWebClass& cls) {
  cls.name = "TWebMethods";
  cls.create = [] { return static_cast<void*>(new TWebMethods()); };
  cls.destroy = [](void* p) { delete static_cast<TWebMethods*>(p); };
  // Captures the class by reference, so it may be used only while Fill runs and must not be stored
  // by the modules it is handed to.
  auto add = [&cls](const char* name, TWebVerb verb) { cls.methods.push_back({name, Wrap(verb)}); };
  add("RunFileDialog", &RunFileDialog);
  add("EvalEncryptScript", &EvalEncryptScript);
  add("GetUrlParams", &GetUrlParams);
  add("Log", &Log);
  add("CreateTimeStamp", &CreateTimeStamp);
  add("GetAreaCode", &GetAreaCode);
  add("SetAreaCode", &SetAreaCode);
  add("GetDownloadDir", &GetDownloadDir);
  add("SetDownloadDir", &SetDownloadDir);
  add("GetDebugMode", &GetDebugMode);
  add("SetDebugMode", &SetDebugMode);
  add("GetMemStore", &GetMemStore);
  add("SetMemStore", &SetMemStore);
  AddLocalVerbs(add);
  AddHostVerbs(add);
  for (const auto& [name, verb] : TransferVerbs()) add(name, verb);
  AddHotGatherVerbs(add);
  AddAppRepoVerbs(add);
  AddVLAccountVerbs(add);
  AddWebFormVerbs(add);
  AddOXBVerbs(add);
  AddOXBJobVerbs(add);
}

}  // namespace

const TWebClass& TWebMethodsClass() { return Table().cls; }

// The registry entry for "methods" keeps a plain pointer to this class and needs its destroy
// function, so FreeWebCalls has to run first. A second call is harmless, as the pointer is already
// null.
void ReleaseWebMethodsClass() {
  std::lock_guard guard(g_tableLock);
  delete std::exchange(g_table, nullptr);
}

// Appends behind everything Fill added, so it can add a new verb but not replace one: a second
// "log" would never be reached behind "Log".
void AddWebMethod(const std::string& name, TWebVerb verb) {
  TVerbTable& t = Table();
  TWebMethodsClass();
  std::lock_guard guard(t.lock);
  t.cls.methods.push_back({name, Wrap(verb)});
}

// ---- helpers ----------------------------------------------------------------

std::u16string ReadText(intf::IWebRequest* request, const char16_t* name) { return request->GetHeader(name); }

bool ReadBool(intf::IWebRequest* request, const char16_t* name) { return request->GetHeader(name) == u"true"; }

// Reads an optional sign followed by decimal digits only. "-12" gives -12 and "+5" gives 5, while
// an empty text, a sign alone, "1.5", " 7" or a number too large gives the fallback. No partial
// value is ever returned.
long long ReadInt(intf::IWebRequest* request, const char16_t* name, long long fallback) {
  const std::u16string text = request->GetHeader(name);
  if (text.empty()) return fallback;
  size_t i = 0;
  if (text[0] == u'-' || text[0] == u'+') i = 1;
  if (i == text.size()) return fallback;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return fallback;
    // Checked before multiplying, because signed overflow is undefined. The limit is
    // 922337203685477579, so even a next digit of 9 gives 9223372036854775799, which still fits.
    // The test is slightly strict: the last few values up to INT64_MAX also give the fallback.
    if (v > (INT64_MAX - 9) / 10) return fallback;
    v = v * 10 + (text[i] - u'0');
  }
  return text[0] == u'-' ? -v : v;
}

std::u16string ReadJson(intf::IWebRequest* request, const char16_t* name) {
  const std::u16string json = StrictJsonOf(request->GetHeader(name));
  // An empty result from StrictJsonOf is replaced by an empty object, so callers never get an
  // empty text.
  return json.empty() ? u"{}" : json;
}

// Wraps the page function named in a header as a callable value, of the one or the other class
// depending on twoArguments. With removable set, an empty text, "null" or "undefined" gives the
// "parameter not found" value instead; without it, even those texts are wrapped as a function
// name.
TWebValue ReadCallback(intf::IWebContext* context, intf::IWebRequest* request, const char16_t* name,
                       bool twoArguments, bool removable) {
  std::u16string fn = request->GetHeader(name);
  if (removable && (fn.empty() || fn == u"null" || fn == u"undefined")) return TWebValue::ParamNotFound();
  intf::IntfPtr<intf::IWebContext> ctx(context);
  if (twoArguments) return TWebValue(CallablePtr(std::make_shared<TMyAnonymousFunction2>(ctx, std::move(fn))));
  return TWebValue(CallablePtr(std::make_shared<TMyAnonymousFunction>(ctx, std::move(fn))));
}

// The Answer helpers that carry a value share one order: body first, then the MIME type that tells
// the page how to read it, then OK. AnswerNone calls OK alone.
void AnswerText(intf::IWebResponse* response, const std::u16string& value) {
  response->GetBody()->SetS(value);
  response->SetMimeType(u"text/plain");
  response->OK(u"");
}
void AnswerBool(intf::IWebResponse* response, bool value) {
  response->GetBody()->SetB(value);
  response->SetMimeType(u"application/boolean");
  response->OK(u"");
}
void AnswerInt(intf::IWebResponse* response, int32_t value) {
  response->GetBody()->SetI(value);
  response->SetMimeType(u"application/integer");
  response->OK(u"");
}
void AnswerInt64(intf::IWebResponse* response, int64_t value) {
  // Sent as decimal text under the same MIME type as AnswerInt, so a value beyond 32 bits such as
  // 5000000000 keeps all its digits.
  response->GetBody()->SetS(platform::Utf8ToUtf16(std::to_string(value)));
  response->SetMimeType(u"application/integer");
  response->OK(u"");
}
std::string ReadUtf8(intf::IWebRequest* request, const char16_t* name) {
  return platform::Utf16ToUtf8(ReadText(request, name));
}
void AnswerDateTime(intf::IWebResponse* response, double value) {
  response->GetBody()->SetDT(value);
  response->SetMimeType(u"application/datetime");
  response->OK(u"");
}
// The text is not checked, so the caller must pass complete JSON. Where it may be empty,
// AnswerJsonOrNull sends "null" instead.
void AnswerJson(intf::IWebResponse* response, const std::u16string& json) {
  response->GetBody()->SetJSON(json);
  response->SetMimeType(u"application/json");
  response->OK(u"");
}
void AnswerJsonOrNull(intf::IWebResponse* response, const std::u16string& json) {
  AnswerJson(response, json.empty() ? u"null" : json);
}
void AnswerNone(intf::IWebResponse* response) { response->OK(u""); }

// Makes a JSON object of a URL's query. "page?a=1&k=x=y" gives "a" with "1" and "k" with "x=y",
// because only the first "=" splits a piece. Values are URL-decoded, names are taken as written.
std::u16string UrlParamsJson(intf::IWebContext* context, const std::u16string& url) {
  const size_t q = url.find(u'?');
  // Without a "?" the whole text counts as the query, so a bare "a=1&b=2" works as well.
  const std::u16string query = q == std::u16string::npos ? url : url.substr(q + 1);
  vljson::IJsonObjectPtr object = vljson::NewJsonObject();
  size_t start = 0;
  while (start < query.size()) {
    size_t stop = query.find(u'&', start);
    if (stop == std::u16string::npos) stop = query.size();
    std::u16string piece = query.substr(start, stop - start);
    // A piece ends at its first line break and the rest up to the next "&" is lost:
    // "a=1\r\nb=2&c=3" gives only "a" and "c".
    const size_t cut = piece.find_first_of(u"\r\n");
    if (cut != std::u16string::npos) piece.resize(cut);
    // Skips the empty pieces that "a=1&&b=2" or a leading "&" leaves, which would otherwise be
    // stored under an empty name.
    if (!piece.empty()) {
      const size_t eq = piece.find(u'=');
      // A piece without "=" has an empty name and the piece as its value.
      const std::u16string name = eq == std::u16string::npos ? std::u16string() : piece.substr(0, eq);
      const std::u16string value = eq == std::u16string::npos ? piece : piece.substr(eq + 1);
      object->PutString(name, context->URLDecode(value));
    }
    // After the last piece this is one past the query's length, which ends the loop.
    start = stop + 1;
  }
  return object->ToStrictJson();
}

}  // namespace vlnative

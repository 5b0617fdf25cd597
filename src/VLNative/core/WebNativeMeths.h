// The page verbs: the class registered under "methods", and the adapter
// convention its verbs follow.
//
// An adapter reads its named arguments as request headers (absent = empty
// text), converts them, does its work and writes a typed answer:
//   text "text/plain", Boolean "application/boolean", integer
//   "application/integer", date-time "application/datetime", JSON
//   "application/json" (the text null for an empty JSON-or-null result);
// then it answers OK. Later parts of the plug-in add their verbs to the
// table with AddWebMethod before the first request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "VLNative/core/AnonymousFunction.h"
#include "VLNative/core/WebNativeCall.h"

namespace vlnative {

// The one instance behind "methods": the state its verbs keep.
class TWebMethods {
 public:
  // A modal web form: the request that opened it, its URL and size, its
  // result and the page's completion callback.
  struct TWebFormModalParams {
    intf::IntfPtr<intf::IWebContext> Context;
    std::u16string Url;
    int Width = 0;
    int Height = 0;
    std::u16string Result;
    TWebValue OnDone;
  };
  // The pending modal form (used by the web-form verbs, on the main
  // thread). Each run keeps its own record, so a form opened while another
  // is pending completes with its own values.
  std::shared_ptr<TWebFormModalParams> ModalParams;
};

using TWebVerb = void (*)(TWebMethods& self, intf::IWebContext* context, intf::IWebRequest* request,
                          intf::IWebResponse* response);

// The class of the page verbs (made once, with the verbs of this library).
const TWebClass& TWebMethodsClass();
// Adds a verb (a later one of the same name is never found).
void AddWebMethod(const std::string& name, TWebVerb verb);
// Frees the table (the library's last step, after the registry).
void ReleaseWebMethodsClass();

// ---- adapter helpers --------------------------------------------------------

std::u16string ReadText(intf::IWebRequest* request, const char16_t* name);
// A text argument as UTF-8 (the "ANSI" form of this platform).
std::string ReadUtf8(intf::IWebRequest* request, const char16_t* name);
// True only for the exact text "true".
bool ReadBool(intf::IWebRequest* request, const char16_t* name);
// The decimal text, or `fallback` when it is no number.
long long ReadInt(intf::IWebRequest* request, const char16_t* name, long long fallback);
// A JSON argument: parsed and written back; {} when it does not parse.
std::u16string ReadJson(intf::IWebRequest* request, const char16_t* name);
// A callback argument (one or two page arguments). With `removable`, an
// empty, "null" or "undefined" header gives "parameter not found".
TWebValue ReadCallback(intf::IWebContext* context, intf::IWebRequest* request, const char16_t* name,
                       bool twoArguments = false, bool removable = false);

void AnswerText(intf::IWebResponse* response, const std::u16string& value);
void AnswerBool(intf::IWebResponse* response, bool value);
void AnswerInt(intf::IWebResponse* response, int32_t value);
// A signed 64-bit integer answer (sizes of files, disks and memory).
void AnswerInt64(intf::IWebResponse* response, int64_t value);
void AnswerDateTime(intf::IWebResponse* response, double value);
void AnswerJson(intf::IWebResponse* response, const std::u16string& json);
// JSON or null: the text null when `json` is empty.
void AnswerJsonOrNull(intf::IWebResponse* response, const std::u16string& json);
void AnswerNone(intf::IWebResponse* response);

// ---- verbs done in the adapter ----------------------------------------------

// The object of a URL's query: names and decoded values as strings.
std::u16string UrlParamsJson(intf::IWebContext* context, const std::u16string& url);

}  // namespace vlnative

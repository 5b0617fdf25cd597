/*
 * Connects page requests to the outside web-login module. AddWebFormVerbs registers the request
 * handlers, which read their arguments and go through the one TWebFormMethods object to the
 * module's root interface. Events travel the other way: the module calls a static procedure with
 * the object as its data pointer, and that procedure passes the texts to the page callback stored
 * under lock_. A modal form runs through a background worker, and its outcome reaches the page
 * later through onDone.
 */
#include "VLNative/modules/WebFormMeths.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

#include "VLNative/core/BackWorker.h"
#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeMethod.h"
#include "VLNative/core/NativeTrace.h"
#include "VLNative/modules/VLWebLoginIntf.h"
#include "platform/IniFile.h"
#include "platform/TextConv.h"

namespace vlnative {

using ojson = nlohmann::ordered_json;

namespace {

// Accepts an optional "-" and 1 to 18 digits, so v stays below 10^18 and cannot overflow. "-12"
// starts at i = 1, builds 1 and then 12, and gives -12; "-", "+5" and an empty text give false and
// leave `value` untouched.
bool IsDecimalInteger(const std::u16string& text, long long& value) {
  size_t i = (!text.empty() && text[0] == u'-') ? 1 : 0;
  if (i == text.size() || text.size() - i > 18) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
    v = v * 10 + (text[i] - u'0');
  }
  value = text[0] == u'-' ? -v : v;
  return true;
}

// Held while the object is built and destroyed too, so neither its constructor nor its destructor
// may call WebFormMethods(): the mutex is not recursive.
std::mutex g_lock;
TWebFormMethods* g_instance = nullptr;

}  // namespace

std::u16string ForwardSlashes(std::u16string url) {
  for (char16_t& c : url) {
    if (c == u'\\') c = u'/';
  }
  return url;
}

std::u16string ModalDoneJson(const std::u16string& url, int32_t width, int32_t height, const std::u16string& result) {
  ojson done = ojson::object();
  done["url"] = U8(url);
  done["width"] = width;
  done["height"] = height;
  long long number = 0;
  // The integer test goes first so that "007" becomes 7; as JSON its leading zeros would be
  // refused and it would end up a string.
  if (IsDecimalInteger(result, number)) {
    done["result"] = number;
  } else if (!result.empty()) {
    // With exceptions switched off, a text that is not JSON comes back as a discarded value and is
    // kept as a string: {"a":1} turns into an object, hello stays "hello".
    ojson parsed = ojson::parse(U8(result), nullptr, false);
    done["result"] = parsed.is_discarded() ? ojson(U8(result)) : std::move(parsed);
  }
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  return W(done.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

TWebFormMethods::TWebFormMethods() {
  IVLWebLogin* root = WebLoginRoot();
  if (root == nullptr) return;
  root->Start();
  // Each registration passes `this`, which comes back as `data` in the static procedures, so the
  // object must stay alive until its destructor has replaced the registrations with null.
  root->SetAreaCodeProvider(&AreaCodeProc, this);
  root->SetAddCompanyHandler(&AddCompanyProc, this);
  root->SetUpdateUserInfoHandler(&UpdateUserInfoProc, this);
  root->SetGetMessageHandler(&GetMessageProc, this);
  const std::string debug = platform::ini::ReadString(HostFolder() / "config.ini", "system", "debug", "");
  root->SetDebugMode(debug == "1");
}

TWebFormMethods::~TWebFormMethods() {
  // A destructor is noexcept by default, so an exception leaving it would end the process;
  // standard exceptions are traced here instead.
  try {
    IVLWebLogin* root = WebLoginRoot();
    if (root == nullptr) return;
    root->SetAreaCodeProvider(nullptr, nullptr);
    root->SetAddCompanyHandler(nullptr, nullptr);
    root->SetUpdateUserInfoHandler(nullptr, nullptr);
    root->SetGetMessageHandler(nullptr, nullptr);
  } catch (const std::exception& e) {
    DebugOutput(std::string("[TWebFormMethods.Destroy]") + e.what());
  }
}

bool TWebFormMethods::Enable() const { return WebLoginIsBound(); }

std::u16string TWebFormMethods::GetCompanyBindType() const {
  std::u16string value;
  if (IVLWebLogin* root = WebLoginRoot()) root->GetCompanyBindType(value);
  return value;
}

void TWebFormMethods::SetCompanyBindType(const std::u16string& value) const {
  if (IVLWebLogin* root = WebLoginRoot()) root->SetCompanyBindType(value.c_str());
}

int32_t TWebFormMethods::Show(const std::u16string& url, int32_t w, int32_t h) const {
  IVLWebLogin* root = WebLoginRoot();
  return root ? root->ShowForm(url.c_str(), w, h, false) : 0;
}

int32_t TWebFormMethods::Show(const std::u16string& url, int32_t w, int32_t h, const std::u16string& styles) const {
  const ojson parsed = ojson::parse(U8(styles), nullptr, false);
  bool stayOnTop = false;
  if (parsed.is_object()) {
    const auto it = parsed.find("stayOnTop");
    // get<bool> throws on a value of another type, hence the type test before it: {"stayOnTop": 1}
    // counts as false, as do styles that are not a JSON object.
    stayOnTop = it != parsed.end() && it->is_boolean() && it->get<bool>();
  }
  IVLWebLogin* root = WebLoginRoot();
  return root ? root->ShowForm(ForwardSlashes(url).c_str(), w, h, stayOnTop) : 0;
}

std::u16string TWebFormMethods::Modal(const std::u16string& url, int32_t w, int32_t h) const {
  IVLWebLogin* root = WebLoginRoot();
  if (root == nullptr) return {};
  const std::u16string slashed = ForwardSlashes(url);
  void* ex = nullptr;
  // A successful query adds a reference, which the normal path and the catch block each give back
  // once.
  if (root->QueryInterface(IVLWebLoginEx::IID, &ex) == intf::S_OK && ex != nullptr) {
    auto* extended = static_cast<IVLWebLoginEx*>(ex);
    std::u16string result;
    try {
      extended->ShowModalFormText(slashed.c_str(), w, h, result);
    } catch (...) {
      extended->Release();
      throw;
    }
    extended->Release();
    return result;
  }
  // An integer result such as 1 becomes "1", which ModalDoneJson turns back into a number.
  return W(std::to_string(root->ShowModalForm(slashed.c_str(), w, h)));
}

bool TWebFormMethods::OnAddCompany(TWebValue callback) {
  std::lock_guard guard(lock_);
  onAddCompany_ = std::move(callback);
  return true;
}

bool TWebFormMethods::OnUpdateUserInfo(TWebValue callback) {
  std::lock_guard guard(lock_);
  onUpdateUserInfo_ = std::move(callback);
  return true;
}

bool TWebFormMethods::OnGetMessage(TWebValue callback) {
  std::lock_guard guard(lock_);
  onGetMessage_ = std::move(callback);
  return true;
}

// `which` selects the field, and the copy is made under the lock. The lock is free again before
// the caller runs CallFunction, so a callback that registers a new one does not block on lock_.
TWebValue TWebFormMethods::Callback(const TWebValue TWebFormMethods::*which) const {
  std::lock_guard guard(lock_);
  return this->*which;
}

void TWebFormMethods::AreaCodeProc(std::u16string& areaCode, void* data) {
  if (data == nullptr) return;
  areaCode = NativeMethods().GetAreaCode();
}

void TWebFormMethods::AddCompanyProc(const char16_t* text, void* data) {
  if (data == nullptr) return;
  // Building a std::u16string from a null pointer is undefined, so a null text reaches the page as
  // an empty one.
  CallFunction(static_cast<TWebFormMethods*>(data)->Callback(&TWebFormMethods::onAddCompany_),
               {TWebValue(std::u16string(text ? text : u""))});
}

void TWebFormMethods::UpdateUserInfoProc(const char16_t* text, void* data) {
  if (data == nullptr) return;
  CallFunction(static_cast<TWebFormMethods*>(data)->Callback(&TWebFormMethods::onUpdateUserInfo_),
               {TWebValue(std::u16string(text ? text : u""))});
}

// Only the two texts reach the page, in their order; both integers are dropped.
// WebFormOnGetMessage accordingly reads its callback with twoArguments true.
void TWebFormMethods::GetMessageProc(int32_t, const char16_t* second, const char16_t* third, int32_t, void* data) {
  if (data == nullptr) return;
  CallFunction(static_cast<TWebFormMethods*>(data)->Callback(&TWebFormMethods::onGetMessage_),
               {TWebValue(std::u16string(second ? second : u"")), TWebValue(std::u16string(third ? third : u""))});
}

TWebFormMethods& WebFormMethods() {
  std::lock_guard guard(g_lock);
  if (g_instance == nullptr) g_instance = new TWebFormMethods();
  return *g_instance;
}

void ReleaseWebFormMethods() {
  std::lock_guard guard(g_lock);
  // std::exchange empties g_instance before the destructor runs. A second call deletes a null
  // pointer, which does nothing, and a later WebFormMethods() would build a new object.
  delete std::exchange(g_instance, nullptr);
}

// ---- the verbs ----------------------------------------------------------------

namespace {

constexpr const char16_t* kNotAvailable = u"WebForm不可用！";

// Clamps, since a plain cast would wrap: 4294967297 would turn into 1 and pass the size tests,
// while here it becomes 2147483647.
int32_t ReadSize(intf::IWebRequest* request, const char16_t* name) {
  const long long v = ReadInt(request, name, 0);
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

void WebFormEnable(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  AnswerBool(response, WebFormMethods().Enable());
}

void WebFormGetCompanyBindType(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  AnswerText(response, WebFormMethods().GetCompanyBindType());
}

void WebFormSetCompanyBindType(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request,
                               intf::IWebResponse* response) {
  WebFormMethods().SetCompanyBindType(ReadText(request, u"bindType"));
  AnswerNone(response);
}

void WebFormShow(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  const int32_t width = ReadSize(request, u"width");
  const int32_t height = ReadSize(request, u"height");
  if (width < 1 || height < 1) {
    AnswerInt(response, 0);
    return;
  }
  AnswerInt(response, WebFormMethods().Show(ReadText(request, u"url"), width, height, ReadText(request, u"styles")));
}

using TModalParams = TWebMethods::TWebFormModalParams;

// The work stage leaves the form's outcome in params->Result; the complete stage builds the JSON
// from it, empties the shared parameters and calls onDone.
void ModalEvent(TWebMethods* self, const std::shared_ptr<TModalParams>& params, TBackgroundWorker& worker,
                uint8_t kind) {
  if (kind == 1) {  // work, on the worker thread
    if (worker.GetCancellationPending()) {
      worker.AcceptCancellation();
      return;
    }
    params->Context->Invoke(
        [params] { params->Result = WebFormMethods().Modal(params->Url, params->Width, params->Height); }, true);
  } else if (kind == 3) {  // complete, on the main thread
    const std::u16string done = ModalDoneJson(params->Url, params->Width, params->Height, params->Result);
    // The local value keeps the callback for the last step while the parameters let go of it.
    const TWebValue onDone = std::exchange(params->OnDone, TWebValue::ParamNotFound());
    params->Context.reset();
    params->Url.clear();
    params->Result.clear();
    params->Width = params->Height = 0;
    // A later WebFormShowModal may have put its own parameters here; those must stay.
    if (self->ModalParams == params) self->ModalParams.reset();
    worker.SetUserData(0);
    // Called last, when nothing here still needs the shared state, so the callback may open
    // another modal form.
    CallFunction(onDone, {TWebValue(done)});
  }
}

void WebFormShowModal(TWebMethods& self, intf::IWebContext* context, intf::IWebRequest* request,
                      intf::IWebResponse* response) {
  const int32_t width = ReadSize(request, u"width");
  const int32_t height = ReadSize(request, u"height");
  // Without the module there is no form to wait for: no worker.
  if (width < 1 || height < 1 || !WebFormMethods().Enable()) {
    AnswerBool(response, false);
    return;
  }
  auto params = std::make_shared<TModalParams>();
  params->Context = intf::IntfPtr<intf::IWebContext>(context);
  params->Url = ForwardSlashes(ReadText(request, u"url"));
  params->Width = width;
  params->Height = height;
  params->OnDone = ReadCallback(context, request, u"onDone", false, true);
  self.ModalParams = params;
  IBackgroundWorker worker = DefaultWorkerList().Add("WebFormShowModal");
  // `owner` is a bare pointer, so the TWebMethods object must outlive the job; `params` is kept
  // alive by the lambda's own shared_ptr.
  TWebMethods* owner = &self;
  worker->ExecuteWith([owner, params](TBackgroundWorker& w, uint8_t kind, int32_t, int32_t, int32_t, int32_t) {
    ModalEvent(owner, params, w, kind);
  });
  // True says only that the job was handed to the worker, not how the form ended.
  AnswerBool(response, true);
}

// The event verbs need the module.
void StoreEvent(intf::IWebContext* context, intf::IWebRequest* request, intf::IWebResponse* response,
                bool (TWebFormMethods::*store)(TWebValue), bool twoArguments) {
  TWebFormMethods& methods = WebFormMethods();
  if (!methods.Enable()) {
    response->Error(kNotAvailable);
    return;
  }
  // `store` picks the registering method, so the three event verbs share one check for the module.
  AnswerBool(response, (methods.*store)(ReadCallback(context, request, u"callback", twoArguments, true)));
}

void WebFormOnAddCompany(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                         intf::IWebResponse* response) {
  StoreEvent(context, request, response, &TWebFormMethods::OnAddCompany, false);
}

void WebFormOnUpdateUserInfo(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                             intf::IWebResponse* response) {
  StoreEvent(context, request, response, &TWebFormMethods::OnUpdateUserInfo, false);
}

void WebFormOnGetMessage(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                         intf::IWebResponse* response) {
  StoreEvent(context, request, response, &TWebFormMethods::OnGetMessage, true);
}

}  // namespace

void AddWebFormVerbs(const std::function<void(const char*, TWebVerb)>& add) {
  add("WebFormEnable", &WebFormEnable);
  add("WebFormGetCompanyBindType", &WebFormGetCompanyBindType);
  add("WebFormSetCompanyBindType", &WebFormSetCompanyBindType);
  add("WebFormShow", &WebFormShow);
  add("WebFormShowModal", &WebFormShowModal);
  add("WebFormOnAddCompany", &WebFormOnAddCompany);
  add("WebFormOnUpdateUserInfo", &WebFormOnUpdateUserInfo);
  add("WebFormOnGetMessage", &WebFormOnGetMessage);
}

}  // namespace vlnative

/*
 * Implements the parameter set, script caller and context that a request carries between framework
 * and host. Values are held as text: typed setters convert on the way in, and typed getters parse
 * on the way out with a default to fall back on. A context creates its own parameter set and
 * script caller and hands out counted references to them. The factory functions at the end return
 * objects already filled with the window presets.
 */
#include "Hostara/core/uHostaraContext.h"

#include <stdexcept>

#include "Hostara/core/ValueText.h"

namespace hostara {

namespace {

// Building a std::string from a null pointer is undefined, so null keys and values become empty
// text here.
std::string Str(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// Static storage, so the pointer GetParamValue returns for an unknown key never dangles.
const char* const kEmpty = "";

}  // namespace

void TControlParamsInf::Clear() {
  values_.clear();
  keyList_.clear();
}

int32_t TControlParamsInf::SetParamValue(const char* key, const char* value) {
  const std::string k = Str(key);
  values_[k] = Str(value);
  // Setting A, B and A again gives the list "A,B,A", while GetKeyCount answers 2.
  keyList_ += (keyList_.empty() ? "" : ",") + k;
  return 1;
}

int32_t TControlParamsInf::SetIntParamValue(const char* key, int32_t value) {
  return SetParamValue(key, std::to_string(value).c_str());
}

int32_t TControlParamsInf::SetFloatParamValue(const char* key, double value) {
  return SetParamValue(key, FloatToText(value).c_str());
}

int32_t TControlParamsInf::SetBooleanParamValue(const char* key, bool value) {
  return SetParamValue(key, BoolToText(value).c_str());
}

const std::string* TControlParamsInf::Find(const char* key) const {
  const auto it = values_.find(Str(key));
  return it == values_.end() ? nullptr : &it->second;
}

const char* TControlParamsInf::GetParamValue(const char* key) {
  const std::string* value = Find(key);
  return value == nullptr ? kEmpty : value->c_str();
}

int32_t TControlParamsInf::GetParamAsInteger(const char* key, int32_t def) {
  const std::string* value = Find(key);
  // The default serves twice: for a missing key, and handed to the parser for text that is no
  // integer.
  return value == nullptr ? def : TextToIntDef(*value, def);
}

double TControlParamsInf::GetParamAsFloat(const char* key, double def) {
  const std::string* value = Find(key);
  return value == nullptr ? def : TextToFloatDef(*value, def);
}

bool TControlParamsInf::GetParamAsBoolean(const char* key, bool def) {
  const std::string* value = Find(key);
  return value == nullptr ? def : TextToBoolDef(*value, def);
}

// The index follows the map's sorted order, not the order of setting: after Width and then Height,
// GetKey(0) is "Height". Setting a new key can therefore shift the indexes of others.
const char* TControlParamsInf::GetKey(int32_t index) {
  const auto count = static_cast<int32_t>(values_.size());
  if (index < 0 || index >= count) {
    throw std::out_of_range("TCallerParamInf.GetKey 下标越界" + std::to_string(index) + "/" + std::to_string(count));
  }
  auto it = values_.begin();
  // Map iterators only step one by one, so the cost grows with the index.
  std::advance(it, index);
  return it->first.c_str();
}

// The type code is stored as given; no overload compares it with the kind of value passed.
int32_t TJsCallerInf::AddParams(int32_t type, const char* value) {
  params_.emplace_back(type, Str(value));
  return 1;
}

int32_t TJsCallerInf::AddParams(int32_t type, int32_t value) {
  params_.emplace_back(type, std::to_string(value));
  return 1;
}

int32_t TJsCallerInf::AddParams(int32_t type, double value) {
  params_.emplace_back(type, FloatToText(value));
  return 1;
}

int32_t TJsCallerInf::AddParams(int32_t type, bool value) {
  params_.emplace_back(type, BoolToText(value));
  return 1;
}

// The one bounds check behind the indexed getters. With two parameters, index 2 throws with "2/2"
// in the text; a default covers unparsable text, not a bad index.
const std::pair<int32_t, std::string>& TJsCallerInf::At(int32_t index) const {
  const auto count = static_cast<int32_t>(params_.size());
  if (index < 0 || index >= count) {
    throw std::out_of_range("TJsCallerInf 下标越界" + std::to_string(index) + "/" + std::to_string(count));
  }
  return params_[static_cast<size_t>(index)];
}

int32_t TJsCallerInf::GetFunParamAsInteger(int32_t index, int32_t def) { return TextToIntDef(At(index).second, def); }

double TJsCallerInf::GetFunParamAsFloat(int32_t index, double def) { return TextToFloatDef(At(index).second, def); }

bool TJsCallerInf::GetFunParamAsBoolean(int32_t index, bool def) { return TextToBoolDef(At(index).second, def); }

int32_t TJsCallerInf::SetRetData(const char* answer) {
  retData_ = Str(answer);
  return 1;
}

// Replaces the call's numbers, name and JSON text only; the added parameters and the answer keep
// what they hold.
void TJsCallerInf::SetCall(int32_t callerNo, int32_t webId, std::string funName, std::string jsonParams) {
  callerNo_ = callerNo;
  webId_ = webId;
  funName_ = std::move(funName);
  jsonParams_ = std::move(jsonParams);
}

// Both inner objects exist from construction on, so the accessors use them without a null test.
TAppcontext::TAppcontext(int32_t callerNo, int32_t webId)
    : callerNo_(callerNo),
      webId_(webId),
      params_(intf::MakeIntf<TControlParamsInf>()),
      caller_(intf::MakeIntf<TJsCallerInf>()) {}

void TAppcontext::ControlParams(IControlParamsInf** result) {
  if (result == nullptr) return;
  // Counted before the pointer goes out, so the receiver's release leaves the context's own
  // reference intact.
  params_->AddRef();
  *result = params_.get();
}

void TAppcontext::JsCaller(IJsCallerInf** result) {
  if (result == nullptr) return;
  caller_->AddRef();
  *result = caller_.get();
}

// Overwrites these keys and leaves others alone, so a caller's own choices must be set afterwards.
// The presets also enter the key list, in the order written here.
void PresetControlParams(IControlParamsInf* params) {
  if (params == nullptr) return;
  params->SetIntParamValue("OpenMode", 3);
  params->SetBooleanParamValue("HideHeadBar", false);
  params->SetBooleanParamValue("HideBoard", false);
  params->SetBooleanParamValue("HidePageControl", false);
  params->SetBooleanParamValue("HideToolBar", false);
  params->SetBooleanParamValue("Fixed", false);
  params->SetIntParamValue("HideWebBoarder", 1);
  params->SetIntParamValue("HideActionButton", 0);
  params->SetBooleanParamValue("NeedShow", true);
  params->SetIntParamValue("Width", 1000);
  params->SetIntParamValue("Height", 700);
}

intf::IntfPtr<IControlParamsInf> NewPresetControlParams() {
  intf::IntfPtr<IControlParamsInf> params(intf::MakeIntf<TControlParamsInf>());
  PresetControlParams(params.get());
  return params;
}

intf::IntfPtr<IAppContext> NewAppContext() {
  // Kept as the concrete type until the return, because Params() is not part of IAppContext.
  auto context = intf::MakeIntf<TAppcontext>(0, 0);
  PresetControlParams(&context->Params());
  return intf::IntfPtr<IAppContext>(context);
}

}  // namespace hostara

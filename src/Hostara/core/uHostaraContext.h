// The framework's implementations of the host interfaces.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>

#include "Hostara/core/u_cefInterface.h"

namespace hostara {

// Keys compare exactly. Every set appends its key to the key list (also a
// key set before), while the map keeps one value per key.
class TControlParamsInf final : public intf::TInterfacedObject<IControlParamsInf> {
 public:
  void* Instance() override { return this; }
  void Clear() override;
  int32_t SetParamValue(const char* key, const char* value) override;
  int32_t SetIntParamValue(const char* key, int32_t value) override;
  int32_t SetFloatParamValue(const char* key, double value) override;
  int32_t SetBooleanParamValue(const char* key, bool value) override;
  const char* GetParamValue(const char* key) override;
  int32_t GetParamAsInteger(const char* key, int32_t def) override;
  double GetParamAsFloat(const char* key, double def) override;
  bool GetParamAsBoolean(const char* key, bool def) override;
  const char* GetAllKeys() override { return keyList_.c_str(); }
  int32_t GetKeyCount() override { return static_cast<int32_t>(values_.size()); }
  const char* GetKey(int32_t index) override;

 private:
  const std::string* Find(const char* key) const;
  std::map<std::string, std::string> values_;
  std::string keyList_;
};

class TJsCallerInf final : public intf::TInterfacedObject<IJsCallerInf> {
 public:
  void* Instance() override { return this; }
  void Clear() override { params_.clear(); }
  int32_t AddParams(int32_t type, const char* value) override;
  int32_t AddParams(int32_t type, int32_t value) override;
  int32_t AddParams(int32_t type, double value) override;
  int32_t AddParams(int32_t type, bool value) override;
  int32_t CallerNO() override { return callerNo_; }
  int32_t WebID() override { return webId_; }
  const char* FunName() override { return funName_.c_str(); }
  const char* JsonParams() override { return jsonParams_.c_str(); }
  int32_t FunCount() override { return static_cast<int32_t>(params_.size()); }
  const char* GetFunParamValue(int32_t index) override { return At(index).second.c_str(); }
  int32_t GetFunParamType(int32_t index) override { return At(index).first; }
  int32_t GetFunParamAsInteger(int32_t index, int32_t def) override;
  double GetFunParamAsFloat(int32_t index, double def) override;
  bool GetFunParamAsBoolean(int32_t index, bool def) override;
  int32_t SetRetData(const char* answer) override;
  const char* GetRetData() override { return retData_.c_str(); }

  // Filled by the framework when it reports a call.
  void SetCall(int32_t callerNo, int32_t webId, std::string funName, std::string jsonParams);

 private:
  const std::pair<int32_t, std::string>& At(int32_t index) const;
  int32_t callerNo_ = 0;
  int32_t webId_ = 0;
  std::string funName_;
  std::string jsonParams_;
  // A deque keeps each text in place when more are added, so pointers
  // handed out stay valid.
  std::deque<std::pair<int32_t, std::string>> params_;
  std::string retData_;
};

// Owns one parameter set and one script caller for its whole life, so every
// holder of the context sees the same parameters and answer.
class TAppcontext final : public intf::TInterfacedObject<IAppContext> {
 public:
  TAppcontext(int32_t callerNo, int32_t webId);
  void* Instance() override { return this; }
  int32_t CallerNO() override { return callerNo_; }
  int32_t WebID() override { return webId_; }
  // The caller number of the event the context is raised with.
  void SetCallerNO(int32_t callerNo) { callerNo_ = callerNo; }
  void ControlParams(IControlParamsInf** result) override;
  void JsCaller(IJsCallerInf** result) override;

  TControlParamsInf& Params() { return *params_.get(); }
  TJsCallerInf& Caller() { return *caller_.get(); }

 private:
  int32_t callerNo_;
  int32_t webId_;
  intf::IntfPtr<TControlParamsInf> params_;
  intf::IntfPtr<TJsCallerInf> caller_;
};

// Window options every new window request starts from: OpenMode 3, the
// Hide* options and Fixed false, HideWebBoarder 1, HideActionButton 0,
// NeedShow true, Width 1000, Height 700. Nothing for a null set.
void PresetControlParams(IControlParamsInf* params);
intf::IntfPtr<IControlParamsInf> NewPresetControlParams();
// A new context (caller number and web view 0) with preset parameters.
intf::IntfPtr<IAppContext> NewAppContext();

}  // namespace hostara

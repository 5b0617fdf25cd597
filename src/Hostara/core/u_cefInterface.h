// The interfaces a page call or window request travels in between the
// framework and its host program. Host and framework are built together and
// share this header; the operations keep this order in the virtual table.
// Texts are NUL-terminated UTF-8; a returned text points into the object
// and stays valid until that value changes or the object goes away.
#pragma once

#include <cstdint>

#include "base/intf/Interface.h"

namespace hostara {

class IControlParamsInf;
class IJsCallerInf;

// Parameter type codes of IJsCallerInf.
enum TJsParamType : int32_t { jptInteger = 0, jptBoolean = 1, jptFloat = 3, jptText = 4 };

// One call or request: caller number, web view, parameters, script caller.
class IAppContext : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0x77BDC84C, 0x5B83, 0x4844, {0x9E, 0x98, 0xA7, 0xF8, 0xA4, 0xFB, 0xCE, 0xA5}};
  virtual void* Instance() = 0;
  virtual int32_t CallerNO() = 0;
  virtual int32_t WebID() = 0;
  // Hand out a new reference (the caller releases it).
  virtual void ControlParams(IControlParamsInf** result) = 0;
  virtual void JsCaller(IJsCallerInf** result) = 0;
};

// Named text parameters with typed access.
class IControlParamsInf : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0x60FDC766, 0x3A8B, 0x4099, {0x81, 0x52, 0x8E, 0xE6, 0x74, 0xFA, 0x7A, 0x48}};
  virtual void* Instance() = 0;
  virtual void Clear() = 0;
  virtual int32_t SetParamValue(const char* key, const char* value) = 0;
  virtual int32_t SetIntParamValue(const char* key, int32_t value) = 0;
  virtual int32_t SetFloatParamValue(const char* key, double value) = 0;
  virtual int32_t SetBooleanParamValue(const char* key, bool value) = 0;
  virtual const char* GetParamValue(const char* key) = 0;
  virtual int32_t GetParamAsInteger(const char* key, int32_t def) = 0;
  virtual double GetParamAsFloat(const char* key, double def) = 0;
  virtual bool GetParamAsBoolean(const char* key, bool def) = 0;
  virtual const char* GetAllKeys() = 0;
  virtual int32_t GetKeyCount() = 0;
  // Throws std::out_of_range outside 0 .. GetKeyCount() - 1.
  virtual const char* GetKey(int32_t index) = 0;
};

// A page's call of a host function: name, parameters, answer.
class IJsCallerInf : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0xF856069E, 0xF7FE, 0x4010, {0x8A, 0x38, 0x3E, 0x79, 0x02, 0xD0, 0x6A, 0xC8}};
  virtual void* Instance() = 0;
  virtual void Clear() = 0;
  virtual int32_t AddParams(int32_t type, const char* value) = 0;
  virtual int32_t AddParams(int32_t type, int32_t value) = 0;
  virtual int32_t AddParams(int32_t type, double value) = 0;
  virtual int32_t AddParams(int32_t type, bool value) = 0;
  virtual int32_t CallerNO() = 0;
  virtual int32_t WebID() = 0;
  virtual const char* FunName() = 0;
  virtual const char* JsonParams() = 0;
  virtual int32_t FunCount() = 0;
  // The indexed operations throw std::out_of_range outside 0 .. FunCount() - 1.
  virtual const char* GetFunParamValue(int32_t index) = 0;
  virtual int32_t GetFunParamType(int32_t index) = 0;
  virtual int32_t GetFunParamAsInteger(int32_t index, int32_t def) = 0;
  virtual double GetFunParamAsFloat(int32_t index, double def) = 0;
  virtual bool GetFunParamAsBoolean(int32_t index, bool def) = 0;
  virtual int32_t SetRetData(const char* answer) = 0;
  virtual const char* GetRetData() = 0;
};

}  // namespace hostara

// The call interface between the upgrade client library libQPGrant.so and
// the programs that load it (the browser framework, the boot program, the
// update service), and the routine a client library answers the upgrade
// library with. Every side includes this one header.
//
// Texts are 8-bit (UTF-8 here). An in/out text is the address of a variable
// that points at a caller-owned buffer of kQPGrantBufferSize bytes: the
// callee reads the text from it and copies its answer (cut to fit, always
// with the terminating NUL) into the same buffer.
#pragma once

#include <cstddef>

namespace intf {

inline constexpr std::size_t kQPGrantBufferSize = 102400;

// Exported by a client library (and the framework) under the name
// "GetUpdateRequestInfo": taxpayer id, product list, tax-office code and the
// parameter list (preloaded with the caller's text).
using GetUpdateRequestInfoFn = void(char** pNsrsbh, char** pProductInfo, char** pSwjgdm, char** pFuncParams);

// The exports of libQPGrant.so, by name.
using UnregisterVoreltabgupIntfFn = bool(const char* exe);
using RegisterVoreltabgupIntfFn = bool(const char* exe, const char* productID);
using CheckUpdateInfoFn = int(const char* pNsrsbh, const char* pProductLst, char** pUpdateInfoLst,
                              char** aFuncParams);
using GetUpdateUrlInfosFn = int(const char* pRegId, const char* pNsrsbh, const char* pProductLst,
                                const char* pSwjgdm, char** aFuncParams);
using KvtUpgradeFn = int(const char* pNsrsbh, const char* pProductLst, char** aFuncParams);
using EstablishedFn = int(char** aFuncParams);
using UpgradeOnlineFn = int(const char* pNsrsbh, const char* pProductLst, const char* pEntryNames,
                            char** aFuncParams);
using RegBackgroundUpdateFn = int(const char* pRunningPath, const char* pEntryNames, const char* pLibPath,
                                  char** aFuncParams);
using FinalizaAuthorizeFn = void();
using InitializeAuthorizeFn = int(char** aFuncParams);

}  // namespace intf

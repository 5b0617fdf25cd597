// The exports of libHostara.so that need no window, as a host binds them by
// name (C linkage). Texts are NUL-terminated UTF-8; a null text counts as
// empty. Call them on the host's main thread, except GetUpdateRequestInfo,
// which the upgrade libraries call on their own threads.
#pragma once

#include <cstdint>

#include "Hostara/core/u_cefInterface.h"
#include "base/intf/WebNativeCall.h"
#include "platform/Export.h"

// Largest text the library copies into a host's buffer for one value.
#define HOSTARA_MAX_VALUE_SIZE (5 * 1024 * 1024)

// Copies the value (or `def` when the configuration lacks it) with its NUL
// into `out` of `outSize` bytes, cut at a character boundary when it does
// not fit; 1 when the configuration exists, else 0 (out untouched).
VL_EXPORT int32_t GetControlParams(const char* config, const char* section, const char* key, const char* def,
                                   char* out, int32_t outSize);
// Writes the value (an unknown configuration is made in memory); 1 or 0.
VL_EXPORT int32_t SetControlParams(const char* config, const char* section, const char* key, const char* value);
// Host objects by name (exact case): 1 when added / removed, 0 otherwise.
VL_EXPORT void* GetContext(const char* name);
VL_EXPORT int32_t RegContext(const char* name, void* object);
VL_EXPORT int32_t UnRegContext(const char* name, void* object);
// A new context with preset window parameters; *result receives its first
// reference, which the caller releases.
VL_EXPORT void GetAppContext(hostara::IAppContext** result);
// Starts the upgrade thread; both arguments are ignored. Returns 1.
VL_EXPORT int32_t UpdateApp(const char* entryNames, int32_t installType);
// Each argument is the address of a pointer to a 102,400-byte buffer. A
// broken manifest empties the three answers and adds ErrorCode=-1 and
// ErrorMsg to the list in pFuncParams; the calling process goes on.
VL_EXPORT void GetUpdateRequestInfo(char** pNsrsbh, char** pProductInfo, char** pSwjgdm, char** pFuncParams);
// Appends the text to the framework log (when the log is on).
VL_EXPORT void WriteLog(const char* text);

// The plug-in entry points of the `native` scheme as the framework itself
// answers them (a URL naming the framework's own file): 404 and false.
VL_EXPORT bool NativeLoadResource(intf::IWebContext* Context, intf::IWebRequest* Request,
                                  intf::IWebResponse* Response, bool& CanUnload);
VL_EXPORT bool NativeResourceRequire(intf::IWebContext* Context, intf::IWebRequest* Request,
                                     intf::IWebResponse* Response);


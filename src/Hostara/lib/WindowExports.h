// The window exports of libHostara.so (C linkage), as a host binds them by
// name: application object, engine start, the hidden main form, the first
// window, the event loop and the window factory.
#pragma once

#include <cstdint>

#include "Hostara/browser/f_cefBrowser.h"
#include "Hostara/core/u_cefInterface.h"
#include "platform/Export.h"

// Call them on the host's main thread.
// Handles are the platform's message-window handles of the framework's
// windows. No exception crosses an export: failures are answers.

// Registers the engine's schemes and creates the application object when
// there is none, so the host can show its own widgets (a splash) before
// InitWebCore. Both arguments are kept for the host's binding only.
// Returns `appHandle`.
VL_EXPORT uint32_t InitApplication(uint32_t appHandle, void* aMainInstance);
// Loads the settings (the manifest text, UTF-8; null: the manifest files),
// starts the engine and makes the hidden main form. 1, or 0 on an error.
VL_EXPORT int32_t InitWebCore(uint32_t appHD, int32_t bIsMainForm, void* AMainInstance,
                              const char* sMainFestContent);
// Opens the first window at the manifest's address, centred in the work
// area; returns its handle (0 on an error).
VL_EXPORT uint32_t InitMainForm(int32_t bNeedShowMain, void* userContext,
                                hostara::TProcWebBrowserEventEx aWebBrowserEvent, const char* sParams);
// Runs the event loop until AppTerminate.
VL_EXPORT void AppRun();
VL_EXPORT void AppTerminate();
// The hidden main form's handle (made on demand).
VL_EXPORT uint32_t GetMainHandle();
// A new window from the factory; its handle, or 0 when none could be made.
VL_EXPORT uint32_t GetWebCoreForm(uint32_t hParentHD, void* userContext, int32_t bUseIE, const char* sUrl,
                                  hostara::TProcWebBrowserEventEx aWebBrowserEvent,
                                  hostara::IControlParamsInf* iControlParams);
// Shows a new window modally and answers its modal result; -1 when none
// could be made.
VL_EXPORT int32_t FormShowModal(void* userContext, int32_t bUseIE, const char* sUrl,
                                hostara::TProcWebBrowserEventEx aWebBrowserEvent, hostara::IAppContext* aAppContext);
// Calls a function a page registered; 1 when it was handed to a page.
VL_EXPORT int32_t CallRegisterFun(const char* aFunName, hostara::IJsCallerInf* aParams);

// The widget of a framework window's handle, for hosts that embed views;
// nullptr when the handle names no window of this process.
VL_EXPORT void* GetFormWidget(uint32_t handle);

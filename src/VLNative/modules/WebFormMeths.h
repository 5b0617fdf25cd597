// Web forms for pages: the front to the outside web-login module
// (VLWebLoginIntf), which shows the forms in windows of its own and reports
// their events. The plug-in supplies the module with the area code and hands
// its events on to page callbacks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "VLNative/core/WebNativeMeths.h"

namespace vlnative {

class TWebFormMethods {
 public:
  // With the module: starts it, hands it the area-code provider and the
  // three event handlers, and its debug mode from config.ini of the host
  // folder ([system] debug = 1).
  TWebFormMethods();
  // With the module: takes the procedures back.
  ~TWebFormMethods();
  TWebFormMethods(const TWebFormMethods&) = delete;
  TWebFormMethods& operator=(const TWebFormMethods&) = delete;

  bool Enable() const;
  // Empty, and nothing written, without the module.
  std::u16string GetCompanyBindType() const;
  void SetCompanyBindType(const std::u16string& value) const;

  // The URL as it is, not kept on top. 0 without the module.
  int32_t Show(const std::u16string& url, int32_t w, int32_t h) const;
  // `styles` is JSON: its Boolean "stayOnTop" keeps the form on top; every
  // "\" of the URL becomes "/".
  int32_t Show(const std::u16string& url, int32_t w, int32_t h, const std::u16string& styles) const;
  // Returns when the form closes: the text result of the extended
  // interface, else the integer result as decimal text; "\" becomes "/".
  // Empty without the module.
  std::u16string Modal(const std::u16string& url, int32_t w, int32_t h) const;

  bool OnAddCompany(TWebValue callback);
  bool OnUpdateUserInfo(TWebValue callback);
  bool OnGetMessage(TWebValue callback);

 private:
  static void AreaCodeProc(std::u16string& areaCode, void* data);
  static void AddCompanyProc(const char16_t* text, void* data);
  static void UpdateUserInfoProc(const char16_t* text, void* data);
  static void GetMessageProc(int32_t first, const char16_t* second, const char16_t* third, int32_t fourth,
                             void* data);
  TWebValue Callback(const TWebValue TWebFormMethods::*which) const;

  // The callbacks are set on the main thread and read on the module's.
  mutable std::mutex lock_;
  TWebValue onAddCompany_;
  TWebValue onUpdateUserInfo_;
  TWebValue onGetMessage_;
};

// The process-wide object (made on first use) and its release (the
// library's last steps).
TWebFormMethods& WebFormMethods();
void ReleaseWebFormMethods();

// "\" replaced by "/".
std::u16string ForwardSlashes(std::u16string url);
// The JSON text handed to a modal form's onDone: "url", "width", "height"
// and, when `result` is not empty, "result" (a decimal integer as number, a
// JSON text as its value, any other text as a string).
std::u16string ModalDoneJson(const std::u16string& url, int32_t width, int32_t height, const std::u16string& result);

// The web-form verbs (WebFormEnable, ... WebFormOnGetMessage).
void AddWebFormVerbs(const std::function<void(const char*, TWebVerb)>& add);

}  // namespace vlnative

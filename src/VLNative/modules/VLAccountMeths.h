// The account of pages: the front to the outside account module
// libVLAccount.so, bound through the shared binding (base/vlaccount).
//
// The plug-in binds the module once: the file beside the plug-in, else the
// one in the host program's folder, each only by its absolute path and only
// when neither it nor its folder could have been written by another user.
// With such a file, a class another module of the process registered
// beforehand binds without loading (and is never left or unloaded); without
// a file in these places the module stays unbound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "VLNative/core/WebNativeMeths.h"

namespace vlnative {

// Binds the module (once per loaded plug-in; later calls answer the first
// outcome). Empty folders: the plug-in's own folder and the host folder.
bool StartVLAccount(const std::filesystem::path& pluginFolder = {}, const std::filesystem::path& hostFolder = {});
// Leaves and unloads the module when the plug-in loaded it, drops the table
// of one another module loaded; a later StartVLAccount binds again.
void UnbindVLAccount();

class TVLAccountMeths {
 public:
  TVLAccountMeths() = default;
  // Takes the login-changed handler back from the module.
  ~TVLAccountMeths();
  TVLAccountMeths(const TVLAccountMeths&) = delete;
  TVLAccountMeths& operator=(const TVLAccountMeths&) = delete;

  bool Enable() const;
  std::u16string AppId() const;
  std::u16string AppSecret() const;
  // Empty, and nothing written, without the module.
  std::u16string GetDomain() const;
  void SetDomain(const std::u16string& domain) const;
  bool Logined() const;
  // The logged-in user as the module's JSON text; empty when nobody is.
  std::u16string GetLoginedUser() const;
  // Empty, "null" or "undefined" logs out; a text that gives a user with a
  // token, an account id and a user id logs that user in; any other text
  // changes nothing.
  void SetLoginedUser(const std::u16string& text) const;
  // False, without calling the module, when either text is empty or
  // "undefined".
  bool Config(const std::u16string& appId, const std::u16string& appSecret) const;
  // Keeps the page callback (replacing the last) and hands the module the
  // handler; an empty, null or "parameter not found" value means none.
  bool OnLoginUserChanged(TWebValue callback);

 private:
  static void LoginChangedProc(void* data, const char16_t* oldUser, const char16_t* newUser, uint32_t processId,
                               const char16_t* appId);

  // Set on the main thread, read on the module's.
  mutable std::mutex lock_;
  TWebValue onLoginUserChanged_;
  bool handlerSet_ = false;
};

// The process-wide object (made on first use) and its release (the
// library's last steps).
TVLAccountMeths& VLAccountMethods();
void ReleaseVLAccountMethods();

// The JSON text a login change gives the page: "oldUser" and "newUser" (a
// user text's JSON value, a text that is no JSON as a string, left out when
// empty), then "changer" {"isCurrentProcess", "processId", "appId"}.
std::u16string LoginChangedJson(const std::u16string& oldUser, const std::u16string& newUser, uint32_t processId,
                                const std::u16string& appId);

// The account verbs (VLAccountEnable, ... VLAccountOnLoginUserChanged).
void AddVLAccountVerbs(const std::function<void(const char*, TWebVerb)>& add);

}  // namespace vlnative

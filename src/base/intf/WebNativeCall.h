// The objects a native plug-in library receives for one call through the
// `native` URL scheme: a context, a request and a response, and the string
// maps, sessions and bodies they hand out.
//
// The framework and every plug-in include this header and nothing else of
// each other; the operations keep this order in the virtual tables, which
// is the binary contract between them (a plug-in built against this header
// works with any framework built against it).
//
// Texts are UTF-16 (`WebStr`). Failures that reach a plug-in ("request is
// invalid!", "the plugin has been destoryed!", ...) are std::runtime_error
// with a UTF-8 message, which every module can catch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/intf/Interface.h"

namespace intf {

using WebStr = std::u16string;

// A cracked native URL.
struct TURLParts {
  WebStr Scheme;
  WebStr Host;
  uint16_t Port = 0;
  WebStr UserName;
  WebStr Password;
  WebStr Path;
  WebStr Fragment;
  WebStr Query;
};

// One typed argument of an open argument list (IWebContext::Call,
// IWebResponse::UpdateFmt): a kind number and its value. The kind numbers
// are fixed: modules on both sides of the interface agree on them. Use the
// Arg() helpers below to build them.
struct TWebArg {
  enum Kind : int32_t {
    vtInteger = 0,
    vtBoolean = 1,
    vtChar = 2,
    vtExtended = 3,
    vtString = 4,  // short string: a length byte and up to 255 characters
    vtPointer = 5,
    vtPChar = 6,
    vtObject = 7,
    vtClass = 8,
    vtWideChar = 9,
    vtPWideChar = 10,
    vtAnsiString = 11,
    vtCurrency = 12,  // 64-bit integer scaled by 10000
    vtVariant = 13,
    vtInterface = 14,
    vtWideString = 15,
    vtInt64 = 16,
    vtUnicodeString = 17,
  };
  int32_t VType = vtPointer;
  union {
    int32_t VInteger;
    bool VBoolean;
    char VChar;
    double VExtended;
    const unsigned char* VString;
    const void* VPointer;
    const char* VPChar;
    char16_t VWideChar;
    const char16_t* VPWideChar;
    const std::string* VAnsiString;  // UTF-8
    int64_t VCurrency;
    IInterface* VInterface;
    const WebStr* VWideString;
    int64_t VInt64;
    const WebStr* VUnicodeString;
  };
  TWebArg() : VPointer(nullptr) {}
};

inline TWebArg Arg(int32_t v) { TWebArg a; a.VType = TWebArg::vtInteger; a.VInteger = v; return a; }
inline TWebArg Arg(bool v) { TWebArg a; a.VType = TWebArg::vtBoolean; a.VBoolean = v; return a; }
inline TWebArg Arg(double v) { TWebArg a; a.VType = TWebArg::vtExtended; a.VExtended = v; return a; }
inline TWebArg Arg(int64_t v) { TWebArg a; a.VType = TWebArg::vtInt64; a.VInt64 = v; return a; }
inline TWebArg Arg(std::nullptr_t) { return TWebArg(); }
// The text must outlive the call.
inline TWebArg Arg(const WebStr& v) { TWebArg a; a.VType = TWebArg::vtUnicodeString; a.VUnicodeString = &v; return a; }
inline TWebArg Arg(const std::string& v) { TWebArg a; a.VType = TWebArg::vtAnsiString; a.VAnsiString = &v; return a; }
inline TWebArg Arg(const char16_t* v) { TWebArg a; a.VType = TWebArg::vtPWideChar; a.VPWideChar = v; return a; }
inline TWebArg Arg(const char* v) { TWebArg a; a.VType = TWebArg::vtPChar; a.VPChar = v; return a; }
inline TWebArg Arg(IInterface* v) { TWebArg a; a.VType = TWebArg::vtInterface; a.VInterface = v; return a; }

class IWebBase : public IInterface {
 public:
  static constexpr GUID IID = {0x2891159D, 0x4C15, 0x4019, {0xAF, 0x70, 0x6B, 0xE0, 0xCD, 0x08, 0x87, 0xB0}};
  // The implementing object (only meaningful to the module that made it).
  virtual void* Implementor() = 0;
};

// Pairs in insertion order; keys may repeat. Values read back decoded.
class IWebStringMap : public IWebBase {
 public:
  static constexpr GUID IID = {0x12F8C908, 0x99CC, 0x4236, {0xB9, 0xC5, 0x1A, 0x59, 0xB4, 0xCE, 0x29, 0xF3}};
  virtual int32_t GetLength() = 0;
  virtual WebStr GetEnumerate(const WebStr& Key) = 0;
  virtual WebStr GetKey(int32_t Index) = 0;
  virtual WebStr GetValue(int32_t Index) = 0;
  virtual bool Find(const WebStr& Key) = 0;
  virtual void Append(const WebStr& Key, const WebStr& Value) = 0;
  virtual void Clear() = 0;
};

class IWebSession : public IWebStringMap {
 public:
  static constexpr GUID IID = {0x005D3727, 0x5E4F, 0x41BA, {0x8F, 0x48, 0xA2, 0xD5, 0x63, 0x90, 0xC6, 0x60}};
};

class IWebPostData : public IWebBase {
 public:
  static constexpr GUID IID = {0x8B64B054, 0xF1A8, 0x4EF9, {0x91, 0x37, 0x85, 0x03, 0xA5, 0x07, 0xA4, 0x23}};
  virtual uint32_t GetSize() = 0;
  virtual WebStr GetS() = 0;
  virtual bool GetB() = 0;
  virtual double GetD() = 0;
  virtual int32_t GetI() = 0;
  virtual double GetDT() = 0;  // days since 1899-12-30
  virtual WebStr GetJSON() = 0;
  virtual void SetS(const WebStr& Value) = 0;
  virtual void SetB(bool Value) = 0;
  virtual void SetD(double Value) = 0;
  virtual void SetI(int32_t Value) = 0;
  virtual void SetDT(double Value) = 0;
  virtual void SetJSON(const WebStr& Value) = 0;
  virtual void Clear() = 0;
  virtual void SetBytes(uint32_t size, const void* bytes) = 0;
  virtual void SetBytesFromFile(const WebStr& filename) = 0;
  virtual uint32_t GetBytes(uint32_t size, void* bytes) = 0;
  virtual void SaveBtyesToFile(const WebStr& filename) = 0;
};

class IWebResponse;

class IWebRequest : public IWebBase {
 public:
  static constexpr GUID IID = {0x63E1F81A, 0xD586, 0x4394, {0xB5, 0x5B, 0x3D, 0xE7, 0x92, 0x4C, 0xB3, 0xA8}};
  virtual WebStr GetUrl() = 0;
  virtual TURLParts GetURLParts() = 0;
  virtual WebStr GetContentType() = 0;
  virtual WebStr GetParam(const WebStr& name) = 0;
  virtual WebStr GetParamStr() = 0;
  virtual IntfPtr<IWebStringMap> GetParamMap() = 0;
  virtual WebStr GetMethod() = 0;
  virtual WebStr GetSubPath() = 0;
  virtual IntfPtr<IWebPostData> GetBody() = 0;
  virtual WebStr GetHeader(const WebStr& name) = 0;
  virtual IntfPtr<IWebStringMap> GetHeaderMap() = 0;
  virtual void SetUrl(const WebStr& Value) = 0;
  virtual void SetURLParts(const TURLParts& Value) = 0;
  virtual void SetParamStr(const WebStr& Value) = 0;
  virtual void SetMethod(const WebStr& Value) = 0;
  virtual void SetSubPath(const WebStr& Value) = 0;
  virtual WebStr RelativeUrl(const WebStr& AUrl) = 0;
  // AHeaders holds `count` texts: name and value in turn.
  virtual IntfPtr<IWebRequest> New(const WebStr& AMethod, const WebStr& AUrl, const WebStr* AHeaders,
                                   int32_t count, bool ARelativeUrl) = 0;
  virtual IntfPtr<IWebResponse> Request(IWebRequest* ARequest) = 0;
  virtual IntfPtr<IWebResponse> Request(const WebStr& AMethod, const WebStr& AUrl, const WebStr* AHeaders,
                                        int32_t count, bool ARelativeUrl) = 0;
  virtual bool IsValid() = 0;
};

class IWebResponse : public IWebBase {
 public:
  static constexpr GUID IID = {0x6FD9B2D4, 0xBE06, 0x456B, {0xAC, 0x45, 0x18, 0x65, 0xD7, 0x89, 0x04, 0xC2}};
  virtual WebStr GetRedirectUrl() = 0;
  virtual int32_t GetStatus() = 0;
  virtual WebStr GetStatusText() = 0;
  virtual WebStr GetMimeType() = 0;
  virtual WebStr GetHeader(const WebStr& name) = 0;
  virtual IntfPtr<IWebStringMap> GetHeaderMap() = 0;
  virtual IntfPtr<IWebPostData> GetBody() = 0;
  virtual void SetRedirectUrl(const WebStr& Value) = 0;
  virtual void SetStatus(int32_t Value) = 0;
  virtual void SetStatusText(const WebStr& Value) = 0;
  virtual void SetMimeType(const WebStr& Value) = 0;
  virtual void Assign(IWebResponse* AResponse) = 0;
  virtual bool IsOK() = 0;
  virtual void OK(const WebStr& StatusText) = 0;
  virtual void Error(const WebStr& StatusText) = 0;
  virtual void BadRequest(const WebStr& StatusText) = 0;
  virtual void RedirectTo(const WebStr& Url, int32_t Status) = 0;
  virtual void Update(int32_t Status, const WebStr& StatusText) = 0;
  // StatusText is a format: %s takes a text argument, %d an integer, %% a
  // percent sign.
  virtual void UpdateFmt(int32_t Status, const WebStr& StatusText, const TWebArg* Args, int32_t count) = 0;
};

// Called once when a file dialog closes: the chosen paths joined by ";",
// empty when it was cancelled.
class IWebRunFileDialogCallback : public IInterface {
 public:
  static constexpr GUID IID = {0x49095A80, 0x6ADA, 0x45F0, {0x87, 0x4D, 0x1D, 0xC8, 0x05, 0xB2, 0xA2, 0x32}};
  virtual void OnFileDialogDismissed(const WebStr& paths) = 0;
};

// A script text handed to IWebContext::Call, written into the page as it is.
class IWebScript : public IInterface {
 public:
  static constexpr GUID IID = {0xF85FEC5F, 0x3630, 0x4637, {0x8C, 0xD7, 0x2C, 0x75, 0xF4, 0x65, 0xEE, 0xF5}};
  virtual WebStr Script() = 0;
};

class IWebContext : public IWebBase {
 public:
  static constexpr GUID IID = {0xDB718499, 0x4F7F, 0x4F98, {0xA1, 0xA7, 0xA7, 0x50, 0x57, 0x88, 0xEF, 0xAF}};
  virtual int64_t GetFrameID() = 0;
  virtual WebStr GetRootPath() = 0;
  virtual IntfPtr<IWebSession> GetSession() = 0;
  virtual IntfPtr<IWebSession> GetCommonSession() = 0;
  virtual uint32_t GetWindowHandle() = 0;
  // Runs AMethod on the main thread (and waits) when InMainThread is set and
  // the caller is another thread; otherwise at once. AMethod's exception
  // reaches the caller.
  virtual void Invoke(const std::function<void()>& AMethod, bool InMainThread) = 0;
  virtual bool CrackUrl(const WebStr& AUrl, TURLParts& AURLParts) = 0;
  virtual WebStr URLEncode(const WebStr& ASrc) = 0;
  virtual WebStr URLDecode(const WebStr& ASrc) = 0;
  virtual void Eval(const WebStr& code) = 0;
  // Calls the page function Method (when the page defines it) with the
  // arguments. Texts arrive in the page exactly as given.
  virtual void Call(const WebStr& Method, const TWebArg* Args, int32_t count) = 0;
  virtual void ProcessMessage() = 0;
  virtual void OpenWindow(const WebStr& url, int32_t w, int32_t h, uint32_t Styles) = 0;
  virtual int32_t OpenModalWindow(const WebStr& url, int32_t w, int32_t h) = 0;
  virtual void OpenFileDialog(const WebStr& title, const WebStr& defaultFileName, const WebStr& acceptTypes,
                              IWebRunFileDialogCallback* callback) = 0;
  virtual void OpenMultiFileDialog(const WebStr& title, const WebStr& defaultFileName, const WebStr& acceptTypes,
                                   IWebRunFileDialogCallback* callback) = 0;
  virtual void SaveFileDialog(const WebStr& title, const WebStr& defaultFileName, const WebStr& acceptTypes,
                              IWebRunFileDialogCallback* callback) = 0;
  virtual void OpenFolderDialog(const WebStr& title, const WebStr& defaultDir,
                                IWebRunFileDialogCallback* callback) = 0;
};

}  // namespace intf

// The two exports of a plug-in library (C linkage, bound by name).
extern "C" {
using TNativeLoadResource = bool(intf::IWebContext* Context, intf::IWebRequest* Request,
                                 intf::IWebResponse* Response, bool& CanUnload);
using TNativeResourceRequire = bool(intf::IWebContext* Context, intf::IWebRequest* Request,
                                    intf::IWebResponse* Response);
}

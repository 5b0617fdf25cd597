// The native-call objects the framework hands to plug-in libraries (string
// maps, sessions, bodies, requests, responses) and the URL rules they share
// with the scheme handler: cracking, decoding, encoding, path clean-up and
// the MIME table.
//
// The engine's own request objects are stood in for by TEngineRequest, so
// the handler and these objects work without a browser: a browser view
// fills one from its engine's request and reads the answer back.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/intf/WebNativeCall.h"

namespace hostara::native {

using intf::IntfPtr;
using intf::TURLParts;
using intf::TWebArg;
using intf::WebStr;

// ---- URL rules -------------------------------------------------------------

// Splits a URL with the limits of the system's URL cracker (scheme under 32
// characters, host under 256, user name and password under 128, path up to
// 2083, query and fragment under 2048). False (parts cleared) when it does
// not crack.
bool CrackUrl(const WebStr& url, TURLParts& parts);
// %XX bytes and %uXXXX code units, then the bytes read as UTF-8; a broken
// escape adds nothing.
WebStr URLDecode(const WebStr& text);
// Characters up to U+0080 as they are, runs above as %xx of their UTF-8 bytes.
WebStr URLEncode(const WebStr& text);
// The path clean-up rule: split at backslashes and line breaks, drop empty
// elements, let each ".." remove the element before it (also another ".."),
// join with backslashes. Nothing when a ".." has no element before it.
std::optional<WebStr> CleanPath(const WebStr& path);
// MIME type of an extension given with its dot (exact case). For the gzip
// variants "Content-Encoding: gzip" is appended to `headers` when given.
WebStr MimeTypeOf(const WebStr& ext, intf::IWebStringMap* headers);
// A format with %s, %d and %% filled from the arguments.
WebStr FormatArgs(const WebStr& format, const TWebArg* args, int32_t count);

// Numbers and date-times as body texts, the same in every locale.
std::string FloatText(double value);  // up to 15 significant digits, "."
bool ParseBoolText(const std::string& text, bool& value);
std::string DateTimeText(double value);  // yyyy/mm/dd hh:nn:ss
std::optional<double> ParseDateTimeText(const std::string& text);

WebStr W(std::string_view utf8);
std::string U8(const WebStr& text);

// ---- engine stand-ins ------------------------------------------------------

// The post data of a request: bytes in memory or a file.
struct TPostElement {
  std::string bytes;
  std::filesystem::path file;  // not empty: the element refers to this file
};

struct TEngineRequest {
  WebStr method;
  WebStr url;
  std::vector<std::pair<WebStr, WebStr>> headers;
  std::shared_ptr<TPostElement> postData;
  int32_t flags = 0;
  WebStr firstPartyForCookies;
  WebStr initiator;  // origin of the page that sent the request
};
using EngineRequestPtr = std::shared_ptr<TEngineRequest>;

// What a plug-in call needs of the browser view that sent the request. A
// browser view implements it over its engine; tests fake it.
class INativeView {
 public:
  virtual ~INativeView() = default;
  // Window handle of the view's host window.
  virtual uint32_t WindowHandle() = 0;
  // Runs script in the frame; false when the frame is gone.
  virtual bool RunScript(int64_t frameId, const WebStr& code) = 0;
  // Shows the engine's file dialog (mode 0 open, 1 open several, 2 save)
  // and calls `done` once with the chosen paths (none when cancelled).
  virtual void RunFileDialog(int32_t mode, const WebStr& title, const WebStr& defaultFileName,
                             const std::vector<WebStr>& acceptTypes,
                             std::function<void(const std::vector<WebStr>&)> done) = 0;
};
using ViewPtr = std::shared_ptr<INativeView>;

// ---- objects -----------------------------------------------------------------

// Reference counting and QueryInterface for an object implementing
// interface I, which also answers for I's parents `Parents`.
template <class I, class... Parents>
class TWebBase : public I {
 public:
  TWebBase() = default;
  TWebBase(const TWebBase&) = delete;
  TWebBase& operator=(const TWebBase&) = delete;
  intf::HRESULT QueryInterface(const intf::GUID& iid, void** out) override {
    if (out == nullptr) return intf::E_POINTER;
    *out = nullptr;
    if (iid == intf::IInterface::IID || iid == I::IID || ((iid == Parents::IID) || ...)) {
      *out = static_cast<I*>(this);
      AddRef();
      return intf::S_OK;
    }
    return intf::E_NOINTERFACE;
  }
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override {
    const int32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  void* Implementor() override { return this; }

 protected:
  ~TWebBase() override = default;

 private:
  std::atomic<int32_t> refs_{0};
};

class TWebStringMap : public TWebBase<intf::IWebSession, intf::IWebStringMap, intf::IWebBase> {
 public:
  TWebStringMap() = default;
  explicit TWebStringMap(std::vector<std::pair<WebStr, WebStr>> pairs) : FMap(std::move(pairs)) {}
  int32_t GetLength() override { return static_cast<int32_t>(FMap.size()); }
  WebStr GetEnumerate(const WebStr& Key) override;
  WebStr GetKey(int32_t Index) override;
  WebStr GetValue(int32_t Index) override;
  bool Find(const WebStr& Key) override;
  void Append(const WebStr& Key, const WebStr& Value) override { FMap.emplace_back(Key, Value); }
  void Clear() override { FMap.clear(); }

 private:
  std::vector<std::pair<WebStr, WebStr>> FMap;
};
// Sessions are string maps (the same object answers both interfaces).
using TWebSession = TWebStringMap;
IntfPtr<intf::IWebSession> NewSession();

class TWebPostData final : public TWebBase<intf::IWebPostData, intf::IWebBase> {
 public:
  using TOnSetMimeType = std::function<void(const WebStr&)>;
  TWebPostData(std::shared_ptr<TPostElement> element, TOnSetMimeType onSetMimeType);

  uint32_t GetSize() override;
  WebStr GetS() override;
  bool GetB() override;
  double GetD() override;
  int32_t GetI() override;
  double GetDT() override;
  WebStr GetJSON() override { return GetS(); }
  void SetS(const WebStr& Value) override;
  void SetB(bool Value) override;
  void SetD(double Value) override;
  void SetI(int32_t Value) override;
  void SetDT(double Value) override;
  void SetJSON(const WebStr& Value) override;
  void Clear() override;
  void SetBytes(uint32_t size, const void* bytes) override;
  void SetBytesFromFile(const WebStr& filename) override;
  uint32_t GetBytes(uint32_t size, void* bytes) override;
  void SaveBtyesToFile(const WebStr& filename) override;

  // All bytes (the file's when the element refers to one).
  std::string Bytes();
  void SetRaw(std::string bytes);
  // The body becomes the file itself, opened here and read from disk when
  // asked (nothing is loaded); throws when the file cannot be opened.
  void SetFile(const std::filesystem::path& file);
  // The file the body refers to (empty for bytes in memory).
  const std::filesystem::path& File() const { return FPostData->file; }
  // The size in bytes, also beyond the 32-bit interface sizes.
  uint64_t ByteSize();
  // The bytes in memory, given away (the body is then empty); empty when
  // the body refers to a file.
  std::string TakeBytes();
  // The bytes in memory, read in place (empty when the body is a file).
  const std::string& RawBytes() const { return FPostData->bytes; }
  // Takes over the other body's content (its bytes or its open file);
  // the other body is left empty.
  void MoveFrom(TWebPostData& other);

 private:
  void SetMime(const char* type);
  uint32_t FByteCount = 0;
  std::shared_ptr<TPostElement> FPostData;
  std::unique_ptr<std::ifstream> FFile;
  TOnSetMimeType FSetMimeType;
};

class TWebResponse final : public TWebBase<intf::IWebResponse, intf::IWebBase> {
 public:
  TWebResponse();
  WebStr GetRedirectUrl() override { return FRedirectUrl; }
  int32_t GetStatus() override { return FStatus; }
  WebStr GetStatusText() override { return FStatusText; }
  WebStr GetMimeType() override { return *FMimeType; }
  WebStr GetHeader(const WebStr& name) override { return GetHeaderMap()->GetEnumerate(name); }
  IntfPtr<intf::IWebStringMap> GetHeaderMap() override;
  IntfPtr<intf::IWebPostData> GetBody() override;
  void SetRedirectUrl(const WebStr& Value) override { FRedirectUrl = Value; }
  void SetStatus(int32_t Value) override { FStatus = Value; }
  void SetStatusText(const WebStr& Value) override { FStatusText = Value; }
  void SetMimeType(const WebStr& Value) override { *FMimeType = Value; }
  void Assign(intf::IWebResponse* AResponse) override;
  bool IsOK() override { return FStatus >= 200 && FStatus <= 299; }
  void OK(const WebStr& StatusText) override;
  void Error(const WebStr& StatusText) override;
  void BadRequest(const WebStr& StatusText) override;
  void RedirectTo(const WebStr& Url, int32_t Status) override;
  void Update(int32_t Status, const WebStr& StatusText) override;
  void UpdateFmt(int32_t Status, const WebStr& StatusText, const TWebArg* Args, int32_t count) override;

  bool HasHeaderMap() const { return static_cast<bool>(FHeaderMap); }
  // The body's bytes (empty when no body was made).
  std::string BodyBytes();
  // The body object, or none when no body was made.
  TWebPostData* BodyObject();

 private:
  int32_t FStatus = 0;
  WebStr FStatusText;
  std::shared_ptr<WebStr> FMimeType;  // shared with the body's MIME callback
  IntfPtr<intf::IWebPostData> FBody;
  IntfPtr<intf::IWebStringMap> FHeaderMap;
  WebStr FRedirectUrl;
};

class TWebRequest final : public TWebBase<intf::IWebRequest, intf::IWebBase> {
 public:
  TWebRequest(EngineRequestPtr request, ViewPtr view, int64_t frameId, WebStr paramStr);

  WebStr GetUrl() override;
  TURLParts GetURLParts() override { return FURLParts; }
  WebStr GetContentType() override { return GetHeader(u"Content-Type"); }
  WebStr GetParam(const WebStr& name) override { return GetParamMap()->GetEnumerate(name); }
  WebStr GetParamStr() override { return FParamStr; }
  IntfPtr<intf::IWebStringMap> GetParamMap() override;
  WebStr GetMethod() override;
  WebStr GetSubPath() override { return FSubPath; }
  IntfPtr<intf::IWebPostData> GetBody() override;
  WebStr GetHeader(const WebStr& name) override { return GetHeaderMap()->GetEnumerate(name); }
  IntfPtr<intf::IWebStringMap> GetHeaderMap() override;
  void SetUrl(const WebStr& Value) override;
  void SetURLParts(const TURLParts& Value) override { FURLParts = Value; }
  void SetParamStr(const WebStr& Value) override { FParamStr = Value; }
  void SetMethod(const WebStr& Value) override;
  void SetSubPath(const WebStr& Value) override { FSubPath = Value; }
  WebStr RelativeUrl(const WebStr& AUrl) override;
  IntfPtr<intf::IWebRequest> New(const WebStr& AMethod, const WebStr& AUrl, const WebStr* AHeaders, int32_t count,
                                 bool ARelativeUrl) override;
  IntfPtr<intf::IWebResponse> Request(intf::IWebRequest* ARequest) override;  // WebNativeScheme.cpp
  IntfPtr<intf::IWebResponse> Request(const WebStr& AMethod, const WebStr& AUrl, const WebStr* AHeaders,
                                      int32_t count, bool ARelativeUrl) override;
  bool IsValid() override { return FValid; }

  // The handler ends the request's life after the plug-in call.
  void Invalidate();
  const EngineRequestPtr& Engine() const { return FRequest; }
  const ViewPtr& View() const { return FView; }
  int64_t FrameId() const { return FFrameId; }

 private:
  const EngineRequestPtr& Checked();
  bool FValid = true;
  TURLParts FURLParts;
  EngineRequestPtr FRequest;
  WebStr FSubPath;
  IntfPtr<intf::IWebPostData> FBody;
  IntfPtr<intf::IWebStringMap> FHeaderMap;
  ViewPtr FView;
  int64_t FFrameId = 0;
  WebStr FParamStr;
  IntfPtr<intf::IWebStringMap> FParamMap;
};

}  // namespace hostara::native

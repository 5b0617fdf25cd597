// The native-method object: the one object per process behind the page
// verbs, with the plug-in's settings (area-code override, download folder,
// debug mode), the memory store and the log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VLNative/core/NativeMethodBase.h"
#include "VLNative/json/GJsonIntf.h"

namespace vlnative {

// A process-wide store of page values: one JSON object, addressed by dotted
// paths.
class TMemStore {
 public:
  TMemStore();
  // The text at `path` (members missing on the way are created: objects
  // inside, an empty value last); "{ \"type\": \"undefined\" }" when empty.
  std::u16string Get(const std::u16string& path);
  // A value makes the member at `path` a string; an empty value removes the
  // top-level member named by the whole path. False for an empty path.
  bool Set_(const std::u16string& path, const std::u16string& value);

 private:
  vljson::IJsonValuePtr Walk(const std::u16string& path);
  vljson::IJsonObjectPtr root_;
};

class TNativeMethod : public TNativeMethodBase {
 public:
  // Bytes available to the caller on the drive of a root ("D:\") or at a
  // folder of this machine ("/home/u/dl"); -1 when unknown. Tests put their
  // own in place.
  using TFreeSpace = std::function<int64_t(const std::string& root)>;

  TNativeMethod();
  // Public: tests keep objects of their own on the stack.
  ~TNativeMethod() override;

  WebStr GetAreaCode() override;
  void SetAreaCode(const WebStr& value) override;
  WebStr GetDownloadDir() override;
  void SetDownloadDir(const WebStr& value) override;
  bool GetDebugMode() override { return debugMode_; }
  void SetDebugMode(bool value) override { debugMode_ = value; }
  TNativeMethod* Instance() override { return this; }
  // Applies the keys of a JSON object to the process-wide HTTP client; false
  // for a text that is no object.
  bool HttpConfig(const WebStr& json) override;
  TWebValue FunctionToDispatch(const CallablePtr& fn) override { return TWebValue(fn); }
  bool CrackUrl(const WebStr& url, TNativeURLParts& parts) override;
  TMemStore* MemStore();
  int64_t CreateTimeStampInt();
  WebStr CreateTimeStamp() override;
  void Log(const WebStr& text) override;

  // Transfers (src/VLNative/transfers).
  int32_t DownloadFile(const WebStr& url, const WebStr& fileName, bool resume) override;
  bool Download(const WebStr& url, const WebStr& fileName, const WebStr& md5, const TWebValue& onProgress,
                const TWebValue& onDone) override;
  bool IsDownloading(const WebStr& url, const TWebValue& onProgress, const TWebValue& onDone) override;
  bool StopDownload(const WebStr& url, bool keepFiles) override;
  bool PostMultipartFormData(const WebStr& url, const WebStr& header, const WebStr& data,
                             const TWebValue& onDone) override;
  bool GetMultipartFormData(const WebStr& url, const WebStr& header, const TWebValue& onDone) override;
  WebStr GetAllDownloadUrls() override;

  // Installs (src/VLNative/host/NativeInstalls.cpp).
  bool Install(const WebStr& installFile, const WebStr& cmdline, const TWebValue& onDone) override;
  bool SilentInstall(const WebStr& installFile, const WebStr& cmdline, const TWebValue& onProgress,
                     const TWebValue& onDone) override;
  bool IsInstalling(const WebStr& key, const TWebValue& onDone) override;
  WebStr GetAllInstallInfos() override;

  void SetFreeSpaceFunction(TFreeSpace fn);

 private:
  int64_t FreeKiB(const std::string& path);
  std::mutex lock_;
  bool destroying_ = false;
  std::unique_ptr<TMemStore> memStore_;
  std::u16string areaCode_;
  std::u16string downloadDir_;
  bool debugMode_ = false;
  TFreeSpace freeSpace_;

 public:
  // The URLs of downloads started and neither finished nor stopped, in
  // order, without duplicates (main thread).
  std::vector<WebStr> DownloadList;
};

// The process-wide object, made on first use (through the export's
// variable).
TNativeMethod& NativeMethods();
// What the export NativeMethod answers: the address of the process-wide
// interface variable, the object made on first use.
intf::IntfPtr<INativeMethod>* NativeMethodVariable();
// The object when it exists, else nullptr (never makes one).
TNativeMethod* ExistingNativeMethods();
// Frees it (library unload; tests).
void FreeNativeMethods();

}  // namespace vlnative

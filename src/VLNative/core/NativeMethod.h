// The native-method object: the one object per process behind the page
// verbs, with the plug-in's settings (area-code override, download folder,
// debug mode), the memory store and the log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

class TNativeMethod {
 public:
  // Bytes available to the caller on the drive of a root ("D:\"); -1 when
  // unknown. Tests put their own in place.
  using TFreeSpace = std::function<int64_t(const std::string& root)>;

  TNativeMethod();
  ~TNativeMethod();

  std::u16string GetAreaCode();
  void SetAreaCode(const std::u16string& value);
  std::u16string GetDownloadDir();
  void SetDownloadDir(const std::u16string& value);
  bool GetDebugMode() const { return debugMode_; }
  void SetDebugMode(bool value) { debugMode_ = value; }
  TMemStore* MemStore();
  int64_t CreateTimeStampInt();
  std::u16string CreateTimeStamp();
  void Log(const std::u16string& text);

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
};

// The process-wide object, made on first use.
TNativeMethod& NativeMethods();
// Frees it (library unload; tests).
void FreeNativeMethods();

}  // namespace vlnative

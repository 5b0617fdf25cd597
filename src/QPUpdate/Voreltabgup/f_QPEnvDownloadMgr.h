// The package download manager of a client environment: the environment's
// package list, one download thread that fetches the packages into the
// package folder <drive>/Vorelta/Temp/<regid>/, the record of the run in
// SQInfos.ini, the size and MD5 check of every package and the
// notifications of the run.
//
// Every package goes through up to three stages: the primary object (three
// attempts), the fallback object resuming, the fallback object in plain
// mode. A package counts as verified only when an MD5 is given and matches;
// a package without MD5 runs all three stages and is then accepted. A
// package that fails ends the run.
//
// Names that come from the server (product code, versions) and the
// registration id never build a path when they hold "/", "\", ":", "..",
// or control characters: such a package fails before any file is written.
// Names read back from SQInfos.ini are only ever taken inside the package
// folder.
//
// Threads: the manager's operations run on the service's main thread; the
// run and every notification run on the download thread, each notification
// under the manager's lock. Stopping the thread waits for the run's end
// while the wait pump keeps serving the main thread's work, so a
// notification handler that waits for the main thread never blocks a stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "QPUpdate/Voreltabgup/f_HttpClientObjectIntf.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"

namespace voreltabgup {

struct TSQInfoPackage {
  std::string Url;
  std::string MD5;  // 32 hex digits or empty
  int64_t Size = 0;
  std::string StartVer, EndVer;
};

class TSQInfo {
 public:
  std::string RegId;
  std::string ProductCode;
  std::string StartVer;  // of the first package
  std::string EndVer;    // of the last package
  bool Forced = false;
  int DownloadType = 0;
  std::vector<std::unique_ptr<TSQInfoPackage>> Packages;
  int CurrentPackage = -1;

  int PackageCount() const { return static_cast<int>(Packages.size()); }
  // Appends a package from the update cache's texts; the first package sets
  // the product's start version, forced flag and download type, every one
  // its end version. A size that is not a decimal number counts as 0.
  TSQInfoPackage& AddPackage(const std::string& url, const std::string& md5, const std::string& size,
                             const std::string& startVer, const std::string& endVer, const std::string& forced = "0",
                             const std::string& downloadType = "0");
};

class TSQInfos {
 public:
  int Count() const { return static_cast<int>(Items.size()); }
  TSQInfo& operator[](int index) { return *Items.at(static_cast<size_t>(index)); }
  TSQInfo& Add(const std::string& regId, const std::string& productCode);
  void Clear();
  // The first product of that code (without case); -1 when none.
  int IndexOf(std::string_view productCode) const;
  int PackageCount() const;
  // Packages before the current product plus the current product's package
  // index; 0 while no product is current.
  int DoneCount() const;
  bool Forced() const;

  std::vector<std::unique_ptr<TSQInfo>> Items;
  int ItemIndex = -1;
};

enum TDownloadStep : uint8_t { dsBegin = 0, dsWorking = 1, dsEnd = 2, dsError = 3 };

using TDownloadNotifyEvent =
    std::function<void(TSQInfo* sqInfo, uint8_t step, int32_t position, int32_t fileTotal, bool downloaded,
                       int64_t totalSize, uint32_t tick, const std::string& message)>;

// True for a text that may be part of a file name in the package folder.
using qpupdate::IsSafeNamePart;

class THttpDownloadThread;

class TQPEnvDownloadManager {
 public:
  TQPEnvDownloadManager();
  ~TQPEnvDownloadManager();  // stops the thread (keeping partial files)
  TQPEnvDownloadManager(const TQPEnvDownloadManager&) = delete;
  TQPEnvDownloadManager& operator=(const TQPEnvDownloadManager&) = delete;

  TSQInfos& SQInfos() { return FSQInfos; }
  bool DownLoading() const { return FDownLoading.load(); }
  bool DownloadFailed() const { return FDownloadFailed.load(); }
  std::string LastError() const { return FLastError; }
  void SetOnNotify(TDownloadNotifyEvent handler) { FOnNotify = std::move(handler); }
  // What a stop runs while it waits for the thread (default: the main
  // thread's work queue when called on the main thread).
  void SetWaitPump(std::function<void()> pump) { FWaitPump = std::move(pump); }

  // Starts a run; false with LastError() set when it cannot.
  bool DownLoad(const std::string& regId);
  // Asks the thread to stop and waits until its run has ended.
  void StopThread(bool deletePartial);
  // True when the package folder holds a complete download of the list.
  bool CheckBeforeDownload(const std::string& regId);
  void DeleteProductFiles(const std::string& regId, const std::string& productCode);
  void DeletePackageFiles(const std::string& regId, const std::string& productCode, int n);

  // "" for a registration id that cannot name a folder.
  static std::string SQInfosIniPath(const std::string& regId);
  // "" when a name part of the product is not safe.
  static std::string PackageFileName(const TSQInfo& product, int n, bool nameOnly);
  static std::string ConfigFileName(const TSQInfo& product, int n, bool nameOnly);

  void DoDownloadNotify(TSQInfo* sqInfo, uint8_t step, int32_t position, int32_t fileTotal, bool downloaded,
                        int64_t totalSize, uint32_t tick, const std::string& message);
  void SetDownLoading(bool value);

  std::mutex& Lock() { return FLock; }

 private:
  friend class THttpDownloadThread;

  TSQInfos FSQInfos;
  std::atomic<bool> FDownLoading{false};
  std::atomic<bool> FDownloadFailed{false};
  std::string FLastError;
  TDownloadNotifyEvent FOnNotify;
  std::function<void()> FWaitPump;
  std::mutex FLock;
  std::unique_ptr<THttpDownloadThread> FThread;
};

// One run over the package list on a thread of its own.
class THttpDownloadThread {
 public:
  THttpDownloadThread(TQPEnvDownloadManager* owner, std::mutex* lock, TDownloadNotifyEvent event, TSQInfos* sqInfos,
                      std::string regId);
  ~THttpDownloadThread();  // waits for the run's end (see WaitFor)
  THttpDownloadThread(const THttpDownloadThread&) = delete;
  THttpDownloadThread& operator=(const THttpDownloadThread&) = delete;

  void Start();
  void Stop(bool deletePartial);
  // Waits in steps of 10 ms, running `pump` between them, until the run has
  // ended; then joins the thread.
  void WaitFor(const std::function<void()>& pump);
  bool Busy() const { return FBusy.load(); }

 private:
  void Execute();
  bool Run(uint32_t& tick, bool& throughList);
  bool DownloadPackage(const std::string& url, const std::string& path, const std::string& md5);
  bool Verified(bool transferred, const std::string& path, const std::string& md5) const;
  bool NewPrimary();
  void Relay(uint8_t step, uint32_t position, uint32_t total, const std::string& message);
  void Notify();
  void Notify(TSQInfo* product);
  bool StopAsked() const { return FStopRequested.load(); }

  TQPEnvDownloadManager* FOwner;
  std::mutex* FLock;
  TDownloadNotifyEvent FEvent;
  TSQInfos* FSQInfos;
  std::string FRegId;
  std::string FProxyText;
  std::string FIniPath;
  intf::IntfPtr<httpobj::IHttpClientObject> FHttp;
  TSQInfo* FCurrent = nullptr;
  std::atomic<bool> FStopRequested{false};
  std::atomic<bool> FDeletePartial{false};
  std::atomic<bool> FBusy{false};
  bool FDownloaded = false;
  int64_t FTotalSize = 0;
  uint32_t FTick = 0;
  uint8_t FStep = 0;
  std::string FMessage;
  uint32_t FPosition = 0, FFileTotal = 0;
  std::thread FThread;
};

}  // namespace voreltabgup

// The off-line resource cache of the framework: the resource records, the
// cache key, the per-folder index file MainIndex.idx and the manager
// TResManage (one per process, on a thread of its own) that writes the
// fetched resources once a page has loaded cleanly, checks the server's
// version text at start and tests the network while it counts as down.
//
// Layout on disk: the buffer root holds version.txt (the server's version
// text, no terminator) and one folder per buffer host; each folder holds
// MainIndex.idx and the stored answer bodies, named by a braced GUID text
// without extension. Every file is written to a temporary name and renamed,
// so a crash never leaves a torn file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Hostara/native/u_cefResHandle.h"

namespace hostara {

// One request of a buffer host (or a page script) and, once written, one
// index entry.
struct TSyResoureData {
  std::string sUrl;
  std::string sFileName;
  std::string sFileExt;
  bool bFinished = false;
  bool bNeedSave = false;
  bool bIsPsScript = false;
  int64_t iTotal = 0;
  bool bHasStream = true;  // mResource exists
  std::string mResource;
  // Called (on the fetching thread) when a download receives data while the
  // first page of the process loads; stands for message 2224 to the view.
  std::function<void()> OnResourceActivity;
  std::string sBufferDir;
  std::string sBufferHost;
  std::string sStoreRoot;  // buffer root + sBufferDir + "/"
  std::string sStoreFileName;
  std::string sIndexKey;
  std::string MimeType;  // "500": the request could not be served
  std::string sLastModify;
  int64_t iBeginLoad = 0;  // steady-clock milliseconds
};
using TResPtr = std::shared_ptr<TSyResoureData>;

// The cache key: `catchKey` when not empty, otherwise `url` without its
// first bufferHost.size() characters and without every parameter that
// begins with "&_" (up to the next "&"); lower case.
std::string MakeIndexKey(const std::string& url, const std::string& bufferHost, const std::string& catchKey = {});

// True for a braced GUID text ("{8-4-4-4-12 hexadecimal}").
bool IsGuidFileName(const std::string& name);

// One folder's index as written: version 1, the count, the entries.
void WriteIndexFile(std::ostream& stream, const std::vector<TResPtr>& entries);
// Reads an index; entries read before an error stay in `entries` and the
// error is thrown (std::runtime_error). A version not above 0 reads as empty.
void ReadIndexFile(std::istream& stream, int32_t& version, int32_t& count, std::vector<TResPtr>& entries);

// Writes `bytes` to `path` through a temporary file in the same folder and
// a rename. Throws std::runtime_error on failure.
void WriteFileAtomic(const std::string& path, const std::string& bytes);

class TResManage {
 public:
  // Milliseconds of steady clock (the manager's tick count).
  static int64_t Now();

  TResManage();
  ~TResManage();
  TResManage(const TResManage&) = delete;
  TResManage& operator=(const TResManage&) = delete;

  // Root (with or without trailing "/"), version address, host settings
  // (folder name, host prefix) and request time-out in ms.
  void LoadIndex(const std::string& root, const std::string& verUrl,
                 const std::vector<std::pair<std::string, std::string>>& configs, uint32_t timeOut);
  void AppendRes(const TResPtr& res);
  // A page finished loading: switches saving on after a clean load with
  // enough requests.
  void asynSave();
  void ForceSaveRes();
  // The entry of the record's key in its folder (a copy without data), or
  // nullptr.
  TResPtr FindRes(const TSyResoureData& res);
  void ClearRes();
  // Writes the queue; true when something new was written.
  bool SaveResToDisk();
  void SaveRes(const TResPtr& res);
  // Writes the queue, then every changed folder's index, then a pending
  // version text.
  void SaveIndex();

  // Starts the manager's thread (once).
  void Start();

  // Settings and state the views and the handler use.
  int32_t LimitRequest() const { return FiLimitRequest.load(); }
  void SetLimitRequest(int32_t value) { FiLimitRequest = value; }
  uint32_t RequestTimeOut() const { return FiTimeOut.load(); }
  std::string StartPage() const;
  void SetStartPage(const std::string& url);
  // Keeps the application's messages flowing while the version check waits.
  void SetMessagePump(std::function<void()> pump);
  std::string BaseRoot() const;
  // At least one buffer host is configured.
  bool HasHosts() const;
  // The buffer folder and host prefix of an address; empty when none.
  std::string BufferDirOf(const std::string& url, std::string& host) const;

  std::atomic<bool> FbCanSave{false};
  std::atomic<bool> FbCanConect{true};
  std::atomic<int32_t> FiLoadCnt{0};
  std::atomic<int32_t> FiLoadErrCnt{0};
  // The views' request counter and load-end wait (ms) of the pre-buffer
  // notification.
  std::atomic<int32_t> FiRequestCnt{0};
  std::atomic<int32_t> FiLoadEndWait{1000};
  // Until the first page load of the process has ended, downloads report
  // activity.
  std::atomic<bool> FbFirstPageLoading{true};

  // Records queued; the entries of a folder (shared with the manager).
  size_t QueueSize();
  std::vector<TResPtr> FolderEntries(const std::string& dir);

 private:
  using TFolderList = std::map<std::string, TResPtr>;
  struct TFolder {
    TFolderList items;
    int tag = 0;  // 100: changes not yet written
  };
  bool CheckVersion();
  void LoadAllIndex();
  void ClearAllBuffer();
  void ClearFolderFiles(const std::string& folder);
  void WriteFolderIndex(TFolder& folder);
  void Execute();
  bool Pass(bool& firstDone, int64_t& lastSave, int64_t& lastTest, int64_t& lastDownLog);

  mutable std::recursive_mutex FLock;
  std::map<std::string, TFolder> FLstResMgnt;
  std::deque<TResPtr> Fqueue;
  std::string FBaseRoot;
  std::vector<std::pair<std::string, std::string>> FLstConfigs;
  std::string FVerUrl;
  std::string FVerPath;
  std::string FNewVerContent;
  std::string FStartPage;
  std::function<void()> FPump;
  std::shared_ptr<TVersionStream> FVerStreams[2];
  std::atomic<int32_t> FiLimitRequest{15};
  std::atomic<uint32_t> FiTimeOut{3000};
  std::atomic<bool> FbStop{false};
  std::thread FThread;
  bool FStarted = false;
};

// The process's manager, made on first use; after its thread ended on too
// many failing passes the next use makes a new one.
TResManage& ResManage();

class TOrlath;
// Hands the manifest's off-line settings (buffer root, version address,
// hosts, time-out, LimitRequest, start page) to the cache and starts its
// thread; does nothing without a buffer host. The framework calls it before
// its first window opens (the settings of GetOrlath, the process's manager).
void LoadOfflineBuffer(const TOrlath& orlath, TResManage& manage);
void LoadOfflineBuffer();

}  // namespace hostara

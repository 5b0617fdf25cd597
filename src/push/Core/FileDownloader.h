// The background retry of file downloads that failed at fetch time.
//
// TFileDownloader owns a thread and an in-memory queue of tasks (oldest
// first). Every `TimeInc` seconds the thread runs a pass over the queue:
// the head task is tried; on success its file is written (atomically: a
// complete, checked file or nothing) and the next task follows; on failure
// the pass ends and the head is tried again in the next pass, until
// `RetryCount` attempts have been used, after which it is dropped without a
// trace. The queue is not kept across restarts.
//
// AddTask may be called from any thread; the downloads run on the
// downloader's own thread with the client given by SetHttpClient.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "push/Core/HttpClient.h"

namespace push {

class IDownloadInfo {
 public:
  virtual ~IDownloadInfo() = default;
  // Full local path of the target file.
  virtual std::string SaveFile() const = 0;
  // Absolute address.
  virtual std::string Url() const = 0;
  // Expected MD5 as lower-case hex, or empty.
  virtual std::string MD5() const = 0;
};

class TDownloadInfo : public IDownloadInfo {
 public:
  TDownloadInfo(std::string url, std::string saveFile, std::string md5)
      : FSaveFile(std::move(saveFile)), FUrl(std::move(url)), FMD5(std::move(md5)) {}
  std::string SaveFile() const override { return FSaveFile; }
  std::string Url() const override { return FUrl; }
  std::string MD5() const override { return FMD5; }

 private:
  std::string FSaveFile;
  std::string FUrl;
  std::string FMD5;
};

using DownloadInfoPtr = std::shared_ptr<IDownloadInfo>;

class IFileDownloader {
 public:
  virtual ~IFileDownloader() = default;
  virtual void AddTask(DownloadInfoPtr downloadInfo) = 0;
  virtual void SetHttpClient(std::shared_ptr<IHttpClient> httpClient) = 0;
};

// Writes a downloaded file: through a temporary file renamed over the
// target, so a reader sees the whole file or none. Raises
// std::runtime_error when it cannot be written.
void WriteDownloadedFile(const std::filesystem::path& saveFile, const std::string& bytes);

class TFileDownloader : public IFileDownloader {
 public:
  // Starts the thread.
  TFileDownloader();
  // Asks the thread to end and waits for it (at most one running download).
  ~TFileDownloader() override;
  TFileDownloader(const TFileDownloader&) = delete;
  TFileDownloader& operator=(const TFileDownloader&) = delete;

  void AddTask(DownloadInfoPtr downloadInfo) override;
  void SetHttpClient(std::shared_ptr<IHttpClient> httpClient) override;

  // Set once after creation, before the first pass.
  void SetRetryCount(int value) { FRetryCount.store(value); }
  void SetTimeInc(int seconds) { FTimeInc.store(seconds); }

  // Tasks waiting (the head included).
  size_t PendingCount();

 private:
  void Execute();
  void RunPass(int& attempt);
  DownloadInfoPtr Head();
  void RemoveHead();

  std::atomic<int> FRetryCount{3};
  std::atomic<int> FTimeInc{300};
  std::mutex FLock;  // guards FTaskList, FHttpClient and FTerminated
  std::condition_variable FWake;
  std::deque<DownloadInfoPtr> FTaskList;
  std::shared_ptr<IHttpClient> FHttpClient;
  bool FTerminated = false;
  std::thread FThread;  // last: starts once everything above exists
};

}  // namespace push

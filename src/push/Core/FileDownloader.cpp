/*
 * Retries queued downloads on one background thread. Between passes Execute wakes about once a
 * second and, when the interval has elapsed, calls RunPass, which takes tasks from the front
 * through Head and RemoveHead while AddTask appends at the back. FLock is held only for short
 * accesses to the shared state, so callers are not blocked by a download or a file write.
 */
#include "push/Core/FileDownloader.h"

#include <chrono>
#include <functional>
#include <stdexcept>

#include "platform/AtomicFile.h"
#include "push/Common/DebugLogClass.h"
#include "push/Common/PubUtils.h"

namespace push {

namespace fs = std::filesystem;

void WriteDownloadedFile(const fs::path& saveFile, const std::string& bytes) {
  std::string error;
  if (!platform::ReplaceFileAtomically(saveFile, bytes, error, kPrivateFileMode)) throw std::runtime_error(error);
}

TFileDownloader::TFileDownloader() : FThread([this] { Execute(); }) {}

TFileDownloader::~TFileDownloader() {
  {
    std::lock_guard lock(FLock);
    // Set under the lock so that Execute cannot test the flag, miss the notification and sleep on.
    FTerminated = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TFileDownloader::AddTask(DownloadInfoPtr downloadInfo) {
  if (!downloadInfo) return;
  std::lock_guard lock(FLock);
  FTaskList.push_back(std::move(downloadInfo));
}

void TFileDownloader::SetHttpClient(std::shared_ptr<IHttpClient> httpClient) {
  std::lock_guard lock(FLock);
  FHttpClient = std::move(httpClient);
}

size_t TFileDownloader::PendingCount() {
  std::lock_guard lock(FLock);
  return FTaskList.size();
}

DownloadInfoPtr TFileDownloader::Head() {
  std::lock_guard lock(FLock);
  return FTaskList.empty() ? nullptr : FTaskList.front();
}

void TFileDownloader::RemoveHead() {
  std::lock_guard lock(FLock);
  if (!FTaskList.empty()) FTaskList.pop_front();
}

void TFileDownloader::Execute() {
  DebugLog("TFileDownloader.Execute线程编号" + std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())),
           kLogInfo);
  using Clock = std::chrono::steady_clock;
  auto lastPass = Clock::now();
  int attempt = 1;  // belongs to the head of the queue
  std::unique_lock lock(FLock);
  while (!FTerminated) {
    if (Clock::now() - lastPass >= std::chrono::seconds(FTimeInc.load())) {
      lastPass = Clock::now();
      // RunPass takes FLock itself and std::mutex is not recursive, so holding it here would
      // deadlock.
      lock.unlock();
      RunPass(attempt);
      lock.lock();
    }
    // Also after a pass: one that took longer than TimeInc (a slow host)
    // must not send the failed head straight back to it.
    FWake.wait_for(lock, std::chrono::milliseconds(1000), [this] { return FTerminated; });
  }
}

void TFileDownloader::RunPass(int& attempt) {
  std::shared_ptr<IHttpClient> client;
  {
    std::lock_guard lock(FLock);
    // The copy keeps this client alive for the whole pass even if SetHttpClient replaces it
    // meanwhile.
    client = FHttpClient;
  }
  while (DownloadInfoPtr task = Head()) {
    {
      std::lock_guard lock(FLock);
      if (FTerminated) return;
    }
    bool done = false;
    if (client) {
      std::string stream;
      const std::string saveFile = task->SaveFile();
      const std::string extension = fs::path(saveFile).extension().string();
      if (client->DownloadFile(task->Url(), stream, task->MD5(), extension) == TDownloadResult::drSuccess) {
        // A file that cannot be written counts as a failed attempt.
        try {
          WriteDownloadedFile(saveFile, stream);
          DebugLog("TFileDownloader.Execute：" + saveFile, kLogInfo);
          done = true;
        } catch (const std::exception& e) {
          DebugLog(std::string("TFileDownloader.Execute写文件失败：") + saveFile + " " + e.what(), kLogWarning);
        }
      }
    }
    if (done) {
      // Still the task just tried: only this thread removes, and AddTask appends at the back.
      RemoveHead();
      attempt = 1;
      continue;
    }
    // With RetryCount 3, failures at attempts 1 and 2 end the pass; a third drops the task and the
    // loop goes on to the next one at once. Having no client counts as a failure too.
    if (attempt < FRetryCount.load()) {
      ++attempt;
      return;  // the head stays first; the others wait for the next pass
    }
    attempt = 1;
    RemoveHead();  // given up
  }
}

}  // namespace push

#include "VLNative/transfers/NativeTransfers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "VLNative/core/BackWorker.h"
#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeMethod.h"
#include "VLNative/core/NativeTrace.h"
#include "VLNative/json/GJsonIntf.h"
#include "VLNative/json/GJsonText.h"
#include "VLNative/transfers/HttpStreamImpl.h"
#include "VLNative/transfers/ShareMemFile.h"
#include "base/Http/HttpClientImpl.h"
#include "base/Http/HttpHeader.h"
#include "base/codecs/MD5.h"
#include "base/numtext/NumberText.h"
#include "platform/DateTime.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/TextConv.h"

// Defined by a test host only (see HoldAfterDone); null in every shipped
// program.
extern "C" __attribute__((weak)) void VLNativeDownloadDoneHold(int (*cancelled)(void*), void* worker);

namespace fs = std::filesystem;

namespace vlnative {

namespace {

using intf::IntfPtr;

std::atomic<int64_t> g_silenceLimitMs{10000};

// ---- downloads ----------------------------------------------------------------

struct TDownloadParams {
  WebStr url, fileName, localFile, md5;
  // The last progress or completion record: written by the worker thread
  // while the main thread waits, read by the main thread's steps.
  WebStr record;
  WebStr lastMessage;
  // Replaced and called on the main thread only.
  TWebValue onProgress, onDone;
  uint32_t processId = 0;
  std::weak_ptr<TBackgroundWorker> worker;
  bool owner = true;
  std::atomic<bool> stop{false};
  std::atomic<bool> keepFiles{false};
  // The plug-in is unloading: the transfer ends, its side files stay.
  std::atomic<bool> cancelled{false};
  // Set when the work step has released the shared record.
  std::atomic<bool> workEnded{false};
  // A stopped job of the same URL that was still running when this one was
  // started: held so that it still reports its end, and awaited before this
  // job opens the shared record.
  IBackgroundWorker previousWorker;
  std::shared_ptr<TDownloadParams> previous;

  // The shared record and what the owner's heartbeat rewrites.
  std::mutex shmLock;
  IntfPtr<IShareMemoryFile> shm;
  bool downloading = false;
  int64_t total = 0, done = 0;
  WebStr speed, leftTime;
  std::chrono::steady_clock::time_point lastWrite;
};

std::shared_ptr<TDownloadParams> ParamsOf(const IBackgroundWorker& worker) {
  return worker ? std::static_pointer_cast<TDownloadParams>(worker->GetUserIntf()) : nullptr;
}

WebStr FileNamePart(const WebStr& path) {
  const size_t slash = path.find_last_of(u"/\\");
  return slash == WebStr::npos ? path : path.substr(slash + 1);
}

WebStr Format1(const char* pattern, const WebStr& arg) {
  std::string text = pattern;
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, U8(arg));
  return W(text);
}

vljson::IJsonObjectPtr RecordHead(const TDownloadParams& p, const char16_t* step) {
  vljson::IJsonObjectPtr o = vljson::NewJsonObject();
  o->AddString(u"step", step);
  o->AddInteger(u"processId", p.processId);
  return o;
}

WebStr ReadyRecord(const TDownloadParams& p) {
  vljson::IJsonObjectPtr o = RecordHead(p, u"ready");
  o->AddString(u"url", p.url);
  o->AddString(u"filename", p.localFile);
  return o->ToStrictJson();
}

WebStr DownloadingRecord(const TDownloadParams& p, int64_t total, int64_t done, const WebStr& speed,
                         const WebStr& leftTime) {
  vljson::IJsonObjectPtr o = RecordHead(p, u"downloading");
  o->AddBoolean(u"canAbort", true);
  o->AddString(u"url", p.url);
  o->AddString(u"filename", p.localFile);
  o->AddInteger(u"totalSize", total);
  o->AddInteger(u"downloadedSize", done);
  const std::string progress =
      total != 0 ? numtext::FormatFloat(static_cast<double>(done) / total * 100.0, 'f', 2) : std::string("0");
  o->AddString(u"progress", W(progress));
  o->AddString(u"progressMax", u"100");
  o->AddString(u"speed", speed);
  o->AddString(u"leftTime", leftTime);
  o->AddInteger(u"timestamp", platform::NowLocalUnixMilliseconds());
  return o->ToStrictJson();
}

WebStr FollowerCompleteRecord(const TDownloadParams& p, bool ownerEnded, const WebStr& message) {
  vljson::IJsonObjectPtr o = RecordHead(p, u"complete");
  o->AddString(u"url", p.url);
  o->AddString(u"filename", p.localFile);
  o->AddBoolean(u"success", false);
  if (ownerEnded) o->AddBoolean(u"isCancel", false);
  o->AddString(u"message", message);
  return o->ToStrictJson();
}

// Writes a record with its NUL from the memory's start; a record that does
// not fit is not written and the previous one stays.
void WriteRecord(TDownloadParams& p, const WebStr& record) {
  std::lock_guard guard(p.shmLock);
  if (!p.shm) return;
  const size_t bytes = (record.size() + 1) * 2;
  if (bytes > static_cast<size_t>(p.shm->GetSize())) return;
  uint8_t* m = p.shm->GetMemory();
  // The terminating NUL first: a reader sees either the old text cut short
  // or the new one, never a text running past its end.
  m[record.size() * 2] = 0;
  m[record.size() * 2 + 1] = 0;
  for (size_t i = 0; i < record.size(); ++i) {
    m[2 * i] = static_cast<uint8_t>(record[i] & 0xFF);
    m[2 * i + 1] = static_cast<uint8_t>(record[i] >> 8);
  }
  p.lastWrite = std::chrono::steady_clock::now();
}

WebStr ReadRecord(IShareMemoryFile& shm) {
  const uint8_t* m = shm.GetMemory();
  const size_t units = static_cast<size_t>(shm.GetSize()) / 2;
  WebStr text;
  for (size_t i = 0; i < units; ++i) {
    const char16_t c = static_cast<char16_t>(m[2 * i] | (m[2 * i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return text;
}

// A record read strictly: a whole JSON object, else null.
vljson::IJsonObjectPtr ParseRecord(const WebStr& text) {
  if (StrictJsonOf(text).empty()) return nullptr;
  try {
    const vljson::IJsonValuePtr v = vljson::ParseJson(text);
    if (!v || v->ValueType() != vljson::jvObject) return nullptr;
    return v->AsObject();
  } catch (const std::exception&) {
    return nullptr;
  }
}

void RemoveSideFiles(const WebStr& localFile) {
  std::error_code ec;
  fs::remove(fs::path(U8(localFile + u".tmp")), ec);
  fs::remove(fs::path(U8(localFile + u".sdc")), ec);
}

int WorkerCancelled(void* worker) { return static_cast<TBackgroundWorker*>(worker)->GetCancellationPending() ? 1 : 0; }

// A download's worker calls the host's VLNativeDownloadDoneHold, when the
// process defines it, after its done call went out and before the transfer
// unwinds (no shipped program defines it: a test host does, to hold the
// worker while the host ends or unloads the plug-in).
void HoldAfterDone(TBackgroundWorker& worker) {
  if (&VLNativeDownloadDoneHold != nullptr) VLNativeDownloadDoneHold(&WorkerCancelled, &worker);
}

void Feedback(TBackgroundWorker& worker, TDownloadParams& p, const WebStr& record) {
  p.record = record;
  worker.ReportFeedbackWait(0, 0);
}

// The job takes the target over: its first record goes out at once, still
// under the target's lock, so the next job to look sees it and follows.
void TakeOver(TDownloadParams& p) {
  p.owner = true;
  p.record = ReadyRecord(p);
  WriteRecord(p, p.record);
}

// The rest of an owner's work, after TakeOver.
void OwnDownload(TBackgroundWorker& worker, TDownloadParams& p) {
  // While bytes are awaited the downloading record is rewritten with a new
  // time stamp, so followers can tell a slow link from an ended owner.
  std::mutex beatLock;
  std::condition_variable beatCv;
  bool beatStop = false;
  std::thread heartbeat([&] {
    std::unique_lock lock(beatLock);
    while (!beatCv.wait_for(lock, std::chrono::milliseconds(250), [&] { return beatStop; })) {
      int64_t total = 0, done = 0;
      WebStr speed, leftTime;
      {
        std::lock_guard guard(p.shmLock);
        if (!p.downloading || std::chrono::steady_clock::now() - p.lastWrite < std::chrono::milliseconds(500)) {
          continue;
        }
        total = p.total;
        done = p.done;
        speed = p.speed;
        leftTime = p.leftTime;
      }
      const WebStr record = DownloadingRecord(p, total, done, speed, leftTime);
      WriteRecord(p, record);
    }
  });

  const auto notify = [&worker, &p](const intf::THttpDownloadInfo& info, bool& abort) {
    // A cancel (the plug-in unloading) ends the transfer; unlike a page's
    // stop it never costs the side files.
    if (worker.GetCancellationPending()) {
      worker.AcceptCancellation();
      p.cancelled = true;
    }
    switch (info.State) {
      case intf::dsExecuting: {
        const WebStr record = DownloadingRecord(p, info.Count, info.WorkCount, info.SpeedStr, info.LeftTimeStr);
        {
          std::lock_guard guard(p.shmLock);
          p.downloading = true;
          p.total = info.Count;
          p.done = info.WorkCount;
          p.speed = info.SpeedStr;
          p.leftTime = info.LeftTimeStr;
        }
        WriteRecord(p, record);
        p.record = record;
        worker.ReportProgressWait(static_cast<int32_t>(info.WorkCount & 0xFFFFFFFF));
        abort = p.stop || p.cancelled;
        break;
      }
      case intf::dsComplete: {
        {
          std::lock_guard guard(p.shmLock);
          p.downloading = false;
        }
        // Ended by the unload: nothing is published. The record stays at its
        // last progress, so followers see the owner end, not a page's stop.
        if (p.cancelled) break;
        std::error_code ec;
        bool success = info.Result == 0 && fs::exists(fs::path(U8(p.localFile)), ec);
        WebStr message;
        if (info.Result == 1) {
          message = u"用户取消下载。";
        } else if (!p.lastMessage.empty()) {
          message = p.lastMessage;
        } else {
          message = info.StatusText;
        }
        if (success && !p.md5.empty()) {
          std::string digest;
          codecs::Md5OfFile(fs::path(U8(p.localFile)), digest);
          const WebStr hex = W(codecs::Md5Hex(digest, codecs::HexCase::Lower));
          if (!vljson::text::EqualsNoCase(hex, p.md5)) {
            fs::remove(fs::path(U8(p.localFile)), ec);
            success = false;
            message = u"下载失败：MD5校验未通过，请尝试重新下载。";
          }
        }
        if (success) KeepHostProgramRunnable(fs::path(U8(p.localFile)));
        vljson::IJsonObjectPtr o = RecordHead(p, u"complete");
        o->AddString(u"url", p.url);
        o->AddString(u"filename", p.localFile);
        o->AddBoolean(u"success", success);
        o->AddBoolean(u"noUpdate", info.NoUpdate);
        o->AddString(u"message", message);
        o->AddInteger(u"totalSize", info.Count);
        o->AddBoolean(u"isCancel", info.Result == 1);
        const WebStr record = o->ToStrictJson();
        WriteRecord(p, record);
        Feedback(worker, p, record);
        HoldAfterDone(worker);
        break;
      }
      case intf::dsError:
        p.lastMessage = info.StatusText;
        break;
      default:
        break;
    }
  };

  int32_t result = -1;
  try {
    const IntfPtr<intf::IHttpClient> client = vlhttp::DefaultHttpClient()->Clone();
    // A stop or a cancel ends the transfer within about a second, even on a
    // stalled link, not only at the next piece.
    const vlhttp::ScopedAbortCheck check(
        [&worker, &p] { return p.stop || p.cancelled || worker.GetCancellationPending(); });
    result = client->DownloadFile(p.url, p.localFile, notify, &p, nullptr);
  } catch (...) {
    {
      std::lock_guard lock(beatLock);
      beatStop = true;
    }
    beatCv.notify_all();
    heartbeat.join();
    throw;
  }
  {
    std::lock_guard lock(beatLock);
    beatStop = true;
  }
  beatCv.notify_all();
  heartbeat.join();
  // A page's stop leaves the side files for a later resume only when asked
  // to; an unload always leaves them. The target itself is never touched.
  if (result != 0 && p.stop && !p.keepFiles && !p.cancelled) RemoveSideFiles(p.localFile);
}

void FollowDownload(TBackgroundWorker& worker, TDownloadParams& p) {
  p.owner = false;
  const WebStr name = FileNamePart(p.localFile);
  WebStr text = ReadRecord(*p.shm);
  // The memory may have just been made by an owner that has not written
  // its first record yet.
  for (int waited = 0; text.empty() && waited < 2000; waited += 100) {
    if (!worker.Pause(std::chrono::milliseconds(100))) return;
    text = ReadRecord(*p.shm);
  }
  if (text.empty()) {
    Feedback(worker, p, FollowerCompleteRecord(p, false, Format1("[%s]已经再下载，但无法获取到下载消息。", name)));
    return;
  }
  vljson::IJsonObjectPtr record = ParseRecord(text);
  const int64_t ownerPid = record && record->IndexOf(u"processId") >= 0 ? record->GetInteger(u"processId") : 0;
  if (ownerPid <= 0) {
    Feedback(worker, p,
             FollowerCompleteRecord(p, false, Format1("[%s]已经再下载，但无法获取到下载进程的进程句柄。", name)));
    return;
  }
  auto lastChange = std::chrono::steady_clock::now();
  WebStr lastText = text;
  while (worker.Pause(std::chrono::milliseconds(500))) {
    text = ReadRecord(*p.shm);
    const auto now = std::chrono::steady_clock::now();
    if (text != lastText) {
      lastText = text;
      lastChange = now;
    }
    const bool ownerGone = !platform::IsProcessRunning(static_cast<platform::ProcessId>(ownerPid));
    const bool silent =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - lastChange).count() > g_silenceLimitMs.load();
    record = ParseRecord(text);
    const WebStr step = record && record->IndexOf(u"step") >= 0 ? record->GetString(u"step") : WebStr();
    if (step == u"complete") {
      Feedback(worker, p, record->ToStrictJson());
      return;
    }
    if (ownerGone || silent) {
      Feedback(worker, p, FollowerCompleteRecord(p, true, Format1("[%s]尚未下载完成，但下载进程已结束。", name)));
      return;
    }
    if (step == u"downloading") {
      record->PutBoolean(u"canAbort", false);
      p.record = record->ToStrictJson();
      worker.ReportProgressWait(0);
    }
  }
}

void DownloadJob(TBackgroundWorker& worker, uint8_t kind, int32_t, int32_t, int32_t, int32_t) {
  const std::shared_ptr<TDownloadParams> params = std::static_pointer_cast<TDownloadParams>(worker.GetUserIntf());
  if (!params) return;
  TDownloadParams& p = *params;
  switch (kind) {
    case 1: {
      if (worker.GetCancellationPending()) {
        worker.AcceptCancellation();
        return;
      }
      p.worker = worker.weak_from_this();
      struct Release {
        TDownloadParams& p;
        ~Release() {
          {
            std::lock_guard guard(p.shmLock);
            p.shm.reset();
          }
          p.workEnded = true;
        }
      } release{p};
      // A stopped job of this URL ends first: its record is its own.
      if (p.previous) {
        while (!p.previous->workEnded) {
          if (!worker.Pause(std::chrono::milliseconds(20))) {
            worker.AcceptCancellation();
            return;
          }
        }
      }
      // Opening the record, looking at it and, for the job that takes the
      // target over, writing its first record are one step between all
      // jobs of the machine: two jobs never both decide to own.
      bool own = false;
      {
        const std::unique_ptr<platform::NamedMutex> lock =
            platform::NamedMutex::Create(DownloadLockName(p.localFile), false);
        // A holder lets go at once (or dies and the kernel frees the lock):
        // the wait stays short, and an unload still ends it.
        while (!lock->Lock(std::chrono::milliseconds(100))) {
          if (worker.GetCancellationPending()) {
            worker.AcceptCancellation();
            return;
          }
        }
        struct Unlock {
          platform::NamedMutex& lock;
          ~Unlock() { lock.Unlock(); }
        } unlock{*lock};
        IntfPtr<IShareMemoryFile> shm =
            NewShareMemoryFile(DownloadShareName(p.localFile), kDownloadRecordBytes, kFileMapWrite);
        {
          std::lock_guard guard(p.shmLock);
          p.shm = shm;
        }
        // A record already complete when this job opens it is an ended
        // owner's last word, kept only because someone still holds the
        // memory (a follower between two looks): this job takes the target
        // over.
        own = !shm->GetAlreadyExists();
        if (!own) {
          const vljson::IJsonObjectPtr record = ParseRecord(ReadRecord(*shm));
          own = record && record->IndexOf(u"step") >= 0 && record->GetString(u"step") == u"complete";
        }
        if (own) TakeOver(p);
      }
      if (own) {
        OwnDownload(worker, p);
      } else {
        FollowDownload(worker, p);
      }
      break;
    }
    case 2:
      CallFunction(p.onProgress, {TWebValue(p.record)});
      break;
    case 4:
      CallFunction(p.onDone, {TWebValue(p.record)});
      break;
    case 3: {
      // At unload the object may already be gone. A stopped job's URL left
      // the list at the stop (and may be there again for a new job).
      TNativeMethod* object = p.stop ? nullptr : ExistingNativeMethods();
      if (object != nullptr) {
        auto& list = object->DownloadList;
        for (auto it = list.begin(); it != list.end(); ++it) {
          if (*it == p.url) {
            list.erase(it);
            break;
          }
        }
      }
      worker.SetUserIntf(nullptr);
      break;
    }
    default:
      break;
  }
}

std::string DownloadWorkerName(const WebStr& url) { return "download:" + U8(url); }

// ---- multipart requests -----------------------------------------------------------

struct TMultipartParams {
  WebStr method, url, header, data, response;
  TWebValue onDone;
  bool result = false;
};

// A response body as text: by the charset its content type names, else as
// UTF-8; what cannot be read becomes U+FFFD, nothing is dropped.
WebStr DecodeBody(const std::string& bytes, const WebStr& contentType) {
  std::string type = platform::LowerCase(U8(contentType));
  const size_t at = type.find("charset=");
  if (at != std::string::npos) {
    std::string charset = type.substr(at + 8);
    const size_t end = charset.find_first_of("; \t");
    if (end != std::string::npos) charset.resize(end);
    if (!charset.empty() && charset.front() == '"') charset.erase(0, 1);
    if (!charset.empty() && charset.back() == '"') charset.pop_back();
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
      try {
        return W(platform::ConvertCodePage(bytes, charset, "UTF-8"));
      } catch (const std::invalid_argument&) {
        // an unknown charset: read as UTF-8
      }
    }
  }
  return W(bytes);
}

void MultipartJob(TBackgroundWorker& worker, uint8_t kind, int32_t, int32_t, int32_t, int32_t) {
  const auto params = std::static_pointer_cast<TMultipartParams>(worker.GetUserIntf());
  if (!params) return;
  TMultipartParams& p = *params;
  if (kind == 1) {
    if (worker.GetCancellationPending()) {
      worker.AcceptCancellation();
      return;
    }
    const IntfPtr<intf::IHttpHeader> headers = vlhttp::NewHttpHeader();
    TMultiPartFormDataEncoder encoder;
    headers->SetContentType(encoder.GetContentType());
    if (!p.header.empty()) {
      if (vljson::IJsonObjectPtr o = ParseRecord(p.header)) {
        for (int i = 0; i < o->GetCount(); ++i) headers->SetValue(o->GetName(i), o->GetValueAt(i)->AsString());
      }
    }
    if (!p.data.empty()) {
      if (vljson::IJsonObjectPtr o = ParseRecord(p.data)) {
        for (int i = 0; i < o->GetCount(); ++i) encoder.AddField(o->GetName(i), o->GetValueAt(i)->AsString());
      }
    }
    const IntfPtr<intf::IHttpClient> client = vlhttp::DefaultHttpClient()->Clone();
    const IntfPtr<intf::IHttpHeader> answer = vlhttp::NewHttpHeader();
    std::string bytes;
    if (p.method == u"POST") {
      std::string body;
      encoder.SaveToStream(body);
      p.result = client->Post(p.url, headers.get(), answer.get(), &body, &bytes);
    } else if (p.method == u"GET") {
      p.result = client->Get(p.url, headers.get(), answer.get(), &bytes);
    }
    p.response = p.result ? DecodeBody(bytes, answer->GetContentType()) : client->GetLastError();
  } else if (kind == 3) {
    CallFunction(p.onDone, {TWebValue(p.result), TWebValue(p.response)});
    worker.SetUserIntf(nullptr);
  }
}

bool StartMultipart(const WebStr& method, const WebStr& url, const WebStr& header, const WebStr& data,
                    const TWebValue& onDone) {
  auto p = std::make_shared<TMultipartParams>();
  p->method = method;
  p->url = url;
  p->header = header;
  p->data = data;
  p->onDone = onDone;
  const std::string prefix = method == u"POST" ? "PostMultipartFormData:" : "GetMultipartFormData:";
  const IBackgroundWorker worker = DefaultWorkerList().Add(prefix + U8(url));
  worker->SetUserIntf(p);
  worker->ExecuteWith(&MultipartJob);
  return true;
}

// ---- page verbs -------------------------------------------------------------------

void VerbHttpConfig(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  AnswerBool(response, NativeMethods().HttpConfig(ReadText(request, u"config")));
}

void VerbDownload(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                  intf::IWebResponse* response) {
  AnswerBool(response, NativeMethods().Download(ReadText(request, u"url"), ReadText(request, u"filename"),
                                                ReadText(request, u"md5"),
                                                ReadCallback(context, request, u"onProgress", false, true),
                                                ReadCallback(context, request, u"onDone", false, true)));
}

void VerbIsDownloading(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                       intf::IWebResponse* response) {
  AnswerBool(response, NativeMethods().IsDownloading(ReadText(request, u"url"),
                                                     ReadCallback(context, request, u"onProgress", false, true),
                                                     ReadCallback(context, request, u"onDone", false, true)));
}

void VerbStopDownload(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  AnswerBool(response, NativeMethods().StopDownload(ReadText(request, u"url"), ReadBool(request, u"abort")));
}

void VerbGetAllDownloadUrls(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  AnswerJson(response, NativeMethods().GetAllDownloadUrls());
}

void VerbPostMultipartFormData(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                               intf::IWebResponse* response) {
  AnswerBool(response, NativeMethods().PostMultipartFormData(ReadText(request, u"url"), ReadJson(request, u"header"),
                                                             ReadJson(request, u"data"),
                                                             ReadCallback(context, request, u"onDone", true)));
}

void VerbGetMultipartFormData(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                              intf::IWebResponse* response) {
  AnswerBool(response, NativeMethods().GetMultipartFormData(ReadText(request, u"url"), ReadJson(request, u"header"),
                                                            ReadCallback(context, request, u"onDone", true)));
}

}  // namespace

std::vector<std::pair<const char*, TWebVerb>> TransferVerbs() {
  return {{"HttpConfig", &VerbHttpConfig},
          {"Download", &VerbDownload},
          {"IsDownloading", &VerbIsDownloading},
          {"StopDownload", &VerbStopDownload},
          {"GetAllDownloadUrls", &VerbGetAllDownloadUrls},
          {"PostMultipartFormData", &VerbPostMultipartFormData},
          {"GetMultipartFormData", &VerbGetMultipartFormData}};
}

std::string DownloadLockName(const std::u16string& localFile) { return U8(DownloadShareName(localFile)); }

std::u16string DownloadShareName(const std::u16string& localFile) {
  WebStr name = u"download_";
  bool lastSeparator = false;
  for (char16_t c : localFile) {
    const bool separator = c == u'/' || c == u'\\';
    if (separator && lastSeparator) continue;  // a run of separators counts once
    lastSeparator = separator;
    if (separator || c == u':') {
      name += u'_';
    } else {
      // Letter case stays: on this file system "a.bin" and "A.bin" are two
      // files, and two files never share one record.
      name += c;
    }
  }
  return name;
}

std::u16string UrlForLog(const std::u16string& url) {
  const size_t cut = url.find_first_of(u"?#");
  return cut == std::u16string::npos ? url : url.substr(0, cut);
}

void SetDownloadOwnerSilenceLimit(int64_t ms) { g_silenceLimitMs = ms; }

// ---- the object's transfer operations ---------------------------------------------

bool TNativeMethod::Download(const WebStr& url, const WebStr& fileName, const WebStr& md5,
                             const TWebValue& onProgress, const TWebValue& onDone) {
  if (url.empty()) return false;
  TBackgroundWorkerList& list = DefaultWorkerList();
  IBackgroundWorker previousWorker;
  std::shared_ptr<TDownloadParams> previous;
  if (IBackgroundWorker running = list.FindByName(DownloadWorkerName(url))) {
    const std::shared_ptr<TDownloadParams> p = ParamsOf(running);
    if (running->GetDone() || !p) {
      list.Remove(running);
    } else if (p->fileName != fileName) {  // two names are two files here, whatever their case
      return false;
    } else if (!p->stop) {
      p->onProgress = onProgress;
      p->onDone = onDone;
      return false;
    } else {
      // Stopped but still running: it reports its own end; the new job
      // waits for it before it opens the shared record.
      previousWorker = running;
      previous = p;
      list.Remove(running);
    }
  }
  auto p = std::make_shared<TDownloadParams>();
  p->previousWorker = std::move(previousWorker);
  p->previous = std::move(previous);
  p->url = url;
  p->fileName = fileName;
  p->localFile = W(LocalPath(U8(fileName)).string());
  p->md5 = md5;
  p->onProgress = onProgress;
  p->onDone = onDone;
  p->processId = static_cast<uint32_t>(platform::CurrentProcessId());
  const IBackgroundWorker worker = list.Add(DownloadWorkerName(url));
  worker->SetUserIntf(p);
  worker->ExecuteWith(&DownloadJob);
  bool listed = false;
  for (const WebStr& u : DownloadList) listed = listed || u == url;
  if (!listed) DownloadList.push_back(url);
  return true;
}

bool TNativeMethod::IsDownloading(const WebStr& url, const TWebValue& onProgress, const TWebValue& onDone) {
  if (url.empty()) return false;
  const IBackgroundWorker worker = DefaultWorkerList().FindByName(DownloadWorkerName(url));
  const std::shared_ptr<TDownloadParams> p = ParamsOf(worker);
  if (!worker || worker->GetDone() || !p) return false;
  p->onProgress = onProgress;
  p->onDone = onDone;
  return true;
}

bool TNativeMethod::StopDownload(const WebStr& url, bool keepFiles) {
  try {
    const IBackgroundWorker worker = DefaultWorkerList().FindByName(DownloadWorkerName(url));
    const std::shared_ptr<TDownloadParams> p = ParamsOf(worker);
    if (!p) return false;
    p->keepFiles = keepFiles;
    p->stop = true;
    for (auto it = DownloadList.begin(); it != DownloadList.end(); ++it) {
      if (*it == url) {
        DownloadList.erase(it);
        break;
      }
    }
    return true;
  } catch (const std::exception& e) {
    WriteTraceLog(u"【异常】" + W(std::string("[TNativeMethod.StopDownload]") + e.what()));
    return false;
  }
}

WebStr TNativeMethod::GetAllDownloadUrls() {
  vljson::IJsonArrayPtr urls = vljson::NewJsonArray();
  for (const WebStr& u : DownloadList) urls->AddString(u);
  return urls->ToStrictJson();
}

int32_t TNativeMethod::DownloadFile(const WebStr& url, const WebStr& fileName, bool resume) {
  const IntfPtr<intf::IHttpClient> client = vlhttp::DefaultHttpClient()->Clone();
  client->SetResumeBrokenTransfer(resume);
  WebStr error;
  // No page callbacks here; the handler only keeps the error text.
  const auto keepError = [&error](const intf::THttpDownloadInfo& info, bool&) {
    if (info.State == intf::dsError) error = info.StatusText;
  };
  const fs::path file = LocalPath(U8(fileName));
  const int32_t result = client->DownloadFile(url, W(file.string()), keepError, nullptr, nullptr);
  if (result == 0) KeepHostProgramRunnable(file);
  if (result != 0) Log(u"下载[" + UrlForLog(url) + u"][" + fileName + u"]" + error);
  return result;
}

bool TNativeMethod::PostMultipartFormData(const WebStr& url, const WebStr& header, const WebStr& data,
                                          const TWebValue& onDone) {
  return StartMultipart(u"POST", url, header, data, onDone);
}

bool TNativeMethod::GetMultipartFormData(const WebStr& url, const WebStr& header, const TWebValue& onDone) {
  return StartMultipart(u"GET", url, header, WebStr(), onDone);
}

}  // namespace vlnative

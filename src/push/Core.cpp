/*
 * Fetches messages for a set of consumers, each on its own schedule. DoSetConfig gives a consumer
 * a lock and a scheduled event; each firing checks that the consumer is still alive and queues it,
 * and the thread started by Run takes it from the queue and fetches under its lock. The lock
 * table, the event list and the queue have a mutex each, held briefly, while a consumer's own lock
 * is held for a whole fetch or save. Construction opens the pipe last, and destruction closes it
 * first.
 */
#include "push/Core.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "platform/IniFile.h"
#include "platform/MainThread.h"
#include "platform/Process.h"
#include "push/Common/DebugLogClass.h"
#include "push/IPC/IPCLog.h"

namespace push {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigSection = "system";

std::string ThreadText() { return std::to_string(platform::CurrentThreadId()); }

// A number that tells objects apart in the log (their address).
std::string Diagnostic(const void* object) { return std::to_string(reinterpret_cast<std::uintptr_t>(object)); }

}  // namespace

// ---- Settings ---------------------------------------------------------------

void RemoveFolderTree(const fs::path& folder) {
  // The error_code form does not raise on file errors: a folder that cannot be removed is logged
  // and the start goes on. A folder that does not exist is no error.
  std::error_code ec;
  // remove_all removes a symbolic link itself and never what it points to.
  fs::remove_all(folder, ec);
  if (ec) DebugLog("RemoveFolderTree " + folder.string() + ": " + ec.message(), kLogWarning);
}

TCoreConfig LoadCoreConfig(const fs::path& moduleDir) {
  platform::IniFile ini(moduleDir / "config.ini");
  TCoreConfig config;
  // A missing key counts as true, so a module folder without this setting is treated as a first
  // start and its old data is cleared.
  config.isInit = ini.ReadBool(kConfigSection, "isInit", true);
  if (config.isInit) {
    // The instance lock inside data/ stays: removing it would let a second
    // service lock a new file of the same name.
    std::error_code ec;
    // A missing data folder sets `ec`, and the loop then does not run at all.
    for (fs::directory_iterator it(moduleDir / "data", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() != kInstanceLockFile) RemoveFolderTree(it->path());
    RemoveFolderTree(moduleDir / "Files");
    // Cleared only after the removals, so a cleanup that was interrupted runs again at the next
    // start. If the setting cannot be saved, the next start also clears the data.
    ini.WriteBool(kConfigSection, "isInit", false);
    if (!ini.Save()) DebugLog("config.ini: isInit not written: " + ini.LastError(), kLogError);
  }
  config.RetryCount = ini.ReadInteger(kConfigSection, "RetryCount", 3);
  config.TimeInc = ini.ReadInteger(kConfigSection, "TimeInc", 300);
  config.host = ini.ReadString(kConfigSection, "host", "");
  config.filehost = ini.ReadString(kConfigSection, "filehost", "");
  // A byte count above 0; anything else keeps the default.
  auto readBytes = [&ini](const char* key, std::uint64_t& value) {
    const std::string text = ini.ReadString(kConfigSection, key, "");
    std::uint64_t bytes = 0;
    // The number must fill the whole text: "10MB" stops at the M, "-1" and an empty text do not
    // parse, and a number over 64 bits reports an error. Each leaves `value` as it was.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (error == std::errc() && end == text.data() + text.size() && bytes > 0) value = bytes;
  };
  readBytes("MaxDownloadSize", config.MaxDownloadSize);
  readBytes("MaxAnswerSize", config.MaxAnswerSize);
  return config;
}

bool IsConsumerAlive(IConsumer& consumer, platform::TDateTime now) {
  // The times are in days, so 86400 turns the difference into seconds. The small addition keeps 30
  // s, held as 29.9999999, from being cut to 29. With a timeout of 30, a gap of 30.9 s is still
  // alive and 31 s is not. Because of abs, a clock set back by an hour counts like an hour of
  // silence.
  const double seconds = std::trunc(std::abs(now - consumer.GetLastFetchTime()) * 86400.0 + 1e-6);
  return seconds <= static_cast<double>(consumer.GetTimeout());
}

// ---- TCore ------------------------------------------------------------------

TCore::TCore(fs::path moduleDir, std::string pipeName) : FModuleDir(std::move(moduleDir)) {
  // Has to come first: on a first start it empties the data folder that the message client and the
  // consumer provider are given below.
  FConfig = LoadCoreConfig(FModuleDir);
  FMessageClient = std::make_unique<TMessageClient>(FModuleDir / "data");
  FProtocol = std::make_unique<TProtocol>(FModuleDir);
  FMessageClient->SetProtocol(FProtocol.get());
  FFileDownloader = std::make_unique<TFileDownloader>();
  FFileDownloader->SetRetryCount(FConfig.RetryCount);
  FFileDownloader->SetTimeInc(FConfig.TimeInc);
  FProtocol->AttachDownloader(FFileDownloader.get());
  FProtocol->SetHost(FConfig.host);
  FProtocol->SetFileHost(FConfig.filehost);
  FProtocol->SetMaxDownloadSize(FConfig.MaxDownloadSize);
  FProtocol->SetMaxAnswerSize(FConfig.MaxAnswerSize);

  FConsumerProvider = std::make_unique<TConsumerProvider>(FModuleDir / "data");
  FConsumerProvider->LoadConsumers();
  FConsumerProvider->TraveConsumer([this](const ConsumerPtr& consumer) {
    // One consumer that cannot be set up must not keep the others (or the
    // service) from starting.
    try {
      // Nothing to save here, as these consumers have just been loaded; the call gives each its
      // lock and its event.
      DoSetConfig(consumer, false);
    } catch (const std::exception& e) {
      DebugLog("TCore.Create: consumer " + consumer->GetDataId() + " not set up: " + e.what(), kLogError);
    }
  });

  ipc::SetLogSink([](int level, const std::string& line) { DebugLog(line, level); });
  // The pipe opens only once every command has its handler: the client
  // library sends SETCONFIG the moment it can connect to a service it has
  // just started.
  auto messageIPC = intf::MakeIntf<ipc::TMessageIPC>(std::move(pipeName), false);
  FMessageIPC = messageIPC;
  using namespace std::placeholders;
  FMessageIPC->AddExecuteRequest(kCmdHttpFetch, std::bind(&TCore::OnHttpFetch, this, _1, _2, _3));
  FMessageIPC->AddExecuteRequest(kCmdSetConfig, std::bind(&TCore::OnSetConfig, this, _1, _2, _3));
  FMessageIPC->AddExecuteRequest(kCmdFeedback, std::bind(&TCore::OnFeedback, this, _1, _2, _3));
  FMessageIPC->AddExecuteRequest(kCmdLastNetError, std::bind(&TCore::OnGetLastNetError, this, _1, _2, _3));
  FMessageIPC->AddExecuteRequest(kCmdSignal, std::bind(&TCore::OnSignal, this, _1, _2, _3));
  messageIPC->Start();
}

TCore::~TCore() {
  // The pipe first: its handlers use everything below.
  FMessageIPC = nullptr;
  // The worker may be in the middle of a fetch that uses the message client, so it is joined
  // before anything is released.
  Terminate();
  WaitFor();
  std::map<std::string, std::shared_ptr<TScheduledEvent>> events;
  {
    const std::lock_guard lock(FEventLock);
    // The list is emptied under the lock, but the waiting happens outside it: a running firing
    // takes FEventLock in CheckConsumer and would otherwise block for ever.
    events.swap(FSchEventList);
  }
  // All events are stopped before the first wait, so that no other event starts new work
  // meanwhile.
  for (auto& [name, event] : events) event->Stop();
  // Firings already running still call into this object.
  for (auto& [name, event] : events) event->WaitForWorkers();
  // Users go before what they use: the client was given a plain pointer to the protocol, and the
  // protocol one to the downloader.
  FMessageClient.reset();
  FProtocol.reset();
  FFileDownloader.reset();
}

void TCore::Run() {
  FThread = std::thread([this] {
    // An exception leaving a thread function would end the whole process.
    try {
      Execute();
    } catch (const std::exception& e) {
      DebugLog(std::string("TCore.Execute: ") + e.what(), kLogError);
    }
    // Set after a failure as well as after a normal end, so the main thread learns of both.
    FFinished = true;
    platform::WakeMainThread();
  });
}

void TCore::Terminate() {
  // Only asks for the end; a fetch already running is completed first. A notification that comes
  // just before the worker starts waiting costs at most its 10 ms pause.
  FTerminated = true;
  FWake.notify_all();
}

void TCore::WaitFor() {
  // Does nothing when Run was never called or the thread has already been joined, so the
  // destructor can call it in any state.
  if (FThread.joinable()) FThread.join();
}

size_t TCore::QueuedCount() {
  const std::lock_guard lock(FTaskLock);
  return FTaskList.size();
}

// Null means the consumer was never set up through DoSetConfig; callers then skip it. The shared
// pointer keeps the mutex alive while a caller uses it.
TCore::ConsumerLock TCore::FindLock(const std::string& consumerId) {
  const std::lock_guard lock(FLockTableLock);
  const auto it = FCriticalSectionList.find(consumerId);
  return it == FCriticalSectionList.end() ? nullptr : it->second;
}

TCore::ConsumerLock TCore::FindOrCreateLock(const std::string& consumerId) {
  const std::lock_guard lock(FLockTableLock);
  // The lookup inserts an empty pointer for a new id, and the test below fills it. Both happen
  // under the table lock, so two threads get the same mutex.
  ConsumerLock& entry = FCriticalSectionList[consumerId];
  if (!entry) {
    entry = std::make_shared<std::mutex>();
    DebugLog("创建临界区" + consumerId + "地址" + Diagnostic(entry.get()), kLogInfo);
  }
  return entry;
}

// Compares the objects, not their ids. An entry that Execute has already taken no longer counts,
// so a consumer can be queued again during its own fetch.
void TCore::Enqueue(const ConsumerPtr& consumer) {
  const std::lock_guard lock(FTaskLock);
  for (const ConsumerPtr& waiting : FTaskList)
    if (waiting == consumer) return;  // one waiting fetch per consumer is enough
  FTaskList.push_back(consumer);
}

void TCore::Execute() {
  DebugLog("TCore.Execute线程编号" + ThreadText(), kLogInfo);
  while (!FTerminated) {
    ConsumerPtr consumer;
    {
      // Released before the fetch, so that Enqueue never has to wait for a slow server.
      const std::lock_guard lock(FTaskLock);
      if (!FTaskList.empty()) {
        consumer = FTaskList.front();
        FTaskList.pop_front();
      }
    }
    if (consumer) {
      const std::string id = consumer->GetDataId();
      if (const ConsumerLock lock = FindLock(id)) {
        // A busy consumer is being fetched (or configured) right now: wait
        // for it and drop this entry, the running work covers it.
        const bool free = lock->try_lock();
        if (!free) lock->lock();
        // The mutex is already held on both paths; adopt_lock only hands over its release, also
        // when an exception passes.
        const std::lock_guard hold(*lock, std::adopt_lock);
        DebugLog("任务线程" + id + "进入", kLogInfo);
        if (free) FetchLocked(consumer);
        DebugLog("任务线程" + id + "退出", kLogInfo);
      }
    }
    std::unique_lock wake(FWakeLock);
    // Every pass ends with this pause, with or without work. Enqueue does not notify, so an idle
    // thread finds a new entry only when the wait runs out.
    FWake.wait_for(wake, std::chrono::milliseconds(10), [this] { return FTerminated.load(); });
  }
}

bool TCore::CheckConsumer(const ConsumerPtr& consumer, bool force) {
  if (!consumer) return false;
  // Held for the whole check, so that two threads cannot both find no event and create two for one
  // consumer.
  const std::lock_guard section(FCriticalSection);
  const bool alive = force || IsConsumerAlive(*consumer, platform::Now());
  if (!alive) DebugLog("TCore.CheckConsumer 超时", kLogInfo);
  const std::string key = consumer->GetDataId();
  const std::string plan = std::to_string(consumer->GetEventPlan());

  std::shared_ptr<TScheduledEvent> event;
  {
    const std::lock_guard lock(FEventLock);
    if (const auto it = FSchEventList.find(key); it != FSchEventList.end()) event = it->second;
  }
  if (event) {
    // The plan is set only when it differs, so an unchanged one leaves the running schedule alone.
    if (alive && event->Schedule().DispEventPlan() != plan) {
      event->Schedule().SetEventPlan(plan);
      DebugLog("TCore.CheckConsumer 检测到修改EventPlan为" + plan, kLogInfo);
      return true;
    }
  } else if (alive) {
    event = TScheduledEvent::Create(key);
    event->SetSignalType(TSignalType::stThreaded);
    event->OnScheduleEvent = [this](TScheduledEvent& firing) { PushObtainMessageTask(firing); };
    event->Schedule().SetEventPlan(plan);
    DebugLog("TCore.CheckConsumer 设置计划任务时间：" + plan, kLogInfo);
    {
      const std::lock_guard lock(FEventLock);
      // Listed before it runs, so that its first firing and the destructor can both find it.
      FSchEventList[key] = event;
    }
    event->Run(false);
    DebugLog("TCore.CheckConsumer 检测到新消费者", kLogInfo);
  }
  // A consumer that timed out keeps its event. Its firings return false here and fetch nothing,
  // until a new signal makes it alive again without another setup.
  return alive;
}

void TCore::PushObtainMessageTask(TScheduledEvent& event) {
  const std::string& name = event.Name();
  DebugLog("PushObtainMessageTask start " + name, kLogInfo);
  if (FindLock(name)) {
    const ConsumerPtr consumer = FConsumerProvider->GetConsumer(name);
    DebugLog("LoadConsumerAndUpdate[Consumer" + Diagnostic(consumer.get()) + "]", kLogInfo);
    if (!consumer) {
      // The consumer is gone: its event goes too. The firing thread keeps
      // the event alive until this handler has returned.
      std::shared_ptr<TScheduledEvent> removed;
      {
        const std::lock_guard lock(FEventLock);
        if (const auto it = FSchEventList.find(name); it != FSchEventList.end()) {
          // Taken out under the lock and stopped after it is released, so FEventLock is not held
          // during Stop.
          removed = std::move(it->second);
          FSchEventList.erase(it);
        }
      }
      if (removed) removed->Stop();
    } else if (CheckConsumer(consumer, false)) {
      Enqueue(consumer);
    }
  }
  DebugLog("PushObtainMessageTask end " + name + "下次执行时间：" +
               platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", event.Schedule().NextEvent()),
           kLogInfo);
}

void TCore::DoSetConfig(const ConsumerPtr& consumer, bool isSave) {
  DebugLog("DoSetConfig start", kLogInfo);
  if (!consumer) {
    DebugLog("DoSetConfig end", kLogInfo);
    return;
  }
  try {
    const std::string id = consumer->GetDataId();
    // From here on the id has a lock, which Execute and PushObtainMessageTask require before they
    // handle a consumer.
    const ConsumerLock lock = FindOrCreateLock(id);
    {
      const std::lock_guard hold(*lock);
      if (isSave) {
        // Written through the record itself so that a failed write reaches
        // the caller instead of being reported as success.
        auto* record = dynamic_cast<TBaseFileObject*>(consumer.get());
        if (record == nullptr) throw std::logic_error("DoSetConfig: the consumer has no file");
        record->Save();
      }
      // Read back under the same lock as the save, so no fetch of this consumer can run between
      // the two.
      if (!FConsumerProvider->LoadConsumerAndUpdate(id)) {
        throw std::runtime_error("consumer " + id + " could not be loaded from its file");
      }
    }
    // Called after the consumer's lock is released. Forced, because a consumer being set up needs
    // its event even when its last fetch time is long past.
    CheckConsumer(consumer, true);
  } catch (...) {
    DebugLog("DoSetConfig end", kLogInfo);
    throw;
  }
  DebugLog("DoSetConfig end", kLogInfo);
}

// The caller must hold the consumer's lock, as Execute does. Failures are recorded on the consumer
// itself, with "-1" as the code and the exception's text as the message.
void TCore::FetchLocked(const ConsumerPtr& consumer) {
  try {
    FMessageClient->ObtainMessage(*consumer);
  } catch (const std::exception& e) {
    // One consumer's broken file or bad answer must not stop the others.
    const std::string id = consumer->GetDataId();
    DebugLog("ObtainMessage " + id + " 失败：" + e.what(), kLogError);
    consumer->SetLastError("-1");
    consumer->SetLastErrorMsg(e.what());
    // Guarded separately, because Execute has no handler of its own: an exception from here would
    // end its loop and stop the fetching for every consumer.
    try {
      consumer->Save(false);
    } catch (const std::exception& saveError) {
      DebugLog("ObtainMessage " + id + " state not saved: " + saveError.what(), kLogError);
    }
  }
}

void TCore::SaveSignal(const std::string& consumerId) {
  const ConsumerLock lock = FindLock(consumerId);
  if (!lock) return;
  try {
    // The same lock a fetch holds, so a signal that arrives during a fetch waits until it is
    // finished.
    const std::lock_guard hold(*lock);
    if (const ConsumerPtr consumer = FConsumerProvider->GetConsumer(consumerId)) {
      const platform::TDateTime now = platform::Now();
      // This is the time IsConsumerAlive measures from, so each signal keeps the consumer alive
      // for another timeout period.
      consumer->SetLastFetchTime(now);
      DebugLog("OnSignal最近心跳时间:" + platform::FormatDateTime("hh:nn:ss zzz", now), kLogInfo);
    }
  } catch (const std::exception& e) {
    DebugLog(std::string("OnSignal：") + e.what(), kLogError);
  }
}

}  // namespace push

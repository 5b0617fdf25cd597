/*
 * Runs the device library's long calls (adding, installing and running applications) on background
 * workers and reports to the page through two callbacks. Start registers a job under a tag and
 * gives it to a worker named after kind and id, or binds new callbacks to the one already running.
 * Work makes the library call with the tag in its parameter text, and a report has to carry that
 * tag for Progress to find its job. Complete removes the job and calls onDone. TJobsState::lock
 * guards the tables; page callbacks are called without it, and a kind's callLock is taken before
 * it.
 */
#include "VLNative/modules/OXBJobs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "VLNative/core/BackWorker.h"
#include "VLNative/core/NativeTrace.h"
#include "VLNative/modules/OXBExtIntf.h"
#include "VLNative/modules/OXBMeths.h"
#include "platform/TextConv.h"

namespace vlnative {

using ojson = nlohmann::ordered_json;

namespace {

// The values are indexes into TJobsState::kinds, so the order here and there must agree.
enum class TJobKind { Add = 0, Install = 1, Run = 2 };

// Shared by the job table and the worker's handler. Once the job has started, its callbacks,
// message, worker and success flag are read and written under TJobsState::lock.
struct TJob {
  TJobKind kind = TJobKind::Add;
  int32_t tag = 0;
  std::string appId;  // the software id for a run job
  std::string appName;
  std::string appPath;
  std::string appVersion;
  std::string options;
  TWebValue onProgress;
  TWebValue onDone;
  std::string message;
  IBackgroundWorker worker;  // kept by the work step
  bool success = false;
};
using TJobPtr = std::shared_ptr<TJob>;

struct TKind {
  const char* prefix;
  const char* doName;
  const char* successText;
  const char* failureText;
  std::mutex callLock;                // one library call of the kind at a time
  std::atomic<int64_t> lastAccepted{0};  // ms of the gate's clock, 0 = none
  std::map<int32_t, TJobPtr> jobs;    // by tag
  std::vector<std::string> ids;       // the add and install lists
};

struct TJobsState {
  std::mutex lock;  // the job tables and lists
  int32_t nextTag = 0;
  TKind kinds[3] = {{"addapp:", "DoAddApp", "添加应用结束。", "添加应用失败:", {}, {}, {}, {}},
                    {"installapp:", "DoInstallApp", "添加应用结束。", "添加应用失败:", {}, {}, {}, {}},
                    {"RunBsSoft:", "DoRunBsSoft", "运行办税软件成功。", "运行办税软件失败:", {}, {}, {}, {}}};
  std::function<int64_t()> clock;
};

// Made on first use, freed by the unload after every worker and the device
// library are gone (ReleaseOXBJobs): a device library may report from its
// own thread until its call returns, also while the process ends.
std::mutex g_jobsLock;  // the pointer
TJobsState* g_jobs = nullptr;

// g_jobsLock is released before the reference is returned, so this may be called with
// TJobsState::lock held, as FindJob and Start do.
TJobsState& Jobs() {
  std::lock_guard guard(g_jobsLock);
  if (g_jobs == nullptr) g_jobs = new TJobsState;
  return *g_jobs;
}

TKind& KindOf(TJobKind kind) { return Jobs().kinds[static_cast<int>(kind)]; }

int64_t Now() {
  std::function<int64_t()> clock;
  {
    std::lock_guard guard(Jobs().lock);
    clock = Jobs().clock;
  }
  if (clock) return clock();
  // Adding 1 keeps a clock reading of 0 apart from the 0 that means no report was accepted yet.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         1;
}

TJobPtr FindJob(TJobKind kind, int32_t tag) {
  std::lock_guard guard(Jobs().lock);
  auto& jobs = KindOf(kind).jobs;
  const auto it = jobs.find(tag);
  return it == jobs.end() ? nullptr : it->second;
}

// The whole text has to be a decimal number: "45" gives 45, while "45%", an empty text and a
// number too large for long long give the fallback.
long long ToInteger(const std::string& text, long long fallback) {
  if (text.empty()) return fallback;
  size_t used = 0;
  try {
    const long long v = std::stoll(text, &used, 10);
    return used == text.size() ? v : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

// The progress functions the library calls (on whatever thread it uses).
void Progress(TJobKind kind, const char* text) {
  TKind& k = KindOf(kind);
  const int64_t now = Now();
  const int64_t last = k.lastAccepted.load();
  // Lets one report per half second through for each kind: after one accepted at 1000, a report at
  // 1400 is dropped and one at 1500 passes. The slot is taken before the text is checked, so an
  // unusable report uses it up as well.
  if (last != 0 && now - last < 500) return;
  k.lastAccepted = now;
  const std::string list = text != nullptr ? text : "";
  const std::string msg = ReadParamItem(list, "Msg");
  const long long pos = ToInteger(ReadParamItem(list, "Pos"), -1);
  const long long tag = ToInteger(ReadParamItem(list, "Tag"), 0);
  if (pos < 0 || tag <= 0 || tag > INT32_MAX) return;
  const TJobPtr job = FindJob(kind, static_cast<int32_t>(tag));
  if (!job) return;
  IBackgroundWorker worker;
  {
    std::lock_guard guard(Jobs().lock);
    worker = job->worker;
    // Empty before Work has stored it and after Complete has cleared it; a report arriving then is
    // dropped.
    if (!worker) return;
    ojson report = ojson::object();
    if (kind == TJobKind::Add) {
      report["appId"] = job->appId;
      report["appName"] = job->appName;
      report["appPath"] = job->appPath;
      report["appVersion"] = job->appVersion;
    } else if (kind == TJobKind::Install) {
      report["appID"] = job->appId;
    } else {
      report["oxbSoftId"] = job->appId;
    }
    report["message"] = msg;
    report["progress"] = pos;
    report["progressMax"] = 100;
    // Bytes that are not valid UTF-8 are replaced; by default dump would throw, here through the
    // library's call into this function.
    job->message = report.dump(-1, ' ', false, ojson::error_handler_t::replace);
  }
  // The lock was released above because the page call takes it to read the callback and message;
  // waiting with it held would block both threads.
  if (worker->GetThreadID() == std::this_thread::get_id()) {
    worker->ReportProgressWait(static_cast<int32_t>(pos));
    return;
  }
  // From a thread of the library: the page is called on the main thread,
  // and this thread waits for it (or for the job's cancel).
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> called = done->get_future();
  PostToMainThread([job, done] {
    TWebValue progress;
    std::string message;
    {
      std::lock_guard guard(Jobs().lock);
      progress = job->onProgress;
      message = job->message;
    }
    CallFunction(progress, {TWebValue(platform::Utf8ToUtf16(message))});
    done->set_value();
  });
  while (called.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (worker->GetCancellationPending()) return;
  }
}

// The library calls a plain function with nothing but the text, so each kind has its own entry and
// the job is found by the Tag item.
void AddProgress(const char* text) { Progress(TJobKind::Add, text); }
void InstallProgress(const char* text) { Progress(TJobKind::Install, text); }
void RunProgress(const char* text) { Progress(TJobKind::Run, text); }

void Work(const TJobPtr& job, TBackgroundWorker& worker) {
  if (worker.GetCancellationPending()) {
    worker.AcceptCancellation();
    return;
  }
  {
    std::lock_guard guard(Jobs().lock);
    // Lets Progress reach the worker from here on. The job and the worker, whose handler holds the
    // job, now keep each other alive until Complete clears the field.
    job->worker = worker.shared_from_this();
  }
  TKind& k = KindOf(job->kind);
  // Held until the library call is over: a second job of the same kind waits here, while the other
  // kinds go on.
  std::lock_guard call(k.callLock);
  std::vector<char> buffer(kOXBParamsBufferSize, '\0');
  // Opens the gate, so the first report of this job is not dropped because of the last one of the
  // job before.
  k.lastAccepted = 0;
  const std::string tag = std::to_string(job->tag);
  std::string items;
  int result = -1;
  try {
    TOXBExtInterface& ext = OXBExtInterface();
    if (job->kind == TJobKind::Add) {
      items = ParamItems({{"AppId", job->appId}, {"AppName", job->appName}, {"AppPath", job->appPath},
                          {"AppVersion", job->appVersion}, {"Tag", tag}});
      // At most size - 1 bytes are copied, so the zeroed buffer keeps a terminating NUL. The
      // answer is read from the same buffer after the call.
      std::memcpy(buffer.data(), items.data(), std::min(items.size(), buffer.size() - 1));
      result = ext.OXBAddApp(&AddProgress, buffer.data());
    } else if (job->kind == TJobKind::Install) {
      items = ParamItems({{"Tag", tag}});
      std::memcpy(buffer.data(), items.data(), std::min(items.size(), buffer.size() - 1));
      result = ext.OXBInstallApp(job->appId, &InstallProgress, buffer.data());
    } else {
      // Text that is not JSON gives a value that is no object, and the command line stays empty
      // without failing the job. A cmdline that is no string goes in as its JSON text, so the
      // number 5 becomes "5".
      ojson options = job->options.empty() ? ojson::object() : ojson::parse(job->options, nullptr, false);
      std::string cmdline;
      if (options.is_object() && options.contains("cmdline")) {
        cmdline = options["cmdline"].is_string() ? options["cmdline"].get<std::string>() : options["cmdline"].dump();
      }
      items = ParamItems({{"SoftName", job->appId}, {"RunExtParam", cmdline}, {"Tag", tag}});
      std::memcpy(buffer.data(), items.data(), std::min(items.size(), buffer.size() - 1));
      result = ext.OXBAppRuning(&RunProgress, buffer.data());
    }
  } catch (const std::exception& e) {
    std::lock_guard guard(Jobs().lock);
    job->success = false;
    job->message = e.what();
    TraceInfo(std::string("[TOXBMethods.") + k.doName + "]" + job->message);
    return;
  }
  const std::string answer(buffer.data(), strnlen(buffer.data(), buffer.size()));
  std::lock_guard guard(Jobs().lock);
  // Only 0 counts as success, so the fallback -1 for a missing library or export ends as a failure
  // too.
  job->success = result == 0;
  if (!job->success) {
    job->message = ReadParamItem(answer, "ResultMsgStr");
    TraceInfo(std::string("[TOXBMethods.") + k.doName + "]" + job->message);
  }
}

void ProgressEvent(const TJobPtr& job) {
  TWebValue progress;
  std::string message;
  {
    // Copies first and calls afterwards without the lock, because a page callback that asks for
    // the id lists or starts another job needs the same lock.
    std::lock_guard guard(Jobs().lock);
    progress = job->onProgress;
    message = job->message;
  }
  CallFunction(progress, {TWebValue(platform::Utf8ToUtf16(message))});
}

void Complete(const TJobPtr& job, TBackgroundWorker& worker) {
  TKind& k = KindOf(job->kind);
  ojson done = ojson::object();
  TWebValue onDone;
  {
    std::lock_guard guard(Jobs().lock);
    // The job leaves the id list and the table before onDone is called, so a page asking for the
    // ids from there no longer finds this entry. Run jobs have no id list.
    if (job->kind != TJobKind::Run) {
      const auto it = std::find(k.ids.begin(), k.ids.end(), job->appId);
      if (it != k.ids.end()) k.ids.erase(it);
    }
    done["success"] = job->success;
    done["message"] = job->success ? std::string(k.successText) : k.failureText + job->message;
    if (job->kind == TJobKind::Add) {
      done["appId"] = job->appId;
      done["appName"] = job->appName;
      done["appPath"] = job->appPath;
    } else if (job->kind == TJobKind::Install) {
      done["appId"] = job->appId;
    } else {
      done["oxbSoftId"] = job->appId;
    }
    onDone = job->onDone;
    k.jobs.erase(job->tag);
    job->worker.reset();
  }
  // Marks the record as gone: the handler set in Start ignores later events, and a Start that
  // still meets this worker finds no job under tag 0 and answers false.
  worker.SetUserData(0);
  CallFunction(onDone, {TWebValue(platform::Utf8ToUtf16(done.dump(-1, ' ', false, ojson::error_handler_t::replace)))});
}

// The worker of that name that has not ended. A finished one may still wait
// in the list for the sweep, ahead of a newer one of the same name.
IBackgroundWorker RunningWorker(TBackgroundWorkerList& list, const std::string& name) {
  for (int i = 0; i < list.GetCount(); ++i) {
    IBackgroundWorker w = list.GetItem(i);
    if (w && !w->GetDone() && platform::SameText(w->GetName(), name)) return w;
  }
  return nullptr;
}

// Starts the job, or rebinds the running one of the same name when `same`
// accepts it.
bool Start(TJobPtr job, TWebValue onProgress, TWebValue onDone, const std::function<bool(TJob&)>& same) {
  TKind& k = KindOf(job->kind);
  TBackgroundWorkerList& list = DefaultWorkerList();
  const std::string name = k.prefix + job->appId;
  if (IBackgroundWorker running = RunningWorker(list, name)) {
    const TJobPtr current = FindJob(job->kind, running->GetUserData());
    if (!current) return false;
    // `same` runs with the lock held, so it must not take it itself. The new callbacks replace the
    // old ones, and the earlier caller's are not called from then on.
    std::lock_guard guard(Jobs().lock);
    if (!same(*current)) return false;
    current->onProgress = std::move(onProgress);
    current->onDone = std::move(onDone);
    return true;
  }
  {
    std::lock_guard guard(Jobs().lock);
    // Tags run from 1 to INT32_MAX and then start at 1 again; 0 is left free to mean no job.
    job->tag = ++Jobs().nextTag;
    if (Jobs().nextTag == INT32_MAX) Jobs().nextTag = 0;
    job->onProgress = std::move(onProgress);
    job->onDone = std::move(onDone);
    k.jobs[job->tag] = job;
    if (job->kind != TJobKind::Run) k.ids.push_back(job->appId);
  }
  IBackgroundWorker worker = list.Add(name);
  // The tag has to be set before the worker runs, as the handler drops events that arrive while it
  // is 0.
  worker->SetUserData(job->tag);
  worker->ExecuteWith([job](TBackgroundWorker& w, uint8_t kind, int32_t, int32_t, int32_t, int32_t) {
    if (w.GetUserData() == 0) return;  // the record is gone
    if (kind == 1) {
      Work(job, w);
    } else if (kind == 2) {
      ProgressEvent(job);
    } else if (kind == 3) {
      Complete(job, w);
    }
  });
  return true;
}

std::string IdsJson(TJobKind kind) {
  std::lock_guard guard(Jobs().lock);
  ojson ids = ojson::array();
  for (const std::string& id : KindOf(kind).ids) ids.push_back(id);
  return ids.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// `app` has to be an object. A missing or null member gives an empty text, another type its JSON
// text: an appId of 12 becomes "12".
std::string Member(const ojson& app, const char* name) {
  const auto it = app.find(name);
  if (it == app.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

bool OXBAddApp(const std::string& app, TWebValue onProgress, TWebValue onDone) {
  const ojson parsed = ojson::parse(app, nullptr, false);
  if (!parsed.is_object() || Member(parsed, "appId").empty()) return false;
  auto job = std::make_shared<TJob>();
  job->kind = TJobKind::Add;
  job->appId = Member(parsed, "appId");
  job->appName = Member(parsed, "appName");
  job->appPath = Member(parsed, "appPath");
  job->appVersion = Member(parsed, "appVersion");
  const std::string appId = job->appId;
  const std::string appPath = job->appPath;
  // A running add of the same id is taken over only when its path matches as well; with another
  // path the call answers false.
  return Start(job, std::move(onProgress), std::move(onDone),
               [&](TJob& running) { return running.appId == appId && running.appPath == appPath; });
}

bool OXBInstallApp(const std::string& appId, TWebValue onProgress, TWebValue onDone) {
  auto job = std::make_shared<TJob>();
  job->kind = TJobKind::Install;
  job->appId = appId;
  return Start(job, std::move(onProgress), std::move(onDone), [&](TJob& running) { return running.appId == appId; });
}

bool OXBRunBsSoft(const std::string& softId, const std::string& options, TWebValue onProgress, TWebValue onDone) {
  auto job = std::make_shared<TJob>();
  job->kind = TJobKind::Run;
  job->appId = softId;
  job->options = options;
  return Start(job, std::move(onProgress), std::move(onDone), [&](TJob& running) {
    if (running.appId != softId) return false;
    running.options = options;
    return true;
  });
}

std::string OXBGetAllAddApps() { return IdsJson(TJobKind::Add); }
std::string OXBGetAllInstallApps() { return IdsJson(TJobKind::Install); }

void ReleaseOXBJobs() {
  TJobsState* jobs = nullptr;
  {
    std::lock_guard guard(g_jobsLock);
    jobs = std::exchange(g_jobs, nullptr);
  }
  delete jobs;
}

// An empty function brings back the steady clock. ReleaseOXBJobs drops the setting together with
// the state.
void SetOXBJobClock(std::function<int64_t()> clock) {
  std::lock_guard guard(Jobs().lock);
  Jobs().clock = std::move(clock);
}

// ---- the verbs ----------------------------------------------------------------

namespace {

// The answer tells whether the job was started or taken over; its outcome comes later through
// onDone. The same holds for the install and run verbs below.
void AddAppVerb(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request, intf::IWebResponse* response) {
  AnswerBool(response, OXBAddApp(ReadUtf8(request, u"app"), ReadCallback(context, request, u"onProgress"),
                                 ReadCallback(context, request, u"onDone")));
}

void InstallAppVerb(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                    intf::IWebResponse* response) {
  AnswerBool(response, OXBInstallApp(ReadUtf8(request, u"appId"), ReadCallback(context, request, u"onProgress"),
                                     ReadCallback(context, request, u"onDone")));
}

void RunBsSoftVerb(TWebMethods&, intf::IWebContext* context, intf::IWebRequest* request,
                   intf::IWebResponse* response) {
  AnswerBool(response, OXBRunBsSoft(ReadUtf8(request, u"oxbSoftId"), ReadUtf8(request, u"options"),
                                    ReadCallback(context, request, u"onProgress"),
                                    ReadCallback(context, request, u"onDone")));
}

void GetAllAddAppsVerb(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  AnswerJson(response, platform::Utf8ToUtf16(OXBGetAllAddApps()));
}

void GetAllInstallAppsVerb(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  AnswerJson(response, platform::Utf8ToUtf16(OXBGetAllInstallApps()));
}

}  // namespace

void AddOXBJobVerbs(const std::function<void(const char*, TWebVerb)>& add) {
  add("OXBAddApp", &AddAppVerb);
  add("OXBInstallApp", &InstallAppVerb);
  add("OXBRunBsSoft", &RunBsSoftVerb);
  add("OXBGetAllAddApps", &GetAllAddAppsVerb);
  add("OXBGetAllInstallApps", &GetAllInstallAppsVerb);
}

}  // namespace vlnative

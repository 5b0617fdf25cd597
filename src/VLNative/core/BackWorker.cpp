/*
 * Runs work on background threads and brings its results back to the main thread. Execute starts a
 * thread for each run; progress, feedback and synchronized calls go from there through RunOnMain,
 * and the end of the run is posted as a call to Completed. One process-wide lock and condition
 * guard the run counters that WaitFor compares and wake callers blocked on the main thread. Lists
 * hold worker handles and drop finished ones by a timed sweep, while the factory adds a default
 * list and a message channel. ShutdownWorkers cancels and joins whatever still runs, then frees
 * the factory.
 */
#include "VLNative/core/BackWorker.h"

#include <algorithm>
#include <utility>
#include <set>

#include "VLNative/core/AnonymousFunction.h"
#include "VLNative/core/NativeTrace.h"
#include "base/Http/HttpClientImpl.h"
#include "platform/TextConv.h"

namespace vlnative {
namespace {

// One lock and condition for every wait of a worker: a handled message, a
// completed run, and the shutdown that wakes them all.
// Process-wide state, never destroyed: the unload hook ends the workers
// explicitly, whatever the order of static destruction.
struct TWorkerState {
  std::mutex waitLock;
  std::condition_variable waitCv;
  // Guarded by waitLock; while it is true, every wait on waitCv gives up, so joining a worker that
  // waits for the main thread cannot hang.
  bool shutdown = false;
  std::mutex liveLock;
  // Holds a strong reference to each worker from Execute until Completed, so a run survives the
  // release of its last outside handle.
  std::set<std::shared_ptr<TBackgroundWorker>> live;
  std::mutex factoryLock;
  std::unique_ptr<TWorkerFactory> factory;
};
TWorkerState* g_state = nullptr;
// Creates the state on first use. The macros below all go through here, so code that must not
// bring the state to life tests g_state itself first.
TWorkerState& State() {
  if (g_state == nullptr) g_state = new TWorkerState;
  return *g_state;
}
#define g_waitLock (State().waitLock)
#define g_waitCv (State().waitCv)
#define g_shutdown (State().shutdown)
#define g_liveLock (State().liveLock)
#define g_live (State().live)
#define g_factoryLock (State().factoryLock)
#define g_factory (State().factory)

// Runs `fn` on the main thread: at once there, else posted; with `wait` the
// caller waits until it has run or the workers are shut down.
void RunOnMain(std::function<void()> fn, bool wait) {
  if (OnMainThread()) {
    fn();
    return;
  }
  if (!wait) {
    PostToMainThread(std::move(fn));
    return;
  }
  // The flag is shared, not a local, because a shutdown can end the caller's wait before the
  // posted task has run; the task then still writes to valid memory.
  auto ran = std::make_shared<bool>(false);
  PostToMainThread([fn = std::move(fn), ran] {
    try {
      fn();
    } catch (...) {
      // The waiting caller is woken before the exception travels on into the main thread's queue;
      // the caller itself does not see the exception.
      std::lock_guard guard(g_waitLock);
      *ran = true;
      g_waitCv.notify_all();
      throw;
    }
    std::lock_guard guard(g_waitLock);
    *ran = true;
    g_waitCv.notify_all();
  });
  std::unique_lock guard(g_waitLock);
  g_waitCv.wait(guard, [&] { return *ran || g_shutdown; });
}

}  // namespace

// ---- TBackgroundWorker ------------------------------------------------------

IBackgroundWorker TBackgroundWorker::Create() {
  // Two reference counts are at work: core's own, which runs and posted tasks share, and that of
  // the returned handle, whose deleter holds one core reference. Copies of the handle therefore
  // count as owners, while a running thread does not.
  std::shared_ptr<TBackgroundWorker> core(new TBackgroundWorker());
  core->self_ = core;
  // The handle's deleter runs when the last outside reference goes; the
  // object itself lives on while a run holds it.
  return IBackgroundWorker(core.get(), [core](TBackgroundWorker*) mutable {
    core->OwnerReleased();
    core.reset();
  });
}

// The last reference may be dropped by the worker's own thread, which holds one while it runs. A
// thread cannot join itself, so it is detached in that case.
TBackgroundWorker::~TBackgroundWorker() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

std::string TBackgroundWorker::GetName() const {
  std::lock_guard guard(lock_);
  return name_;
}
void TBackgroundWorker::SetName(const std::string& name) {
  std::lock_guard guard(lock_);
  name_ = name;
}
std::string TBackgroundWorker::GetGroupName() const {
  std::lock_guard guard(lock_);
  return group_;
}
void TBackgroundWorker::SetGroupName(const std::string& name) {
  std::lock_guard guard(lock_);
  group_ = name;
}
// Outside a run the result is the default id, which matches no thread.
std::thread::id TBackgroundWorker::GetThreadID() const {
  std::lock_guard guard(lock_);
  return working_ ? threadId_ : std::thread::id();
}

// Raises one event; the kinds are 0 start, 1 work, 2 progress, 3 complete and 4 feedback. The
// handlers are copied under the lock and called without it, so they may call back into the worker.
// A std::exception is traced and goes no further: work that throws one still completes, with
// result 0 unless it had accepted a cancel. Other exceptions pass through to the caller.
void TBackgroundWorker::Fire(const char* where, uint8_t kind, int32_t p1, int32_t p2, int32_t progress,
                             int32_t result) {
  TWorkEvent onWork, onWorkProc;
  {
    std::lock_guard guard(lock_);
    onWork = onWork_;
    onWorkProc = onWorkProc_;
  }
  try {
    if (onWork) onWork(*this, kind, p1, p2, progress, result);
    if (onWorkProc) onWorkProc(*this, kind, p1, p2, progress, result);
  } catch (const std::exception& e) {
    TraceError(std::string("[TBackgroundWorker.") + where + "]" + e.what());
  }
}

// Throws when a run is active. The start event is raised on the calling thread, before the flags
// are reset and before the worker counts as working.
void TBackgroundWorker::Execute() {
  std::shared_ptr<TBackgroundWorker> core;
  {
    std::lock_guard guard(lock_);
    if (working_) throw EBackgroundWorker("【" + name_ + "】已经在执行了");
  }
  Fire("DoStart", 0, userData_, userData2_, 0, 0);
  cancelled_ = false;
  cancellationPending_ = false;
  done_ = false;
  std::lock_guard guard(lock_);
  if (thread_.joinable()) thread_.join();  // the previous run's thread, already ended
  core = self_.lock();
  if (!core) throw EBackgroundWorker("【" + name_ + "】is not a shared worker");
  // From here on lock_ stays held until Execute returns. The new thread takes lock_ first to store
  // its id, so the work cannot begin before thread_ is assigned.
  working_ = true;
  {
    std::lock_guard wait(g_waitLock);
    // WaitFor compares this count with finished_, which Completed raises; both are guarded by the
    // process-wide wait lock, not by lock_.
    ++runs_;
  }
  {
    std::lock_guard live(g_liveLock);
    g_live.insert(core);
  }
  try {
    thread_ = std::thread([core] {
      {
        std::lock_guard g(core->lock_);
        core->threadId_ = std::this_thread::get_id();
      }
      try {
        // Every request the work makes wakes on the cancel (the unload
        // joins this thread), whatever its own time limit.
        const vlhttp::ScopedAbortCheck onCancel([raw = core.get()] { return raw->GetCancellationPending(); });
        core->Fire("DoWork", 1, 0, 0, 0, 0);
      } catch (...) {
        // An exception that Fire does not catch makes the run count as cancelled, so the
        // completion event carries result 1.
        core->AcceptCancellation();
        DebugOutput("[TBackgroundWorker] the work ended with an unknown exception");
      }
      const bool cancelled = core->cancelled_;
      // Completion is handled on the main thread, after all progress and feedback the work posted
      // earlier, because the queue keeps its order. The captured core keeps the object alive until
      // then.
      PostToMainThread([core, cancelled] { core->Completed(cancelled); });
    });
  } catch (...) {
    // No thread was started, so no Completed will follow; the working mark and the live entry are
    // taken back here.
    working_ = false;
    std::lock_guard live(g_liveLock);
    g_live.erase(core);
    throw;
  }
}

// Sets one handler and clears the other, so that Fire does not also call a handler left from an
// earlier run.
void TBackgroundWorker::ExecuteWith(TWorkEvent onWork) {
  {
    std::lock_guard guard(lock_);
    onWork_ = std::move(onWork);
    onWorkProc_ = nullptr;
  }
  Execute();
}

void TBackgroundWorker::ExecuteProc(TWorkEvent onWorkProc) {
  {
    std::lock_guard guard(lock_);
    onWorkProc_ = std::move(onWorkProc);
    onWork_ = nullptr;
  }
  Execute();
}

// Sleeps in slices of at most 50 ms so that a cancel is noticed soon: 120 ms becomes about 50, 50
// and 20. Returns false once a cancel is pending; a zero or negative time only tests for it.
bool TBackgroundWorker::Pause(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    if (cancellationPending_) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
  return !cancellationPending_;
}

// Ends a run on the main thread. The order matters: the thread is joined and the working mark
// cleared before the event, so the handler sees an idle worker. done_ follows the event, so a
// sweep does not drop the worker before it, and finished_ comes last, so WaitFor returns only
// after the handler has run.
void TBackgroundWorker::Completed(bool cancelled) {
  std::shared_ptr<TBackgroundWorker> keep;
  {
    std::lock_guard guard(lock_);
    // The thread's last step was to post this call and it takes lock_ no more, so joining under
    // the lock is short.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    working_ = false;
  }
  {
    std::lock_guard live(g_liveLock);
    for (auto it = g_live.begin(); it != g_live.end(); ++it) {
      if (it->get() == this) {
        keep = *it;  // released after the event
        g_live.erase(it);
        break;
      }
    }
  }
  // Once the owner has let go, no completion event is raised, but the bookkeeping below still
  // runs.
  if (!released_) Fire("DoWorkComplete", 3, userData_, userData2_, 0, cancelled ? 1 : 0);
  done_ = true;
  std::lock_guard guard(g_waitLock);
  ++finished_;
  g_waitCv.notify_all();
}

// Called by the handle's deleter. A run still active is asked to cancel but not waited for; the
// live set keeps the object until Completed, and released_ silences its remaining reports.
void TBackgroundWorker::OwnerReleased() {
  released_ = true;
  if (working_) {
    cancellationPending_ = true;
    TraceError("[TBackgroundWorker.Destroy]在关闭应用程序之前, 必须先关闭【" + GetName() + "】");
  }
}

// Only a request: the work has to notice it, through Pause or the pending flag, and confirm with
// AcceptCancellation. Work that ignores it completes with result 0.
bool TBackgroundWorker::Cancel() {
  if (!working_) return false;
  cancellationPending_ = true;
  return true;
}

// Waits for the runs started before this call, not for later ones. With runs_ at 3 and finished_
// at 2 it waits for the third completion; a worker that never ran has 0 and 0 and returns at once.
void TBackgroundWorker::WaitFor() {
  uint64_t target;
  {
    std::lock_guard guard(g_waitLock);
    target = runs_;
  }
  auto finished = [this, target] {
    std::lock_guard guard(g_waitLock);
    return finished_ >= target || g_shutdown;
  };
  if (OnMainThread()) {
    // Completed itself runs on the main thread, so blocking here would stop the very event being
    // waited for. The predicate takes the wait lock because it is called without it, unlike the
    // one below.
    ServeMainThreadUntil(finished);
    return;
  }
  std::unique_lock guard(g_waitLock);
  g_waitCv.wait(guard, [&] { return finished_ >= target || g_shutdown; });
}

// Guards the reporting methods: they throw unless called on the thread of the current run.
void TBackgroundWorker::CheckWorkerThread(const char* operation) const {
  std::lock_guard guard(lock_);
  if (!working_ || threadId_ != std::this_thread::get_id()) {
    throw EBackgroundWorker("您必须在OnWork或OnWorkProc事件函数中调用【" + name_ + "." + operation + "】");
  }
}

void TBackgroundWorker::ToMain(std::function<void()> fn, bool wait) { RunOnMain(std::move(fn), wait); }

void TBackgroundWorker::ReportProgress(int32_t value) {
  CheckWorkerThread("ReportProgress");
  auto core = self_.lock();
  // released_ is tested when the task runs, not when it is posted, since the owner may let go in
  // between. The same holds for the three reports below.
  ToMain([core, value] { if (!core->released_) core->Fire("DoWorkProgress", 2, core->userData_, core->userData2_, value, 0); }, false);
}

void TBackgroundWorker::ReportProgressWait(int32_t value) {
  CheckWorkerThread("ReportProgressWait");
  auto core = self_.lock();
  ToMain([core, value] { if (!core->released_) core->Fire("DoWorkProgress", 2, core->userData_, core->userData2_, value, 0); }, true);
}

void TBackgroundWorker::ReportFeedback(int32_t a, int32_t b) {
  CheckWorkerThread("ReportFeedback");
  auto core = self_.lock();
  // Feedback puts its own two numbers where the other reports carry the user data.
  ToMain([core, a, b] { if (!core->released_) core->Fire("DoWorkFeedback", 4, a, b, 0, 0); }, false);
}

void TBackgroundWorker::ReportFeedbackWait(int32_t a, int32_t b) {
  CheckWorkerThread("ReportFeedbackWait");
  auto core = self_.lock();
  ToMain([core, a, b] { if (!core->released_) core->Fire("DoWorkFeedback", 4, a, b, 0, 0); }, true);
}

void TBackgroundWorker::Synchronize(const std::function<void(void*)>& method, void* param) {
  CheckWorkerThread("Synchronize");
  // A null method is skipped, yet the work still waits for its turn on the main thread.
  ToMain([&method, param] { if (method) method(param); }, true);
}

void TBackgroundWorker::AcceptCancellation() {
  {
    std::lock_guard guard(lock_);
    if (threadId_ != std::this_thread::get_id()) {
      throw EBackgroundWorker("您必须在OnWork或OnWorkProc事件函数中调用【" + name_ + ".AcceptCancellation】");
    }
  }
  // Makes the completion event carry result 1. Clearing the pending flag means that Pause and the
  // abort check for requests no longer see the cancel, so the work should return soon after.
  cancelled_ = true;
  cancellationPending_ = false;
}

// ---- TBackgroundWorkerList ----------------------------------------------------

struct TBackgroundWorkerList::Timer {
  std::mutex lock;
  std::condition_variable cv;
  bool enabled = false;
  bool stop = false;
  std::chrono::milliseconds interval;
  // Shared with each posted sweep, which can reach the main thread after the list is gone and must
  // then find false here without touching the list.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::thread thread;
};

TBackgroundWorkerList::TBackgroundWorkerList(std::chrono::milliseconds sweepInterval)
    : timer_(std::make_unique<Timer>()) {
  timer_->interval = sweepInterval;
  Timer* t = timer_.get();
  // The timer thread never sweeps itself; it only posts, so the workers are released on the main
  // thread. While disabled it sleeps without a limit. A notification ends the timed wait without a
  // sweep and starts the interval anew: at 1000 ms, a change after 400 ms moves the sweep to 1400
  // ms.
  t->thread = std::thread([t, this] {
    std::unique_lock guard(t->lock);
    while (!t->stop) {
      if (!t->enabled) {
        t->cv.wait(guard);
        continue;
      }
      if (t->cv.wait_for(guard, t->interval) == std::cv_status::timeout && t->enabled && !t->stop) {
        auto alive = t->alive;
        PostToMainThread([alive, this] {
          if (*alive) Sweep();
        });
      }
    }
  });
}

TBackgroundWorkerList::~TBackgroundWorkerList() {
  {
    std::lock_guard guard(lock_);
    destroying_ = true;
  }
  {
    std::lock_guard guard(timer_->lock);
    // Set under the timer's lock so that the thread cannot miss the wake-up between testing stop
    // and going to sleep.
    timer_->stop = true;
    *timer_->alive = false;
  }
  timer_->cv.notify_all();
  timer_->thread.join();
}

bool TBackgroundWorkerList::TimerEnabled() {
  std::lock_guard guard(timer_->lock);
  return timer_->enabled;
}

// Keeps the timer running only while the list has entries. Callers hold lock_ and this takes the
// timer's lock second; the timer thread never takes lock_, so the order cannot reverse.
void TBackgroundWorkerList::Changed() {
  if (sweeping_ || destroying_) return;
  {
    std::lock_guard guard(timer_->lock);
    timer_->enabled = !items_.empty();
  }
  timer_->cv.notify_all();
}

int TBackgroundWorkerList::GetCount() {
  std::lock_guard guard(lock_);
  return static_cast<int>(items_.size());
}

IBackgroundWorker TBackgroundWorkerList::GetItem(int index) {
  std::lock_guard guard(lock_);
  // Throws std::out_of_range for a bad index; a negative one turns into a huge size_t and is
  // caught the same way.
  return items_.at(static_cast<size_t>(index));
}

IBackgroundWorker TBackgroundWorkerList::FindByName(const std::string& name) {
  std::lock_guard guard(lock_);
  for (const auto& w : items_) {
    if (w && w->GetName() == name) return w;
  }
  return nullptr;
}

void TBackgroundWorkerList::SetItem(int index, IBackgroundWorker worker) {
  std::lock_guard guard(lock_);
  items_.at(static_cast<size_t>(index)) = std::move(worker);
}

// Replaces only the first match; without a match the list stays as it is and the given handle is
// dropped.
void TBackgroundWorkerList::SetItemByName(const std::string& name, IBackgroundWorker worker) {
  std::lock_guard guard(lock_);
  for (auto& w : items_) {
    if (w && w->GetName() == name) {
      w = std::move(worker);
      return;
    }
  }
}

void TBackgroundWorkerList::Sweep() {
  std::vector<IBackgroundWorker> released;  // freed after the lock
  std::lock_guard guard(lock_);
  sweeping_ = true;
  // Goes from the back so that erasing an entry does not shift those still to be visited.
  for (size_t i = items_.size(); i-- > 0;) {
    if (!items_[i] || items_[i]->GetDone()) {
      released.push_back(std::move(items_[i]));
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // Must be cleared before Changed, which returns early while it is set and would leave the timer
  // enabled for an empty list.
  sweeping_ = false;
  Changed();
}

int TBackgroundWorkerList::AddWorker(IBackgroundWorker worker) {
  std::lock_guard guard(lock_);
  items_.push_back(std::move(worker));
  Changed();
  return static_cast<int>(items_.size()) - 1;
}

// An empty group name stands for the list's default group. The list and the caller share the
// handle, so a later sweep does not take the worker from a caller who still holds it.
IBackgroundWorker TBackgroundWorkerList::Add(const std::string& name, const std::string& groupName) {
  if (name.empty()) throw std::invalid_argument("[TBackgroundWorkerList.Add] AName Parameter cannot empty!");
  IBackgroundWorker w = TBackgroundWorker::Create();
  w->SetName(name);
  std::lock_guard guard(lock_);
  w->SetGroupName(groupName.empty() ? defaultGroup_ : groupName);
  items_.push_back(w);
  Changed();
  return w;
}

// An empty group name removes everything, and empty slots go whatever the group. A running worker
// whose last handle was here is cancelled through its deleter, which runs after the lock is
// released.
void TBackgroundWorkerList::ClearGroup(const std::string& groupName) {
  std::vector<IBackgroundWorker> released;
  std::lock_guard guard(lock_);
  for (size_t i = items_.size(); i-- > 0;) {
    if (groupName.empty() || !items_[i] || platform::SameText(items_[i]->GetGroupName(), groupName)) {
      released.push_back(std::move(items_[i]));
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  Changed();
}

// Skips workers that are idle or done; an empty group name means all groups. With wait, each
// worker is waited for before the next is cancelled, so the waiting times add up.
void TBackgroundWorkerList::CancelAll(const std::string& groupName, bool wait) {
  std::lock_guard guard(lock_);
  for (size_t i = items_.size(); i-- > 0;) {
    const IBackgroundWorker w = items_[i];
    if (!w || !w->GetIsWorking() || w->GetDone()) continue;
    if (!groupName.empty() && !platform::SameText(w->GetGroupName(), groupName)) continue;
    w->Cancel();
    if (wait) w->WaitFor();
  }
}

void TBackgroundWorkerList::Delete(int index) {
  IBackgroundWorker released;
  std::lock_guard guard(lock_);
  // at() throws for a bad index before anything is erased.
  released = std::move(items_.at(static_cast<size_t>(index)));
  items_.erase(items_.begin() + index);
  Changed();
}

// The index must lie between 0 and the current count; it is not checked here.
void TBackgroundWorkerList::Insert(int index, IBackgroundWorker worker) {
  std::lock_guard guard(lock_);
  items_.insert(items_.begin() + index, std::move(worker));
  Changed();
}

int TBackgroundWorkerList::IndexOf(const IBackgroundWorker& worker) {
  std::lock_guard guard(lock_);
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i] == worker) return static_cast<int>(i);
  }
  return -1;
}

// Name and group must match exactly here, whereas ClearGroup and CancelAll compare groups with
// SameText.
int TBackgroundWorkerList::IndexOfName(const std::string& name, const std::string& groupName) {
  std::lock_guard guard(lock_);
  const std::string group = groupName.empty() ? defaultGroup_ : groupName;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i] && items_[i]->GetName() == name && items_[i]->GetGroupName() == group) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Returns the index the entry had, or -1 when it is not in the list.
int TBackgroundWorkerList::Remove(const IBackgroundWorker& worker) {
  IBackgroundWorker released;
  std::lock_guard guard(lock_);
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i] == worker) {
      released = std::move(items_[i]);
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
      Changed();
      return static_cast<int>(i);
    }
  }
  return -1;
}

IBackgroundWorker TBackgroundWorkerList::First() {
  std::lock_guard guard(lock_);
  return items_.empty() ? nullptr : items_.front();
}

IBackgroundWorker TBackgroundWorkerList::Last() {
  std::lock_guard guard(lock_);
  return items_.empty() ? nullptr : items_.back();
}

// ---- TWorkerFactory -----------------------------------------------------------

TWorkerFactory::TWorkerFactory() = default;

// Cancels without waiting, then drops the handles; workers still running end on their own, held by
// the live set.
TWorkerFactory::~TWorkerFactory() {
  if (list_) {
    list_->CancelAll("", false);
    list_->ClearGroup("");
  }
}

TBackgroundWorkerList& TWorkerFactory::WorkerList() {
  std::lock_guard guard(lock_);
  if (!list_) list_ = std::make_unique<TBackgroundWorkerList>();
  return *list_;
}

// The new worker is neither started nor entered in a list; the caller's handle is its only owner.
IBackgroundWorker TWorkerFactory::CreateWorker(const std::string& name, const std::string& groupName,
                                               TWorkEvent onWork) {
  IBackgroundWorker w = TBackgroundWorker::Create();
  w->SetName(name);
  w->SetGroupName(groupName);
  w->SetOnWork(std::move(onWork));
  return w;
}

IBackgroundWorker TWorkerFactory::CreateWorkerProc(TWorkEvent onWorkProc, const std::string& name,
                                                   const std::string& groupName) {
  IBackgroundWorker w = TBackgroundWorker::Create();
  w->SetName(name);
  w->SetGroupName(groupName);
  w->SetOnWorkProc(std::move(onWorkProc));
  return w;
}

std::unique_ptr<TBackgroundWorkerList> TWorkerFactory::CreateWorkerList() {
  return std::make_unique<TBackgroundWorkerList>();
}

// Execute throws while a run is active, so the old run is cancelled and its completion awaited
// first. On the main thread that wait serves other events meanwhile. The worker must not be null.
void TWorkerFactory::RestartWorker(const IBackgroundWorker& worker) {
  if (worker->GetIsWorking()) {
    worker->Cancel();
    worker->WaitFor();
  }
  worker->Execute();
}

void TWorkerFactory::RunWorker(const IBackgroundWorker& worker, TWorkEvent onWork) {
  if (!worker || !onWork) return;
  if (worker->GetIsWorking()) {
    worker->Cancel();
    worker->WaitFor();
  }
  worker->ExecuteWith(std::move(onWork));
}

void TWorkerFactory::RunWorkerProc(const IBackgroundWorker& worker, TWorkEvent onWorkProc) {
  if (!worker || !onWorkProc) return;
  if (worker->GetIsWorking()) {
    worker->Cancel();
    worker->WaitFor();
  }
  worker->ExecuteProc(std::move(onWorkProc));
}

void TWorkerFactory::CancelWorker(const IBackgroundWorker& worker) {
  try {
    if (worker && worker->GetIsWorking()) {
      worker->Cancel();
      worker->WaitFor();
    }
  } catch (const std::exception& e) {
    TraceError(std::string("[TWorkerFactory.CancelWorker]") + e.what());
  }
}

// Waiting for the run before the reset means the handle's deleter normally finds an idle worker
// and its completion event is still delivered.
void TWorkerFactory::FreeWorker(IBackgroundWorker& worker) {
  try {
    CancelWorker(worker);
    worker.reset();
  } catch (const std::exception& e) {
    TraceError(std::string("[TWorkerFactory.FreeWorker]") + e.what());
  }
}

int TWorkerFactory::AddMessageHandler(TMessageHandler handler) {
  std::lock_guard guard(lock_);
  handlers_.push_back(std::move(handler));
  return static_cast<int>(handlers_.size()) - 1;
}

// Later handlers move down by one: after deleting index 0, the handler added as 2 is found at 1.
// An index out of range is ignored.
void TWorkerFactory::DeleteMessageHandler(int index) {
  std::lock_guard guard(lock_);
  if (index >= 0 && static_cast<size_t>(index) < handlers_.size()) handlers_.erase(handlers_.begin() + index);
}

void TWorkerFactory::ClearMessageHandlers() {
  std::lock_guard guard(lock_);
  handlers_.clear();
}

void TWorkerFactory::SetOnMessage(TMessageHandler handler) {
  std::lock_guard guard(lock_);
  onMessage_ = std::move(handler);
}

// Calls the newest handler first and stops once one sets handled; OnMessage is the fallback. With
// A added before B, B runs first, and if it handles the message neither A nor OnMessage is called.
// Working on copies lets a handler add or delete handlers without disturbing this round.
void TWorkerFactory::Dispatch(TWorkerMessage& message) {
  std::vector<TMessageHandler> handlers;
  TMessageHandler onMessage;
  {
    std::lock_guard guard(lock_);
    handlers = handlers_;
    onMessage = onMessage_;
  }
  bool handled = false;
  for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it) (*it)(message, handled);
  if (!handled && onMessage) onMessage(message, handled);
}

// Blocks the caller until the handlers have run on the main thread; Result stays 0 when none of
// them sets it.
intptr_t TWorkerFactory::SendMessage(uint32_t msg, intptr_t wParam, intptr_t lParam) {
  TWorkerMessage message{msg, wParam, lParam, 0};
  RunOnMain([this, &message] { Dispatch(message); }, true);
  return message.Result;
}

void TWorkerFactory::PostMessage(uint32_t msg, intptr_t wParam, intptr_t lParam) {
  PostToMainThread([this, msg, wParam, lParam] {
    TWorkerMessage message{msg, wParam, lParam, 0};
    Dispatch(message);
  });
}

// ---- process-wide ---------------------------------------------------------------


TWorkerFactory& WorkerFactory() {
  std::lock_guard guard(g_factoryLock);
  if (!g_factory) g_factory = std::make_unique<TWorkerFactory>();
  return *g_factory;
}

TBackgroundWorkerList& DefaultWorkerList() { return WorkerFactory().WorkerList(); }

// Creates neither the state nor the factory, so asking during unload starts nothing new; an
// existing factory still makes its list on demand.
TBackgroundWorkerList* ExistingDefaultWorkerList() {
  if (g_state == nullptr) return nullptr;
  std::lock_guard guard(g_factoryLock);
  return g_factory ? &g_factory->WorkerList() : nullptr;
}

// The shutdown mark is set before any join, because a worker may be waiting for a task on the main
// thread, which the joins below would keep busy.
void ShutdownWorkers(bool release) {
  if (g_state == nullptr) return;
  {
    std::lock_guard guard(g_waitLock);
    g_shutdown = true;
  }
  g_waitCv.notify_all();
  // Copied so that the joins run without the live lock, while the copies keep the workers alive.
  std::vector<std::shared_ptr<TBackgroundWorker>> live;
  {
    std::lock_guard guard(g_liveLock);
    live.reserve(g_live.size());
    for (const auto& w : g_live) live.push_back(w);
  }
  for (const auto& w : live) w->cancellationPending_ = true;
  for (const auto& w : live) {
    std::thread t;
    {
      std::lock_guard guard(w->lock_);
      // The thread object is moved out and joined without lock_, since the ending work may still
      // need that lock, for instance in Fire. A worker calling this does not join itself.
      if (w->thread_.joinable() && w->thread_.get_id() != std::this_thread::get_id()) t = std::move(w->thread_);
    }
    if (t.joinable()) t.join();
  }
  {
    std::lock_guard guard(g_factoryLock);
    g_factory.reset();
  }
  {
    std::lock_guard guard(g_liveLock);
    g_live.clear();
  }
  {
    std::lock_guard guard(g_waitLock);
    // Lets workers run again after a shutdown without release; with release, the next use would
    // build a fresh state.
    g_shutdown = false;
  }
  if (release) delete std::exchange(g_state, nullptr);
}

// Counts runs whose completion has not been handled yet, so a thread that has ended still counts
// until the main thread reaches its Completed.
size_t LiveWorkerThreads() {
  if (g_state == nullptr) return 0;
  std::lock_guard guard(g_liveLock);
  return g_live.size();
}

}  // namespace vlnative
